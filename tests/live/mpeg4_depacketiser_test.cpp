/*
 * Checks that MPEG-4 Visual payloads with one timestamp are joined into a frame until the marker
 * bit, and that a lost packet or an oversized frame costs that frame but not the next.
 */
#include <gtest/gtest.h>

#include "live/DepacketiserTestSupport.h"
#include "media/live/Mpeg4VisualDepacketiser.h"

using namespace livetest;
using transport::CMpeg4VisualDepacketiser;

namespace
{
const Bytes kVop1 = {0x00, 0x00, 0x01, 0xB6, 0x10};
const Bytes kMore = {0x22, 0x33};
const Bytes kVop2 = {0x00, 0x00, 0x01, 0xB6, 0x50};
} // namespace

TEST(Mpeg4VisualDepacketiser, PayloadsJoinedUpToMarker)
{
    CMpeg4VisualDepacketiser d;
    SFeedResult r = Feed(d, {{kVop1, false, 100}, {kMore, false, 100}, {kMore, true, 100}, {kVop2, true, 3700}});
    ASSERT_EQ(r.units.size(), 2u);
    EXPECT_EQ(r.units[0].bytes, Concat({kVop1, kMore, kMore}));
    EXPECT_EQ(r.units[0].rtpTimestamp, 100u);
    EXPECT_EQ(r.units[1].bytes, kVop2);
    EXPECT_EQ(r.refused, 0);
}

TEST(Mpeg4VisualDepacketiser, LossInsideFrameDropsItUntilMarker)
{
    CMpeg4VisualDepacketiser d;
    // The loss is flagged on the second packet. The third one, with the marker, belongs to the
    // same broken frame, so it must not come out as a unit of its own.
    SFeedResult r = Feed(d, {{kVop1, false, 100}, {kMore, false, 100, true}, {kMore, true, 100}, {kVop2, true, 3700}});
    ASSERT_EQ(r.units.size(), 1u);
    EXPECT_EQ(r.units[0].bytes, kVop2);
    EXPECT_GE(r.refused, 1);
}

TEST(Mpeg4VisualDepacketiser, LostMarkerPacketDropsFrameAndNextStartsAtOnce)
{
    CMpeg4VisualDepacketiser d;
    // The loss comes together with a new timestamp, so the old frame is given up while the packet
    // at 3700 opens the next. That frame is whole but carries the after-loss flag.
    SFeedResult r = Feed(d, {{kVop1, false, 100}, {kVop2, false, 3700, true}, {kMore, true, 3700}});
    ASSERT_EQ(r.units.size(), 1u);
    EXPECT_EQ(r.units[0].bytes, Concat({kVop2, kMore}));
    EXPECT_NE(r.units[0].flags & transport::kRtpUnitAfterLoss, 0u);
}

TEST(Mpeg4VisualDepacketiser, FrameTooLargeIsDropped)
{
    CMpeg4VisualDepacketiser d;
    std::vector<SFed> packets;
    const Bytes chunk(60000, 1);
    // The loop goes on until the total is above the limit: it adds one chunk more than fit into
    // kRtpMaxUnitBytes.
    for (uint32_t n = 0; n * chunk.size() <= transport::kRtpMaxUnitBytes; ++n)
        packets.push_back({chunk, false, 100});
    packets.push_back({chunk, true, 100});
    packets.push_back({kVop2, true, 3700});
    SFeedResult r = Feed(d, packets);
    ASSERT_EQ(r.units.size(), 1u);
    EXPECT_EQ(r.units[0].bytes, kVop2);
}
