/*
 * Turns camera value texts into integers through the clamping integer reader. A range is cut into
 * pieces first, and its ends reach the caller only after both have been read.
 */
#include "control/streamsettings/IntRange.h"

#include "foundation/util/IntegerText.h"

#include <limits>
#include <vector>

int64_t LeadingInteger(const std::string& text, bool* overflow)
{
    bool clamped = false;
    const long long value = ReadIntegerClamped(text, kLeadingInt64, &clamped);
    if (overflow)
        *overflow = clamped;
    return value;
}

bool LeadingInt32(const std::string& text, int& out)
{
    bool clamped = false;
    out = static_cast<int>(ReadIntegerClamped(text, kLeadingInt32, &clamped));
    return !clamped;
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
        // The end of the text counts as a cut, so a last piece without a closing bracket is still
        // stored: "5,20" gives 5 and 20.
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
    // The ends are read into locals because LeadingInt32 writes a saturated value even when it
    // fails.
    if (!LeadingInt32(pieces[0], a) || !LeadingInt32(pieces[1], b))
        return false;
    first = a;
    second = b;
    return true;
}
