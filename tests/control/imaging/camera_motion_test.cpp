/*
 * Exercises the parsing of a camera's motion explain reply, from reply text to a config that holds
 * either windows or masks. A test writes the CR LF key lines inline, Reply turns them into a
 * response map, and ParseMotionExplain builds the config whose fields are checked. The other tests
 * pass -1 and false as the last two arguments, while the per-source test passes an image source id
 * and true. Level spreading, number reading and flag reading are also checked directly. The tests
 * share no state, so their order does not matter.
 */
#include "control/imaging/CameraMotion.h"

#include "ImagingTestKit.h"

#include <gtest/gtest.h>

#include <stdexcept>

using imagingtest::Reply;

namespace
{

// Flattens the levels to "name:min-max " in list order, so one string comparison covers names,
// bounds, order and count. The space after the last level stays, which is why the expected texts
// end in one.
std::string Names(const std::vector<SExplainOption>& levels)
{
    std::string out;
    for (const SExplainOption& l : levels)
        out += l.name + ":" + std::to_string(l.min) + "-" + std::to_string(l.max) + " ";
    return out;
}

} // namespace

TEST(CameraMotion, DefaultLevelsSpreadOverOneToTen)
{
    // Ranges adjoin without gap or overlap; ten values over five levels give widths 3, 2, 2, 2 and
    // 1, so the top level holds only 10.
    EXPECT_EQ(Names(DefaultMotionLevels()), "Lowest:1-3 Low:4-5 Medium:6-7 High:8-9 Highest:10-10 ");
}

TEST(CameraMotion, FormChosenByFirstRegionMaskValid)
{
    struct Row
    {
        const char* reply;
        // Form 0 is read through Windows() and form 1 through Masks() in the tests below. A region
        // without Mask.Valid gives form 1.
        int form;
    } rows[] = {
        {"Motion.Count=1\r\nMotion.1.Mask.Valid=Bitmask\r\n", 0},
        {"Motion.Count=1\r\nMotion.1.Mask.Valid=w[40..44],h[30..30],\"x\"\r\n", 1},
        {"Motion.Count=1\r\n", 1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ParseMotionExplain(Reply(row.reply), -1, false).Form(), row.form) << row.reply;
}

TEST(CameraMotion, RegionCountMissingOrNegativeThrows)
{
    // Text, a negative number, a missing key and a number too large for an int all end in the same
    // exception text.
    for (const char* reply : {"Motion.Count=abc\r\n", "Motion.Count=-1\r\n", "Motion.Enabled=1\r\n",
                              "Motion.Count=99999999999\r\n"})
    {
        try
        {
            ParseMotionExplain(Reply(reply), -1, false);
            ADD_FAILURE() << reply;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), "region count not found in explain motion response");
        }
    }
    // Zero is a valid count: the mask list exists but is empty.
    SCameraMotionConfig none = ParseMotionExplain(Reply("Motion.Count=0\r\n"), -1, false);
    ASSERT_NE(none.Masks(), nullptr);
    EXPECT_TRUE(none.Masks()->empty());
}

TEST(CameraMotion, HugeRegionCountIsBounded)
{
    // 2147483647 still fits an int, so it is capped at kMaxMotionRegions, whereas 99999999999
    // above throws.
    SCameraMotionConfig config = ParseMotionExplain(Reply("Motion.Count=2147483647\r\n"), -1, false);
    ASSERT_NE(config.Masks(), nullptr);
    EXPECT_EQ(config.Masks()->size(), static_cast<std::size_t>(kMaxMotionRegions));
}

TEST(CameraMotion, EnabledStateAndEnabledFlag)
{
    struct Row
    {
        const char* reply;
        // State 0 means the Motion.Enabled key is absent, 1 that it is "1", 2 that it holds other
        // text. A present key decides enabled, so the first row is off although region 2 is on;
        // without it, one enabled region is enough.
        int state;
        bool enabled;
    } rows[] = {
        {"Motion.Enabled=0\r\nMotion.Count=2\r\nMotion.2.Enabled=1\r\n", 2, false},
        {"Motion.Count=2\r\nMotion.2.Enabled=1\r\n", 0, true},
        {"Motion.Count=2\r\nMotion.2.Enabled=0\r\n", 0, false},
        {"Motion.Enabled=1\r\nMotion.Count=0\r\n", 1, true},
        {"Motion.Count=1\r\nMotion.1.Enabled=10\r\n", 0, true},
        {"Motion.Count=1\r\nMotion.1.Enabled=\r\n", 0, false},
    };
    for (const Row& row : rows)
    {
        SCameraMotionConfig config = ParseMotionExplain(Reply(row.reply), -1, false);
        EXPECT_EQ(config.enabledState, row.state) << row.reply;
        EXPECT_EQ(config.enabled, row.enabled) << row.reply;
    }
}

TEST(CameraMotion, WindowMaskTextTable)
{
    struct Row
    {
        const char* mask;
        // Comma, bar and quote all separate, and exactly four pieces are needed, otherwise the
        // whole 1920 by 1080 frame is used. With four pieces, an unreadable one falls back alone:
        // "10,20,x,470" changes only the right edge to 1920.
        int l, t, r, b;
    } rows[] = {
        {"10,20,630,470", 10, 20, 630, 470},
        {"10,20,630", 0, 0, 1920, 1080},
        {"10,20,x,470", 10, 20, 1920, 470},
        {"\"10|20|630|470\"", 0, 0, 1920, 1080}, // six pieces with the quotes
        {"10|20|,x", 10, 20, 1920, 1080}, // empty pieces count
    };
    for (const Row& row : rows)
    {
        std::string reply = std::string("Motion.Count=1\r\nMotion.1.Mask.Valid=Bitmask\r\nMotion.1.Mask=") +
                            row.mask + "\r\n";
        SCameraMotionConfig config = ParseMotionExplain(Reply(reply), -1, false);
        ASSERT_NE(config.Windows(), nullptr);
        const SCameraMotionWindow& w = config.Windows()->at(0);
        EXPECT_EQ(w.left, row.l) << row.mask;
        EXPECT_EQ(w.top, row.t) << row.mask;
        EXPECT_EQ(w.right, row.r) << row.mask;
        EXPECT_EQ(w.bottom, row.b) << row.mask;
    }
}

TEST(CameraMotion, WindowFormLevelsSpreadOverOneToHundred)
{
    SCameraMotionConfig config = ParseMotionExplain(
        Reply("Motion.Count=1\r\nMotion.1.Mask.Valid=Bitmask\r\n"
              "Motion.1.Sensitivity.Valid=\"Lowest|Low|Medium|High|Highest\"\r\nMotion.1.Sensitivity=High\r\n"),
        -1, false);
    const SCameraMotionWindow& w = config.Windows()->at(0);
    EXPECT_EQ(Names(w.sensitivityLevels), "Lowest:1-21 Low:22-41 Medium:42-61 High:62-81 Highest:82-100 ");
    EXPECT_EQ(w.sensitivity, "High");
    // Untouched keys keep the values a region starts with.
    SCameraMotionConfig bare = ParseMotionExplain(Reply("Motion.Count=1\r\nMotion.1.Mask.Valid=Bitmask\r\n"), -1, false);
    // An absent mask leaves right at 1, unlike an unreadable mask, which gives 1920.
    EXPECT_EQ(bare.Windows()->at(0).right, 1);
    EXPECT_EQ(bare.Windows()->at(0).imageSourceId, -1);
}

TEST(CameraMotion, MaskRegionFields)
{
    SCameraMotionConfig config = ParseMotionExplain(
        Reply("Motion.Count=2\r\nMotion.1.Action=3\r\nMotion.1.Hysteresis=x\r\nMotion.1.Enabled=1\r\n"
              "Motion.1.Mask=w4,h2,xA5\r\nMotion.1.Mask.Valid=w[4..8],h[2..6],\"x\"\r\n"
              "Motion.1.Sensitivity=Low\r\nMotion.1.Status=1\r\n"),
        -1, false);
    const std::vector<SCameraMotionMask>& masks = *config.Masks();
    ASSERT_EQ(masks.size(), 2u);
    EXPECT_EQ(masks[0].action, 3);
    // Unreadable hysteresis text gives -1 and does not fail the region.
    EXPECT_EQ(masks[0].hysteresis, -1);
    EXPECT_TRUE(masks[0].enabled);
    EXPECT_TRUE(masks[0].status);
    EXPECT_EQ(masks[0].mask, "w4,h2,xA5");
    // The maximum comes from the upper bound, 8 in w[4..8]; region 2 has no Mask.Valid and gets
    // 40.
    EXPECT_EQ(masks[0].sizeRange.maxWidth, 8);
    EXPECT_EQ(masks[0].sizeRange.maxHeight, 6);
    EXPECT_EQ(masks[0].sensitivity, "Low");
    EXPECT_EQ(masks[1].regionNumber, 2);
    EXPECT_FALSE(masks[1].enabled);
    EXPECT_EQ(masks[1].sizeRange.maxWidth, 40);
}

TEST(CameraMotion, BadLevelListPassesThrough)
{
    // A list with no level name raises an exception instead of falling back to default levels.
    EXPECT_THROW(ParseMotionExplain(Reply("Motion.Count=1\r\nMotion.1.Sensitivity.Valid=\"|\"\r\n"), -1, false),
                 std::invalid_argument);
}

TEST(CameraMotion, PerSourceSelectsRegionsOfOneImageSource)
{
    const char* reply = "Motion.Count=3\r\n"
                        "Motion.1.ImageSourceId=1\r\nMotion.1.Enabled=1\r\n"
                        "Motion.2.ImageSourceId=2\r\nMotion.2.Enabled=1\r\n"
                        "Motion.3.ImageSourceId=2\r\n";
    SCameraMotionConfig config = ParseMotionExplain(Reply(reply), 2, true);
    ASSERT_EQ(config.Masks()->size(), 1u); // region 3 has no key of its own
    // The region keeps the camera's number, 2, although it sits at index 0 of the filtered list.
    EXPECT_EQ(config.Masks()->at(0).sourceRegion, 2);
    EXPECT_TRUE(config.sourceKeyMissing);
    EXPECT_TRUE(config.enabled);

    // The source's own key outranks its regions: with it set to 0, enabled turns false although
    // region 2 is still on.
    SCameraMotionConfig keyed = ParseMotionExplain(
        Reply(std::string(reply) + "Motion.ImageSourceId.2.Enabled=0\r\n"), 2, true);
    EXPECT_FALSE(keyed.sourceKeyMissing);
    EXPECT_EQ(keyed.enabledState, 2);
    EXPECT_FALSE(keyed.enabled);
}

TEST(CameraMotion, NumberReaders)
{
    // Trailing text after a leading number is ignored; no number or one out of range gives the
    // fallback.
    EXPECT_EQ(TextToIntOr("12ab", 5), 12);
    EXPECT_EQ(TextToIntOr("ab", 5), 5);
    EXPECT_EQ(TextToIntOr("2147483648", 5), 5);
    EXPECT_EQ(TextToIntOr("-2147483648", 5), INT32_MIN);
    EXPECT_EQ(TextToUInt32Or("4294967295", 5), 4294967295u);
    EXPECT_EQ(TextToUInt32Or("4294967296", 5), 5u);
    // A negative number gives the fallback rather than wrapping to 4294967295.
    EXPECT_EQ(TextToUInt32Or("-1", 5), 5u);
    EXPECT_EQ(GetFlagState(Reply("a=1\r\nb=01\r\n"), "a"), 1);
    // The flag is compared as text, so "01" is not taken as 1.
    EXPECT_EQ(GetFlagState(Reply("a=1\r\nb=01\r\n"), "b"), 2);
    EXPECT_EQ(GetFlagState(Reply("a=1\r\n"), "c"), 0);
}
