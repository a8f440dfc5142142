/*
 * Decodes Base64 text by shifting 6-bit values into an accumulator and taking out a byte whenever
 * eight bits are pending. The pointer overload does the work; the string overload wraps it and
 * drops the success flag.
 */
#include "media/live/Base64.h"

namespace
{
// 0..63 for the alphabet, -1 for anything else.
int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool IsSkippedSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
} // namespace

bool base64Decode(const char* text, std::size_t length, std::vector<uint8_t>& out, bool trimTrailingZeros)
{
    out.clear();
    if (text == nullptr)
        return length == 0;
    out.reserve(length / 4 * 3 + 3);
    uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < length; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=')
            break;
        if (IsSkippedSpace(c))
            continue;
        const int v = Base64Value(c);
        if (v < 0)
        {
            out.clear();
            return false;
        }
        // At most 12 bits are pending here, so the 24-bit mask drops only bits already written.
        // For "TWE=", T and W give 0x4D with 4 bits left, E gives 0x61, and the last 2 bits are
        // discarded.
        accumulator = ((accumulator << 6) | static_cast<uint32_t>(v)) & 0xFFFFFFu;
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((accumulator >> bits) & 0xFFu));
        }
    }
    if (trimTrailingZeros)
    {
        while (!out.empty() && out.back() == 0)
            out.pop_back();
    }
    return true;
}

std::vector<uint8_t> base64Decode(const std::string& text, bool trimTrailingZeros)
{
    std::vector<uint8_t> out;
    // Failure clears out, so the result alone does not tell invalid text from empty text.
    base64Decode(text.data(), text.size(), out, trimTrailingZeros);
    return out;
}
