// Frame intake: the after-getting-frame callbacks of the video, audio and
// metadata sources, the mapping of presentation times onto the local clock,
// buffer growth after truncated frames and keep-alives on time.

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/pt/PtTime.h"
#include "media/live/RtpSource.h"
#include "media/rtsp/TessalyRtspCommandHandler.h"

namespace
{

// Camera clock further than this from the local clock (after the offset) is
// learnt again.
constexpr int64_t kMaxClockDistanceMs = 60999;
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

void TessalyRtspCommandHandler::CorrectPresentationTime(ext::TimeVal& time, ext::TimeVal& first,
                                                        double& firstSeconds, MediaSubsession* subsession)
{
    if (first.tv_sec == 0 && first.tv_usec == 0)
    {
        first = time;
        firstSeconds = static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1000000.0;
    }
    if (subsession == nullptr || subsession->rtpSource() == nullptr ||
        !subsession->rtpSource()->hasBeenSynchronizedUsingRTCP())
        return;
    const double npt = subsession->getNormalPlayTime(time);
    if (npt != 0.0 && time.tv_sec < first.tv_sec)
    {
        // Times before the first one (the switch to the sender report's
        // clock went backwards): continue from the first time instead.
        const double sum = firstSeconds + npt;
        if (std::isfinite(sum) && sum >= 0.0 && sum < static_cast<double>(kMaxTimeSeconds))
        {
            time.tv_sec = static_cast<int64_t>(sum);
            time.tv_usec = static_cast<int64_t>((sum - static_cast<double>(time.tv_sec)) * 1000000.0);
        }
    }
    if (m_localClockUntilRtcp)
    {
        m_localClockUntilRtcp = 0;
        m_localClock = 0;
    }
}

int64_t TessalyRtspCommandHandler::MapPresentationTime(ext::TimeVal& time)
{
    const int64_t now = NowPt();
    int64_t result = now;
    if (!m_localClock)
    {
        const bool usable = time.tv_sec > 0 && time.tv_sec < kMaxTimeSeconds && time.tv_usec >= 0 &&
                            time.tv_usec < 1000000;
        const int64_t camera = usable ? pt::utodatetime(time.tv_sec) + time.tv_usec / 1000 : 0;
        if (usable && m_cameraClock)
        {
            result = camera;
        }
        else if (!usable)
        {
            // No camera time (seconds 0, or nothing a clock can read): local
            // time, and the offset is learnt from the next usable frame.
            if (time.tv_sec == 0 && time.tv_usec >= 0 && time.tv_usec < 1000000)
                m_clockOffset = now - (pt::unixepoch + time.tv_usec / 1000);
            result = now;
        }
        else
        {
            const int64_t mapped = camera + m_clockOffset;
            const int64_t distance = now > mapped ? now - mapped : mapped - now;
            if (distance > kMaxClockDistanceMs)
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
    if (timeout == 0 || (videoFrame && m_noKeepAlive))
        return;
    const int64_t now = NowSeconds();
    if (now > m_lastKeepAliveTime + static_cast<int64_t>(timeout / 2))
    {
        SendKeepAlive(m_rtspClient);
        m_lastKeepAliveTime = now;
    }
}

void TessalyRtspCommandHandler::ReadVideo()
{
    FramedSource* source = m_videoSubsession != nullptr ? m_videoSubsession->readSource() : nullptr;
    if (source == nullptr)
        return;
    // A handler that reads units where the source keeps them saves the copy
    // into the video buffer (units past its size still come copied and cut).
    source->setLendFrames(m_videoHandler != nullptr && m_videoHandler->ReadsLentUnits());
    source->getNextFrame(m_videoBuffer.GetData(), m_videoBuffer.GetCapacity(), ClientDataProc, this, OnSourceClosed,
                         this);
}

void TessalyRtspCommandHandler::ReadAudio()
{
    FramedSource* source = m_audioSubsession != nullptr ? m_audioSubsession->readSource() : nullptr;
    if (source != nullptr)
        source->getNextFrame(m_audioBuffer.GetData(), m_audioBuffer.GetCapacity(), ClientAudioDataProc, this,
                             OnSourceClosed, this);
}

void TessalyRtspCommandHandler::ReadMetadata()
{
    FramedSource* source = m_metadataSubsession != nullptr ? m_metadataSubsession->readSource() : nullptr;
    if (source != nullptr)
        source->getNextFrame(m_metadataBuffer.GetData(), m_metadataBuffer.GetCapacity(), ClientMetaDataProc, this,
                             OnSourceClosed, this);
}

void TessalyRtspCommandHandler::ClientDataProc(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes,
                                               ext::TimeVal presentationTime, uint32_t, ext::TimeVal sourceTime,
                                               ext::FrameFlags flags)
{
    TessalyRtspCommandHandler* s = static_cast<TessalyRtspCommandHandler*>(clientData);
    if (s == nullptr)
        return;
    VideoMediaSessionPacketHandler* handler = dynamic_cast<VideoMediaSessionPacketHandler*>(s->m_videoHandler);
    MediaSubsession* sub = s->m_videoSubsession;
    if (handler == nullptr || sub == nullptr)
        return;
    if (IsVideoSubsession(sub))
    {
        ext::TimeVal time = presentationTime;
        s->CorrectPresentationTime(time, s->m_firstVideoTime, s->m_firstVideoSeconds, sub);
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
            if (s->m_videoHandler != handler || s->m_videoSubsession != sub)
                return;  // the derived class closed the session
            if (sourceTime.tv_sec >= 1)
                s->OnVideoFrameTiming(presentationTime, sourceTime, flags);
            if (s->m_videoHandler != handler || s->m_videoSubsession != sub)
                return;
        }
        else if (finished == 0 && frameSize != 0 && handler->HasUserData() &&
                 s->m_userDataBuffer.GetData() != nullptr)
        {
            s->OnUserData(s->m_userDataBuffer.GetData(), std::min(frameSize, s->m_userDataBuffer.GetCapacity()),
                          time);
            if (s->m_videoHandler != handler || s->m_videoSubsession != sub)
                return;
        }
        if (numTruncatedBytes != 0)
        {
            s->m_videoBuffer.Reserve(NeededSize(frameSize, numTruncatedBytes));
            const std::string text = TruncationText(frameSize, numTruncatedBytes);
            s->Report(RtspNoticeBufferIncreased, "ClientDataProc", text.c_str());
        }
    }
    s->ReadVideo();
    s->CheckKeepAlive(true);
}

void TessalyRtspCommandHandler::ClientAudioDataProc(void* clientData, uint32_t frameSize,
                                                    uint32_t numTruncatedBytes, ext::TimeVal presentationTime,
                                                    uint32_t, ext::TimeVal, ext::FrameFlags flags)
{
    TessalyRtspCommandHandler* s = static_cast<TessalyRtspCommandHandler*>(clientData);
    if (s == nullptr)
        return;
    const VideoMediaSessionPacketHandler* video = dynamic_cast<VideoMediaSessionPacketHandler*>(s->m_videoHandler);
    const bool synced = video != nullptr ? video->IsSynced() : true;
    MediaSessionPacketHandler* handler = s->m_audioHandler;
    MediaSubsession* sub = s->m_audioSubsession;
    if (sub == nullptr || handler == nullptr)
        return;
    if (synced && IsAudioSubsession(sub))
    {
        ext::TimeVal time = presentationTime;
        s->CorrectPresentationTime(time, s->m_firstAudioTime, s->m_firstAudioSeconds, sub);
        s->MapPresentationTime(time);
        const uint32_t codecId = handler->GetCodecId();
        handler->SetUnitInfo(UnitInfo(numTruncatedBytes, presentationTime, flags));
        const uint32_t finished = handler->HandlePacket(frameSize, 0);
        if (finished != 0 && codecId != 0 && s->m_state == ERtspSessionState::Playing)
        {
            s->OnAudioFrame(finished, codecId, time);
            if (s->m_audioHandler != handler || s->m_audioSubsession != sub)
                return;
        }
        if (numTruncatedBytes != 0)
        {
            s->m_audioBuffer.Reserve(NeededSize(frameSize, numTruncatedBytes));
            const std::string text = TruncationText(frameSize, numTruncatedBytes);
            s->Report(RtspNoticeBufferIncreased, "ClientAudioDataProc", text.c_str());
        }
    }
    s->ReadAudio();
    s->CheckKeepAlive(false);
}

void TessalyRtspCommandHandler::ClientMetaDataProc(void* clientData, uint32_t frameSize, uint32_t numTruncatedBytes,
                                                   ext::TimeVal presentationTime, uint32_t, ext::TimeVal,
                                                   ext::FrameFlags)
{
    TessalyRtspCommandHandler* s = static_cast<TessalyRtspCommandHandler*>(clientData);
    if (s == nullptr)
        return;
    const VideoMediaSessionPacketHandler* video = dynamic_cast<VideoMediaSessionPacketHandler*>(s->m_videoHandler);
    const bool synced = video != nullptr ? video->IsSynced() : true;
    MediaSubsession* sub = s->m_metadataSubsession;
    ext::TimeVal time = presentationTime;
    s->CorrectPresentationTime(time, s->m_firstMetadataTime, s->m_firstMetadataSeconds, sub);
    s->MapPresentationTime(time);
    MediaSessionPacketHandler* handler = s->m_metadataHandler;
    if (handler == nullptr || sub == nullptr)
        return;
    if (synced && IsMetadataSubsession(sub) && s->m_metadataBuffer.GetData() != nullptr)
    {
        s->OnMetadata(s->m_metadataBuffer.GetData(), std::min(frameSize, s->m_metadataBuffer.GetCapacity()), time);
        if (s->m_metadataHandler != handler || s->m_metadataSubsession != sub)
            return;
    }
    if (numTruncatedBytes != 0)
    {
        s->m_metadataBuffer.Reserve(NeededSize(frameSize, numTruncatedBytes));
        const std::string text = TruncationText(frameSize, numTruncatedBytes);
        s->Report(RtspNoticeBufferIncreased, "ClientMetaDataProc", text.c_str());
    }
    s->ReadMetadata();
}

void TessalyRtspCommandHandler::OnSourceClosed(void*) {}

uint32_t TessalyRtspCommandHandler::ExtensionDataThunk(void* session, uint8_t* data, uint32_t size, uint16_t profile)
{
    if (session == nullptr)
        return size;
    return static_cast<TessalyRtspCommandHandler*>(session)->OnExtensionData(data, size, profile);
}
