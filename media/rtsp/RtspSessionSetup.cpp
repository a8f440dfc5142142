// Subsession selection and set-up: the walk over the media session after
// DESCRIBE, one SETUP at a time, and the payload handler per codec. Each
// media kind follows one rule of a table; the start of reading is in
// RtspFrameIntake.cpp.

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
#include "media/rtsp/RtspSessionTolerances.h"
#include "media/rtsp/TessalyRtspCommandHandler.h"

namespace
{

// H263 stands in this table although IsSupportedVideoCodec rejects it, so CreatePacketHandler
// sends that name into its video branch and returns null there. A name added here also needs its
// own branch in CreatePacketHandler; without one the track would pass selection and then get no
// handler.
const char* const kVideoCodecs[] = {"H263", "H264", "H265", "MP4V-ES", "JPEG"};
const char* const kAudioCodecs[] = {"G726-32", "L16", "PCMU", "PCMA", "MPEG4-GENERIC"};
const char* const kMetadataCodecs[] = {"METADATA", "VND.ONVIF.METADATA"};

// The table length is deduced from the array, so adding a name needs no other change here. The
// match is exact and case-sensitive: "H264" is found, "h264" is not.
template <std::size_t N>
bool InTable(const char* const (&table)[N], const std::string& codec)
{
    for (const char* name : table)
        if (codec == name)
            return true;
    return false;
}

// Constructing a std::string from a null pointer is undefined, so both the subsession and its name
// are checked first. Codec() guards in the same way, which lets the predicates below accept a null
// subsession.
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
    // Values outside 129 to 8047 are replaced by the default, not clamped to the nearer bound:
    // 8047 is kept, while 128 and 8048 both become 1000.
    return size < 129 || size > 129 + 7918 ? 1000 : size;
}
uint16_t BoundSampleRate(uint16_t rate)
{
    // The accepted range is 1001 to 31999, ends included. As with the sample size, anything
    // outside takes the default: 16000 stays, while 1000 and 32000 both become 8000.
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
    // The whole medium name is compared, so "audio_sendonly" does not satisfy IsAudioSubsession
    // and a back channel cannot occupy the playback audio slot.
    return MediumOf(subsession) == "audio_sendonly";
}

bool TessalyRtspCommandHandler::IsMetadataSubsession(const MediaSubsession* subsession)
{
    return rtsptolerance::IsMetadataMedium(MediumOf(subsession));
}

bool TessalyRtspCommandHandler::IsSupportedVideoCodec(const std::string& codec)
{
    // HandleRtspSetupState lists a video codec only if it passes here, so an H263 track also takes
    // no number when tracks are counted for streamIndexOverride.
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

// Returns a new handler that the caller must own; ReadySlot hands it straight to the slot's
// SetHandler. The choice rests on the codec name alone, not on the medium, which is why ReadySlot
// checks the handler type again for metadata. Null means that no handler fits the codec.
MediaSessionPacketHandler* TessalyRtspCommandHandler::CreatePacketHandler(MediaSubsession* subsession)
{
    if (subsession == nullptr)
        return nullptr;
    const std::string codec = Codec(subsession);
    // Handlers get a raw pointer while the slot keeps ownership of the buffer, so a slot's buffer
    // must not be replaced while a handler still writes to it.
    MediaBuffer* videoBuffer = Slot(ERtspMediaKind::Video).buffer.get();
    MediaBuffer* audioBuffer = Slot(ERtspMediaKind::Audio).buffer.get();
    if (InTable(kVideoCodecs, codec))
    {
        if (codec == "H265")
        {
            ipcam::H265PacketHandler* h = new ipcam::H265PacketHandler(videoBuffer);
            h->SetUserDataBuffer(&m_userDataBuffer);
            // H265 parameter sets come in three separate attributes, each added on its own, so a
            // description that lacks one still delivers the others. H264 below carries its sets in
            // a single attribute.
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
            H264PacketHandler* h = new H264PacketHandler(videoBuffer);
            h->SetUserDataBuffer(&m_userDataBuffer);
            const char* value = subsession->attrVal_str("sprop-parameter-sets");
            if (value != nullptr && *value != '\0')
                h->SetSpropParameterSets(value, static_cast<uint32_t>(std::strlen(value)));
            return h;
        }
        if (codec == "MP4V-ES")
        {
            Mpeg4PacketHandler* h = new Mpeg4PacketHandler(videoBuffer);
            h->SetUserDataBuffer(&m_userDataBuffer);
            // Here the decoder configuration comes from the fmtp line as hex text, so the length
            // passed on counts hex characters, not decoded bytes.
            const char* value = subsession->fmtp_config();
            if (value != nullptr && *value != '\0')
                h->SetConfigFromHex(value, static_cast<uint32_t>(std::strlen(value)));
            return h;
        }
        if (codec == "JPEG")
            return new JpegPacketHandler(videoBuffer);
        return nullptr;  // H263: no handler
    }
    if (InTable(kAudioCodecs, codec))
    {
        if (codec == "L16")
            return new L16AudioPacketHandler(audioBuffer);
        if (codec == "G726-32")
            return new G726_32AudioPacketHandler(audioBuffer);
        // PCMU and PCMA share one handler class; the flag is what tells them apart, true standing
        // for PCMA.
        if (codec == "PCMU")
            return new PcmMuLawAudioPacketHandler(audioBuffer, false);
        if (codec == "PCMA")
            return new PcmMuLawAudioPacketHandler(audioBuffer, true);
        // Reached by whatever listed audio codec has no branch above, at present just
        // MPEG4-GENERIC. A new name in kAudioCodecs without its own branch would silently get the
        // AAC handler.
        return new AACAudioPacketHandler(audioBuffer);
    }
    if (InTable(kMetadataCodecs, codec))
    {
        MetadataPacketHandler* h = new MetadataPacketHandler(Slot(ERtspMediaKind::Metadata).buffer.get());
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
    const SRtspSessionSettings& choice = m_settings;
    // An override below 1 means that none is set, and testing that first keeps a negative value
    // from being cast to a huge unsigned one. Example: for tracks H263, H264, H265 and an override
    // of 2, H264 is counted as 1 and H265 as 2, so H265 is chosen.
    const bool indexMatches =
        choice.streamIndexOverride >= 1 && static_cast<std::size_t>(choice.streamIndexOverride) == count;
    // The overrides are tried in a fixed order: track number, then track ID, then stream index.
    // The first one set decides, but a matching index is still accepted beside either of the first
    // two. The track number needs the entire control path to be equal, "track2" for 2, whereas the
    // track ID may stand anywhere within the path.
    if (choice.trackOverride >= 1)
        return control == "track" + std::to_string(choice.trackOverride) || indexMatches;
    if (!choice.trackIdOverride.empty())
        return control.find("trackID=" + choice.trackIdOverride) != std::string::npos || indexMatches;
    if (choice.streamIndexOverride >= 1)
        return indexMatches;
    // With no override set, the first supported video track is taken.
    return true;
}

bool TessalyRtspCommandHandler::TakesVideo(MediaSubsession* subsession) const
{
    // The codec list serves as the track counter. This works only because HandleRtspSetupState
    // appends the current codec before it asks whether the track is taken.
    return SelectVideo(subsession, Slot(ERtspMediaKind::Video).codecs.size());
}

bool TessalyRtspCommandHandler::TakesAudio(MediaSubsession*) const
{
    // Once audio has failed, this refuses the remaining audio tracks, as the audio rule has
    // failureEndsKind set. TakesMetadata relies on the same flag.
    return m_settings.audioEnabled && !Slot(ERtspMediaKind::Audio).failed;
}

bool TessalyRtspCommandHandler::TakesMetadata(MediaSubsession*) const
{
    return !Slot(ERtspMediaKind::Metadata).failed;
}

bool TessalyRtspCommandHandler::TakesBackchannel(MediaSubsession*) const
{
    return m_settings.backchannelEnabled && m_settings.backchannelSupported;
}

// Wiring of the frame road: see README, "Roads through the code".
TessalyRtspCommandHandler::ESlotReady TessalyRtspCommandHandler::ReadySlot(ERtspMediaKind kind,
                                                                           MediaSubsession* sub,
                                                                           const std::string& codec)
{
    // The result steers the caller: Initiate asks it to call initiate() before SETUP, SetupOnly
    // sends SETUP without that call, and Failed gives the subsession up.
    SMediaSlot& slot = Slot(kind);
    switch (kind)
    {
    case ERtspMediaKind::Video:
    {
        slot.SetHandler(CreatePacketHandler(sub));
        VideoMediaSessionPacketHandler* video = slot.videoHandler;
        if (video == nullptr)
            return ESlotReady::SetupOnly;
        video->SetName(codec);
        video->SetChanged(true);
        int width = GetVideoWidth();
        int height = GetVideoHeight();
        // If either dimension is missing, both are replaced, so that the estimate never mixes a
        // real width with a default height: 640x0 becomes 1920x1080.
        if (width < 1 || height < 1)
        {
            width = 1920;
            height = 1080;
        }
        m_videoReadSize = video->EstimateBufferSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
        const std::string notice = "Using " + std::to_string(width) + "x" + std::to_string(height) +
                                   ", Video buffer initial size set to " + std::to_string(m_videoReadSize);
        Report(RtspNoticeVideoBuffer, "HandleRtspSetupState", notice.c_str());
        return ESlotReady::Initiate;
    }
    case ERtspMediaKind::Audio:
    {
        slot.SetHandler(CreatePacketHandler(sub));
        if (slot.handler != nullptr)
        {
            slot.handler->SetName(codec);
            // Sample rate and channel count exist only on audio handlers, and CreatePacketHandler
            // returns the general base type, hence the checked cast.
            AudioMediaSessionPacketHandler* audio = dynamic_cast<AudioMediaSessionPacketHandler*>(slot.handler.get());
            if (audio != nullptr)
            {
                audio->SetSampleRate(sub->rtpTimestampFrequency());
                audio->SetChannelCount(sub->numChannels());
            }
        }
        return ESlotReady::Initiate;
    }
    case ERtspMediaKind::Metadata:
        slot.SetHandler(CreatePacketHandler(sub));
        // Another codec's handler has no place on the metadata buffer.
        if (slot.handler != nullptr && dynamic_cast<MetadataPacketHandler*>(slot.handler.get()) == nullptr)
            slot.SetHandler(nullptr);
        if (slot.handler != nullptr)
            slot.handler->SetName(codec);
        return ESlotReady::Initiate;
    case ERtspMediaKind::Backchannel:
        // The old source is destroyed before the new one is created, so the two never exist side
        // by side.
        m_backchannelSource.reset();
        m_backchannelSource.reset(CreateBackchannelSource(
            m_settings.backchannelMode == 0 ? 1 : m_settings.backchannelMode,
            BoundSampleSize(m_settings.backchannelSampleSize), BoundSampleRate(m_settings.backchannelSampleRate)));
        return m_backchannelSource != nullptr ? ESlotReady::Initiate : ESlotReady::Failed;
    }
    return ESlotReady::Failed;
}

void TessalyRtspCommandHandler::HandleRtspSetupState()
{
    // One rule per media kind: which subsessions are of the kind, which
    // codecs the kind lists, whether the kind's slot takes the subsession,
    // the buffer reserved before its handler is made (0: none), whether a
    // failure ends the kind for the session, and what the failure says.
    struct SKindRule
    {
        ERtspMediaKind kind;
        bool (*isKind)(const MediaSubsession*);
        bool (*listsCodec)(const std::string&);
        bool (TessalyRtspCommandHandler::*takes)(MediaSubsession*) const;
        uint32_t reserveBytes;
        bool failureEndsKind;
        const char* failureText;
    };
    // Rows are tried from the top and the first whose isKind matches wins, so order matters if a
    // medium name could satisfy two predicates.
    static const SKindRule kRules[] = {
        {ERtspMediaKind::Video, IsVideoSubsession, IsSupportedVideoCodec, &TessalyRtspCommandHandler::TakesVideo, 0,
         false, "Failed to initialize Video Subsession"},
        {ERtspMediaKind::Audio, IsAudioSubsession, IsSupportedAudioCodec, &TessalyRtspCommandHandler::TakesAudio,
         1024, true, "Failed to initialize Audio Subsession"},
        {ERtspMediaKind::Metadata, IsMetadataSubsession, IsMetadataCodec, &TessalyRtspCommandHandler::TakesMetadata,
         8192, true, "Failed to initialize MetaData Subsession"},
        {ERtspMediaKind::Backchannel, IsBackchannelSubsession, IsSupportedAudioCodec,
         &TessalyRtspCommandHandler::TakesBackchannel, 0, false, "Failed to initialize BackChannel Audio Subsession"},
    };

    if (m_rtspClient == nullptr || m_subsessionIterator == nullptr)
        return;
    for (;;)
    {
        // The iterator is a member and keeps its place between calls, so each call resumes after
        // the subsession handled last.
        MediaSubsession* sub = m_subsessionIterator->next();
        if (sub == nullptr)
            break;
        if (!AcceptSubsession(sub))
            continue;
        const std::string codec = Codec(sub);
        const SKindRule* rule = nullptr;
        for (const SKindRule& r : kRules)
            if (r.isKind(sub))
            {
                rule = &r;
                break;
            }
        if (rule == nullptr)
            continue;
        // The codecs a kind offers are listed while the kind is enabled.
        const bool enabled = (rule->kind != ERtspMediaKind::Audio || m_settings.audioEnabled) &&
                             (rule->kind != ERtspMediaKind::Backchannel || m_settings.backchannelEnabled);
        SMediaSlot& slot = Slot(rule->kind);
        // Must come before the takes check, because TakesVideo reads the list's size as this
        // track's number. Codecs of tracks that are not chosen are listed too, and repeated names
        // are kept, each counting as one track.
        if (enabled && rule->listsCodec(codec))
            slot.codecs.push_back(codec);
        // A kind holds one subsession: once its slot is filled, later tracks of that kind are only
        // listed.
        if (slot.subsession != nullptr || !(this->*rule->takes)(sub))
            continue;

        slot.subsession = sub;
        slot.setUp = true;
        if (rule->kind == ERtspMediaKind::Audio)
            sub->SetOptionFlag(m_settings.audioSubsessionFlag);
        else if (rule->kind == ERtspMediaKind::Metadata)
            sub->SetOptionFlag(m_settings.metadataSubsessionFlag);
        ESlotReady ready = ESlotReady::SetupOnly;
        if (rule->reserveBytes == 0 || slot.buffer->Reserve(rule->reserveBytes) != nullptr)
            ready = ReadySlot(rule->kind, sub, codec);
        // Wiring of the frame road: see README, "Roads through the code".
        if (ready == ESlotReady::Failed || (ready == ESlotReady::Initiate && !sub->initiate(-1)))
        {
            // For video and back channel this stays false, so with the subsession cleared below, a
            // later track of the same kind can still be tried in this walk.
            slot.failed = rule->failureEndsKind;
            slot.subsession = nullptr;
            slot.SetHandler(nullptr);
            Report(-1, "RTSP AFTER SETUP", rule->failureText);
            continue;
        }
        // Leaving here ends this step after one request; the remaining subsessions wait for the
        // next call.
        SendSetup(*sub);
        return;
    }

    // Reached only when the iterator has run out, so this looks at the outcome of the whole walk
    // and not just of this call.
    bool any = false;
    for (const SMediaSlot& slot : m_slots)
        any = any || slot.setUp;
    if (!any)
    {
        // Nothing to play: say so instead of waiting for data that never comes.
        Report(-1, "RTSP DESCRIBE", "no usable media track in the session description");
        return;
    }
    // Wiring of the frame road: see README, "Roads through the code".
    StartReading();
    // PLAY goes out after StartReading, so that reading is started before the server is asked to
    // send.
    SendPlay();
}
