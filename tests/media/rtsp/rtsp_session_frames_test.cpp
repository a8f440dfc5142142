// Frame intake of the RTSP session: presentation-time mapping with an
// injected clock, buffer growth after a truncated frame, no audio before the
// first video key frame, no picture begun before it handed over, frames
// handed over only while Playing.

#include <gtest/gtest.h>

#include "foundation/pt/PtTime.h"
#include "media/MediaTestSupport.h"
#include "media/rtsp/RtspTestSession.h"

using namespace rtsptest;

namespace
{

const std::string kSdpHead = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n";
const std::string kVideo = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
const std::string kAudio = "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:track2\r\n";

int64_t WallMs(const livetest::CFakeClock& clock)
{
    return clock.wall / 1000;
}

ext::TimeVal At(int64_t unixMs)
{
    ext::TimeVal t;
    t.tv_sec = unixMs / 1000;
    t.tv_usec = (unixMs % 1000) * 1000;
    return t;
}

int64_t UnixMs(const ext::TimeVal& t)
{
    return t.tv_sec * 1000 + t.tv_usec / 1000;
}

struct CPlaying : public ::testing::Test
{
    livetest::CFakeClock clock;
    CRtspTestPeer peer;
    CTestSession session{&clock};
    uint16_t audioSeq = 1;
    uint16_t videoSeq = 1;
    uint32_t videoTs = 0;

    void Play(const std::string& sdp)
    {
        peer.SetSdp(sdp);
        session.SetUrl(peer.Url());
        session.Restart();
        ASSERT_TRUE(RunUntil(session, peer, [&] { return peer.Count("PLAY") == 1; }));
        RunUntil(session, peer, [] { return false; }, 10);
    }
    void Audio(uint8_t channel, std::size_t size)
    {
        livetest::SRtpSpec spec;
        spec.pt = 0;
        spec.seq = audioSeq++;
        spec.ts = 160u * audioSeq;
        spec.payload.assign(size, 0x7F);
        peer.SendInterleaved(channel, livetest::BuildRtp(spec));
        RunUntil(session, peer, [] { return false; }, 5);
    }
    void Nal(const std::vector<uint8_t>& nal, bool marker)
    {
        livetest::SRtpSpec spec;
        spec.pt = 96;
        spec.seq = videoSeq++;
        spec.ts = videoTs;
        spec.marker = marker;
        spec.payload = nal;
        peer.SendInterleaved(0, livetest::BuildRtp(spec));
        if (marker)
            videoTs += 3600;
        RunUntil(session, peer, [] { return false; }, 5);
    }
};

}  // namespace

// The presentation-time table, with the local clock fixed by the fake clock.
TEST(RtspSessionTimes, CameraTimesMapOntoTheLocalClock)
{
    livetest::CFakeClock clock;
    CTestSession session(&clock);
    const int64_t now = WallMs(clock);
    struct SStep
    {
        const char* name;
        int64_t cameraMs;  // camera time of the frame
        int64_t expectMs;  // mapped Unix time
        int64_t offsetMs;  // clock offset afterwards
    } steps[] = {
        {"30 s behind: kept, offset 0", now - 30000, now - 30000, 0},
        {"2 minutes behind: relearnt, local time", now - 120000, now, 120000},
        {"then camera time plus the offset", now - 120000 + 40, now + 40, 120000},
        {"60.5 s off the corrected time: kept", now - 120000 - 60500, now - 60500, 120000},
        {"61 s off: relearnt", now - 120000 - 61000, now, 181000},
        {"seconds 0: local time, offset relearnt", 250, now, now - 250},
    };
    for (const SStep& s : steps)
    {
        SCOPED_TRACE(s.name);
        ext::TimeVal t = At(s.cameraMs);
        const int64_t pt = session.MapPresentationTime(t);
        EXPECT_EQ(UnixMs(t), s.expectMs);
        EXPECT_EQ(pt, s.expectMs + pt::unixepoch);
        EXPECT_EQ(session.GetClockOffset(), s.offsetMs);
    }
}

TEST(RtspSessionTimes, LocalAndCameraClockFlags)
{
    livetest::CFakeClock clock;
    CTestSession session(&clock);
    const int64_t now = WallMs(clock);
    session.Settings().localClock = true;
    ext::TimeVal t = At(now - 500000);
    session.MapPresentationTime(t);
    EXPECT_EQ(UnixMs(t), now);
    EXPECT_EQ(session.GetClockOffset(), 0);

    session.Settings().localClock = false;
    session.Settings().cameraClock = true;
    t = At(now - 500000);
    session.MapPresentationTime(t);
    EXPECT_EQ(UnixMs(t), now - 500000);
    EXPECT_EQ(session.GetClockOffset(), 0);
}

// 64-bit seconds: a camera time past 2038 maps without wrapping.
TEST(RtspSessionTimes, TimesPast2038DoNotWrap)
{
    livetest::CFakeClock clock;
    clock.wall = INT64_C(4102444800) * 1000000;  // 2100-01-01
    CTestSession session(&clock);
    ext::TimeVal t = At(INT64_C(4102444800) * 1000 - 2000);
    session.MapPresentationTime(t);
    EXPECT_EQ(t.tv_sec, INT64_C(4102444798));
}

TEST_F(CPlaying, TruncatedAudioFrameGrowsTheBufferAndTheNextOneArrivesWhole)
{
    Play(kSdpHead + kAudio);
    ASSERT_EQ(session.GetAudioBuffer().GetCapacity(), 1024u);
    Audio(0, 1500);
    EXPECT_TRUE(session.HasRecord(RtspNoticeBufferIncreased,
                                  "ClientAudioDataProc: 1500 byte frame exceeded max of 1024 By 476 Bytes, Buffer "
                                  "Increased."));
    EXPECT_GE(session.GetAudioBuffer().GetCapacity(), 1500u);
    const std::size_t before = session.audio.size();
    Audio(0, 1500);
    ASSERT_EQ(session.audio.size(), before + 1);
    EXPECT_EQ(session.audio.back().length, 1500u);
    EXPECT_EQ(session.audio.back().codecId, static_cast<uint32_t>(CodecAudio));
}

TEST_F(CPlaying, NoAudioBeforeTheFirstKeyFrameThenVideoWithParameterSets)
{
    Play(kSdpHead + kVideo + kAudio);
    Audio(2, 160);
    Audio(2, 160);
    EXPECT_TRUE(session.audio.empty());

    const std::vector<mediatest::Bytes> units =
        mediatest::SplitAnnexB(mediatest::ReadFile(mediatest::FixturePath("h264_320x240.h264")));
    std::size_t pictures = 0;
    for (const mediatest::Bytes& unit : units)
    {
        if (unit.empty() || unit.size() > 60000)
            continue;
        const uint8_t type = unit[0] & 0x1F;
        const bool slice = type == 1 || type == 5;
        Nal(unit, slice);
        pictures += slice;
        if (pictures == 3)
            break;
    }
    ASSERT_GE(session.video.size(), 1u);
    const SFrame& first = session.video.front();
    EXPECT_EQ(first.frameType, static_cast<uint32_t>(FrameTypeI));
    EXPECT_EQ(first.codecId, static_cast<uint32_t>(CodecH264));
    ASSERT_GE(first.head.size(), 5u);
    EXPECT_EQ(first.head[4] & 0x1F, 7);  // SPS first, behind a start code
    EXPECT_LE(std::llabs(UnixMs(first.time) - WallMs(clock)), 1000);

    Audio(2, 160);
    ASSERT_EQ(session.audio.size(), 1u);
    EXPECT_EQ(session.order.front(), 'v');
}

// A server that leaves the marker bit off the last packet of the picture
// before its first key frame: that picture is finished by the key picture's
// first packet, and the host's first frame is still the key frame.
TEST_F(CPlaying, MarkerLessPictureBeforeTheKeyFrameIsNotHandedOver)
{
    Play(kSdpHead + kVideo);
    const std::vector<mediatest::Bytes> units =
        mediatest::SplitAnnexB(mediatest::ReadFile(mediatest::FixturePath("h264_320x240.h264")));
    std::vector<mediatest::Bytes> head;  // parameter sets and the key picture
    const mediatest::Bytes* trailing = nullptr;
    for (const mediatest::Bytes& unit : units)
    {
        if (unit.empty() || unit.size() > 60000)
            continue;
        const uint8_t type = unit[0] & 0x1F;
        if (trailing == nullptr && type == 1)
            trailing = &unit;
        else if (type == 7 || type == 8 || type == 5)
            head.push_back(unit);
        if (trailing != nullptr && (head.size() >= 3 && (head.back()[0] & 0x1F) == 5))
            break;
    }
    ASSERT_NE(trailing, nullptr);
    ASSERT_GE(head.size(), 3u);
    Nal(*trailing, false);
    videoTs += 3600;
    for (const mediatest::Bytes& unit : head)
        Nal(unit, (unit[0] & 0x1F) == 5);
    Nal(*trailing, true);
    ASSERT_GE(session.video.size(), 1u);
    EXPECT_EQ(session.video.front().frameType, static_cast<uint32_t>(FrameTypeI));
    EXPECT_EQ(session.video.size(), 2u);
}

TEST_F(CPlaying, FramesAreHandedOverOnlyWhilePlaying)
{
    Play(kSdpHead + kAudio);
    Audio(0, 160);
    ASSERT_EQ(session.audio.size(), 1u);
    session.OnConnectionStatus(transport::kConnectionWaiting, transport::kConnectionErrorNone);
    Audio(0, 160);
    EXPECT_EQ(session.audio.size(), 1u);
}
