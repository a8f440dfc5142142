#pragma once
// The one reader of a decimal integer from camera or host text. Each caller
// states its own rules (range, white space and sign before the digits,
// whether text may follow them); the reader never throws, never depends on
// the process locale and leaves `out` unchanged when it refuses the text.

#include <climits>
#include <cstddef>
#include <string>

// The white space strtol skips in the "C" locale.
extern const char kIntegerSpace[];

struct SIntegerRules
{
    long long min;
    long long max;
    // Characters skipped before the number; null: none.
    const char* leadingSpace;
    // A '+' or '-' right before the digits.
    bool sign;
    // Text after the digits is ignored ("554x" reads as 554); when false the
    // digits must end the text.
    bool trailingText;
};

// The rules of strtoll followed by a range check: strtol's white space, a
// sign, trailing text ignored, the value within [min, max].
constexpr SIntegerRules LeadingIntegerRules(long long min, long long max)
{
    return SIntegerRules{min, max, kIntegerSpace, true, true};
}
constexpr SIntegerRules kLeadingInt32 = LeadingIntegerRules(INT_MIN, INT_MAX);
constexpr SIntegerRules kLeadingInt64 = LeadingIntegerRules(LLONG_MIN, LLONG_MAX);

// True when the text holds at least one digit under the rules and the value
// (exact, never clamped or wrapped) lies within [min, max]. A null text gives
// false. The length form reads `length` bytes, a NUL among them counting as
// any other character that is not a digit.
bool ReadInteger(const char* text, std::size_t length, const SIntegerRules& rules, long long& out);
bool ReadInteger(const char* text, const SIntegerRules& rules, long long& out);
bool ReadInteger(const std::string& text, const SIntegerRules& rules, long long& out);

// The rules of a count that may exceed LLONG_MAX, such as a file size: the
// value lies within [0, max]; `plus` admits a '+' right before the digits (a
// '-' is never read).
struct SUnsignedRules
{
    unsigned long long max;
    const char* leadingSpace;
    bool plus;
    bool trailingText;
};

// As ReadInteger under unsigned rules. `beyond`, when given, is set when the
// rules would read the text but its value lies above max.
bool ReadUnsignedInteger(const std::string& text, const SUnsignedRules& rules, unsigned long long& out,
                         bool* beyond = nullptr);

// The number as atoi-style readers take it: 0 when the rules find no digits
// (or text after them that they refuse), the nearest bound of [min, max] when
// the value lies beyond it (then `clamped` is set, when given). Never fails.
long long ReadIntegerClamped(const std::string& text, const SIntegerRules& rules, bool* clamped = nullptr);

// The same into a narrower integer; the rules' range must fit Int.
template <class Int, class Text>
bool ReadInteger(const Text& text, const SIntegerRules& rules, Int& out)
{
    long long value = 0;
    if (!ReadInteger(text, rules, value))
        return false;
    out = static_cast<Int>(value);
    return true;
}

// An attribute of a TinyXML or tinyxml2 element read by ReadInteger: false
// for a null element or a missing attribute as for a refused text.
template <class Element, class Int>
bool ReadIntegerAttribute(const Element* element, const char* name, const SIntegerRules& rules, Int& out)
{
    if (element == nullptr)
        return false;
    const char* text = element->Attribute(name);
    return text != nullptr && ReadInteger(text, rules, out);
}
