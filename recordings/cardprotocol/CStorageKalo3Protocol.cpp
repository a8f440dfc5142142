/*
 * Fetches the recordings of one gap from a camera's card, one file at a time. Start reads the
 * record settings and the card status, and a sensor that records onto a mounted card gets the
 * device registered with the sink. An attempt runs from StartRetrieve through the list requests to
 * a disk space request; DownloadNext then begins a loop of URL request, download, conversion and
 * polling that ends when the file queue is empty. The queue lives in the operation, and the steps
 * carry an attempt number so that those of an ended attempt do nothing. Failures and completion
 * are reported to the sink.
 */
#include "recordings/cardprotocol/CStorageKalo3Protocol.h"

#include "foundation/http/CurlHttpChannel.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/StringUtil.h"
#include "foundation/util/TimeUtil.h"
#include "recordings/RecordingPaths.h"

#include <boost/any.hpp>
#include <boost/bind/bind.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <regex>
#include <tuple>

using boost::placeholders::_1;
using boost::placeholders::_2;
using boost::placeholders::_3;
using boost::placeholders::_4;

namespace kalo3
{

namespace
{

typedef std::shared_ptr<ipcam::SRetrieveOperation> OperationPtr;

// The protocol's state of one operation, kept in its m_protocolData so that
// it stays with the operation whichever protocol object works on it.
struct SRetrieveState
{
    std::deque<SStorageFileMetadata> files; // still to fetch, front first
    uint32_t pendingListReplies = 0;        // list requests of this attempt not yet answered
    uint32_t attempt = 0;                   // attempts started; steps carry theirs
};

// An operation without state (never started here, or loaded from the
// store) counts as one with nothing queued.
SRetrieveState& State(ipcam::SRetrieveOperation& op)
{
    // The type is checked first because the reference form of any_cast throws on a mismatch. Data
    // of another type is replaced by an empty state.
    if (op.m_protocolData.empty() || op.m_protocolData.type() != typeid(SRetrieveState))
        op.m_protocolData = SRetrieveState();
    return boost::any_cast<SRetrieveState&>(op.m_protocolData);
}

const SRetrieveState* FindState(const ipcam::SRetrieveOperation& op)
{
    // The pointer form of any_cast gives null for empty data or another type, so a mere look at an
    // operation creates no state in it.
    return boost::any_cast<SRetrieveState>(&op.m_protocolData);
}

// Every failure and every start empties the files; the attempt number stays.
void ClearQueue(ipcam::SRetrieveOperation& op)
{
    // The number is read before the state is replaced. If it fell back to 0, a later attempt could
    // reuse the number of an old one, and a late step of the old one would pass IsCurrent.
    const uint32_t attempt = State(op).attempt;
    SRetrieveState fresh;
    fresh.attempt = attempt;
    op.m_protocolData = fresh;
}

const std::regex& SensorPartPattern()
{
    // Compiled once, on first use, since building a regex costs far more than matching a file name
    // with it.
    static const std::regex pattern("Sensor(\\d+)", std::regex::ECMAScript);
    return pattern;
}

// The order files are fetched in: by start, then sensor, then name.
bool EarlierFile(const SStorageFileMetadata& a, const SStorageFileMetadata& b)
{
    // CheckConversion moves the gap start past each converted file, so fetching in start order
    // matters: were a later file converted first and the attempt then failed, the next list
    // request would begin after the earlier files and miss them.
    return std::tie(a.m_startTime, a.m_sensor, a.m_name) < std::tie(b.m_startTime, b.m_sensor, b.m_name);
}

uint32_t FileKind(const std::string& trigger)
{
    if (trigger == "motion_detected")
        return 1;
    if (trigger == "video_backfill")
        return 2;
    return 0;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    // The comparison subtracts from the maximum because a + b itself could wrap. With a maximum of
    // 255, a = 200 and b = 100 would compare 200 with 155 and give 255.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The path and query of an http or https URL ("/a/b?c"); false for any other
// scheme, no host part, or a byte that has no place in a URL.
bool PathAndQueryOf(const std::string& url, std::string& out)
{
    const size_t colon = url.find("://");
    if (colon == std::string::npos)
        return false;
    const std::string scheme = url.substr(0, colon);
    if (!EqualsNoCase(scheme, "http") && !EqualsNoCase(scheme, "https"))
        return false;
    const size_t hostStart = colon + 3;
    // The host ends at the first of these characters. One found right at hostStart means that the
    // host is empty.
    const size_t rest = url.find_first_of("/?#", hostStart);
    if (rest == hostStart)
        return false;
    std::string tail = rest == std::string::npos ? std::string() : url.substr(rest);
    // A fragment is meant for the client and is not part of an HTTP request, so "/a?b#c" becomes
    // "/a?b".
    const size_t fragment = tail.find('#');
    if (fragment != std::string::npos)
        tail.erase(fragment);
    for (const char ch : tail)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    // A query may follow the host directly: "?x=1" becomes "/?x=1", and an empty tail becomes "/".
    // The result can thus be put straight behind an endpoint without a trailing slash.
    if (tail.empty() || tail[0] != '/')
        tail = "/" + tail;
    out = tail;
    return true;
}

} // namespace

// A null executor selects the shared one; sink, queue and downloader are used without a null
// check. The conversion state is a shared object of its own because a conversion's completion may
// be called from another thread after the protocol has gone.
CStorageKalo3Protocol::CStorageKalo3Protocol(int deviceId, const SHttpCredentials& credentials,
                                             ipcam::IRimvaultEventSink* sink, ipcam::IHttpCommandQueue* queue,
                                             std::function<void(LogLevel, const char*)> notify,
                                             ipcam::IRecordingDownloader* downloader,
                                             ipcam::IDelayedExecution* executor, uint32_t pluginType)
    : m_deviceId(static_cast<uint32_t>(deviceId)),
      m_credentials(credentials),
      m_sink(sink),
      m_commandQueue(queue),
      m_notify(std::move(notify)),
      m_downloader(downloader),
      m_executor(executor != nullptr ? executor : &ipcam::GetDelayedExecutor()),
      m_listTask(kNoTask),
      m_pollTask(kNoTask),
      m_nextFileTask(kNoTask),
      m_running(false),
      m_downloading(false),
      m_stopped(false),
      m_conversion(std::make_shared<SConversionState>()),
      m_pluginType(pluginType)
{
}

// Completions still held by the host service share the conversion state; closing it makes them
// return without effect.
CStorageKalo3Protocol::~CStorageKalo3Protocol() { m_conversion->open.store(false); }

// The callback is optional, and calling an empty std::function would throw.
void CStorageKalo3Protocol::Notify(LogLevel level, const char* text)
{
    if (m_notify)
        m_notify(level, text);
}

// The pointer leads into m_cardStatus, so it must not be kept: OnExplainStorageResponse clears the
// map.
const CStorageCardStatus* CStorageKalo3Protocol::CardStatus(int storageId) const
{
    auto it = m_cardStatus.find(storageId);
    return it == m_cardStatus.end() ? nullptr : &it->second;
}

size_t CStorageKalo3Protocol::QueuedFileCount(const ipcam::SRetrieveOperation& op)
{
    const SRetrieveState* state = FindState(op);
    return state ? state->files.size() : 0;
}

uint32_t CStorageKalo3Protocol::PendingListReplies(const ipcam::SRetrieveOperation& op)
{
    const SRetrieveState* state = FindState(op);
    return state ? state->pendingListReplies : 0;
}

// ---------------------------------------------------------------------------
// Start-up.

void CStorageKalo3Protocol::QueueStartupRequest(const char* name, const std::string& url,
                                                const boost::function<bool(const char*, unsigned)>& handler)
{
    // A camera that answers with an HTTP error has no card API: retrieval
    // stays off for it, and its start-up goes on. Transfer errors are tried
    // again a few times on the device's schedule.
    std::weak_ptr<CStorageKalo3Protocol> weak = shared_from_this();
    // The count sits behind a shared pointer so that copies of the hook add to the same number.
    auto failures = std::make_shared<int>(0);
    const std::string requestName = name;
    ipcam::RequestErrorHook hook = [weak, failures, requestName](bool& retry, unsigned short status, const char*,
                                                                   unsigned) -> ipcam::OverrideResult {
        ++*failures;
        // A status from 400 to 599, such as 404, gives up at once. Other failures are retried
        // while the count is at most kStartupRetries, so the failure after that many retries is
        // the last.
        retry = !(status >= 400 && status < 600) && *failures <= kStartupRetries;
        if (!retry)
            if (auto self = weak.lock())
                self->Notify(LogNotice, "Rimvault - request " + requestName + " failed with status " +
                                            std::to_string(status) +
                                            "; the camera's card is not used for recordings.");
        return 0;
    };
    m_commandQueue->QueueNamedCommand(name, url, handler, hook);
}

// The object must already be owned by a shared_ptr, as shared_from_this needs one. The record
// settings are asked for first because the handling of both storage replies reads them to see
// which sensors record.
void CStorageKalo3Protocol::Start(int sensorCount)
{
    const auto self = shared_from_this();
    QueueStartupRequest("GetRecordGroup", "Kalo/element.cgi?action=read&group=Record",
                        boost::bind(&CStorageKalo3Protocol::OnRecordGroupResponse, self, _1, _2, sensorCount));
    QueueStartupRequest("ExplainStorage", "Kalo/storage.cgi?action=Explain",
                        boost::bind(&CStorageKalo3Protocol::OnExplainStorageResponse, self, _1, _2, sensorCount));
}

bool CStorageKalo3Protocol::OnRecordGroupResponse(const char* data, unsigned length, int sensorCount)
{
    try
    {
        // There is at least one entry, even for a sensor count of 0. The size is used later as
        // well: one entry makes RequestRecordingList ask without a StorageId, and none, when this
        // reply never came, makes it fail the attempt.
        m_recordSettings.resize(static_cast<size_t>(std::max(sensorCount, 1)));
        ParseRecordGroupResponse(m_recordSettings, data, length, sensorCount);
    }
    catch (const std::exception& e)
    {
        Notify(LogNotice, std::string("Rimvault - error while processing record group response: ") + e.what());
    }
    return false;
}

bool CStorageKalo3Protocol::OnExplainStorageResponse(const char* data, unsigned length, int sensorCount)
{
    // Cleared before parsing, so that after an unreadable reply, or one without the needed
    // command, no old card status is left and IsSensorStorageMounted answers false.
    m_cardStatus.clear();
    try
    {
        m_support = ParseStorageExplain(data, length);
        const std::vector<std::string>& commands = m_support.m_commands;
        // Files are fetched through this command alone. Without it no card status is requested,
        // and so this start-up does not register the device.
        if (std::find(commands.begin(), commands.end(), "DownloadUrl") == commands.end())
            return false;
        const auto self = shared_from_this();
        // A camera with a single sensor is asked without a StorageId, and its card is kept under
        // number 1, the number IsSensorStorageMounted expects for the first sensor.
        if (sensorCount <= 1)
        {
            QueueStartupRequest("GetStorageDeviceStatus", "Kalo/storage.cgi?action=DevStatus",
                                boost::bind(&CStorageKalo3Protocol::OnStorageDeviceStatusResponse, self, _1, _2, 1));
            return false;
        }
        for (int sensor = 1; sensor <= sensorCount; ++sensor)
        {
            // Sensors count from 1 and settings from 0. The size test comes first because the
            // settings may be empty when the record group request failed. With sensors 1 and 3 of
            // four enabled, only StorageId 1 and 3 are asked for.
            if (static_cast<size_t>(sensor) > m_recordSettings.size() ||
                m_recordSettings[static_cast<size_t>(sensor - 1)].m_enabled == 0)
                continue;
            QueueStartupRequest("GetStorageDeviceStatus",
                                "Kalo/storage.cgi?action=DevStatus&StorageId=" + std::to_string(sensor),
                                boost::bind(&CStorageKalo3Protocol::OnStorageDeviceStatusResponse, self, _1, _2,
                                            sensor));
        }
    }
    catch (const std::exception& e)
    {
        Notify(LogNotice, std::string("Rimvault - error while processing explain storage response: ") + e.what());
    }
    return false;
}

bool CStorageKalo3Protocol::OnStorageDeviceStatusResponse(const char* data, unsigned length, int sensor)
{
    // Parsed into a local value, so a reply that throws leaves the status already stored for this
    // sensor untouched.
    CStorageCardStatus status;
    try
    {
        status = ParseStorageDeviceStatus(data, length);
    }
    catch (const std::exception& e)
    {
        Notify(LogNotice, std::string("Rimvault - error while processing device status response: ") + e.what());
        return false;
    }
    if (!status.HasCard())
        return false;
    auto it = m_cardStatus.find(sensor);
    if (it != m_cardStatus.end())
    {
        it->second = std::move(status);
        Notify(LogNotice, "Rimvault - card parameters have been updated for sensor: " + std::to_string(sensor));
    }
    else
        m_cardStatus.emplace(sensor, std::move(status));
    // The status must be stored before this test, which reads it back from m_cardStatus. With
    // several mounted sensors the device is offered once for each, and the sink answers false when
    // it is already registered.
    if (IsSensorStorageMounted(sensor))
        return m_sink->RegisterDevice(m_pluginType, m_deviceId);
    return false;
}

bool CStorageKalo3Protocol::IsSensorStorageMounted(int sensor) const
{
    // The range tests stand before the indexing and guard it: sensor 0 would otherwise become a
    // huge index once sensor - 1 is converted to size_t.
    if (sensor < 1 || static_cast<size_t>(sensor) > m_recordSettings.size() ||
        m_recordSettings[static_cast<size_t>(sensor - 1)].m_enabled == 0)
        return false;
    const CStorageCardStatus* status = CardStatus(sensor);
    return status != nullptr && status->HasCard() && status->GetCard().m_status == ipcam::DiskMountStatus::Mounted;
}

// ---------------------------------------------------------------------------
// Life.

void CStorageKalo3Protocol::OnConnectionLost() { m_running = false; }

// Takes the task field by reference and resets it, so a second call does nothing. The scheduled
// steps also reset their own field on entry, because the number of a task that has run must not be
// cancelled later.
void CStorageKalo3Protocol::Cancel(int& task)
{
    if (task != kNoTask)
    {
        m_executor->Cancel(task);
        task = kNoTask;
    }
}

// Ends the work for good; a later StartRetrieve is answered with a failure. Both flags change
// before any call to the outside, so whatever the downloader or the sink calls back from here
// already finds IsCurrent false.
void CStorageKalo3Protocol::Stop()
{
    m_running = false;
    m_stopped = true;
    Cancel(m_listTask);
    Cancel(m_pollTask);
    Cancel(m_nextFileTask);
    // A conversion that reports from now on is no longer ours.
    m_conversion->open.store(false);
    if (m_downloading)
    {
        // Reset first, as the cancelled download still reports through OnDownloadFinished, which
        // then drops the result because the protocol is stopped.
        m_downloading = false;
        m_downloader->Cancel();
    }
    // Keeps the object alive to the end of this method, should the sink's calls lead to the
    // release of the last other reference.
    const auto self = shared_from_this();
    m_sink->OnDeviceDisabled(m_deviceId);
    // An attempt the manager left running (the device is still enabled)
    // would wait for steps that never come.
    if (m_current && m_current->m_state == RimvaultOperationState::Running)
    {
        // A copy of the pointer, so the operation stays alive and the same even if m_current
        // changes during the call to the sink.
        const OperationPtr op = m_current;
        ClearQueue(*op);
        m_sink->OnOperationFailed(op, "stop the camera-card protocol", kProtocolStopped);
    }
    m_current.reset();
}

// ---------------------------------------------------------------------------
// Steps of an attempt.

bool CStorageKalo3Protocol::IsCurrent(const OperationPtr& op, uint32_t attempt) const
{
    // After Stop nothing reaches the device (its queue and downloader may
    // be gone), whatever still holds the protocol.
    if (m_stopped || !op || op->m_state != RimvaultOperationState::Running)
        return false;
    // The Running state alone is not enough, since the same operation may have been started again.
    // If attempt 3 failed and attempt 4 is running, a late reply carrying 3 is dropped here.
    const SRetrieveState* state = FindState(*op);
    return state != nullptr && state->attempt == attempt;
}

// The queue is emptied before the sink hears of the failure; done afterwards, it would wipe the
// state of a new attempt started within that call. References into the state are dead after this.
// The attempt number does not change here, so later replies are shut out only once the sink takes
// the operation out of Running.
void CStorageKalo3Protocol::Fail(const OperationPtr& op, const std::string& action, int error)
{
    ClearQueue(*op);
    m_sink->OnOperationFailed(op, action, error);
}

int CStorageKalo3Protocol::Schedule(uint32_t milliseconds, const OperationPtr& op, const Step& step)
{
    const int id = m_executor->ScheduleAfterMs(milliseconds, step);
    // A refused task would leave the operation Running with nothing to move it on, so the attempt
    // fails right here. When kNoTask comes back, the failure has already been reported and the
    // caller must not go on with the attempt.
    if (id == -1)
    {
        Notify(LogWarning, "Rimvault - a step of operation " + boost::uuids::to_string(op->m_id) +
                               " could not be scheduled; the attempt ends.");
        Fail(op, "schedule the next step", kTaskRefused);
        return kNoTask;
    }
    return id;
}

ipcam::RequestErrorHook CStorageKalo3Protocol::AttemptErrorHook(const OperationPtr& op, uint32_t attempt,
                                                               const char* action)
{
    // The action is copied into a std::string and the protocol and operation are held by shared
    // pointers, so the hook depends on nothing of its caller when it is called later.
    return boost::bind(&CStorageKalo3Protocol::OnRequestError, shared_from_this(), op, attempt, std::string(action),
                       _1, _2, _3, _4);
}

ipcam::OverrideResult CStorageKalo3Protocol::OnRequestError(const OperationPtr& op, uint32_t attempt,
                                                            const std::string& action, bool& retry,
                                                            unsigned short status, const char*, unsigned)
{
    // A single request is not repeated within an attempt; its failure ends the whole attempt, with
    // the status as error code. When several sensors are listed, one failed list therefore
    // discards those that have already arrived.
    retry = false;
    if (IsCurrent(op, attempt))
        Fail(op, action, status);
    return 0;
}

void CStorageKalo3Protocol::StartRetrieve(std::shared_ptr<ipcam::SRetrieveOperation> op)
{
    if (!op)
        return;
    // Reported as a failure instead of ignored, as the sink would otherwise wait for an attempt
    // that never runs.
    if (m_stopped)
    {
        m_sink->OnOperationFailed(op, "start on a stopped camera-card protocol", kProtocolStopped);
        return;
    }
    SRetrieveState& state = State(*op);
    ++state.attempt;
    ClearQueue(*op);
    // Read again through State, because ClearQueue has replaced the stored object and the
    // reference above no longer refers to a live one. The raised number survives the clearing.
    const uint32_t attempt = State(*op).attempt;
    // A start counts as being connected; from here on only OnConnectionLost or Stop resets the
    // flag, and the steps check it when they run.
    m_running = true;
    m_current = op;
    Cancel(m_listTask);
    const auto self = shared_from_this();
    // The delayed step holds both the protocol and the operation, so they live at least until it
    // has run or been dropped.
    m_listTask = Schedule(kListDelayMs, op, [self, op, attempt]() { self->RequestRecordingList(op, attempt); });
}

void CStorageKalo3Protocol::RequestRecordingList(const OperationPtr& op, uint32_t attempt)
{
    m_listTask = kNoTask;
    if (!IsCurrent(op, attempt))
        return;
    // The operation can still be Running although the connection went during the delay, so this is
    // tested apart from IsCurrent.
    if (!m_running)
    {
        Fail(op, "disconnect while waiting to start", kDisconnectWaitingToStart);
        return;
    }
    const size_t sensors = m_recordSettings.size();
    if (sensors == 0)
    {
        Fail(op, "list recordings without the camera's record settings", kNoRecordSettings);
        return;
    }
    // The gap start may have moved on in an earlier attempt, so only the time still missing is
    // listed. The end is extended by kListTailNs.
    const std::string times = "&startTime=" + FormatTimeText(op->m_gapStartNs) +
                              "&endTime=" + FormatTimeText(op->m_gapEndNs + kListTailNs);
    const auto self = shared_from_this();
    SRetrieveState& state = State(*op);
    if (sensors == 1)
    {
        ++state.pendingListReplies;
        m_commandQueue->QueueNamedCommand(
            "GetRecordingList", "Kalo/storage.cgi?action=Read&type=video" + times,
            boost::bind(&CStorageKalo3Protocol::OnRecordingListResponse, self, op, attempt, _1, _2, 0),
            AttemptErrorHook(op, attempt, "GetRecordingList"));
        return;
    }
    // One request goes out per recording sensor, and each raises the count of open replies. With
    // sensors 1 and 3 enabled the count is 2, and only the second reply leads on to the disk space
    // request.
    for (size_t sensor = 1; sensor <= sensors; ++sensor)
    {
        if (m_recordSettings[sensor - 1].m_enabled == 0)
            continue;
        ++state.pendingListReplies;
        m_commandQueue->QueueNamedCommand(
            "GetRecordingList",
            "Kalo/storage.cgi?action=Read&type=video&StorageId=" + std::to_string(sensor) + times,
            boost::bind(&CStorageKalo3Protocol::OnRecordingListResponse, self, op, attempt, _1, _2,
                        static_cast<int>(sensor)),
            AttemptErrorHook(op, attempt, "GetRecordingList"));
    }
    // With all sensors disabled no request went out, so no reply would ever end the attempt.
    if (state.pendingListReplies == 0)
        Fail(op, "list recordings without a recording sensor", kNoRecordSettings);
}

bool CStorageKalo3Protocol::OnRecordingListResponse(const OperationPtr& op, uint32_t attempt, const char* data,
                                                    unsigned length, int sensor)
{
    // Also drops the remaining lists of an attempt that another sensor's reply or error has
    // already ended.
    if (!IsCurrent(op, attempt))
        return false;
    if (!m_running)
    {
        Fail(op, "disconnect after file list response", kDisconnectAfterList);
        return false;
    }
    std::vector<std::string> skipped;
    std::vector<SStorageFileMetadata> files;
    try
    {
        // Parsing has two levels of failure: an exception ends the attempt, while entries the
        // parser puts into skipped are merely logged and the others are used.
        files = ParseStorageFileList(data, length, &skipped);
    }
    catch (const std::exception& e)
    {
        Notify(LogNotice, std::string("Rimvault - error while processing file list response: ") + e.what());
        Fail(op, "read the file list response", kUnreadableList);
        return false;
    }
    for (const std::string& reason : skipped)
        Notify(LogNotice, "Rimvault - a recording of the file list response is skipped: " + reason);
    // The host's directory only ever gets a plain file name.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [this](const SStorageFileMetadata& file) {
                                   if (ipcam::IsPlainFileName(file.m_name))
                                       return false;
                                   Notify(LogWarning, "Rimvault - the recording name \"" + EscapeCString(file.m_name) +
                                                          "\" is no plain file name; it is skipped.");
                                   return true;
                               }),
                files.end());
    // A recording that can never be written is dropped here, before it
    // counts towards the disk space asked for: one listed without a byte, or
    // larger than any reservation holds.
    const uint64_t largest = static_cast<uint64_t>(ipcam::kMaxReservationGigabytes) * 1073741824ULL;
    // The limit is 512 times 1073741824, or 549755813888 bytes; a file of exactly that size is
    // kept, one byte more is dropped.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [this, largest](const SStorageFileMetadata& file) {
                                   if (file.m_size == 0)
                                       Notify(LogWarning, "Rimvault - the recording " + file.m_name +
                                                              " is listed without a byte; it is skipped.");
                                   else if (file.m_size > largest)
                                       Notify(LogWarning, "Rimvault - the recording " + file.m_name +
                                                              " is listed with " + std::to_string(file.m_size) +
                                                              " bytes, more than a reservation holds; it is skipped.");
                                   else
                                       return false;
                                   return true;
                               }),
                files.end());
    // Puts the log lines below in fetch order; the joined queue is sorted again once these files
    // are added.
    std::stable_sort(files.begin(), files.end(), EarlierFile);
    std::string text = "Rimvault - ";
    if (sensor != 0)
        text += "Sensor-" + std::to_string(sensor);
    Notify(LogInfo, text + " : " + std::to_string(files.size()) + " recordings found on camera.");
    SRetrieveState& state = State(*op);
    // The test keeps the unsigned count from wrapping below 0, which would make the attempt wait
    // for replies that never come.
    if (state.pendingListReplies > 0)
        --state.pendingListReplies;
    for (const SStorageFileMetadata& file : files)
    {
        Notify(LogRoutine, "Rimvault - preparing to download: " + file.m_name + ", size " + std::to_string(file.m_size));
        state.files.push_back(file);
    }
    // Keep the queue in start order when several sensors' lists join.
    std::stable_sort(state.files.begin(), state.files.end(), EarlierFile);
    if (state.pendingListReplies > 0)
        return false; // the space is asked for once, with every list in
    // All lists are in and name nothing to fetch, so the gap counts as done; no disk space is
    // asked for.
    if (state.files.empty())
    {
        ClearQueue(*op);
        m_sink->OnOperationCompleted(op);
        return false;
    }
    RequestDiskSpace(op);
    return false;
}

void CStorageKalo3Protocol::RequestDiskSpace(const OperationPtr& op)
{
    // Two files of 1610612736 and 805306368 bytes give a total of 2415919104; with the larger one
    // added again that is 4026531840, or 3 units and a remainder, so 4 are requested.
    const SRetrieveState& state = State(*op);
    uint64_t total = 0;
    uint64_t largest = 0;
    for (const SStorageFileMetadata& file : state.files)
    {
        total = SaturatingAdd(total, file.m_size);
        largest = std::max(largest, file.m_size);
    }
    // Every listed file and once more the largest, in whole 2^30 bytes.
    const uint64_t unit = 1073741824ULL;
    const uint64_t bytes = SaturatingAdd(total, largest);
    // Rounding up through the remainder cannot wrap, whereas adding unit - 1 first could, once the
    // sum is saturated.
    uint64_t gigabytes = bytes / unit + (bytes % unit != 0 ? 1 : 0);
    if (gigabytes == 0)
        gigabytes = 1;
    // A saturated sum comes to 17179869184 units, which 32 bits cannot hold; a plain cast would
    // turn that into 0.
    if (gigabytes > std::numeric_limits<uint32_t>::max())
        gigabytes = std::numeric_limits<uint32_t>::max();
    // The attempt rests here without a task of its own. It moves on when DownloadNext is called,
    // or ends from outside.
    m_sink->RequestDiskSpace(op->m_id, static_cast<uint32_t>(gigabytes));
}

// Begins the file loop once there is disk space; the operation's download and output directories
// must be set by then, because the following steps build their paths from them. It uses the
// operation's present attempt number, and for an operation that is not Running the next step
// returns at once.
void CStorageKalo3Protocol::DownloadNext(std::shared_ptr<ipcam::SRetrieveOperation> op)
{
    if (!op)
        return;
    Notify(LogInfo, "Rimvault - Downloading...");
    RequestDownloadUrl(op, State(*op).attempt);
}

void CStorageKalo3Protocol::RequestDownloadUrl(const OperationPtr& op, uint32_t attempt)
{
    m_nextFileTask = kNoTask;
    if (!IsCurrent(op, attempt))
        return;
    SRetrieveState& state = State(*op);
    // The regular end of the loop: converted and skipped files have all left the queue. Skipped
    // ones do not keep the operation from completing.
    if (state.files.empty())
    {
        ClearQueue(*op);
        m_sink->OnOperationCompleted(op);
        return;
    }
    // The file stays at the front while its URL, download and conversion are under way. The later
    // steps find it there, so nothing else may be put before it meanwhile.
    const SStorageFileMetadata& file = state.files.front();
    std::string url = "Kalo/storage.cgi?action=DownloadUrl&name=" + UrlEncode(file.m_name);
    if (m_recordSettings.size() > 1)
    {
        std::smatch match;
        // The storage number is taken from the file name: one containing "Sensor2" adds
        // "&StorageId=2". A name without such a part is requested without a number.
        if (std::regex_search(file.m_name, match, SensorPartPattern()))
            url += "&StorageId=" + match[1].str();
    }
    m_commandQueue->QueueNamedCommand(
        "GetStorageDownloadUrl", url,
        boost::bind(&CStorageKalo3Protocol::OnDownloadUrlResponse, shared_from_this(), op, attempt, _1, _2),
        AttemptErrorHook(op, attempt, "RequestDownloadUrl"));
}

// Leaves one file out without ending the attempt. The gap start is not moved for it, and
// references to the front file are dead afterwards. The next request runs as a task of its own, so
// the present callback returns first and a row of skipped files does not nest calls.
void CStorageKalo3Protocol::SkipFrontFile(const OperationPtr& op, uint32_t attempt)
{
    SRetrieveState& state = State(*op);
    if (!state.files.empty())
        state.files.pop_front();
    Cancel(m_nextFileTask);
    const auto self = shared_from_this();
    m_nextFileTask = Schedule(0, op, [self, op, attempt]() { self->RequestDownloadUrl(op, attempt); });
}

bool CStorageKalo3Protocol::OnDownloadUrlResponse(const OperationPtr& op, uint32_t attempt, const char* data,
                                                  unsigned length)
{
    if (!IsCurrent(op, attempt))
        return false;
    if (!m_running)
    {
        Fail(op, "disconnect after download url response", kDisconnectAfterUrl);
        return false;
    }
    SRetrieveState& state = State(*op);
    if (state.files.empty())
    {
        Fail(op, "handle url response", kUrlWithoutFile);
        return false;
    }
    // The text ends at the given length or at the first NUL, whichever comes first, so the line
    // can hold no NUL.
    const char* end = data != nullptr ? data + length : data;
    if (data != nullptr)
        if (const void* nul = std::memchr(data, 0, length))
            end = static_cast<const char*>(nul);
    const char* lineEnd = data != nullptr ? FindLineEnd(data, end) : end;
    // Without a line end the reply may have been cut short, and a shortened URL could still look
    // valid, so it is not used.
    if (data == nullptr || lineEnd == end)
    {
        Notify(LogNotice, "Rimvault - the download URL response holds no line end; the attempt ends.");
        Fail(op, "read the download url response", kUrlWithoutLineEnd);
        return false;
    }
    const std::string line(data, lineEnd);
    // An error text is taken as an answer about this one file: the loop goes on with the next,
    // while a reply without a line end fails the whole attempt.
    if (line.size() >= 5 && line.find("Error") != std::string::npos)
    {
        Notify(LogWarning, "Rimvault - download URL return the error '" + EscapeCString(line) +
                               "'. Moving to next recording.");
        SkipFrontFile(op, attempt);
        return false;
    }
    std::string pathAndQuery;
    if (!PathAndQueryOf(line, pathAndQuery))
    {
        Notify(LogWarning, "Rimvault - the download URL '" + EscapeCString(ipcam::UrlForLog(line)) +
                               "' is refused (only http and https are fetched). Moving to next recording.");
        SkipFrontFile(op, attempt);
        return false;
    }
    std::string base;
    std::string pin;
    // Asked anew for each file, so a changed endpoint or pin applies from the next download on.
    if (!m_commandQueue->GetCameraEndpoint(base, pin) || base.empty())
    {
        Fail(op, "find the camera's endpoint", kNoCameraEndpoint);
        return false;
    }
    // The path starts with a slash, so one left at the end of the base would double it.
    if (base.back() == '/')
        base.pop_back();
    const SStorageFileMetadata& file = state.files.front();
    SRecordingDownloadRequest request;
    request.m_operationId = op->m_id;
    // The camera may name itself by an address of its own (a name, or one
    // behind NAT): the file comes from the endpoint the device uses.
    request.m_url = base + pathAndQuery;
    // The host named in the reply has been dropped, so the credentials and the pin go to the
    // endpoint they belong to.
    request.m_credentials = m_credentials;
    request.m_targetPath = ipcam::JoinPath(op->m_downloadDirectory, file.m_name);
    request.m_fileSize = file.m_size;
    request.m_fileStartNs = file.m_startTime;
    request.m_fileEndNs = file.m_endTime;
    request.m_fileKind = FileKind(file.m_trigger);
    request.m_tlsPin = pin;
    const auto self = shared_from_this();
    request.m_completion = [self, op, attempt](int result) { self->OnDownloadFinished(op, attempt, result); };
    // Set before the call, so a Stop that comes at any time from here on cancels the download.
    m_downloading = true;
    m_downloader->Download(request);
    return false;
}

void CStorageKalo3Protocol::OnDownloadFinished(const OperationPtr& op, uint32_t attempt, int result)
{
    // Reset even when the attempt is over, as the downloader is idle again and Stop would
    // otherwise cancel a download that has ended.
    m_downloading = false;
    if (!IsCurrent(op, attempt))
        return;
    SRetrieveState& state = State(*op);
    if (state.files.empty())
    {
        Fail(op, "download done", kDownloadDoneWithoutFile);
        return;
    }
    const SStorageFileMetadata& file = state.files.front();
    if (ipcam::IRecordingDownloader::RefusesFile(result))
    {
        // Another try would meet the same: this one file is left, the rest
        // of the gap is fetched.
        Notify(LogWarning, "Rimvault - the recording " + file.m_name + " cannot be written (error " +
                               std::to_string(result) + "); it is skipped.");
        SkipFrontFile(op, attempt);
        return;
    }
    if (result != 0)
    {
        // The name is read from the front of the queue that Fail empties; this works because the
        // text is built before Fail runs.
        Fail(op, "download recording " + file.m_name, result);
        return;
    }
    // fetch_add returns the old value, so a ticket of 4 becomes 5 and 5 is used here. The ticket
    // changes before the flag is cleared; the other way round, an older completion could still
    // match and raise the flag after the clearing.
    const uint32_t ticket = m_conversion->ticket.fetch_add(1) + 1;
    m_conversion->converted.store(false);
    SRecordingConversionRequest request;
    request.m_pluginType = m_pluginType;
    request.m_deviceId = m_deviceId;
    request.m_filePath = ipcam::JoinPath(op->m_downloadDirectory, file.m_name);
    request.m_outputDirectory = op->m_outputDirectory;
    // The index counts from 0: sensor 3 becomes 2. Sensor 0 stays 0, where subtracting would give
    // a huge unsigned number.
    request.m_sensorIndex = static_cast<uint32_t>(file.m_sensor > 0 ? file.m_sensor - 1 : 0);
    request.m_fileStartNs = file.m_startTime;
    request.m_fileEndNs = file.m_endTime;
    request.m_fileKind = FileKind(file.m_trigger);
    const std::shared_ptr<SConversionState> conversion = m_conversion;
    // May run on any thread, so it captures only the shared conversion state and not the protocol.
    // CheckConversion picks the result up on the loop's side.
    request.m_completion = [conversion, ticket](ipcam::PsConvertResult value) {
        OnConversionResult(conversion, ticket, value);
    };
    // The ticket and the flag had to be ready before this call, as the completion may already come
    // during it. The sink may also end the attempt in it, hence the second check before polling
    // starts.
    m_sink->OnRecordingDownloaded(op, request);
    if (!IsCurrent(op, attempt))
        return;
    Cancel(m_pollTask);
    const auto self = shared_from_this();
    m_pollTask = Schedule(kConversionPollMs, op, [self, op, attempt]() { self->CheckConversion(op, attempt); });
}

void CStorageKalo3Protocol::CheckConversion(const OperationPtr& op, uint32_t attempt)
{
    m_pollTask = kNoTask;
    if (!IsCurrent(op, attempt))
        return;
    // exchange reads and clears the flag in one step, so one completion lets exactly one file
    // pass. Without a result the check schedules itself again.
    if (!m_conversion->converted.exchange(false))
    {
        const auto self = shared_from_this();
        m_pollTask = Schedule(kConversionPollMs, op, [self, op, attempt]() { self->CheckConversion(op, attempt); });
        return;
    }
    SRetrieveState& state = State(*op);
    if (state.files.empty())
    {
        Fail(op, "check for psconvert", kConvertedWithoutFile);
        return;
    }
    const SStorageFileMetadata file = state.files.front();
    Notify(LogRoutine, "Rimvault - " + file.m_name + ", size " + std::to_string(file.m_size) + " successfully converted");
    // The maximum keeps the gap start from moving back. After a file ending at second 160, an
    // overlapping one from another sensor that ends at 150 changes nothing. The added kAfterFileNs
    // puts the start just past the file's end.
    op->m_gapStartNs = std::max(op->m_gapStartNs, file.m_endTime + kAfterFileNs);
    state.files.pop_front();
    // Tested only after the gap start has moved and the file has left the queue, so a file already
    // converted counts even when the connection is gone.
    if (m_running)
    {
        RequestDownloadUrl(op, attempt);
        return;
    }
    // The connection went while the file converted: the attempt ends here
    // and a later one goes on from the new gap start.
    Fail(op, "disconnect after conversion", kDisconnectAfterConversion);
}

void CStorageKalo3Protocol::OnConversionResult(const std::shared_ptr<SConversionState>& state, uint32_t ticket,
                                               ipcam::PsConvertResult result)
{
    // Drops a completion that comes after Stop or destruction, or one whose ticket a newer
    // download has replaced. Only the atomics of the shared state are used, as this may run on a
    // foreign thread.
    if (!state || !state->open.load() || state->ticket.load() != ticket)
        return;
    // The value is stored before the flag, so whoever sees the flag raised also finds the value
    // belonging to it.
    state->result.store(result);
    state->converted.store(true);
}

} // namespace kalo3
