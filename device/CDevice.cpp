#include "device/CDevice.h"

#include "device/DeviceEnvironment.h"
#include "device/RequestChannelObserver.h"
#include "device/TlsPinStore.h"
#include "events/analytics/AnalyticEventProcessor.h"
#include "foundation/http/IHttpChannel.h"
#include "foundation/http/RequestBody.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/StatusCodes.h"
#include "foundation/util/StringUtil.h"
#include "foundation/util/XmlAttributes.h"
#include "plugin/host/EventDocuments.h"
#include "recordings/CCurlDownloader.h"
#include "recordings/cardprotocol/CStorageKalo3Protocol.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <sstream>

using boost::placeholders::_1;
using boost::placeholders::_2;

namespace
{

// "rtsphs" (RTSP over HTTPS) lets a device choose the tunnel over TLS.
const char* const kOptionDefinitions[] = {"transport:tcp, udp, rtsph, rtsphs", "zoom:config,operation", "timestamp:server",
                                          "tunnelport:*", "ptz:relative"};
const int kOptionDefinitionCount = 5;

// Groups explained by the identity request, in order.
const char* const kStartupGroups[] = {"DIO", "Network", "System", "Security", "Stream.Metadata"};

// The frame-document product family: its name and three platform codes.
const char* const kFrameDocumentFamily[] = {"merid", "mr8x", "mr9x", "mq4x"};
// The one product code whose models are fixed (no PTZ head).
const char* const kFixedModelCode = "FX2000";
// Product codes whose PTZ takes relative moves.
const char* const kRelativePtzPrefixes[] = {"PTR", "PZR", "QDR"};

const int kHealthPeriod = 60;

// libcurl: the pinned public key did not match.
const unsigned short kCurlPinMismatch = 90;
// libcurl: could not connect.
const unsigned short kCurlCouldNotConnect = 7;

const std::vector<uint16_t> kMetadataRestartCodes = {94};

// An update request needs at least one "&key=value" after "action=update".
bool IsEmptyUpdate(const std::string& url)
{
    const std::string marker = "action=update";
    const size_t at = url.find(marker);
    if (at == std::string::npos)
        return false;
    const std::string rest = url.substr(at + marker.size());
    size_t pos = 0;
    while ((pos = rest.find('&', pos)) != std::string::npos)
    {
        ++pos;
        const size_t end = rest.find('&', pos);
        const std::string pair = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && eq > 0)
            return false;
    }
    return true;
}

} // namespace

#include <tinyxml.h>

// ---------------------------------------------------------------------------
// Free helpers.

std::list<std::string> GetValidTransports(const KaloResponseMap& reply, const std::string& group)
{
    std::list<std::string> transports;
    auto it = reply.find(group + ".Transport.Valid");
    if (it == reply.end())
        return transports;
    const std::string& value = it->second;
    std::string piece;
    for (size_t i = 0; i <= value.size(); ++i)
    {
        const char c = i < value.size() ? value[i] : '|';
        if (c == '|' || c == ',' || c == '[' || c == ']' || c == '.' || c == '"')
        {
            if (piece == "HTTPS" || piece == "HTTP")
                transports.push_back(piece);
            piece.clear();
        }
        else
            piece += c;
    }
    return transports;
}

bool IsFrameDocumentModel(const std::string& model)
{
    const std::string lower = ToLowerAscii(model);
    for (const char* entry : kFrameDocumentFamily)
        if (lower.find(entry) != std::string::npos)
            return true;
    return false;
}

bool MatchesFixedModel(const std::string& productCode)
{
    return !productCode.empty() && ToUpperAscii(productCode) == kFixedModelCode;
}

bool MatchesRelativePtzPrefix(const std::string& productCode)
{
    if (productCode.empty())
        return false;
    const std::string upper = ToUpperAscii(productCode);
    for (const char* prefix : kRelativePtzPrefixes)
        if (upper.compare(0, std::char_traits<char>::length(prefix), prefix) == 0)
            return true;
    return false;
}

unsigned DeviceRetryInterval(int secondsPerConnect)
{
    return secondsPerConnect == 300 || secondsPerConnect <= 9 ? 10u : static_cast<unsigned>(secondsPerConnect);
}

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
    const ipcam::SRetrySchedule::Steps steps = DeviceRetrySteps(GetSecondsPerConnectSetting());
    unsigned interval = 10;
    for (const auto& step : steps)
    {
        interval = step.second;
        if (step.first == 0 || waitedSeconds < step.first)
            break;
    }
    return interval;
}

bool IsAcceptableNtpServer(const std::string& text)
{
    if (text.empty() || text.size() > 253)
        return false;
    unsigned char buffer[16];
    if (inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1)
        return true;
    // A host name: dot-separated labels of letters, digits and inner hyphens.
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find('.', start);
        if (end == std::string::npos)
            end = text.size();
        const size_t length = end - start;
        if (length == 0 || length > 63)
            return false;
        for (size_t k = start; k < end; ++k)
        {
            const unsigned char c = static_cast<unsigned char>(text[k]);
            if (!std::isalnum(c) && c != '-')
                return false;
        }
        if (text[start] == '-' || text[end - 1] == '-')
            return false;
        start = end + 1;
        if (end == text.size())
            break;
    }
    return true;
}

bool CConfigUpdate::CheckUpdate(bool changed)
{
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
    if (DeviceEnvironment().analyticsFactory)
        m_analyticsProtocol = DeviceEnvironment().analyticsFactory(this);
}

CDevice::~CDevice()
{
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
    LogMessage(level, "%s: %s", GetName().c_str(), text ? text : "");
}

void CDevice::LogFormat(LogLevel level, const char* format, ...)
{
    char text[kLogTextMax + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    LogMessage(level, "%s", text);
}

// ---------------------------------------------------------------------------
// Inputs.

int CDevice::GetValidImageSourceCount(int inputNumber) const
{
    const IDeviceInput* input = GetInput(inputNumber);
    return input ? input->GetValidImageSourceCount() : 0;
}

IDeviceInput* CDevice::GetInput(int n) const
{
    if (n < 0 || n >= static_cast<int>(m_inputs.size()))
        return nullptr;
    return m_inputs[static_cast<size_t>(n)].get();
}

void CDevice::SetInputCount(int n)
{
    if (n < 0)
        return;
    if (n > kMaxInputs)
    {
        LogFormat(LogNotice, "%s: %d inputs asked for; the device keeps at most %d.", GetName().c_str(), n, kMaxInputs);
        n = kMaxInputs;
    }
    while (static_cast<int>(m_inputs.size()) < n)
    {
        const int number = static_cast<int>(m_inputs.size());
        std::unique_ptr<IDeviceInput> input;
        if (DeviceEnvironment().inputFactory)
            input = DeviceEnvironment().inputFactory(number, this);
        m_inputs.push_back(std::move(input));
    }
    while (static_cast<int>(m_inputs.size()) > n)
        m_inputs.pop_back();
}

int CDevice::GetHighestContextIndex() const
{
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

int CDevice::FdSet(fd_set* read, fd_set* write, fd_set* except)
{
    m_passClock.NewPhase();
    int highest = -1;
    for (auto& input : m_inputs)
        if (input)
            highest = std::max(highest, input->FdSet(read, write, except));
    return highest;
}

bool CDevice::Perform(const fd_set* read, const fd_set* write, const fd_set* except)
{
    m_passClock.NewPhase();
    bool changed = false;
    for (auto& input : m_inputs)
        if (input && input->Perform(read, write, except))
            changed = true;
    // Reported to the manager only once no request list runs, but changed
    // now: a description sent meanwhile must show it.
    if (changed)
        MarkDescriptionChanged();
    return CheckUpdate(changed);
}

void CDevice::Tick(int64_t seconds, uint16_t milliseconds)
{
    m_passClock.NewPhase();
    if (!m_enabled)
        return;
    m_dio.Tick(seconds, milliseconds);
    for (auto& input : m_inputs)
        if (input)
            input->Tick(seconds, milliseconds);
}

bool CDevice::TakeDescriptionChange()
{
    const bool changed = m_descriptionChanged;
    m_descriptionChanged = false;
    return changed;
}

void CDevice::OnHostData(const uint8_t* data, uint32_t length, uint8_t subAddress)
{
    MarkDescriptionChanged();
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
// Requests.

void CDevice::QueueRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                           int skipOnError)
{
    EnqueueRequest(name, url, handler, 1, skipOnError, ipcam::RequestErrorHook());
}

void CDevice::QueueStreamRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                                 int skipOnError)
{
    EnqueueRequest(name, url, handler, 2, skipOnError, ipcam::RequestErrorHook());
}

void CDevice::SendRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler)
{
    EnqueueRequest(name, url, handler, 1, 1, ipcam::RequestErrorHook());
}

bool CDevice::QueueCommand(const std::string& url, const ipcam::ReplyHandler& handler,
                           const ipcam::RequestErrorHook& error)
{
    EnqueueRequest("Unknown HTTP GET", url, handler, 1, 1, error);
    return true;
}

bool CDevice::QueueNamedCommand(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                                const ipcam::RequestErrorHook& error)
{
    EnqueueRequest(name, url, handler, 1, 1, error);
    return true;
}

void CDevice::EnqueueRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler,
                             int placement, int skipOnError, const ipcam::RequestErrorHook& error)
{
    if (!m_enabled || !m_requestChannel || m_requestStreamFailed)
        return;
    const std::string requestName = name ? name : "";
    if (IsEmptyUpdate(url))
    {
        LogFormat(LogNotice, "%s: Request %s carries no parameter and is not sent.", GetName().c_str(),
                  requestName.c_str());
        return;
    }
    bool startRunningList = false;
    const CLivenessWatch alive = m_alive.Watch();
    boost::shared_ptr<ipcam::CRequestList>* list = &m_startupList;
    if (m_startupMode)
    {
        if (!m_startupList)
            m_startupList = boost::make_shared<ipcam::CRequestList>([this, alive, generation = m_generation](bool, int) {
                if (alive.IsAlive() && generation == m_generation)
                    OnStartupListDone();
            });
    }
    else
    {
        list = &m_requestList;
        if (!m_requestList)
        {
            m_requestList = boost::make_shared<ipcam::CRequestList>([this, alive, generation = m_generation](bool, int) {
                if (alive.IsAlive() && generation == m_generation)
                    OnRequestListDone();
            });
            startRunningList = true;
        }
    }
    if ((*list)->Size() >= kMaxListRequests)
    {
        LogFormat(LogWarning, "%s: Device request queue is full. Request %s will be ignored.", GetName().c_str(),
                  url.c_str());
        return;
    }
    const ipcam::ReplyHandler wrapped =
        m_alive.Guard([this, requestName, handler](const char* data, unsigned len) {
            return HandleReplySafely(data, len, requestName, handler);
        });
    ipcam::RequestErrorHook errorHook;
    if (error)
        errorHook = [this, alive, error](bool& retry, unsigned short code, const char* body, unsigned len) {
            if (alive.IsAlive())
                MarkDescriptionChanged();
            return error(retry, code, body, len);
        };
    // Every request notes the handle it runs on, so that the camera's
    // certificate can be read after the first HTTPS reply.
    const ipcam::HttpSetupFunction setup = [this, alive](CURL* handle) {
        ipcam::SetupGetRequest(handle);
        if (alive.IsGone() || !handle)
            return;
        m_lastHandle = handle;
        if (m_tlsPin.empty())
            curl_easy_setopt(handle, CURLOPT_CERTINFO, 1L);
    };
    (*list)->Enqueue(url.c_str(), skipOnError, setup, wrapped, placement, errorHook, boost::shared_ptr<void>());
    if (startRunningList)
    {
        const int result = m_requestChannel->Execute(m_requestList);
        if (result != 0)
        {
            // A list the channel does not run would block streams and PTZ
            // for good: drop it, with its requests.
            LogFormat(LogWarning, "%s: Error %d trying to execute the request list.", GetName().c_str(), result);
            ReleaseList(m_requestList);
        }
    }
}

bool CDevice::HandleReplySafely(const char* data, unsigned len, const std::string& name,
                                const ipcam::ReplyHandler& handler)
{
    // Whatever the reply says, the device may look different afterwards.
    MarkDescriptionChanged();
    if (m_requestStreamFailed || !handler)
        return false;
    try
    {
        return handler(data, len);
    }
    catch (const std::exception& e)
    {
        LogFormat(LogNotice, "%s: Error '%s' trying to parse the response from command %s.", GetName().c_str(),
                  e.what(), name.c_str());
    }
    catch (...)
    {
        // Nothing may leave through the request channel's completion.
        LogFormat(LogNotice, "%s: Error '%s' trying to parse the response from command %s.", GetName().c_str(),
                  "unknown exception", name.c_str());
    }
    return false;
}

void CDevice::ReleaseList(boost::shared_ptr<ipcam::CRequestList>& list)
{
    if (!list)
        return;
    // The list may be the one whose completion is running: it is let go
    // only after this pass.
    boost::shared_ptr<ipcam::CRequestList> kept;
    kept.swap(list);
    GetDeviceExecutor().Post([kept]() { return false; });
}

void CDevice::OnStartupListDone()
{
    MarkDescriptionChanged();
    m_startupMode = false;
    ReleaseList(m_startupList);
    for (auto& input : m_inputs)
        if (input)
            StartMetadata(input.get());
}

void CDevice::OnRequestListDone()
{
    MarkDescriptionChanged();
    ReleaseList(m_requestList);
}

bool CDevice::CheckResponse(const char* data, unsigned len, const char* label)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    if (!errors.empty())
        LogFormat(LogNotice, "%s: Got the error '%s' in response to command %s.", GetName().c_str(), errors[0].c_str(),
                  label);
    else
        LogFormat(LogRoutine, "%s: Got success response from command %s", GetName().c_str(), label);
    return false;
}

bool CDevice::SetParameter(const char* data, unsigned len, const char* label)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    for (const auto& line : errors)
    {
        const std::vector<std::string> parts = SplitString(line, ':');
        if (parts.size() >= 2 && parts[0] == "[Error 400]")
        {
            LogFormat(LogNotice, "%s: Error trying to set parameter %s : %s", GetName().c_str(), label,
                      parts[1].c_str());
            break;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Close and restart.

void CDevice::Close(bool stopStorage)
{
    LogFormat(::LogInfo, "%s: Closing", GetName().c_str());
    for (auto& input : m_inputs)
        if (input)
            input->Close(true);
    // Lists of before the close complete without reaching the device.
    ++m_generation;
    CancelMetadataAsk();
    m_requestChannel.reset();
    m_httpChannel.reset();
    m_lastHandle = nullptr;
    ReleaseList(m_requestList);
    ReleaseList(m_startupList);
    m_requestObserver.reset();
    // The camera-card protocol's requests went with the lists: it ends here
    // (a restart makes a new one from the identity reply).
    StopStorageProtocol();
    if (stopStorage)
        m_downloader.reset();
    // Inputs and their settings stay: only the host's input count removes
    // inputs.
    m_frameDocumentModel = false;
    m_metadataMode = kMetadataModeNone;
    m_requestStreamFailed = false;
}

void CDevice::Restart()
{
    Close(false);
    MarkChanged();
    MarkDescriptionChanged();
    m_startupMode = true;
    if (!m_enabled)
        return;

    const HttpChannelFactory& factory = DeviceEnvironment().channelFactory;
    m_httpChannel.reset(factory ? factory(m_credentials) : ipcam::CreateHttpChannel("cURL", m_credentials, 3, ""));
    if (!m_httpChannel)
    {
        LogFormat(LogWarning, "%s: No HTTP channel could be made for the camera.", GetName().c_str());
        return;
    }
    m_requestObserver.reset(new kalo3::RequestChannelObserver<CDevice>(this, m_deviceNumber, GetName()));
    m_requestObserver->SetChannelText(GetName());

    const int secondsPerConnect = GetSecondsPerConnectSetting();
    const ipcam::SRetrySchedule::Steps steps = DeviceRetrySteps(secondsPerConnect);
    std::ostringstream text;
    text << "Retry intervals - user " << secondsPerConnect;
    for (size_t k = 0; k < steps.size(); ++k)
        text << " interval " << (k + 1) << " is " << steps[k].first << ", " << steps[k].second;
    LogFormat(::LogInfo, "%s: %s.", GetName().c_str(), text.str().c_str());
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
        channelAddress.port = 443;
    }
    ApplyPinToChannel();
    m_requestChannel.reset(new ipcam::CDeviceHttpChannel(channelAddress, schedule, m_httpChannel.get(),
                                                         &GetDeviceExecutor(), m_requestObserver.get()));

    std::string url = "Kalo/element.cgi?action=explain";
    for (const char* group : kStartupGroups)
        url += std::string("&group=") + group;
    QueueRequest("ExplainNetworkGroup", url, boost::bind(&CDevice::DevInfoResponse, this, _1, _2), 0);
    if (m_startupList)
    {
        const int result = m_requestChannel->Execute(m_startupList);
        if (result != 0)
            LogFormat(LogWarning, "%s: Error %d trying to execute the startup request list.", GetName().c_str(),
                      result);
    }
}

// ---------------------------------------------------------------------------
// Identity.

bool CDevice::DevInfoResponse(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    for (const auto& line : errors)
        LogFormat(LogNotice, "%s: DevInfoResponse - response error: %s", GetName().c_str(), line.c_str());

    if (!SetupMetadataConnection(reply))
        return false;
    // An error line in place of the metadata keys says nothing about the
    // camera's metadata: start-up goes on without it (video is not held
    // back), and the group is asked for again until a reply holds it.
    CancelMetadataAsk();
    if (!errors.empty() && reply.find("Stream.Metadata.Count") == reply.end())
    {
        m_metadataUnsettled = true;
        m_identityKeys = reply;
        m_metadataFirstMissNs = GetDeviceExecutor().Now();
        AskMetadataGroupLater();
    }

    QueueRequest("ExplainHealthGroup", "Kalo/element.cgi?action=explain&group=Health",
                 boost::bind(&CDevice::EnableHealth, this, _1, _2), 1);
    MakeStorageProtocol();
    m_dio.ReadInputTriggers(reply);
    if (m_analyticsProtocol)
    {
        SAnalyticsStreamSource source; // no image source selected
        source.second = 1;
        m_analyticsProtocol->SetStreamSource(source, SMetadataStreamSourceConfig(0, std::string()));
        m_analyticsProtocol->ReadAlarmsAndAnalytics(
            m_alive.Guard([this](int engine, std::vector<kalo3::analytics::CameraRuleParameters> rules) {
                return OnAnalyticRules(engine, std::move(rules));
            }),
            m_alive.Guard([this](int engine, int rule, kalo3::analytics::ClassificationElement element) {
                return OnClassification(engine, rule, std::move(element));
            }));
    }
    ReadTime();
    for (auto& input : m_inputs)
        if (input)
        {
            input->GetAllStreams();
            input->GetAudioInfo();
        }

    auto model = reply.find("System.ModelName");
    if (model != reply.end())
    {
        m_model = model->second;
        if (m_model.empty())
        {
            m_alarmTextModel = false;
            m_frameDocumentModel = false;
        }
        else
        {
            m_alarmTextModel = IsBrixoModel(m_model);
            m_frameDocumentModel = IsFrameDocumentModel(m_model);
        }
        if (m_alarmTextModel)
        {
            m_interceptor.reset(new BrixoInterceptor(this));
            m_dio.ClearOutputTriggers();
        }
        else
            m_dio.ReadOutputTriggers(reply);
        if (!m_interceptor && IsZenitInterceptorModel(m_model))
            m_interceptor.reset(new ZenitInterceptor(this));
    }
    auto code = reply.find("System.ProductCode");
    if (code != reply.end())
    {
        m_fixedModel = MatchesFixedModel(code->second);
        m_relativePtz = GetOptionValue(m_address.options.values, "ptz") == "relative" ||
                        MatchesRelativePtzPrefix(code->second);
    }
    auto firmware = reply.find("System.Version.Firmware");
    if (firmware != reply.end())
        m_firmware = firmware->second;
    auto mac = reply.find("Network.MacAddress");
    if (mac != reply.end())
        m_serial = mac->second;
    LogFormat(::LogInfo, "%s: Camera sent back model %s, firmware %s, mac address %s", GetName().c_str(),
              m_model.c_str(), m_firmware.c_str(), m_serial.c_str());
    return true;
}

bool CDevice::SetupMetadataConnection(const KaloResponseMap& reply)
{
    const int previous = m_metadataMode;
    const char* name = GetName().c_str();
    const int port = m_address.port;
    const int count = GetResponseInt(reply, "Stream.Metadata.Count", 0);
    m_effectiveConnection = m_requestedConnection;
    if (m_requestedConnection == kConnectionHttp)
    {
        if (m_httpChannel && m_httpChannel->WasRedirected())
        {
            // The camera moved us to HTTPS; the host's choice stays as it is.
            m_effectiveConnection = kConnectionHttpsFirst;
            LogFormat(LogRoutine, "%s:%d DevInfoResponse - redirected", name, port);
        }
        if (count < 1)
        {
            m_metadataMode = kMetadataModeNone;
            LogFormat(LogRoutine,
                      "%s: %d. The requested connection %d, camera does not support metadata, plugin security mode Unknown",
                      name, port, kConnectionHttp);
        }
        else
        {
            m_metadataMode = kMetadataModeHttp;
            LogFormat(LogRoutine, "%s: %d. The requested connection %d, plugin security mode Standard", name, port,
                      kConnectionHttp);
        }
    }
    else if (count < 1)
    {
        m_metadataMode = kMetadataModeNone;
        LogFormat(LogRoutine,
                  "%s: %d. The requested connection %d, camera does not support metadata, plugin security mode Unknown",
                  name, port, m_requestedConnection);
    }
    else
    {
        const int h = GetResponseInt(reply, "Security.VideoOverHTTPS", -1);
        bool available = false;
        if (h >= 0)
            available = h != 0;
        else
        {
            const std::list<std::string> transports = GetValidTransports(reply, "Stream.Metadata.1");
            available = std::find(transports.begin(), transports.end(), "HTTPS") != transports.end();
        }
        if (available)
        {
            m_metadataMode = kMetadataModeHttps;
            LogFormat(LogRoutine, "%s: %d. The requested connection %d, plugin security mode Enhanced", name, port,
                      m_requestedConnection);
        }
        else if (m_requestedConnection == kConnectionHttpsFirst)
        {
            m_metadataMode = kMetadataModeHttp;
            LogFormat(::LogInfo,
                      "%s:%d. The requested protocol %s is not supported by the camera metadata transport, will use %s for metadata",
                      name, port, "HTTPS", "HTTP");
        }
        else
        {
            m_metadataMode = kMetadataModeNone;
            LogFormat(LogWarning,
                      "%s:%d. The requested protocol %s is not supported by the camera metadata transport, please try HTTPS if Available",
                      name, port, "HTTPS");
            FailRequestStream();
            return false;
        }
    }
    if (m_metadataMode != previous)
    {
        LogFormat(LogRoutine, "%s: %d. Plugin security mode has changed from %d to %d, closing metadata", name, port,
                  previous, m_metadataMode);
        for (auto& input : m_inputs)
            if (input && input->HasPrimaryContext())
                input->ClosePrimaryMetadata();
    }
    return true;
}

void CDevice::AskMetadataGroupLater()
{
    if (!m_metadataUnsettled || m_metadataAskTask >= 0)
        return;
    ipcam::IDelayedExecution& executor = GetDeviceExecutor();
    const int64_t waited = (executor.Now() - m_metadataFirstMissNs) / 1000000000;
    const unsigned interval = RetryIntervalAfter(waited > 0 ? static_cast<uint32_t>(waited) : 0u);
    LogFormat(LogNotice,
              "%s: The camera answered with an error line in place of its metadata keys; the Stream.Metadata group "
              "is asked for again in %u s.",
              GetName().c_str(), interval);
    const uint32_t generation = m_generation;
    m_metadataAskTask = executor.ScheduleAfterMs(interval * 1000u, m_alive.Guard([this, generation]() {
        if (generation != m_generation)
            return;
        m_metadataAskTask = -1;
        AskMetadataGroup();
    }));
    if (m_metadataAskTask < 0)
        LogFormat(LogWarning, "%s: The metadata group could not be scheduled; the camera's events stay off until the "
                              "device restarts.",
                  GetName().c_str());
}

void CDevice::AskMetadataGroup()
{
    if (!m_metadataUnsettled)
        return;
    const CLivenessWatch alive = m_alive.Watch();
    const uint32_t generation = m_generation;
    // A failed request is not repeated by the queue (it would hold up every
    // later request): it is asked for again on the same schedule.
    EnqueueRequest("ExplainMetadataGroup", "Kalo/element.cgi?action=explain&group=Stream.Metadata",
                   boost::bind(&CDevice::MetadataGroupResponse, this, _1, _2), 1, 1,
                   [this, alive, generation](bool& retry, unsigned short, const char*, unsigned) {
                       retry = false;
                       if (alive.IsAlive() && generation == m_generation)
                           AskMetadataGroupLater();
                       return 0;
                   });
}

void CDevice::CancelMetadataAsk()
{
    if (m_metadataAskTask >= 0)
        GetDeviceExecutor().Cancel(m_metadataAskTask);
    m_metadataAskTask = -1;
    m_metadataUnsettled = false;
    m_identityKeys.clear();
}

bool CDevice::MetadataGroupResponse(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    for (const auto& line : errors)
        LogFormat(LogNotice, "%s: ExplainMetadataGroup - response error: %s", GetName().c_str(), line.c_str());
    if (!m_metadataUnsettled)
        return false;
    if (!errors.empty() && reply.find("Stream.Metadata.Count") == reply.end())
    {
        AskMetadataGroupLater();
        return false;
    }
    // The identity reply's keys (Security.VideoOverHTTPS) with the group's.
    KaloResponseMap keys;
    keys.swap(m_identityKeys);
    for (const auto& pair : reply)
        keys[pair.first] = pair.second;
    CancelMetadataAsk();
    const int previous = m_metadataMode;
    if (!SetupMetadataConnection(keys))
        return true;
    LogFormat(::LogInfo, "%s: The camera's Stream.Metadata group was read; metadata mode %d.", GetName().c_str(),
              m_metadataMode);
    // During start-up the end of the start-up list starts the streams.
    if (!m_startupMode)
        for (auto& input : m_inputs)
            if (input)
                StartMetadata(input.get());
    return m_metadataMode != previous;
}

void CDevice::StartMetadata(IDeviceInput* input)
{
    if (m_metadataMode == kMetadataModeNone)
    {
        LogFormat(LogNotice,
                  "%s:%d - Camera does not support metadata for the requested connection ptorocol, not starting metadata stream",
                  GetName().c_str(), m_address.port);
        return;
    }
    if (!input || !input->HasPrimaryContext())
        return;
    const bool thermal = m_model.find("Thermal") != std::string::npos;
    if (!thermal && m_metadataMode == kMetadataModeHttps)
    {
        LogFormat(LogRoutine, "%s: Initializing metadata using scheme %s, metadata override port=%d",
                  GetName().c_str(), "HTTPS", m_metadataPort);
        input->StartPrimaryMetadata(true);
        return;
    }
    if (!thermal && m_metadataPort == 443)
        m_metadataPort = 80;
    LogFormat(LogRoutine, "%s: Initializing metadata using scheme %s, metadata override port=%d", GetName().c_str(),
              m_metadataMode == kMetadataModeHttp ? "HTTP" : "HTTPS", m_metadataPort);
    input->StartPrimaryMetadata(thermal);
}

// ---------------------------------------------------------------------------
// Time, NTP and health.

std::string CDevice::WantedNtpServer(std::string& raw)
{
    raw = GetCameraNtpSetting();
    if (raw.empty() && m_httpChannel)
        raw = m_httpChannel->GetLocalAddress();
    if (raw.empty())
        return std::string();
    if (!IsAcceptableNtpServer(raw))
    {
        LogFormat(LogWarning, "%s: The NTP server '%s' is neither an IP address nor a host name; it is not sent.",
                  GetName().c_str(), raw.c_str());
        return std::string();
    }
    return UrlEncode(raw);
}

void CDevice::QueueNtpUpdate(const char* name)
{
    std::string raw;
    const std::string wanted = WantedNtpServer(raw);
    if (wanted.empty())
        return;
    QueueRequest(name, "Kalo/element.cgi?action=update&Time.NTP.Server=" + wanted + "&Time.NTP.Enabled=1",
                 boost::bind(&CDevice::CheckResponse, this, _1, _2, "SetNTPAddress"), 1);
}

void CDevice::ReadTime()
{
    QueueRequest("ReadTime", "Kalo/element.cgi?action=read&group=Time",
                 boost::bind(&CDevice::CheckNTPServer, this, _1, _2), 1);
}

bool CDevice::CheckNTPServer(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    std::string raw;
    WantedNtpServer(raw);
    auto enabled = reply.find("Time.NTP.Enabled");
    auto server = reply.find("Time.NTP.Server");
    if (enabled != reply.end() && enabled->second == "1" && server != reply.end() && server->second == raw)
    {
        LogFormat(::LogInfo, "%s: device NTP Server matches server expectation: %s", GetName().c_str(), raw.c_str());
        return false;
    }
    LogFormat(::LogInfo, "%s: Setting device NTP server to %s", GetName().c_str(), raw.c_str());
    QueueNtpUpdate("SetNTPServer");
    return false;
}

void CDevice::SetNTPAddress()
{
    MarkDescriptionChanged();
    if (!m_enabled)
        return;
    QueueNtpUpdate("SetNTPAddress");
}

bool CDevice::EnableHealth(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    if (!errors.empty())
    {
        m_healthSupported = false;
        LogFormat(::LogInfo, "%s: Device does not support health monitoring.", GetName().c_str());
        return false;
    }
    QueueRequest("EnableHealth",
                 "Kalo/element.cgi?action=update&Health.Enabled=1&Health.Period=" + std::to_string(kHealthPeriod),
                 boost::bind(&CDevice::EnableHealthRsp, this, _1, _2), 1);
    return false;
}

bool CDevice::EnableHealthRsp(const char* data, unsigned len)
{
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, len);
    if (!errors.empty())
    {
        m_healthSupported = false;
        LogFormat(::LogInfo, "%s: Device does not support health monitoring.", GetName().c_str());
    }
    else
        LogFormat(::LogInfo, "%s: Device supports health monitoring.", GetName().c_str());
    return false;
}

// ---------------------------------------------------------------------------
// Connection state.

void CDevice::OnRequestStreamError(int status, int scheme, const std::string& url, bool willRetry, unsigned short code,
                                   const char* body, unsigned len)
{
    (void)body;
    (void)len;
    MarkDescriptionChanged();
    if (code == kCurlPinMismatch)
        LogFormat(LogSevere,
                  "%s: Device %u presented a TLS certificate whose key differs from the one recorded on first use; "
                  "the connection is refused. To accept the new certificate, change the device's address, port or "
                  "credentials, or delete and re-add the device.",
                  GetName().c_str(), m_deviceNumber);
    if (status != StatusNetworkError() || m_effectiveConnection != kConnectionHttpsFirst || scheme != 2 ||
        url.find("group=System") == std::string::npos)
        return;
    for (auto& input : m_inputs)
    {
        if (!input || !input->HasPrimaryContext())
            continue;
        input->ClosePrimaryMetadata();
        LogFormat(LogNotice, "%s Network error %hu in the request stream using %s, cgi: %s, will %s, closing metadata.",
                  GetName().c_str(), code, "https", url.c_str(), willRetry ? "retry" : "not retry");
    }
}

void CDevice::OnConnectFailed(int scheme, const std::string& url, bool willRetry, unsigned short code)
{
    if (code != kCurlCouldNotConnect || scheme != 1 || m_effectiveConnection != kConnectionHttpsFirst)
        return;
    LogFormat(LogNotice, "%s Curl failed to connect to host or proxy using %s, cgi: %s, will %s", GetName().c_str(),
              "http", url.c_str(), willRetry ? "retry" : "not retry");
}

void CDevice::OnChannelError(int scheme, const std::string& url, bool willRetry, unsigned short code, const char* body,
                             unsigned len)
{
    (void)body;
    (void)len;
    MarkDescriptionChanged();
    LogLevel level = ::LogInfo;
    if (m_metadataState != 0)
    {
        m_metadataState = 0;
        SendConnectionEvent(m_source, HttpStatusToStatus(code), 0);
        OnConnectFailed(scheme, url, willRetry, code);
        level = LogWarning;
    }
    MarkMetadataRestart(code, kMetadataRestartCodes);
    LogFormat(level, "%s Network error %hu in the metadata stream using scheme %s", GetName().c_str(), code,
              scheme == 1 ? "http" : "https");
}

void CDevice::OnResponseHeaders(std::vector<std::string>, const std::string&, int) {}

void CDevice::OnChannelAlive(int scheme, const std::string& url)
{
    (void)scheme;
    (void)url;
    MarkDescriptionChanged();
    if (m_metadataState == 1)
        return;
    m_metadataState = 1;
    SendConnectionEvent(m_source, StatusOk(), m_requestStreamFailed ? 0 : 1);
}

void CDevice::OnChannelClosed()
{
    MarkDescriptionChanged();
    if (m_metadataState != 1)
        return;
    m_metadataState = 0;
    SendConnectionEvent(m_source, StatusOk(), 0);
}

void CDevice::OnChannelLog(const char* text)
{
    LogFormat(LogNotice, "%s '%s' in the metadata stream", GetName().c_str(), text ? text : "");
}

void CDevice::SetChannelText(const std::string& text)
{
    m_channelText = text;
    m_metadataState = -1;
}

void CDevice::MarkMetadataRestart(unsigned short code, const std::vector<uint16_t>& codes)
{
    if (m_metadataMode == kMetadataModeNone || std::find(codes.begin(), codes.end(), code) == codes.end())
        return;
    for (auto& input : m_inputs)
        if (input)
            input->SetMetadataRestart();
}

void CDevice::FailRequestStream()
{
    MarkDescriptionChanged();
    m_requestStreamFailed = true;
    NotifyRimvaultConnection(2);
    SendStatusEvent(m_source, StatusNetworkError());
    for (auto& input : m_inputs)
        if (input)
            input->Close(true);
    ConfigMode &= ~kConfigModeHostCreated;
}

// ---------------------------------------------------------------------------
// TLS pin.

void CDevice::ApplyPinToChannel()
{
    if (m_httpChannel)
        m_httpChannel->SetPinnedPublicKey(m_tlsPin);
}

void CDevice::OnRequestStreamAlive(int scheme)
{
    MarkDescriptionChanged();
    if (scheme != 2 || !m_tlsPin.empty() || !m_lastHandle)
        return;
    const std::string pin = ReadPeerPublicKeyPin(m_lastHandle);
    if (pin.empty())
    {
        LogFormat(LogNotice, "%s: The camera's TLS certificate could not be read; no key is pinned yet.",
                  GetName().c_str());
        return;
    }
    m_tlsPin = pin;
    TlsPinStore().Record(m_deviceNumber, m_address, m_credentials, pin);
    ApplyPinToChannel();
    LogFormat(::LogInfo, "%s: Pinned the camera's TLS public key on first use.", GetName().c_str());
}

void CDevice::ForgetPin()
{
    m_tlsPin.clear();
    TlsPinStore().Forget(m_deviceNumber);
}
