// Frame intake of the RTSP session: presentation-time mapping with an
// injected clock, buffer growth after a truncated frame of each kind, no
// audio or metadata before the first video key frame, no picture begun
// before it handed over, frames handed over only while Playing.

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
const std::string kMetadata =
    "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\na=control:track3\r\n";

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
    uint16_t metadataSeq = 1;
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
    // One RTP packet on an interleaved channel, then a few loop passes.
    void Send(uint8_t channel, uint8_t pt, uint16_t seq, uint32_t ts, bool marker, std::vector<uint8_t> payload)
    {
        livetest::SRtpSpec spec;
        spec.pt = pt;
        spec.seq = seq;
        spec.ts = ts;
        spec.marker = marker;
        spec.payload = std::move(payload);
        peer.SendInterleaved(channel, livetest::BuildRtp(spec));
        RunUntil(session, peer, [] { return false; }, 5);
    }
    void Audio(uint8_t channel, std::size_t size)
    {
        const uint16_t seq = audioSeq++;
        Send(channel, 0, seq, 160u * audioSeq, false, std::vector<uint8_t>(size, 0x7F));
    }
    void Metadata(uint8_t channel, std::size_t size)
    {
        const uint16_t seq = metadataSeq++;
        Send(channel, 107, seq, 9000u * metadataSeq, true, std::vector<uint8_t>(size, 'x'));
    }
    // The first count pictures of the recorded stream (its key picture
    // first), one unit per packet.
    void Pictures(std::size_t count)
    {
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
            if (pictures == count)
                break;
        }
    }
    // One non-key picture of total bytes, in FU-A fragments of piece bytes.
    void LargePicture(std::size_t total, std::size_t piece)
    {
        for (std::size_t at = 0; at < total; at += piece)
        {
            const bool last = at + piece >= total;
            std::vector<uint8_t> fu(2 + std::min(piece, total - at), 0x55);
            fu[0] = 0x5C;  // FU-A, NAL reference 2
            fu[1] = static_cast<uint8_t>((at == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | 1);
            Nal(fu, last);
        }
    }
    void Nal(const std::vector<uint8_t>& nal, bool marker)
    {
        const uint32_t ts = videoTs;
        if (marker)
            videoTs += 3600;
        Send(0, 96, videoSeq++, ts, marker, nal);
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

// Audio and metadata wait for the video's first key frame.
TEST_F(CPlaying, NoAudioOrMetadataBeforeTheFirstKeyFrameThenVideoWithParameterSets)
{
    Play(kSdpHead + kVideo + kAudio + kMetadata);
    Audio(2, 160);
    Metadata(4, 200);
    Audio(2, 160);
    Metadata(4, 200);
    EXPECT_TRUE(session.audio.empty());
    EXPECT_TRUE(session.metadata.empty());

    Pictures(3);
    ASSERT_GE(session.video.size(), 1u);
    const SFrame& first = session.video.front();
    EXPECT_EQ(first.frameType, static_cast<uint32_t>(FrameTypeI));
    EXPECT_EQ(first.codecId, static_cast<uint32_t>(CodecH264));
    ASSERT_GE(first.head.size(), 5u);
    EXPECT_EQ(first.head[4] & 0x1F, 7);  // SPS first, behind a start code
    EXPECT_LE(std::llabs(UnixMs(first.time) - WallMs(clock)), 1000);

    Audio(2, 160);
    Metadata(4, 200);
    ASSERT_EQ(session.audio.size(), 1u);
    ASSERT_EQ(session.metadata.size(), 1u);
    EXPECT_EQ(session.metadata.back().length, 200u);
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

// A truncated frame of each kind grows that kind's buffer, and the notice
// names the kind's callback.
struct STruncationRow
{
    const char* name;
    ERtspMediaKind kind;
    std::size_t size;
    const char* notice;
};

const STruncationRow kTruncationRows[] = {
    {"Video", ERtspMediaKind::Video, 300000,
     "ClientDataProc: 300001 byte frame exceeded max of 262144 By 37857 Bytes, Buffer Increased."},
    {"Audio", ERtspMediaKind::Audio, 1500,
     "ClientAudioDataProc: 1500 byte frame exceeded max of 1024 By 476 Bytes, Buffer Increased."},
    {"Metadata", ERtspMediaKind::Metadata, 9000,
     "ClientMetaDataProc: 9000 byte frame exceeded max of 8192 By 808 Bytes, Buffer Increased."},
};

void PrintTo(const STruncationRow& row, std::ostream* os)
{
    *os << row.name;
}

struct CTruncatedFrame : public CPlaying, public ::testing::WithParamInterface<STruncationRow>
{
    QVRTSP::IMediaBuffer& Buffer(ERtspMediaKind kind)
    {
        return kind == ERtspMediaKind::Video   ? session.GetVideoBuffer()
               : kind == ERtspMediaKind::Audio ? session.GetAudioBuffer()
                                               : session.GetMetadataBuffer();
    }
    void Send(ERtspMediaKind kind, std::size_t size)
    {
        if (kind == ERtspMediaKind::Video)
            LargePicture(size, 60000);
        else if (kind == ERtspMediaKind::Audio)
            Audio(0, size);
        else
            Metadata(0, size);
    }
};

TEST_P(CTruncatedFrame, GrowsTheKindsBufferAndNamesItsCallback)
{
    const STruncationRow& row = GetParam();
    Play(kSdpHead + (row.kind == ERtspMediaKind::Video   ? kVideo
                     : row.kind == ERtspMediaKind::Audio ? kAudio
                                                         : kMetadata));
    const uint32_t capacity = Buffer(row.kind).GetCapacity();
    ASSERT_LT(capacity, row.size);
    Send(row.kind, row.size);
    EXPECT_TRUE(session.HasRecord(RtspNoticeBufferIncreased, row.notice));
    std::size_t growths = 0;
    for (const SRtspErrorRecord& r : session.records)
        growths += r.code == RtspNoticeBufferIncreased;
    EXPECT_EQ(growths, 1u);
    EXPECT_GT(Buffer(row.kind).GetCapacity(), row.size);
}

INSTANTIATE_TEST_SUITE_P(Kind, CTruncatedFrame, ::testing::ValuesIn(kTruncationRows),
                         [](const ::testing::TestParamInfo<STruncationRow>& row) { return row.param.name; });
