// Explain value parsers: option levels are ordered, contiguous and exactly
// cover the scale; a range that reads prints back and reads the same.
#include "foundation/util/ExplainOptions.h"

#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace
{

// Turns raw bytes into a scale, a delimiter set and a text, then feeds the text to two parsers and
// aborts on a broken rule. CheckOptions works out through CountTokens whether the text should be
// accepted, and holds both the result and the refusal of ParseExplainOptions to that. CheckRange
// prints a range it has read and reads it again.
void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Counts runs of characters outside the delimiters, so neighbouring, leading and trailing
// delimiters add nothing: "|a||b" split at "|" gives 2.
std::size_t CountTokens(const std::string& text, const std::string& delimiters)
{
    std::size_t count = 0;
    bool inToken = false;
    for (char c : text)
    {
        bool delimiter = delimiters.find(c) != std::string::npos;
        if (!delimiter && !inToken)
            ++count;
        inToken = !delimiter;
    }
    return count;
}

void CheckOptions(const std::string& text, int min, int max, const std::string& delimiters)
{
    const std::size_t n = CountTokens(text, delimiters);
    // Widened before the subtraction: INT_MIN to INT_MAX gives 4294967296, too much for an int.
    // With max below min the result is zero or negative, so no token fits.
    const int64_t range = static_cast<int64_t>(max) - min + 1;
    try
    {
        std::vector<SExplainOption> levels = ParseExplainOptions(text, min, max, delimiters);
        Check(n > 0 && range >= static_cast<int64_t>(n), "accepted only when it fits");
        Check(levels.size() == n, "one level per token");
        // front() and back() need at least one level, which the two checks above have established.
        Check(levels.front().min == min && levels.back().max == max, "levels cover the scale");
        for (std::size_t i = 0; i < levels.size(); ++i)
        {
            Check(levels[i].min <= levels[i].max, "every level choosable");
            Check(!levels[i].name.empty() && levels[i].name.find_first_of(delimiters) == std::string::npos,
                  "names are tokens");
            // Widened so that adding 1 to a level ending at INT_MAX cannot overflow.
            if (i > 0)
                Check(static_cast<int64_t>(levels[i].min) == static_cast<int64_t>(levels[i - 1].max) + 1,
                      "levels contiguous");
        }
    }
    catch (const std::invalid_argument& e)
    {
        Check(std::strcmp(e.what(), "failed to parse range") == 0, "error text");
        Check(n == 0 || range < static_cast<int64_t>(n), "refused only when it does not fit");
    }
}

void CheckRange(const std::string& camera, const std::string& host)
{
    SExplainRangeScale scale;
    // Set beforehand so that a parser writing to this field shows up, whether it succeeds, fails
    // or throws.
    scale.value = 5;
    try
    {
        if (ParseExplainRange(scale, camera, host))
        {
            Check(scale.cameraMin && scale.cameraMax && scale.hostMin && scale.hostMax, "all set");
            Check(*scale.cameraMin != *scale.cameraMax && *scale.hostMin != *scale.hostMax, "ends differ");
            SExplainRangeScale again;
            std::string printedCamera =
                "[" + std::to_string(*scale.cameraMin) + ".." + std::to_string(*scale.cameraMax) + "]";
            std::string printedHost = "[" + std::to_string(*scale.hostMin) + ".." + std::to_string(*scale.hostMax) + "]";
            Check(ParseExplainRange(again, printedCamera, printedHost), "printed range reads");
            Check(again.cameraMin == scale.cameraMin && again.cameraMax == scale.cameraMax &&
                      again.hostMin == scale.hostMin && again.hostMax == scale.hostMax,
                  "printed range reads the same");
        }
        else
        {
            Check(!scale.cameraMin && !scale.hostMax, "failure stores no range");
        }
        Check(scale.value && *scale.value == 5, "value untouched");
    }
    catch (const boost::bad_lexical_cast&)
    {
        Check(!scale.cameraMin && !scale.hostMin, "throw stores nothing");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    int min;
    int max;
    std::size_t used;
    // The wide form reads eight bytes after the first, so inputs under 10 bytes take the small
    // form whatever bit 0 says.
    if ((data[0] & 1) != 0 || size < 10)
    {
        // Small scales, where the spreading rule has its edge cases.
        min = static_cast<int8_t>(data[1]);
        // The second byte is a signed distance: 10 and -3 give max 7, a range of -2 that must be
        // refused.
        max = min + static_cast<int8_t>(data[2]);
        used = 3;
    }
    else
    {
        int32_t values[2];
        // Copied because data + 1 need not be aligned for int32_t.
        std::memcpy(values, data + 1, sizeof(values));
        min = values[0];
        max = values[1];
        used = 9;
    }
    // Without bit 1 the upper six bits are the delimiter itself, 0 to 63: 0xB0 gives 44, a comma.
    // The length of 1 keeps a zero character as a delimiter.
    std::string delimiters = (data[0] & 2) != 0 ? "|\"" : std::string(1, static_cast<char>(data[0] >> 2));
    std::string text(reinterpret_cast<const char*>(data) + used, size - used);
    CheckOptions(text, min, max, delimiters);

    std::size_t split = text.find('\n');
    if (split == std::string::npos)
        CheckRange(text, "[0..100]");
    else
        CheckRange(text.substr(0, split), text.substr(split + 1));
    return 0;
}
