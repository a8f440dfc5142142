/*
 * Maps one character by range tests; 0 may mean '0' or no digit, so callers must check validity
 * themselves.
 */
#include "media/payload/HexDigit.h"

uint32_t HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<uint32_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<uint32_t>(c - 'a' + 10);
    return 0;
}
