/*
 * Runs one RTSP session from a URL and passes its video, audio and connection state to the host.
 * The owner calls SetUrl, then Poll and Perform in turn: Poll decides whether to connect, stop or
 * wait and collects descriptors, while Perform does the session's work and handles its errors.
 * Frames and replies refresh m_lastActivity, which Poll checks for silence. StopInput stamps
 * m_lastStop, from which Poll measures the reconnect delay, so errors and time-outs lead back to
 * Connect without help from the owner. Connection changes pass through SetConnectionState, which
 * tells the host only about real transitions.
 */
#include "device/TessalyRTSPInput.h"
#include "foundation/util/DescriptorSet.h"

#include <cstdlib>

#include "device/AudioOut.h"
#include "device/Context.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/Log.h"
#include "foundation/util/StatusCodes.h"
#include "foundation/util/StringUtil.h"
#include "media/transport/VideoCodecKind.h"
#include "plugin/host/EventDocuments.h"
#include "plugin/host/HostBoundary.h"

namespace
{

// A URL option as a number within [min, max]; false when absent, no number
// or outside.
bool NumberOption(const transport::ContentStreamFragmentUri& url, const char* key, long long min, long long max,
                  long long& out)
{
    auto it = url.m_query.find(key);
    return it != url.m_query.end() && ReadInteger(it->second, LeadingIntegerRules(min, max), out);
}

} // namespace

TessalyRTSPInput::TessalyRTSPInput(ipcam::IErrorStatus* errorSink, uint32_t deviceNumber, uint32_t inputNumber,
                                   uint32_t contextNumber, bool fixedResolution, IClock* clock)
    : TessalyRtspCommandHandler(deviceNumber, inputNumber, contextNumber, errorSink, clock),
      m_fixedResolution(fixedResolution)
{
    // This identity goes out with each connection event, so the host can tell which device, input
    // and context it concerns.
    m_source.kind = SEventSource::KindContextChannel;
    m_source.device = deviceNumber;
    m_source.channel = inputNumber;
    m_source.context = contextNumber;
    // Defaults for the back channel; Connect replaces them when the URL carries a valid
    // bc_samplesize or bc_samplerate.
    Settings().backchannelSampleSize = 1000;
    Settings().backchannelSampleRate = 8000;
    // The host elements of an input: two whole-week schedules that record
    // nothing, one that records always, and a digital PTZ of 16 presets.
    m_schedules[0] = MakeWholeWeekSchedule();
    m_schedules[1] = MakeWholeWeekSchedule();
    m_schedules[2] = MakeWholeWeekSchedule();
    if (TiXmlElement* entry = m_schedules[2]->FirstChildElement("Entry"))
        entry->SetAttribute("Record", 2);
    m_digPtz.reset(new TiXmlElement("DigPTZ"));
    TiXmlElement presets("Presets");
    presets.SetAttribute("MaxPresets", "16");
    // TinyXML's InsertEndChild stores a clone, so the local element may go out of scope.
    m_digPtz->InsertEndChild(presets);
}

TessalyRTSPInput::~TessalyRTSPInput() = default;

uint32_t TessalyRTSPInput::GetHostAddress() const
{
    // The plug-in bits are the plug-in identifier's, as on every stream.
    return MakeStreamHostAddress(GetContextNumber(), GetDeviceNumber(), GetInputNumber());
}

uint32_t TessalyRTSPInput::GetAudioAddress() const
{
    // Audio uses the input number plus 16, kept within eight bits, to differ from the video
    // address: input 3 gives 19, and input 250 gives 266 & 0xFF = 10.
    return MakeStreamHostAddress(GetContextNumber(), GetDeviceNumber(), (GetInputNumber() + 16u) & 0xFFu);
}

const TiXmlElement* TessalyRTSPInput::GetSchedule(int index) const
{
    // The input keeps ownership of the element; an index outside 0 to 2 gives null.
    return index >= 0 && index < 3 ? m_schedules[index].get() : nullptr;
}

// Only stores the address; the options take effect at the next Connect. The old URL is cleared
// first, so on failure it is gone too.
bool TessalyRTSPInput::SetUrl(const std::string& url)
{
    transport::ContentStreamFragmentUri& streamUrl = StreamUrl();
    streamUrl.Clear();
    streamUrl.m_transportType = transport::TransportNone;
    // Reset before parsing, so that afterwards the flag tells whether this URL named a transport
    // itself. Only when it did not does the scheme decide.
    streamUrl.m_transportGiven = false;
    if (streamUrl.ParseUrl(url) != 0)
        return false;
    if (!streamUrl.m_transportGiven)
    {
        // The scheme names the transport (rtsp, rtspu, rtspt, rtsph, rtsphs).
        const transport::ETransportType type = transport::QvContentStreamUri::SchemeFromName(streamUrl.m_scheme);
        streamUrl.m_transportType = type == transport::TransportNone || type == transport::TransportHttp
                                          ? transport::TransportRtsp
                                          : type;
    }
    // Must follow the scheme lookup above, which needs the original name; from here on the
    // transport type alone carries that choice.
    streamUrl.m_scheme = "rtsp";
    return true;
}

void TessalyRTSPInput::OnRtspError(int code, const std::string& text)
{
    // The mark is read before the base class handles the error, so it shows the state before this
    // 404. The stop is left to the next Poll instead of happening inside the session's own
    // callback.
    if (code == 404 && !IsStreamNotFound())
        m_restartRequested = true;
    TessalyRtspCommandHandler::OnRtspError(code, text);
}

void TessalyRTSPInput::Connect()
{
    LogMessage(LogInfo, "%s connecting to RTSP stream.", m_name.c_str());
    // Starts the silence count afresh. With the old time left in place, the next Poll could take
    // the new session for a silent one and stop it at once.
    m_lastActivity = NowSeconds();
    m_stopped = false;
    m_streamTimeout = false;
    m_restartRequested = false;

    const transport::ContentStreamFragmentUri& url = StreamUrl();
    auto option = [&url](const char* key) {
        auto it = url.m_query.find(key);
        return it == url.m_query.end() ? std::string() : it->second;
    };
    bool flag = false;
    // The value "supported" or a true flag turns both settings on, and other text turns them off.
    // If neither test holds, both keep their values, as do the settings below when their option is
    // absent.
    if (GetBoolUriParameter(url, "bc_audio", flag) || !option("bc_audio").empty())
    {
        const bool supported = EqualsNoCase(option("bc_audio"), "supported") || flag;
        Settings().backchannelEnabled = supported;
        Settings().backchannelSupported = supported;
    }
    long long number = 0;
    // The upper limit protects the narrowing to 16 bits: 70000 is refused and the earlier size
    // stays, where a bare cast would give 4464.
    if (NumberOption(url, "bc_samplesize", 1, 0xFFFF, number))
        Settings().backchannelSampleSize = static_cast<uint16_t>(number);
    if (NumberOption(url, "bc_samplerate", 1, 0xFFFF, number))
        Settings().backchannelSampleRate = static_cast<uint16_t>(number);
    if (NumberOption(url, "bc_mode", 1, 2, number))
        Settings().backchannelMode = static_cast<uint32_t>(number);
    if (NumberOption(url, "stream", 0, INT32_MAX, number))
        Settings().streamIndexOverride = static_cast<int32_t>(number);
    if (NumberOption(url, "track", 0, INT32_MAX, number))
        Settings().trackOverride = static_cast<int32_t>(number);
    if (!option("trackID").empty())
        Settings().trackIdOverride = option("trackID");
    const std::string timestamp = option("timestamp");
    if (timestamp == "server")
        Settings().localClock = true;
    else if (timestamp == "rtcp")
    {
        Settings().localClock = true;
        Settings().localClockUntilRtcp = true;
    }
    else if (timestamp == "trusted")
        Settings().cameraClock = true;
    // Any value other than "1.0" switches the form off; an absent option leaves it alone.
    if (!option("http").empty())
        Settings().http10 = option("http") == "1.0";
    // Comes last so that the session starts with the settings read above.
    Restart();
}

void TessalyRTSPInput::StopInput()
{
    Stop();
    // Together with the time of the stop this arms the reconnect in Poll. SetConnectionState
    // follows and reports the loss only if the input was connected.
    m_stopped = true;
    m_lastStop = NowSeconds();
    SetConnectionState(false);
}

int TessalyRTSPInput::Poll(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, uint32_t reconnectSeconds)
{
    // This round ends with -1 and no descriptors. StopInput has just stamped the time, so the new
    // attempt also waits for reconnectSeconds.
    if (m_restartRequested)
    {
        m_restartRequested = false;
        StopInput();
        return -1;
    }
    const int64_t now = NowSeconds();
    if (GetClient() == nullptr)
    {
        // With a stop at second 100 and reconnectSeconds of 5, the first Poll at 105 or later
        // connects. A disabled or paused input stays down.
        if (m_stopped && m_enabled && !m_paused && now - m_lastStop >= static_cast<int64_t>(reconnectSeconds))
            Connect();
    }
    else if (!m_enabled || m_paused)
    {
        StopInput();
    }
    else if (now - m_lastActivity > kSilenceSeconds)
    {
        if (!m_connected)
        {
            LogMessage(LogInfo, "%s: media session timeout.", m_name.c_str());
        }
        else
        {
            LogMessage(LogNotice, "%s: stream timeout.", m_name.c_str());
            m_streamTimeout = true;
        }
        StopInput();
    }
    return TessalyRtspCommandHandler::FdSet(read, write, except);
}

int TessalyRTSPInput::Perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except)
{
    const int result = TessalyRtspCommandHandler::Perform(read, write, except);
    // Taken after the base class has run, so an error raised during this very call is handled now.
    const SRtspErrorRecord record = TakeError();
    if (IsNoticeCode(record.code))
    {
        LogMessage(LogInfo, "%s: [%d] %s.", m_name.c_str(), record.code, record.text.c_str());
        if (record.code == 2003)
            m_lastActivity = NowSeconds();
    }
    else if (IsErrorCode(record.code))
    {
        LogMessage(LogNotice, "%s: [%d] %s.", m_name.c_str(), record.code, record.text.c_str());
        if (m_connected != m_reportedConnected)
        {
            SendConnectionEvent(m_source, record.code, m_connected ? 1 : 0);
            m_reportedConnected = m_connected;
        }
        if (record.code == 461)
        {
            // Unsupported transport: the other of RTSP over TCP and UDP next.
            transport::ContentStreamFragmentUri& streamUrl = StreamUrl();
            // Any type other than UDP switches to UDP, so repeated refusals alternate between the
            // two. The choice lasts because Connect reuses the stored URL without parsing it
            // again; the stop below leads to that next attempt.
            streamUrl.m_transportType = streamUrl.m_transportType == transport::TransportRtspUdp
                                              ? transport::TransportRtsp
                                              : transport::TransportRtspUdp;
            streamUrl.m_transportGiven = false;
        }
        // Code -107 is logged without stopping the input here; every other error code ends the
        // session and starts the reconnect delay.
        if (record.code != -107)
            StopInput();
    }
    if (const MediaSessionPacketHandler* videoHandler = Handler(ERtspMediaKind::Video))
    {
        // An unknown name leaves the last known codec in place.
        const VideoCodecKind kind = VideoCodecKindFromName(videoHandler->GetName());
        if (kind != VideoCodecKindUnknown)
            m_codecKind = kind;
        const auto* video = dynamic_cast<const VideoMediaSessionPacketHandler*>(videoHandler);
        // Both dimensions must be known before either is taken over, so a half-parsed size does
        // not mix with the old one.
        if (video != nullptr && !m_fixedResolution && video->GetWidth() > 0 && video->GetHeight() > 0)
        {
            m_expectedWidth = video->GetWidth();
            m_expectedHeight = video->GetHeight();
        }
    }
    return result;
}

void TessalyRTSPInput::OnVideoFrame(uint32_t length, uint32_t frameType, uint32_t codecId, uint8_t frameFlags,
                                    ext::TimeVal timestamp)
{
    const auto* video = dynamic_cast<const VideoMediaSessionPacketHandler*>(Handler(ERtspMediaKind::Video));
    if (video != nullptr && !m_fixedResolution)
    {
        const int32_t width = video->GetWidth();
        const int32_t height = video->GetHeight();
        // If 1920x1080 is expected and 1280x720 arrives, the new size is adopted and this frame
        // dropped; the next one of that size passes. Height is compared only when the width
        // matches. A new width with height 0 keeps the old height, so a later known height can
        // cost a second frame.
        const bool widthDiffers = width > 0 && width != m_expectedWidth;
        const bool heightDiffers = !widthDiffers && width == m_expectedWidth && height > 0 && height != m_expectedHeight;
        if (widthDiffers || heightDiffers)
        {
            LogMessage(LogInfo, "%s expect resolution of %dx%d but received %dx%d", m_name.c_str(), m_expectedWidth,
                    m_expectedHeight, width, height);
            m_expectedWidth = width;
            if (height > 0)
                m_expectedHeight = height;
            return;  // the buffers are sized for the expected picture
        }
    }
    // Precedes the sending, so the host learns of the connection before it gets the first frame.
    SetConnectionState(true);
    const int64_t wallMs = Clock().WallUs() / 1000;
    // Splits wall time into seconds and milliseconds: 12345678 ms becomes 12345 and 678. Pruning
    // comes before the Empty test, so that the 0x40 flag reflects only the actions still left.
    m_recordActions.Prune(wallMs / 1000, static_cast<uint16_t>(wallMs % 1000));
    uint8_t flags = frameFlags;
    if (!m_recordActions.Empty())
        flags |= 0x40;
    QVRTSP::IMediaBuffer& buffer = GetVideoBuffer();
    // A missing buffer still sends the frame, with length 0; a length beyond the capacity is cut
    // so that the read stays inside the buffer.
    const uint8_t* data = buffer.GetData();
    if (data == nullptr)
        length = 0;
    else if (length > buffer.GetCapacity())
        length = buffer.GetCapacity();
    SendVideoFrame(data, length, GetHostAddress(), timestamp.tv_sec, static_cast<uint16_t>(timestamp.tv_usec / 1000),
                   HostCodecBits(codecId), static_cast<uint8_t>(frameType), flags, 0, nullptr);
    m_lastActivity = NowSeconds();
}

void TessalyRTSPInput::OnAudioFrame(uint32_t length, uint32_t codecId, ext::TimeVal presentationTime)
{
    // Audio alone is enough to mark the input connected and, through m_lastActivity below, to keep
    // it from timing out.
    SetConnectionState(true);
    QVRTSP::IMediaBuffer& buffer = GetAudioBuffer();
    const uint8_t* data = buffer.GetData();
    if (data == nullptr)
        length = 0;
    else if (length > buffer.GetCapacity())
        length = buffer.GetCapacity();
    SendAudioFrame(data, length, GetAudioAddress(), presentationTime.tv_sec,
                   static_cast<uint16_t>(presentationTime.tv_usec / 1000), HostCodecBits(codecId));
    m_lastActivity = NowSeconds();
}

void TessalyRTSPInput::SetRecordAction(const TiXmlElement* element)
{
    // For context 0 the element must name its context.
    long long context = 0;
    if (element == nullptr || (GetContextNumber() == 0 && !ReadLongAttribute(element, "Context", context)))
        return;
    long long action = 0;
    // Apply supplies the action number for the warning; a refusal for lack of room is the only
    // result reported.
    if (m_recordActions.Apply(element, action) == CRecordActions::TooMany)
        LogMessage(LogWarning, "%s: record action %lld ignored: too many actions", m_name.c_str(), action);
}

void TessalyRTSPInput::SetConnectionState(bool connected)
{
    // Called for every frame, so a repeated state must return here or the host would get an event
    // each time.
    if (connected == m_connected)
        return;
    m_connected = connected;
    LogMessage(LogInfo, "%s Context %u is %sconnected.", m_name.c_str(), GetContextNumber(), connected ? "" : "NOT ");
    // Losing the connection while enabled reports a data timeout, even when the input was paused;
    // losing it because the input was disabled, or gaining it, reports OK.
    SendConnectionEvent(m_source, !connected && m_enabled ? StatusDataTimeout() : StatusOk(), connected ? 1 : 0);
    m_reportedConnected = connected;
}
