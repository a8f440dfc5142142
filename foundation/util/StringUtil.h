#pragma once
// Text and number helpers without state: the common number reader, URL
// percent-encoding, the six-bit text codec of motion masks, case-insensitive
// comparison, and a few status-returning parsers, splitter, escaping, hex
// and quoting helpers.
//
// Every number is read and written without the process locale: a host that
// switches LC_NUMERIC to a comma-decimal locale changes nothing here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Reads the longest number at the start of the text (leading white space and
// a sign accepted, base 10 for integers; what follows is ignored). False when
// nothing could be read or the value is out of range (for the floating types
// this includes underflow); `out` then keeps its previous value. For
// unsigned long long a leading '-' wraps as strtoull does ("-1" gives
// 2^64 - 1). A null text gives false. Never throws.
bool StringToNumber(long long& out, const std::string& text);
bool StringToNumber(unsigned long long& out, const std::string& text);
bool StringToNumber(double& out, const std::string& text);
bool StringToNumber(float& out, const std::string& text);
bool StringToNumber(long long& out, const char* text);
bool StringToNumber(unsigned long long& out, const char* text);
bool StringToNumber(double& out, const char* text);
bool StringToNumber(float& out, const char* text);

// Letters, digits and "-._~" stay; every other byte becomes "%xx" (lower-case
// hex). "a b/c" -> "a%20b%2fc".
std::string UrlEncode(const std::string& text);
// "%xy" with two characters after the '%' becomes one byte (digits are not
// validated: see HexDecode); everything else, '+' included, is copied.
std::string UrlDecode(const std::string& text);

// uuencode-style body: each group of three bytes becomes four characters
// (value + 32). Writes whole groups while they fit in `capacity`; returns the
// number of characters written (a multiple of four, no NUL). 0 when `length`
// is 0 or `capacity` is below 4.
unsigned EncodeSixBitText(const unsigned char* in, unsigned length, char* out, unsigned capacity);
// The inverse over complete groups of four characters; never writes more than
// `capacity` bytes. Returns the number of bytes written, 0 when `capacity` is
// 0 or `length` is 3 or less.
int DecodeSixBitText(const char* in, unsigned length, unsigned char* out, unsigned capacity);

// Letter case for protocol words, header names, keys and model names: the
// ASCII letters A-Z and a-z only; every other byte (UTF-8 included) stays
// as it is and compares by its value, whatever locale the host has set.
char ToLowerAscii(char c);
std::string ToLowerAscii(std::string text);
std::string ToUpperAscii(std::string text);
// Below zero, zero or above zero as a sorts before, with or after b when
// letter case is ignored (bytes compared unsigned; a prefix sorts first).
int CompareNoCase(std::string_view a, std::string_view b);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool ContainsNoCase(std::string_view text, std::string_view word); // an empty word is contained
// Map order that ignores letter case ("Content-Length" finds "content-length").
struct SNoCaseLess
{
    bool operator()(std::string_view a, std::string_view b) const { return CompareNoCase(a, b) < 0; }
};

// Status of ParseLong, ParseInt and ParseDouble. The converted value is
// always stored.
enum EParseStatus
{
    kParseOk = 0,          // the whole text was converted
    kParseRange = 1,       // range error
    kParseNothing = 2,     // no character was converted
    kParseTrailing = 3     // characters follow the number
};
int ParseLong(const std::string& text, long& out);
int ParseInt(const std::string& text, int& out);
int ParseDouble(const std::string& text, double& out);

// A length of SIZE_MAX means "up to the terminating NUL".
const std::size_t kTextUntilNul = static_cast<std::size_t>(-1);

// n separators give n + 1 pieces, empty ones included; a null text gives none.
std::vector<std::string> SplitString(const char* text, std::size_t length, char separator);
std::vector<std::string> SplitString(const std::string& text, char separator);
// The non-empty pieces between any of the separator characters (a NUL in the
// text is never a separator).
std::vector<std::string> SplitOnAny(const std::string& text, const char* separators);

// C escapes for \a \b \t \n \v \f \r " ' ? and backslash; other bytes below 32
// as \u00xx; everything else unchanged.
std::string EscapeCString(const std::string& text);

// Value of one hexadecimal digit: '0'-'9' give 0-9, 'A'-'F' and 'a'-'f'
// give 10-15; any other character 0.
uint32_t HexDigitValue(char c);
// Two lower-case hex digits per byte.
std::string HexEncode(const std::string& bytes);
// Pairs of characters to bytes (a last single character is ignored); digits
// are not validated: '0'-'9' count their value, letters their place in the
// alphabet plus 10, anything else 0.
std::string HexDecode(const std::string& hex);

// '"' + text + '"', with a backslash before every character found in
// `specials` (null: nothing escaped). A null text gives "\"\"".
std::string QuoteString(const char* text, std::size_t length, const char* specials);
std::string QuoteString(const std::string& text, const char* specials);
