/*
 * Builds the query text of motion updates from host values, in pieces that start with an ampersand
 * and carry their region number, so that they can be joined one after another. Window edges are
 * clamped and scaled to pixels; masks are checked, decoded from six-bit text, stripped of row
 * padding and written as hexadecimal digits. The mask check has to precede the conversion, which
 * relies on it for the grid size and the text length.
 */
#include "control/imaging/MotionUpdateParts.h"

#include "control/imaging/MotionMask.h"
#include "control/imaging/SensitivityLevels.h"
#include "foundation/util/StringUtil.h"

#include <cmath>
#include <cstring>

namespace
{

const char kHexDigits[] = "0123456789ABCDEF";

int ClampHost(int value)
{
    return value < 0 ? 0 : (value > 10000 ? 10000 : value);
}

// Goes the opposite way to ToHostUnits: 1563 on a width of 640 is 100.03, so pixel 100. The full
// 10000 gives the extent itself, not the index of the last pixel.
int ToPixels(int value, uint16_t extent)
{
    return static_cast<int>(std::trunc(ClampHost(value) / 10000.0 * extent + 0.5));
}

std::string Prefix(int n, const char* tail)
{
    return "&Motion." + std::to_string(n) + tail;
}

} // namespace

std::string FormatMotionEnabled(int n, char c)
{
    return Prefix(n, ".Enabled=") + c;
}

std::string FormatMotionEnable(int n)
{
    return FormatMotionEnabled(n, '1');
}

std::string FormatMotionDisable(int n)
{
    return FormatMotionEnabled(n, '0');
}

std::string FormatMotionWindowMask(int n, const uint16_t size[2], const int window[4])
{
    return FormatMotionWindowMask(n, size[0], size[1], window[0], window[1], window[2], window[3]);
}

std::string FormatMotionWindowMask(int n, uint16_t width, uint16_t height, int left, int top, int right,
                                   int bottom)
{
    return Prefix(n, ".Mask=") + std::to_string(ToPixels(left, width)) + "," +
           std::to_string(ToPixels(top, height)) + "," + std::to_string(ToPixels(right, width)) + "," +
           std::to_string(ToPixels(bottom, height));
}

std::string FormatMotionSensitivity(int n, int value, const std::vector<SExplainOption>& levels)
{
    // The level names are the camera's own text: encoded, so that a name
    // with a space, '&' or a control character stays one query value.
    return Prefix(n, ".Sensitivity=") + UrlEncode(SensitivityNameForValue(levels, value));
}

bool IsValidHostMotionMask(const char* text, uint32_t columns, uint32_t rows)
{
    // Comes before the empty text is accepted, so that FormatMotionMask can multiply columns by
    // rows in 32 bits for whatever passes.
    if (columns > static_cast<uint32_t>(kMaxMotionMaskSide) || rows > static_cast<uint32_t>(kMaxMotionMaskSide))
        return false;
    if (text == nullptr || *text == '\0')
        return true;
    // 42 columns take 6 bytes a row, so 30 rows are 180 bytes and 240 characters. With no columns
    // or no rows the expected length is 0, and a text that is not empty is refused.
    const std::size_t hostBytes = static_cast<std::size_t>(rows) * ((columns + 7) / 8);
    const std::size_t expected = (hostBytes + 2) / 3 * 4;
    const std::size_t length = std::strlen(text);
    if (length != expected)
        return false;
    for (std::size_t i = 0; i < length; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c > 95)
            return false;
    }
    return true;
}

std::string FormatMotionMask(int n, const char* text, uint32_t columns, uint32_t rows)
{
    if (!IsValidHostMotionMask(text, columns, rows))
        return std::string();
    const uint32_t cells = columns * rows;
    const std::size_t digitCount = (cells + 3u) / 4u;
    const std::size_t byteCount = (cells + 7u) / 8u;

    std::vector<uint8_t> decoded;
    if (text != nullptr && *text != '\0')
    {
        const std::size_t length = std::strlen(text);
        decoded.resize(length / 4 * 3);
        int got = DecodeSixBitText(text, static_cast<unsigned>(length), decoded.data(),
                                   static_cast<unsigned>(decoded.size()));
        // A result of 0 or less leaves decoded empty, and the mask then comes out with every cell
        // set.
        decoded.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }

    std::vector<uint8_t> camera;
    if (!decoded.empty())
    {
        if (columns % 8 != 0)
        {
            // Host rows are padded to whole bytes; the camera's bits run on.
            const uint32_t rowBits = columns + (8 - columns % 8);
            uint32_t column = 0;
            uint8_t current = 0;
            int filled = 0;
            for (uint8_t byte : decoded)
            {
                for (int b = 7; b >= 0; --b)
                {
                    if (column < columns)
                    {
                        current = static_cast<uint8_t>((current << 1) | ((byte >> b) & 1u));
                        if (++filled == 8)
                        {
                            camera.push_back(current);
                            current = 0;
                            filled = 0;
                        }
                    }
                    if (++column == rowBits)
                        column = 0;
                }
            }
            // The leftover bits move to the top of the last byte, since the digits are taken from
            // the high half first.
            if (filled > 0)
                camera.push_back(static_cast<uint8_t>(current << (8 - filled)));
        }
        else
            camera = decoded;
    }
    // Cuts surplus bytes that decoding in groups of three can add, and fills a short or empty mask
    // with set cells.
    camera.resize(byteCount, 0xFF);

    std::string digits;
    digits.reserve(digitCount);
    for (std::size_t i = 0; i < camera.size() && digits.size() < digitCount; ++i)
    {
        digits += kHexDigits[camera[i] >> 4];
        // An odd digit count uses only the high half of the last byte: 12 cells are 3 digits from
        // 2 bytes.
        if (digits.size() < digitCount)
            digits += kHexDigits[camera[i] & 15];
    }
    return Prefix(n, ".Mask=w") + std::to_string(columns) + ",h" + std::to_string(rows) + ",x" + digits;
}
