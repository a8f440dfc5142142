/*
 * Reads decimal integers by hand, with a single scanner behind every reader. The scanner skips the
 * permitted white space, takes an optional sign and gathers the digits as an unsigned magnitude,
 * noting when they pass a limit instead of wrapping. The signed readers then turn sign and
 * magnitude into a long long and compare it with the caller's range, where one refuses an outside
 * value and the other clamps it. The unsigned reader passes its own maximum as the limit, so it
 * needs no second range check.
 */
#include "foundation/util/IntegerText.h"

#include <cstring>

const char kIntegerSpace[] = " \t\n\v\f\r";

namespace
{

bool IsSkipped(char c, const char* set)
{
    // strchr also matches the terminator of the set, so without the NUL test a NUL in the text
    // would be skipped as white space.
    return set != nullptr && c != '\0' && std::strchr(set, c) != nullptr;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The digits as sign and magnitude: `leadingSpace` skipped, then a '+'
// when `plus`, a '-' when `minus`. `beyond` when the magnitude exceeds
// `limit` (LLONG_MAX + 1 after a '-'). False when there is no number, or
// text after it that `trailingText` refuses.
bool Scan(const char* text, std::size_t length, const char* leadingSpace, bool plus, bool minus, bool trailingText,
          unsigned long long limit, bool& negative, unsigned long long& magnitude, bool& beyond)
{
    std::size_t i = 0;
    while (i < length && IsSkipped(text[i], leadingSpace))
        ++i;
    negative = false;
    if (i < length && ((plus && text[i] == '+') || (minus && text[i] == '-')))
        negative = text[i++] == '-';
    if (i >= length || !IsDigit(text[i]))
        return false;
    // A negative number may reach one further than a positive one, so that LLONG_MIN can be read.
    if (negative)
        limit = static_cast<unsigned long long>(LLONG_MAX) + 1;
    magnitude = 0;
    beyond = false;
    for (; i < length && IsDigit(text[i]); ++i)
    {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tests magnitude * 10 + digit > limit without computing it. With limit 255 and magnitude
        // 25, a 6 gives (255 - 6) / 10 = 24, and 25 > 24 sets beyond. The digit > limit test comes
        // first because the subtraction would wrap for a limit below the digit. The loop still
        // runs to the end of the digits, but magnitude means nothing once beyond is set.
        if (digit > limit || magnitude > (limit - digit) / 10)
            beyond = true;
        else
            magnitude = magnitude * 10 + digit;
    }
    return trailingText || i == length;
}

// The digits under signed rules; beyond the long long range the text is
// refused as strtoll's range error is.
bool Scan(const char* text, std::size_t length, const SIntegerRules& rules, bool& negative,
          unsigned long long& magnitude, bool& beyond)
{
    return Scan(text, length, rules.leadingSpace, rules.sign, rules.sign, rules.trailingText,
                static_cast<unsigned long long>(LLONG_MAX), negative, magnitude, beyond);
}

long long Signed(bool negative, unsigned long long magnitude)
{
    if (!negative)
        return static_cast<long long>(magnitude);
    // The magnitude of LLONG_MIN does not fit a long long, so it cannot be converted and then
    // negated like the others.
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
    // When beyond is set, value comes from an incomplete magnitude, so the sign alone picks the
    // bound.
    const bool below = beyond ? negative : value < rules.min;
    if (below || beyond || value > rules.max)
    {
        if (clamped != nullptr)
            *clamped = true;
        return below ? rules.min : rules.max;
    }
    return value;
}

bool ReadUnsignedInteger(const std::string& text, const SUnsignedRules& rules, unsigned long long& out, bool* beyond)
{
    bool negative = false;
    unsigned long long magnitude = 0;
    bool above = false;
    // With minus passed as false a '-' stops the scan as a non-digit, so negative stays false and
    // magnitude is the value itself.
    const bool scanned = Scan(text.data(), text.size(), rules.leadingSpace, rules.plus, false, rules.trailingText,
                              rules.max, negative, magnitude, above);
    if (beyond != nullptr)
        *beyond = scanned && above;
    if (!scanned || above)
        return false;
    out = magnitude;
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
