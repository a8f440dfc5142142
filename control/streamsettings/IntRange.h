#pragma once
// Number readers for camera value texts: the leading integer of a text and
// the two ends of a range such as "[1..30]".

#include <cstdint>
#include <string>

// The leading decimal integer: optional white space and sign, then digits;
// 0 when the text does not begin with a number. Beyond the 64-bit range the
// value saturates and overflow (when given) is set; otherwise it is cleared.
int64_t LeadingInteger(const std::string& text, bool* overflow = nullptr);

// The same into an int; false (out saturated to the int range) when the
// number does not fit 32 bits.
bool LeadingInt32(const std::string& text, int& out);

// Cuts text at every run of '[', ',', ']' and '.', dropping empty pieces.
// With exactly two pieces, first and second get their leading integers;
// otherwise (or when an end does not fit 32 bits) both keep their values.
// "[1..30]" gives 1 and 30, "[5,20]" 5 and 20; "[0.5..2.5]" and "7" nothing.
void ParseIntRange(const std::string& text, int& first, int& second);
// The same, telling whether the two ends were found and stored.
bool TryParseIntRange(const std::string& text, int& first, int& second);
