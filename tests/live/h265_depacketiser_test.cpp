/*
 * Feeds hand-built RTP payloads to the H.265 depacketiser and checks the NAL units, flags and
 * refusal counts that come back. A plain NAL unit passes unchanged, an aggregation packet is cut
 * into its units, and fragments are joined under a rebuilt two-byte header. Damaged input must
 * give no unit and raise the refusal count. The depacketiser keeps state between packets, so each
 * test or table entry starts with a new one.
 */
#include <gtest/gtest.h>

#include "live/DepacketiserTestSupport.h"
#include "media/live/H265Depacketiser.h"

using namespace livetest;
using transport::CH265Depacketiser;

namespace
{
// NAL headers: type in bits 1..6 of the first byte, TID in the second.
const Bytes kVps = {0x40, 0x01, 0x0c, 0x01};
const Bytes kSps = {0x42, 0x01, 0x01, 0x60};
const Bytes kIdr = {0x26, 0x01, 0xaf, 0x09};

// Builds a fragmentation packet: a payload header of type 49, the TID byte, then the FU header
// with start in 0x80, end in 0x40 and the real NAL type below them. Fu(19, true, false, {1, 2})
// gives 62 01 93 01 02.
Bytes Fu(uint8_t type, bool start, bool end, const Bytes& body, uint8_t layerByte0 = 0, uint8_t tid = 1)
{
    Bytes p = {static_cast<uint8_t>((49 << 1) | layerByte0), tid,
               static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}
} // namespace

TEST(H265Depacketiser, SingleNalUnitPassesThrough)
{
    CH265Depacketiser d;
    SFeedResult r = Feed(d, {{kIdr, true}});
    ASSERT_EQ(r.units.size(), 1u);
    EXPECT_EQ(r.units[0].bytes, kIdr);
    // Compared exactly, so an extra flag, such as the one for loss, would fail too.
    EXPECT_EQ(r.units[0].flags, transport::kRtpUnitEndOfFrame | transport::kRtpUnitKey);
}

TEST(H265Depacketiser, AggregationPacketSplits)
{
    CH265Depacketiser d;
    SFeedResult r = Feed(d, {{Concat({{0x60, 0x01, 0x00, 0x04}, kVps, {0x00, 0x04}, kSps}), true}});
    ASSERT_EQ(r.units.size(), 2u);
    EXPECT_EQ(r.units[0].bytes, kVps);
    EXPECT_EQ(r.units[1].bytes, kSps);
    EXPECT_NE(r.units[1].flags & transport::kRtpUnitEndOfFrame, 0u);
}

TEST(H265Depacketiser, AggregationPacketWithDecodingOrderFields)
{
    CH265Depacketiser d(true);
    // DONL (2 bytes) before the first unit, DOND (1 byte) before the second.
    SFeedResult r = Feed(d, {{Concat({{0x60, 0x01, 0x12, 0x34, 0x00, 0x04}, kVps, {0x01, 0x00, 0x04}, kSps}), true}});
    ASSERT_EQ(r.units.size(), 2u);
    EXPECT_EQ(r.units[0].bytes, kVps);
    EXPECT_EQ(r.units[1].bytes, kSps);
}

TEST(H265Depacketiser, BrokenAggregationPacketDeliversNothing)
{
    // One bad unit voids the whole packet, even after a good VPS. The entries are a size of 8 with
    // 4 bytes left, a size of 1 that cannot hold the two-byte NAL header, an aggregation header
    // with nothing behind it, and a nested type 49.
    for (const Bytes& b : {Concat({{0x60, 0x01, 0x00, 0x04}, kVps, {0x00, 0x08}, kSps}),
                           Concat({{0x60, 0x01, 0x00, 0x01, 0x40}}), Bytes{0x60, 0x01},
                           Concat({{0x60, 0x01, 0x00, 0x03, 0x62, 0x01, 0x80}})}) // a FU inside
    {
        CH265Depacketiser d;
        SFeedResult r = Feed(d, {{b, true}});
        EXPECT_TRUE(r.units.empty());
        EXPECT_EQ(r.refused, 1);
    }
}

TEST(H265Depacketiser, FragmentsReassembleWithLayerAndTemporalIdKept)
{
    CH265Depacketiser d;
    // F bit clear, LayerId high bit set in byte 0, TID 3 in byte 1.
    SFeedResult r = Feed(d, {{Fu(19, true, false, {1, 2}, 0x01, 0x03)},
                             {Fu(19, false, false, {3}, 0x01, 0x03)},
                             {Fu(19, false, true, {4}, 0x01, 0x03), true}});
    ASSERT_EQ(r.units.size(), 1u);
    // Type 19 from the FU header replaces 49 in the rebuilt header: (19 << 1) | 1 is 0x27.
    EXPECT_EQ(r.units[0].bytes, (Bytes{(19 << 1) | 0x01, 0x03, 1, 2, 3, 4}));
    EXPECT_NE(r.units[0].flags & transport::kRtpUnitKey, 0u);
}

TEST(H265Depacketiser, FragmentWithDonlSkipsItOnlyInFirstFragment)
{
    CH265Depacketiser d(true);
    // The second body is a single byte, so taking a DONL off it as well would lose the 2.
    SFeedResult r = Feed(d, {{Fu(1, true, false, {0x00, 0x07, 1})}, {Fu(1, false, true, {2}), true}});
    ASSERT_EQ(r.units.size(), 1u);
    EXPECT_EQ(r.units[0].bytes, (Bytes{0x02, 0x01, 1, 2}));
}

TEST(H265Depacketiser, FragmentedUnitWithMissingPieceIsDropped)
{
    const std::vector<std::vector<SFed>> cases = {
        {{Fu(1, true, false, {1})}, {Fu(1, false, true, {2}), true, 1000, true}},     // loss inside
        {{Fu(1, false, true, {2}), true}},                                            // end without start
        {{Fu(1, true, false, {1}), false, 1000}, {Fu(1, false, true, {2}), true, 2000}}, // new timestamp
        {{Fu(48, true, false, {1})}, {Fu(48, false, true, {2}), true}},               // fragmented AP
        {{Fu(1, true, false, {})}},                                                   // no body
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        CH265Depacketiser d;
        std::vector<SFed> packets = cases[i];
        // An intact SPS at a new timestamp must still pass, which shows that no partial unit is
        // left to spoil it.
        packets.push_back({kSps, true, 9000});
        SFeedResult r = Feed(d, packets);
        ASSERT_EQ(r.units.size(), 1u) << i;
        EXPECT_EQ(r.units[0].bytes, kSps) << i;
        EXPECT_GE(r.refused, 1) << i;
    }
}

TEST(H265Depacketiser, PaciAndUndefinedTypesAndBareHeadersAreRefused)
{
    for (const Bytes& b : {Bytes{50 << 1, 1, 0, 0}, Bytes{51 << 1, 1, 0}, Bytes{63 << 1, 1, 0}, Bytes{0x26, 0x01},
                           Bytes{0x26}})
    {
        CH265Depacketiser d;
        SFeedResult r = Feed(d, {{b, true}});
        EXPECT_TRUE(r.units.empty());
        EXPECT_EQ(r.refused, 1);
    }
}
