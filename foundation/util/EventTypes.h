#pragma once
// Value types that carry analytics results to the host's event documents:
// the event time stamp, attribute records with type-erased values, the
// analytic event, and shapes written as / read from WKT text.

#include <boost/any.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TiXmlElement;
namespace tinyxml2
{
class XMLElement;
}

namespace ipcam
{

// A rectangle given by two opposite corners, as the camera reports them.
template <typename T>
struct SGenericRectangle
{
    SGenericRectangle() : x1(), y1(), x2(), y2() {}
    SGenericRectangle(T x1_, T y1_, T x2_, T y2_) : x1(x1_), y1(y1_), x2(x2_), y2(y2_) {}
    bool operator==(const SGenericRectangle& o) const
    {
        return x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2;
    }
    bool operator!=(const SGenericRectangle& o) const { return !(*this == o); }

    T x1;
    T y1;
    T x2;
    T y2;
};

template <typename T>
struct SPointBase
{
    SPointBase() : x(), y() {}
    SPointBase(T x_, T y_) : x(x_), y(y_) {}
    bool operator==(const SPointBase& o) const { return x == o.x && y == o.y; }
    bool operator!=(const SPointBase& o) const { return !(*this == o); }

    T x;
    T y;
};

// A line from (x1, y1) to (x2, y2).
template <typename T>
struct SLineBase
{
    SLineBase() : x1(), y1(), x2(), y2() {}
    SLineBase(T x1_, T y1_, T x2_, T y2_) : x1(x1_), y1(y1_), x2(x2_), y2(y2_) {}
    bool operator==(const SLineBase& o) const
    {
        return x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2;
    }
    bool operator!=(const SLineBase& o) const { return !(*this == o); }

    T x1;
    T y1;
    T x2;
    T y2;
};

} // namespace ipcam

// The time of a host event.
struct EventTimeStamp
{
    uint64_t seconds = 0;      // since 1970 UTC
    uint32_t milliseconds = 0; // 0 to 999
};

// Splits nanoseconds since 1970 into seconds and milliseconds. Negative times
// use floor division, so the milliseconds stay within 0-999 (the seconds then
// hold the two's complement of the negative count).
EventTimeStamp ToEventTimeStamp(const int64_t& nanoseconds);
// Sets "Time" (low 32 bits of the seconds, signed decimal) and "Milliseconds".
void WriteEventTimeStamp(const EventTimeStamp& stamp, TiXmlElement& element);
// Needs both "Time" and "Milliseconds" (else 0/0). A "Time" that does not read
// gives 0; a "Milliseconds" that does not read or lies outside the signed
// 32-bit range gives 0xFFFFFFFF. Never throws.
EventTimeStamp ReadEventTimeStamp(const tinyxml2::XMLElement& element);

// One named value of an analytics object. The value is empty or holds one of
// std::string, double, int, ipcam::SGenericRectangle<int>, ipcam::SPointBase<int>.
struct SEventAttribute
{
    SEventAttribute() {}
    SEventAttribute(const std::string& name_, const boost::any& value_) : name(name_), value(value_) {}

    std::string name;
    boost::any value;
};

// Equal names and equal values of the same of the five types; an empty value
// on either side, different types or another type compare unequal.
bool operator==(const SEventAttribute& left, const SEventAttribute& right);
inline bool operator!=(const SEventAttribute& left, const SEventAttribute& right)
{
    return !(left == right);
}

// The attributes of one detected object, in the order they were added.
typedef std::vector<SEventAttribute> EventAttributeList;

// One analytics result.
struct SAnalyticEvent
{
    SAnalyticEvent() {}
    SAnalyticEvent(uint32_t kind_, uint32_t device_, uint32_t input_, uint32_t ruleId_, uint32_t state_,
                   int64_t time_, std::vector<EventAttributeList> lists_)
        : kind(kind_), device(device_), input(input_), ruleId(ruleId_), state(state_), time(time_),
          lists(std::move(lists_))
    {
    }

    uint32_t kind = 0;    // 0 from every producer
    uint32_t device = 0;  // device number
    uint32_t input = 0;   // input number
    uint32_t ruleId = 0;
    uint32_t state = 0;   // 1: the rule is in alarm
    int64_t time = 0;     // nanoseconds since 1970 UTC
    std::vector<EventAttributeList> lists; // one per reported object; may be empty
};

bool operator==(const SAnalyticEvent& left, const SAnalyticEvent& right);
inline bool operator!=(const SAnalyticEvent& left, const SAnalyticEvent& right)
{
    return !(left == right);
}

// "POLYGON((x1 y1, x1 y2, x2 y2, x2 y1, x1 y1))", corners as given.
std::string RectangleToWkt(const ipcam::SGenericRectangle<int>& rectangle);
// "POINT(3 4)"; the double form writes each coordinate as "%g" would
// ("POINT(1.5 0.25)"), always with a '.' decimal point.
std::string PointToWkt(const ipcam::SPointBase<int>& point);
std::string PointToWkt(const ipcam::SPointBase<double>& point);
// "LINESTRING(x1 y1,x2 y2)".
std::string PointsToWkt(const ipcam::SLineBase<int>& line);
// The first and last point of a WKT LINESTRING of integer points; the line
// (0, 0)-(10000, 10000) for a null text or fewer than two points. Text the
// WKT reader refuses throws its exception (a std::exception).
ipcam::SLineBase<int> WktToPoints(const char* text);
// The point of a WKT POINT; (0, 0) for a null text. Throws like WktToPoints.
ipcam::SPointBase<int> WktToPoint(const char* text);
