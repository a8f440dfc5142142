/*
 * Maps window edges linearly between a camera's coordinate range and the host's, and keeps a list
 * of windows numbered from 1. ParseRegionWindow splits a text, converts its numbers and has
 * SetEdge store each edge's host value together with both ranges. MapToCamera uses those stored
 * ranges to go the opposite way, so it gives no result for an edge that lacks one of the four
 * bounds.
 */
#include "control/imaging/RegionWindow.h"

#include "foundation/util/StringUtil.h"

#include <boost/lexical_cast.hpp>

#include <cmath>

namespace
{

// An unset value reads as 0, so Equals does not tell an unset edge from one at 0.
float ValueOf(const SWindowCoordinate& c)
{
    return c.value ? *c.value : 0.0f;
}

bool SameValue(const SWindowCoordinate& a, const SWindowCoordinate& b)
{
    return ValueOf(a) == ValueOf(b);
}

std::vector<std::string> SplitWindowText(const std::string& text)
{
    return SplitOnAny(text, ",()|\"");
}

float ToFloat(const std::string& piece)
{
    // lexical_cast accepts texts such as nan and inf, so these are refused afterwards with the
    // exception it throws for a text that is no number.
    const float value = boost::lexical_cast<float>(piece);
    if (!std::isfinite(value))
        throw boost::bad_lexical_cast();
    return value;
}

// value held to the span between a and b, written in either order.
float ClampToSpan(float value, float a, float b)
{
    const float low = a < b ? a : b;
    const float high = a < b ? b : a;
    if (value < low)
        value = low;
    if (value > high)
        value = high;
    return value;
}

void SetEdge(SWindowCoordinate& edge, float c, int32_t hostMin, int32_t hostMax, int32_t cameraMin,
             int32_t cameraMax)
{
    const float min = static_cast<float>(hostMin);
    const float max = static_cast<float>(hostMax);
    const float sourceMin = static_cast<float>(cameraMin);
    const float sourceMax = static_cast<float>(cameraMax);
    edge.min = min;
    edge.max = max;
    edge.sourceMin = sourceMin;
    edge.sourceMax = sourceMax;
    // An empty camera range would divide by zero below, so the edge takes the host minimum. The
    // bounds are compared as floats because the division uses them in that form.
    if (sourceMax == sourceMin)
    {
        edge.value = min;
        return;
    }
    // Camera 320 in 0..1280 with a host range of 0..10000 gives 3200000 / 1280 = 2500.
    const float cameraDiff = c - sourceMin;
    const float hostDiff = max - min;
    const float product = cameraDiff * hostDiff;
    const float quotient = product / (sourceMax - sourceMin);
    // A camera coordinate outside its own range stays within the host's.
    edge.value = ClampToSpan(quotient + min, min, max);
}

} // namespace

// The ranges of the edges take no part: two windows with the same host values are equal even if
// they map to the camera differently.
bool SWindow::Equals(const SWindow& other) const
{
    return id == other.id && matchTag == other.matchTag && SameValue(left, other.left) &&
           SameValue(top, other.top) && SameValue(right, other.right) && SameValue(bottom, other.bottom);
}

bool SWindow::Matches(const SWindow&, const SWindow&)
{
    return false;
}

// Leaves the ranges as they are, so MapToCamera can convert the new values with ranges set
// earlier.
void SWindow::SetCoordinates(int32_t l, int32_t t, int32_t r, int32_t b)
{
    left.value = static_cast<float>(l);
    top.value = static_cast<float>(t);
    right.value = static_cast<float>(r);
    bottom.value = static_cast<float>(b);
}

void ResetRegionWindows(SRegionWindowList& list, int n)
{
    if (n < 0)
        n = 0;
    if (n > kMaxRegionWindows)
        n = kMaxRegionWindows;
    // Discards the earlier windows. The list size and count come from the same limited n and so
    // agree.
    list.windows.assign(static_cast<std::size_t>(n), SRegionWindow());
    list.count = n;
}

bool GetRegionWindow(const SRegionWindowList& list, int n, SRegionWindow& out)
{
    // The test below 1 comes first because a negative n would become a huge size in the cast. On
    // false, out is left untouched.
    if (n < 1 || static_cast<std::size_t>(n) > list.windows.size())
        return false;
    out = list.windows[static_cast<std::size_t>(n) - 1];
    return true;
}

void SetRegionWindow(SRegionWindowList& list, int n, const SRegionWindow& window)
{
    if (n < 1 || static_cast<std::size_t>(n) > list.windows.size())
        return;
    list.windows[static_cast<std::size_t>(n) - 1] = window;
}

boost::optional<float> MapToCamera(const SWindowCoordinate& coordinate, float hostValue)
{
    if (!coordinate.min || !coordinate.max || !coordinate.sourceMin || !coordinate.sourceMax)
        return boost::none;
    const float min = *coordinate.min;
    const float max = *coordinate.max;
    const float sourceMin = *coordinate.sourceMin;
    const float sourceMax = *coordinate.sourceMax;
    // NaN would pass through ClampToSpan, where both comparisons are false, so it is refused here;
    // an infinite host value ends at a bound. Equal host bounds would divide by zero, whereas
    // equal camera bounds simply give sourceMin.
    if (!std::isfinite(min) || !std::isfinite(max) || !std::isfinite(sourceMin) || !std::isfinite(sourceMax) ||
        std::isnan(hostValue) || max == min)
        return boost::none;
    const float cameraSpan = sourceMax - sourceMin;
    const float hostDiff = ClampToSpan(hostValue, min, max) - min;
    const float product = cameraSpan * hostDiff;
    const float quotient = product / (max - min);
    const float result = quotient + sourceMin;
    // Finite but very large bounds can still overflow in the product.
    if (!std::isfinite(result))
        return boost::none;
    return result;
}

boost::optional<float> MapToCamera(const SWindowCoordinate& coordinate)
{
    if (!coordinate.value)
        return boost::none;
    return MapToCamera(coordinate, *coordinate.value);
}

bool ParseRegionWindow(SWindow& out, const std::string& text, int32_t hostMaxX, int32_t hostMaxY,
                       int32_t cameraMaxX, int32_t cameraMaxY, int32_t hostMinX, int32_t hostMinY,
                       int32_t cameraMinX, int32_t cameraMinY)
{
    // Zeroed first, so that a text with another number of pieces leaves all four edges at 0; their
    // ranges keep what they held.
    out.left.value = 0.0f;
    out.top.value = 0.0f;
    out.right.value = 0.0f;
    out.bottom.value = 0.0f;
    const std::vector<std::string> pieces = SplitWindowText(text);
    if (pieces.size() == 4 || pieces.size() == 7)
    {
        // All four numbers are converted before an edge is set, so a piece that throws leaves the
        // values at 0. Of seven pieces the last three are ignored.
        float c[4];
        for (int i = 0; i < 4; ++i)
            c[i] = ToFloat(pieces[static_cast<std::size_t>(i)]);
        SetEdge(out.left, c[0], hostMinX, hostMaxX, cameraMinX, cameraMaxX);
        SetEdge(out.top, c[1], hostMinY, hostMaxY, cameraMinY, cameraMaxY);
        SetEdge(out.right, c[2], hostMinX, hostMaxX, cameraMinX, cameraMaxX);
        SetEdge(out.bottom, c[3], hostMinY, hostMaxY, cameraMinY, cameraMaxY);
    }
    return out.left.value && out.top.value && out.right.value && out.bottom.value;
}
