/*
 * Checks how MPEG-4 generic RTP payloads are split into or reassembled to access units, and how
 * the format parameters that control this are parsed. Most tests build a configuration, hand it to
 * a depacketiser, push hand-made payloads through Feed and compare units, timestamps and refusals.
 * A payload is laid out as a 16-bit count of header bits, the headers themselves and then the
 * data. The last tests look at FromFmtp and its limits.
 */
#include <gtest/gtest.h>

#include "live/DepacketiserTestSupport.h"
#include "media/live/Mpeg4GenericDepacketiser.h"

using namespace livetest;
using transport::CMpeg4GenericDepacketiser;
using transport::SMpeg4GenericConfig;

namespace
{
// A failure is reported with EXPECT_TRUE because the ASSERT macros can be used only in functions
// returning void.
SMpeg4GenericConfig Hbr()
{
    SMpeg4GenericConfig c;
    EXPECT_TRUE(c.FromFmtp({{"sizelength", "13"}, {"indexlength", "3"}, {"indexdeltalength", "3"},
                            {"mode", "AAC-hbr"}, {"config", "1408"}}));
    return c;
}

// AAC-hbr AU header: 13-bit size, 3-bit index (or delta).
Bytes HbrHeader(uint32_t size, uint32_t index)
{
    // The size fills the upper 13 bits: size 3 with index 0 gives 0x0018, sent as 0x00 0x18.
    const uint32_t v = (size << 3) | index;
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The count is in bits, not bytes: one AAC-hbr header is 16 and two are 32.
Bytes HeadersLength(uint32_t bits)
{
    return {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
}
} // namespace

TEST(AacDepacketiser, EachAccessUnitOfPacketSeparatelyWithOwnTimestamp)
{
    CMpeg4GenericDepacketiser d(Hbr());
    const Bytes au1 = {1, 2, 3}, au2 = {4, 5};
    // The packet has a single timestamp, 5000, which belongs to the first unit. The second one
    // follows 1024 ticks later, and the marker has to show on it as the last of the packet.
    SFeedResult r = Feed(d, {{Concat({HeadersLength(32), HbrHeader(3, 0), HbrHeader(2, 0), au1, au2}), true, 5000}});
    ASSERT_EQ(r.units.size(), 2u);
    EXPECT_EQ(r.units[0].bytes, au1);
    EXPECT_EQ(r.units[0].rtpTimestamp, 5000u);
    EXPECT_EQ(r.units[1].bytes, au2);
    EXPECT_EQ(r.units[1].rtpTimestamp, 5000u + 1024u);
    EXPECT_NE(r.units[1].flags & transport::kRtpUnitEndOfFrame, 0u);
}

TEST(AacDepacketiser, FragmentedAccessUnitIsReassembled)
{
    CMpeg4GenericDepacketiser d(Hbr());
    // Each piece repeats a header with the size of the whole unit, 8, and not its own length. The
    // unit is complete when 4 + 3 + 1 bytes have arrived, all with the same timestamp.
    const Bytes p1 = {1, 2, 3, 4}, p2 = {5, 6, 7}, p3 = {8};
    SFeedResult r = Feed(d, {{Concat({HeadersLength(16), HbrHeader(8, 0), p1}), false, 5000},
                             {Concat({HeadersLength(16), HbrHeader(8, 0), p2}), false, 5000},
                             {Concat({HeadersLength(16), HbrHeader(8, 0), p3}), true, 5000}});
    ASSERT_EQ(r.units.size(), 1u);
    EXPECT_EQ(r.units[0].bytes, Concat({p1, p2, p3}));
    EXPECT_EQ(r.refused, 0);
}

TEST(AacDepacketiser, FragmentedAccessUnitWithMissingPieceIsDropped)
{
    // The first two cases end with 5 of 8 bytes. In the third, 3 + 5 bytes would fill the size
    // first announced, so the change from 8 to 9 is what must stop it. In the fourth the marker
    // ends the unit after 3 bytes.
    const std::vector<std::vector<SFed>> cases = {
        {{Concat({HeadersLength(16), HbrHeader(8, 0), {1, 2, 3}}), false, 5000},
         {Concat({HeadersLength(16), HbrHeader(8, 0), {4, 5}}), true, 5000, true}}, // loss
        {{Concat({HeadersLength(16), HbrHeader(8, 0), {1, 2, 3}}), false, 5000},
         {Concat({HeadersLength(16), HbrHeader(8, 0), {4, 5}}), true, 5000}}, // marker, AU short
        {{Concat({HeadersLength(16), HbrHeader(8, 0), {1, 2, 3}}), false, 5000},
         {Concat({HeadersLength(16), HbrHeader(9, 0), {4, 5, 6, 7, 8}}), true, 5000}}, // AU-size changes
        {{Concat({HeadersLength(16), HbrHeader(8, 0), {1, 2, 3}}), true, 5000}}, // first piece with marker
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        CMpeg4GenericDepacketiser d(Hbr());
        SFeedResult r = Feed(d, cases[i]);
        EXPECT_TRUE(r.units.empty()) << i;
        EXPECT_GE(r.refused, 1) << i;
        // The same depacketiser gets a complete one-byte unit next, which shows that no part of
        // the dropped one is left behind to block or spoil it.
        r = Feed(d, {{Concat({HeadersLength(16), HbrHeader(1, 0), {9}}), true, 9000}});
        EXPECT_EQ(r.units.size(), 1u) << i;
    }
}

TEST(AacDepacketiser, BrokenHeaderSectionsAreRefused)
{
    // The second entry announces 64 bits, or 8 bytes, with 2 present. The third announces 12 bits
    // where a header needs 16. The last has two units of 2 bytes but only 3 bytes of data.
    const std::vector<Bytes> broken = {
        {0x00},                                                 // no headers-length
        Concat({HeadersLength(64), HbrHeader(1, 0)}),           // headers past the end
        Concat({HeadersLength(12), {0x00, 0x10}}),              // header cut inside
        Concat({HeadersLength(32), HbrHeader(2, 0), HbrHeader(2, 0), {1, 2, 3}}), // second AU short
    };
    for (const Bytes& b : broken)
    {
        CMpeg4GenericDepacketiser d(Hbr());
        SFeedResult r = Feed(d, {{b, true}});
        // In the last entry the first unit is whole and may be delivered before the second is
        // found short, so one unit is allowed although the push is refused.
        EXPECT_LE(r.units.size(), 1u);
        EXPECT_EQ(r.refused, 1);
    }
}

TEST(AacDepacketiser, ConstantSizeWithoutHeaders)
{
    SMpeg4GenericConfig c;
    ASSERT_TRUE(c.FromFmtp({{"constantsize", "2"}, {"constantduration", "160"}}));
    CMpeg4GenericDepacketiser d(c);
    // With a constant size there is no header section, and the payload is cut into pieces of 2
    // bytes. The second piece of the first packet is due at 100 + 160 = 260.
    SFeedResult r = Feed(d, {{{1, 2, 3, 4}, true, 100}, {{1, 2, 3}, true, 400}});
    ASSERT_EQ(r.units.size(), 2u);
    EXPECT_EQ(r.units[1].bytes, (Bytes{3, 4}));
    EXPECT_EQ(r.units[1].rtpTimestamp, 260u);
    EXPECT_EQ(r.refused, 1); // 3 bytes are no whole number of units
}

TEST(AacDepacketiser, TimeFlagsAndAuxiliaryDataAreSkipped)
{
    SMpeg4GenericConfig c;
    // 8-bit size, no index, CTS flag (+4 bits when set), RAP flag: 10 or 14 bits per header.
    c.sizeLength = 8;
    // The CTS delta takes up its 4 bits only in headers whose flag is set, so header length varies
    // from unit to unit.
    c.ctsDeltaLength = 4;
    c.randomAccessIndication = true;
    c.auxiliaryDataSizeLength = 8;
    CMpeg4GenericDepacketiser d(c);
    // Header: size 2 (00000010), CTS flag 0, RAP 1 -> 10 bits: 0000 0010 01 -> 0x02 0x40.
    // Auxiliary section: size 8 bits, then 8 bits of data.
    SFeedResult r = Feed(d, {{{0x00, 0x0A, 0x02, 0x40, 0x08, 0xEE, 0x55, 0x66}, true}});
    // Both sections are rounded up to whole bytes. The 10 header bits occupy 0x02 0x40, the
    // auxiliary size 0x08 covers the one byte 0xEE, and the two bytes left match the size in the
    // header.
    ASSERT_EQ(r.units.size(), 1u);
    EXPECT_EQ(r.units[0].bytes, (Bytes{0x55, 0x66}));
}

TEST(AacDepacketiser, FieldSizesOutOfRangeMakeConfigInvalid)
{
    SMpeg4GenericConfig c;
    EXPECT_FALSE(c.FromFmtp({{"sizelength", "33"}}));
    EXPECT_FALSE(c.FromFmtp({{"indexlength", "-1"}}));
    EXPECT_FALSE(c.FromFmtp({{"sizelength", "99999999999"}}));
    // Built from the failed configuration and with false as second argument, the depacketiser must
    // refuse even a packet that is well formed for AAC-hbr.
    CMpeg4GenericDepacketiser d(c, false);
    EXPECT_EQ(Feed(d, {{Concat({HeadersLength(16), HbrHeader(1, 0), {9}}), true}}).refused, 1);
}

// Each field is a whole decimal of ten digits at most within its range; any
// other text makes the configuration invalid.
TEST(AacDepacketiser, FieldTextsAreWholeDecimalsWithinTheirRange)
{
    struct SCase
    {
        const char* key;
        const char* text;
        bool valid;
        // A pointer to member lets one table check different fields with the same loop.
        uint32_t SMpeg4GenericConfig::*field;
        uint32_t value;
    };
    const auto size = &SMpeg4GenericConfig::sizeLength;
    const auto duration = &SMpeg4GenericConfig::constantDuration;
    // The digit limit counts leading zeros: 13 passes when written with ten digits and fails with
    // eleven. "9999999999" has an allowed length but exceeds 4294967295, so length and value both
    // have to be checked.
    const SCase cases[] = {
        {"sizelength", "32", true, size, 32},
        {"sizelength", "0000000013", true, size, 13},
        {"sizelength", "00000000013", false, size, 0},
        {"sizelength", "", false, size, 0},
        {"sizelength", " 12", false, size, 0},
        {"sizelength", "+12", false, size, 0},
        {"sizelength", "12x", false, size, 0},
        {"sizelength", "0x10", false, size, 0},
        {"sizelength", "4294967296", false, size, 0},
        {"sizelength", "99999999999999999999", false, size, 0},
        {"constantsize", "65535", true, &SMpeg4GenericConfig::constantSize, 65535},
        {"constantsize", "65536", false, &SMpeg4GenericConfig::constantSize, 0},
        {"constantduration", "4294967295", true, duration, 4294967295u},
        {"constantduration", "-1", false, duration, 0},
        // Beyond 32 bits on 32-bit targets too, where unsigned long holds no more.
        {"constantduration", "4294967296", false, duration, 0},
        {"constantduration", "9999999999", false, duration, 0},
    };
    for (const SCase& c : cases)
    {
        SMpeg4GenericConfig config;
        EXPECT_EQ(config.FromFmtp({{c.key, c.text}}), c.valid) << c.key << "=" << c.text;
        // For refused texts the expected 0 means the field was not given a partial value, such as
        // 12 from "12x".
        EXPECT_EQ(config.*c.field, c.value) << c.key << "=" << c.text;
    }
    // The flag accepts 1 and refuses 2, so it is not read as "anything but zero".
    SMpeg4GenericConfig config;
    EXPECT_TRUE(config.FromFmtp({{"randomaccessindication", "1"}}));
    EXPECT_TRUE(config.randomAccessIndication);
    EXPECT_FALSE(config.FromFmtp({{"randomaccessindication", "2"}}));
}
