#include <gtest/gtest.h>

#include "live/DepacketiserTestSupport.h"
#include "media/live/SimpleDepacketiser.h"

using namespace livetest;

// PCMU, PCMA, G726-32, L16 and codecs without a payload format of their own:
// the factory gives the one-payload-per-unit depacketiser.
TEST(SimpleDepacketiser, AudioCodecsDeliverOnePayloadPerUnit)
{
    for (const char* codec : {"PCMU", "PCMA", "G726-32", "L16", "VND.ONVIF.METADATA"})
    {
        transport::SRtpDepacketiserConfig config;
        config.codecName = codec;
        std::unique_ptr<transport::IRtpDepacketiser> d = transport::CreateRtpDepacketiser(config);
        ASSERT_TRUE(d) << codec;
        SFeedResult r = Feed(*d, {{{1, 2, 3}, false, 10}, {{4}, true, 170}, {{}, true, 330}});
        ASSERT_EQ(r.units.size(), 2u) << codec;
        EXPECT_EQ(r.units[0].bytes, (Bytes{1, 2, 3}));
        EXPECT_EQ(r.units[1].rtpTimestamp, 170u);
        EXPECT_EQ(r.refused, 1) << codec; // the empty payload
    }
}

TEST(RtpDepacketiserFactory, PicksPayloadFormatByCodecName)
{
    struct SCase
    {
        const char* codec;
        Bytes payload;
        std::size_t units;
    };
    // A STAP-A with two units tells H.264 apart from the one-payload form.
    const Bytes stap = {0x18, 0x00, 0x01, 0x67, 0x00, 0x01, 0x68};
    const SCase cases[] = {{"H264", stap, 2}, {"H263", stap, 1}, {"H265", {0x60, 0x01, 0x00, 0x02, 0x40, 0x01}, 1}};
    for (const SCase& c : cases)
    {
        transport::SRtpDepacketiserConfig config;
        config.codecName = c.codec;
        std::unique_ptr<transport::IRtpDepacketiser> d = transport::CreateRtpDepacketiser(config);
        EXPECT_EQ(Feed(*d, {{c.payload, true}}).units.size(), c.units) << c.codec;
    }
    transport::SRtpDepacketiserConfig h265;
    h265.codecName = "H265";
    h265.fmtp["sprop-max-don-diff"] = "2";
    std::unique_ptr<transport::IRtpDepacketiser> d = transport::CreateRtpDepacketiser(h265);
    SFeedResult r = Feed(*d, {{{0x60, 0x01, 0x00, 0x00, 0x00, 0x02, 0x40, 0x01}, true}});
    ASSERT_EQ(r.units.size(), 1u);
    EXPECT_EQ(r.units[0].bytes, (Bytes{0x40, 0x01}));
}

// H.265 aggregation packets carry DONL/DOND fields when sprop-max-don-diff is
// a whole decimal of six digits at most above 0.
TEST(RtpDepacketiserFactory, DecodingOrderFieldsOnlyForAWholeMaxDonDiffAboveZero)
{
    struct SCase
    {
        const char* diff;
        bool don;
    };
    const SCase cases[] = {
        {"1", true},     {"999999", true},   {"000001", true}, {"0", false},    {"", false},
        {"0000001", false}, {"1000000", false}, {" 1", false}, {"+1", false},  {"-1", false},
        {"1x", false},   {"0x10", false},    {"4294967296", false}, {"99999999999999999999", false},
    };
    for (const SCase& c : cases)
    {
        transport::SRtpDepacketiserConfig h265;
        h265.codecName = "H265";
        h265.fmtp["sprop-max-don-diff"] = c.diff;
        std::unique_ptr<transport::IRtpDepacketiser> d = transport::CreateRtpDepacketiser(h265);
        // DONL 0, then one unit of two bytes; read without DONL the unit is
        // empty and the packet is refused.
        SFeedResult r = Feed(*d, {{{0x60, 0x01, 0x00, 0x00, 0x00, 0x02, 0x40, 0x01}, true}});
        EXPECT_EQ(r.units.size() == 1 && r.units[0].bytes == (Bytes{0x40, 0x01}), c.don) << c.diff;
    }
}
