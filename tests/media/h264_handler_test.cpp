/*
 * Drives the H.264 handler with small hand-made units and checks which frames leave it, with their
 * bytes, types, times and order. The units carry only what the handler looks at, such as slice
 * start, slice type and ids, followed by filling. Without a marker a picture is known to be
 * complete only when the next one begins, so many feeds end with a picture that stays inside the
 * handler. Parameter sets, the wait for a key frame and the reordering state all last from one
 * unit to the next, which makes the order of units part of each case.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "MediaTestSupport.h"
#include "media/live/Base64.h"
#include "media/payload/H264PacketHandler.h"

using namespace mediatest;

namespace
{

Bytes Slice(uint8_t header, uint32_t firstMb, uint32_t sliceType, uint8_t fill = 0x5A)
{
    // Begins with the three fields of a slice header: first macroblock, slice type, PPS id 0. A
    // first macroblock of 0 starts a picture, any other value continues one. The fill bytes stand
    // in for picture data.
    BitWriter w;
    w.UE(firstMb).UE(sliceType).UE(0);
    for (int i = 0; i < 6; ++i)
        w.U(8, fill);
    return w.Nal({header});
}

Bytes Sps(uint32_t widthMbsMinus1, uint32_t id = 0)
{
    BitWriter w;
    // The last flag says that no VUI follows, so this SPS carries no timing and the frame rate
    // stays at 30. The height is always (14 + 1) * 16 = 240.
    w.U(8, 66).U(8, 0).U(8, 30).UE(id).UE(0).UE(2).UE(1).U(1, 0).UE(widthMbsMinus1).UE(14).U(1, 1).U(1, 1).U(1, 0).U(1, 0);
    return w.Nal({0x67});
}

Bytes Pps(uint32_t id, uint8_t tag = 0)
{
    // The tag makes two PPS units of the same id differ in their bytes, so that a test can tell
    // which of them was kept.
    BitWriter w;
    w.UE(id).UE(0).U(8, tag);
    return w.Nal({0x68});
}

const Bytes kIdr = Slice(0x65, 0, 7);
const Bytes kP = Slice(0x41, 0, 5);

std::vector<SFeedUnit> Units(const std::vector<Bytes>& units, uint64_t time = 0)
{
    std::vector<SFeedUnit> out;
    for (const Bytes& u : units)
    {
        // setInfo stays false, so the handler gets no marker and must find the picture boundaries
        // from the slices alone.
        SFeedUnit f;
        f.bytes = u;
        f.time = time;
        out.push_back(f);
    }
    return out;
}

struct H264Fixture : ::testing::Test
{
    // Declared before the handler, which takes its address: members are built in this order and
    // destroyed in reverse.
    MediaBuffer buffer = MakeVideoBuffer();
    H264PacketHandler handler{&buffer};
    std::vector<SDelivered> Feed(const std::vector<SFeedUnit>& units) { return FeedUnits(handler, buffer, units); }
    std::vector<SDelivered> Feed(const std::vector<Bytes>& units) { return Feed(Units(units)); }
    void SetSdp(const std::vector<Bytes>& sets)
    {
        // Joined by commas, the form in which SDP lists its parameter sets.
        std::string text;
        for (const Bytes& s : sets)
            text += (text.empty() ? "" : ",") + B64(s);
        handler.SetSpropParameterSets(text.c_str(), static_cast<uint32_t>(text.size()));
    }
};

TEST_F(H264Fixture, SdpParameterSetsLeadEveryKeyFrame)
{
    SetSdp({Sps(19), Pps(0)});
    // Four pictures go in and three come out; the last P waits for a successor. The sets were
    // given once, yet stand before both key frames and not before the P.
    const auto out = Feed({kIdr, kP, kIdr, kP});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].bytes, Frame({Sps(19), Pps(0), kIdr}));
    EXPECT_EQ(out[0].type, FrameTypeI);
    EXPECT_EQ(out[1].bytes, Frame({kP}));
    EXPECT_EQ(out[1].type, FrameTypeP);
    EXPECT_EQ(out[2].bytes, Frame({Sps(19), Pps(0), kIdr}));
    EXPECT_EQ(handler.GetWidth(), 320);
    EXPECT_EQ(handler.GetHeight(), 240);
    EXPECT_EQ(handler.GetFrameRate(), 30);
}

TEST_F(H264Fixture, ParameterSetsKeptPerIdLatestWins)
{
    SetSdp({Sps(19), Pps(0, 1)});
    // An in-band PPS of another id joins every later key frame; a newer PPS
    // of a known id replaces it; an in-band SPS replaces the SDP's.
    const auto out = Feed({Pps(1, 2), kIdr, kP, Pps(0, 3), Sps(39), kIdr, kP, kIdr, kP});
    // Six pictures, the last one held back. The sets are written SPS first, then PPS by id: PPS 0
    // arrived after PPS 1 in its newer form and still goes ahead of it.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].bytes, Frame({Sps(19), Pps(0, 1), Pps(1, 2), kIdr}));
    EXPECT_EQ(out[2].bytes, Frame({Sps(39), Pps(0, 3), Pps(1, 2), kIdr}));
    EXPECT_EQ(out[4].bytes, Frame({Sps(39), Pps(0, 3), Pps(1, 2), kIdr}));
    EXPECT_EQ(handler.GetWidth(), 640);
}

TEST_F(H264Fixture, PpsSentOnceStillLeadsLaterKeyFrames)
{
    // Here the sets come only within the stream, and only once; the second key frame must still
    // carry them.
    const auto out = Feed({Sps(19), Pps(0), kIdr, kP, kIdr, kP});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].bytes, Frame({Sps(19), Pps(0), kIdr}));
}

TEST_F(H264Fixture, StreamWithoutParameterSets)
{
    const auto out = Feed({kIdr, kP});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, Frame({kIdr}));
    // With no SPS to read, the size is reported as a single macroblock, 16x16.
    EXPECT_EQ(handler.GetWidth(), 16);
    EXPECT_EQ(handler.GetHeight(), 16);
    EXPECT_EQ(handler.GetFrameRate(), 30);
}

TEST_F(H264Fixture, SliceBeforePictureStartIsDropped)
{
    // Starts at macroblock 10 while no picture is open, so there is nothing it could continue. The
    // later slice with the same start joins the key picture opened before it.
    const Bytes second = Slice(0x41, 10, 5);
    const auto out = Feed({second, kIdr, Slice(0x65, 10, 7), kP});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, Frame({kIdr, Slice(0x65, 10, 7)}));
}

TEST_F(H264Fixture, SliceTypeMapping)
{
    struct
    {
        uint32_t sliceType;
        EFrameType type;
    } const cases[] = {{0, FrameTypeP}, {2, FrameTypeI}, {3, FrameTypeP}, {4, FrameTypeI},
                       {5, FrameTypeP}, {7, FrameTypeI}, {9, FrameTypeI}, {12, FrameTypeP}};
    for (const auto& c : cases)
    {
        MediaBuffer buffer2 = MakeVideoBuffer();
        H264PacketHandler h(&buffer2);
        // The second key picture closes the slice under test, so GetFrameType then speaks of that
        // slice's frame. Types 5 to 9 mean the same as 0 to 4; 12 lies beyond both ranges and
        // counts as P. The table has no B types; type 6 is checked by the direct call below.
        FeedUnits(h, buffer2, Units({kIdr, Slice(0x41, 0, c.sliceType), kIdr}));
        EXPECT_EQ(h.GetFrameType(), c.type) << c.sliceType;
    }
    EXPECT_EQ(handler.SliceTypeToFrameType(7), FrameTypeI);
    EXPECT_EQ(handler.SliceTypeToFrameType(6), FrameTypeB);
}

TEST_F(H264Fixture, ByteStreamUnitIsDeliveredWhole)
{
    // A three-byte start code does not make a unit a byte stream, so this one is not delivered as
    // such.
    const Bytes notStart = {0x00, 0x00, 0x01, 0x65, 0x88};
    EXPECT_TRUE(Feed({notStart}).empty());
    const Bytes au = Frame({Sps(19), Pps(0), kIdr});
    auto units = Units({au}, 5000);
    // A unit that brings its own four-byte start codes leaves in the same call, without waiting
    // for the next picture.
    const auto out = Feed(units);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, au);
    EXPECT_EQ(out[0].type, FrameTypeI);
    EXPECT_EQ(out[0].time, 5000u);  // its own time, not the last frame's
    EXPECT_EQ(handler.GetWidth(), 320);
    units = Units({Frame({kP})}, 5040);
    const auto next = Feed(units);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].type, FrameTypeP);
    EXPECT_EQ(next[0].time, 5040u);
}

TEST_F(H264Fixture, SeiGoesToUserData)
{
    MediaBuffer userData("Userdata Buffer", 256, 0x10000, 256u);
    uint32_t granted = 0;
    userData.GetBuffer(256, granted);
    handler.SetUserDataBuffer(&userData);
    Bytes sei(300, 0x22);
    sei[0] = 0x06;
    EXPECT_TRUE(Feed({sei}).empty());
    EXPECT_TRUE(handler.HasUserData());
    // The unit's 300 bytes are more than the 256 there at first, so the buffer has to grow before
    // the copy.
    EXPECT_EQ(userData.GetCapacity(), 556u);
    EXPECT_TRUE(std::equal(sei.begin(), sei.end(), userData.GetData()));
    Feed({kIdr});
    // The next unit takes the flag back, so user data has to be fetched before another packet is
    // handled.
    EXPECT_FALSE(handler.HasUserData());
}

TEST_F(H264Fixture, ReorderingHoldsOneFrame)
{
    // I0 P3 B1 B2 P6 B4 B5
    const struct
    {
        uint32_t type;
        uint64_t time;
    } pics[] = {{7, 0}, {5, 120}, {6, 40}, {6, 80}, {5, 240}, {6, 160}, {6, 200}, {5, 360}, {5, 400}};
    std::vector<SFeedUnit> units;
    for (const auto& p : pics)
    {
        SFeedUnit u;
        u.bytes = Slice(p.type == 7 ? 0x65 : 0x41, 0, p.type);
        u.time = p.time;
        units.push_back(u);
    }
    // Nothing is held until the first B picture shows that the stream is reordered, so 120 still
    // leaves ahead of 40. From then on a finished P waits while B pictures pass: 240 is held, 160
    // and 200 go out, and the next finished P, 360, releases it. 360 is then held and 400 is still
    // open, so neither appears.
    const auto out = Feed(units);
    std::vector<uint64_t> times;
    for (const auto& d : out)
        times.push_back(d.time);
    EXPECT_EQ(times, (std::vector<uint64_t>{0, 120, 40, 80, 160, 200, 240}));
    EXPECT_TRUE(handler.IsReordering());
}

TEST_F(H264Fixture, MarkerClosesAccessUnit)
{
    std::vector<SFeedUnit> units = Units({kIdr, Slice(0x65, 30, 7), kP});
    for (auto& u : units)
        u.setInfo = true;
    // The marker sits on the second slice: the first must not close the picture, and the second
    // delivers it at once, with no need for the P behind it.
    units[1].info.endOfFrame = true;
    units[2].info.endOfFrame = true;
    units[2].time = 40;
    const auto out = Feed(units);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, Frame({kIdr, Slice(0x65, 30, 7)}));
    EXPECT_EQ(out[1].bytes, Frame({kP}));  // the last picture is not kept back
    EXPECT_EQ(out[1].time, 40u);
}

TEST_F(H264Fixture, MarkerOnTrailingUnitClosesAccessUnit)
{
    std::vector<SFeedUnit> units = Units({kIdr, Bytes{0x0C, 0xFF, 0xFF}});  // filler data carries the marker
    // The filler unit itself is not part of the delivered frame, but its marker still ends the
    // picture.
    units[1].setInfo = true;
    units[1].info.endOfFrame = true;
    const auto out = Feed(units);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, Frame({kIdr}));
}

// A server that leaves the marker off the last unit of the picture before
// its first key frame: that picture is finished by the key picture's start,
// yet it began before the key picture and never leaves; the key frame is the
// first frame handed over. A stream joined among B pictures reaches the same
// place through the reordering hold. Units carry their marker as given.
TEST_F(H264Fixture, PictureBeforeTheFirstKeyPictureNeverLeaves)
{
    // Header 0x01 has reference bits of 0: a slice that no other picture refers to.
    const Bytes kB = Slice(0x01, 0, 6);
    const struct
    {
        const char* name;
        std::vector<std::pair<Bytes, bool>> units;  // unit, marker
        std::vector<EFrameType> types;
    } cases[] = {
        {"marker-less P", {{kP, false}, {kIdr, true}, {kP, true}}, {FrameTypeI, FrameTypeP}},
        {"two slices, no marker", {{kP, false}, {Slice(0x41, 30, 5), false}, {kIdr, true}, {kP, true}},
         {FrameTypeI, FrameTypeP}},
        {"B pictures held", {{kP, true}, {kB, true}, {kB, true}, {kIdr, true}, {kP, true}, {kB, true}, {kP, true}},
         {FrameTypeI, FrameTypeP, FrameTypeB}},
        {"B held, no marker", {{kB, false}, {kB, false}, {kIdr, false}, {kP, false}, {kB, false}, {kP, false}},
         {FrameTypeI, FrameTypeP}},
    };
    for (const auto& c : cases)
    {
        // A new buffer and handler for each case, since the wait for a key frame and the
        // reordering state would otherwise carry over.
        MediaBuffer b = MakeVideoBuffer();
        H264PacketHandler h(&b);
        std::vector<SFeedUnit> units;
        uint64_t t = 0;
        for (const auto& u : c.units)
        {
            SFeedUnit f;
            f.bytes = u.first;
            // Every unit is 40 later than the one before, even the second slice of one picture;
            // these units have no unit time set, and picture limits come from slice starts and
            // markers.
            f.time = t += 40;
            f.setInfo = true;
            f.info.endOfFrame = u.second;
            units.push_back(f);
        }
        const auto out = FeedUnits(h, b, units);
        std::vector<EFrameType> types;
        for (const auto& d : out)
            types.push_back(d.type);
        EXPECT_EQ(types, c.types) << c.name;
        ASSERT_FALSE(out.empty()) << c.name;
        EXPECT_EQ(out[0].bytes, Frame({kIdr})) << c.name;
    }
}

TEST_F(H264Fixture, ByteStreamKeyFrameDoesNotReleaseAnEarlierPicture)
{
    // A picture begun from single units before a key frame that came as a
    // byte-stream unit of its own: the earlier picture stays unseen.
    std::vector<SFeedUnit> units = Units({kP, Frame({kIdr}), kP, kP});
    // The first P is still open when the byte-stream key frame goes out. The second P ends it, and
    // although the handler is synced by then, it must not leave; the third P ends the second,
    // which does.
    const auto out = Feed(units);
    std::vector<EFrameType> types;
    for (const auto& d : out)
        types.push_back(d.type);
    EXPECT_EQ(types, (std::vector<EFrameType>{FrameTypeI, FrameTypeP}));
    // Before any key frame a byte-stream P picture is not handed over, nor
    // one that overtakes the key picture still being built.
    MediaBuffer b = MakeVideoBuffer();
    H264PacketHandler h(&b);
    EXPECT_TRUE(FeedUnits(h, b, Units({Frame({kP}), Frame({kP})})).empty());
    // The byte-stream P comes while the key picture is still open and is not handed over. The last
    // P then closes the key picture, which leaves as the only frame.
    const auto overtaken = FeedUnits(h, b, Units({kIdr, Frame({kP}), kP}));
    ASSERT_EQ(overtaken.size(), 1u);
    EXPECT_EQ(overtaken[0].bytes, Frame({kIdr}));
}

TEST_F(H264Fixture, NothingLeavesAfterTheFirstKeyPictureWasLost)
{
    std::vector<SFeedUnit> units = Units({kIdr, Slice(0x65, 30, 7), kP, kP, kIdr, kP});
    units[1].setInfo = true;
    // The damaged second slice takes the whole first key picture with it. The two P pictures have
    // nothing to build on and stay back until the second key picture, closed by the last P.
    units[1].info.truncated = true;
    const auto out = Feed(units);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, Frame({kIdr}));
    EXPECT_EQ(out[0].type, FrameTypeI);
}

TEST_F(H264Fixture, LostFirstSliceDoesNotMergePictures)
{
    std::vector<SFeedUnit> units = Units({kIdr, Slice(0x65, 30, 7), Slice(0x41, 30, 5), kP});
    for (std::size_t i = 0; i < units.size(); ++i)
    {
        units[i].setInfo = true;
        units[i].info.hasUnitTime = true;
        // The first two units share time 0, the others get 80000 and 120000. The third begins at
        // macroblock 30, so only its different time shows that it is no further slice of the key
        // picture.
        units[i].info.unitTimeUs = i < 2 ? 0 : static_cast<int64_t>(i) * 40000;
    }
    const auto out = Feed(units);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, Frame({kIdr, Slice(0x65, 30, 7)}));
    EXPECT_TRUE(handler.HasCurrentFrame());  // the P picture that followed
}

TEST_F(H264Fixture, TruncatedUnitDropsItsPicture)
{
    std::vector<SFeedUnit> units = Units({kIdr, kP, Slice(0x41, 30, 5), kIdr, kP});
    units[2].setInfo = true;
    // Damages the second slice of the P picture. The first slice was sound, but the picture is
    // dropped as a whole; the next key frame closes nothing that may leave and is itself delivered
    // later.
    units[2].info.truncated = true;
    const auto out = Feed(units);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type, FrameTypeI);
    EXPECT_EQ(out[1].type, FrameTypeI);  // the damaged P picture never leaves
}

TEST_F(H264Fixture, UnitLongerThanBufferIsDropped)
{
    uint32_t granted = 0;
    buffer.GetBuffer(100, granted);
    std::copy(kIdr.begin(), kIdr.end(), buffer.GetData());
    // A length one past the capacity cannot be in the buffer, so the unit is refused before any
    // picture is opened.
    EXPECT_EQ(handler.HandlePacket(buffer.GetCapacity() + 1, 0), 0u);
    EXPECT_FALSE(handler.HasCurrentFrame());
    // 1920 * 1080 * 0.225 is 466560. The same ratio gives only 17280 for 320x240, so there the
    // result is the lower bound of 0x40000.
    EXPECT_EQ(handler.EstimateBufferSize(1920, 1080), 466560u);
    EXPECT_EQ(handler.EstimateBufferSize(320, 240), 0x40000u);
}

TEST_F(H264Fixture, ConsecutiveKeyFramesReuseFrame)
{
    Feed({kIdr, kIdr});
    // The second key picture of the earlier call is still open; this one closes it, so one frame
    // comes out.
    EXPECT_EQ(Feed({kIdr}).size(), 1u);
}

TEST_F(H264Fixture, MalformedUnitsEndClean)
{
    // Units cut right after their header, ids made only of zero bits, a start code with nothing
    // behind it, and plain zeros. None may yield a frame or leave a parameter set in the lists.
    const std::vector<Bytes> bad = {{0x65}, {0x41, 0x00}, {0x67}, {0x68, 0x00, 0x00, 0x00}, {0x00},
                                    {0x00, 0x00, 0x00, 0x01}, {0x06}, Bytes(40, 0x00)};
    EXPECT_TRUE(Feed(bad).empty());
    EXPECT_TRUE(handler.GetSpsList().empty());
    EXPECT_TRUE(handler.GetPpsList().empty());
    // Empty entries and characters outside the Base64 alphabet must not end up as parameter sets
    // either.
    const std::string junk = "!!,,@@";
    handler.SetSpropParameterSets(junk.c_str(), static_cast<uint32_t>(junk.size()));
    EXPECT_TRUE(handler.GetSdpParameterSets().empty());
}

} // namespace
