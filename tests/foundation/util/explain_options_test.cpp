/*
 * Checks how a list of option names is spread over an integer scale and how two range texts become
 * camera and host bounds. Option text is cut at the delimiters and each remaining name gets a
 * slice of the scale, with no gap between slices; what cannot be spread throws. Range parsing has
 * three ways to fail, which the tests keep apart: text without the range shape returns false and
 * changes nothing, equal ends return false and clear the bounds, and a bound that does not convert
 * to int throws.
 */
#include "foundation/util/ExplainOptions.h"

#include <boost/lexical_cast.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// The quote is a separator like the bar, so quotes vanish from the names while spaces stay.
const std::string kDelimiters = "|\"";

struct SLevel
{
    const char* name;
    int min;
    int max;
};

struct SOptionsCase
{
    const char* label;
    const char* text;
    int min;
    int max;
    std::vector<SLevel> levels;
};

class ExplainOptionsSpread : public ::testing::TestWithParam<SOptionsCase>
{
};

TEST_P(ExplainOptionsSpread, LevelsCoverTheScale)
{
    const SOptionsCase& c = GetParam();
    std::vector<SExplainOption> levels = ParseExplainOptions(c.text, c.min, c.max, kDelimiters);
    // Stops the test on a different count, so the loop cannot index past the expected levels.
    ASSERT_EQ(levels.size(), c.levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i)
    {
        EXPECT_EQ(levels[i].name, c.levels[i].name) << i;
        EXPECT_EQ(levels[i].min, c.levels[i].min) << i;
        EXPECT_EQ(levels[i].max, c.levels[i].max) << i;
    }
}

// The step is the number of scale values divided by the number of options, rounded down. With
// fewer options than values, level i, counted from 1, ends at min + i * step, and the last ends at
// max. Five names over 1 to 10 have step 2 and end at 3, 5, 7, 9 and 10; four end at 3, 5, 7 and
// 10, the last taking the rest. The full int range holds 2^32 values, more than an int can count;
// its step of 2^31 puts the first end at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExplainOptionsSpread,
    ::testing::Values(
        SOptionsCase{"QualityNamesOverOneToTen",
                     "\"Lowest|Low|Medium|High|Highest\"",
                     1,
                     10,
                     {{"Lowest", 1, 3}, {"Low", 4, 5}, {"Medium", 6, 7}, {"High", 8, 9}, {"Highest", 10, 10}}},
        SOptionsCase{"QualityNamesOverOneToHundred",
                     "\"Lowest|Low|Medium|High|Highest\"",
                     1,
                     100,
                     {{"Lowest", 1, 21}, {"Low", 22, 41}, {"Medium", 42, 61}, {"High", 62, 81}, {"Highest", 82, 100}}},
        SOptionsCase{"ThreeOverOneToHundred", "a|b|c", 1, 100, {{"a", 1, 34}, {"b", 35, 67}, {"c", 68, 100}}},
        SOptionsCase{"FourOverOneToTen", "a|b|c|d", 1, 10, {{"a", 1, 3}, {"b", 4, 5}, {"c", 6, 7}, {"d", 8, 10}}},
        SOptionsCase{"OneOverOneToTen", "\"Only\"", 1, 10, {{"Only", 1, 10}}},
        SOptionsCase{"EmptyTokensDroppedSpacesKept", "||\"Very Low\"||High|", 1, 10, {{"Very Low", 1, 6}, {"High", 7, 10}}},
        SOptionsCase{"NineOverOneToTen",
                     "1|2|3|4|5|6|7|8|9",
                     1,
                     10,
                     {{"1", 1, 2}, {"2", 3, 3}, {"3", 4, 4}, {"4", 5, 5}, {"5", 6, 6}, {"6", 7, 7}, {"7", 8, 8},
                      {"8", 9, 9}, {"9", 10, 10}}},
        // As many options as scale values: each gets exactly one value (the
        // plain step rule would leave the last level at 11..10).
        SOptionsCase{"TenOverOneToTenEveryLevelChoosable",
                     "1|2|3|4|5|6|7|8|9|10",
                     1,
                     10,
                     {{"1", 1, 1}, {"2", 2, 2}, {"3", 3, 3}, {"4", 4, 4}, {"5", 5, 5}, {"6", 6, 6}, {"7", 7, 7},
                      {"8", 8, 8}, {"9", 9, 9}, {"10", 10, 10}}},
        SOptionsCase{"TwoOverTwoValues", "off|on", 0, 1, {{"off", 0, 0}, {"on", 1, 1}}},
        SOptionsCase{"NegativeScale", "a|b", -10, -1, {{"a", -10, -5}, {"b", -4, -1}}},
        SOptionsCase{"FullIntRange",
                     "a|b",
                     -2147483647 - 1,
                     2147483647,
                     {{"a", -2147483647 - 1, 0}, {"b", 1, 2147483647}}}),
    [](const ::testing::TestParamInfo<SOptionsCase>& caseInfo) { return std::string(caseInfo.param.label); });

struct SRefusedCase
{
    const char* label;
    const char* text;
    int min;
    int max;
};

class ExplainOptionsRefused : public ::testing::TestWithParam<SRefusedCase>
{
};

// An exception of another type is not caught here and fails the test, so both the type and the
// text are pinned.
TEST_P(ExplainOptionsRefused, ThrowsFailedToParseRange)
{
    const SRefusedCase& c = GetParam();
    try
    {
        ParseExplainOptions(c.text, c.min, c.max, kDelimiters);
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "failed to parse range");
    }
}

// Eleven options cannot share ten values, and delimiters alone leave no option at all. The last
// case has a single name, so it is the reversed order that is refused; the distance between its
// ends would overflow an int.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExplainOptionsRefused,
    ::testing::Values(SRefusedCase{"ElevenOverOneToTen", "1|2|3|4|5|6|7|8|9|10|11", 1, 10},
                      SRefusedCase{"EmptyText", "", 1, 10}, SRefusedCase{"OnlyDelimiters", "\"||\"", 1, 10},
                      SRefusedCase{"ReversedScale", "a|b", 10, 1},
                      SRefusedCase{"ReversedFullScale", "a", 2147483647, -2147483647 - 1}),
    [](const ::testing::TestParamInfo<SRefusedCase>& caseInfo) { return std::string(caseInfo.param.label); });

// A throw leaves the two old levels in place; success replaces them rather than appending, so one
// level remains.
TEST(ExplainOptions, OutFormReplacesOnlyOnSuccess)
{
    std::vector<SExplainOption> levels = ParseExplainOptions("a|b", 1, 10, kDelimiters);
    EXPECT_THROW(ParseExplainOptions(levels, "", 1, 10, kDelimiters), std::invalid_argument);
    ASSERT_EQ(levels.size(), 2u);
    ParseExplainOptions(levels, "x", 1, 5, kDelimiters);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].name, "x");
    EXPECT_EQ(levels[0].max, 5);
}

// The five values differ, so a bound that is overwritten or swapped shows up in the checks.
SExplainRangeScale SetScale()
{
    SExplainRangeScale scale;
    scale.cameraMin = 1;
    scale.cameraMax = 2;
    scale.value = 42;
    scale.hostMin = 3;
    scale.hostMax = 4;
    return scale;
}

TEST(ExplainRange, CameraAndHostRangesAreStored)
{
    SExplainRangeScale scale = SetScale();
    ASSERT_TRUE(ParseExplainRange(scale, "[0..255]", "[0..100]"));
    EXPECT_EQ(scale.cameraMin, 0);
    EXPECT_EQ(scale.cameraMax, 255);
    EXPECT_EQ(scale.hostMin, 0);
    EXPECT_EQ(scale.hostMax, 100);
    EXPECT_EQ(scale.value, 42);
}

TEST(ExplainRange, SignedBoundsAreAccepted)
{
    SExplainRangeScale scale;
    ASSERT_TRUE(ParseExplainRange(scale, "[-10..+10]", "[0..100]"));
    EXPECT_EQ(scale.cameraMin, -10);
    EXPECT_EQ(scale.cameraMax, 10);
}

// Equal ends in either text clear both pairs, so [7..7] for the host also discards the valid
// camera range.
TEST(ExplainRange, EqualEndsClearAllFourRangeValues)
{
    for (auto texts : {std::make_pair("[5..5]", "[0..100]"), std::make_pair("[0..255]", "[7..7]")})
    {
        SExplainRangeScale scale = SetScale();
        EXPECT_FALSE(ParseExplainRange(scale, texts.first, texts.second));
        EXPECT_FALSE(scale.cameraMin || scale.cameraMax || scale.hostMin || scale.hostMax) << texts.first;
        EXPECT_EQ(scale.value, 42);
    }
}

TEST(ExplainRange, TextThatIsNoRangeLeavesScaleUntouched)
{
    const char* const notRanges[] = {"[0..255] ", "0..255", "", "[0..]", "[..5]", "[0.255]", "[0...]", " [0..1]",
                                     "[a..b]", "[0..1]]", "[1.5.2..3]", "[+-1..3]"};
    for (const char* camera : notRanges)
    {
        SExplainRangeScale scale = SetScale();
        EXPECT_FALSE(ParseExplainRange(scale, camera, "[0..100]")) << camera;
        // Here the camera text is valid and only the host text fails. cameraMin must still be 1,
        // not 0, so the camera range may not be stored before the host text is accepted.
        EXPECT_FALSE(ParseExplainRange(scale, "[0..100]", camera)) << camera;
        EXPECT_EQ(scale.cameraMin, 1) << camera;
        EXPECT_EQ(scale.hostMax, 4) << camera;
    }
}

// These have the brackets and the dots, so they pass as ranges and fail only on conversion to int:
// 0.5 is no integer, and -2147483649 is one below the lowest int.
TEST(ExplainRange, DecimalOrOversizedBoundThrowsConversionErrorAndLeavesScale)
{
    const char* const bad[] = {"[0.5..1]", "[1...5]", "[0..99999999999]", "[-2147483649..0]"};
    for (const char* camera : bad)
    {
        SExplainRangeScale scale = SetScale();
        EXPECT_THROW(ParseExplainRange(scale, camera, "[0..100]"), boost::bad_lexical_cast) << camera;
        EXPECT_EQ(scale.cameraMin, 1) << camera;
    }
}

// Leading zeros do not mean octal: 0100 is read as 100, not 64.
TEST(ExplainRange, ExtremeIntBoundsAndLeadingZeros)
{
    SExplainRangeScale scale;
    ASSERT_TRUE(ParseExplainRange(scale, "[-2147483648..2147483647]", "[000..0100]"));
    EXPECT_EQ(scale.cameraMin, -2147483647 - 1);
    EXPECT_EQ(scale.cameraMax, 2147483647);
    EXPECT_EQ(scale.hostMax, 100);
}

// With 200000 digits and no closing part, a matcher that recursed once per digit could exhaust the
// stack.
TEST(ExplainRange, LongValueIsRefusedWithoutRecursion)
{
    SExplainRangeScale scale;
    std::string longText = "[" + std::string(200000, '1') + "..";
    EXPECT_FALSE(ParseExplainRange(scale, longText, "[0..100]"));
    EXPECT_FALSE(scale.cameraMin);
}

} // namespace
