// Recorded encoder output (x264, x265) through the handlers: the frames they
// hand over must decode without error, with the recorded size and frame
// count, and every key frame must carry its parameter sets although the
// stream gives them only once, out of band.

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "MediaTestSupport.h"
#include "media/payload/H264PacketHandler.h"
#include "media/payload/H265PacketHandler.h"

using namespace mediatest;

namespace
{

// As the session would: each parameter set through its own attribute.
void HandParameterSets(VideoMediaSessionPacketHandler& handler, MediaBuffer& buffer, const std::vector<Bytes>& sets)
{
    for (const Bytes& p : sets)
    {
        uint32_t granted = 0;
        std::copy(p.begin(), p.end(), buffer.GetBuffer(static_cast<uint32_t>(p.size()), granted));
        handler.HandlePacket(granted, 0);
    }
}

struct SRecorded
{
    std::vector<Bytes> parameterSets;  // first of each, in stream order
    std::vector<SFeedUnit> units;      // everything else, with markers
};

// Splits a recording into its parameter sets and the rest; the last slice of
// each picture carries the marker, as the RTP layer would deliver it.
SRecorded Prepare(const Bytes& stream, bool h265)
{
    SRecorded r;
    const std::vector<Bytes> nals = SplitAnnexB(stream);
    auto type = [h265](const Bytes& n) { return h265 ? (n[0] >> 1) & 63 : n[0] & 31; };
    auto isVcl = [h265, &type](const Bytes& n) {
        const uint32_t t = type(n);
        return h265 ? (t <= 21) : (t >= 1 && t <= 5);
    };
    auto startsPicture = [h265](const Bytes& n) { return h265 ? (n[2] & 0x80) != 0 : (n[1] & 0x80) != 0; };
    auto isParameterSet = [h265, &type](const Bytes& n) {
        const uint32_t t = type(n);
        return h265 ? (t >= 32 && t <= 34) : (t == 7 || t == 8);
    };
    uint64_t time = 0;
    for (std::size_t i = 0; i < nals.size(); ++i)
    {
        const Bytes& n = nals[i];
        if (isParameterSet(n))
        {
            bool known = false;
            for (const Bytes& p : r.parameterSets)
                known = known || type(p) == type(n);
            if (!known)
                r.parameterSets.push_back(n);
            continue;
        }
        SFeedUnit u;
        u.bytes = n;
        u.setInfo = true;
        if (isVcl(n))
        {
            if (startsPicture(n))
                time += 40;
            bool last = true;
            for (std::size_t j = i + 1; j < nals.size(); ++j)
                if (isVcl(nals[j]))
                {
                    last = startsPicture(nals[j]);
                    break;
                }
            u.info.endOfFrame = last;
        }
        u.time = time;
        u.info.hasUnitTime = true;
        u.info.unitTimeUs = static_cast<int64_t>(time) * 1000;
        r.units.push_back(u);
    }
    return r;
}

struct SCase
{
    const char* file;
    bool h265;
    int width, height, frames;
};

class RecordedStream : public ::testing::TestWithParam<SCase>
{
};

TEST_P(RecordedStream, HandlerOutputDecodes)
{
    const SCase& c = GetParam();
    const Bytes stream = ReadFile(FixturePath(c.file));
    ASSERT_FALSE(stream.empty()) << c.file;
    SRecorded rec = Prepare(stream, c.h265);
    ASSERT_FALSE(rec.parameterSets.empty());

    MediaBuffer buffer = MakeVideoBuffer();
    std::vector<SDelivered> out;
    if (c.h265)
    {
        ipcam::H265PacketHandler handler(&buffer);
        HandParameterSets(handler, buffer, rec.parameterSets);
        out = FeedUnits(handler, buffer, rec.units);
        EXPECT_EQ(handler.GetWidth(), c.width);
        EXPECT_EQ(handler.GetHeight(), c.height);
        EXPECT_EQ(handler.GetFrameRate(), 25);
    }
    else
    {
        H264PacketHandler handler(&buffer);
        HandParameterSets(handler, buffer, rec.parameterSets);
        out = FeedUnits(handler, buffer, rec.units);
        EXPECT_EQ(handler.GetWidth(), c.width);
        EXPECT_EQ(handler.GetHeight(), c.height);
    }
    ASSERT_EQ(static_cast<int>(out.size()), c.frames);

    Bytes joined;
    int keyFrames = 0;
    for (const SDelivered& d : out)
    {
        if (d.type == FrameTypeI)
        {
            ++keyFrames;
            // VPS/SPS/PPS in front, in that order.
            const std::vector<Bytes> nals = SplitAnnexB(d.bytes);
            ASSERT_GT(nals.size(), rec.parameterSets.size());
            for (std::size_t i = 0; i < rec.parameterSets.size(); ++i)
                EXPECT_EQ(nals[i], rec.parameterSets[i]) << "key frame " << keyFrames;
        }
        joined.insert(joined.end(), d.bytes.begin(), d.bytes.end());
    }
    EXPECT_GE(keyFrames, 2);

    if (!HaveTool("ffprobe") || !HaveTool("ffmpeg"))
        GTEST_SKIP() << "ffprobe/ffmpeg not installed";
    const std::string path = "/tmp/c3_payload_" + std::to_string(getpid()) + "_" + c.file;
    ASSERT_TRUE(WriteFile(path, joined));
    const SProbe probe = Probe(path, c.h265 ? "hevc" : "h264");
    std::remove(path.c_str());
    EXPECT_TRUE(probe.clean) << c.file;
    EXPECT_EQ(probe.width, c.width);
    EXPECT_EQ(probe.height, c.height);
    EXPECT_EQ(probe.frames, c.frames);
}

// A video buffer that cannot exchange its storage: handlers copy into it.
class CCopyOnlyBuffer : public QVRTSP::IMediaBuffer
{
public:
    uint8_t* GetBuffer(uint32_t request, uint32_t& granted) override { return m_inner.GetBuffer(request, granted); }
    uint8_t* Reserve(uint32_t request) override { return m_inner.Reserve(request); }
    uint8_t* GetData() override { return m_inner.GetData(); }
    uint32_t GetCapacity() const override { return m_inner.GetCapacity(); }
    void Release() override { m_inner.Release(); }

private:
    MediaBuffer m_inner = MakeVideoBuffer();
};

std::unique_ptr<VideoMediaSessionPacketHandler> MakeHandler(bool h265, QVRTSP::IMediaBuffer& buffer)
{
    if (h265)
        return std::unique_ptr<VideoMediaSessionPacketHandler>(new ipcam::H265PacketHandler(&buffer));
    return std::unique_ptr<VideoMediaSessionPacketHandler>(new H264PacketHandler(&buffer));
}

// Frames reach the start of the video buffer by exchanging storage, not by
// copying: what the host gets (bytes, type, time, order, also with B
// pictures held back) must be what a copying buffer gives, and the
// exchange must really take place.
TEST_P(RecordedStream, FramesHandedOverWithoutCopyEqualCopiedFrames)
{
    const SCase& c = GetParam();
    const SRecorded rec = Prepare(ReadFile(FixturePath(c.file)), c.h265);
    CCopyOnlyBuffer copying;
    std::unique_ptr<VideoMediaSessionPacketHandler> copier = MakeHandler(c.h265, copying);
    for (const Bytes& p : rec.parameterSets)
    {
        uint32_t granted = 0;
        std::copy(p.begin(), p.end(), copying.GetBuffer(static_cast<uint32_t>(p.size()), granted));
        copier->HandlePacket(granted, 0);
    }
    const std::vector<SDelivered> copied = FeedUnits(*copier, copying, rec.units);

    // The exchanging buffer, watched for a change of its storage.
    MediaBuffer buffer = MakeVideoBuffer();
    std::unique_ptr<VideoMediaSessionPacketHandler> handler = MakeHandler(c.h265, buffer);
    HandParameterSets(*handler, buffer, rec.parameterSets);
    std::vector<SDelivered> exchanged;
    int storageChanges = 0;
    for (const SFeedUnit& unit : rec.units)
    {
        const uint8_t* before = buffer.GetData();
        std::vector<SDelivered> one = FeedUnits(*handler, buffer, {unit});
        if (buffer.GetData() != before)
            ++storageChanges;
        exchanged.insert(exchanged.end(), one.begin(), one.end());
    }
    ASSERT_EQ(exchanged.size(), copied.size());
    for (std::size_t i = 0; i < copied.size(); ++i)
    {
        EXPECT_EQ(exchanged[i].bytes, copied[i].bytes) << "frame " << i;
        EXPECT_EQ(exchanged[i].type, copied[i].type) << "frame " << i;
        EXPECT_EQ(exchanged[i].time, copied[i].time) << "frame " << i;
    }
    EXPECT_GE(storageChanges, static_cast<int>(copied.size()));
}

// With B pictures one finished frame is held back: the last one stays.
INSTANTIATE_TEST_SUITE_P(Fixtures, RecordedStream,
                         ::testing::Values(SCase{"h264_320x240.h264", false, 320, 240, 30},
                                           SCase{"h264_1920x1080_b.h264", false, 1920, 1080, 5},
                                           SCase{"h265_320x240.h265", true, 320, 240, 19}),
                         FixtureCaseName());

} // namespace
