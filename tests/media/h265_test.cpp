/*
 * Checks an H.265 parameter set parser directly and, through a packet handler, which pictures
 * leave a stream, with which bytes and which frame type. Small bit writers build VPS, SPS, PPS and
 * slice units field by field, so a test can spoil one value and leave the rest valid. Parser tests
 * pass those bytes to the Parse calls and read back the stored record or a negative result.
 * Handler tests feed a list of units to a handler that shares a MediaBuffer with the test, then
 * compare the delivered frames with expected ones. Unit order matters: a key picture needs its SPS
 * and PPS first, and in the plain feeds a later picture pushes the earlier one out.
 */
#include <gtest/gtest.h>

#include "MediaTestSupport.h"
#include "media/payload/H265PacketHandler.h"
#include "media/payload/H265ParameterSetParser.h"

using namespace mediatest;

namespace
{

// Writes 2+1+5+32+4+43+1+8 = 96 bits, exactly 12 bytes, which is the length of this structure when
// there are no sub-layers. A changed width here would shift every later field of both the VPS and
// the SPS.
void ProfileTierLevel(BitWriter& w)
{
    w.U(2, 0).U(1, 0).U(5, 1).U(32, 0x60000000u).U(4, 0).U(43, 0).U(1, 0).U(8, 93);
}

struct SVps
{
    uint32_t id = 0;
    uint32_t maxSubLayersMinus1 = 0;
    uint32_t numLayerSetsMinus1 = 0;
    bool timing = true;
    // The frame rate is scale divided by units, so 25 / 1 gives 25 frames per second.
    uint32_t units = 1, scale = 25;
};

Bytes Vps(const SVps& v)
{
    BitWriter w;
    w.U(4, v.id).U(2, 3).U(6, 0).U(3, v.maxSubLayersMinus1).U(1, 1).U(16, 0xFFFF);
    // H.265 allows at most 6 here. The value 7 is written just to be refused, so no profile data
    // follows it.
    if (v.maxSubLayersMinus1 <= 6)
        ProfileTierLevel(w);
    w.U(1, 1).UE(4).UE(0).UE(0);
    w.U(6, 0).UE(v.numLayerSetsMinus1);
    // One flag per extra layer set, because the highest layer id written above is 0. A count of
    // 1024 really gets its 1024 flags, so its refusal cannot be put down to missing flags. The
    // limit of 2000 bounds the loop for larger counts.
    for (uint32_t i = 1; i <= v.numLayerSetsMinus1 && i < 2000; ++i)
        w.U(1, 1);
    w.U(1, v.timing ? 1 : 0);
    if (v.timing)
        w.U(32, v.units).U(32, v.scale).U(1, 0);
    w.U(1, 0);
    // The first header byte is the unit type shifted left by one: 32 gives 0x40 for a VPS, as 33
    // gives 0x42 for an SPS and 34 gives 0x44 for a PPS.
    return w.Nal({0x40, 0x01});
}

struct SSps
{
    uint32_t id = 0;
    uint32_t width = 320, height = 240;
    bool window = false;
    // The coding tree block size is 2 to the power (minCbMinus3 + 3 + diffMaxMin). The defaults
    // give 2^5 = 32, a difference of 3 gives 64, and 4 gives 128, which is above the H.265 maximum
    // of 64.
    uint32_t minCbMinus3 = 0, diffMaxMin = 2;
    uint32_t stRpsCount = 1;
    uint32_t vuiUnits = 0;
    uint8_t tag = 0;  // unused trailing data to tell versions apart
};

Bytes Sps(const SSps& s)
{
    BitWriter w;
    w.U(4, 0).U(3, 0).U(1, 1);
    ProfileTierLevel(w);
    w.UE(s.id).UE(1).UE(s.width).UE(s.height).U(1, s.window ? 1 : 0);
    // The offsets count chroma units. With 4:2:0 video, a bottom offset of 4 hides 8 luma rows, so
    // 1080 coded rows would show as 1072.
    if (s.window)
        w.UE(0).UE(0).UE(0).UE(4);
    w.UE(0).UE(0).UE(4).U(1, 1).UE(4).UE(0).UE(0);
    w.UE(s.minCbMinus3).UE(s.diffMaxMin).UE(0).UE(3).UE(1).UE(1);
    w.U(1, 0).U(1, 0).U(1, 1).U(1, 0);
    w.UE(s.stRpsCount);
    // Each set names one earlier picture. The prediction flag is left out of set 0, which has no
    // set before it to predict from. A count of 65 writes all 65 sets, so the count itself is what
    // is out of range.
    for (uint32_t i = 0; i < s.stRpsCount && i < 100; ++i)
    {
        if (i != 0)
            w.U(1, 0);
        w.UE(1).UE(0).UE(0).U(1, 1);
    }
    w.U(1, 0).U(1, 1).U(1, 1);
    if (s.vuiUnits)
    {
        w.U(1, 1);
        w.U(1, 0).U(1, 0).U(1, 0).U(1, 0).U(3, 0).U(1, 0).U(1, 1).U(32, s.vuiUnits).U(32, 50).U(1, 0);
    }
    else
        w.U(1, 0);
    w.U(8, s.tag);
    return w.Nal({0x42, 0x01});
}

Bytes Pps(uint32_t id, uint32_t extraBits = 0, uint32_t spsId = 0, bool dependent = false)
{
    BitWriter w;
    // extraBits announces how many bits a slice header carries ahead of its slice type. A Slice
    // built for this PPS must be given the same number. The last byte is filler.
    w.UE(id).UE(spsId).U(1, dependent ? 1 : 0).U(1, 0).U(3, extraBits).U(8, 0xA5);
    return w.Nal({0x44, 0x01});
}

// A first slice segment: type 19 IDR, 1 TRAIL_R, 21 CRA.
Bytes Slice(uint32_t nalType, bool first, uint32_t sliceType, uint32_t extraBits = 0, uint32_t address = 0,
            uint32_t addressBits = 0)
{
    // Types 16 to 23 are the random access range and carry one more flag after the first bit. The
    // slice names PPS 0, and no dependent-slice flag is written, so it fits a PPS with dependent
    // left false. The address is written just for later segments, and its width has to match what
    // the parser derives from the SPS.
    BitWriter w;
    w.U(1, first ? 1 : 0);
    if (nalType >= 16 && nalType <= 23)
        w.U(1, 0);
    w.UE(0);
    if (!first)
        w.U(addressBits, address);
    w.U(extraBits, 0).UE(sliceType).U(16, 0xBEEF);
    return w.Nal({static_cast<uint8_t>(nalType << 1), 0x01});
}

TEST(H265ParameterSetParser, VpsFrameRate)
{
    H265ParameterSetParser p;
    const Bytes vps = Vps(SVps());
    EXPECT_EQ(p.ParseVps(vps.data(), static_cast<uint32_t>(vps.size())), 0);
    EXPECT_EQ(p.m_frameRate, 25u);
    EXPECT_TRUE(p.m_frameRateKnown);
    SVps noTicks;
    // A rate cannot be derived from zero units, so the parser keeps its default of 30 and reports
    // the rate as not known.
    noTicks.units = 0;
    noTicks.id = 3;
    H265ParameterSetParser q;
    const Bytes vps2 = Vps(noTicks);
    EXPECT_EQ(q.ParseVps(vps2.data(), static_cast<uint32_t>(vps2.size())), 3);
    EXPECT_EQ(q.m_frameRate, 30u);
    EXPECT_FALSE(q.m_frameRateKnown);
    EXPECT_TRUE(q.HasVps(3));
    EXPECT_FALSE(q.HasVps(0));
}

TEST(H265ParameterSetParser, PictureSizesAndSliceAddressBits)
{
    H265ParameterSetParser p;
    SSps s;
    s.width = 1920;
    s.height = 1080;
    s.window = true;
    s.diffMaxMin = 3;
    const Bytes sps = Sps(s);
    ASSERT_EQ(p.ParseSps(sps.data(), static_cast<uint32_t>(sps.size())), 0);
    // With 64-sample blocks, 1920 / 64 = 30 columns and 1080 / 64 = 16.9 rounds up to 17 rows,
    // which makes 510 blocks. Chroma is half as wide, 960 samples.
    const H265PictureSizes& sz = p.GetSps(0)->sizes;
    EXPECT_EQ(sz.CtbSizeY, 64u);
    EXPECT_EQ(sz.PicWidthInCtbsY, 30u);
    EXPECT_EQ(sz.PicHeightInCtbsY, 17u);
    EXPECT_EQ(sz.PicSizeInCtbsY, 510u);
    EXPECT_EQ(sz.PicWidthInSamplesC, 960u);
    EXPECT_EQ(p.GetWidth(), 1920u);  // the conformance window does not reduce it
    EXPECT_EQ(p.GetHeight(), 1080u);

    const Bytes pps = Pps(0, 0, 0);
    ASSERT_EQ(p.ParsePps(pps.data(), static_cast<uint32_t>(pps.size())), 0);
    // An address among 510 blocks takes 9 bits, since 2^8 = 256 is too few and 2^9 = 512 is
    // enough. A wrong picture size would change that width and spoil both the address and the
    // slice type behind it.
    const Bytes later = Slice(1, false, 1, 0, 300, 9);
    H265SliceHeader h;
    // The parser expects the data after the two-byte unit header and takes the unit type as a
    // separate argument.
    ASSERT_TRUE(p.ParseSliceSegmentHeader(later.data() + 2, static_cast<uint32_t>(later.size() - 2), 1, h));
    EXPECT_EQ(h.slice_segment_address, 300u);
    EXPECT_EQ(h.slice_type, 1u);
}

TEST(H265ParameterSetParser, ExtraSliceHeaderBitsAndMissingPps)
{
    H265ParameterSetParser p;
    const Bytes slice = Slice(19, true, 2, 2);
    H265SliceHeader h;
    // 7 is no valid slice type, so it shows whether a failed parse wrote to the header.
    h.slice_type = 7;
    EXPECT_FALSE(p.ParseSliceSegmentHeader(slice.data() + 2, static_cast<uint32_t>(slice.size() - 2), 19, h));
    EXPECT_EQ(h.slice_type, 7u);  // left as it was
    // No SPS is stored here: a first segment has no address, so the PPS is enough. If the two
    // extra bits were not skipped, the code 011 for type 2 would be read as 00011 plus filler and
    // give 13.
    const Bytes pps = Pps(0, 2);
    ASSERT_EQ(p.ParsePps(pps.data(), static_cast<uint32_t>(pps.size())), 0);
    ASSERT_TRUE(p.ParseSliceSegmentHeader(slice.data() + 2, static_cast<uint32_t>(slice.size() - 2), 19, h));
    EXPECT_EQ(h.slice_type, 2u);
    EXPECT_EQ(h.first_slice_segment_in_pic_flag, 1u);
}

TEST(H265ParameterSetParser, IdsAreKeptPerRecord)
{
    H265ParameterSetParser p;
    SSps s;
    s.id = 2;
    s.width = 640;
    const Bytes sps = Sps(s);
    ASSERT_EQ(p.ParseSps(sps.data(), static_cast<uint32_t>(sps.size())), 2);
    EXPECT_TRUE(p.HasSps(2));
    EXPECT_FALSE(p.HasSps(0));  // a slot never filled is no SPS
    EXPECT_EQ(p.GetWidth(), 640u);
}

TEST(H265ParameterSetParser, OutOfRangeUnitsAreRefused)
{
    struct SCase
    {
        const char* name;
        Bytes unit;
    };
    SSps badId;
    badId.id = 16;
    SSps manyRps;
    manyRps.stRpsCount = 65;
    SSps bigCtb;
    bigCtb.diffMaxMin = 4;
    SSps zeroWidth;
    zeroWidth.width = 0;
    SVps sevenSubLayers;
    sevenSubLayers.maxSubLayersMinus1 = 7;
    SVps manyLayerSets;
    manyLayerSets.numLayerSetsMinus1 = 1024;
    const Bytes whole = Sps(SSps());
    const SCase cases[] = {
        {"sps id 16", Sps(badId)},
        {"65 short-term sets", Sps(manyRps)},
        {"ctb 128", Sps(bigCtb)},
        {"width 0", Sps(zeroWidth)},
        {"vps 8 sub-layers", Vps(sevenSubLayers)},
        {"vps 1025 layer sets", Vps(manyLayerSets)},
        {"pps id 64", Pps(64)},
        {"pps of sps 16", Pps(0, 0, 16)},
        {"cut sps", Bytes(whole.begin(), whole.begin() + 12)},
        {"header only", Bytes{0x42, 0x01}},
        {"zeros", Bytes(64, 0)},
    };
    // Every unit goes to all three parse calls, so each parser must also refuse units of the other
    // kinds. A new parser per unit keeps one case from leaving records for the next.
    for (const SCase& c : cases)
    {
        H265ParameterSetParser p;
        const uint32_t n = static_cast<uint32_t>(c.unit.size());
        EXPECT_LT(p.ParseVps(c.unit.data(), n), 0) << c.name;
        EXPECT_LT(p.ParseSps(c.unit.data(), n), 0) << c.name;
        EXPECT_LT(p.ParsePps(c.unit.data(), n), 0) << c.name;
    }
}

struct H265Fixture : ::testing::Test
{
    // The handler holds a pointer to this buffer, so the buffer must be declared first: it is then
    // built before the handler and destroyed after it.
    MediaBuffer buffer = MakeVideoBuffer();
    ipcam::H265PacketHandler handler{&buffer};
    // Units are spaced 40 apart in time. The last picture of a list is not in the result, as
    // nothing follows to finish it, so the tests end their lists with a spare trailing picture.
    std::vector<SDelivered> Feed(const std::vector<Bytes>& units)
    {
        std::vector<SFeedUnit> feed;
        uint64_t t = 0;
        for (const Bytes& u : units)
        {
            SFeedUnit f;
            f.bytes = u;
            f.time = t += 40;
            feed.push_back(f);
        }
        return FeedUnits(handler, buffer, feed);
    }
    void Sprop(const std::string& text) { handler.AddSpropParameterSets(text.c_str(), static_cast<uint32_t>(text.size())); }
};

const Bytes kIdr = Slice(19, true, 2);
const Bytes kTrail = Slice(1, true, 1);

TEST_F(H265Fixture, SdpSetsLeadEveryKeyFrame)
{
    Sprop(B64(Vps(SVps())));
    Sprop(B64(Sps(SSps())));
    Sprop(B64(Pps(0)) + ",");  // the empty piece after the comma is skipped
    const auto out = Feed({kIdr, kTrail, kIdr, kTrail});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].bytes, Frame({Vps(SVps()), Sps(SSps()), Pps(0), kIdr}));
    EXPECT_EQ(out[1].bytes, Frame({kTrail}));
    EXPECT_EQ(out[2].bytes, Frame({Vps(SVps()), Sps(SSps()), Pps(0), kIdr}));
    EXPECT_EQ(handler.GetWidth(), 320);
    EXPECT_EQ(handler.GetHeight(), 240);
    EXPECT_EQ(handler.GetFrameRate(), 25);
}

// The slice names PPS 0, which in turn names SPS 1. This fails if the handler assumes that the SPS
// has id 0.
TEST_F(H265Fixture, SpsOfIdOneOnly)
{
    SSps one;
    one.id = 1;
    const auto out = Feed({Vps(SVps()), Sps(one), Pps(0, 0, 1), kIdr, kTrail});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, Frame({Vps(SVps()), Sps(one), Pps(0, 0, 1), kIdr}));
}

TEST_F(H265Fixture, StreamWithoutVpsStillCarriesSpsAndPps)
{
    const auto out = Feed({Sps(SSps()), Pps(0), kIdr, kTrail});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, Frame({Sps(SSps()), Pps(0), kIdr}));
}

TEST_F(H265Fixture, PictureBeforeFirstPpsIsDropped)
{
    // A second segment of the same IDR picture. It must be dropped along with its first segment
    // before the PPS arrives, and joined to it in one frame afterwards.
    const Bytes second = Slice(19, false, 2, 0, 1, 2);
    const auto out = Feed({Sps(SSps()), kIdr, second, Pps(0), kIdr, second, kTrail});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, Frame({Sps(SSps()), Pps(0), kIdr, second}));
}

TEST_F(H265Fixture, ChangedSpsReplacesBytesAndFormat)
{
    // The id stays 0, so this SPS replaces the stored one. The PPS is not sent again, yet it must
    // still lead the second key frame.
    SSps v2;
    v2.width = 640;
    v2.tag = 1;
    const auto out = Feed({Vps(SVps()), Sps(SSps()), Pps(0), kIdr, Sps(v2), kIdr, kTrail});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].bytes, Frame({Vps(SVps()), Sps(v2), Pps(0), kIdr}));
    EXPECT_EQ(handler.GetWidth(), 640);
    EXPECT_TRUE(handler.IsChanged());
}

TEST_F(H265Fixture, KeyFramesAreIrapPictures)
{
    struct
    {
        uint32_t nalType, sliceType;
        EFrameType frameType;
    } const cases[] = {{19, 2, FrameTypeI}, {21, 2, FrameTypeI}, {16, 2, FrameTypeI},
                       {1, 2, FrameTypeP},  {1, 1, FrameTypeP},  {0, 0, FrameTypeB}};
    for (const auto& c : cases)
    {
        MediaBuffer b = MakeVideoBuffer();
        ipcam::H265PacketHandler h(&b);
        std::vector<SFeedUnit> units;
        for (const Bytes& u : {Sps(SSps()), Pps(0), kIdr, Slice(c.nalType, true, c.sliceType), kIdr, kIdr})
        {
            SFeedUnit f;
            f.bytes = u;
            units.push_back(f);
        }
        const auto out = FeedUnits(h, b, units);
        ASSERT_GE(out.size(), 2u);
        // The opening IDR picture is out[0], so the picture under test is out[1].
        EXPECT_EQ(out[1].type, c.frameType) << c.nalType << "/" << c.sliceType;
    }
    // An intra picture among trailing pictures is no place to start.
    EXPECT_TRUE(Feed({Sps(SSps()), Pps(0), Slice(1, true, 2), kTrail}).empty());
    EXPECT_FALSE(handler.IsSynced());
}

// The picture before the first key picture, finished only by the key
// picture's start (its marker left off) or held back for reordering among B
// pictures, never leaves: the first frame handed over is the key frame.
TEST_F(H265Fixture, PictureBeforeTheFirstKeyPictureNeverLeaves)
{
    const Bytes kB = Slice(1, true, 0);
    const Bytes kNext = Slice(1, false, 1, 0, 1, 2);  // a second segment of a trailing picture
    const struct
    {
        const char* name;
        std::vector<std::pair<Bytes, bool>> units;  // unit, marker
        std::vector<EFrameType> types;
    } cases[] = {
        {"marker-less trailing picture", {{kTrail, false}, {kNext, false}, {kIdr, true}, {kTrail, true}},
         {FrameTypeI, FrameTypeP}},
        {"B pictures held", {{kTrail, true}, {kB, true}, {kB, true}, {kIdr, true}, {kTrail, true}, {kB, true},
                             {kTrail, true}},
         {FrameTypeI, FrameTypeP, FrameTypeB}},
        {"B held, no marker", {{kB, false}, {kB, false}, {kIdr, false}, {kTrail, false}, {kB, false},
                               {kTrail, false}},
         {FrameTypeI, FrameTypeP}},
    };
    for (const auto& c : cases)
    {
        MediaBuffer b = MakeVideoBuffer();
        ipcam::H265PacketHandler h(&b);
        std::vector<SFeedUnit> units;
        uint64_t t = 0;
        for (const Bytes& set : {Sps(SSps()), Pps(0)})
        {
            SFeedUnit f;
            f.bytes = set;
            units.push_back(f);
        }
        for (const auto& u : c.units)
        {
            SFeedUnit f;
            f.bytes = u.first;
            f.time = t += 40;
            f.setInfo = true;
            // The marker is set per unit, which lets a case choose whether a picture ends by
            // itself or when the next one starts.
            f.info.endOfFrame = u.second;
            units.push_back(f);
        }
        const auto out = FeedUnits(h, b, units);
        std::vector<EFrameType> types;
        for (const auto& d : out)
            types.push_back(d.type);
        EXPECT_EQ(types, c.types) << c.name;
        ASSERT_FALSE(out.empty()) << c.name;
        EXPECT_EQ(out[0].bytes, Frame({Sps(SSps()), Pps(0), kIdr})) << c.name;
    }
}

TEST_F(H265Fixture, SeiUnits)
{
    MediaBuffer userData("Userdata Buffer", 256, 0x10000, 256u);
    handler.SetUserDataBuffer(&userData);
    Bytes suffix(20, 0x33);
    suffix[0] = 40 << 1;
    suffix[1] = 1;
    Feed({suffix});
    // Type 40 is a suffix SEI and is ignored: the user data buffer has not even been allocated.
    // Type 39, the prefix SEI, is copied with its unit header.
    EXPECT_FALSE(handler.HasUserData());
    EXPECT_EQ(userData.GetCapacity(), 0u);
    Bytes prefix = suffix;
    prefix[0] = 39 << 1;
    Feed({prefix});
    EXPECT_TRUE(handler.HasUserData());
    EXPECT_EQ(userData.GetData()[0], 39 << 1);
}

TEST_F(H265Fixture, MalformedUnitsEndClean)
{
    // The list covers half a header, headers with no payload, payloads too short for their fields,
    // and a unit type, 0x7E >> 1 = 63, that is no picture or parameter set.
    const std::vector<Bytes> bad = {{0x26}, {0x26, 0x01}, {0x40, 0x01}, {0x42, 0x01, 0xFF}, {0x44, 0x01, 0x00},
                                    {0x26, 0x01, 0x80}, {0x7E, 0x01, 0x80}, Bytes(30, 0xFF)};
    EXPECT_TRUE(Feed(bad).empty());
    EXPECT_TRUE(handler.GetSpsList().empty());
    EXPECT_TRUE(handler.GetPpsList().empty());
    EXPECT_TRUE(handler.GetVpsList().empty());
    Sprop("!!,,%%");
    EXPECT_TRUE(handler.GetSpsList().empty());
}

} // namespace
