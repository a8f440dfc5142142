/*
 * Parses the camera's range texts and maps values linearly between the host scale and the camera
 * scale. The parsers read all bounds first, then store them, and finally let CheckRangePair clear
 * a range that cannot be mapped. A range is therefore usable only while IsPresent holds.
 * FormatPtzFloat writes the mapped values for URLs.
 */
#include "control/ptz/PtzRange.h"

#include "control/ptz/PtzRegex.h"
#include "foundation/util/StringUtil.h"

#include <charconv>

namespace
{

// Compiled once, on first use. It accepts "[-180..180]" and "[.5..1]", but no spaces, exponents or
// number ending in a point.
const std::regex& RangePattern()
{
    static const std::regex pattern("^\\[([-+]?[0-9]*\\.?[0-9]+)\\.\\.([-+]?[0-9]*\\.?[0-9]+)\\]",
                                    std::regex::ECMAScript);
    return pattern;
}

// Both bounds of a range text; false when it does not match as a whole or a
// bound is no finite float.
bool ReadBounds(const std::string& text, float& low, float& high)
{
    // Longer than any range a camera writes; keeps the matcher's work small.
    if (text.size() > 64)
        return false;
    std::smatch match;
    if (!std::regex_match(text, match, RangePattern()))
        return false;
    // Local values keep the caller's bounds unchanged when the second number fails.
    float a = 0.0f;
    float b = 0.0f;
    if (!StringToNumber(a, match[1].str()) || !StringToNumber(b, match[2].str()))
        return false;
    low = a;
    high = b;
    return true;
}

} // namespace

// With camera bounds -1..1 and host bounds -100..100, 50 gives 2 * 150 / 200 - 1 = 0.5. Nothing is
// clamped: 200 gives 2.
float SPtzRange::MapHostToCamera(float v) const
{
    const float num = (cameraMax.value - cameraMin.value) * (v - hostMin.value);
    const float den = hostMax.value - hostMin.value;
    return num / den + cameraMin.value;
}

// With the same bounds, 0.5 gives 200 * 1.5 / 2 - 100 = 50.
float SPtzRange::MapCameraToHost(float v) const
{
    const float num = (hostMax.value - hostMin.value) * (v - cameraMin.value);
    const float den = cameraMax.value - cameraMin.value;
    return num / den + hostMin.value;
}

// Only the flags are cleared; the old numbers stay but no longer count, because IsPresent turns
// false.
void SPtzRange::ClearBounds()
{
    cameraMin.set = false;
    cameraMax.set = false;
    hostMin.set = false;
    hostMax.set = false;
}

// Equal bounds on either side would make one of the two maps divide by zero.
bool CheckRangePair(SPtzRange& range)
{
    if (range.cameraMin.value == range.cameraMax.value || range.hostMin.value == range.hostMax.value)
    {
        range.ClearBounds();
        return false;
    }
    return true;
}

// "[-18000..18000]" with divisor 100 gives camera bounds -180..180. False can mean two things:
// unreadable text leaves the old range in place, while equal bounds clear it.
bool ParseScaledRange(SPtzRange& range, const std::string& text, float hostMin, float hostMax, float divisor)
{
    float low = 0.0f;
    float high = 0.0f;
    if (!ReadBounds(text, low, high))
        return false;
    range.cameraMin.Set(low / divisor);
    range.cameraMax.Set(high / divisor);
    range.hostMin.Set(hostMin);
    range.hostMax.Set(hostMax);
    return CheckRangePair(range);
}

bool ParseSpeedRange(SPtzRange& range, const std::string& text, float hostMin, float hostMax)
{
    float low = 0.0f;
    float high = 0.0f;
    if (!ReadBounds(text, low, high))
        return false;
    range.cameraMin.Set(low);
    range.cameraMax.Set(high);
    range.hostMin.Set(hostMin);
    range.hostMax.Set(hostMax);
    return CheckRangePair(range);
}

// Both texts are read before anything is stored, so one bad text cannot leave new camera bounds
// beside old host bounds.
bool ParseZoomRange(SPtzRange& range, const std::string& cameraText, const std::string& hostText)
{
    float low = 0.0f;
    float high = 0.0f;
    float hostLow = 0.0f;
    float hostHigh = 0.0f;
    if (!ReadBounds(cameraText, low, high) || !ReadBounds(hostText, hostLow, hostHigh))
        return false;
    range.cameraMin.Set(low);
    range.cameraMax.Set(high);
    range.hostMin.Set(hostLow);
    range.hostMax.Set(hostHigh);
    return CheckRangePair(range);
}

// Nine significant digits are enough to tell any two 32-bit floats apart. Very small values come
// out with an exponent, such as 0.00001 as "9.99999975e-06".
std::string FormatPtzFloat(float value)
{
    char buffer[48];
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof(buffer), static_cast<double>(value), std::chars_format::general, 9);
    if (result.ec != std::errc())
        return "0";
    return std::string(buffer, result.ptr);
}
