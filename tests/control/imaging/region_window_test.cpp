/*
 * Maps the four edges of a camera region to host units and back, and checks the list that holds
 * such regions. Parsing stores both ranges with each edge next to its value, and MapToCamera
 * relies on these stored ranges, so a window that was never parsed cannot be mapped back. Both
 * directions clamp to the target range. Numbers that cannot be read throw, while list numbers out
 * of range are just refused.
 */
#include "control/imaging/RegionWindow.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

// The arguments after the text are the host maxima, the camera maxima, the host minima and the
// camera minima, each for x and then y. Host 1 to 10000 therefore stands against camera 0 to 100.
bool Parse(SWindow& w, const std::string& text)
{
    return ParseRegionWindow(w, text, 10000, 10000, 100, 100, 1, 1, 0, 0);
}

} // namespace

TEST(RegionWindow, RoiTextToHostUnits)
{
    SWindow w;
    ASSERT_TRUE(Parse(w, "(10,20,30,40)"));
    // Camera 10 of 100 maps to 1 + 10 * 9999 / 100 = 1000.9.
    EXPECT_FLOAT_EQ(*w.left.value, 1000.9f);
    EXPECT_FLOAT_EQ(*w.top.value, 2000.8f);
    EXPECT_FLOAT_EQ(*w.right.value, 3000.7f);
    EXPECT_FLOAT_EQ(*w.bottom.value, 4000.6f);
    EXPECT_EQ(*w.left.min, 1.0f);
    EXPECT_EQ(*w.left.max, 10000.0f);
    EXPECT_EQ(*w.left.sourceMin, 0.0f);
    EXPECT_EQ(*w.bottom.sourceMax, 100.0f);

    // Bars work as separators like commas, and quotes around a number are ignored.
    ASSERT_TRUE(Parse(w, "0|50|100|\"100\""));
    EXPECT_EQ(*w.left.value, 1.0f);
    EXPECT_EQ(*w.top.value, 5000.5f);
    EXPECT_EQ(*w.right.value, 10000.0f);
}

TEST(RegionWindow, PieceCountTable)
{
    // With three, five or no pieces the parse still returns true but leaves zeros and unset
    // ranges. The unset ranges, not the result, tell such a window from a parsed one.
    struct Row
    {
        const char* text;
        float left;
        bool ranges;
    } rows[] = {
        {"10,20,30,40,a,b,c", 1000.9f, true}, // seven pieces: the first four count
        {"10,20,30", 0.0f, false},
        {"10,20,30,40,50", 0.0f, false},
        {"", 0.0f, false},
    };
    for (const Row& row : rows)
    {
        SWindow w;
        EXPECT_TRUE(Parse(w, row.text)) << row.text;
        EXPECT_FLOAT_EQ(*w.left.value, row.left) << row.text;
        EXPECT_EQ(static_cast<bool>(w.left.min), row.ranges) << row.text;
    }
}

TEST(RegionWindow, NonNumbersThrowAndLeaveZeros)
{
    for (const char* text : {"10,20,x,40", "10,20,30,4e", "nan,1,2,3", "inf,1,2,3", "1e39,1,2,3"})
    {
        SWindow w;
        // Starts from nonzero values, so the zeros below must come from the parse. They hold even
        // where earlier pieces were readable, as with 10 in the first text.
        w.SetCoordinates(5, 5, 5, 5);
        EXPECT_THROW(Parse(w, text), boost::bad_lexical_cast) << text;
        EXPECT_EQ(*w.left.value, 0.0f) << text;
        EXPECT_EQ(*w.bottom.value, 0.0f) << text;
    }
}

TEST(RegionWindow, CameraValuesOutsideTheirRangeStayInHostRange)
{
    SWindow w;
    ASSERT_TRUE(Parse(w, "-10,150,1e30,50"));
    EXPECT_EQ(*w.left.value, 1.0f);
    EXPECT_EQ(*w.top.value, 10000.0f);
    EXPECT_EQ(*w.right.value, 10000.0f);
    // Privacy masks: pixels of the largest resolution; equal camera bounds
    // give the host minimum instead of a division by zero.
    SWindow p;
    ASSERT_TRUE(ParseRegionWindow(p, "50,50,100,100", 1920, 1080, 100, 0, 0, 0, 0, 0));
    // 50 of 100 camera units is half of 1920. The vertical camera range is 0 to 0, so top takes
    // the host minimum.
    EXPECT_EQ(*p.left.value, 960.0f);
    EXPECT_EQ(*p.top.value, 0.0f);
}

TEST(RegionWindow, Equality)
{
    SWindow a;
    SWindow b;
    Parse(a, "10,20,30,40");
    // Sets the values without any ranges. Comparing equal below shows that ranges, extraTag and
    // options do not count, whereas id and matchTag do.
    b.SetCoordinates(0, 0, 0, 0);
    b.left.value = *a.left.value;
    b.top.value = *a.top.value;
    b.right.value = *a.right.value;
    b.bottom.value = *a.bottom.value;
    b.extraTag = 9;
    b.options = std::vector<SExplainOption>{{1, 1, "x"}};
    EXPECT_TRUE(a.Equals(b));
    EXPECT_TRUE(SWindow::Equals(a, b));
    // Matches is a different test from Equals: here even a window and itself do not match.
    EXPECT_FALSE(SWindow::Matches(a, a));
    b.matchTag = 3;
    EXPECT_FALSE(a.Equals(b));
    SWindow zero;
    SWindow negativeZero;
    negativeZero.left.value = -0.0f;
    EXPECT_TRUE(zero.Equals(negativeZero));
    SWindow nan;
    // Values are compared as floats, so NaN differs from itself and -0 equals 0.
    nan.left.value = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(nan.Equals(nan));
    SWindow id;
    id.id = 1;
    EXPECT_FALSE(zero.Equals(id));
}

TEST(RegionWindow, CopiesOwnTheirOptions)
{
    SRegionWindow a;
    a.options = std::vector<SExplainOption>{{3, 1, "Low"}};
    a.enabled = true;
    SRegionWindow b = a;
    // Emptying the source shows whether the copy has its own list; a shared one would be empty
    // too.
    a.options->clear();
    ASSERT_TRUE(b.options);
    EXPECT_EQ(b.options->size(), 1u);
    EXPECT_TRUE(b.enabled);
}

TEST(RegionWindow, ListAccessBounds)
{
    SRegionWindowList list;
    SRegionWindow out;
    // A marker that shows whether a refused read has touched the output.
    out.id = 7;
    EXPECT_FALSE(GetRegionWindow(list, 1, out));
    ResetRegionWindows(list, 3);
    EXPECT_EQ(list.count, 3);
    ASSERT_EQ(list.windows.size(), 3u);
    EXPECT_FALSE(list.windows[2].enabled);
    EXPECT_EQ(*list.windows[2].left.value, 0.0f);
    // Regions are numbered from 1, so 0 is as invalid as 4 in a list of three.
    for (int n : {0, 4, -1})
    {
        EXPECT_FALSE(GetRegionWindow(list, n, out)) << n;
        EXPECT_EQ(out.id, 7);
        SetRegionWindow(list, n, out); // refused silently
    }
    SRegionWindow w;
    w.enabled = true;
    SetRegionWindow(list, 3, w);
    ASSERT_TRUE(GetRegionWindow(list, 3, out));
    EXPECT_TRUE(out.enabled);
    // The default id of the stored window has replaced the marker 7.
    EXPECT_EQ(out.id, 0);

    // The count is limited at both ends: an oversized one gives kMaxRegionWindows and a negative
    // one an empty list.
    ResetRegionWindows(list, 1000000);
    EXPECT_EQ(list.count, kMaxRegionWindows);
    EXPECT_EQ(list.windows.size(), static_cast<std::size_t>(kMaxRegionWindows));
    ResetRegionWindows(list, -5);
    EXPECT_EQ(list.count, 0);
    EXPECT_TRUE(list.windows.empty());
}

TEST(RegionWindow, MapToCameraInvertsTheParse)
{
    SWindow w;
    ASSERT_TRUE(Parse(w, "10,20,30,40"));
    // ROI ranges: host 1..10000, camera 0..100.
    EXPECT_EQ(*MapToCamera(w.left, 1.0f), 0.0f);
    EXPECT_EQ(*MapToCamera(w.left, 10000.0f), 100.0f);
    // Without a second argument the coordinate's own value is mapped: (1000.9 - 1) * 100 / 9999 =
    // 10.
    EXPECT_FLOAT_EQ(*MapToCamera(w.left), 10.0f);
    EXPECT_FLOAT_EQ(*MapToCamera(w.bottom), 40.0f);

    SWindow p;
    ASSERT_TRUE(ParseRegionWindow(p, "25,25,75,75", 1920, 1080, 100, 100, 0, 0, 0, 0));
    EXPECT_EQ(*p.left.value, 480.0f);
    EXPECT_EQ(*p.top.value, 270.0f);
    EXPECT_EQ(*MapToCamera(p.right, 1440.0f), 75.0f);
    EXPECT_EQ(*MapToCamera(p.bottom, 810.0f), 75.0f);
    // Neither side is a round number, so the expected value is computed in float for the exact
    // comparison.
    EXPECT_EQ(*MapToCamera(p.left, 640.0f), 100.0f * 640.0f / 1920.0f);
}

TEST(RegionWindow, MapToCameraClampsAndRefuses)
{
    SWindow w;
    ASSERT_TRUE(Parse(w, "0,0,0,0"));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row
    {
        float host;
        float camera;
    } clamped[] = {{-5.0f, 0.0f}, {0.0f, 0.0f}, {20000.0f, 100.0f}, {inf, 100.0f}, {-inf, 0.0f}, {3e38f, 100.0f}};
    for (const Row& row : clamped)
    {
        const boost::optional<float> camera = MapToCamera(w.left, row.host);
        ASSERT_TRUE(camera) << row.host;
        EXPECT_EQ(*camera, row.camera) << row.host;
    }
    EXPECT_FALSE(MapToCamera(w.left, nan));

    // Any unset bound, an empty host range or an unset value: no result.
    SWindowCoordinate c = w.left;
    c.sourceMax = boost::none;
    EXPECT_FALSE(MapToCamera(c, 5.0f));
    c = w.left;
    c.min = boost::none;
    EXPECT_FALSE(MapToCamera(c, 5.0f));
    c = w.left;
    // Equal host bounds leave no span to divide by.
    c.max = c.min;
    EXPECT_FALSE(MapToCamera(c, 5.0f));
    c = w.left;
    c.value = boost::none;
    EXPECT_FALSE(MapToCamera(c));
    EXPECT_FALSE(MapToCamera(SWindowCoordinate(), 5.0f)); // a default window has no ranges

    // A host range written high to low still clamps to its span.
    c = w.left;
    c.min = 100.0f;
    c.max = 0.0f;
    // 150 is clamped to 100, which is min here and so maps to the camera minimum; -1 is clamped to
    // 0 and maps to the maximum.
    EXPECT_EQ(*MapToCamera(c, 150.0f), 0.0f);
    EXPECT_EQ(*MapToCamera(c, -1.0f), 100.0f);
}
