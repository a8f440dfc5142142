// Integer text: under the leading-number rules the reader agrees with
// StringToNumber and a range check; a number it accepts lies in its range and,
// under the whole-digits rules, prints back to the text without its leading
// zeros; a refused text leaves the value as it was. The clamped reader gives
// the same value where it fits and a bound of the range where it does not.
// The unsigned reader agrees with strtoull on a text without a '-'.
#include "foundation/util/IntegerText.h"

#include "foundation/util/StringUtil.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

const long long kRanges[][2] = {{INT_MIN, INT_MAX}, {0, 255},    {0, UINT16_MAX}, {0, UINT32_MAX},
                                {INT32_MIN, UINT32_MAX}, {1, INT_MAX}, {LLONG_MIN, LLONG_MAX}, {-5, 5}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const long long* range = kRanges[data[0] % (sizeof kRanges / sizeof kRanges[0])];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    long long expected = 0;
    const bool oldRead = StringToNumber(expected, text) && expected >= range[0] && expected <= range[1];
    long long value = -3;
    const bool read = ReadInteger(text, LeadingIntegerRules(range[0], range[1]), value);
    Check(read == oldRead, "leading rules read what StringToNumber and the range check read");
    Check(read ? value == expected : value == -3, "value read, or left as it was");

    bool clamped = false;
    const long long held = ReadIntegerClamped(text, LeadingIntegerRules(range[0], range[1]), &clamped);
    Check(held == 0 || (held >= range[0] && held <= range[1]), "clamped reader within its range or 0");
    Check(!read || (held == expected && !clamped), "clamped reader agrees where the value fits");
    Check(!clamped || held == range[0] || held == range[1], "a clamped value is a bound");

    // Unsigned counts: strtoull's number without its '-'; under a smaller
    // max the same number when it fits, `beyond` when it does not.
    const SUnsignedRules sizeRules{ULLONG_MAX, kIntegerSpace, true, true};
    const std::size_t first = text.find_first_not_of(kIntegerSpace);
    const bool minus = first != std::string::npos && text[first] == '-';
    errno = 0;
    char* end = nullptr;
    const unsigned long long count = std::strtoull(text.c_str(), &end, 10);
    const bool countRead = !minus && end != text.c_str() && errno != ERANGE;
    unsigned long long unsignedValue = 7;
    Check(ReadUnsignedInteger(text, sizeRules, unsignedValue) == countRead, "size rules read what strtoull reads");
    Check(countRead ? unsignedValue == count : unsignedValue == 7, "count read, or left as it was");
    const SUnsignedRules bounded{static_cast<unsigned long long>(range[1]), kIntegerSpace, true, true};
    bool beyond = false;
    unsignedValue = 7;
    const bool boundedRead = ReadUnsignedInteger(text, bounded, unsignedValue, &beyond);
    Check(!(boundedRead && beyond), "a read count is not beyond its max");
    if (countRead)
        Check(count <= bounded.max ? boundedRead && unsignedValue == count : beyond && unsignedValue == 7,
              "a smaller max reads the count when it fits and says beyond when not");

    const SIntegerRules whole{range[0], range[1], nullptr, false, false};
    value = -3;
    if (ReadInteger(text, whole, value))
    {
        Check(value >= range[0] && value <= range[1], "whole digits within the range");
        const std::size_t zeros = text.find_first_not_of('0');
        const std::string digits = zeros == std::string::npos ? "0" : text.substr(zeros);
        Check(std::to_string(value) == digits, "whole digits print back");
    }
    else
        Check(value == -3, "refused whole digits leave the value");
    return 0;
}
