#pragma once
// Parsers of the value specifications in the camera's explain replies (the
// ".Valid" entries): quoted option lists such as "Lowest|Low|Medium" spread
// over a numeric scale of our own, and ranges such as "[0..100]".

#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <vector>

// One named level of an option list: it holds the scale values min..max.
struct SExplainOption
{
    int32_t max;
    int32_t min;
    std::string name;
};

// A camera range paired with a host range; value is the caller's.
struct SExplainRangeScale
{
    boost::optional<int32_t> cameraMin;
    boost::optional<int32_t> cameraMax;
    boost::optional<int32_t> value;
    boost::optional<int32_t> hostMin;
    boost::optional<int32_t> hostMax;
};

// Cuts text at every character of delimiters, drops empty tokens and spreads
// the n tokens in order over min..max: step = range / n; the first level is
// min..min+step, level i starts one above the previous level's end, and the
// last level ends at max. When n equals the number of scale values every
// level gets exactly one value, so each stays choosable. The levels are
// contiguous, ascending and cover min..max exactly.
// Throws std::invalid_argument("failed to parse range") when there is no
// token, when max < min, or when there are more tokens than scale values.
std::vector<SExplainOption> ParseExplainOptions(const std::string& text, int min, int max,
                                                const std::string& delimiters);

// Same, into out; out is replaced only on success (it keeps its previous
// levels when the parser throws).
void ParseExplainOptions(std::vector<SExplainOption>& out, const std::string& text, int min, int max,
                         const std::string& delimiters);

// Reads cameraRange and hostRange, each exactly of the form "[a..b]" with
// a and b optionally signed numbers (nothing may follow the bracket). On
// success stores both ranges (camera into cameraMin/cameraMax, host into
// hostMin/hostMax) and returns true. When either text is no range, returns
// false and leaves scale untouched. When either range has equal ends, the
// four range values are cleared and the result is false.
// A bound that has the range form but is no 32-bit integer (a decimal point,
// too many digits) throws boost::bad_lexical_cast; scale is then untouched.
bool ParseExplainRange(SExplainRangeScale& scale, const std::string& cameraRange,
                       const std::string& hostRange);
