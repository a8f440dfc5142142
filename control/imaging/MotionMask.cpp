/*
 * Turns a camera's mask text, or the text of the sizes it offers, into numbers and a grid of
 * bytes. A matcher checks the whole text and cuts out the digit groups; ParseMotionMask then
 * bounds the sides, compares the digit count with the cell count and has GridOf repack the bits
 * into padded rows. The side bound has to come before the count, because it keeps the product of
 * the sides within 32 bits. A size range that does not match falls back to defaults, while a bad
 * mask throws.
 */
#include "control/imaging/MotionMask.h"

#include "control/imaging/CameraMotion.h"
#include "foundation/util/StringUtil.h"

#include <stdexcept>

namespace
{

const char* const kBadMask = "Could not parse motion mask";

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsHex(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Matches one or more characters of the class at pos; returns the end.
template <class Pred> std::size_t Run(const std::string& text, std::size_t pos, Pred pred)
{
    while (pos < text.size() && pred(text[pos]))
        ++pos;
    return pos;
}

// Moves pos past the characters that match even when it then fails, so a caller has to give up on
// false rather than try another literal from there.
bool Literal(const std::string& text, std::size_t& pos, const char* literal)
{
    for (; *literal != '\0'; ++literal, ++pos)
        if (pos >= text.size() || text[pos] != *literal)
            return false;
    return true;
}

// Hand-written matchers of the two mask grammars: a recursive regex engine
// would need stack in proportion to a camera text's length.

// w\[(\d+)\.\.(\d+)\],h\[(\d+)\.\.(\d+)\],"x"
bool MatchSizeRange(const std::string& text, std::string group[4])
{
    std::size_t pos = 0;
    const char* const lead[2] = {"w[", ",h["};
    for (int axis = 0; axis < 2; ++axis)
    {
        if (!Literal(text, pos, lead[axis]))
            return false;
        for (int k = 0; k < 2; ++k)
        {
            std::size_t end = Run(text, pos, IsDigit);
            if (end == pos)
                return false;
            // The groups come out as minimum width, maximum width, minimum height, maximum height.
            group[axis * 2 + k] = text.substr(pos, end - pos);
            pos = end;
            if (!Literal(text, pos, k == 0 ? ".." : "]"))
                return false;
        }
    }
    return Literal(text, pos, ",\"x\"") && pos == text.size();
}

// w([0-9a-fA-F]+),h([0-9a-fA-F]+),x([0-9a-fA-F]+)
bool MatchMask(const std::string& text, std::string group[3])
{
    std::size_t pos = 0;
    const char* const lead[3] = {"w", ",h", ",x"};
    for (int k = 0; k < 3; ++k)
    {
        if (!Literal(text, pos, lead[k]))
            return false;
        std::size_t end = Run(text, pos, IsHex);
        if (end == pos)
            return false;
        group[k] = text.substr(pos, end - pos);
        pos = end;
    }
    return pos == text.size();
}

// Takes 64 bits so that an unsigned 32-bit side arrives unchanged; the test below zero is for the
// signed sides of a size range.
int SideOrThrow(int64_t value)
{
    if (value < 0 || value > kMaxMotionMaskSide)
        throw std::invalid_argument(kBadMask);
    return static_cast<int>(value);
}

// Four cells share a digit, rounded up: 40 x 30 cells need 300 digits, 5 x 3 cells need 4.
uint32_t DigitCount(uint32_t w, uint32_t h)
{
    return (w * h + 3u) / 4u;
}

SMotionMaskGrid GridOf(const std::string& digits, int w, int h)
{
    std::vector<uint8_t> bytes = MaskHexToGridBytes(digits, w);
    // On narrow grids the bits after the last cell would make further rows.
    const std::size_t gridBytes = static_cast<std::size_t>(h) * ((static_cast<std::size_t>(w) + 7) / 8);
    // With w 2 and h 3 the two digits make one byte, which yields four rows of two bits; the
    // fourth is cut here so that the bytes agree with the height.
    if (bytes.size() > gridBytes)
        bytes.resize(gridBytes);
    return SMotionMaskGrid(w, h, bytes);
}

} // namespace

SMaskSizeRange ParseMaskSizeRange(const std::string& text)
{
    SMaskSizeRange range;
    std::string group[4];
    if (!MatchSizeRange(text, group))
        return range;
    range.minWidth = static_cast<int>(TextToUInt32Or(group[0], 40));
    range.maxWidth = static_cast<int>(TextToUInt32Or(group[1], 40));
    range.minHeight = static_cast<int>(TextToUInt32Or(group[2], 30));
    range.maxHeight = static_cast<int>(TextToUInt32Or(group[3], 30));
    return range;
}

SMotionMaskGrid ParseMotionMask(const std::string& text, const SMaskSizeRange& range)
{
    if (text.empty())
    {
        const int w = SideOrThrow(range.maxWidth);
        const int h = SideOrThrow(range.maxHeight);
        std::string zeros(DigitCount(static_cast<uint32_t>(w), static_cast<uint32_t>(h)), '0');
        return GridOf(zeros, w, h);
    }
    std::string group[3];
    if (!MatchMask(text, group))
        throw std::invalid_argument(kBadMask);
    const int w = SideOrThrow(TextToUInt32Or(group[0], 40));
    const int h = SideOrThrow(TextToUInt32Or(group[1], 30));
    // This also refuses a side of 0: it calls for no digits, but MatchMask demands at least one.
    if (group[2].size() != DigitCount(static_cast<uint32_t>(w), static_cast<uint32_t>(h)))
        throw std::invalid_argument(kBadMask);
    return GridOf(group[2], w, h);
}

std::vector<uint8_t> MaskHexToGridBytes(const std::string& digits, int width)
{
    std::vector<uint8_t> packed;
    packed.reserve(digits.size() / 2 + 1);
    for (std::size_t i = 0; i < digits.size(); i += 2)
    {
        uint32_t high = HexDigitValue(digits[i]) % 16u;
        uint32_t low = i + 1 < digits.size() ? HexDigitValue(digits[i + 1]) % 16u : 0u;
        packed.push_back(static_cast<uint8_t>((high << 4) | low));
    }
    if (width <= 0 || width % 8 == 0)
        return packed;

    // Width 5 and the digits A8 give the bits 10101000: one whole row, whose last cell 1 fills the
    // padding, so the grid byte is AF.
    const std::size_t totalBits = packed.size() * 8;
    const std::size_t rows = totalBits / static_cast<std::size_t>(width);
    const std::size_t pitch = (static_cast<std::size_t>(width) + 7) / 8;
    std::vector<uint8_t> grid(rows * pitch, 0);
    std::size_t bit = 0;
    for (std::size_t r = 0; r < rows; ++r)
    {
        bool last = false;
        for (std::size_t c = 0; c < pitch * 8; ++c)
        {
            bool value;
            if (c < static_cast<std::size_t>(width))
            {
                value = (packed[bit / 8] >> (7 - bit % 8)) & 1u;
                last = value;
                // Moves on for real cells only, since the packed rows follow each other without
                // gaps. Rows times width never exceeds totalBits, so the read stays inside packed.
                ++bit;
            }
            else
                value = last;
            if (value)
                grid[r * pitch + c / 8] |= static_cast<uint8_t>(0x80u >> (c % 8));
        }
    }
    return grid;
}
