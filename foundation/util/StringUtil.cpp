/*
 * Reads numbers from text, encodes and decodes bytes, and splits, quotes and compares strings,
 * without following the host's locale for numbers or letter case. StringToNumber accepts text that
 * merely starts with a number and leaves its output alone on failure, while the Parse functions
 * write a value in every case and return a status. Both families use the same locale-bound
 * conversions. The URL and hex coders share the byte helpers, and the comparisons build on one
 * another down to a single ASCII case fold. Apart from the locale handle, nothing is kept between
 * calls.
 */
#include "foundation/util/StringUtil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace
{
// The "C" locale, so that the C-library conversions read '.' as the decimal
// point and classify white space the same whatever LC_NUMERIC/LC_CTYPE the
// host process has set.
locale_t CLocale()
{
    // Made on the first call and kept for the life of the process; the language makes this
    // initialisation thread-safe.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// One C-library conversion with the shared failure rules: nothing read or a
// range error leave `out` unchanged.
template <typename T, typename Convert>
bool ConvertNumber(T& out, const std::string& text, Convert convert)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // The C conversions set errno on a range error but do not reset it on success, so an old
    // ERANGE would look like a failure of this call.
    errno = 0;
    const T value = convert(begin, &end);
    // Text left after the number is accepted: "12abc" gives 12 and true.
    if (end == begin || errno == ERANGE)
        return false;
    out = value;
    return true;
}

const char kHexDigits[] = "0123456789abcdef";

// The unvalidated digit rule of the URL and hex decoders.
unsigned DigitCount(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10u;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10u;
    return 0;
}

unsigned char DecodePair(unsigned char high, unsigned char low)
{
    // The halves are OR-ed, so a low digit above 15 runs into the high half: "4g" is 0x40 | 0x10 =
    // 0x50.
    return static_cast<unsigned char>(((DigitCount(high) << 4) & 0xFFu) | DigitCount(low));
}

void AppendHexByte(std::string& out, unsigned char byte)
{
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 15];
}

// Any length other than kTextUntilNul is taken as given, so the text may then hold NUL characters.
std::size_t TextLength(const char* text, std::size_t length)
{
    return length == kTextUntilNul ? std::strlen(text) : length;
}


// The conversions in the "C" locale (the process locale only if that one
// could not be made, which the C library does not let happen).
long long ToLongLong(const char* s, char** e)
{
    const locale_t c = CLocale();
    return c != static_cast<locale_t>(0) ? strtoll_l(s, e, 10, c) : std::strtoll(s, e, 10);
}

unsigned long long ToUnsignedLongLong(const char* s, char** e)
{
    const locale_t c = CLocale();
    return c != static_cast<locale_t>(0) ? strtoull_l(s, e, 10, c) : std::strtoull(s, e, 10);
}

long ToLong(const char* s, char** e)
{
    const locale_t c = CLocale();
    return c != static_cast<locale_t>(0) ? strtol_l(s, e, 10, c) : std::strtol(s, e, 10);
}

double ToDouble(const char* s, char** e)
{
    const locale_t c = CLocale();
    return c != static_cast<locale_t>(0) ? strtod_l(s, e, c) : std::strtod(s, e);
}

float ToFloat(const char* s, char** e)
{
    const locale_t c = CLocale();
    return c != static_cast<locale_t>(0) ? strtof_l(s, e, c) : std::strtof(s, e);
}
} // namespace

bool StringToNumber(long long& out, const std::string& text)
{
    return ConvertNumber(out, text, ToLongLong);
}

bool StringToNumber(unsigned long long& out, const std::string& text)
{
    return ConvertNumber(out, text, ToUnsignedLongLong);
}

bool StringToNumber(double& out, const std::string& text)
{
    return ConvertNumber(out, text, ToDouble);
}

bool StringToNumber(float& out, const std::string& text)
{
    return ConvertNumber(out, text, ToFloat);
}

bool StringToNumber(long long& out, const char* text)
{
    // The null test must come first, since building a std::string from a null pointer is
    // undefined.
    return text != nullptr && StringToNumber(out, std::string(text));
}

bool StringToNumber(unsigned long long& out, const char* text)
{
    return text != nullptr && StringToNumber(out, std::string(text));
}

bool StringToNumber(double& out, const char* text)
{
    return text != nullptr && StringToNumber(out, std::string(text));
}

bool StringToNumber(float& out, const char* text)
{
    return text != nullptr && StringToNumber(out, std::string(text));
}

std::string UrlEncode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Bytes of 0x80 and up are not plain, so each byte of a UTF-8 character is escaped by
        // itself. A space becomes "%20", not '+'.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain)
            out += static_cast<char>(c);
        else
        {
            out += '%';
            AppendHexByte(out, c);
        }
    }
    return out;
}

std::string UrlDecode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i)
    {
        // Two characters must follow the '%'. An escape cut off by the end, such as "%4", is
        // copied as it stands, and so is '+'.
        if (text[i] == '%' && size - i > 2)
        {
            out += static_cast<char>(DecodePair(static_cast<unsigned char>(text[i + 1]),
                                                static_cast<unsigned char>(text[i + 2])));
            i += 2;
        }
        else
            out += text[i];
    }
    return out;
}

// Turns every three bytes into four characters of six bits each, offset by 32, so the output lies
// in 32 to 95. Missing bytes of the last group count as 0: one byte still gives four characters,
// and the true length must be carried separately. A group that does not fit in capacity is left
// out whole, and no NUL is added.
unsigned EncodeSixBitText(const unsigned char* in, unsigned length, char* out, unsigned capacity)
{
    if (in == nullptr || out == nullptr || length == 0 || capacity < 4)
        return 0;
    unsigned written = 0;
    for (unsigned i = 0; i < length && capacity - written >= 4; i += 3)
    {
        const unsigned b0 = in[i];
        const unsigned b1 = i + 1 < length ? in[i + 1] : 0;
        const unsigned b2 = i + 2 < length ? in[i + 2] : 0;
        // The bytes of "Cat", 0x43 0x61 0x74, give 16, 54, 5 and 52, which plus 32 are the
        // characters "0V%T".
        out[written++] = static_cast<char>((b0 >> 2) + 32);
        out[written++] = static_cast<char>((((b0 & 3) << 4) | (b1 >> 4)) + 32);
        out[written++] = static_cast<char>((((b1 & 15) << 2) | (b2 >> 6)) + 32);
        out[written++] = static_cast<char>((b2 & 63) + 32);
    }
    return written;
}

int DecodeSixBitText(const char* in, unsigned length, unsigned char* out, unsigned capacity)
{
    if (in == nullptr || out == nullptr || capacity == 0 || length <= 3)
        return 0;
    // The result is an int: never claim more than INT_MAX bytes.
    if (capacity > static_cast<unsigned>(INT_MAX))
        capacity = static_cast<unsigned>(INT_MAX);
    unsigned written = 0;
    // i grows by 4 only while at least 4 characters remain, so length - i cannot wrap. One to
    // three leftover characters are ignored.
    for (unsigned i = 0; length - i >= 4 && written < capacity; i += 4)
    {
        unsigned d[4];
        // The mask brings a character below 32 back to one byte: 31 becomes 255 instead of a huge
        // unsigned number.
        for (unsigned k = 0; k < 4; ++k)
            d[k] = (static_cast<unsigned char>(in[i + k]) - 32u) & 0xFFu;
        out[written++] = static_cast<unsigned char>((d[0] << 2) | (d[1] >> 4));
        // Unlike the encoder, the decoder may stop inside a group, so a capacity equal to the true
        // length drops the padding bytes.
        if (written < capacity)
            out[written++] = static_cast<unsigned char>((d[1] << 4) | (d[2] >> 2));
        if (written < capacity)
            out[written++] = static_cast<unsigned char>((d[2] << 6) | d[3]);
    }
    return static_cast<int>(written);
}

namespace
{

// Where a number read from text stopped: nothing read, text left over, or all of it.
int EndStatus(const std::string& text, const char* end)
{
    if (end == text.c_str())
        return kParseNothing;
    // Trailing white space counts as left over too, and so does anything from an embedded NUL on,
    // where the conversion stops.
    if (end != text.c_str() + text.size())
        return kParseTrailing;
    return kParseOk;
}

} // namespace

int ParseLong(const std::string& text, long& out)
{
    char* end = nullptr;
    errno = 0;
    // out is written even on failure: 0 when nothing was read, LONG_MAX or LONG_MIN on a range
    // error.
    out = ToLong(text.c_str(), &end);
    if (errno == ERANGE)
        return kParseRange;
    return EndStatus(text, end);
}

int ParseInt(const std::string& text, int& out)
{
    long value = 0;
    int status = ParseLong(text, value);
    // Where long is wider than int, a value beyond int is a range error too
    // (clamped as strtol clamps), as it is where both are 32 bits.
    if (value > INT_MAX)
    {
        value = INT_MAX;
        // Replaces a trailing-text status as well: "3000000000x" gives 2147483647 and the range
        // error.
        status = kParseRange;
    }
    else if (value < INT_MIN)
    {
        value = INT_MIN;
        status = kParseRange;
    }
    out = static_cast<int>(value);
    return status;
}

int ParseDouble(const std::string& text, double& out)
{
    char* end = nullptr;
    errno = 0;
    out = ToDouble(text.c_str(), &end);
    // Too small a value can be a range error as well: with glibc "1e-400" sets ERANGE.
    if (errno != 0)
        return kParseRange;
    return EndStatus(text, end);
}

std::vector<std::string> SplitString(const char* text, std::size_t length, char separator)
{
    std::vector<std::string> pieces;
    // Null gives no pieces at all, whereas an empty text gives one empty piece.
    if (text == nullptr)
        return pieces;
    length = TextLength(text, length);
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i)
    {
        if (text[i] == separator)
        {
            pieces.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    // The rest is added even when empty, so there is one piece more than there are separators:
    // "a,b," gives "a", "b" and "".
    pieces.emplace_back(text + start, length - start);
    return pieces;
}

std::vector<std::string> SplitString(const std::string& text, char separator)
{
    return SplitString(text.data(), text.size(), separator);
}

std::vector<std::string> SplitOnAny(const std::string& text, const char* separators)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (const char c : text)
    {
        // strchr also finds the terminator of the set, so without the first test a NUL in the text
        // would act as a separator.
        if (c != '\0' && std::strchr(separators, c) != nullptr)
        {
            // Leading, trailing and repeated separators give no empty pieces, unlike in
            // SplitString.
            if (!piece.empty())
                pieces.push_back(piece);
            piece.clear();
        }
        else
            piece += c;
    }
    if (!piece.empty())
        pieces.push_back(piece);
    return pieces;
}

std::string EscapeCString(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        char escape = 0;
        switch (c)
        {
        case 7: escape = 'a'; break;
        case 8: escape = 'b'; break;
        case 9: escape = 't'; break;
        case 10: escape = 'n'; break;
        case 11: escape = 'v'; break;
        case 12: escape = 'f'; break;
        case 13: escape = 'r'; break;
        case '"': escape = '"'; break;
        case '\'': escape = '\''; break;
        // In C source two question marks can begin a trigraph, which the escape prevents.
        case '?': escape = '?'; break;
        case '\\': escape = '\\'; break;
        default: break;
        }
        if (escape != 0)
        {
            out += '\\';
            out += escape;
        }
        else if (c < 32)
        {
            out += "\\u00";
            AppendHexByte(out, c);
        }
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string HexEncode(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes)
        AppendHexByte(out, static_cast<unsigned char>(ch));
    return out;
}

// Stops at 'f', unlike DigitCount. A character that is no hex digit gives 0, which the caller
// cannot tell from '0'.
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

std::string HexDecode(const std::string& hex)
{
    std::string out;
    out.reserve(hex.size() / 2);
    // An odd last digit is dropped: "4a7" gives the single byte 0x4a. The subtraction cannot wrap,
    // as i advances only while two digits remain.
    for (std::size_t i = 0; hex.size() - i >= 2; i += 2)
        out += static_cast<char>(DecodePair(static_cast<unsigned char>(hex[i]), static_cast<unsigned char>(hex[i + 1])));
    return out;
}

std::string QuoteString(const char* text, std::size_t length, const char* specials)
{
    if (text == nullptr)
        return "\"\"";
    length = TextLength(text, length);
    // memchr over the specials' own characters: a NUL in the text is not
    // taken for the terminator of the set.
    const std::size_t specialCount = specials != nullptr ? std::strlen(specials) : 0;
    std::string out;
    out.reserve(length + 2);
    out += '"';
    for (std::size_t i = 0; i < length; ++i)
    {
        // Quotes and backslashes in the text are escaped only when specials lists them, so a
        // caller that needs this must name both.
        if (specialCount != 0 && std::memchr(specials, static_cast<unsigned char>(text[i]), specialCount) != nullptr)
            out += '\\';
        out += text[i];
    }
    out += '"';
    return out;
}

std::string QuoteString(const std::string& text, const char* specials)
{
    return QuoteString(text.data(), text.size(), specials);
}

char ToLowerAscii(char c)
{
    // Bytes outside 'A' to 'Z' pass unchanged, so UTF-8 sequences stay intact.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ToLowerAscii(std::string text)
{
    for (char& c : text)
        c = ToLowerAscii(c);
    return text;
}

std::string ToUpperAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

int CompareNoCase(std::string_view a, std::string_view b)
{
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i)
    {
        // Compared as unsigned so that bytes above 0x7f sort after ASCII whether or not plain char
        // is signed.
        const unsigned char x = static_cast<unsigned char>(ToLowerAscii(a[i]));
        const unsigned char y = static_cast<unsigned char>(ToLowerAscii(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    // When one text is the start of the other, the shorter sorts first: "ab" comes before "ABC".
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    // The size test guards substr, which would clip to a shorter text.
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsNoCase(std::string_view text, std::string_view word)
{
    if (word.size() > text.size())
        return false;
    // An empty word is found at position 0, even in an empty text, since 0 + 0 <= 0 lets the loop
    // run once.
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at)
        if (EqualsNoCase(text.substr(at, word.size()), word))
            return true;
    return false;
}
