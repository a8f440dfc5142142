#pragma once
// The camera's text form of a motion bitmask ("w40,h30,x..." with the cell
// bits as hexadecimal digits), the grid it stands for, and the size range a
// camera offers for it (".Mask.Valid"). The metadata-stream parser reads the
// masks of motion notices with the same functions.

#include <cstdint>
#include <string>
#include <vector>

// Largest grid side (in cells) the module reads or writes. Camera grids are a
// few dozen cells wide; the bound keeps a malformed size from allocating
// gigabytes.
constexpr int kMaxMotionMaskSide = 1024;

struct SMaskSizeRange
{
    SMaskSizeRange() = default;
    SMaskSizeRange(int minW, int maxW, int minH, int maxH)
        : minWidth(minW), maxWidth(maxW), minHeight(minH), maxHeight(maxH)
    {
    }
    int minWidth = 40;
    int maxWidth = 40;
    int minHeight = 30;
    int maxHeight = 30;
};

// height rows of ceil(width / 8) bytes, the top row first; the leftmost cell
// is the most significant bit of a row's first byte. Unused low bits at the
// end of a row repeat the row's last cell.
struct SMotionMaskGrid
{
    SMotionMaskGrid() = default;
    SMotionMaskGrid(int w, int h, const std::vector<uint8_t>& b) : width(w), height(h), bytes(b) {}
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;
};

// Reads w[a..b],h[c..d],"x" (the whole text). Anything else, or a bound that
// is no unsigned 32-bit number, keeps the default 40, 40, 30, 30 for that
// bound. Never fails.
SMaskSizeRange ParseMaskSizeRange(const std::string& text);

// The grid of a camera mask text. An empty text gives an all-clear grid of
// the range's maximum size. Throws std::invalid_argument("Could not parse
// motion mask") for a text that is not "w<W>,h<H>,x<hex>", whose digit count
// is not ceil(W * H / 4), or whose size exceeds kMaxMotionMaskSide.
SMotionMaskGrid ParseMotionMask(const std::string& text, const SMaskSizeRange& range);

// Hexadecimal digits (either case) to grid bytes: pairs of digits give bytes;
// when width is not a multiple of 8 the bit string is cut into rows of width
// bits, each padded to a byte boundary with copies of its last bit, and a
// partial last row is dropped.
std::vector<uint8_t> MaskHexToGridBytes(const std::string& digits, int width);
