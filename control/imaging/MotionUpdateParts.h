#pragma once
// The parameter parts of motion update requests
// ("Kalo/element.cgi?action=update" + parts), one region n per part.

#include "foundation/util/ExplainOptions.h"

#include <cstdint>
#include <string>
#include <vector>

// &Motion.<n>.Enabled=<c>
std::string FormatMotionEnabled(int n, char c);
std::string FormatMotionEnable(int n);
std::string FormatMotionDisable(int n);

// &Motion.<n>.Mask=<L>,<T>,<R>,<B>: the window edges (ten-thousandths of the
// image, clamped to 0..10000) as pixels of the image size (width, height),
// rounded to the nearest.
std::string FormatMotionWindowMask(int n, const uint16_t size[2], const int window[4]);
std::string FormatMotionWindowMask(int n, uint16_t width, uint16_t height, int left, int top, int right,
                                   int bottom);

// &Motion.<n>.Sensitivity=<name of the level that holds value, URL-encoded>.
std::string FormatMotionSensitivity(int n, int value, const std::vector<SExplainOption>& levels);

// Whether a host mask text is usable for a grid of columns x rows cells: empty
// (every cell set), or six-bit text of exactly the length that rows rows of
// ceil(columns / 8) bytes encode to, every character within the six-bit
// alphabet; and the grid within kMaxMotionMaskSide.
bool IsValidHostMotionMask(const char* text, uint32_t columns, uint32_t rows);

// &Motion.<n>.Mask=w<W>,h<H>,x<hex digits>: the camera grid mask made from the
// host's six-bit mask text (rows padded to whole bytes); an empty or null
// text sets every cell. Returns the empty text when IsValidHostMotionMask
// refuses the text: the caller then sends no mask.
std::string FormatMotionMask(int n, const char* text, uint32_t columns, uint32_t rows);
