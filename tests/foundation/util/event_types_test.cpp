/*
 * Checks the helpers that carry events between nanosecond times, XML attributes, typed values and
 * WKT text. Time stamps are split from nanoseconds, written through one XML library and read
 * through another, so each direction is tested on its own. Equality is checked from a single
 * attribute up to a whole event. The WKT tests go both ways, including a round trip, and separate
 * null input, which yields a default, from malformed text, which throws.
 */
#include "foundation/util/EventTypes.h"

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <tinyxml2.h>

#include <clocale>
#include <cstdint>
#include <exception>
#include <locale>
#include <string>

namespace
{
using ipcam::SGenericRectangle;
using ipcam::SLineBase;
using ipcam::SPointBase;

// Seconds are unsigned, so second -1 wraps to UINT64_MAX. For -1500000 ns the floor is -1 s, which
// leaves 998500000 ns and hence 998 ms.
TEST(EventTimeStamp, SplitsNanoseconds)
{
    const struct
    {
        int64_t ns;
        uint64_t seconds;
        uint32_t ms;
    } cases[] = {
        {INT64_C(5123456789), 5, 123},
        {0, 0, 0},
        {999999, 0, 0},
        {INT64_C(1694772930999999999), INT64_C(1694772930), 999},
        // Floor division: the milliseconds of a negative time stay 0-999.
        {-1, UINT64_MAX, 999},
        {-1500000, UINT64_MAX, 998},
        {-INT64_C(1000000000), UINT64_MAX, 0},
    };
    for (const auto& c : cases)
    {
        const EventTimeStamp stamp = ToEventTimeStamp(c.ns);
        EXPECT_EQ(c.seconds, stamp.seconds) << c.ns;
        EXPECT_EQ(c.ms, stamp.milliseconds) << c.ns;
    }
}

// The low half of 0x1FFFFFFFF is 0xFFFFFFFF, which is written as a signed 32-bit number and so
// appears as -1.
TEST(EventTimeStamp, WriteUsesLow32BitsOfSeconds)
{
    TiXmlElement element("Event");
    EventTimeStamp stamp;
    stamp.seconds = UINT64_C(0x1FFFFFFFF);
    stamp.milliseconds = 7;
    WriteEventTimeStamp(stamp, element);
    EXPECT_STREQ("-1", element.Attribute("Time"));
    EXPECT_STREQ("7", element.Attribute("Milliseconds"));
}

// The text must have a root element, because the pointer to it is dereferenced.
EventTimeStamp ReadFrom(const char* xml)
{
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(tinyxml2::XML_SUCCESS, doc.Parse(xml));
    return ReadEventTimeStamp(*doc.RootElement());
}

// Both attributes must be present, or both fields are 0. A Time that is no number or does not fit
// 64 bits gives 0 and keeps the milliseconds. A Milliseconds that is no number or does not fit a
// signed int gives 0xFFFFFFFF, so 2147483647 is the last value taken.
TEST(EventTimeStamp, ReadTable)
{
    const struct
    {
        const char* xml;
        uint64_t seconds;
        uint32_t ms;
    } cases[] = {
        {"<E Time=\"1694772930\" Milliseconds=\"250\"/>", INT64_C(1694772930), 250},
        {"<E Time=\"5\"/>", 0, 0},
        {"<E Milliseconds=\"5\"/>", 0, 0},
        {"<E Time=\"x\" Milliseconds=\"5\"/>", 0, 5},
        {"<E Time=\"5\" Milliseconds=\"x\"/>", 5, 0xFFFFFFFFu},
        {"<E Time=\"5\" Milliseconds=\"2147483648\"/>", 5, 0xFFFFFFFFu},
        {"<E Time=\"5\" Milliseconds=\"-2147483649\"/>", 5, 0xFFFFFFFFu},
        {"<E Time=\"5\" Milliseconds=\"2147483647\"/>", 5, 0x7FFFFFFFu},
        {"<E Time=\"99999999999999999999\" Milliseconds=\"1\"/>", 0, 1},
    };
    for (const auto& c : cases)
    {
        const EventTimeStamp stamp = ReadFrom(c.xml);
        EXPECT_EQ(c.seconds, stamp.seconds) << c.xml;
        EXPECT_EQ(c.ms, stamp.milliseconds) << c.xml;
    }
}

// The stored types must match as well as the values, so int 5 differs from double 5.0. The five
// comparable types are int, double, string, point and rectangle; a long or an empty value is
// unequal even to its twin.
TEST(EventAttribute, EqualityByTypeAndValue)
{
    const SEventAttribute rect("box", SGenericRectangle<int>(1, 2, 3, 4));
    EXPECT_TRUE(rect == SEventAttribute("box", SGenericRectangle<int>(1, 2, 3, 4)));
    EXPECT_FALSE(rect == SEventAttribute("box", SGenericRectangle<int>(1, 2, 3, 5)));
    EXPECT_FALSE(rect == SEventAttribute("Box", SGenericRectangle<int>(1, 2, 3, 4)));
    // The explicit length 3 keeps the embedded null. The next pair differs only behind it, so a
    // comparison that stopped at the null would take them for equal.
    EXPECT_TRUE(SEventAttribute("s", std::string("a\0b", 3)) == SEventAttribute("s", std::string("a\0b", 3)));
    EXPECT_FALSE(SEventAttribute("s", std::string("a\0b", 3)) == SEventAttribute("s", std::string("a\0c", 3)));
    EXPECT_TRUE(SEventAttribute("p", SPointBase<int>(3, 4)) == SEventAttribute("p", SPointBase<int>(3, 4)));
    EXPECT_TRUE(SEventAttribute("i", 5) == SEventAttribute("i", 5));
    EXPECT_TRUE(SEventAttribute("d", 0.5) == SEventAttribute("d", 0.5));
    // Different types, empty values and types outside the five are unequal.
    EXPECT_FALSE(SEventAttribute("n", 5) == SEventAttribute("n", 5.0));
    EXPECT_FALSE(SEventAttribute("n", 5.0) == SEventAttribute("n", 5));
    EXPECT_FALSE(SEventAttribute("n", boost::any()) == SEventAttribute("n", boost::any()));
    EXPECT_FALSE(SEventAttribute("n", 5L) == SEventAttribute("n", 5L));
    EXPECT_FALSE(SEventAttribute("n", 5) == SEventAttribute("n", boost::any()));
}

TEST(AnalyticEvent, EqualityComparesEveryListInOrder)
{
    std::vector<EventAttributeList> lists = {{SEventAttribute("a", 1), SEventAttribute("b", std::string("x"))},
                                             {}};
    const SAnalyticEvent event(0, 3, 1, 7, 1, INT64_C(1694772930000000000), lists);
    SAnalyticEvent copy = event;
    EXPECT_TRUE(event == copy);
    copy.lists[0][1].value = std::string("y"); // deep copy: the original is untouched
    EXPECT_FALSE(event == copy);
    EXPECT_EQ("x", boost::any_cast<std::string>(event.lists[0][1].value));

    SAnalyticEvent fewer = event;
    // The list removed is the empty one, so the number of lists must count even when no attribute
    // is lost.
    fewer.lists.pop_back();
    EXPECT_FALSE(event == fewer);
    SAnalyticEvent shorter = event;
    shorter.lists[0].pop_back();
    EXPECT_FALSE(event == shorter);
    SAnalyticEvent otherKind = event;
    otherKind.kind = 1;
    EXPECT_FALSE(event == otherKind);
    SAnalyticEvent otherTime = event;
    otherTime.time += 1;
    EXPECT_FALSE(event == otherTime);
}

TEST(Wkt, Writers)
{
    EXPECT_EQ("POLYGON((10 20, 10 40, 30 40, 30 20, 10 20))", RectangleToWkt(SGenericRectangle<int>(10, 20, 30, 40)));
    // Corners as given, not reordered.
    EXPECT_EQ("POLYGON((30 20, 30 -40, 10 -40, 10 20, 30 20))", RectangleToWkt(SGenericRectangle<int>(30, 20, 10, -40)));
    EXPECT_EQ("POINT(3 4)", PointToWkt(SPointBase<int>(3, 4)));
    EXPECT_EQ("POINT(-2147483648 2147483647)", PointToWkt(SPointBase<int>(INT32_MIN, INT32_MAX)));
    EXPECT_EQ("POINT(1.5 0.25)", PointToWkt(SPointBase<double>(1.5, 0.25)));
    // Doubles carry six significant digits, so 1/3 becomes 0.333333 and 123456.7 rounds to 123457;
    // large and tiny values switch to exponents.
    EXPECT_EQ("POINT(0.333333 1e+06)", PointToWkt(SPointBase<double>(1.0 / 3.0, 1e6)));
    EXPECT_EQ("POINT(123457 1e-05)", PointToWkt(SPointBase<double>(123456.7, 0.00001)));
    EXPECT_EQ("LINESTRING(1 2,3 4)", PointsToWkt(SLineBase<int>(1, 2, 3, 4)));
}

// A comma-decimal locale in the host (C or C++ global) leaves the WKT text alone.
struct CommaDecimal : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
};

TEST(Wkt, DoublePointIgnoresLocale)
{
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    const std::string text = PointToWkt(SPointBase<double>(1.5, -0.25));
    // Restored before the check, so the changed global locale does not reach later tests.
    std::locale::global(saved);
    EXPECT_EQ("POINT(1.5 -0.25)", text);
}

// The first and last points form the line, so 3 4 is dropped. A single point or null gives the
// default line from 0 0 to 10000 10000.
TEST(Wkt, ReadPoints)
{
    EXPECT_EQ(SLineBase<int>(1, 2, 5, 6), WktToPoints("LINESTRING(1 2,3 4,5 6)"));
    EXPECT_EQ(SLineBase<int>(1, 2, 3, 4), WktToPoints(PointsToWkt(SLineBase<int>(1, 2, 3, 4)).c_str()));
    EXPECT_EQ(SLineBase<int>(0, 0, 10000, 10000), WktToPoints("LINESTRING(7 8)"));
    EXPECT_EQ(SLineBase<int>(0, 0, 10000, 10000), WktToPoints(nullptr));
    EXPECT_EQ(SPointBase<int>(3, 4), WktToPoint("POINT(3 4)"));
    EXPECT_EQ(SPointBase<int>(-3, 4), WktToPoint(PointToWkt(SPointBase<int>(-3, 4)).c_str()));
    EXPECT_EQ(SPointBase<int>(0, 0), WktToPoint(nullptr));
}

// An empty string throws, unlike null. Text of the other shape is refused too, and so is
// 99999999999, which does not fit an int.
TEST(Wkt, RefusedTextThrowsToCaller)
{
    for (const char* text : {"POINT(3 4)", "LINESTRING(1 2,3", "LINESTRING(a b,c d)", "garbage", ""})
        EXPECT_THROW(WktToPoints(text), std::exception) << text;
    for (const char* text : {"LINESTRING(1 2,3 4)", "POINT(3", "POINT(x y)", "POINT(99999999999 1)"})
        EXPECT_THROW(WktToPoint(text), std::exception) << text;
}
} // namespace
