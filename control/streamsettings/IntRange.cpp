#include "control/streamsettings/IntRange.h"

#include <limits>
#include <vector>

int64_t LeadingInteger(const std::string& text, bool* overflow)
{
    if (overflow)
        *overflow = false;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    {
        negative = (text[i] == '-');
        ++i;
    }
    const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    bool saturated = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (saturated || value > (limit - digit) / 10)
        {
            saturated = true;
            value = limit;
            continue;
        }
        value = value * 10 + digit;
    }
    if (saturated && overflow)
        *overflow = true;
    if (negative)
        return value == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                   ? std::numeric_limits<int64_t>::min()
                   : -static_cast<int64_t>(value);
    return static_cast<int64_t>(value);
}

bool LeadingInt32(const std::string& text, int& out)
{
    const int64_t value = LeadingInteger(text);
    if (value > std::numeric_limits<int32_t>::max())
    {
        out = std::numeric_limits<int32_t>::max();
        return false;
    }
    if (value < std::numeric_limits<int32_t>::min())
    {
        out = std::numeric_limits<int32_t>::min();
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

void ParseIntRange(const std::string& text, int& first, int& second)
{
    TryParseIntRange(text, first, second);
}

bool TryParseIntRange(const std::string& text, int& first, int& second)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (std::size_t i = 0; i <= text.size(); ++i)
    {
        const bool cut = i == text.size() || text[i] == '[' || text[i] == ',' || text[i] == ']' || text[i] == '.';
        if (cut)
        {
            if (!piece.empty())
            {
                pieces.push_back(piece);
                if (pieces.size() > 2)
                    return false;
            }
            piece.clear();
        }
        else
        {
            piece += text[i];
        }
    }
    if (pieces.size() != 2)
        return false;
    int a = 0;
    int b = 0;
    if (!LeadingInt32(pieces[0], a) || !LeadingInt32(pieces[1], b))
        return false;
    first = a;
    second = b;
    return true;
}
