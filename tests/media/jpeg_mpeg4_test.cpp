/*
 * Checks how JPEG and MPEG-4 packet handlers turn whole frames into delivered frames, and which
 * size and rate they report. Helper functions build tiny JPEG and MPEG-4 byte sequences, and each
 * unit fed holds one complete frame. The JPEG tests expect the frame back unchanged. The MPEG-4
 * tests first give the handler a configuration as hex text, or let it take one from the stream,
 * and then check that it is put in front of intra frames. The last test runs a recorded stream
 * through the handler and, if the tools are installed, has the result decoded.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "MediaTestSupport.h"
#include "foundation/util/StringUtil.h"
#include "media/payload/JpegPacketHandler.h"
#include "media/payload/Mpeg4PacketHandler.h"
#include "media/payload/Mpeg4VolParser.h"

using namespace mediatest;

namespace
{

Bytes Jfif(uint8_t sofMarker, uint16_t width, uint16_t height)
{
    // The start marker and the 18-byte APP0 segment fill 20 bytes, so the frame header with the
    // size begins at offset 20.
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0, 0, 1, 0, 1, 0, 0};
    // Height comes before width, high byte first: 704 x 576 is stored as 02 40 02 C0. The
    // component entries counted by the length 0x11 are left out, as they come after the size.
    const Bytes sof = {0xFF, sofMarker, 0x00, 0x11, 0x08, static_cast<uint8_t>(height >> 8),
                       static_cast<uint8_t>(height), static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
                       0x03};
    b.insert(b.end(), sof.begin(), sof.end());
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

SFeedUnit Unit(const Bytes& bytes, uint64_t time = 0)
{
    SFeedUnit u;
    u.bytes = bytes;
    u.time = time;
    return u;
}

TEST(JpegPacketHandler, PictureSizeTable)
{
    struct SCase
    {
        const char* name;
        Bytes frame;
        int32_t width, height;
    };
    Bytes notSoi = Jfif(0xC0, 640, 480);
    // Turns the start-of-image marker FF D8 into FF D9.
    notSoi[1] = 0xD9;
    Bytes exactly12 = Jfif(0xC0, 640, 480);
    // Cuts inside the APP0 segment, before the frame header at offset 20.
    exactly12.resize(12);
    const SCase cases[] = {
        {"baseline", Jfif(0xC0, 704, 576), 704, 576},
        {"progressive is not read", Jfif(0xC2, 704, 576), -1, -1},
        {"no start of image", notSoi, -1, -1},
        {"12 bytes", exactly12, -1, -1},
    };
    for (const SCase& c : cases)
    {
        MediaBuffer buffer = MakeVideoBuffer();
        JpegPacketHandler handler(&buffer);
        const auto out = FeedUnits(handler, buffer, {Unit(c.frame, 77)});
        ASSERT_EQ(out.size(), 1u) << c.name;
        // The frame passes through unchanged even when its size cannot be read. An unreadable size
        // shows as -1 and does not hold the picture back.
        EXPECT_EQ(out[0].bytes, c.frame) << c.name;
        EXPECT_EQ(out[0].type, FrameTypeI) << c.name;
        EXPECT_EQ(out[0].time, 77u) << c.name;
        EXPECT_EQ(handler.GetWidth(), c.width) << c.name;
        EXPECT_EQ(handler.GetHeight(), c.height) << c.name;
        EXPECT_EQ(handler.GetFrameRate(), 30) << c.name;
    }
}

TEST(JpegPacketHandler, RecordedFrameAndTruncation)
{
    const Bytes jpeg = ReadFile(FixturePath("jpeg_0.jpg"));
    ASSERT_FALSE(jpeg.empty());
    MediaBuffer buffer = MakeVideoBuffer();
    JpegPacketHandler handler(&buffer);
    SFeedUnit cut = Unit(jpeg);
    cut.setInfo = true;
    cut.info.truncated = true;
    // A frame marked as truncated is dropped whole. The same handler must then still deliver the
    // complete one.
    EXPECT_TRUE(FeedUnits(handler, buffer, {cut}).empty());
    const auto out = FeedUnits(handler, buffer, {Unit(jpeg)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(handler.GetWidth(), 320);
    EXPECT_EQ(handler.GetHeight(), 240);
    // 1920 x 1080 at 0.3 byte per pixel gives 622080. At that ratio 100 x 100 would need just
    // 3000, so the second result shows a minimum of 76800.
    EXPECT_EQ(handler.EstimateBufferSize(1920, 1080), 622080u);
    EXPECT_EQ(handler.EstimateBufferSize(100, 100), 76800u);
}

// VOL header: 25 ticks per second, fixed increment 1, given size.
Bytes Vol(uint32_t width, uint32_t height, uint32_t typeIndication = 1, uint32_t shape = 0)
{
    BitWriter w;
    w.U(32, 0x00000120).U(1, 0).U(8, typeIndication).U(1, 0).U(4, 1).U(1, 0).U(2, shape);
    // The tick increment is written in 5 bits because a resolution of 25 needs values up to 24.
    // The rate is 25 ticks / 1 = 25 frames per second.
    w.U(1, 1).U(16, 25).U(1, 1).U(1, 1).U(5, 1);
    // Width and height are written for the rectangular shape 0 only, with marker bits around them.
    // Other shapes leave a header that has a rate but no size.
    if (shape == 0)
        w.U(1, 1).U(13, width).U(1, 1).U(13, height).U(1, 1);
    w.U(1, 0);
    while (w.Raw().size() % 1)
        w.U(1, 0);
    Bytes b = w.Raw();
    b.resize(b.size() + 1, 0);  // byte align
    return b;
}

Bytes Vop(uint8_t headerByte)
{
    // The top two bits of the byte after the start code are the picture type: 0x10 is 00 for I,
    // and 0x50 is 01 for P. The bytes behind it are filler.
    return {0x00, 0x00, 0x01, 0xB6, headerByte, 0x11, 0x22, 0x33, 0x44};
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string Hex(const Bytes& b)
{
    std::string s;
    // Room for two digits and the terminating zero that snprintf writes.
    char two[3];
    for (uint8_t x : b)
    {
        std::snprintf(two, sizeof(two), "%02x", x);
        s += two;
    }
    return s;
}

struct Mpeg4Fixture : ::testing::Test
{
    // Declared before the handler, which keeps a pointer to it.
    MediaBuffer buffer = MakeVideoBuffer();
    Mpeg4PacketHandler handler{&buffer};
    std::vector<SDelivered> Feed(const Bytes& frame) { return FeedUnits(handler, buffer, {Unit(frame, 40)}); }
    // Passes the bytes as hex text, the form in which an SDP description carries them.
    void Config(const Bytes& config)
    {
        const std::string hex = Hex(config);
        handler.SetConfigFromHex(hex.c_str(), static_cast<uint32_t>(hex.size()));
    }
};

const Bytes kVos = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x09};
const Bytes kIVop = Vop(0x10);
const Bytes kPVop = Vop(0x50);
const Bytes kGov = {0x00, 0x00, 0x01, 0xB3, 0x00, 0x10, 0x07};

TEST_F(Mpeg4Fixture, IntraVopGetsConfigurationInFront)
{
    const Bytes config = Cat({kVos, Vol(352, 288)});
    Config(config);
    auto out = Feed(kIVop);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, Cat({config, kIVop}));
    EXPECT_EQ(out[0].type, FrameTypeI);
    EXPECT_EQ(handler.GetWidth(), 352);
    EXPECT_EQ(handler.GetHeight(), 288);
    EXPECT_EQ(handler.GetFrameRate(), 25);
    // A P frame gets no configuration in front, and the size learned earlier stays valid.
    out = Feed(kPVop);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, kPVop);
    EXPECT_EQ(out[0].type, FrameTypeP);
    EXPECT_EQ(handler.GetWidth(), 352);
}

TEST_F(Mpeg4Fixture, VolLedKeyFrameCarriesVolTwice)
{
    const Bytes frame = Cat({Vol(176, 144), kIVop});
    const auto out = Feed(frame);
    ASSERT_EQ(out.size(), 1u);
    // No configuration was set, so the added VOL can only come from the frame itself: it is stored
    // and then put in front of the frame that already contains it.
    EXPECT_EQ(out[0].bytes, Cat({Vol(176, 144), Vol(176, 144), kIVop}));
    EXPECT_EQ(handler.GetWidth(), 176);
}

TEST_F(Mpeg4Fixture, GroupOfVopNeedsIntraAndConfig)
{
    EXPECT_TRUE(Feed(Cat({kGov, kIVop})).empty());  // nothing stored yet
    Config(Cat({kVos, Vol(320, 240)}));
    const auto out = Feed(Cat({kGov, kIVop}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, Cat({kVos, Vol(320, 240), kGov, kIVop}));
    EXPECT_EQ(out[0].type, FrameTypeI);
    // A stored configuration is not enough: a group header followed by a P picture is still
    // dropped.
    EXPECT_TRUE(Feed(Cat({kGov, kPVop})).empty());
}

TEST_F(Mpeg4Fixture, SequenceWithoutVopReplacesConfig)
{
    Bytes vos = Cat({kVos, Vol(320, 240)});
    // The padding byte 0x55 forms no start code, so the unit holds no picture. All 1100 bytes,
    // padding included, become the configuration.
    vos.resize(1100, 0x55);
    EXPECT_TRUE(Feed(vos).empty());
    EXPECT_EQ(handler.GetConfig(), vos);
}

TEST_F(Mpeg4Fixture, SyncedOnlyOnIntraVop)
{
    // A sequence led P-VOP does not start the stream.
    EXPECT_TRUE(Feed(Cat({kVos, Vol(320, 240), kPVop})).empty());
    EXPECT_FALSE(handler.IsSynced());
    EXPECT_EQ(Feed(Cat({kVos, Vol(320, 240), kIVop})).size(), 1u);
    EXPECT_TRUE(handler.IsSynced());
}

TEST_F(Mpeg4Fixture, VolFormatTable)
{
    struct SCase
    {
        const char* name;
        Bytes vol;
        int32_t width, height, rate;
    };
    // Without a VOL the defaults 640 x 480 at 30 apply. Type 18 yields neither size nor rate.
    // Shape 1 has no size fields, but its rate stands earlier in the header and is still read.
    const SCase cases[] = {
        {"no vol", Bytes{}, 640, 480, 30},
        {"fine granularity scalable", Vol(320, 240, 18), 0, 0, -1},
        {"binary shape keeps rate", Vol(320, 240, 1, 1), 0, 0, 25},
    };
    for (const SCase& c : cases)
    {
        MediaBuffer b = MakeVideoBuffer();
        Mpeg4PacketHandler h(&b);
        if (!c.vol.empty())
        {
            const std::string hex = Hex(Cat({kVos, c.vol}));
            h.SetConfigFromHex(hex.c_str(), static_cast<uint32_t>(hex.size()));
        }
        else
        {
            // The sequence header alone still gives the handler a configuration, one that has no
            // VOL in it.
            const std::string hex = Hex(kVos);
            h.SetConfigFromHex(hex.c_str(), static_cast<uint32_t>(hex.size()));
        }
        ASSERT_EQ(FeedUnits(h, b, {Unit(kIVop)}).size(), 1u) << c.name;
        EXPECT_EQ(h.GetWidth(), c.width) << c.name;
        EXPECT_EQ(h.GetHeight(), c.height) << c.name;
        EXPECT_EQ(h.GetFrameRate(), c.rate) << c.name;
    }
}

TEST_F(Mpeg4Fixture, UserDataAndHex)
{
    MediaBuffer userData("Userdata Buffer", 256, 0x10000, 256u);
    handler.SetUserDataBuffer(&userData);
    const Bytes ud = {0x00, 0x00, 0x01, 0xB2, 'x', 'y'};
    EXPECT_TRUE(Feed(ud).empty());
    EXPECT_TRUE(handler.HasUserData());
    // The copy keeps the four-byte start code in front of the text.
    EXPECT_TRUE(std::equal(ud.begin(), ud.end(), userData.GetData()));
    // Both letter cases are accepted, and the fifth digit has no partner, so it is dropped: 0A 1b
    // 2 becomes two bytes.
    handler.SetConfigFromHex("0A1b2", 5);
    EXPECT_EQ(handler.GetConfig(), (Bytes{0x0A, 0x1B}));
    EXPECT_EQ(handler.GetConfigSize(), 2u);
    EXPECT_EQ(HexDigitValue('f'), 15u);
    EXPECT_EQ(HexDigitValue('F'), 15u);
    EXPECT_EQ(HexDigitValue('9'), 9u);
    // The top two bits of 0xC0 are 11, the S picture type.
    EXPECT_EQ(handler.SliceTypeToFrameType(0xC0), FrameTypeS);
    // 1920 x 1080 at 0.375 byte per pixel, more than the JPEG handler asks for.
    EXPECT_EQ(handler.EstimateBufferSize(1920, 1080), 777600u);
}

TEST_F(Mpeg4Fixture, FindUserDataStartFindsLastOne)
{
    const Bytes frame = Cat({Bytes{0x00, 0x00, 0x01, 0xB2, 'a'}, kIVop, Bytes{0x00, 0x00, 0x01, 0xB2}});
    uint32_t granted = 0;
    // Fills the buffer directly, because the search reads the handler's buffer and takes just a
    // length.
    std::copy(frame.begin(), frame.end(), buffer.GetBuffer(static_cast<uint32_t>(frame.size()), granted));
    // The result is the offset of the 0xB2 byte, not of the zeros before it. The last code starts
    // at 14, so the answer is 17 of 18 bytes. With 9 bytes the first code is found at 3, and 3
    // bytes hold no full code, which gives 0.
    EXPECT_EQ(handler.FindUserDataStart(static_cast<uint32_t>(frame.size())), frame.size() - 1);
    EXPECT_EQ(handler.FindUserDataStart(9), 3u);
    EXPECT_EQ(handler.FindUserDataStart(3), 0u);
}

TEST_F(Mpeg4Fixture, MalformedFramesEndClean)
{
    // With a configuration stored, a missing one cannot be the reason why these frames are
    // dropped.
    Config(Cat({kVos, Vol(320, 240)}));
    const std::vector<Bytes> bad = {{}, {0x00}, {0x00, 0x00, 0x01}, {0x00, 0x00, 0x01, 0xB6},
                                    {0x00, 0x00, 0x02, 0xB6, 0x00}, {0x00, 0x00, 0x01, 0x40, 0x00},
                                    {0x00, 0x00, 0x01, 0xB3, 0x00, 0x00, 0x01, 0xB6}, {0x00, 0x00, 0x01, 0x20}};
    for (const Bytes& b : bad)
        EXPECT_TRUE(Feed(b).empty());
}

// Cuts an elementary stream into frames as the RTP layer delivers them:
// the headers before a VOP travel with it.
std::vector<Bytes> SplitMpeg4Frames(const Bytes& es)
{
    std::vector<Bytes> frames;
    Bytes current;
    bool hasVop = false;
    for (std::size_t i = 0; i < es.size(); ++i)
    {
        const bool start = i + 3 < es.size() && es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1;
        // The cut must come before the flag is set below. In the other order, the first VOP would
        // be split from its own headers. Example: VOS VOL VOP GOV VOP becomes two frames, VOS VOL
        // VOP and GOV VOP.
        if (start && hasVop)
        {
            frames.push_back(current);
            current.clear();
            hasVop = false;
        }
        if (start && es[i + 3] == 0xB6)
            hasVop = true;
        current.push_back(es[i]);
    }
    if (!current.empty())
        frames.push_back(current);
    return frames;
}

TEST(Mpeg4Recorded, HandlerOutputDecodes)
{
    const Bytes es = ReadFile(FixturePath("mpeg4_320x240.m4v"));
    ASSERT_FALSE(es.empty());
    const std::vector<Bytes> frames = SplitMpeg4Frames(es);
    ASSERT_EQ(frames.size(), 20u);
    // The SDP config: the headers up to the first group of VOP.
    const Bytes& first = frames[0];
    std::size_t gov = 0;
    // Adding 3 to the index, not subtracting it from the size, avoids unsigned wrap-around for a
    // very short frame.
    for (std::size_t i = 0; i + 3 < first.size(); ++i)
        if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 1 && first[i + 3] == 0xB3)
        {
            gov = i;
            break;
        }
    // Zero means that no group header was found or that nothing stands before it. Either way there
    // would be no configuration to pass on.
    ASSERT_GT(gov, 0u);
    MediaBuffer buffer = MakeVideoBuffer();
    Mpeg4PacketHandler handler(&buffer);
    const std::string hex = Hex(Bytes(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(gov)));
    handler.SetConfigFromHex(hex.c_str(), static_cast<uint32_t>(hex.size()));
    std::vector<SFeedUnit> units;
    for (const Bytes& f : frames)
        units.push_back(Unit(f));
    const auto out = FeedUnits(handler, buffer, units);
    ASSERT_EQ(out.size(), 20u);
    EXPECT_EQ(handler.GetWidth(), 320);
    EXPECT_EQ(handler.GetHeight(), 240);
    // From the second key frame on, the headers come only from the config.
    Bytes joined;
    // Frame 10 is the second key frame. Starting there means that a decoder can open the file only
    // if the handler added the headers, and 20 - 10 leaves the 10 frames expected below.
    for (std::size_t i = 10; i < out.size(); ++i)
        joined.insert(joined.end(), out[i].bytes.begin(), out[i].bytes.end());
    EXPECT_EQ(out[10].type, FrameTypeI);
    // Everything that needs no outside tool has been checked by this point, so a skip loses just
    // the decoding part.
    if (!HaveTool("ffprobe") || !HaveTool("ffmpeg"))
        GTEST_SKIP() << "ffprobe/ffmpeg not installed";
    // The process id keeps test runs at the same time from writing to one file.
    const std::string path = "/tmp/c3_payload_" + std::to_string(getpid()) + ".m4v";
    ASSERT_TRUE(WriteFile(path, joined));
    const SProbe probe = Probe(path, "m4v");
    // Removed before the checks, so a failed one leaves no file behind.
    std::remove(path.c_str());
    EXPECT_TRUE(probe.clean);
    EXPECT_EQ(probe.width, 320);
    EXPECT_EQ(probe.height, 240);
    EXPECT_EQ(probe.frames, 10);
}

} // namespace
