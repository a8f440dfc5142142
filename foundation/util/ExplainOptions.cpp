#include "foundation/util/ExplainOptions.h"

#include <boost/lexical_cast.hpp>

#include <stdexcept>

namespace
{

inline bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// One bound of a range: [-+]?[0-9]*\.?[0-9]+ matched against text[begin, end)
// as a whole, i.e. an optional sign, then digits, or digits, a point and at
// least one digit.
bool IsRangeNumber(const std::string& text, std::size_t begin, std::size_t end)
{
    std::size_t i = begin;
    if (i < end && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t intStart = i;
    while (i < end && IsDigit(text[i]))
        ++i;
    if (i == end)
        return i > intStart;
    if (text[i] != '.')
        return false;
    ++i;
    std::size_t fracStart = i;
    while (i < end && IsDigit(text[i]))
        ++i;
    return i == end && i > fracStart;
}

// Matches the whole text against \[NUMBER\.\.NUMBER\] and returns the two
// bound texts. Scanned by hand rather than with a regular expression, so that
// a long camera value cannot exhaust the stack. A bound never ends with '.',
// so at most one split point can match.
bool MatchRange(const std::string& text, std::string& low, std::string& high)
{
    if (text.size() < 6 || text.front() != '[' || text.back() != ']')
        return false;
    const std::size_t end = text.size() - 1;
    for (std::size_t dots = 2; dots + 2 < end; ++dots)
    {
        if (text[dots] != '.' || text[dots + 1] != '.')
            continue;
        if (IsRangeNumber(text, 1, dots) && IsRangeNumber(text, dots + 2, end))
        {
            low.assign(text, 1, dots - 1);
            high.assign(text, dots + 2, end - dots - 2);
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<SExplainOption> ParseExplainOptions(const std::string& text, int min, int max,
                                                const std::string& delimiters)
{
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i)
    {
        if (i == text.size() || delimiters.find(text[i]) != std::string::npos)
        {
            if (i > start)
                tokens.emplace_back(text, start, i - start);
            start = i + 1;
        }
    }

    std::vector<SExplainOption> result;
    // 64-bit, so that a reversed or full 32-bit range cannot wrap.
    const int64_t range = static_cast<int64_t>(max) - min + 1;
    const int64_t n = static_cast<int64_t>(tokens.size());
    if (n > 0 && range >= n)
    {
        const int64_t step = range / n;
        result.reserve(tokens.size());
        for (int64_t i = 0; i < n; ++i)
        {
            int64_t low;
            int64_t high;
            if (n == range)
            {
                // One value per level: the general rule below would give the
                // first level two values and leave the last one empty.
                low = high = min + i;
            }
            else
            {
                low = min + i * step + (i != 0 ? 1 : 0);
                high = i == n - 1 ? max : min + (i + 1) * step;
            }
            SExplainOption option;
            option.max = static_cast<int32_t>(high);
            option.min = static_cast<int32_t>(low);
            option.name = tokens[static_cast<std::size_t>(i)];
            result.push_back(option);
        }
    }
    if (result.empty())
        throw std::invalid_argument("failed to parse range");
    return result;
}

void ParseExplainOptions(std::vector<SExplainOption>& out, const std::string& text, int min, int max,
                         const std::string& delimiters)
{
    std::vector<SExplainOption> levels = ParseExplainOptions(text, min, max, delimiters);
    out.swap(levels);
}

bool ParseExplainRange(SExplainRangeScale& scale, const std::string& cameraRange,
                       const std::string& hostRange)
{
    std::string low;
    std::string high;
    if (!MatchRange(cameraRange, low, high))
        return false;
    const int32_t cameraMin = boost::lexical_cast<int32_t>(low);
    const int32_t cameraMax = boost::lexical_cast<int32_t>(high);
    if (!MatchRange(hostRange, low, high))
        return false;
    const int32_t hostMin = boost::lexical_cast<int32_t>(low);
    const int32_t hostMax = boost::lexical_cast<int32_t>(high);

    if (cameraMin == cameraMax || hostMin == hostMax)
    {
        scale.cameraMin = boost::none;
        scale.cameraMax = boost::none;
        scale.hostMin = boost::none;
        scale.hostMax = boost::none;
        return false;
    }
    scale.cameraMin = cameraMin;
    scale.cameraMax = cameraMax;
    scale.hostMin = hostMin;
    scale.hostMax = hostMax;
    return true;
}
