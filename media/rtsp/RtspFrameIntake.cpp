// Frame intake: the start of reading after set-up, the after-getting-frame
// callbacks of the video, audio and metadata sources, the mapping of
// presentation times onto the local clock, buffer growth after truncated
// frames and keep-alives on time.

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/pt/PtTime.h"
#include "media/live/RtpSource.h"
#include "media/rtsp/RtspSessionTolerances.h"
#include "media/rtsp/TessalyRtspCommandHandler.h"

namespace
{

// Seconds beyond this are no time a camera can mean (year 5138).
constexpr int64_t kMaxTimeSeconds = INT64_C(100000000000);

SPacketUnitInfo UnitInfo(uint32_t numTruncatedBytes, const ext::TimeVal& presentationTime, ext::FrameFlags flags)
{
    SPacketUnitInfo info;
    info.endOfFrame = (flags & ext::kFrameEndOfAccessUnit) != 0;
    info.truncated = numTruncatedBytes != 0;
    // Bounded: the product must not overflow, whatever the source made.
    info.hasUnitTime = presentationTime.tv_sec > -kMaxTimeSeconds && presentationTime.tv_sec < kMaxTimeSeconds &&
                       presentationTime.tv_usec > -1000000 && presentationTime.tv_usec < 1000000;
    info.unitTimeUs = info.hasUnitTime ? presentationTime.tv_sec * 1000000 + presentationTime.tv_usec : 0;
    return info;
}

ext::TimeVal FromUnixMs(int64_t ms)
{
    ext::TimeVal t;
    t.tv_sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    t.tv_usec = (ms - t.tv_sec * 1000) * 1000;
    return t;
}

std::string TruncationText(uint32_t frameSize, uint32_t numTruncatedBytes)
{
    const uint64_t needed = static_cast<uint64_t>(frameSize) + numTruncatedBytes;
    return std::to_string(needed) + " byte frame exceeded max of " + std::to_string(frameSize) + " By " +
           std::to_string(numTruncatedBytes) + " Bytes, Buffer Increased.";
}

uint32_t NeededSize(uint32_t frameSize, uint32_t numTruncatedBytes)
{
    const uint64_t needed = static_cast<uint64_t>(frameSize) + numTruncatedBytes;
    return needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(needed);
}

}  // namespace

// The callbacks the sources call (frames, closing, header extensions, the
// end of the back channel's playing).
struct TessalyRtspCommandHandler::FrameThunks
{
    // One frame as its source gave it, with its time corrected and mapped
    // onto the local clock.
    struct SFrame
    {
        uint32_t size;
        uint32_t truncatedBytes;
        ext::TimeVal presentationTime;  // as the source gave it
        ext::TimeVal sourceTime;
        ext::FrameFlags flags;
        ext::TimeVal time;  // corrected and mapped
        int64_t mapped;     // time in milliseconds since 0001-01-01
    };
    // Hands a taken frame on (false: the derived class closed or set up the
    // session again during a call, nothing of the slot may be used).
    typedef bool (*DeliverFunc)(TessalyRtspCommandHandler& s, SMediaSlot& slot, MediaSessionPacketHandler& handler,
                                MediaSubsession& sub, const SFrame& frame);
    enum class EKeepAlive
    {
        Never,
        OnVideoFrame,
        OnOtherFrame,
    };
    // How the frames of one kind are taken in (the kinds that read frames;
    // the back channel sends), as the set-up loop's rules in
    // RtspSessionSetup.cpp say how the kind is chosen. A frame is taken when
    // its subsession is of the kind and, where the kind waits, the video is
    // in sync.
    struct SIntake
    {
        ERtspMediaKind kind;
        // The callback the kind's source calls; its name heads the kind's notices.
        FramedSource::afterGettingFunc* callback;
        const char* callbackName;
        bool (*isKind)(const MediaSubsession*);
        // The kind's handler is the slot's video handler.
        bool usesVideoHandler;
        // A frame is taken only while the video (if any) is in sync.
        bool waitsForVideoSync;
        // A frame that is not taken is still timed, and its truncation still
        // grows the buffer.
        bool untakenFramesCount;
        // The handler may read units where the source keeps them.
        bool lendsUnits;
        EKeepAlive keepAlive;  // the keep-alive check after a frame
        DeliverFunc deliver;   // hands a taken frame on
    };

    static void ClientDataProc(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes,
                               ext::TimeVal presentationTime, uint32_t, ext::TimeVal sourceTime, ext::FrameFlags flags)
    {
        OnFrame<ERtspMediaKind::Video>(clientData, frameSize, numTruncatedBytes, presentationTime, sourceTime, flags);
    }
    static void ClientAudioDataProc(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes,
                                    ext::TimeVal presentationTime, uint32_t, ext::TimeVal sourceTime,
                                    ext::FrameFlags flags)
    {
        OnFrame<ERtspMediaKind::Audio>(clientData, frameSize, numTruncatedBytes, presentationTime, sourceTime, flags);
    }
    static void ClientMetaDataProc(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes,
                                   ext::TimeVal presentationTime, uint32_t, ext::TimeVal sourceTime,
                                   ext::FrameFlags flags)
    {
        OnFrame<ERtspMediaKind::Metadata>(clientData, frameSize, numTruncatedBytes, presentationTime, sourceTime,
                                          flags);
    }
    // The one frame callback; the kind is a template argument so that its
    // table row is read at compile time. It, its hand-ons and Read are
    // inlined into the three callbacks: the per-frame road keeps one
    // function, as lean as a callback written out per kind.
    template <ERtspMediaKind kKind>
    [[gnu::always_inline]] static void OnFrame(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes,
                                               ext::TimeVal presentationTime, ext::TimeVal sourceTime,
                                               ext::FrameFlags flags);
    [[gnu::always_inline]] static bool DeliverVideo(TessalyRtspCommandHandler& s, SMediaSlot& slot,
                                                    MediaSessionPacketHandler& handler, MediaSubsession& sub,
                                                    const SFrame& frame);
    [[gnu::always_inline]] static bool DeliverAudio(TessalyRtspCommandHandler& s, SMediaSlot& slot,
                                                    MediaSessionPacketHandler& handler, MediaSubsession& sub,
                                                    const SFrame& frame);
    [[gnu::always_inline]] static bool DeliverMetadata(TessalyRtspCommandHandler& s, SMediaSlot& slot,
                                                       MediaSessionPacketHandler& handler, MediaSubsession& sub,
                                                       const SFrame& frame);
    // The frame's time corrected and mapped onto the local clock.
    static void TimeFrame(TessalyRtspCommandHandler& s, SMediaSlot& slot, SFrame& frame)
    {
        s.CorrectPresentationTime(frame.time, slot);
        frame.mapped = s.MapPresentationTime(frame.time);
    }
    // Whether the derived class closed or set up the session again during a call.
    static bool Replaced(const SMediaSlot& slot, const MediaSessionPacketHandler* handler, const MediaSubsession* sub)
    {
        return slot.handler.get() != handler || slot.subsession != sub;
    }
    // After a truncated frame: the buffer grows by what was cut, and says so.
    static void Grow(TessalyRtspCommandHandler& s, SMediaSlot& slot, const SFrame& frame, const char* where);

    // One row per kind that reads frames, in the order of ERtspMediaKind:
    // kind, callback and its name, isKind, usesVideoHandler,
    // waitsForVideoSync, untakenFramesCount, lendsUnits, keepAlive, deliver.
    static constexpr SIntake kIntake[] = {
        {ERtspMediaKind::Video, ClientDataProc, "ClientDataProc", IsVideoSubsession, true, false, false, true,
         EKeepAlive::OnVideoFrame, DeliverVideo},
        {ERtspMediaKind::Audio, ClientAudioDataProc, "ClientAudioDataProc", IsAudioSubsession, false, true, false,
         false, EKeepAlive::OnOtherFrame, DeliverAudio},
        {ERtspMediaKind::Metadata, ClientMetaDataProc, "ClientMetaDataProc", IsMetadataSubsession, false, true, true,
         false, EKeepAlive::Never, DeliverMetadata},
    };
    static constexpr const SIntake& Intake(ERtspMediaKind kind) { return kIntake[static_cast<std::size_t>(kind)]; }

    // Asks the kind's source for its next frame into the kind's buffer, at
    // most size bytes (without size: the buffer's capacity).
    [[gnu::always_inline]] static void Read(TessalyRtspCommandHandler& s, ERtspMediaKind kind, uint32_t size)
    {
        const SMediaSlot& slot = s.Slot(kind);
        FramedSource* source = slot.subsession != nullptr ? slot.subsession->readSource() : nullptr;
        if (source == nullptr)
            return;
        const SIntake& intake = Intake(kind);
        // A handler that reads units where the source keeps them saves the
        // copy into the buffer (units past its size still come copied and cut).
        if (intake.lendsUnits)
            source->setLendFrames(slot.handler != nullptr && slot.handler->ReadsLentUnits());
        // Wiring of the frame road: see README, "Roads through the code".
        source->getNextFrame(slot.buffer->GetData(), size, intake.callback, &s, OnSourceClosed, &s);
    }
    static void Read(TessalyRtspCommandHandler& s, ERtspMediaKind kind)
    {
        Read(s, kind, s.Slot(kind).buffer->GetCapacity());
    }

    static void OnSourceClosed(void*) {}
    static uint32_t ExtensionDataThunk(void* session, uint8_t* data, uint32_t size, uint16_t profile)
    {
        if (session == nullptr)
            return size;
        return static_cast<TessalyRtspCommandHandler*>(session)->OnExtensionData(data, size, profile);
    }
    static void OnBackchannelPlayEnded(void* session)
    {
        if (session != nullptr)
            static_cast<TessalyRtspCommandHandler*>(session)->OnRtspError(0, "Audio out ended");
    }
};

// Wiring of the frame road: see README, "Roads through the code".
void TessalyRtspCommandHandler::StartReading()
{
    const bool tunnel = m_transport && m_transport->IsTunnelTransport();
    const bool suppressReports = m_urlOptions.noReceiverReports ? true : tunnel;
    for (std::size_t k = 0; k < kRtspMediaKindCount; ++k)
    {
        const ERtspMediaKind kind = static_cast<ERtspMediaKind>(k);
        MediaSubsession* sub = m_slots[k].subsession;
        if (sub == nullptr)
            continue;
        if (kind != ERtspMediaKind::Backchannel && sub->rtcpInstance() != nullptr)
            sub->rtcpInstance()->SetSuppressReports(suppressReports);
        switch (kind)
        {
        case ERtspMediaKind::Video:
        {
            uint32_t granted = 0;
            GetVideoBuffer().GetBuffer(m_videoReadSize, granted);
            FramedSource* source = granted > 0 && m_slots[k].handler != nullptr ? sub->readSource() : nullptr;
            if (m_settings.extensionData && source != nullptr)
                source->setExtensionDataFunc(FrameThunks::ExtensionDataThunk, this);
            transport::TransportMediaSubsession::Register(sub);
            if (source != nullptr)
                FrameThunks::Read(*this, kind, granted);
            break;
        }
        case ERtspMediaKind::Audio:
        case ERtspMediaKind::Metadata:
            transport::TransportMediaSubsession::Register(sub);
            FrameThunks::Read(*this, kind);
            break;
        case ERtspMediaKind::Backchannel:
            transport::TransportMediaSubsession::Register(sub);
            if (sub->sink != nullptr && m_backchannelSource != nullptr)
                sub->sink->startPlaying(*m_backchannelSource, FrameThunks::OnBackchannelPlayEnded, this);
            break;
        }
    }
}

void TessalyRtspCommandHandler::CorrectPresentationTime(ext::TimeVal& time, SMediaSlot& slot)
{
    ext::TimeVal& first = slot.firstTime;
    double& firstSeconds = slot.firstSeconds;
    MediaSubsession* subsession = slot.subsession;
    if (first.tv_sec == 0 && first.tv_usec == 0)
    {
        first = time;
        firstSeconds = static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1000000.0;
    }
    if (subsession == nullptr || subsession->rtpSource() == nullptr ||
        !subsession->rtpSource()->hasBeenSynchronizedUsingRTCP())
        return;
    const double npt = subsession->getNormalPlayTime(time);
    if (rtsptolerance::ContinuesFromFirstTime(npt, time.tv_sec, first.tv_sec))
    {
        const double sum = firstSeconds + npt;
        if (std::isfinite(sum) && sum >= 0.0 && sum < static_cast<double>(kMaxTimeSeconds))
        {
            time.tv_sec = static_cast<int64_t>(sum);
            time.tv_usec = static_cast<int64_t>((sum - static_cast<double>(time.tv_sec)) * 1000000.0);
        }
    }
    if (m_settings.localClockUntilRtcp)
    {
        m_settings.localClockUntilRtcp = false;
        m_settings.localClock = false;
    }
}

int64_t TessalyRtspCommandHandler::MapPresentationTime(ext::TimeVal& time)
{
    const int64_t now = NowPt();
    int64_t result = now;
    if (!m_settings.localClock)
    {
        const bool usable = time.tv_sec > 0 && time.tv_sec < kMaxTimeSeconds && time.tv_usec >= 0 &&
                            time.tv_usec < 1000000;
        const int64_t camera = usable ? pt::utodatetime(time.tv_sec) + time.tv_usec / 1000 : 0;
        if (usable && m_settings.cameraClock)
        {
            result = camera;
        }
        else if (!usable)
        {
            // Nothing a clock can read: local time.
            if (rtsptolerance::CarriesNoCameraTime(time.tv_sec, time.tv_usec))
                m_clockOffset = now - (pt::unixepoch + time.tv_usec / 1000);
            result = now;
        }
        else
        {
            const int64_t mapped = camera + m_clockOffset;
            const int64_t distance = now > mapped ? now - mapped : mapped - now;
            if (distance > rtsptolerance::kCameraClockJumpMs)
            {
                m_clockOffset = now - camera;
                result = now;
            }
            else
            {
                result = mapped;
            }
        }
    }
    time = FromUnixMs(result - pt::unixepoch);
    return result;
}

void TessalyRtspCommandHandler::CheckKeepAlive(bool videoFrame)
{
    if (m_rtspClient == nullptr)
        return;
    const unsigned timeout = m_rtspClient->sessionTimeoutParameter();
    if (timeout == 0 || (videoFrame && m_urlOptions.noVideoKeepAlive))
        return;
    const int64_t now = NowSeconds();
    if (now > m_lastKeepAliveTime + static_cast<int64_t>(timeout / 2))
    {
        SendKeepAlive(m_rtspClient.get());
        m_lastKeepAliveTime = now;
    }
}

template <ERtspMediaKind kKind>
inline void TessalyRtspCommandHandler::FrameThunks::OnFrame(void* clientData, uint32_t frameSize,
                                                            uint32_t numTruncatedBytes, ext::TimeVal presentationTime,
                                                            ext::TimeVal sourceTime, ext::FrameFlags flags)
{
    constexpr const SIntake& intake = Intake(kKind);
    static_assert(intake.kind == kKind, "the intake rows follow ERtspMediaKind");
    TessalyRtspCommandHandler* s = static_cast<TessalyRtspCommandHandler*>(clientData);
    if (s == nullptr)
        return;
    bool synced = true;
    if (intake.waitsForVideoSync)
    {
        const VideoMediaSessionPacketHandler* video = s->Slot(ERtspMediaKind::Video).videoHandler;
        synced = video != nullptr ? video->IsSynced() : true;
    }
    SMediaSlot& slot = s->Slot(kKind);
    MediaSessionPacketHandler* handler = intake.usesVideoHandler ? slot.videoHandler : slot.handler.get();
    MediaSubsession* sub = slot.subsession;
    SFrame frame{frameSize, numTruncatedBytes, presentationTime, sourceTime, flags, presentationTime, 0};
    if (intake.untakenFramesCount)
        TimeFrame(*s, slot, frame);
    if (handler == nullptr || sub == nullptr)
        return;
    if (synced && intake.isKind(sub))
    {
        if (!intake.untakenFramesCount)
            TimeFrame(*s, slot, frame);
        if (!intake.deliver(*s, slot, *handler, *sub, frame))
            return;
        if (!intake.untakenFramesCount && numTruncatedBytes != 0)
            Grow(*s, slot, frame, intake.callbackName);
    }
    if (intake.untakenFramesCount && numTruncatedBytes != 0)
        Grow(*s, slot, frame, intake.callbackName);
    Read(*s, kKind);
    if (intake.keepAlive != EKeepAlive::Never)
        s->CheckKeepAlive(intake.keepAlive == EKeepAlive::OnVideoFrame);
}

inline bool TessalyRtspCommandHandler::FrameThunks::DeliverVideo(TessalyRtspCommandHandler& s, SMediaSlot& slot,
                                                                 MediaSessionPacketHandler&, MediaSubsession& sub,
                                                                 const SFrame& frame)
{
    VideoMediaSessionPacketHandler* handler = slot.videoHandler;
    const uint32_t codecId = handler->GetCodecId();
    uint32_t finished = 0;
    if (frame.size == 0)
    {
        s.Report(RtspNoticeEmptyFrame, Intake(ERtspMediaKind::Video).callbackName, "No bytes in frame");
    }
    else
    {
        handler->SetUnitInfo(UnitInfo(frame.truncatedBytes, frame.presentationTime, frame.flags));
        const FramedSource* source = sub.readSource();
        handler->SetUnitData(source != nullptr ? source->LentFrame() : nullptr);
        finished = handler->HandlePacket(frame.size, static_cast<uint64_t>(frame.mapped - pt::unixepoch));
    }
    if (finished != 0 && codecId != 0 && handler->IsSynced())
    {
        const int64_t t = static_cast<int64_t>(handler->GetTimestamp());
        if (s.m_state == ERtspSessionState::Playing)
            s.OnVideoFrame(finished, handler->GetFrameType(), codecId, 0, FromUnixMs(t));
        if (Replaced(slot, handler, &sub))
            return false;
        if (frame.sourceTime.tv_sec >= 1)
            s.OnVideoFrameTiming(frame.presentationTime, frame.sourceTime, frame.flags);
        if (Replaced(slot, handler, &sub))
            return false;
    }
    else if (finished == 0 && frame.size != 0 && handler->HasUserData() && s.m_userDataBuffer.GetData() != nullptr)
    {
        s.OnUserData(s.m_userDataBuffer.GetData(), std::min(frame.size, s.m_userDataBuffer.GetCapacity()),
                     frame.time);
        if (Replaced(slot, handler, &sub))
            return false;
    }
    return true;
}

inline bool TessalyRtspCommandHandler::FrameThunks::DeliverAudio(TessalyRtspCommandHandler& s, SMediaSlot& slot,
                                                                 MediaSessionPacketHandler& handler,
                                                                 MediaSubsession& sub, const SFrame& frame)
{
    const uint32_t codecId = handler.GetCodecId();
    handler.SetUnitInfo(UnitInfo(frame.truncatedBytes, frame.presentationTime, frame.flags));
    const uint32_t finished = handler.HandlePacket(frame.size, 0);
    if (finished != 0 && codecId != 0 && s.m_state == ERtspSessionState::Playing)
    {
        s.OnAudioFrame(finished, codecId, frame.time);
        if (Replaced(slot, &handler, &sub))
            return false;
    }
    return true;
}

inline bool TessalyRtspCommandHandler::FrameThunks::DeliverMetadata(TessalyRtspCommandHandler& s, SMediaSlot& slot,
                                                                    MediaSessionPacketHandler& handler,
                                                                    MediaSubsession& sub, const SFrame& frame)
{
    MediaBuffer& buffer = *slot.buffer;
    if (buffer.GetData() != nullptr)
    {
        s.OnMetadata(buffer.GetData(), std::min(frame.size, buffer.GetCapacity()), frame.time);
        if (Replaced(slot, &handler, &sub))
            return false;
    }
    return true;
}

void TessalyRtspCommandHandler::FrameThunks::Grow(TessalyRtspCommandHandler& s, SMediaSlot& slot, const SFrame& frame,
                                                  const char* where)
{
    slot.buffer->Reserve(NeededSize(frame.size, frame.truncatedBytes));
    const std::string text = TruncationText(frame.size, frame.truncatedBytes);
    s.Report(RtspNoticeBufferIncreased, where, text.c_str());
}
