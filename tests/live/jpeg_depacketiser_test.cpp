/*
 * Packs scan data into RTP/JPEG payloads and checks the JFIF image the depacketiser rebuilds from
 * them. The payloads carry no JPEG headers, so size, sampling, quantiser tables and restart
 * interval must come out of the small RTP headers, and the tests find them again by searching the
 * image for markers. In-band tables are remembered per Q from one frame to the next, so the order
 * of packets matters within a test. Frames that cannot be rebuilt must vanish without harming the
 * next one.
 */
#include <gtest/gtest.h>

#include "live/DepacketiserTestSupport.h"
#include "media/live/JpegDepacketiser.h"

using namespace livetest;
using transport::CJpegDepacketiser;

namespace
{
// Eight bytes: a type-specific zero, the 24-bit offset of this fragment in the scan data, type, Q,
// and the picture size in units of 8 pixels, so 40 by 30 means 320 by 240.
Bytes MainHeader(uint32_t offset, uint8_t type, uint8_t q, uint8_t width8, uint8_t height8)
{
    return {0, static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
            type, q, width8, height8};
}

// The length field is taken from the tables given, so 128 bytes give 00 80 and an empty argument
// gives length 0, which stands for tables sent earlier.
Bytes QuantHeader(uint8_t precision, const Bytes& tables)
{
    Bytes h = {0, precision, static_cast<uint8_t>(tables.size() >> 8), static_cast<uint8_t>(tables.size())};
    h.insert(h.end(), tables.begin(), tables.end());
    return h;
}

// Position of the first marker FF code at or after from; npos when absent.
std::size_t FindMarker(const Bytes& b, uint8_t code, std::size_t from = 2)
{
    // Written as i + 1 < size so that an empty buffer cannot wrap around and the byte after FF is
    // there to read.
    for (std::size_t i = from; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == code)
            return i;
    return std::string::npos;
}

uint32_t Read16(const Bytes& b, std::size_t at)
{
    // Big-endian, with no bounds check: the caller must know that at + 1 lies inside b.
    return (static_cast<uint32_t>(b[at]) << 8) | b[at + 1];
}

// The DQT segment for table id: its 64 (or 128) entries.
Bytes QuantTable(const Bytes& image, uint8_t id)
{
    for (std::size_t at = FindMarker(image, 0xDB); at != std::string::npos; at = FindMarker(image, 0xDB, at + 2))
    {
        // The length counts its own two bytes and the precision/id byte. For 8-bit entries it is
        // 67, so the copy runs from at + 5 to at + 69, which is 64 entries. This expects one table
        // per segment.
        const uint32_t length = Read16(image, at + 2);
        if ((image[at + 4] & 0x0F) == id)
            return Bytes(image.begin() + at + 5, image.begin() + at + 2 + length);
    }
    // Empty when the id is absent, so a comparison with a real table fails.
    return {};
}

const Bytes kScanA = {0x12, 0x34, 0x56};
const Bytes kScanB = {0x78, 0x9a};
} // namespace

TEST(JpegDepacketiser, TwoFragmentsMakeJfifImageWithPictureSizeAndQTables)
{
    CJpegDepacketiser d;
    // The second offset is 3 because kScanA has three bytes. The timestamp is the same, and the
    // marker on the second packet ends the frame.
    SFeedResult r = Feed(d, {{Concat({MainHeader(0, 1, 50, 40, 30), kScanA}), false, 7000},
                             {Concat({MainHeader(3, 1, 50, 40, 30), kScanB}), true, 7000}});
    ASSERT_EQ(r.units.size(), 1u);
    const Bytes& image = r.units[0].bytes;
    EXPECT_EQ(r.units[0].rtpTimestamp, 7000u);
    // The layout the JPEG payload handler reads: SOI, "JFIF\0" at 6..10, then SOF0.
    ASSERT_GT(image.size(), 20u);
    EXPECT_EQ(image[0], 0xFF);
    EXPECT_EQ(image[1], 0xD8);
    // The explicit length 5 keeps the closing NUL in the comparison.
    EXPECT_EQ(std::string(image.begin() + 6, image.begin() + 11), std::string("JFIF\0", 5));
    const std::size_t sof = FindMarker(image, 0xC0, 10);
    ASSERT_NE(sof, std::string::npos);
    // After the two marker bytes come length (2) and precision (1), so height is at +5 and width
    // at +7.
    EXPECT_EQ(Read16(image, sof + 5), 240u); // height
    EXPECT_EQ(Read16(image, sof + 7), 320u); // width
    // The sampling byte of the first component: 2 by 2 for luma.
    EXPECT_EQ(image[sof + 11], 0x22);        // type 1: 4:2:0
    // Q 50 is the example table itself.
    uint8_t luma[64], chroma[64];
    // Q 50 gives scale 200 - 2 * 50 = 100, which leaves the entries unchanged.
    CJpegDepacketiser::MakeQuantTables(50, luma, chroma);
    EXPECT_EQ(QuantTable(image, 0), Bytes(luma, luma + 64));
    EXPECT_EQ(QuantTable(image, 1), Bytes(chroma, chroma + 64));
    EXPECT_EQ(luma[0], 16);
    EXPECT_EQ(luma[63], 99);
    EXPECT_EQ(chroma[1], 18);
    // Scan data joined after SOS, EOI added.
    const Bytes tail = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xFF, 0xD9};
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), image.end() - tail.size()));
    EXPECT_EQ(FindMarker(image, 0xDD), std::string::npos); // no DRI
}

TEST(JpegDepacketiser, QualityScalesExampleTables)
{
    uint8_t luma[64], chroma[64];
    CJpegDepacketiser::MakeQuantTables(90, luma, chroma); // scale 20
    EXPECT_EQ(luma[0], 3);                                // (16 * 20 + 50) / 100
    // The example entry is 99: (99 * 20 + 50) / 100 = 20.
    EXPECT_EQ(chroma[63], 20);
    // Below 50 the scale is 5000 / Q, so 16 grows to 800 before the cap.
    CJpegDepacketiser::MakeQuantTables(1, luma, chroma); // scale 5000, capped at 255
    EXPECT_EQ(luma[0], 255);
    CJpegDepacketiser::MakeQuantTables(99, luma, chroma); // scale 2
    EXPECT_EQ(luma[2], 1);                                // zig-zag entry 2 is natural 8: 12 * 2 / 100 -> 0 -> 1
}

TEST(JpegDepacketiser, InBandTablesAreUsedAndKeptPerQ)
{
    CJpegDepacketiser d;
    Bytes tables(128);
    // Values 1 to 128 are all different, so swapped or shifted tables would show. None is FF, so
    // the marker search cannot stop inside a table.
    for (std::size_t i = 0; i < tables.size(); ++i)
        tables[i] = static_cast<uint8_t>(i + 1);
    SFeedResult r = Feed(d, {{Concat({MainHeader(0, 0, 128, 8, 8), QuantHeader(0, tables), kScanA}), true, 1000},
                             // Next frame of the same Q leaves the tables out.
                             {Concat({MainHeader(0, 0, 128, 8, 8), QuantHeader(0, {}), kScanB}), true, 2000}});
    ASSERT_EQ(r.units.size(), 2u);
    for (const transport::SRtpUnit& u : r.units)
    {
        EXPECT_EQ(QuantTable(u.bytes, 0), Bytes(tables.begin(), tables.begin() + 64));
        EXPECT_EQ(QuantTable(u.bytes, 1), Bytes(tables.begin() + 64, tables.end()));
        // 0x21 is two luma samples across and one down.
        EXPECT_EQ(u.bytes[FindMarker(u.bytes, 0xC0, 10) + 11], 0x21); // type 0: 4:2:2
    }
}

// Readers of the picture size take the first FF C0 after the APP0 segment;
// in-band table bytes that look like that marker must not come first.
TEST(JpegDepacketiser, TableBytesLikeSofMarkerDoNotPrecedeSof)
{
    CJpegDepacketiser d;
    Bytes tables(128, 0x10);
    tables[0] = 0xFF;
    tables[1] = 0xC0;
    SFeedResult r = Feed(d, {{Concat({MainHeader(0, 1, 255, 20, 15), QuantHeader(0, tables), kScanA}), true}});
    ASSERT_EQ(r.units.size(), 1u);
    // If the tables came first, the search would stop at their FF C0 and read a height of 0x1010 =
    // 4112.
    const std::size_t sof = FindMarker(r.units[0].bytes, 0xC0, 10);
    ASSERT_NE(sof, std::string::npos);
    EXPECT_EQ(Read16(r.units[0].bytes, sof + 5), 120u);
    EXPECT_EQ(Read16(r.units[0].bytes, sof + 7), 160u);
}

TEST(JpegDepacketiser, SixteenBitTableGetsPrecisionNibble)
{
    CJpegDepacketiser d;
    // The first table has 64 two-byte entries, the second 64 single bytes. Bit 0 of the precision
    // byte marks table 0 as the wide one.
    Bytes tables(128 + 64, 2);
    SFeedResult r = Feed(d, {{Concat({MainHeader(0, 1, 200, 8, 8), QuantHeader(0x01, tables), kScanA}), true}});
    ASSERT_EQ(r.units.size(), 1u);
    const std::size_t dqt = FindMarker(r.units[0].bytes, 0xDB);
    ASSERT_NE(dqt, std::string::npos);
    // Two length bytes, one precision/id byte, then 128 bytes of entries.
    EXPECT_EQ(Read16(r.units[0].bytes, dqt + 2), 3u + 128u);
    EXPECT_EQ(r.units[0].bytes[dqt + 4], 0x10);
}

TEST(JpegDepacketiser, RestartMarkerTypeAddsDri)
{
    CJpegDepacketiser d;
    // Types from 64 up put a four-byte restart header after the main header. Its first two bytes
    // are the interval, here 4; type 65 is otherwise type 1.
    SFeedResult r = Feed(d, {{Concat({MainHeader(0, 65, 60, 8, 8), {0x00, 0x04, 0xFF, 0xFF}, kScanA}), true}});
    ASSERT_EQ(r.units.size(), 1u);
    const std::size_t dri = FindMarker(r.units[0].bytes, 0xDD);
    ASSERT_NE(dri, std::string::npos);
    // The interval follows the two marker bytes and the two length bytes.
    EXPECT_EQ(Read16(r.units[0].bytes, dri + 4), 4u);
}

TEST(JpegDepacketiser, ScanEndingInEoiGetsNoSecondEoi)
{
    CJpegDepacketiser d;
    SFeedResult r = Feed(d, {{Concat({MainHeader(0, 1, 50, 8, 8), {0x11, 0xFF, 0xD9}}), true}});
    ASSERT_EQ(r.units.size(), 1u);
    const Bytes& b = r.units[0].bytes;
    // With a second EOI the image would end in 11 FF D9 FF D9, and this position would hold FF.
    EXPECT_EQ(b[b.size() - 4], 0x00); // the last byte of SOS: scan data follows directly
    EXPECT_EQ(b[b.size() - 3], 0x11);
    EXPECT_EQ(b[b.size() - 2], 0xFF);
    EXPECT_EQ(b[b.size() - 1], 0xD9);
}

TEST(JpegDepacketiser, FramesThatCannotBeRebuiltAreDropped)
{
    struct SCase
    {
        const char* name;
        std::vector<SFed> packets;
    };
    // Some entries hinge on a number: offset 9 where 3 is due, a table length of 100 where 64 or
    // 128 would fit 8-bit entries, 128 table bytes announced with 10 present, a main header of 7
    // bytes instead of 8, and a restart header of 2 instead of 4.
    const std::vector<SCase> cases = {
        {"gap in offsets", {{Concat({MainHeader(0, 1, 50, 8, 8), kScanA})}, {Concat({MainHeader(9, 1, 50, 8, 8), kScanB}), true}}},
        {"lost start", {{Concat({MainHeader(3, 1, 50, 8, 8), kScanB}), true}}},
        {"loss inside", {{Concat({MainHeader(0, 1, 50, 8, 8), kScanA})}, {Concat({MainHeader(3, 1, 50, 8, 8), kScanB}), true, 1000, true}}},
        {"timestamp changes", {{Concat({MainHeader(0, 1, 50, 8, 8), kScanA}), false, 1000}, {Concat({MainHeader(3, 1, 50, 8, 8), kScanB}), true, 2000}}},
        {"unknown type", {{Concat({MainHeader(0, 2, 50, 8, 8), kScanA}), true}}},
        {"dynamic type", {{Concat({MainHeader(0, 129, 50, 8, 8), kScanA}), true}}},
        {"reserved Q", {{Concat({MainHeader(0, 1, 100, 8, 8), kScanA}), true}}},
        {"Q 0", {{Concat({MainHeader(0, 1, 0, 8, 8), kScanA}), true}}},
        {"zero width", {{Concat({MainHeader(0, 1, 50, 0, 8), kScanA}), true}}},
        {"Q 255 without tables", {{Concat({MainHeader(0, 1, 255, 8, 8), QuantHeader(0, {}), kScanA}), true}}},
        {"Q 130 tables never seen", {{Concat({MainHeader(0, 1, 130, 8, 8), QuantHeader(0, {}), kScanA}), true}}},
        {"table length not whole", {{Concat({MainHeader(0, 1, 255, 8, 8), QuantHeader(0, Bytes(100, 1)), kScanA}), true}}},
        {"table longer than packet", {{Concat({MainHeader(0, 1, 255, 8, 8), {0, 0, 0, 128}, Bytes(10, 1)}), true}}},
        {"short main header", {{{0, 0, 0, 0, 1, 50, 8}, true}}},
        {"short restart header", {{Concat({MainHeader(0, 64, 50, 8, 8), {0, 4}}), true}}},
    };
    for (const SCase& c : cases)
    {
        // A new object per case, so tables remembered for a Q cannot leak into the next case.
        CJpegDepacketiser d;
        SFeedResult r = Feed(d, c.packets);
        EXPECT_TRUE(r.units.empty()) << c.name;
        EXPECT_GE(r.refused, 1) << c.name;
        // The next complete frame still comes through.
        r = Feed(d, {{Concat({MainHeader(0, 1, 50, 8, 8), kScanA}), true, 99000}});
        EXPECT_EQ(r.units.size(), 1u) << c.name;
    }
}
