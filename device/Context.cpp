// Stream context: start decision, stream URL, session connect and step,
// frames to the host, connection state, data time-out, motion and record
// actions.

#include "device/Context.h"
#include "foundation/util/DescriptorSet.h"

#include "device/CDevice.h"
#include "device/PrefixedLog.h"
#include "device/DeviceEnvironment.h"
#include "device/interceptors/Interceptor.h"
#include "foundation/pt/PtTime.h"
#include "foundation/util/LogText.h"
#include "foundation/util/DescriptorLimit.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/StatusCodes.h"
#include "foundation/util/StringUtil.h"
#include "foundation/util/TimeUtil.h"
#include "plugin/host/EventDocuments.h"
#include "plugin/host/HostBoundary.h"
#include "plugin/host/HostRecords.h"

#include <tinyxml.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace
{

// Longest playback URL taken from the camera.
const std::size_t kMaxPlaybackUrl = 2048;
// Most record actions kept at once.

// A URL's port: digits only, 0..65535.
constexpr SIntegerRules kPortDigits{0, UINT16_MAX, nullptr, false, false};

// The URL text with any user name and password left out (for logs).
// Camera URLs in log lines: without their login and control characters.
std::string WithoutCredentials(const std::string& url)
{
    return LogSafeUrl(url);
}

} // namespace

// ---------------------------------------------------------------------------
// Free helpers.

uint32_t HostCodecBits(uint32_t codecNumber)
{
    static const uint32_t kBits[11] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0, 0x80, 0, 0xffffff};
    // Zero must be refused before the subtraction below, which would wrap for an unsigned number.
    // Codecs 8 and 10 have table entries of 0, so for the caller they look the same as a number
    // out of range; codec 9 gives 0x80.
    if (codecNumber < 1 || codecNumber > 11)
        return 0;
    return kBits[codecNumber - 1];
}

// The result is never TransportNone: an empty, unknown or plain HTTP name ends as RTSP over TCP.
// StartStream and ConnectStream both resolve the device's setting through here, so the camera is
// told the same transport that the session uses while the setting stays unchanged.
uint32_t StreamTransportFromName(const std::string& name)
{
    if (name.empty() || name == "_invalid_")
        return transport::TransportRtspTcp;
    const transport::ETransportType type = transport::QvContentStreamUri::SchemeFromName(name);
    // A name the stream URL does not know: the default, never a dead stream.
    if (type == transport::TransportNone || type == transport::TransportHttp)
        return transport::TransportRtspTcp;
    return type;
}

std::string StreamProtocolText(uint32_t transportType)
{
    switch (transportType)
    {
    case transport::TransportRtspUdp: return "UDP";
    case transport::TransportRtspTcp: return "TCP";
    case transport::TransportRtspHttp: return "RTP_HTTP";
    // Transports without a camera word, such as RTSP over HTTPS, give an empty text, and
    // StartStream then sends no transport update.
    default: return std::string();
    }
}

uint32_t StreamTransportFromCamera(const std::string& value)
{
    if (value == "UDP")
        return transport::TransportRtspUdp;
    if (value == "TCP")
        return transport::TransportRtspTcp;
    if (value == "RTP_HTTP")
        return transport::TransportRtspHttp;
    return transport::TransportNone;
}

bool RewritePlaybackUrl(const std::string& cameraUrl, const std::string& deviceHost, uint16_t devicePort,
                        std::string& out)
{
    if (cameraUrl.size() > kMaxPlaybackUrl)
        return false;
    // The fragment is cut off before parsing and put back as it was at the end, so the address
    // parser does not see it.
    std::string address = cameraUrl;
    std::string fragment;
    const std::size_t hash = cameraUrl.find('#');
    if (hash != std::string::npos)
    {
        address = cameraUrl.substr(0, hash);
        fragment = cameraUrl.substr(hash);
    }
    transport::QvContentStreamUri url;
    if (url.ParseStreamAddress(address) != 0)
        return false;
    uint32_t port = 0;
    if (!url.m_port.empty() && !ReadInteger(url.m_port, kPortDigits, port))
        return false;
    // A missing port left the value at 0 above, so "no port" and ":0" take the same way to the
    // device's port. If that is 0 too, no port is written.
    if (port == 0)
        port = devicePort;
    std::string text = url.m_scheme + "://";
    // An IPv6 literal needs brackets, or its colons would run into the port. A host that already
    // has them is left alone. Reading the first character is fine here because a colon was found,
    // so the text is not empty.
    if (deviceHost.find(':') != std::string::npos && deviceHost[0] != '[')
        text += "[" + deviceHost + "]";
    else
        text += deviceHost;
    if (port != 0)
        text += ":" + std::to_string(port);
    if (!url.m_path.empty())
        text += "/" + url.m_path;
    // The output is written after the last check, which is what leaves it untouched on each
    // failing return.
    out = text + fragment;
    return true;
}

uint32_t MakeStreamHostAddress(uint32_t contextNumber, uint32_t deviceNumber, uint32_t inputNumber)
{
    // Context 1, device 2 and input 3 give 0x10000203 plus the plug-in byte in bits 16 to 23. Each
    // number is masked to its field, so one that is too large wraps into another stream's address
    // instead of spilling into the neighbouring field.
    return ((contextNumber & 0xFu) << 28) | ((kHostPluginByte & 0xFFu) << 16) | ((deviceNumber & 0xFFu) << 8) |
           (inputNumber & 0xFFu);
}

// ---------------------------------------------------------------------------
// Construction.

Context::Context(CDevice* device, IContextInput* input, int inputNumber, int contextNumber,
                 MetadataEventHandler* parent)
    : TessalyRtspCommandHandler(device != nullptr ? device->GetDeviceId() : 0u, static_cast<uint32_t>(inputNumber),
                                static_cast<uint32_t>(contextNumber), static_cast<ipcam::IErrorStatus*>(this)),
      MetadataEventHandler(parent),
      m_streamConfig(0, 0, -1, -1),
      m_device(device),
      m_input(input)
{
    m_schedule.reset(new TiXmlElement("Schedule"));
    // Default schedule: one entry over hours 0 to 167, the 168 hours of a week, with recording on.
    TiXmlElement entry("Entry");
    entry.SetAttribute("FirstHour", 0);
    entry.SetAttribute("LastHour", 167);
    entry.SetAttribute("Record", 1);
    m_schedule->InsertEndChild(entry);

    m_digPtz.reset(new TiXmlElement("DigPTZ"));
    TiXmlElement presets("Presets");
    presets.SetAttribute("MaxPresets", 16);
    m_digPtz->InsertEndChild(presets);

    // Names count inputs from 1 and leave out context 0: input 0 gives "Input 1", and its context
    // 2 gives "Input 1 (2)".
    m_name = "Input " + std::to_string(inputNumber + 1);
    if (contextNumber != 0)
        m_name += " (" + std::to_string(contextNumber) + ")";

    m_source.kind = SEventSource::KindContextChannel;
    m_source.device = device != nullptr ? device->GetDeviceId() : 0u;
    m_source.channel = static_cast<uint32_t>(inputNumber);
    m_source.context = static_cast<uint32_t>(contextNumber);
    // The number is logged but kept. MakeStreamHostAddress masks it to four bits, so context 16
    // would share its host address with context 0.
    if (contextNumber < 0 || contextNumber > kMaxContextNumber)
        LogLine(LogWarning, "Context number %d is beyond the address word's stream field",
                contextNumber);
}

Context::~Context()
{
    // Ended before the members are destroyed, because handlers made by Bind may still wait in the
    // device's queue and capture this context.
    m_alive.End();
}

void Context::SetClocks(MonotonicClock monotonic, WallClockMs wallMs)
{
    m_monotonic = std::move(monotonic);
    m_wallMs = std::move(wallMs);
}

uint32_t Context::NowMonotonic() const { return m_monotonic ? m_monotonic() : MonotonicMs(); }

uint32_t Context::PassMonotonicSince(uint32_t start)
{
    // With a replaced clock the device's pass clock is skipped, so that start and now come from
    // the same source.
    if (m_monotonic || m_device == nullptr)
        return NowMonotonic();
    const uint32_t now = m_device->PassClock().MonotonicMs();
    // The signed difference orders the two readings even across the 32-bit wrap. A pass reading of
    // 990 against a start of 1000 gives -10, so the clock is read afresh; unsigned, it would look
    // like 49 days elapsed.
    return static_cast<int32_t>(now - start) >= 0 ? now : NowMonotonic();
}

int64_t Context::NowWallMs() const
{
    if (m_wallMs)
        return m_wallMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Context::LogPrefix() const
{
    const std::string device = m_device != nullptr ? m_device->GetName() : std::string();
    return device + ": Context " + m_name + ". ";
}

void Context::LogLine(LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogPrefixedV(level, LogPrefix().c_str(), format, args);
    va_end(args);
}

void Context::ReportStatus(int status) { SendStatusEvent(m_source, status); }

ipcam::ReplyHandler Context::Bind(std::function<bool(const char*, unsigned)> handler)
{
    // Use this for each handler given to the device's queue: the guard ties it to the context's
    // lifetime token, which the destructor ends.
    return m_alive.Guard(std::move(handler));
}

uint32_t Context::GetHostAddress() const
{
    return MakeStreamHostAddress(GetContextNumber(), m_source.device,
                                 TessalyRtspCommandHandler::GetInputNumber());
}

int Context::GetVideoWidth() { return m_streamConfig.m_current.width; }
int Context::GetVideoHeight() { return m_streamConfig.m_current.height; }

// ---------------------------------------------------------------------------
// Start decision.

bool Context::MayStart() const
{
    // The stream's own settings first: they are what keeps most streams
    // from starting, and they cost nothing to read.
    if (!m_added || !m_enabled || m_token.empty())
        return false;
    if (m_device == nullptr || !m_device->IsEnabled())
        return false;
    if (m_input == nullptr || !m_input->IsSourcesRead())
        return false;
    // Outstanding device requests hold the start back. This also keeps FdSet from asking for the
    // URL again while the requests of StartStream are still running.
    return !m_device->HasActiveRequests();
}

int Context::FdSet(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except)
{
    // A start takes two stages over several passes. Without a URL the camera is asked for one;
    // once the reply has stored it, a later pass connects. Each stage has its own hold-back time.
    if (!m_open && MayStart())
    {
        if (m_playbackUrl.empty())
        {
            const uint32_t now = NowMonotonic();
            // The signed difference keeps the comparison right across the clock's wrap: with a
            // retry at 5 and now at 0xFFFFFFF0 it is -21, so the request still waits.
            if (!m_uriBackoff || static_cast<int32_t>(now - m_uriRetryAt) >= 0)
                StartStream();
        }
        else
        {
            const uint32_t now = NowMonotonic();
            if (!m_connectHeld || static_cast<int32_t>(now - m_connectRetryAt) >= 0)
                ConnectStream();
        }
    }
    // Runs for a closed stream as well. The list it fills is what SessionStepDue tests against the
    // ready sets in Perform.
    return FdSetListed(read, write, except, &m_descriptors);
}

bool Context::SessionStepDue(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except)
{
    if (m_stepDue || m_descriptors.AnyReady(read, write, except))
        return true;
    // The clock is read only while a task is pending, and then once per
    // device and phase.
    FdSetTaskScheduler* scheduler = Scheduler();
    if (scheduler == nullptr)
        return false;
    const int64_t due = scheduler->NextTaskDueUs();
    if (due == FdSetTaskScheduler::kNoTaskDue)
        return false;
    IClock& clock = scheduler->Clock();
    // The due time is compared in microseconds on the scheduler's own clock, which is handed to
    // the pass clock so that both sides share one time base.
    return due <= (m_device != nullptr ? m_device->PassClock().MonotonicUs(clock) : clock.MonotonicUs());
}

void Context::OnSessionState(uint32_t, uint32_t)
{
    // A new state may bring work that no ready descriptor or timer announces, so the next Perform
    // must step the session.
    m_stepDue = true;
}

void Context::MarkDescriptionChanged()
{
    if (m_device != nullptr)
        m_device->MarkDescriptionChanged();
}

int StreamDescriptorCount(uint32_t transportType, bool audio)
{
    // Over UDP with audio this is 1 + 2 * 2 = 5, without audio 3. TCP takes the default of 1,
    // since the media travels inside the RTSP connection.
    switch (transportType)
    {
    case transport::TransportRtspUdp:
        // The RTSP connection and an RTP and RTCP port for video (and audio).
        return 1 + 2 * (audio ? 2 : 1);
    case transport::TransportRtspHttp:
    case transport::TransportRtspHttps:
        // The tunnel's GET and POST connections.
        return 2;
    default:
        return 1;
    }
}

// Called by ConnectStream before it opens anything. On false the playback URL stays stored, so
// FdSet later repeats just the connect and does not ask the camera again.
bool Context::DescriptorsAvailable(uint32_t transportType)
{
    const int needed = StreamDescriptorCount(transportType, m_streamAudioEnabled);
    if (HighestOfNextDescriptors(needed) >= 0)
    {
        m_connectHeld = false;
        m_descriptorRefusals = 0;
        return true;
    }
    // Said loudly once, then quietly on every retry until they can be had.
    const LogLevel level = m_descriptorRefusals++ == 0 ? LogSevere : LogRoutine;
    const unsigned interval = DeviceRetryInterval(GetSecondsPerConnectSetting());
    LogLine(level,
            "Stream not started: the process has no %d descriptors free (its descriptor limit is %llu). "
            "Trying again in %u s.", needed, static_cast<unsigned long long>(SoftDescriptorLimit()), interval);
    m_connectHeld = true;
    m_connectRetryAt = NowMonotonic() + interval * 1000u;
    return false;
}

void Context::ScheduleUriRetry()
{
    const uint32_t now = NowMonotonic();
    if (!m_uriBackoff)
    {
        // The first miss is noted once per series and not moved by later misses, because the
        // interval is taken from the time since then. A first miss at 10000 ms and another at
        // 70000 ms ask for the interval after 60 s.
        m_uriBackoff = true;
        m_uriFirstMiss = now;
    }
    const unsigned interval = RetryIntervalAfter((now - m_uriFirstMiss) / 1000u);
    m_uriRetryAt = now + interval * 1000u;
    LogLine(LogInfo, "Asking the camera for the playback url again in %u s", interval);
}

void Context::StartStream()
{
    MarkDescriptionChanged();
    // The interceptor is told before the first request is queued. The device is used without a
    // null check here because FdSet gets this far only after MayStart has tested it.
    if (Interceptor* interceptor = m_device->GetInterceptor())
        interceptor->OnStreamStart(this);
    const uint32_t type = StreamTransportFromName(m_device->GetStreamTransportName());
    const std::string protocol = StreamProtocolText(type);
    // The transport is set before the URL is asked for, since GetStreamUri reads the transport
    // back in the same request.
    if (!protocol.empty())
        SetStreamProtocol(protocol);
    GetStreamConfiguration(false);
    GetStreamUri();
}

void Context::SetStreamProtocol(const std::string& protocol)
{
    if (m_device->IsAlarmTextModel())
        return;
    LogLine(LogInfo, "Context Number %d. Preparing request %s", GetStreamNumber(), "SetStreamProtocol");
    CDevice* device = m_device;
    m_device->QueueStreamRequest(
        "SetStreamProtocol", "Kalo/element.cgi?action=update&" + UrlEncode(m_token) + ".Transport=" + protocol,
        Bind([device](const char* data, unsigned length) {
            return device->SetParameter(data, length, "SetStreamProtocol");
        }),
        1);
}

void Context::GetStreamUri()
{
    LogLine(LogRoutine, "Context Number %d. Preparing request Explain transport/url, token {%s}", GetStreamNumber(), m_token.c_str());
    // URL and transport are asked for in one request, so ProcessStreamUri finds both in a single
    // reply. The token is encoded for the query here, while the reply is searched with the plain
    // token.
    const std::string token = UrlEncode(m_token);
    m_device->QueueRequest("GetStreamUri",
                           "Kalo/element.cgi?action=explain&group=" + token + ".URL&group=" + token + ".Transport",
                           Bind([this](const char* data, unsigned length) { return GetStreamUriRsp(data, length); }),
                           1);
}

bool Context::GetStreamUriRsp(const char* data, unsigned length)
{
    LogLine(LogInfo, "Got response %s", "GetStreamUri");
    KaloResponseMap reply;
    std::vector<std::string> errors;
    ParseKaloResponse(reply, errors, data, length);
    // Parse errors are not looked at separately: a reply without the URL key counts as a missing
    // URL and leads to a retry.
    ProcessStreamUri(reply);
    return false;
}

void Context::ProcessStreamUri(const KaloResponseMap& reply)
{
    auto url = reply.find(m_token + ".URL");
    // A URL over 2048 characters is treated like a missing one: it is reported to the host and
    // asked for again after the back-off.
    if (url != reply.end() && !url->second.empty() && url->second.size() <= kMaxPlaybackUrl)
    {
        m_playbackUrl = url->second;
        LogLine(LogRoutine, "Camera returned playback url %s",
                WithoutCredentials(m_playbackUrl).c_str());
    }
    else
    {
        LogLine(LogWarning, "Camera did not return a playback url");
        ReportStatus(StatusNoPlaybackUrl());
        ScheduleUriRetry();
    }

    auto transportValue = reply.find(m_token + ".Transport");
    if (transportValue == reply.end())
    {
        // With this interceptor a missing transport is accepted silently; for other devices it is
        // logged and reported. The playback URL stored above stays in use either way.
        if (dynamic_cast<BrixoInterceptor*>(m_device->GetInterceptor()) != nullptr)
            return;
        LogLine(LogWarning, "Camera did not return a transport for playback");
        ReportStatus(StatusNoPlaybackTransport());
        return;
    }
    // The camera's answer is just logged. The session's transport comes from the device setting in
    // ConnectStream, so an unsupported value here does not stop the stream.
    const uint32_t type = StreamTransportFromCamera(transportValue->second);
    if (type != transport::TransportNone)
    {
        std::string scheme;
        transport::QvContentStreamUri::AssignSchemeName(static_cast<transport::ETransportType>(type), scheme);
        LogLine(LogInfo, "Camera returned playback protocol %s", scheme.c_str());
    }
    else
    {
        LogLine(LogRoutine, "Camera returned unsupported playback protocol %s",
                transportValue->second.c_str());
    }
}

// ---------------------------------------------------------------------------
// Connect, step, frames.

void Context::ConnectStream()
{
    if (m_playbackUrl.empty())
        return;
    const SDeviceAddress& address = m_device->GetAddress();
    std::string text;
    if (!RewritePlaybackUrl(m_playbackUrl, address.host, address.port, text))
    {
        // Refused before the stream opens; the camera is asked again later.
        LogLine(LogWarning, "Camera playback url %s is not usable",
                WithoutCredentials(m_playbackUrl).c_str());
        ReportStatus(StatusNoPlaybackUrl());
        // Without a stored URL FdSet goes back to asking for one, and the back-off set next keeps
        // it from doing so on each pass.
        m_playbackUrl.clear();
        ScheduleUriRetry();
        return;
    }
    // A usable URL ends the back-off.
    m_uriBackoff = false;
    const uint32_t type = StreamTransportFromName(m_device->GetStreamTransportName());
    if (!DescriptorsAvailable(type))
        return;
    // The time-out counts from the connect until the first frame arrives. CloseStream left the
    // time at 0, so without this line a reconnected stream could be closed at once as silent.
    m_lastDataTime = NowMonotonic();
    m_open = true;

    transport::ContentStreamFragmentUri& streamUrl = StreamUrl();
    streamUrl.Clear();
    streamUrl.ParseUrl(text);
    // Everything that differs from the camera's URL is set after ParseUrl, which would otherwise
    // overwrite it. The scheme is plain rtsp even for a tunnel; the transport type below tells
    // them apart.
    streamUrl.m_scheme = "rtsp";
    streamUrl.m_user = m_device->GetCredentials().username;
    streamUrl.m_password = m_device->GetCredentials().password;
    streamUrl.m_transportType = static_cast<transport::ETransportType>(type);
    streamUrl.m_transportGiven = false;
    if (type == transport::TransportRtspHttp || type == transport::TransportRtspHttps)
    {
        // The tunnel port is the first non-zero one of three: the URL's tunnel port, the port of
        // the camera's metadata URL, the device's port. With 0, 0 and 80 the stream uses 80.
        // Number and text are set together so that they agree.
        uint16_t port = streamUrl.m_tunnelPort;
        if (port == 0 && m_input != nullptr)
            port = m_input->GetMetadataUrlPort();
        if (port == 0)
            port = address.port;
        streamUrl.m_numericPort = port;
        streamUrl.m_port = std::to_string(port);
    }
    // The clock settings go in before Restart, so that the new session begins with them.
    Settings().localClock = m_device->UsesServerTimestamps();
    Settings().localClockUntilRtcp = false;
    Restart();
    m_stepDue = true;
    MarkDescriptionChanged();
}

int Context::Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except)
{
    // Nothing ready and nothing due: the session is left alone (its step
    // would only find that out the long way).
    int result = 0;
    if (SessionStepDue(read, write, except))
    {
        // Cleared before the step, because the step itself can call OnSessionState and ask for
        // another one; clearing afterwards would lose that request.
        m_stepDue = false;
        result = TessalyRtspCommandHandler::Perform(read, write, except);
    }
    // The error record is copied out only when there is one.
    if (GetErrorRecord().code != 0)
    {
        // Taking the record empties it, so one error is reported once. Notices are taken too, but
        // dropped without a report.
        const SRtspErrorRecord record = TakeError();
        if (!IsNoticeCode(record.code) && IsErrorCode(record.code))
        {
            LogMessage(LogNotice, "%s: [%d] %s.", m_name.c_str(), record.code, record.text.c_str());
            ReportStatus(StatusRtspError());
            CloseAfterUnusableReply(record.code);
        }
    }
    // Runs in each pass, even when the session was not stepped, and after the step, so that a
    // tunnel failure found in it is handled in the same pass.
    RestartFailedTunnel();
    return result;
}

bool Context::MayRestartAtOnce()
{
    const uint32_t now = NowMonotonic();
    // After a restart at 5000 ms, one at 9000 is refused, as 4000 of the 10000 ms have passed, and
    // one at 16000 is granted. The refused one does not move the start of the wait.
    if (m_restartedAtOnce && !MonotonicMsElapsedAt(now, m_restartedAtOnceTime, kDataTimeoutMs))
        return false;
    m_restartedAtOnce = true;
    m_restartedAtOnceTime = now;
    return true;
}

void Context::CloseAfterUnusableReply(int code)
{
    // The camera answered with something the RTSP client could not use: the
    // conversation cannot go on, so the stream closes now and the next pass
    // connects again, instead of waiting for the data time-out.
    if (code != transport::kRtspUnusableReply || !m_open || !MayRestartAtOnce())
        return;
    LogLine(LogWarning, "Unusable RTSP reply. Close and retry");
    CloseStream();
}

void Context::OnVideoFrame(uint32_t length, uint32_t frameType, uint32_t codecId, uint8_t frameFlags,
                           ext::TimeVal timestamp)
{
    m_lastDataTime = NowMonotonic();
    const uint32_t bits = HostCodecBits(codecId);
    uint8_t flags = frameFlags;
    // Bit 0x80 marks motion and 0x40 a pending record action. The pulse lets a motion that has
    // already ended still mark one frame; it is cleared below after that frame.
    if (m_motion || m_motionPulse)
        flags |= 0x80;
    if (!m_recordActions.Empty())
        flags |= 0x40;
    m_motionPulse = false;
    QVRTSP::IMediaBuffer& buffer = GetVideoBuffer();
    uint8_t* data = buffer.GetData();
    // The length is cut to what the buffer really holds. Without a buffer the frame still goes to
    // the host, with length 0.
    if (data == nullptr)
        length = 0;
    else if (length > buffer.GetCapacity())
        length = buffer.GetCapacity();
    const uint16_t milliseconds = static_cast<uint16_t>(timestamp.tv_usec / 1000);
    SendVideoFrame(data, length, GetHostAddress(), timestamp.tv_sec, milliseconds, bits,
                   static_cast<uint8_t>(frameType), flags, static_cast<uint32_t>(m_motionMask.size()),
                   m_motionMask.empty() ? nullptr : m_motionMask.data());
    // The first frame, not the RTSP session, makes the stream count as connected. Later frames
    // call this too and return at once.
    SetConnected(true);
}

void Context::SetConnected(bool connected)
{
    // The rest runs on a change alone, so the host gets one event per transition although frames
    // and CloseStream call this repeatedly.
    if (connected == m_connected)
        return;
    m_connected = connected;
    MarkDescriptionChanged();
    // A lost connection carries the data time-out status whatever closed the stream.
    SendConnectionEvent(m_source, connected ? StatusOk() : StatusDataTimeout(), connected ? 1 : 0);
    // Of an input's streams, number 0 alone speaks for it here, with 1 for connected and 2 for
    // lost.
    if (GetStreamNumber() == 0 && m_device != nullptr)
        m_device->NotifyRimvaultConnection(connected ? 1 : 2, GetInputNumber());
    if (connected)
    {
        if (m_device != nullptr)
            m_device->ConfigMode &= ~kConfigModeHostCreated;
        OnStreamConnected();
    }
    else
    {
        m_motion = false;
    }
}

void Context::CloseStream()
{
    Stop();
    // The stopped session needs one more step to let go of its closed connection, though no
    // descriptor may become ready for it.
    m_stepDue = true;
    MarkDescriptionChanged();
    if (m_open)
    {
        m_lastDataTime = 0;
        m_open = false;
        LogLine(LogNotice, "Stream closed");
    }
    // Outside the test above, so a stream that is not open still loses its connected state. The
    // playback URL is kept, so the next start goes straight to connecting.
    SetConnected(false);
}

void Context::Close(bool full)
{
    // Dropping the URL makes the next start ask the camera again, unlike CloseStream alone.
    m_playbackUrl.clear();
    CloseStream();
    // A full close also ends the URL back-off, so the next request need not wait; otherwise a
    // running back-off stays in force.
    if (full)
    {
        SetStreamNotFound(false);
        m_uriBackoff = false;
    }
    if (m_added && m_enabled)
        LogLine(LogInfo, "Context closed");
}

void Context::CheckDataTimeout(int64_t seconds, uint16_t milliseconds)
{
    PruneRecordActions(seconds, milliseconds);
    CloseTimedOutStream();
}

bool Context::CloseTimedOutStream()
{
    if (!m_open || !MonotonicMsElapsedAt(PassMonotonicSince(m_lastDataTime), m_lastDataTime, kDataTimeoutMs))
        return false;
    LogLine(LogWarning, "Media open but data timed out. Close and retry");
    ReportStatus(StatusDataTimeout());
    CloseStream();
    return true;
}

// ---------------------------------------------------------------------------
// Motion and record actions.

void Context::OnMotion(bool motion, bool startSeen, const std::vector<uint8_t>& mask)
{
    m_motion = motion;
    // A caller may pass this context's own mask back, in which case there is nothing to copy.
    if (&mask != &m_motionMask)
        m_motionMask = mask;
    m_motionPulse = startSeen;
    const int64_t now = NowWallMs() / 1000;
    const uint32_t device = m_source.device;
    const uint32_t input = TessalyRtspCommandHandler::GetInputNumber();
    const uint32_t context = GetContextNumber();
    // A motion that began and ended between two notices is sent as 1 and then 0, so the host does
    // not miss its start. If it still lasts, the single event below is enough.
    if (startSeen && !motion)
        SendContextMotionEvent(device, input, context, 1, now, 0);
    SendContextMotionEvent(device, input, context, motion ? 1 : 0, now, 0);
}

void Context::SetRecordAction(const TiXmlElement* element)
{
    long long action = 0;
    switch (m_recordActions.Apply(element, action))
    {
    case CRecordActions::BadEndTime:
        LogLine(LogInfo, "Record action %lld ignored: bad end time", action);
        break;
    case CRecordActions::TooMany:
        LogLine(LogWarning, "Record action %lld ignored: too many actions", action);
        break;
    default:
        break;
    }
}

void Context::PruneRecordActions(int64_t seconds, uint16_t milliseconds)
{
    if (!m_recordActions.Empty())
        m_recordActions.Prune(seconds, milliseconds);
}

// ---------------------------------------------------------------------------
// The session's error sink.

void Context::OnError(int code, const std::string& text)
{
    // Codes below 1 are not treated as errors and leave no log line.
    if (code < 1)
        return;
    LogMessage(LogInfo, "%s: Transport error %d - %s.", m_name.c_str(), code, text.c_str());
}

void Context::OnTransportSelected(uint32_t deviceNumber, uint32_t transportStatus)
{
    if (GetTransport())
        LogMessage(LogInfo, "%s: Using Transport %s.", m_name.c_str(), GetTransport()->GetTypeName());
    else
        LogMessage(LogInfo, "%s: Invalid Transport ", m_name.c_str());
    // The host gets the status event even when no transport could be chosen.
    SendTransportStatusEvent(deviceNumber, static_cast<int>(transportStatus));
}
