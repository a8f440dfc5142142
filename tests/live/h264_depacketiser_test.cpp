/*
 * Checks how H.264 RTP payloads become NAL units: single units pass through, STAP-A packets are
 * split and FU-A fragments are joined. Payloads are written by hand or by FuA, pushed through
 * Feed, and the resulting bytes, flags and refusals compared. Fragments are the stateful part, so
 * many tests break a sequence in some way and then check that the next unit still arrives. A new
 * depacketiser is used for every case, as partial units live inside it.
 */
#include <gtest/gtest.h>

#include "live/DepacketiserTestSupport.h"
#include "media/live/H264Depacketiser.h"

using namespace livetest;
using transport::CH264Depacketiser;

namespace
{
// The low five bits of the first byte are the NAL type: 0x65 gives 5, 0x67 gives 7 and 0x68 gives
// 8.
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kSps = {0x67, 0x42, 0x00, 0x1e};
const Bytes kPps = {0x68, 0xce, 0x38, 0x80};

// Splits the NAL header over two bytes: the first keeps its top three bits with type 28, the
// second holds the start and end bits and the real type. For 0x65 with start set this gives 0x7C
// 0x85. The body must not contain the NAL header itself.
Bytes FuA(uint8_t nal, bool start, bool end, const Bytes& body)
{
    Bytes p = {static_cast<uint8_t>((nal & 0xE0) | 28),
               static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal & 0x1F))};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}
} // namespace

TEST(H264Depacketiser, SingleNalUnitPassesThroughWithMarkerAndKeyFlags)
{
    CH264Depacketiser d;
    SFeedResult r = Feed(d, {{kIdr, true, 3000}});
    ASSERT_EQ(r.units.size(), 1u);
    EXPECT_EQ(r.units[0].bytes, kIdr);
    EXPECT_EQ(r.units[0].rtpTimestamp, 3000u);
    // Compared as a whole, so an unexpected extra flag such as the one for loss also fails the
    // test.
    EXPECT_EQ(r.units[0].flags, transport::kRtpUnitEndOfFrame | transport::kRtpUnitKey);
}

TEST(H264Depacketiser, StapASplitsIntoUnitsMarkerOnLast)
{
    CH264Depacketiser d;
    // 0x18 is type 24, and each unit after it is preceded by a 16-bit length, here 4. Marking the
    // first unit as end of frame would cut the frame in two, so the marker goes to the last unit.
    Bytes stap = Concat({{0x18, 0x00, 0x04}, kSps, {0x00, 0x04}, kPps});
    SFeedResult r = Feed(d, {{stap, true}});
    ASSERT_EQ(r.units.size(), 2u);
    EXPECT_EQ(r.units[0].bytes, kSps);
    EXPECT_EQ(r.units[0].flags & transport::kRtpUnitEndOfFrame, 0u);
    EXPECT_EQ(r.units[1].bytes, kPps);
    EXPECT_NE(r.units[1].flags & transport::kRtpUnitEndOfFrame, 0u);
    EXPECT_EQ(r.refused, 0);
}

TEST(H264Depacketiser, BrokenStapADeliversNothing)
{
    // Several entries begin with an intact SPS. It must not be delivered either, so the whole
    // packet has to be checked before the first unit is queued.
    const std::vector<Bytes> broken = {
        Concat({{0x18, 0x00, 0x04}, kSps, {0x00, 0x09}, kPps}), // second length past the end
        Concat({{0x18, 0x00, 0x04}, kSps, {0x00}}),              // half a length field
        {0x18},                                                  // no unit at all
        Concat({{0x18, 0x00, 0x00}, kSps}),                      // zero-length unit
        Concat({{0x18, 0x00, 0x04}, kSps, {0x00, 0x02, 0x1c, 0x85}}), // a FU-A inside
    };
    for (const Bytes& b : broken)
    {
        CH264Depacketiser d;
        SFeedResult r = Feed(d, {{b, true}});
        EXPECT_TRUE(r.units.empty());
        EXPECT_EQ(r.refused, 1);
    }
}

TEST(H264Depacketiser, FuAReassemblesNalWithRebuiltHeader)
{
    CH264Depacketiser d;
    SFeedResult r = Feed(d, {{FuA(0x65, true, false, {1, 2}), false},
                             {FuA(0x65, false, false, {3}), false},
                             {FuA(0x65, false, true, {4, 5}), true}});
    ASSERT_EQ(r.units.size(), 1u);
    // The leading 0x65 is not in any body; it is put together from 0x60 of the first FU-A byte and
    // type 5 of the second.
    EXPECT_EQ(r.units[0].bytes, (Bytes{0x65, 1, 2, 3, 4, 5}));
    EXPECT_EQ(r.units[0].flags, transport::kRtpUnitEndOfFrame | transport::kRtpUnitKey);
    EXPECT_EQ(r.refused, 0);
}

// Each case: fragments that must not produce the fragmented unit; a single
// NAL unit afterwards must still come through.
TEST(H264Depacketiser, FuAWithMissingFragmentIsDropped)
{
    struct SCase
    {
        const char* name;
        std::vector<SFed> packets;
    };
    // 0x58 has type 24, a STAP-A, which may not be fragmented. In the last case 0x7c 0x85 is a
    // valid start for 0x65 with no data after it. The timestamp case has no loss flag, so the
    // change from 1000 to 4000 has to be enough to drop the unit.
    const std::vector<SCase> cases = {
        {"loss inside", {{FuA(0x41, true, false, {1})}, {FuA(0x41, false, true, {2}), true, 1000, true}}},
        {"end without start", {{FuA(0x41, false, true, {2}), true}}},
        {"middle without start", {{FuA(0x41, false, false, {2})}}},
        {"timestamp changes", {{FuA(0x41, true, false, {1}), false, 1000}, {FuA(0x41, false, true, {2}), true, 4000}}},
        {"single NAL inside", {{FuA(0x41, true, false, {1})}, {kSps}, {FuA(0x41, false, true, {2}), true}}},
        {"fragmented STAP-A", {{FuA(0x58, true, false, {1})}, {FuA(0x58, false, true, {2}), true}}},
        {"fragment without body", {{{0x7c, 0x85}}}},
    };
    for (const SCase& c : cases)
    {
        CH264Depacketiser d;
        std::vector<SFed> packets = c.packets;
        // A complete PPS under a new timestamp shows that the broken fragments leave nothing
        // behind that blocks later units.
        packets.push_back({kPps, true, 9000});
        SFeedResult r = Feed(d, packets);
        // Leaves out the last unit, which is the PPS. Writing i + 1 < size keeps the bound from
        // wrapping when there are no units at all.
        for (std::size_t i = 0; i + 1 < r.units.size(); ++i)
            EXPECT_EQ(r.units[i].bytes, kSps) << c.name; // only the single NAL in between
        ASSERT_FALSE(r.units.empty()) << c.name;
        EXPECT_EQ(r.units.back().bytes, kPps) << c.name;
        EXPECT_GE(r.refused, 1) << c.name;
    }
}

TEST(H264Depacketiser, NewFuAStartDropsUnfinishedOne)
{
    CH264Depacketiser d;
    SFeedResult r = Feed(d, {{FuA(0x41, true, false, {1})},
                             {FuA(0x41, true, false, {7})},
                             {FuA(0x41, false, true, {8}), true}});
    ASSERT_EQ(r.units.size(), 1u);
    // The byte 1 of the abandoned unit must not appear in front of 7 and 8.
    EXPECT_EQ(r.units[0].bytes, (Bytes{0x41, 7, 8}));
}

TEST(H264Depacketiser, FuAPastUnitBoundIsDroppedAndNextStartWorks)
{
    CH264Depacketiser d;
    std::vector<SFed> packets;
    const Bytes chunk(60000, 0xAB);
    packets.push_back({FuA(0x41, true, false, chunk)});
    // The middle fragments alone add up to more than kRtpMaxUnitBytes, whatever its value, so the
    // bound is crossed before the end fragment comes.
    for (uint32_t n = 0; n * chunk.size() <= transport::kRtpMaxUnitBytes; ++n)
        packets.push_back({FuA(0x41, false, false, chunk)});
    packets.push_back({FuA(0x41, false, true, chunk), true});
    // Start and end in one fragment form a whole unit, which must come through once the oversized
    // one has been dropped.
    packets.push_back({FuA(0x41, true, true, {9}), true, 5000});
    SFeedResult r = Feed(d, packets);
    ASSERT_EQ(r.units.size(), 1u);
    EXPECT_EQ(r.units[0].bytes, (Bytes{0x41, 9}));
}

TEST(H264Depacketiser, UnsupportedPacketTypesAreRefused)
{
    // The value is used as the whole first byte, so its upper three bits are zero and the type is
    // the number itself.
    for (uint8_t type : {0, 25, 26, 27, 29, 30, 31})
    {
        CH264Depacketiser d;
        SFeedResult r = Feed(d, {{{type, 0, 0, 0}, true}});
        EXPECT_TRUE(r.units.empty()) << int(type);
        EXPECT_EQ(r.refused, 1) << int(type);
    }
    CH264Depacketiser d;
    // Feed passes an empty payload as a null pointer with size 0, so the size has to be checked
    // before the first byte is read.
    EXPECT_EQ(Feed(d, {{{}, true}}).refused, 1);
}

TEST(H264Depacketiser, LossFlagTravelsWithFirstUnit)
{
    CH264Depacketiser d;
    // The second packet leaves timestamp and loss at their defaults, so the flag on the first unit
    // must not be carried over to it.
    SFeedResult r = Feed(d, {{kSps, false, 1000, true}, {kPps, true}});
    ASSERT_EQ(r.units.size(), 2u);
    EXPECT_NE(r.units[0].flags & transport::kRtpUnitAfterLoss, 0u);
    EXPECT_EQ(r.units[1].flags & transport::kRtpUnitAfterLoss, 0u);
}

TEST(H264Depacketiser, ResetForgetsPartialUnit)
{
    CH264Depacketiser d;
    // The result is ignored because this call only leaves an open fragment inside d. After Reset
    // the matching end fragment has no start to join and must yield nothing.
    Feed(d, {{FuA(0x41, true, false, {1})}});
    d.Reset();
    SFeedResult r = Feed(d, {{FuA(0x41, false, true, {2}), true}});
    EXPECT_TRUE(r.units.empty());
}
