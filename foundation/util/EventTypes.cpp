/*
 * Converts analytic event data between its in-memory and text forms and compares events. Times go
 * from nanoseconds to seconds plus milliseconds and on to XML attributes, written through TinyXML
 * and read through TinyXML-2. Rectangles, points and lines become WKT, and Boost.Geometry parses
 * points and lines back. The WKT numbers are formatted with std::to_chars, so the process locale
 * cannot change them. Event equality descends through the attribute lists to the typed value
 * inside each boost::any.
 */
#include "foundation/util/EventTypes.h"

#include "foundation/util/IntegerText.h"

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/linestring.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <tinyxml.h>
#include <tinyxml2.h>

#include <charconv>
#include <cstdint>
#include <limits>

namespace
{
const int64_t kNanosPerSecond = 1000000000;

typedef boost::geometry::model::d2::point_xy<int> WktPoint;
typedef boost::geometry::model::linestring<WktPoint> WktLine;

// What WktToPoints returns for null text or a line of fewer than two points.
const ipcam::SLineBase<int> kDefaultLine(0, 0, 10000, 10000);

// Decimal text of an integer, without the locale.
void AppendInt(std::string& out, int value)
{
    // The longest int, -2147483648, takes 11 characters. to_chars writes no terminator, so the
    // text is appended by its end pointer.
    char text[16];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    out.append(text, result.ptr);
}

// "%g" (six significant digits, shortest of fixed and exponent form), always
// with '.' as the decimal point.
void AppendDouble(std::string& out, double value)
{
    // 0.5 gives "0.5" and 1234567.0 gives "1.23457e+06".
    char text[64];
    const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 6);
    if (result.ec == std::errc())
        out.append(text, result.ptr);
}

void AppendPair(std::string& out, int x, int y)
{
    AppendInt(out, x);
    out += ' ';
    AppendInt(out, y);
}

// Returns whether left holds a T, and sets equal only in that case. The pointer form of any_cast
// yields null on a type mismatch instead of throwing, so a right value of another type simply
// compares unequal.
template <typename T>
bool SameValue(const boost::any& left, const boost::any& right, bool& equal)
{
    const T* l = boost::any_cast<T>(&left);
    if (l == nullptr)
        return false;
    const T* r = boost::any_cast<T>(&right);
    equal = r != nullptr && *l == *r;
    return true;
}
} // namespace

EventTimeStamp ToEventTimeStamp(const int64_t& nanoseconds)
{
    // Floor division: a negative time keeps its milliseconds within 0-999.
    int64_t seconds = nanoseconds / kNanosPerSecond;
    // For -1 ns the quotient is 0 and the remainder -1; the correction makes them -1 s and
    // 999999999 ns, which is 999 ms.
    int64_t rest = nanoseconds % kNanosPerSecond;
    if (rest < 0)
    {
        --seconds;
        rest += kNanosPerSecond;
    }
    EventTimeStamp stamp;
    stamp.seconds = static_cast<uint64_t>(seconds);
    stamp.milliseconds = static_cast<uint32_t>(rest / 1000000);
    return stamp;
}

void WriteEventTimeStamp(const EventTimeStamp& stamp, TiXmlElement& element)
{
    element.SetAttribute("Time", static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(stamp.seconds))));
    element.SetAttribute("Milliseconds", std::to_string(stamp.milliseconds));
}

EventTimeStamp ReadEventTimeStamp(const tinyxml2::XMLElement& element)
{
    EventTimeStamp stamp;
    const char* timeText = element.Attribute("Time");
    const char* msText = element.Attribute("Milliseconds");
    // Both attributes must be present; with one missing, neither is used.
    if (timeText == nullptr || msText == nullptr)
        return stamp;
    long long seconds = 0;
    if (ReadInteger(timeText, kLeadingInt64, seconds))
        stamp.seconds = static_cast<uint64_t>(seconds);
    int32_t ms = 0;
    // Milliseconds that cannot be read become 0xFFFFFFFF, which lies outside 0-999 and so differs
    // from every real value. Unreadable seconds just keep their initial value.
    if (ReadInteger(msText, kLeadingInt32, ms))
        stamp.milliseconds = static_cast<uint32_t>(ms);
    else
        stamp.milliseconds = 0xFFFFFFFFu;
    return stamp;
}

bool operator==(const SEventAttribute& left, const SEventAttribute& right)
{
    if (left.name != right.name)
        return false;
    bool equal = false;
    // The first type that left holds ends the chain and its result counts. An int 1 and a double
    // 1.0 are therefore unequal, and a value of a type not listed here equals nothing, not even
    // its own copy.
    if (SameValue<ipcam::SGenericRectangle<int>>(left.value, right.value, equal) ||
        SameValue<std::string>(left.value, right.value, equal) ||
        SameValue<ipcam::SPointBase<int>>(left.value, right.value, equal) ||
        SameValue<int>(left.value, right.value, equal) || SameValue<double>(left.value, right.value, equal))
        return equal;
    return false;
}

bool operator==(const SAnalyticEvent& left, const SAnalyticEvent& right)
{
    // Comparing the list counts here, and each list's size below, keeps the indexing of the right
    // side in range. Order matters: the same attributes in another order are unequal.
    if (left.kind != right.kind || left.device != right.device || left.input != right.input ||
        left.ruleId != right.ruleId || left.state != right.state || left.time != right.time ||
        left.lists.size() != right.lists.size())
        return false;
    for (std::size_t i = 0; i < left.lists.size(); ++i)
    {
        const EventAttributeList& l = left.lists[i];
        const EventAttributeList& r = right.lists[i];
        if (l.size() != r.size())
            return false;
        for (std::size_t k = 0; k < l.size(); ++k)
        {
            if (!(l[k] == r[k]))
                return false;
        }
    }
    return true;
}

std::string RectangleToWkt(const ipcam::SGenericRectangle<int>& r)
{
    // A WKT ring must end where it starts, so the first corner is written twice: corners (0,0) and
    // (10,20) give "POLYGON((0 0, 0 20, 10 20, 10 0, 0 0))".
    std::string out = "POLYGON((";
    AppendPair(out, r.x1, r.y1);
    out += ", ";
    AppendPair(out, r.x1, r.y2);
    out += ", ";
    AppendPair(out, r.x2, r.y2);
    out += ", ";
    AppendPair(out, r.x2, r.y1);
    out += ", ";
    AppendPair(out, r.x1, r.y1);
    out += "))";
    return out;
}

std::string PointToWkt(const ipcam::SPointBase<int>& point)
{
    std::string out = "POINT(";
    AppendPair(out, point.x, point.y);
    out += ')';
    return out;
}

std::string PointToWkt(const ipcam::SPointBase<double>& point)
{
    std::string out = "POINT(";
    AppendDouble(out, point.x);
    out += ' ';
    AppendDouble(out, point.y);
    out += ')';
    return out;
}

std::string PointsToWkt(const ipcam::SLineBase<int>& line)
{
    std::string out = "LINESTRING(";
    AppendPair(out, line.x1, line.y1);
    // No space follows this comma, unlike in the polygon text.
    out += ',';
    AppendPair(out, line.x2, line.y2);
    out += ')';
    return out;
}

ipcam::SLineBase<int> WktToPoints(const char* text)
{
    if (text == nullptr)
        return kDefaultLine;
    WktLine line;
    // Malformed text makes read_wkt throw, and the exception passes to the caller; the default
    // line does not cover that case.
    boost::geometry::read_wkt(text, line);
    if (line.size() < 2)
        return kDefaultLine;
    // Only the end points are kept: "LINESTRING(0 0,5 5,9 1)" becomes the line from (0,0) to
    // (9,1).
    const WktPoint& first = line.front();
    const WktPoint& last = line.back();
    return ipcam::SLineBase<int>(first.x(), first.y(), last.x(), last.y());
}

ipcam::SPointBase<int> WktToPoint(const char* text)
{
    if (text == nullptr)
        return ipcam::SPointBase<int>();
    WktPoint point;
    // As in WktToPoints, text that is not a valid point throws out of this function; only null
    // gets the default point.
    boost::geometry::read_wkt(text, point);
    return ipcam::SPointBase<int>(point.x(), point.y());
}
