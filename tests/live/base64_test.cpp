/*
 * Checks the Base64 decoder and the splitter for comma-separated parameter sets that is tested
 * with the same kind of text. The decoder tests cover padding, line breaks, foreign characters and
 * trailing zeros. The splitter tests cover the mapping of pieces to records and the limits on text
 * length and record count.
 */
#include <gtest/gtest.h>

#include "media/live/Base64.h"
#include "media/live/SPropParameterSets.h"

namespace
{
std::string AsText(const std::vector<uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}
} // namespace

TEST(Base64Decode, Rfc4648Vectors)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"Zg==", "f"},        {"Zm8=", "fo"},     {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
        {"Zm9vYg", "foob"},   // padding left out
        {"Zm9v\r\nYmFy", "foobar"}, // line break inside
        {"Zm9vYmFyZ", "foobar"},    // a last lone character carries no byte
    };
    for (const auto& v : vectors)
        EXPECT_EQ(AsText(base64Decode(v.first)), v.second) << v.first;
}

TEST(Base64Decode, CharacterOutsideAlphabetFails)
{
    // Starts non-empty so that the check below proves a failed decode clears the output.
    std::vector<uint8_t> out = {1};
    EXPECT_FALSE(base64Decode("Zm9v*mFy", 8, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(base64Decode("Zm9v-_", 6, out)); // URL-safe alphabet is not Base64 here
    EXPECT_FALSE(base64Decode(nullptr, 3, out));
    // Null is accepted with length 0, as empty input, and refused with any other length.
    EXPECT_TRUE(base64Decode(nullptr, 0, out));
}

TEST(Base64Decode, TrailingZerosTrimmedOnlyWhenAsked)
{
    // The text decodes to five bytes ending in one zero, which goes when trimming is on. "AAAA" is
    // three zero bytes, so nothing remains.
    EXPECT_EQ(base64Decode("aM48gAA=", true), (std::vector<uint8_t>{0x68, 0xce, 0x3c, 0x80}));
    EXPECT_EQ(base64Decode("aM48gAA=", false), (std::vector<uint8_t>{0x68, 0xce, 0x3c, 0x80, 0x00}));
    EXPECT_TRUE(base64Decode("AAAA", true).empty());
}

TEST(SPropParameterSets, SplitsSpsAndPps)
{
    std::vector<SPropRecord> r = parseSPropParameterSets("Z0IAHpWoKA9puAgICBA=,aM48gA==");
    ASSERT_EQ(r.size(), 2u);
    // 20 characters make five groups of three bytes, less one for the single '='.
    EXPECT_EQ(r[0].bytes.size(), 14u);
    EXPECT_EQ(r[0].bytes[0], 0x67);
    EXPECT_EQ(r[1].bytes, (std::vector<uint8_t>{0x68, 0xce, 0x3c, 0x80}));
}

TEST(SPropParameterSets, EmptyAndBrokenPiecesGiveEmptyRecords)
{
    // Four commas give five records. Empty or undecodable pieces keep their place, so the position
    // of later records does not shift.
    std::vector<SPropRecord> r = parseSPropParameterSets("aM48gA==,,*bad*,aM48gA==,");
    ASSERT_EQ(r.size(), 5u);
    EXPECT_FALSE(r[0].bytes.empty());
    EXPECT_TRUE(r[1].bytes.empty());
    EXPECT_TRUE(r[2].bytes.empty());
    EXPECT_FALSE(r[3].bytes.empty());
    EXPECT_TRUE(r[4].bytes.empty()); // trailing comma
}

TEST(SPropParameterSets, RefusesNullOverlongAndTooManyRecords)
{
    std::vector<SPropRecord> r;
    EXPECT_FALSE(parseSPropParameterSets(nullptr, 0, r));
    // 'A' is a valid Base64 character, so the length alone, one above the limit, causes the
    // refusal.
    const std::string longText(kSPropTextMax + 1, 'A');
    EXPECT_FALSE(parseSPropParameterSets(longText.data(), longText.size(), r));
    std::string many;
    // The <= adds one record more than allowed.
    for (std::size_t i = 0; i <= kSPropRecordsMax; ++i)
        many += "aM48gA==,";
    many.pop_back();
    EXPECT_FALSE(parseSPropParameterSets(many.data(), many.size(), r));
    EXPECT_TRUE(r.empty());
    std::string fits;
    for (std::size_t i = 0; i < kSPropRecordsMax; ++i)
        fits += "aM48gA==,";
    // Without this the last comma would add an empty record and push the count over the limit.
    fits.pop_back();
    EXPECT_TRUE(parseSPropParameterSets(fits.data(), fits.size(), r));
    EXPECT_EQ(r.size(), kSPropRecordsMax);
}
