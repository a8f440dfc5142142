/*
 * Turns the time a device was away into a retrieval operation and drives that operation to its
 * end. A loss, a disabling or the unload leaves a disconnect record, and the next connect notice
 * makes an operation from it. Queue passes start operations of connected devices within the
 * parallel limit; the device then asks for disk space, downloads and reports completion or
 * failure. A failure below the attempt limit waits for a delay and is queued again. The
 * operation's state decides whether a late answer still counts. No locks are taken, so calls and
 * scheduled tasks must share one thread.
 */
#include "recordings/CRimvault.h"

#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/Log.h"
#include "foundation/util/TimeUtil.h"
#include "recordings/RecordingPaths.h"

#include <boost/filesystem/operations.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <exception>
#include <sstream>

// A value outside the listed states falls out of the switch and gives "Unknown". The switch has no
// default label, so a compiler that checks enum switches can point out a state added later.
const char* RimvaultOperationStateName(RimvaultOperationState state)
{
    switch (state)
    {
    case RimvaultOperationState::Queued: return "Queued";
    case RimvaultOperationState::Running: return "Running";
    case RimvaultOperationState::Paused: return "Paused";
    case RimvaultOperationState::RetryWait: return "RetryWait";
    case RimvaultOperationState::Completed: return "Completed";
    case RimvaultOperationState::Finished: return "Finished";
    case RimvaultOperationState::Removed: return "Removed";
    }
    return "Unknown";
}

namespace ipcam
{

namespace
{

const char kLostReason[] = "the network connection to the device was lost";
const char kDisabledReason[] = "the user disabled the device";
const char kDeletedReason[] = "the user deleted the device";
const char kCompletedReason[] = "completed successfully";

// The path in double quotes, an ampersand before any double quote or
// ampersand in it.
std::string QuotedPath(const std::string& path)
{
    std::string out = "\"";
    for (const char c : path)
    {
        // For example a"b&c becomes "a&"b&&c", with the outer quotes added around the escaped
        // text.
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    return out + "\"";
}

// Paused counts as startable, so the state alone does not hold back the operation of an absent
// device. The queue passes must also check that the device is connected.
bool IsStartable(const SRetrieveOperation& op)
{
    return op.m_state == RimvaultOperationState::Queued || op.m_state == RimvaultOperationState::Paused;
}

} // namespace

std::string OperationIdText(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

CRimvault::CRimvault(IRimvaultHost* host, IRimvaultPersistence* persistence, IRimvaultPlugIn* plugIn,
                     IDelayedExecution* executor)
    : m_host(host),
      m_persistence(persistence),
      m_plugIn(plugIn),
      m_executor(executor),
      m_maxParallelDevices(1),
      m_maxAttempts(2),
      m_queueTimer(kNoTask)
{
    m_host->LogInfo("Rimvault - reading saved state and loading.");
    try
    {
        // Load fills both lists in place. When it throws, the error is logged and the steps below
        // go on with whatever the lists hold then.
        m_persistence->Load(m_disconnectRecords, m_operations);
    }
    catch (const std::exception& e)
    {
        m_host->LogError(("Rimvault - Error '" + std::string(e.what()) + "' reading Rimvault persisted state.").c_str());
    }
    // No attempt survives a restart: an operation stored while it ran is
    // started again from its gap start.
    m_operations.erase(std::remove(m_operations.begin(), m_operations.end(), nullptr), m_operations.end());
    // No device is connected yet at this point, so the operations queued here wait for a connect
    // notice before a pass can start them.
    for (const auto& op : m_operations)
    {
        if (op->m_state == RimvaultOperationState::Running)
            op->m_state = RimvaultOperationState::Queued;
        op->m_awaitingDiskSpace = false;
        // A reservation of the attempt that ran before is given back.
        ReleaseDisk(op, "the operation is started again after a restart");
    }
    // One record per device, the earliest.
    std::vector<RimvaultDisconnectRecord> records;
    // Connection handling looks up one record per device, so duplicates from the saved state are
    // merged. Of two records for one device with times 500 and 300, the first keeps its place and
    // takes time 300, which makes the later gap cover both.
    for (const RimvaultDisconnectRecord& record : m_disconnectRecords)
    {
        auto same = std::find_if(records.begin(), records.end(),
                                 [&](const RimvaultDisconnectRecord& r) { return r.m_key == record.m_key; });
        if (same == records.end())
            records.push_back(record);
        else if (record.m_timeNs < same->m_timeNs)
            same->m_timeNs = record.m_timeNs;
    }
    m_disconnectRecords.swap(records);
}

CRimvault::~CRimvault()
{
    m_alive.End();
    m_host->LogInfo("Rimvault - saving state and unloading.");
    const int64_t now = CurrentTimeNs();
    // A device still connected gets a record with the time of unloading. After the next load its
    // first connect notice, once it is registered, turns that record into an operation covering
    // the downtime. This has to happen before SaveState, or the record would be lost.
    for (uint32_t device : m_connectedDevices)
        AddRecordIfMissing(device, now);
    if (m_queueTimer != kNoTask)
        m_executor->Cancel(m_queueTimer);
    for (const SRetryWait& wait : m_retryWaits)
        if (wait.taskId != kNoTask)
            m_executor->Cancel(wait.taskId);
    SaveState();
}

// ---------------------------------------------------------------------------
// Limits and lookups.

void CRimvault::SetMaxAttempts(int32_t n)
{
    // The limit is compared when an attempt ends, so a new value also applies to operations that
    // already have failures counted. With 0 or less the first failure is final.
    if (n == m_maxAttempts)
        return;
    m_maxAttempts = n;
    m_host->LogError(("Rimvault - setting max attempt to " + std::to_string(n)).c_str());
}

void CRimvault::SetMaxParallelDevices(uint32_t n)
{
    // Zero stands for no practical limit and becomes 65535. The value 1 selects the strictly
    // sequential branch of ProcessQueue, larger ones the parallel branch.
    m_maxParallelDevices = n == 0 ? 65535 : static_cast<uint16_t>(n & 0xFFFFu);
    if (n == 1)
        return;
    m_host->LogError(("Rimvault - allowing up to " + std::to_string(m_maxParallelDevices) +
                      " devices to run in parallel.")
                         .c_str());
}

bool CRimvault::IsDeviceRegistered(uint32_t deviceId) { return IsRegistered(deviceId); }

bool CRimvault::IsRetryPending(uint32_t deviceId) const
{
    // A wait whose task the executor refused is in the list too, so the device still counts as
    // pending until the delay has run or was cancelled.
    return std::any_of(m_retryWaits.begin(), m_retryWaits.end(),
                       [deviceId](const SRetryWait& w) { return w.deviceId == deviceId; });
}

RimvaultDeviceKey CRimvault::KeyOf(uint32_t deviceId)
{
    RimvaultDeviceKey key;
    key.m_deviceId = deviceId;
    key.m_pluginType = m_plugIn->GetPluginType();
    return key;
}

std::shared_ptr<SRetrieveOperation> CRimvault::FindOperation(const boost::uuids::uuid& id) const
{
    for (const auto& op : m_operations)
        if (op->m_id == id)
            return op;
    return nullptr;
}

bool CRimvault::IsRegistered(uint32_t deviceId) const
{
    return std::find(m_registeredDevices.begin(), m_registeredDevices.end(), deviceId) != m_registeredDevices.end();
}

bool CRimvault::IsDeviceConnected(uint32_t deviceId) const
{
    return std::find(m_connectedDevices.begin(), m_connectedDevices.end(), deviceId) != m_connectedDevices.end();
}

void CRimvault::AddConnected(uint32_t deviceId)
{
    // One connection state per device, however many notices say so.
    if (!IsDeviceConnected(deviceId))
        m_connectedDevices.push_back(deviceId);
}

void CRimvault::RemoveConnected(uint32_t deviceId)
{
    auto it = std::find(m_connectedDevices.begin(), m_connectedDevices.end(), deviceId);
    if (it != m_connectedDevices.end())
        m_connectedDevices.erase(it);
}

// The result points into m_disconnectRecords and is valid until a record is added or erased.
// Callers must not keep it across such a change.
RimvaultDisconnectRecord* CRimvault::FindRecord(const RimvaultDeviceKey& key)
{
    for (RimvaultDisconnectRecord& record : m_disconnectRecords)
        if (record.m_key == key)
            return &record;
    return nullptr;
}

void CRimvault::AddRecordIfMissing(uint32_t deviceId, int64_t timeNs)
{
    // One record per device: an existing one keeps its earlier time.
    const RimvaultDeviceKey key = KeyOf(deviceId);
    if (FindRecord(key) != nullptr)
        return;
    RimvaultDisconnectRecord record;
    record.m_timeNs = timeNs;
    record.m_key = key;
    m_disconnectRecords.push_back(record);
}

// The clock is the persistence object's, so whoever supplies that object sets the times of the
// records made on disabling and on unloading. Loss and connect notices bring their own time
// instead.
int64_t CRimvault::CurrentTimeNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(m_persistence->GetCurrentTime().time_since_epoch())
        .count();
}

void CRimvault::DeviceLog(uint32_t deviceId, int level, const std::string& text)
{
    if (IRimvaultDevice* device = m_plugIn->GetDevice(deviceId))
        device->Log(level, text.c_str());
}

// ---------------------------------------------------------------------------
// Devices.

bool CRimvault::RegisterDevice(uint32_t pluginType, uint32_t deviceId)
{
    // Refuses a foreign plug-in type, a device the plug-in does not return, and a second
    // registration. Registering does not mark the device connected; its operations start after a
    // connect notice, which is ignored for devices that are not in this list.
    if (pluginType != m_plugIn->GetPluginType())
        return false;
    IRimvaultDevice* device = m_plugIn->GetDevice(deviceId);
    if (device == nullptr || IsRegistered(deviceId))
        return false;
    m_registeredDevices.push_back(deviceId);
    device->Log(LogNotice, "Rimvault - device is recording");
    return true;
}

void CRimvault::OnDeviceConnectionChanged(const RimvaultDeviceKey& key, int state, int64_t timeNs)
{
    const uint32_t deviceId = key.m_deviceId;
    if (!IsRegistered(deviceId) || key.m_pluginType != m_plugIn->GetPluginType())
        return;
    // The record and the state together choose the case. With a record, state 1 closes the gap and
    // state 2 changes nothing, so a repeated loss keeps the first start time. Without a record,
    // state 2 opens a gap and state 1 just marks the device connected.
    RimvaultDisconnectRecord* record = FindRecord(key);
    if (record != nullptr && state == 1)
    {
        if (!m_operations.empty())
        {
            // Paused and waiting operations of the returning device become startable at once,
            // without sitting out a retry delay. A running one is left alone, because queueing it
            // would let a pass start it a second time.
            for (const auto& op : m_operations)
                if (op->m_deviceId == deviceId && op->m_state != RimvaultOperationState::Running)
                    op->m_state = RimvaultOperationState::Queued;
        }
        else
            m_host->LogInfo("Rimvault - operation starting.");
        static boost::uuids::random_generator generator;
        auto op = std::make_shared<SRetrieveOperation>();
        op->m_deviceId = deviceId;
        op->m_id = generator();
        // The gap runs from the record to this notice. If a loss was noticed at second 100 and the
        // device is back at second 160, it spans from 100 less the backdating to 160.
        op->m_gapStartNs = record->m_timeNs;
        op->m_gapEndNs = timeNs;
        DeviceLog(deviceId, LogNotice,
                  "Rimvault - operation " + OperationIdText(op->m_id) + " for gap start time " +
                      FormatTimeText(op->m_gapStartNs) + " gap end time " + FormatTimeText(op->m_gapEndNs) +
                      " was created");
        m_operations.push_back(op);
        // The pointer is turned into an index for the erase, so no record may be added or removed
        // between FindRecord and here. Dropping the record lets the next loss open a new gap.
        m_disconnectRecords.erase(m_disconnectRecords.begin() + (record - m_disconnectRecords.data()));
        AddConnected(deviceId);
        // Waiting operations of the device were queued above: a retry delay
        // of the device has nothing left to release.
    }
    else if (record == nullptr && state == 2)
        MarkDeviceAway(deviceId, timeNs - kLossBackdateNs, kLostReason);
    else if (record == nullptr && state == 1)
        AddConnected(deviceId);
    // A pass that is already scheduled is enough, since each pass looks at the whole list. The new
    // operation can then wait for that pass, up to the second that Cleanup sets.
    if (!m_operations.empty() && m_queueTimer == kNoTask)
        ScheduleQueuePass(0);
    SaveState();
}

void CRimvault::MarkDeviceAway(uint32_t deviceId, int64_t timeNs, const char* reason)
{
    // The device leaves the connected list first, so no queue pass started from the calls below
    // can pick up its paused operations again.
    RemoveConnected(deviceId);
    AddRecordIfMissing(deviceId, timeNs);
    // Pausing can call the host and the device. The loop runs over a copy so that it stays valid
    // should such a call come back and change m_operations.
    const std::vector<std::shared_ptr<SRetrieveOperation>> operations = m_operations;
    for (const auto& op : operations)
        PauseDeviceOperation(deviceId, op, reason);
}

void CRimvault::PauseDeviceOperation(uint32_t deviceId, const std::shared_ptr<SRetrieveOperation>& op,
                                     const char* reason)
{
    if (op->m_deviceId != deviceId)
        return;
    IRimvaultDevice* device = m_plugIn->GetDevice(deviceId);
    if (op->m_state != RimvaultOperationState::Running)
    {
        op->m_state = RimvaultOperationState::Paused;
        return;
    }
    // A running attempt of an enabled device ends through its protocol,
    // which notices the loss itself.
    if (device != nullptr && device->IsDisabled())
    {
        // FinishOperation gives back the disk space, counts a failed attempt and leaves the state
        // Finished. The state is then set to Paused, because Cleanup would remove a finished
        // operation and its gap would never be fetched.
        FinishOperation(op, reason);
        op->m_state = RimvaultOperationState::Paused;
    }
}

void CRimvault::OnDeviceDisabled(uint32_t deviceId)
{
    // Like the connection notices, only a device in retrieval counts: a
    // device that never registered, or was deleted, leaves no record.
    if (!IsRegistered(deviceId))
        return;
    MarkDeviceAway(deviceId, CurrentTimeNs(), kDisabledReason);
    SaveState();
}

void CRimvault::OnDeviceDeleted(uint32_t pluginType, uint32_t deviceId)
{
    const std::vector<std::shared_ptr<SRetrieveOperation>> operations = m_operations;
    // Ends the running attempts of a disabled device with the usual log text and release. The loop
    // below then takes out every operation of the device, whatever its state.
    for (const auto& op : operations)
        PauseDeviceOperation(deviceId, op, kDeletedReason);
    std::vector<std::shared_ptr<SRetrieveOperation>> kept;
    for (const auto& op : m_operations)
    {
        if (op->m_deviceId != deviceId)
        {
            kept.push_back(op);
            continue;
        }
        // The host gets back what a leaving operation still holds.
        ReleaseDisk(op, kDeletedReason);
        op->m_awaitingDiskSpace = false;
        // Others may still hold a pointer to the operation. With the state Removed, a late
        // completion or failure report is ignored, since those act on Running alone.
        op->m_state = RimvaultOperationState::Removed;
    }
    m_operations.swap(kept);
    m_registeredDevices.erase(std::remove(m_registeredDevices.begin(), m_registeredDevices.end(), deviceId),
                              m_registeredDevices.end());
    RemoveConnected(deviceId);
    RimvaultDeviceKey key;
    key.m_deviceId = deviceId;
    key.m_pluginType = pluginType;
    m_disconnectRecords.erase(std::remove_if(m_disconnectRecords.begin(), m_disconnectRecords.end(),
                                             [&](const RimvaultDisconnectRecord& r) { return r.m_key == key; }),
                              m_disconnectRecords.end());
    // Nothing of the device is left to wait for.
    CancelRetry(deviceId);
    if (!m_operations.empty() && m_queueTimer == kNoTask)
        ScheduleQueuePass(0);
    SaveState();
}

// ---------------------------------------------------------------------------
// Queue passes.

void CRimvault::ScheduleQueuePass(uint32_t milliseconds)
{
    // The timer is cleared before the pass runs, so ProcessQueue does not cancel the task it is
    // running in and a new pass can be scheduled from inside it. The executor must not run the
    // task before returning its id, or the assignment below would leave a stale one.
    const int id = m_executor->ScheduleAfterMs(milliseconds, m_alive.Guard([this]() {
        m_queueTimer = kNoTask;
        ProcessQueue();
    }));
    // A refused pass leaves no task: the next trigger schedules again.
    m_queueTimer = id == -1 ? kNoTask : id;
}

void CRimvault::StartOperation(const std::shared_ptr<SRetrieveOperation>& op, IRimvaultDevice* device)
{
    device->Log(LogNotice, ("Rimvault - operation " + OperationIdText(op->m_id) + " for gap " +
                            FormatTimeText(op->m_gapStartNs) + " to " + FormatTimeText(op->m_gapEndNs) + " is starting")
                               .c_str());
    // Running must be set before StartRetrieve. A device that asks for disk space or fails within
    // that call would otherwise not be waiting for the answer, or have its failure ignored.
    op->m_state = RimvaultOperationState::Running;
    op->m_awaitingDiskSpace = false;
    device->StartRetrieve(op);
}

void CRimvault::ProcessQueue()
{
    // A pass run directly takes the place of a scheduled one.
    if (m_queueTimer != kNoTask)
    {
        m_executor->Cancel(m_queueTimer);
        m_queueTimer = kNoTask;
    }
    // This comes before the early returns below, so refused retry delays get another chance on
    // each pass, even while an operation runs.
    RescheduleRefusedRetries();
    if (m_maxParallelDevices > 1)
    {
        StartRunnableOperations();
        return;
    }
    // In sequential mode one running operation of any device blocks all others. The pass just
    // ends, as the Cleanup after that operation schedules the next one.
    for (const auto& op : m_operations)
    {
        if (op->m_state == RimvaultOperationState::Running)
        {
            m_host->LogInfo(("Rimvault - operation " + OperationIdText(op->m_id) + " is running.").c_str());
            return;
        }
    }
    if (m_operations.empty())
        return;
    // StartRetrieve may report a failure at once, and Cleanup then swaps m_operations. The copy
    // keeps both the loop and the operation being started alive.
    const std::vector<std::shared_ptr<SRetrieveOperation>> operations = m_operations;
    for (const auto& op : operations)
    {
        if (!IsStartable(*op) || !IsDeviceConnected(op->m_deviceId))
            continue;
        IRimvaultDevice* device = m_plugIn->GetDevice(op->m_deviceId);
        if (device == nullptr)
            continue;
        StartOperation(op, device);
        return;
    }
    m_host->LogInfo("Rimvault - there are no operations in the queue in a runanble state.");
}

void CRimvault::StartRunnableOperations()
{
    // At most one operation per device runs at a time. With a limit of 3, A1 running and A2, B1,
    // C1, D1 queued, running starts at 1 and A is busy: A2 is skipped, B1 and C1 start, and the
    // loop stops at D1.
    std::vector<uint32_t> busy;
    size_t running = 0;
    for (const auto& op : m_operations)
    {
        if (op->m_state == RimvaultOperationState::Running)
        {
            ++running;
            if (std::find(busy.begin(), busy.end(), op->m_deviceId) == busy.end())
                busy.push_back(op->m_deviceId);
        }
    }
    if (m_operations.empty() || running >= m_maxParallelDevices)
        return;
    const std::vector<std::shared_ptr<SRetrieveOperation>> operations = m_operations;
    for (const auto& op : operations)
    {
        if (running >= m_maxParallelDevices)
            break;
        if (!IsStartable(*op) || std::find(busy.begin(), busy.end(), op->m_deviceId) != busy.end())
            continue;
        // The device is marked before it is checked, so an absent one is looked up once per pass
        // and its further operations are skipped.
        busy.push_back(op->m_deviceId);
        IRimvaultDevice* device = m_plugIn->GetDevice(op->m_deviceId);
        if (device == nullptr || !IsDeviceConnected(op->m_deviceId))
            continue;
        StartOperation(op, device);
        ++running;
    }
}

// ---------------------------------------------------------------------------
// Disk space.

void CRimvault::RequestDiskSpace(const boost::uuids::uuid& id, uint32_t gigabytes)
{
    const std::shared_ptr<SRetrieveOperation> op = FindOperation(id);
    if (!op)
    {
        m_host->LogError(("Rimvault - operation " + OperationIdText(id) + " not found.").c_str());
        return;
    }
    if (IRimvaultDevice* device = m_plugIn->GetDevice(op->m_deviceId))
        device->LogInfo(("Rimvault - requesting disk space reservation of " + std::to_string(gigabytes) +
                         " GB for operation " + OperationIdText(id) + ".")
                            .c_str());
    // The flag is set before the host is asked, because an answer arriving inside ReserveDiskSpace
    // would otherwise be taken as unexpected. The request is capped at kMaxReserveGigabytes, while
    // the log shows the amount asked for.
    if (op->m_state == RimvaultOperationState::Running)
        op->m_awaitingDiskSpace = true;
    m_host->ReserveDiskSpace(id, std::min(gigabytes, kMaxReserveGigabytes));
}

void CRimvault::OnDiskSpaceRefused(const boost::uuids::uuid& id)
{
    const std::shared_ptr<SRetrieveOperation> op = FindOperation(id);
    // A refusal counts once, and for an attempt that is waiting. A late or repeated one would
    // otherwise fail an attempt that already has its space or was never asking.
    if (!op || op->m_state != RimvaultOperationState::Running || !op->m_awaitingDiskSpace)
        return;
    op->m_awaitingDiskSpace = false;
    if (IRimvaultDevice* device = m_plugIn->GetDevice(op->m_deviceId))
        device->LogInfo(("Rimvault - unable to reserve disk space for operation " + OperationIdText(id)).c_str());
    OnOperationFailed(op, "reserving disk space", 0);
}

void CRimvault::OnDiskSpaceReserved(const boost::uuids::uuid& id, std::string downloadDirectory,
                                    std::string outputDirectory)
{
    const std::shared_ptr<SRetrieveOperation> op = FindOperation(id);
    if (!op)
    {
        m_host->ReleaseDiskSpace(id, "no such operation");
        return;
    }
    if (op->m_state != RimvaultOperationState::Running || !op->m_awaitingDiskSpace)
    {
        // A repeated answer changes nothing; any other reservation is
        // given back at once.
        if (!op->m_diskReserved)
            m_host->ReleaseDiskSpace(id, "the operation does not wait for disk space");
        return;
    }
    op->m_awaitingDiskSpace = false;
    // The reservation is noted before the directories are checked, so that each failure below
    // gives it back through FinishOperation.
    op->m_diskReserved = true;
    IRimvaultDevice* device = m_plugIn->GetDevice(op->m_deviceId);
    if (device == nullptr)
        return;
    if (!IsUsableHostDirectory(downloadDirectory) || !IsUsableHostDirectory(outputDirectory))
    {
        device->LogError(("Rimvault - the directories '" + downloadDirectory + "' and '" + outputDirectory +
                          "' of operation " + OperationIdText(id) +
                          " are refused: they must be absolute paths without '..'.")
                             .c_str());
        OnOperationFailed(op, "checking the reserved directories", kRefusedDirectories);
        return;
    }
    boost::system::error_code error;
    const boost::filesystem::path directory(downloadDirectory);
    const boost::filesystem::file_status status = boost::filesystem::status(directory, error);
    // A missing directory is the normal case, and its error code is cleared before creating it
    // with its parents. An existing path that is not a directory is turned into an error, so it
    // ends in the same failure branch. Links are followed, so a link to a directory is accepted.
    if (status.type() == boost::filesystem::file_not_found)
    {
        error.clear();
        boost::filesystem::create_directories(directory, error);
    }
    else if (!error && !boost::filesystem::is_directory(status))
        error = boost::system::errc::make_error_code(boost::system::errc::not_a_directory);
    if (error)
    {
        device->LogError(("Rimvault - error '" + std::string(error.category().name()) + ":" +
                          std::to_string(error.value()) + "' trying to create directory '" + QuotedPath(downloadDirectory) +
                          "'")
                             .c_str());
        OnOperationFailed(op, "creating the download directory", kDirectoryNotCreated);
        return;
    }
    device->LogInfo(("Rimvault - download recordings in gap from " + FormatTimeText(op->m_gapStartNs) + " to " +
                     FormatTimeText(op->m_gapEndNs) + " for op " + OperationIdText(id))
                        .c_str());
    // The directories are stored after all checks have passed and before DownloadNext, so the
    // device finds both in the operation. The strings are moved from and must not be used after
    // this.
    op->m_outputDirectory = std::move(outputDirectory);
    op->m_downloadDirectory = std::move(downloadDirectory);
    device->DownloadNext(op);
}

void CRimvault::ReleaseDisk(const std::shared_ptr<SRetrieveOperation>& op, const std::string& reason)
{
    if (!op->m_diskReserved)
        return;
    // The flag is cleared before the host is called, so a reservation goes back once even when
    // several ending paths reach this method or the call leads back here.
    op->m_diskReserved = false;
    m_host->ReleaseDiskSpace(op->m_id, reason.c_str());
}

// ---------------------------------------------------------------------------
// Attempts.

void CRimvault::OnRecordingDownloaded(const std::shared_ptr<SRetrieveOperation>& op,
                                      const SRecordingConversionRequest& request)
{
    m_host->ConvertRecording(request);
    // Each downloaded recording resets the count, so the limit applies to failures without
    // progress between them. With a limit of 2, a failure, one download and another failure leave
    // the count at 1, and the operation is retried.
    op->m_attempts = 0;
}

void CRimvault::FinishOperation(const std::shared_ptr<SRetrieveOperation>& op, const std::string& reason)
{
    ReleaseDisk(op, reason);
    op->m_awaitingDiskSpace = false;
    // Success is recognised by the state, so the caller must set Completed before calling. In any
    // other state the attempt counts as failed.
    const bool completed = op->m_state == RimvaultOperationState::Completed;
    if (!completed)
        ++op->m_attempts;
    std::string text = "Rimvault - operation " + OperationIdText(op->m_id) + " " + reason;
    int level = LogNotice;
    if (static_cast<int64_t>(op->m_attempts) >= m_maxAttempts)
    {
        text += ". Retry limit has been exceeded. This operation has failed.";
        level = LogWarning;
    }
    else if (!completed)
        text += ". Attempt number " + std::to_string(op->m_attempts) + " failed. The operation will be retried.";
    DeviceLog(op->m_deviceId, level, text);
    // Finished is a passing state: OnOperationFailed may turn it into RetryWait and
    // PauseDeviceOperation into Paused. What stays Finished is removed by the next Cleanup.
    op->m_state = RimvaultOperationState::Finished;
}

void CRimvault::OnOperationCompleted(const std::shared_ptr<SRetrieveOperation>& op)
{
    // Only the running attempt ends: a step of an attempt that was ended
    // meanwhile (paused, failed, deleted) changes nothing.
    if (!op || op->m_state != RimvaultOperationState::Running)
        return;
    op->m_state = RimvaultOperationState::Completed;
    FinishOperation(op, kCompletedReason);
    Cleanup();
}

void CRimvault::OnOperationFailed(const std::shared_ptr<SRetrieveOperation>& op, const std::string& action, int error)
{
    if (!op || op->m_state != RimvaultOperationState::Running)
        return;
    const std::string reason = "operation " + OperationIdText(op->m_id) + " failed with error " +
                               std::to_string(error) + " attempting to " + action;
    FinishOperation(op, reason);
    const uint32_t deviceId = op->m_deviceId;
    // Stays at -1 when no operation of the device may be tried again. Otherwise the failed
    // operation's own delay is used, or the first waiting one's when the failed operation has
    // reached its limit.
    int64_t delayNs = -1;
    for (const auto& other : m_operations)
    {
        if (other->m_deviceId != deviceId || static_cast<int64_t>(other->m_attempts) >= m_maxAttempts)
            continue;
        // All operations of the device below the limit wait together, so a queued one does not
        // start right after the failure. With the default limit of 2, the first failure gives
        // count 1 and a wait; the second gives 2, is skipped here and stays Finished.
        other->m_state = RimvaultOperationState::RetryWait;
        if (delayNs < 0 || other == op)
            delayNs = other->m_retryDelayNs;
    }
    // The old delay goes before the new one is set, which keeps a single wait per device.
    CancelRetry(deviceId);
    // Whenever operations of the device wait, the device's delay runs.
    if (delayNs >= 0)
        ScheduleRetry(deviceId, delayNs);
    Cleanup();
}

void CRimvault::ScheduleRetry(uint32_t deviceId, int64_t delayNs)
{
    // Nanoseconds are cut to whole milliseconds and held within 32 bits: 1500000000 gives 1500,
    // 999999 gives 0, a negative delay gives 0 and a too long one the largest value.
    const int64_t ms = delayNs / 1000000;
    const uint32_t milliseconds = ms < 0 ? 0u : ms > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
    const int id =
        m_executor->ScheduleAfterMs(milliseconds, m_alive.Guard([this, deviceId]() { OnRetryDelayOver(deviceId); }));
    if (id == -1)
        LogMessage(LogWarning, "Rimvault - the retry delay of device %u could not be scheduled; it is tried again.",
                   deviceId);
    SRetryWait wait;
    // A refused delay is stored without a task instead of being dropped. The next queue pass finds
    // it by that mark and schedules it again.
    wait.taskId = id == -1 ? kNoTask : id;
    wait.deviceId = deviceId;
    m_retryWaits.push_back(wait);
}

void CRimvault::CancelRetry(uint32_t deviceId)
{
    for (auto it = m_retryWaits.begin(); it != m_retryWaits.end();)
    {
        if (it->deviceId != deviceId)
        {
            ++it;
            continue;
        }
        if (it->taskId != kNoTask)
            m_executor->Cancel(it->taskId);
        it = m_retryWaits.erase(it);
    }
}

void CRimvault::RescheduleRefusedRetries()
{
    // The device ids are collected first, because CancelRetry and ScheduleRetry change
    // m_retryWaits and would break a loop over it.
    std::vector<uint32_t> refused;
    for (const SRetryWait& wait : m_retryWaits)
        if (wait.taskId == kNoTask)
            refused.push_back(wait.deviceId);
    for (uint32_t deviceId : refused)
    {
        // The delay starts again in full, taken from the first waiting operation of the device.
        // The default serves when none is waiting any more, for example after they were paused.
        int64_t delayNs = SRetrieveOperation::kDefaultRetryDelayNs;
        for (const auto& op : m_operations)
            if (op->m_deviceId == deviceId && op->m_state == RimvaultOperationState::RetryWait)
            {
                delayNs = op->m_retryDelayNs;
                break;
            }
        CancelRetry(deviceId);
        ScheduleRetry(deviceId, delayNs);
    }
}

void CRimvault::OnRetryDelayOver(uint32_t deviceId)
{
    // The task has run, so its entry is removed without a cancel. Operations paused or queued in
    // the meantime are no longer in RetryWait and keep their state.
    m_retryWaits.erase(std::remove_if(m_retryWaits.begin(), m_retryWaits.end(),
                                      [deviceId](const SRetryWait& w) { return w.deviceId == deviceId; }),
                       m_retryWaits.end());
    for (const auto& op : m_operations)
        if (op->m_deviceId == deviceId && op->m_state == RimvaultOperationState::RetryWait)
            op->m_state = RimvaultOperationState::Queued;
    ProcessQueue();
}

void CRimvault::Cleanup()
{
    std::vector<std::shared_ptr<SRetrieveOperation>> kept;
    for (const auto& op : m_operations)
    {
        // Operations that are paused, queued or waiting stay in the list. The finished ones drop
        // out before the save, so they do not come back after a restart.
        if (op->m_state == RimvaultOperationState::Finished)
            op->m_state = RimvaultOperationState::Removed;
        else
            kept.push_back(op);
    }
    m_operations.swap(kept);
    SaveState();
    // The host is told after the state was saved, and not while a retry delay is still noted.
    // Paused operations of absent devices also hold the message back.
    if (m_operations.empty() && m_retryWaits.empty())
    {
        m_host->LogInfo("Rimvault - all operations completed.");
        m_host->OnAllOperationsCompleted();
        return;
    }
    if (!m_operations.empty() && m_queueTimer == kNoTask)
        ScheduleQueuePass(1000);
}

void CRimvault::SaveState()
{
    try
    {
        m_persistence->Save(m_disconnectRecords, m_operations);
    }
    catch (const std::exception& e)
    {
        // A failed save is logged and goes no further, so queue handling continues and the
        // destructor, which also saves, does not throw for it. The lists in memory stay as they
        // are, and the next change saves them again.
        m_host->LogError(("Rimvault - Error '" + std::string(e.what()) + "' writing Rimvault persisted state.").c_str());
    }
}

} // namespace ipcam
