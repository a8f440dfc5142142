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

} // namespace

bool ReadInteger(const char* text, std::size_t length, const SIntegerRules& rules, long long& out)
{
    if (text == nullptr)
        return false;
    std::size_t i = 0;
    while (i < length && IsSkipped(text[i], rules.leadingSpace))
        ++i;
    bool negative = false;
    if (rules.sign && i < length && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= length || !IsDigit(text[i]))
        return false;
    // The magnitude as unsigned, so that LLONG_MIN is exact; beyond the long
    // long range the text is refused as strtoll's range error is.
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : static_cast<unsigned long long>(LLONG_MAX);
    unsigned long long magnitude = 0;
    bool beyond = false;
    for (; i < length && IsDigit(text[i]); ++i)
    {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (magnitude > (limit - digit) / 10)
            beyond = true;
        else
            magnitude = magnitude * 10 + digit;
    }
    if (beyond || (!rules.trailingText && i != length))
        return false;
    const long long value = !negative ? static_cast<long long>(magnitude)
                            : magnitude == limit ? LLONG_MIN
                                                 : -static_cast<long long>(magnitude);
    if (value < rules.min || value > rules.max)
        return false;
    out = value;
    return true;
}

bool ReadInteger(const char* text, const SIntegerRules& rules, long long& out)
{
    return text != nullptr && ReadInteger(text, std::strlen(text), rules, out);
}

bool ReadInteger(const std::string& text, const SIntegerRules& rules, long long& out)
{
    return ReadInteger(text.data(), text.size(), rules, out);
}
