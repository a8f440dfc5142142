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
    static void ClientDataProc(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes,
                      ext::TimeVal presentationTime, uint32_t durationInMicroseconds, ext::TimeVal sourceTime,
                      ext::FrameFlags flags);
    static void ClientAudioDataProc(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes,
                      ext::TimeVal presentationTime, uint32_t durationInMicroseconds, ext::TimeVal sourceTime,
                      ext::FrameFlags flags);
    static void ClientMetaDataProc(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes,
                         ext::TimeVal presentationTime, uint32_t durationInMicroseconds, ext::TimeVal sourceTime,
                         ext::FrameFlags flags);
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
                ReadVideo(granted);
            break;
        }
        case ERtspMediaKind::Audio:
            transport::TransportMediaSubsession::Register(sub);
            ReadAudio();
            break;
        case ERtspMediaKind::Metadata:
            transport::TransportMediaSubsession::Register(sub);
            ReadMetadata();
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

void TessalyRtspCommandHandler::ReadVideo(uint32_t size)
{
    const SMediaSlot& slot = Slot(ERtspMediaKind::Video);
    FramedSource* source = slot.subsession != nullptr ? slot.subsession->readSource() : nullptr;
    if (source == nullptr)
        return;
    // A handler that reads units where the source keeps them saves the copy
    // into the video buffer (units past its size still come copied and cut).
    source->setLendFrames(slot.handler != nullptr && slot.handler->ReadsLentUnits());
    source->getNextFrame(GetVideoBuffer().GetData(), size, FrameThunks::ClientDataProc, this,
                         FrameThunks::OnSourceClosed, this);
}

void TessalyRtspCommandHandler::ReadVideo()
{
    ReadVideo(GetVideoBuffer().GetCapacity());
}

void TessalyRtspCommandHandler::ReadAudio()
{
    MediaSubsession* sub = Slot(ERtspMediaKind::Audio).subsession;
    FramedSource* source = sub != nullptr ? sub->readSource() : nullptr;
    if (source != nullptr)
        source->getNextFrame(GetAudioBuffer().GetData(), GetAudioBuffer().GetCapacity(),
                             FrameThunks::ClientAudioDataProc, this, FrameThunks::OnSourceClosed, this);
}

void TessalyRtspCommandHandler::ReadMetadata()
{
    MediaSubsession* sub = Slot(ERtspMediaKind::Metadata).subsession;
    FramedSource* source = sub != nullptr ? sub->readSource() : nullptr;
    if (source != nullptr)
        source->getNextFrame(GetMetadataBuffer().GetData(), GetMetadataBuffer().GetCapacity(),
                             FrameThunks::ClientMetaDataProc, this, FrameThunks::OnSourceClosed, this);
}

void TessalyRtspCommandHandler::FrameThunks::ClientDataProc(void* clientData, uint32_t frameSize,
                                                            uint32_t numTruncatedBytes, ext::TimeVal presentationTime,
                                                            uint32_t, ext::TimeVal sourceTime, ext::FrameFlags flags)
{
    TessalyRtspCommandHandler* s = static_cast<TessalyRtspCommandHandler*>(clientData);
    if (s == nullptr)
        return;
    SMediaSlot& slot = s->Slot(ERtspMediaKind::Video);
    VideoMediaSessionPacketHandler* handler = slot.videoHandler;
    MediaSubsession* sub = slot.subsession;
    if (handler == nullptr || sub == nullptr)
        return;
    // The derived class closed or set up the session again during a call.
    auto replaced = [&slot, handler, sub] { return slot.handler.get() != handler || slot.subsession != sub; };
    if (IsVideoSubsession(sub))
    {
        ext::TimeVal time = presentationTime;
        s->CorrectPresentationTime(time, slot);
        const uint32_t codecId = handler->GetCodecId();
        const int64_t mapped = s->MapPresentationTime(time);
        uint32_t finished = 0;
        if (frameSize == 0)
        {
            s->Report(RtspNoticeEmptyFrame, "ClientDataProc", "No bytes in frame");
        }
        else
        {
            handler->SetUnitInfo(UnitInfo(numTruncatedBytes, presentationTime, flags));
            const FramedSource* source = sub->readSource();
            handler->SetUnitData(source != nullptr ? source->LentFrame() : nullptr);
            finished = handler->HandlePacket(frameSize, static_cast<uint64_t>(mapped - pt::unixepoch));
        }
        if (finished != 0 && codecId != 0 && handler->IsSynced())
        {
            const int64_t t = static_cast<int64_t>(handler->GetTimestamp());
            if (s->m_state == ERtspSessionState::Playing)
                s->OnVideoFrame(finished, handler->GetFrameType(), codecId, 0, FromUnixMs(t));
            if (replaced())
                return;
            if (sourceTime.tv_sec >= 1)
                s->OnVideoFrameTiming(presentationTime, sourceTime, flags);
            if (replaced())
                return;
        }
        else if (finished == 0 && frameSize != 0 && handler->HasUserData() &&
                 s->m_userDataBuffer.GetData() != nullptr)
        {
            s->OnUserData(s->m_userDataBuffer.GetData(), std::min(frameSize, s->m_userDataBuffer.GetCapacity()),
                          time);
            if (replaced())
                return;
        }
        if (numTruncatedBytes != 0)
        {
            slot.buffer->Reserve(NeededSize(frameSize, numTruncatedBytes));
            const std::string text = TruncationText(frameSize, numTruncatedBytes);
            s->Report(RtspNoticeBufferIncreased, "ClientDataProc", text.c_str());
        }
    }
    s->ReadVideo();
    s->CheckKeepAlive(true);
}

void TessalyRtspCommandHandler::FrameThunks::ClientAudioDataProc(void* clientData, uint32_t frameSize,
                                                                 uint32_t numTruncatedBytes,
                                                                 ext::TimeVal presentationTime, uint32_t, ext::TimeVal,
                                                                 ext::FrameFlags flags)
{
    TessalyRtspCommandHandler* s = static_cast<TessalyRtspCommandHandler*>(clientData);
    if (s == nullptr)
        return;
    const VideoMediaSessionPacketHandler* video = s->Slot(ERtspMediaKind::Video).videoHandler;
    const bool synced = video != nullptr ? video->IsSynced() : true;
    SMediaSlot& slot = s->Slot(ERtspMediaKind::Audio);
    MediaSessionPacketHandler* handler = slot.handler.get();
    MediaSubsession* sub = slot.subsession;
    if (sub == nullptr || handler == nullptr)
        return;
    if (synced && IsAudioSubsession(sub))
    {
        ext::TimeVal time = presentationTime;
        s->CorrectPresentationTime(time, slot);
        s->MapPresentationTime(time);
        const uint32_t codecId = handler->GetCodecId();
        handler->SetUnitInfo(UnitInfo(numTruncatedBytes, presentationTime, flags));
        const uint32_t finished = handler->HandlePacket(frameSize, 0);
        if (finished != 0 && codecId != 0 && s->m_state == ERtspSessionState::Playing)
        {
            s->OnAudioFrame(finished, codecId, time);
            if (slot.handler.get() != handler || slot.subsession != sub)
                return;
        }
        if (numTruncatedBytes != 0)
        {
            slot.buffer->Reserve(NeededSize(frameSize, numTruncatedBytes));
            const std::string text = TruncationText(frameSize, numTruncatedBytes);
            s->Report(RtspNoticeBufferIncreased, "ClientAudioDataProc", text.c_str());
        }
    }
    s->ReadAudio();
    s->CheckKeepAlive(false);
}

void TessalyRtspCommandHandler::FrameThunks::ClientMetaDataProc(void* clientData, uint32_t frameSize,
                                                                uint32_t numTruncatedBytes,
                                                                ext::TimeVal presentationTime, uint32_t, ext::TimeVal,
                                                                ext::FrameFlags)
{
    TessalyRtspCommandHandler* s = static_cast<TessalyRtspCommandHandler*>(clientData);
    if (s == nullptr)
        return;
    const VideoMediaSessionPacketHandler* video = s->Slot(ERtspMediaKind::Video).videoHandler;
    const bool synced = video != nullptr ? video->IsSynced() : true;
    SMediaSlot& slot = s->Slot(ERtspMediaKind::Metadata);
    MediaSubsession* sub = slot.subsession;
    ext::TimeVal time = presentationTime;
    s->CorrectPresentationTime(time, slot);
    s->MapPresentationTime(time);
    MediaSessionPacketHandler* handler = slot.handler.get();
    if (handler == nullptr || sub == nullptr)
        return;
    MediaBuffer& buffer = *slot.buffer;
    if (synced && IsMetadataSubsession(sub) && buffer.GetData() != nullptr)
    {
        s->OnMetadata(buffer.GetData(), std::min(frameSize, buffer.GetCapacity()), time);
        if (slot.handler.get() != handler || slot.subsession != sub)
            return;
    }
    if (numTruncatedBytes != 0)
    {
        slot.buffer->Reserve(NeededSize(frameSize, numTruncatedBytes));
        const std::string text = TruncationText(frameSize, numTruncatedBytes);
        s->Report(RtspNoticeBufferIncreased, "ClientMetaDataProc", text.c_str());
    }
    s->ReadMetadata();
}
