#pragma once
// A PTZ value range: the camera's bounds and the host's bounds of one axis,
// the linear map of a host value onto the camera range, the parsers of the
// camera's "[a..b]" range texts, and the float form used in camera URLs.

#include <string>

// One optional 32-bit float.
struct SPtzOptionalFloat
{
    bool set = false;
    float value = 0.0f;

    void Set(float v)
    {
        set = true;
        value = v;
    }
};

struct SPtzRange
{
    SPtzOptionalFloat cameraMin;
    SPtzOptionalFloat cameraMax;
    SPtzOptionalFloat value; // not used by PTZ
    SPtzOptionalFloat hostMin;
    SPtzOptionalFloat hostMax;

    // Camera and host bounds all set.
    bool IsPresent() const { return cameraMin.set && cameraMax.set && hostMin.set && hostMax.set; }
    // ((cameraMax - cameraMin) * (v - hostMin)) / (hostMax - hostMin) + cameraMin
    // in single precision. Only meaningful while present.
    float MapHostToCamera(float v) const;
    // The same shape in the other direction.
    float MapCameraToHost(float v) const;
    void ClearBounds();
};

// "[a..b]" as a whole, a and b optionally signed decimals. Both return false
// and leave the range untouched when the text does not match.
bool ParseSpeedRange(SPtzRange& range, const std::string& text, float hostMin, float hostMax);
// As ParseSpeedRange with both camera bounds divided by divisor.
bool ParseScaledRange(SPtzRange& range, const std::string& text, float hostMin, float hostMax, float divisor);
// Camera bounds from cameraText, host bounds from hostText (both must match).
bool ParseZoomRange(SPtzRange& range, const std::string& cameraText, const std::string& hostText);
// A range with equal camera bounds or equal host bounds is cleared (false).
bool CheckRangePair(SPtzRange& range);

// A 32-bit float with up to nine significant digits, as %.9g writes it, and
// independent of the process locale: 0.1 -> "0.100000001", 2 -> "2".
std::string FormatPtzFloat(float value);
