#pragma once
// Value of one hexadecimal digit.

#include <cstdint>

// '0'-'9' give 0-9, 'A'-'F' and 'a'-'f' give 10-15; any other character 0.
uint32_t HexDigitValue(char c);
