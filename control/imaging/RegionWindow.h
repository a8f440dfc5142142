#pragma once
// A rectangle on the image kept in host units together with both the host's
// and the camera's coordinate ranges, so that a window read from the camera
// can be shown to the host and a host window written back. Privacy masks
// and ZoneCodec ROI regions use it.

#include "foundation/util/ExplainOptions.h"

#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Most ROI regions a list holds; a larger camera count is cut to this.
constexpr int kMaxRegionWindows = 64;

// One edge: host range (min, max), the value in host units, camera range.
struct SWindowCoordinate
{
    boost::optional<float> min;
    boost::optional<float> max;
    boost::optional<float> value = 0.0f;
    boost::optional<float> sourceMin;
    boost::optional<float> sourceMax;
};

struct SWindow
{
    // Equal id, matchTag and the four values (float equality).
    bool Equals(const SWindow& other) const;
    static bool Equals(const SWindow& a, const SWindow& b) { return a.Equals(b); }
    // Always false: a host region is always sent.
    static bool Matches(const SWindow& a, const SWindow& b);
    // Stores the four edges as present values; the ranges stay.
    void SetCoordinates(int32_t l, int32_t t, int32_t r, int32_t b);

    SWindowCoordinate left;
    SWindowCoordinate top;
    SWindowCoordinate right;
    SWindowCoordinate bottom;
    uint8_t id = 0;
    boost::optional<std::vector<SExplainOption>> options;
    int32_t matchTag = -1;
    int32_t extraTag = -1;
};

struct SRegionWindow : SWindow
{
    bool enabled = false;
};

struct SRegionWindowList
{
    std::vector<SRegionWindow> windows;
    int32_t count = 0;
};

// Empties the list and refills it with n default regions (n cut to
// 0..kMaxRegionWindows, which count then holds).
void ResetRegionWindows(SRegionWindowList& list, int n);
// Copies region n (1-based); false when n is out of range.
bool GetRegionWindow(const SRegionWindowList& list, int n, SRegionWindow& out);
// Replaces region n when in range.
void SetRegionWindow(SRegionWindowList& list, int n, const SRegionWindow& window);

// Converts a host value to camera units on the coordinate's ranges:
// (camera max - camera min) x (value - host min) / (host max - host min) +
// camera min, in single precision. The value is first clamped to the host
// range. No result when one of the four bounds is unset or not finite, the
// host range is empty, or the value is not a number.
boost::optional<float> MapToCamera(const SWindowCoordinate& coordinate, float hostValue);
// The same for the coordinate's own value (no result when it is unset).
boost::optional<float> MapToCamera(const SWindowCoordinate& coordinate);

// Reads the four numbers of a camera window text (cut at ",()|" and '"',
// four or seven pieces; other counts give four zero values) and stores the
// host values of the linear map between the two ranges, clamped to the host
// range. Throws boost::bad_lexical_cast for a piece that is not a finite
// number; the values are then 0.
bool ParseRegionWindow(SWindow& out, const std::string& text, int32_t hostMaxX, int32_t hostMaxY,
                       int32_t cameraMaxX, int32_t cameraMaxY, int32_t hostMinX, int32_t hostMinY,
                       int32_t cameraMinX, int32_t cameraMinY);
