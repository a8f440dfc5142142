// The camera device's life: its options, construction, the log prefix, the
// inputs, the loop pass, close and restart (which queues the start-up
// request). The other parts: requests DeviceRequests.cpp, identity and
// metadata connection DeviceIdentity.cpp, time, NTP and health
// DeviceTime.cpp, connection state and TLS pin DeviceConnection.cpp, the
// host's Device element DeviceXml.cpp, analytics DeviceAnalyticsHandOff.cpp,
// card recordings DeviceRetrieval.cpp.

#include "device/CDevice.h"
#include "device/PrefixedLog.h"
#include "foundation/util/DescriptorSet.h"

#include "device/DeviceEnvironment.h"
#include "device/RequestChannelObserver.h"
#include "device/TlsPinStore.h"
#include "events/analytics/AnalyticEventProcessor.h"
#include "foundation/http/IHttpChannel.h"
#include "foundation/sched/DelayedExecutor.h"
#include "plugin/host/EventDocuments.h"
#include "recordings/CCurlDownloader.h"
#include "recordings/cardprotocol/CStorageKalo3Protocol.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <sstream>

using boost::placeholders::_1;
using boost::placeholders::_2;

namespace
{

// "rtsphs" (RTSP over HTTPS) lets a device choose the tunnel over TLS.
const char* const kOptionDefinitions[] = {"transport:tcp, udp, rtsph, rtsphs", "zoom:config,operation", "timestamp:server",
                                          "tunnelport:*", "ptz:relative"};
// Kept by hand in step with kOptionDefinitions: the constructor passes both to the address, so a
// new entry counts only once this number is raised, and a larger number would run past the array.
const int kOptionDefinitionCount = 5;

// Groups explained by the identity request, in order.
const char* const kStartupGroups[] = {"DIO", "Network", "System", "Security", "Stream.Metadata"};

} // namespace

// ---------------------------------------------------------------------------
// Free helpers.

unsigned DeviceRetryInterval(int secondsPerConnect)
{
    // Zero and negative settings fall under the 10 s floor too, so the cast never sees a negative
    // number. Only 300 itself is special: 299 and 301 are used as they stand.
    return secondsPerConnect == 300 || secondsPerConnect <= 9 ? 10u : static_cast<unsigned>(secondsPerConnect);
}

// Each step pairs an upper limit in seconds since the first failure with the interval used below
// it; limit 0 means no limit and must come last. The interval never shrinks from step to step:
// setting 300 gives 10, 30, 300; setting 45 gives 45, 45, 300; setting 400 gives 400 throughout.
ipcam::SRetrySchedule::Steps DeviceRetrySteps(int secondsPerConnect)
{
    const unsigned i = DeviceRetryInterval(secondsPerConnect);
    ipcam::SRetrySchedule::Steps steps;
    steps.push_back(std::make_pair(120u, i));
    steps.push_back(std::make_pair(300u, std::max(i, 30u)));
    steps.push_back(std::make_pair(0u, std::max(i, 300u)));
    return steps;
}

unsigned RetryIntervalAfter(uint32_t waitedSeconds)
{
    // The setting is read at each call, so a change by the host takes effect at the next retry.
    // With setting 300, 119 s waited gives 10, 120 s gives 30 and 300 s or more gives 300.
    const ipcam::SRetrySchedule::Steps steps = DeviceRetrySteps(GetSecondsPerConnectSetting());
    unsigned interval = 10;
    for (const auto& step : steps)
    {
        // Taken before the test, so the step that ends the loop is the one returned.
        interval = step.second;
        if (step.first == 0 || waitedSeconds < step.first)
            break;
    }
    return interval;
}

bool CConfigUpdate::CheckUpdate(bool changed)
{
    // A change seen while requests run is latched, not lost: a call with true while busy returns
    // false, and the first idle call returns true even if its own argument is false. The one after
    // that returns false again.
    m_pending = m_pending || changed;
    if (IsBusy())
        return false;
    const bool pending = m_pending;
    m_pending = false;
    return pending;
}

// ---------------------------------------------------------------------------
// Construction.

CDevice::CDevice(uint32_t deviceNumber, ipcam::IRimvaultEventSink* sink)
    : m_deviceNumber(deviceNumber),
      m_rimvaultSink(sink),
      m_enabled(false),
      m_alarmTextModel(false),
      m_frameDocumentModel(false),
      m_address(1, "", 80, kOptionDefinitions, kOptionDefinitionCount),
      m_dio(this, deviceNumber,
            [](int device, int number, bool input, bool alarm, long long seconds, unsigned short milliseconds) {
                SendAlarmEvent(static_cast<uint32_t>(device), static_cast<uint32_t>(number), input, alarm ? 1 : 0,
                               seconds, milliseconds);
            }),
      m_fixedModel(false),
      m_relativePtz(false),
      m_startupMode(true),
      m_requestedConnection(kConnectionHttp),
      m_effectiveConnection(kConnectionHttp),
      m_metadataPort(80),
      m_rimvaultSupported(false),
      m_metadataUrlPort(85),
      m_metadataState(-1),
      m_requestStreamFailed(false),
      m_healthSupported(true),
      m_metadataMode(kMetadataModeNone)
{
    m_source.kind = SEventSource::KindDevice;
    m_source.device = deviceNumber;
    // The factory gets a device still under construction: its members exist, but it has no host
    // name, inputs or channels yet.
    if (DeviceEnvironment().analyticsFactory)
        m_analyticsProtocol = DeviceEnvironment().analyticsFactory(this);
}

CDevice::~CDevice()
{
    // The order matters: requests and channels stop first, then the inputs, which were made with a
    // pointer to this device, go while its other members still exist. The analytics processor goes
    // before the rule set it works over.
    Close(true);
    SetInputCount(0);
    m_alive.End();
    m_interceptor.reset();
    m_analyticsProtocol.reset();
    m_analytics.reset();
    m_analyticRules.reset();
}

// ---------------------------------------------------------------------------
// Logging.

void CDevice::Log(LogLevel level, const char* text)
{
    // The text is passed as an argument, not as the format, so percent signs in it are logged as
    // they are.
    LogFormat(level, "%s", text ? text : "");
}

void CDevice::LogFormat(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogPrefixedV(level, (GetName() + ": ").c_str(), format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Inputs.

int CDevice::GetValidImageSourceCount(int inputNumber) const
{
    const IDeviceInput* input = GetInput(inputNumber);
    return input ? input->GetValidImageSourceCount() : 0;
}

// Null has two meanings: the number is out of range, or the input factory made nothing for that
// slot. Callers must test the result even for numbers below GetInputCount.
IDeviceInput* CDevice::GetInput(int n) const
{
    if (n < 0 || n >= static_cast<int>(m_inputs.size()))
        return nullptr;
    return m_inputs[static_cast<size_t>(n)].get();
}

// Grows and shrinks at the end only, so an input's number stays its index and the remaining inputs
// are untouched: going from 3 to 1 destroys input 2, then input 1. Zero removes them all; a
// negative count changes nothing.
void CDevice::SetInputCount(int n)
{
    if (n < 0)
        return;
    if (n > kMaxInputs)
    {
        LogFormat(LogNotice, "%d inputs asked for; the device keeps at most %d.", n, kMaxInputs);
        n = kMaxInputs;
    }
    while (static_cast<int>(m_inputs.size()) < n)
    {
        const int number = static_cast<int>(m_inputs.size());
        std::unique_ptr<IDeviceInput> input;
        if (DeviceEnvironment().inputFactory)
            input = DeviceEnvironment().inputFactory(number, this);
        // Pushed even when null: the loop ends by the size of the list, and later inputs keep
        // their numbers.
        m_inputs.push_back(std::move(input));
    }
    while (static_cast<int>(m_inputs.size()) > n)
        m_inputs.pop_back();
}

int CDevice::GetHighestContextIndex() const
{
    // Starting at 0 keeps the result from going negative when there are no inputs or an input has
    // no contexts. Context counts of 2 and 4 give 3.
    int highest = 0;
    for (const auto& input : m_inputs)
        if (input)
            highest = std::max(highest, input->GetContextCount() - 1);
    return highest;
}

bool CDevice::IsLocalhost() const { return m_address.host == "localhost" || m_address.host == "127.0.0.1"; }

std::string CDevice::GetStreamTransportName() const { return GetOptionValue(m_address.options.values, "transport"); }
bool CDevice::UsesServerTimestamps() const { return GetOptionValue(m_address.options.values, "timestamp") == "server"; }
bool CDevice::IsZoomOperation() const { return GetOptionValue(m_address.options.values, "zoom") == "operation"; }

// ---------------------------------------------------------------------------
// Loop pass.

int CDevice::FdSet(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except)
{
    m_passClock.NewPhase();
    // Stays -1 when no input has a descriptor to wait for.
    int highest = -1;
    for (auto& input : m_inputs)
        if (input)
            highest = std::max(highest, input->FdSet(read, write, except));
    return highest;
}

bool CDevice::Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except)
{
    m_passClock.NewPhase();
    bool changed = false;
    // No early exit: each input must get its turn in the pass even after another has reported a
    // change.
    for (auto& input : m_inputs)
        if (input && input->Perform(read, write, except))
            changed = true;
    // Reported to the manager only once no request list runs, but changed
    // now: a description sent meanwhile must show it.
    if (changed)
        MarkDescriptionChanged();
    // Called even without a change in this pass, since that is how one held back during a request
    // list gets out.
    return CheckUpdate(changed);
}

void CDevice::Tick(int64_t seconds, uint16_t milliseconds)
{
    m_passClock.NewPhase();
    // A disabled device still starts a new clock phase, but neither its digital I/O nor its inputs
    // are ticked.
    if (!m_enabled)
        return;
    m_dio.Tick(seconds, milliseconds);
    for (auto& input : m_inputs)
        if (input)
            input->Tick(seconds, milliseconds);
}

bool CDevice::TakeDescriptionChange()
{
    // Reading clears the flag, so a change is handed out once. It starts out true, which makes the
    // first call report one.
    const bool changed = m_descriptionChanged;
    m_descriptionChanged = false;
    return changed;
}

void CDevice::OnHostData(const uint8_t* data, uint32_t length, uint8_t subAddress)
{
    MarkDescriptionChanged();
    // Host audio goes to the first input whatever the sub-address, which is only passed along;
    // without a primary context there the data is dropped.
    IDeviceInput* input = GetInput(0);
    if (input && input->HasPrimaryContext())
        input->OnHostAudio(data, length, subAddress);
}

void CDevice::OnInputStates(const std::map<int, int>& inputStates)
{
    MarkDescriptionChanged();
    m_dio.OnInputStates(inputStates);
}

// ---------------------------------------------------------------------------
// Close and restart.

void CDevice::Close(bool stopStorage)
{
    // The qualifier is needed: inside the class, LogInfo names the member function, which hides
    // the log level.
    LogFormat(::LogInfo, "Closing");
    for (auto& input : m_inputs)
        if (input)
            input->Close(true);
    // Lists of before the close complete without reaching the device.
    ++m_generation;
    CancelMetadataAsk();
    // The request channel holds plain pointers to the HTTP channel and the observer, so it must go
    // before both.
    m_requestChannel.reset();
    m_httpChannel.reset();
    m_lastHandle = nullptr;
    ReleaseList(m_requestList);
    ReleaseList(m_startupList);
    m_requestObserver.reset();
    // The camera-card protocol's requests went with the lists: it ends here
    // (a restart makes a new one from the identity reply).
    StopStorageProtocol();
    // A restart passes false and so keeps the downloader; the destructor passes true.
    if (stopStorage)
        m_downloader.reset();
    // Inputs and their settings stay: only the host's input count removes
    // inputs.
    m_frameDocumentModel = false;
    // Back to the constructor's values, so that a new session does not start with what the last
    // one found out.
    m_metadataMode = kMetadataModeNone;
    m_requestStreamFailed = false;
}

void CDevice::Restart()
{
    // Runs for a disabled device too: it is closed and reported as changed, and then nothing is
    // opened.
    Close(false);
    // Latched here and reported by a later Perform, once the start-up list is no longer active.
    MarkChanged();
    MarkDescriptionChanged();
    m_startupMode = true;
    if (!m_enabled)
        return;

    const HttpChannelFactory& factory = DeviceEnvironment().channelFactory;
    m_httpChannel.reset(factory ? factory(m_credentials) : ipcam::CreateHttpChannel("cURL", m_credentials, 3, ""));
    if (!m_httpChannel)
    {
        LogFormat(LogWarning, "No HTTP channel could be made for the camera.");
        // Leaves the device closed: no observer, request channel or start-up request is made.
        return;
    }
    // Must exist before the request channel, which is given a pointer to it below.
    m_requestObserver.reset(new kalo3::RequestChannelObserver<CDevice>(this, m_deviceNumber, GetName()));
    m_requestObserver->SetChannelText(GetName());

    const int secondsPerConnect = GetSecondsPerConnectSetting();
    const ipcam::SRetrySchedule::Steps steps = DeviceRetrySteps(secondsPerConnect);
    std::ostringstream text;
    text << "Retry intervals - user " << secondsPerConnect;
    for (size_t k = 0; k < steps.size(); ++k)
        text << " interval " << (k + 1) << " is " << steps[k].first << ", " << steps[k].second;
    // For setting 300 the line reads "Retry intervals - user 300 interval 1 is 120, 10 interval 2
    // is 300, 30 interval 3 is 0, 300."
    LogFormat(::LogInfo, "%s.", text.str().c_str());
    // The channel raises every step to its base interval: the base follows
    // the steps' own reading of the setting, read afresh at every retry.
    const ipcam::SRetrySchedule schedule(
        [] { return static_cast<int>(DeviceRetryInterval(GetSecondsPerConnectSetting())); }, 10, 60, steps);

    m_tlsPin = TlsPinStore().Find(m_deviceNumber, m_address, m_credentials);
    SDeviceAddress channelAddress = m_address;
    if (!m_tlsPin.empty() && channelAddress.httpConfig == kHttpConfigHttpsFirst)
    {
        // A pinned camera is never asked over plain HTTP again.
        channelAddress.httpConfig = kHttpConfigHttpsOnly;
        // Changed in the copy only: m_address keeps the host's own port and connection kind.
        channelAddress.port = 443;
    }
    // Done before the request channel is made, so no request can go out ahead of it.
    ApplyPinToChannel();
    m_requestChannel.reset(new ipcam::CDeviceHttpChannel(channelAddress, schedule, m_httpChannel.get(),
                                                         &GetDeviceExecutor(), m_requestObserver.get()));

    std::string url = "Kalo/element.cgi?action=explain";
    for (const char* group : kStartupGroups)
        url += std::string("&group=") + group;
    // One request explains all five groups, as "&group=DIO&group=Network" and so on. The list it
    // lands in is not run by queueing: that takes the Execute call below.
    QueueRequest("ExplainNetworkGroup", url, boost::bind(&CDevice::DevInfoResponse, this, _1, _2), 0);
    if (m_startupList)
    {
        const int result = m_requestChannel->Execute(m_startupList);
        if (result != 0)
            LogFormat(LogWarning, "Error %d trying to execute the startup request list.",
                      result);
    }
}
