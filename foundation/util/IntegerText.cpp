#include "foundation/util/IntegerText.h"

#include <cstring>

const char kIntegerSpace[] = " \t\n\v\f\r";

namespace
{

bool IsSkipped(char c, const char* set)
{
    return set != nullptr && c != '\0' && std::strchr(set, c) != nullptr;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The digits under the rules as sign and magnitude; `beyond` when the value
// leaves the long long range. False when the rules find no number.
bool Scan(const char* text, std::size_t length, const SIntegerRules& rules, bool& negative,
          unsigned long long& magnitude, bool& beyond)
{
    std::size_t i = 0;
    while (i < length && IsSkipped(text[i], rules.leadingSpace))
        ++i;
    negative = false;
    if (rules.sign && i < length && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= length || !IsDigit(text[i]))
        return false;
    // The magnitude as unsigned, so that LLONG_MIN is exact; beyond the long
    // long range the text is refused as strtoll's range error is.
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : static_cast<unsigned long long>(LLONG_MAX);
    magnitude = 0;
    beyond = false;
    for (; i < length && IsDigit(text[i]); ++i)
    {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (magnitude > (limit - digit) / 10)
            beyond = true;
        else
            magnitude = magnitude * 10 + digit;
    }
    return rules.trailingText || i == length;
}

long long Signed(bool negative, unsigned long long magnitude)
{
    if (!negative)
        return static_cast<long long>(magnitude);
    return magnitude == static_cast<unsigned long long>(LLONG_MAX) + 1 ? LLONG_MIN : -static_cast<long long>(magnitude);
}

} // namespace

bool ReadInteger(const char* text, std::size_t length, const SIntegerRules& rules, long long& out)
{
    bool negative = false;
    unsigned long long magnitude = 0;
    bool beyond = false;
    if (text == nullptr || !Scan(text, length, rules, negative, magnitude, beyond) || beyond)
        return false;
    const long long value = Signed(negative, magnitude);
    if (value < rules.min || value > rules.max)
        return false;
    out = value;
    return true;
}

long long ReadIntegerClamped(const std::string& text, const SIntegerRules& rules, bool* clamped)
{
    if (clamped != nullptr)
        *clamped = false;
    bool negative = false;
    unsigned long long magnitude = 0;
    bool beyond = false;
    if (!Scan(text.data(), text.size(), rules, negative, magnitude, beyond))
        return 0;
    const long long value = Signed(negative, magnitude);
    const bool below = beyond ? negative : value < rules.min;
    if (below || beyond || value > rules.max)
    {
        if (clamped != nullptr)
            *clamped = true;
        return below ? rules.min : rules.max;
    }
    return value;
}

bool ReadInteger(const char* text, const SIntegerRules& rules, long long& out)
{
    return text != nullptr && ReadInteger(text, std::strlen(text), rules, out);
}

bool ReadInteger(const std::string& text, const SIntegerRules& rules, long long& out)
{
    return ReadInteger(text.data(), text.size(), rules, out);
}
