/*
 * Checks the bit-level H.264 code: the bit reader, the start code search, the SPS parser and the
 * readers of parameter set ids. SPS units are not recorded but written field by field by MakeSps
 * from an SSpsShape, so a case states only what differs from a plain 320x240 unit. ParseSps strips
 * the unit header and hands the rest to a parser. The parser keeps its fields from one SPS to the
 * next, and several tests feed one parser more than once to check just that.
 */
#include <gtest/gtest.h>

#include "MediaTestSupport.h"
#include "media/payload/BitReader.h"
#include "media/payload/H264SpsParser.h"

using mediatest::BitWriter;
using mediatest::Bytes;

namespace
{

TEST(BitReader, EmulationPreventionBytesAreSkipped)
{
    const uint8_t a[] = {0, 0, 3, 1};
    BitReader r(a, 4);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(r.ReadBit(), 0u) << i;
    EXPECT_EQ(r.ReadBits(8), 1u);  // the 03 was not data
    EXPECT_FALSE(r.IsOverrun());

    const uint8_t b[] = {0, 0, 3, 3};
    BitReader r2(b, 4);
    EXPECT_EQ(r2.ReadBits(16), 0u);
    EXPECT_EQ(r2.ReadBits(8), 3u);  // the second 03 is data
    EXPECT_FALSE(r2.IsOverrun());
}

TEST(BitReader, LastByteBitsAreRead)
{
    const uint8_t ff[] = {0xFF};
    BitReader r(ff, 1);
    EXPECT_EQ(r.ReadBits(4), 15u);
    EXPECT_EQ(r.ReadBits(4), 15u);
    EXPECT_FALSE(r.IsOverrun());
    // Using up all eight bits is no overrun; the first bit past the end reads as 0 and sets the
    // flag, which stays the only sign that the value is not real.
    EXPECT_EQ(r.ReadBit(), 0u);
    EXPECT_TRUE(r.IsOverrun());
}

TEST(BitReader, ExpGolombTable)
{
    struct
    {
        uint8_t byte;
        uint32_t ue;
        int32_t se;
    } const cases[] = {
        {0x80, 0, 0},   // 1
        {0x40, 1, 1},   // 010
        {0x60, 2, -1},  // 011
        {0x20, 3, 2},   // 00100
    };
    // Both readers take the same code number: odd numbers map to positive values and even ones to
    // negative, so 1, 2, 3 become 1, -1, 2.
    for (const auto& c : cases)
    {
        BitReader a(&c.byte, 1);
        EXPECT_EQ(a.ReadUE(), c.ue) << int(c.byte);
        BitReader b(&c.byte, 1);
        EXPECT_EQ(b.ReadSE(), c.se) << int(c.byte);
    }
    const uint8_t zeros[] = {0, 0};
    BitReader z(zeros, 2);
    // With no 1 bit before the end there is no code, and the result is 0xFFFFFFFF.
    EXPECT_EQ(z.ReadUE(), 0xFFFFFFFFu);
    EXPECT_TRUE(z.IsOverrun());
    const uint8_t big[] = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE};  // 31 zeros, 1, 31 ones
    BitReader b(big, sizeof(big));
    // The longest code accepted here: 2^31 - 1 from the prefix plus 2^31 - 1 from the suffix is
    // 0xFFFFFFFE, one below the failure value, so the two cannot be confused.
    EXPECT_EQ(b.ReadUE(), 0xFFFFFFFEu);
}

TEST(FindNextNalUnit, FourByteStartCodesOnly)
{
    const uint8_t three[] = {0, 0, 1, 0x65, 1, 2};
    // In and out: the bytes available on entry, the bytes left from the returned position on
    // success, and 0 when no start code is found.
    uint32_t remaining = sizeof(three);
    EXPECT_EQ(FindNextNalUnit(three, remaining), nullptr);
    EXPECT_EQ(remaining, 0u);
    const uint8_t four[] = {0, 0, 0, 1, 0x65, 1, 2};
    remaining = sizeof(four);
    EXPECT_EQ(FindNextNalUnit(four, remaining), four + 4);
    EXPECT_EQ(remaining, sizeof(four) - 4);
    const uint8_t shortBuf[] = {0, 0, 0};
    remaining = 3;
    EXPECT_EQ(FindNextNalUnit(shortBuf, remaining), nullptr);
}

TEST(CeilLog2, Integer)
{
    // The smallest n for which 2^n reaches the value; 0 and 1 both give 0. The last case needs n =
    // 32, where 2^n itself no longer fits 32 bits.
    const uint32_t cases[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {510, 9}, {512, 9}, {513, 10}, {0x80000001u, 32}};
    for (const auto& c : cases)
        EXPECT_EQ(CeilLog2(c[0]), c[1]) << c[0];
}

// The values an SPS is written from. The defaults give (19 + 1) * 16 = 320 by (14 + 1) * 16 = 240
// and, when timing is switched on, 50 / (2 * 1) = 25 frames a second. The crop values are in the
// order left, right, top, bottom.
struct SSpsShape
{
    uint32_t profile = 66;
    uint32_t id = 0;
    uint32_t chroma = 1;
    uint32_t pocType = 2;
    uint32_t pocCycle = 0;
    uint32_t widthMbsMinus1 = 19;
    uint32_t heightMapUnitsMinus1 = 14;
    uint32_t frameMbsOnly = 1;
    uint32_t crop[4] = {0, 0, 0, 0};
    bool cropping = false;
    bool vui = false;
    bool timing = false;
    uint32_t units = 1, scale = 50, fixed = 1;
    bool cut = false;  // end the unit after the level
};

Bytes MakeSps(const SSpsShape& s)
{
    // The fields follow the order of the SPS syntax. None is labelled in the bits, so one left out
    // or added shifts the meaning of everything behind it.
    BitWriter w;
    w.U(8, s.profile).U(8, 0).U(8, 40).UE(s.id);
    if (s.cut)
        return w.Nal({0x67}, false);
    if (H264ProfileHasChromaInfo(s.profile))
    {
        w.UE(s.chroma);
        // Only chroma format 3 is followed by the flag for separate colour planes.
        if (s.chroma == 3)
            w.U(1, 0);
        w.UE(0).UE(0).U(1, 0).U(1, 0);
    }
    w.UE(0).UE(s.pocType);
    if (s.pocType == 0)
        w.UE(2);
    else if (s.pocType == 1)
    {
        // Order count type 1 carries a counted list: the count first, then that many signed
        // offsets, here all 1.
        w.U(1, 0).SE(0).SE(0).UE(s.pocCycle);
        for (uint32_t i = 0; i < s.pocCycle; ++i)
            w.SE(1);
    }
    w.UE(1).U(1, 0).UE(s.widthMbsMinus1).UE(s.heightMapUnitsMinus1).U(1, s.frameMbsOnly);
    if (!s.frameMbsOnly)
        w.U(1, 0);
    w.U(1, 1).U(1, s.cropping ? 1 : 0);
    if (s.cropping)
        w.UE(s.crop[0]).UE(s.crop[1]).UE(s.crop[2]).UE(s.crop[3]);
    w.U(1, s.vui ? 1 : 0);
    if (s.vui)
    {
        // Four absent optional parts, one flag each, stand before the timing flag.
        w.U(1, 0).U(1, 0).U(1, 0).U(1, 0).U(1, s.timing ? 1 : 0);
        if (s.timing)
            w.U(32, s.units).U(32, s.scale).U(1, s.fixed);
    }
    return w.Nal({0x67});
}

bool ParseSps(H264SpsParser& parser, const Bytes& sps)
{
    // The reader starts behind the one-byte unit header, so sps must hold at least that byte.
    BitReader r(sps.data() + 1, static_cast<uint32_t>(sps.size() - 1));
    return parser.ParseSps(r);
}

TEST(H264SpsParser, PictureSizeTable)
{
    struct SCase
    {
        const char* name;
        SSpsShape shape;
        uint32_t width, height;
    };
    // 120 * 16 is 1920 and 68 * 16 is 1088. Cropping for 4:2:0 counts in steps of two rows, so a
    // bottom crop of 4 removes 8 rows and leaves 1080.
    SSpsShape hd;
    hd.widthMbsMinus1 = 119;
    hd.heightMapUnitsMinus1 = 67;
    hd.cropping = true;
    hd.crop[3] = 4;
    SSpsShape highHd = hd;
    highHd.profile = 100;
    // 34 map units * 2 * 16 is again 1088. The crop step doubles to four rows in field coding, so
    // a crop of 2 removes the same 8.
    SSpsShape field = hd;  // interlaced: map units are field macroblock pairs
    field.frameMbsOnly = 0;
    field.heightMapUnitsMinus1 = 33;
    field.crop[3] = 2;
    SSpsShape mono = hd;  // 4:0:0 crops in luma samples
    mono.profile = 100;
    mono.chroma = 0;
    mono.crop[3] = 8;
    // 4:4:4 crops in single rows, so 8 removes 8. Were profile 244 taken for one without chroma
    // fields, the step would be two rows and the height 1072.
    SSpsShape high444 = hd;
    high444.profile = 244;
    high444.chroma = 3;
    high444.crop[3] = 8;
    SSpsShape qvga;
    const SCase cases[] = {
        {"baseline 1080 with crop", hd, 1920, 1080},
        {"high 1080 with crop", highHd, 1920, 1080},
        {"field coded 1080", field, 1920, 1080},
        {"monochrome crop unit 1", mono, 1920, 1080},
        {"high 4:4:4 is a chroma profile", high444, 1920, 1080},
        {"320x240", qvga, 320, 240},
    };
    for (const SCase& c : cases)
    {
        H264SpsParser parser;
        ASSERT_TRUE(ParseSps(parser, MakeSps(c.shape))) << c.name;
        EXPECT_EQ(parser.GetWidth(), c.width) << c.name;
        EXPECT_EQ(parser.GetHeight(), c.height) << c.name;
    }
}

TEST(H264SpsParser, FrameRateTable)
{
    struct SCase
    {
        const char* name;
        uint32_t units, scale, fixed;
        uint32_t rate;
        bool known;
    };
    // The rate is scale / (2 * units) in whole numbers, as a frame lasts two ticks: 60000 / 2002
    // gives 29, and 1000 / 2000 gives 0, raised to 1. Twice 2^31 is 0 in 32 bits, the divisor to
    // guard against. With zero ticks a new parser stays at 30.
    const SCase cases[] = {
        {"ntsc rounds down", 1001, 60000, 1, 29, true},
        {"not fixed", 1, 50, 0, 25, false},
        {"quotient zero gives 1", 1000, 1000, 1, 1, true},
        {"2^31 ticks no division by zero", 0x80000000u, 50, 1, 1, true},
        {"zero ticks keeps rate", 0, 50, 1, 30, true},
    };
    for (const SCase& c : cases)
    {
        SSpsShape s;
        s.vui = s.timing = true;
        s.units = c.units;
        s.scale = c.scale;
        s.fixed = c.fixed;
        H264SpsParser parser;
        ASSERT_TRUE(ParseSps(parser, MakeSps(s))) << c.name;
        EXPECT_EQ(parser.m_frameRate, c.rate) << c.name;
        EXPECT_EQ(parser.m_frameRateKnown, c.known) << c.name;
    }
}

TEST(H264SpsParser, SpsWithoutTimingKeepsRate)
{
    SSpsShape timed;
    timed.vui = timed.timing = true;
    H264SpsParser parser;
    ASSERT_TRUE(ParseSps(parser, MakeSps(timed)));
    // This SPS has no timing, so the 25 from the first one must survive it.
    ASSERT_TRUE(ParseSps(parser, MakeSps(SSpsShape())));
    EXPECT_EQ(parser.m_frameRate, 25u);
    EXPECT_TRUE(parser.m_frameRateKnown);
}

TEST(H264SpsParser, OutOfRangeUnitsAreRefused)
{
    // Each refused shape is one step past its limit: id 31, cycle length 255, chroma format 3. The
    // cut unit ends before its remaining fields.
    SSpsShape badId;
    badId.id = 32;
    SSpsShape badCycle;
    badCycle.pocType = 1;
    badCycle.pocCycle = 256;
    SSpsShape okCycle;
    okCycle.pocType = 1;
    okCycle.pocCycle = 255;  // read, the values past the 16th dropped
    SSpsShape cut;
    cut.cut = true;
    SSpsShape badChroma;
    badChroma.profile = 100;
    badChroma.chroma = 4;
    // One parser for all: the good first SPS sets the width to (39 + 1) * 16 = 640, so a refused
    // unit that had written its fields would show as 320.
    H264SpsParser parser;
    SSpsShape first;
    first.widthMbsMinus1 = 39;
    ASSERT_TRUE(ParseSps(parser, MakeSps(first)));
    EXPECT_FALSE(ParseSps(parser, MakeSps(badId)));
    EXPECT_FALSE(ParseSps(parser, MakeSps(badCycle)));
    EXPECT_FALSE(ParseSps(parser, MakeSps(cut)));
    EXPECT_FALSE(ParseSps(parser, MakeSps(badChroma)));
    EXPECT_EQ(parser.GetWidth(), 640u);  // refused units leave the fields
    EXPECT_TRUE(ParseSps(parser, MakeSps(okCycle)));
    // Index 15 is the last offset kept; all 255 must still be read, or the fields behind them
    // would be misread.
    EXPECT_EQ(parser.Fields().offset_for_ref_frame[15], 1);
}

TEST(H264SpsParser, ParseAccessUnitStopsAtFirstSlice)
{
    SSpsShape a;
    a.widthMbsMinus1 = 39;
    SSpsShape b;
    Bytes au;
    // The second SPS, 320 wide, stands behind a slice. Had parsing gone on past the slice, the
    // width would not be 640.
    for (const Bytes& unit : {MakeSps(a), Bytes{0x65, 0x88, 0x80}, MakeSps(b)})
    {
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), unit.begin(), unit.end());
    }
    H264SpsParser parser;
    parser.ParseAccessUnit(au.data(), static_cast<uint32_t>(au.size()));
    EXPECT_TRUE(parser.m_spsSeen);
    EXPECT_EQ(parser.GetWidth(), 640u);
}

TEST(H264ParameterSetIds, Bounds)
{
    uint32_t id = 0;
    SSpsShape s;
    s.id = 31;
    // 31 and 255 are the highest ids for an SPS and a PPS.
    EXPECT_TRUE(H264ReadSpsId(MakeSps(s).data(), static_cast<uint32_t>(MakeSps(s).size()), id));
    EXPECT_EQ(id, 31u);
    const Bytes pps255 = BitWriter().UE(255).UE(0).Nal({0x68});
    EXPECT_TRUE(H264ReadPpsId(pps255.data(), static_cast<uint32_t>(pps255.size()), id));
    const Bytes pps256 = BitWriter().UE(256).UE(0).Nal({0x68});
    EXPECT_FALSE(H264ReadPpsId(pps256.data(), static_cast<uint32_t>(pps256.size()), id));
    // Only the unit header, with no bits to read an id from.
    const uint8_t cut[] = {0x68};
    EXPECT_FALSE(H264ReadPpsId(cut, 1, id));
}

} // namespace
