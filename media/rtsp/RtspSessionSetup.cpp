// Subsession selection and set-up: the walk over the media session after
// DESCRIBE, one SETUP at a time, the payload handler per codec, and the
// start of reading followed by PLAY.

#include <cstring>
#include <string>

#include "media/payload/AACAudioPacketHandler.h"
#include "media/payload/G726AudioPacketHandler.h"
#include "media/payload/H264PacketHandler.h"
#include "media/payload/H265PacketHandler.h"
#include "media/payload/JpegPacketHandler.h"
#include "media/payload/L16AudioPacketHandler.h"
#include "media/payload/MetadataPacketHandler.h"
#include "media/payload/Mpeg4PacketHandler.h"
#include "media/payload/PcmMuLawAudioPacketHandler.h"
#include "media/rtsp/TessalyRtspCommandHandler.h"

namespace
{

const char* const kVideoCodecs[] = {"H263", "H264", "H265", "MP4V-ES", "JPEG"};
const char* const kAudioCodecs[] = {"G726-32", "L16", "PCMU", "PCMA", "MPEG4-GENERIC"};
const char* const kMetadataCodecs[] = {"METADATA", "VND.ONVIF.METADATA"};

template <std::size_t N>
bool InTable(const char* const (&table)[N], const std::string& codec)
{
    for (const char* name : table)
        if (codec == name)
            return true;
    return false;
}

std::string MediumOf(const MediaSubsession* s)
{
    return s != nullptr && s->mediumName() != nullptr ? s->mediumName() : "";
}

std::string Codec(const MediaSubsession* s)
{
    return s != nullptr && s->codecName() != nullptr ? s->codecName() : "";
}

// Bounds of the back-channel source parameters.
uint16_t BoundSampleSize(uint16_t size)
{
    return size < 129 || size > 129 + 7918 ? 1000 : size;
}
uint16_t BoundSampleRate(uint16_t rate)
{
    return rate < 1001 || rate > 1001 + 30998 ? 8000 : rate;
}

}  // namespace

bool TessalyRtspCommandHandler::IsVideoSubsession(const MediaSubsession* subsession)
{
    return MediumOf(subsession) == "video";
}

bool TessalyRtspCommandHandler::IsAudioSubsession(const MediaSubsession* subsession)
{
    return MediumOf(subsession) == "audio";
}

bool TessalyRtspCommandHandler::IsBackchannelSubsession(const MediaSubsession* subsession)
{
    return MediumOf(subsession) == "audio_sendonly";
}

bool TessalyRtspCommandHandler::IsMetadataSubsession(const MediaSubsession* subsession)
{
    const std::string medium = MediumOf(subsession);
    return medium == "metadata" || medium == "application";
}

bool TessalyRtspCommandHandler::IsSupportedVideoCodec(const std::string& codec)
{
    return codec != "H263" && InTable(kVideoCodecs, codec);
}

bool TessalyRtspCommandHandler::IsSupportedAudioCodec(const std::string& codec)
{
    return InTable(kAudioCodecs, codec);
}

bool TessalyRtspCommandHandler::IsMetadataCodec(const std::string& codec)
{
    return InTable(kMetadataCodecs, codec);
}

MediaSessionPacketHandler* TessalyRtspCommandHandler::CreatePacketHandler(MediaSubsession* subsession)
{
    if (subsession == nullptr)
        return nullptr;
    const std::string codec = Codec(subsession);
    if (InTable(kVideoCodecs, codec))
    {
        if (codec == "H265")
        {
            ipcam::H265PacketHandler* h = new ipcam::H265PacketHandler(&m_videoBuffer);
            h->SetUserDataBuffer(&m_userDataBuffer);
            for (const char* key : {"sprop-vps", "sprop-sps", "sprop-pps"})
            {
                const char* value = subsession->attrVal_str(key);
                if (value != nullptr && *value != '\0')
                    h->AddSpropParameterSets(value, static_cast<uint32_t>(std::strlen(value)));
            }
            return h;
        }
        if (codec == "H264")
        {
            H264PacketHandler* h = new H264PacketHandler(&m_videoBuffer);
            h->SetUserDataBuffer(&m_userDataBuffer);
            const char* value = subsession->attrVal_str("sprop-parameter-sets");
            if (value != nullptr && *value != '\0')
                h->SetSpropParameterSets(value, static_cast<uint32_t>(std::strlen(value)));
            return h;
        }
        if (codec == "MP4V-ES")
        {
            Mpeg4PacketHandler* h = new Mpeg4PacketHandler(&m_videoBuffer);
            h->SetUserDataBuffer(&m_userDataBuffer);
            const char* value = subsession->fmtp_config();
            if (value != nullptr && *value != '\0')
                h->SetConfigFromHex(value, static_cast<uint32_t>(std::strlen(value)));
            return h;
        }
        if (codec == "JPEG")
            return new JpegPacketHandler(&m_videoBuffer);
        return nullptr;  // H263: no handler
    }
    if (InTable(kAudioCodecs, codec))
    {
        if (codec == "L16")
            return new L16AudioPacketHandler(&m_audioBuffer);
        if (codec == "G726-32")
            return new G726_32AudioPacketHandler(&m_audioBuffer);
        if (codec == "PCMU")
            return new PcmMuLawAudioPacketHandler(&m_audioBuffer, false);
        if (codec == "PCMA")
            return new PcmMuLawAudioPacketHandler(&m_audioBuffer, true);
        return new AACAudioPacketHandler(&m_audioBuffer);
    }
    if (InTable(kMetadataCodecs, codec))
    {
        MetadataPacketHandler* h = new MetadataPacketHandler(&m_metadataBuffer);
        h->SetName("METADATA");
        return h;
    }
    return nullptr;
}

// The video rule: only a track whose codec has a payload handler can be
// chosen (an unsupported first track must not hide a supported one); count
// is the number of supported video tracks met so far, this one included.
bool TessalyRtspCommandHandler::SelectVideo(MediaSubsession* subsession, std::size_t count) const
{
    if (!IsSupportedVideoCodec(Codec(subsession)))
        return false;
    const std::string control = subsession->controlPath() != nullptr ? subsession->controlPath() : "";
    const bool indexMatches =
        m_streamIndexOverride >= 1 && static_cast<std::size_t>(m_streamIndexOverride) == count;
    if (m_trackOverride >= 1)
        return control == "track" + std::to_string(m_trackOverride) || indexMatches;
    if (!m_trackIdOverride.empty())
        return control.find("trackID=" + m_trackIdOverride) != std::string::npos || indexMatches;
    if (m_streamIndexOverride >= 1)
        return indexMatches;
    return true;
}

void TessalyRtspCommandHandler::HandleRtspSetupState()
{
    if (m_rtspClient == nullptr || m_subsessionIterator == nullptr)
        return;
    for (;;)
    {
        MediaSubsession* sub = m_subsessionIterator->next();
        if (sub == nullptr)
            break;
        if (!AcceptSubsession(sub))
            continue;
        const std::string codec = Codec(sub);
        if (IsVideoSubsession(sub) && IsSupportedVideoCodec(codec))
            m_videoCodecs.push_back(codec);
        else if (IsAudioSubsession(sub) && m_audioEnabled && IsSupportedAudioCodec(codec))
            m_audioCodecs.push_back(codec);
        else if (IsMetadataSubsession(sub) && IsMetadataCodec(codec))
            m_metadataCodecs.push_back(codec);
        else if (IsBackchannelSubsession(sub) && m_backchannelEnabled && IsSupportedAudioCodec(codec))
            m_backchannelCodecs.push_back(codec);

        if (IsVideoSubsession(sub) && m_videoSubsession == nullptr)
        {
            if (!SelectVideo(sub, m_videoCodecs.size()))
                continue;
            m_videoSubsession = sub;
            m_videoSetUp = 1;
            m_videoHandler = CreatePacketHandler(sub);
            VideoMediaSessionPacketHandler* video = dynamic_cast<VideoMediaSessionPacketHandler*>(m_videoHandler);
            if (video != nullptr)
            {
                video->SetName(codec);
                video->SetChanged(true);
                int width = GetVideoWidth();
                int height = GetVideoHeight();
                if (width < 1 || height < 1)
                {
                    width = 1920;
                    height = 1080;
                }
                m_videoReadSize =
                    video->EstimateBufferSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
                const std::string notice = "Using " + std::to_string(width) + "x" + std::to_string(height) +
                                           ", Video buffer initial size set to " + std::to_string(m_videoReadSize);
                Report(RtspNoticeVideoBuffer, "HandleRtspSetupState", notice.c_str());
                if (!sub->initiate(-1))
                {
                    m_videoSubsession = nullptr;
                    delete m_videoHandler;
                    m_videoHandler = nullptr;
                    Report(-1, "RTSP AFTER SETUP", "Failed to initialize Video Subsession");
                    continue;
                }
            }
        }
        else if (IsAudioSubsession(sub) && m_audioEnabled && m_audioSubsession == nullptr)
        {
            if (m_audioFailed)
                continue;
            m_audioSubsession = sub;
            m_audioSetUp = 1;
            sub->SetOptionFlag(m_audioSubsessionFlag);
            if (m_audioBuffer.Reserve(1024) != nullptr)
            {
                m_audioHandler = CreatePacketHandler(sub);
                if (m_audioHandler != nullptr)
                {
                    m_audioHandler->SetName(codec);
                    AudioMediaSessionPacketHandler* audio =
                        dynamic_cast<AudioMediaSessionPacketHandler*>(m_audioHandler);
                    if (audio != nullptr)
                    {
                        audio->SetSampleRate(sub->rtpTimestampFrequency());
                        audio->SetChannelCount(sub->numChannels());
                    }
                }
                if (!sub->initiate(-1))
                {
                    m_audioFailed = 1;
                    m_audioSubsession = nullptr;
                    delete m_audioHandler;
                    m_audioHandler = nullptr;
                    Report(-1, "RTSP AFTER SETUP", "Failed to initialize Audio Subsession");
                    continue;
                }
            }
        }
        else if (IsMetadataSubsession(sub) && m_metadataSubsession == nullptr)
        {
            if (m_metadataFailed)
                continue;
            m_metadataSubsession = sub;
            m_metadataSetUp = 1;
            sub->SetOptionFlag(m_metadataSubsessionFlag);
            if (m_metadataBuffer.Reserve(8192) != nullptr)
            {
                m_metadataHandler = CreatePacketHandler(sub);
                if (m_metadataHandler != nullptr && dynamic_cast<MetadataPacketHandler*>(m_metadataHandler) == nullptr)
                {
                    // Another codec's handler has no place on the metadata buffer.
                    delete m_metadataHandler;
                    m_metadataHandler = nullptr;
                }
                if (m_metadataHandler != nullptr)
                    m_metadataHandler->SetName(codec);
                if (!sub->initiate(-1))
                {
                    m_metadataFailed = 1;
                    m_metadataSubsession = nullptr;
                    delete m_metadataHandler;
                    m_metadataHandler = nullptr;
                    Report(-1, "RTSP AFTER SETUP", "Failed to initialize MetaData Subsession");
                    continue;
                }
            }
        }
        else if (IsBackchannelSubsession(sub) && m_backchannelEnabled && m_backchannelSubsession == nullptr &&
                 m_backchannelSupported)
        {
            Medium::close(m_backchannelSource);
            m_backchannelSource =
                CreateBackchannelSource(m_backchannelMode == 0 ? 1 : m_backchannelMode,
                                        BoundSampleSize(m_backchannelSampleSize),
                                        BoundSampleRate(m_backchannelSampleRate));
            m_backchannelSubsession = sub;
            m_backchannelSetUp = 1;
            if (m_backchannelSource == nullptr || !sub->initiate(-1))
            {
                m_backchannelSubsession = nullptr;
                Report(-1, "RTSP AFTER SETUP", "Failed to initialize BackChannel Audio Subsession");
                continue;
            }
        }
        else
        {
            continue;
        }

        if (m_clientBufferSize != 0)
        {
            if (m_clientBufferSize < 1024)
                m_clientBufferSize = 1024;
            m_rtspClient->SetClientBufferSize(m_clientBufferSize);
        }
        const bool streamTransport = m_transport && m_transport->IsStreamTransport();
        if (m_rtspClient->sendSetupCommand(*sub, SetupReplyHandler, m_firstSetup != 0, streamTransport, false,
                                           m_rateControl == 1, nullptr) == 0)
        {
            Report(-1, "RTSP SETUP", "request not sent");
            return;
        }
        SetState(ERtspSessionState::SetupSent);
        return;
    }

    if (!m_videoSetUp && !m_audioSetUp && !m_metadataSetUp && !m_backchannelSetUp)
    {
        // Nothing to play: say so instead of waiting for data that never comes.
        Report(-1, "RTSP DESCRIBE", "no usable media track in the session description");
        return;
    }
    StartReading();
    SendPlay();
}

void TessalyRtspCommandHandler::StartReading()
{
    const bool tunnel = m_transport && m_transport->IsTunnelTransport();
    const bool suppressReports = m_noReceiverReports ? true : tunnel;
    if (m_videoSubsession != nullptr)
    {
        uint32_t granted = 0;
        m_videoBuffer.GetBuffer(m_videoReadSize, granted);
        if (m_videoSubsession->rtcpInstance() != nullptr)
            m_videoSubsession->rtcpInstance()->SetSuppressReports(suppressReports);
        if (granted > 0 && m_videoHandler != nullptr)
        {
            FramedSource* source = m_videoSubsession->readSource();
            if (m_extensionData && source != nullptr)
                source->setExtensionDataFunc(ExtensionDataThunk, this);
            transport::TransportMediaSubsession::Register(m_videoSubsession);
            if (source != nullptr)
                source->getNextFrame(m_videoBuffer.GetData(), granted, ClientDataProc, this, OnSourceClosed, this);
        }
        else
        {
            transport::TransportMediaSubsession::Register(m_videoSubsession);
        }
    }
    if (m_audioSubsession != nullptr)
    {
        if (m_audioSubsession->rtcpInstance() != nullptr)
            m_audioSubsession->rtcpInstance()->SetSuppressReports(suppressReports);
        transport::TransportMediaSubsession::Register(m_audioSubsession);
        ReadAudio();
    }
    if (m_metadataSubsession != nullptr)
    {
        if (m_metadataSubsession->rtcpInstance() != nullptr)
            m_metadataSubsession->rtcpInstance()->SetSuppressReports(suppressReports);
        transport::TransportMediaSubsession::Register(m_metadataSubsession);
        ReadMetadata();
    }
    if (m_backchannelSubsession != nullptr)
    {
        transport::TransportMediaSubsession::Register(m_backchannelSubsession);
        if (m_backchannelSubsession->sink != nullptr && m_backchannelSource != nullptr)
            m_backchannelSubsession->sink->startPlaying(*m_backchannelSource, OnBackchannelPlayEnded, this);
    }
}

void TessalyRtspCommandHandler::OnBackchannelPlayEnded(void* session)
{
    if (session != nullptr)
        static_cast<TessalyRtspCommandHandler*>(session)->OnRtspError(0, "Audio out ended");
}
