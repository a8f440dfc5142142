/*
 * Checks the text helpers: number reading, URL, hex and six-bit coding, splitting, escaping,
 * quoting and ASCII case folding. Two number families are held apart: StringToNumber takes a
 * leading number and leaves its output alone on failure, while ParseLong, ParseInt and ParseDouble
 * report a status and also flag trailing text. Many cases carry NUL bytes or bytes above 127,
 * because lengths and unsigned byte values must decide the result. The CommaLocale fixture changes
 * the locale of the whole process, so it has to put the old one back after each test.
 */
#include "foundation/util/StringUtil.h"

#include "foundation/util/EventTypes.h"
#include "foundation/util/TimeUtil.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
// One row of the leading-number table; for a refused text the value field is not compared.
struct SIntCase
{
    const char* text;
    bool ok;
    long long value; // expected when ok
};

class StringToLongLong : public ::testing::TestWithParam<SIntCase>
{
};

// Runs each row through the std::string and the C text overload, which must agree on both the
// result and the output.
TEST_P(StringToLongLong, ReadsLeadingNumberOrKeepsOutput)
{
    const SIntCase& c = GetParam();
    // -77 is not the value of any row, so an output written on failure is noticed.
    long long out = -77;
    EXPECT_EQ(c.ok, StringToNumber(out, std::string(c.text)));
    EXPECT_EQ(c.ok ? c.value : -77, out);
    long long fromChars = -77;
    EXPECT_EQ(c.ok, StringToNumber(fromChars, c.text));
    EXPECT_EQ(out, fromChars);
}

// Reading is decimal: "0x10" gives 0 because it stops at the 'x'. The last three rows sit on the
// 64-bit limits, where 9223372036854775807 is read and one more is refused rather than clamped.
INSTANTIATE_TEST_SUITE_P(Table, StringToLongLong,
                         ::testing::Values(SIntCase{"  42abc", true, 42}, SIntCase{"abc", false, 0},
                                           SIntCase{"", false, 0}, SIntCase{"-", false, 0},
                                           SIntCase{"+7", true, 7}, SIntCase{"-12", true, -12},
                                           SIntCase{"0x10", true, 0}, SIntCase{"\t\n 9", true, 9},
                                           SIntCase{"99999999999999999999", false, 0},
                                           SIntCase{"-99999999999999999999", false, 0},
                                           SIntCase{"9223372036854775807", true, INT64_MAX},
                                           SIntCase{"-9223372036854775808", true, INT64_MIN},
                                           SIntCase{"9223372036854775808", false, 0}));

// The casts select the C text overload; a bare nullptr could also match std::string, which must
// not be built from null.
TEST(StringToNumber, NullTextIsRefused)
{
    long long i = 5;
    unsigned long long u = 5;
    double d = 5;
    float f = 5;
    EXPECT_FALSE(StringToNumber(i, static_cast<const char*>(nullptr)));
    EXPECT_FALSE(StringToNumber(u, static_cast<const char*>(nullptr)));
    EXPECT_FALSE(StringToNumber(d, static_cast<const char*>(nullptr)));
    EXPECT_FALSE(StringToNumber(f, static_cast<const char*>(nullptr)));
    EXPECT_EQ(5, i);
    EXPECT_EQ(5u, u);
    EXPECT_EQ(5.0, d);
    EXPECT_EQ(5.0f, f);
}

// A minus sign is accepted and negates modulo 2^64, so "-1" gives the largest value. A number that
// really exceeds 64 bits, 2^64 itself, is refused and leaves the 3 in place.
TEST(StringToNumber, UnsignedMinusOneWrapsAsStrtoull)
{
    unsigned long long out = 0;
    ASSERT_TRUE(StringToNumber(out, "-1"));
    EXPECT_EQ(UINT64_MAX, out);
    ASSERT_TRUE(StringToNumber(out, "18446744073709551615"));
    EXPECT_EQ(UINT64_MAX, out);
    out = 3;
    EXPECT_FALSE(StringToNumber(out, "18446744073709551616"));
    EXPECT_EQ(3u, out);
}

// Too large and too small are both failures. 1e39 fits a double but exceeds the float maximum of
// about 3.4e38, so the float overload has to check its own range.
TEST(StringToNumber, FloatingRangeErrorsAreRefused)
{
    double d = 1.0;
    EXPECT_FALSE(StringToNumber(d, "1e400"));
    EXPECT_FALSE(StringToNumber(d, "1e-400")); // underflow
    EXPECT_EQ(1.0, d);
    float f = 1.0f;
    EXPECT_FALSE(StringToNumber(f, "1e39"));
    EXPECT_EQ(1.0f, f);
    ASSERT_TRUE(StringToNumber(f, "2.5x"));
    EXPECT_EQ(2.5f, f);
}

// Hexadecimal floats are read too: 0x1p4 is 1 * 2^4 = 16. A literal "inf" is a valid value, unlike
// an overflow such as 1e400, and a lone "." has no digits and is refused.
TEST(StringToNumber, FloatingAcceptsWhatStrtodAccepts)
{
    double d = 0;
    ASSERT_TRUE(StringToNumber(d, " -1.25e2 m"));
    EXPECT_EQ(-125.0, d);
    ASSERT_TRUE(StringToNumber(d, "0x1p4"));
    EXPECT_EQ(16.0, d);
    ASSERT_TRUE(StringToNumber(d, "inf"));
    EXPECT_TRUE(std::isinf(d));
    ASSERT_TRUE(StringToNumber(d, "nan"));
    EXPECT_TRUE(std::isnan(d));
    d = 9;
    EXPECT_FALSE(StringToNumber(d, "."));
    EXPECT_EQ(9.0, d);
}

// The host may switch the C locale to one whose decimal point is ','; camera
// and host texts still use '.'. An installed comma locale is used when there
// is one; otherwise one is compiled from the system's locale sources into a
// temporary folder (localedef, about two seconds), or the tests are skipped.
class CommaLocale : public ::testing::Test
{
protected:
    // Runs once before the tests of this fixture and leaves s_name empty when no comma locale can
    // be had, which makes SetUp skip each of them.
    static void SetUpTestSuite()
    {
        const char* const installed[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"};
        // setlocale returns a pointer that a later call may invalidate, so the name is copied
        // before the probing starts.
        const std::string saved = std::setlocale(LC_ALL, nullptr);
        for (const char* name : installed)
        {
            if (std::setlocale(LC_ALL, name) != nullptr)
            {
                s_name = name;
                break;
            }
        }
        // Probing really switches the process locale, so it is undone here; SetUp selects the
        // locale again for each test.
        std::setlocale(LC_ALL, saved.c_str());
        if (!s_name.empty())
            return;
        if (access("/usr/bin/localedef", X_OK) != 0 || access("/usr/share/i18n/locales/de_DE", R_OK) != 0)
            return;
        // mkdtemp replaces the X characters in place, which needs a writable array and not a
        // string literal.
        char folder[] = "/tmp/c3-locale-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            return;
        // Recorded before the compile starts, so TearDownTestSuite removes the folder even when
        // localedef fails.
        s_folder = folder;
        const std::string command =
            "/usr/bin/localedef -i de_DE -f UTF-8 " + s_folder + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return;
        // LOCPATH makes the C library look for locales in the temporary folder; without it
        // setlocale would not find the compiled one.
        setenv("LOCPATH", s_folder.c_str(), 1);
        s_name = "de_DE.UTF-8";
    }

    // Does nothing when an installed locale was used, since s_folder is then still empty.
    static void TearDownTestSuite()
    {
        if (!s_folder.empty())
        {
            unsetenv("LOCPATH");
            const std::string command = "rm -rf " + s_folder;
            if (std::system(command.c_str()) != 0)
                ADD_FAILURE() << "could not remove " << s_folder;
        }
    }

    void SetUp() override
    {
        // The skip comes before m_saved is filled. TearDown still runs after a skip and finds
        // m_saved empty, so it leaves the locale alone.
        if (s_name.empty())
            GTEST_SKIP() << "no comma-decimal locale available";
        m_saved = std::setlocale(LC_ALL, nullptr);
        ASSERT_NE(nullptr, std::setlocale(LC_ALL, s_name.c_str()));
        // Proves that the switch reached number formatting; without this check the tests could
        // pass under a locale that prints "1.5".
        char text[16];
        std::snprintf(text, sizeof(text), "%.1f", 1.5);
        ASSERT_STREQ("1,5", text) << "the locale does not use a decimal comma";
    }

    void TearDown() override
    {
        if (!m_saved.empty())
            std::setlocale(LC_ALL, m_saved.c_str());
    }

    // Shared by the suite: the locale to select and the folder to delete. Either may be empty.
    static std::string s_name;
    static std::string s_folder;
    // Locale in force before the current test; empty means SetUp did not get as far as changing
    // it.
    std::string m_saved;
};

std::string CommaLocale::s_name;
std::string CommaLocale::s_folder;

// Plain strtod would stop at the '.' in this locale and read "1.5" as 1, and ParseDouble would
// then report trailing text.
TEST_F(CommaLocale, NumbersReadWithDecimalPoint)
{
    double d = 0;
    EXPECT_TRUE(StringToNumber(d, "1.5"));
    EXPECT_EQ(1.5, d);
    float f = 0;
    EXPECT_TRUE(StringToNumber(f, "0.25"));
    EXPECT_EQ(0.25f, f);
    double parsed = 0;
    EXPECT_EQ(kParseOk, ParseDouble("2.25", parsed));
    EXPECT_EQ(2.25, parsed);
    long long i = 0;
    EXPECT_TRUE(StringToNumber(i, " 1234"));
    EXPECT_EQ(1234, i);
}

// Covers writing as well as reading: 1500000000 ns is 1.5 s and must print as 01.500, not 01,500.
TEST_F(CommaLocale, WktAndTimeTextKeepDecimalPoint)
{
    EXPECT_EQ("POINT(1.5 -0.25)", PointToWkt(ipcam::SPointBase<double>(1.5, -0.25)));
    SIso8601Options o;
    o.time = INT64_C(1500000000);
    o.fraction = 1;
    EXPECT_EQ("1970-01-01T00:00:01.500Z", FormatIso8601(o));
    EXPECT_EQ(INT64_C(1500000000), ParseIso8601("1970-01-01T00:00:01.5Z").nanoseconds);
}

// Escapes use lowercase hex digits. The last case passes its length of 11 explicitly so that the
// final NUL is part of the text and comes out as %00.
TEST(UrlCoding, EncodeKeepsUnreservedAndEscapesTheRest)
{
    EXPECT_EQ("a%20b~", UrlEncode("a b~"));
    EXPECT_EQ("a%20b%2fc", UrlEncode("a b/c"));
    EXPECT_EQ("%e9", UrlEncode("\xE9"));
    EXPECT_EQ("Az09-._~%2b%25%00", UrlEncode(std::string("Az09-._~+%\0", 11)));
}

TEST(UrlCoding, DecodeTable)
{
    // An escape needs two characters after the '%'; with fewer, as in "%4", the text is copied
    // unchanged. '+' is not turned into a space. In "%zz" each z counts as 35, so (0x230 & 0xFF) |
    // 0x23 gives 0x33, the character '3'.
    const struct
    {
        const char* in;
        std::string out;
    } cases[] = {
        {"%41%4", "A%4"},
        {"100%", "100%"},
        {"a+b", "a+b"},
        {"%2f%2F", "//"},
        {"%e9", "\xE9"},
        {"%zz", std::string(1, static_cast<char>(((35 << 4) & 0xFF) | 35))}, // unvalidated digit rule
        {"%%41", "\x04" "1"}, // '%' and '4' decode, then '1'
        {"%", "%"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.out, UrlDecode(c.in)) << c.in;
}

TEST(UrlCoding, EveryByteRoundTrips)
{
    // Built byte by byte because the first value is NUL, which would end a C text at once.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(all, UrlDecode(UrlEncode(all)));
}

// Three bytes become four characters, each six bits plus 32. "Man" splits into 19, 22, 5 and 46,
// which gives '3', '6', '%' and 'N'. A lone "M" is filled up with zero bits to 19, 16, 0, 0, so it
// ends in two spaces. The return value is the number of characters written, without a terminator,
// and is 0 when not even one group fits.
TEST(SixBitText, EncodeExamples)
{
    char out[16] = {};
    EXPECT_EQ(4u, EncodeSixBitText(reinterpret_cast<const unsigned char*>("Man"), 3, out, 4));
    EXPECT_EQ("36%N", std::string(out, 4));
    EXPECT_EQ(0u, EncodeSixBitText(reinterpret_cast<const unsigned char*>("Man"), 3, out, 3));
    EXPECT_EQ(4u, EncodeSixBitText(reinterpret_cast<const unsigned char*>("M"), 1, out, 16));
    EXPECT_EQ("30  ", std::string(out, 4));
    EXPECT_EQ(0u, EncodeSixBitText(reinterpret_cast<const unsigned char*>("M"), 0, out, 16));
}

// Only whole groups are written: of 7 places the first group takes 4, and the other 3 keep their
// '#'.
TEST(SixBitText, EncodeStopsAtCapacity)
{
    char out[8];
    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(4u, EncodeSixBitText(reinterpret_cast<const unsigned char*>("ManMan"), 6, out, 7));
    EXPECT_EQ("36%N###", std::string(out, 7));
}

// Unlike the encoder, the decoder may stop inside a group: with room for 2 bytes it writes "Ma"
// and leaves the third place untouched.
TEST(SixBitText, DecodeExamples)
{
    unsigned char out[8];
    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(3, DecodeSixBitText("36%N", 4, out, 3));
    EXPECT_EQ("Man", std::string(reinterpret_cast<char*>(out), 3));

    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(2, DecodeSixBitText("36%N", 4, out, 2));
    EXPECT_EQ("Ma#", std::string(reinterpret_cast<char*>(out), 3));

    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(3, DecodeSixBitText("36%NX", 5, out, 8)); // trailing partial group ignored
    EXPECT_EQ("Man#", std::string(reinterpret_cast<char*>(out), 4));

    EXPECT_EQ(0, DecodeSixBitText("36%", 3, out, 8));
    EXPECT_EQ(0, DecodeSixBitText("36%N", 4, out, 0));
}

// Every byte value and every length up to a few groups survive a round trip,
// and the decoder never writes past the capacity it was given.
TEST(SixBitText, RoundTripAndCapacityBound)
{
    // The multiplier 37 is odd, so the 64 bytes all differ and a swapped or repeated byte shows up
    // in the comparison.
    std::vector<unsigned char> data(64);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 37 + 11);
    for (unsigned length = 1; length <= data.size(); ++length)
    {
        char text[128];
        const unsigned chars = EncodeSixBitText(data.data(), length, text, sizeof(text));
        // Lengths round up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The
        // longest input, 64 bytes, needs 88, which fits text.
        ASSERT_EQ((length + 2) / 3 * 4, chars);
        for (unsigned i = 0; i < chars; ++i)
            ASSERT_TRUE(text[i] >= ' ' && text[i] <= '_');
        unsigned char back[80];
        std::memset(back, 0xA5, sizeof(back));
        // The text does not record the original length. One byte encodes to 4 characters that
        // could decode to 3 bytes, so the capacity argument is what cuts the fill bytes off.
        ASSERT_EQ(static_cast<int>(length), DecodeSixBitText(text, chars, back, length));
        EXPECT_EQ(0, std::memcmp(back, data.data(), length));
        for (unsigned i = length; i < sizeof(back); ++i)
            ASSERT_EQ(0xA5, back[i]) << "wrote past capacity " << length;
    }
}

TEST(SixBitText, HighBytesInTextDecodeWithoutSignDependence)
{
    // Characters above 0x7F (plain char may be signed or unsigned) are cut to
    // eight bits the same way on every platform.
    const char text[4] = {static_cast<char>(0xFF), static_cast<char>(0x80), ' ', '_'};
    unsigned char out[3];
    ASSERT_EQ(3, DecodeSixBitText(text, 4, out, 3));
    // Each value is the character minus 32, kept to eight bits but not to six: 0xFF gives 0xDF and
    // 0x80 gives 0x60. The first byte is therefore 0x7C | 0x06 = 0x7E, where bits of the second
    // character overlap those of the first.
    const unsigned d0 = 0xDF, d1 = 0x60, d2 = 0, d3 = 63;
    EXPECT_EQ(static_cast<unsigned char>((d0 << 2) | (d1 >> 4)), out[0]);
    EXPECT_EQ(static_cast<unsigned char>((d1 << 4) | (d2 >> 2)), out[1]);
    EXPECT_EQ(static_cast<unsigned char>((d2 << 6) | d3), out[2]);
}

// Expected status and output; the output is compared for every row, also where nothing was read.
struct SParseCase
{
    const char* text;
    int status;
    long value;
};

TEST(ParseNumbers, LongStatusTable)
{
    const SParseCase cases[] = {
        {"42", kParseOk, 42},  {"-42", kParseOk, -42}, {"", kParseNothing, 0},
        {"x", kParseNothing, 0}, {"42 ", kParseTrailing, 42}, {"4x2", kParseTrailing, 4},
    };
    for (const auto& c : cases)
    {
        // Starts at 99 to show that ParseLong overwrites its output even when it finds no number:
        // "" and "x" must leave 0.
        long out = 99;
        EXPECT_EQ(c.status, ParseLong(c.text, out)) << c.text;
        EXPECT_EQ(c.value, out) << c.text;
    }
    long out = 0;
    // Out of range still delivers a value, the nearest limit, where StringToNumber would leave its
    // output unchanged.
    EXPECT_EQ(kParseRange, ParseLong("99999999999999999999", out));
    EXPECT_EQ(std::numeric_limits<long>::max(), out);
}

TEST(ParseNumbers, EmbeddedNulCountsAsTrailing)
{
    long out = 0;
    // The literal is split because "\03" would be read as one octal escape. The length of 4 keeps
    // the NUL and the 3 in the text.
    EXPECT_EQ(kParseTrailing, ParseLong(std::string("12\0" "3", 4), out));
    EXPECT_EQ(12, out);
}

// On 64-bit long a value beyond int would otherwise wrap silently: it is a
// range error on every platform, clamped like strtol clamps.
TEST(ParseNumbers, IntBeyondRangeIsRangeErrorEverywhere)
{
    // 2147483648 is one above the int maximum and -2147483649 one below the minimum, so both
    // clamps are tried at the first value that needs them.
    int out = 0;
    EXPECT_EQ(kParseOk, ParseInt("2147483647", out));
    EXPECT_EQ(INT32_MAX, out);
    EXPECT_EQ(kParseRange, ParseInt("2147483648", out));
    EXPECT_EQ(INT32_MAX, out);
    EXPECT_EQ(kParseRange, ParseInt("-2147483649", out));
    EXPECT_EQ(INT32_MIN, out);
    EXPECT_EQ(kParseTrailing, ParseInt("7q", out));
    EXPECT_EQ(7, out);
}

// "e5" has no digits before the exponent, so nothing is read. For the range error only the status
// is fixed here, not the output.
TEST(ParseNumbers, DoubleStatus)
{
    double out = 0;
    EXPECT_EQ(kParseOk, ParseDouble("1.5", out));
    EXPECT_EQ(1.5, out);
    EXPECT_EQ(kParseRange, ParseDouble("1e999", out));
    EXPECT_EQ(kParseNothing, ParseDouble("e5", out));
    EXPECT_EQ(kParseTrailing, ParseDouble("2.5kg", out));
    EXPECT_EQ(2.5, out);
}

// The number of pieces is the number of separators plus one, so "a,,b," gives four and an empty
// text gives one empty piece. Null text is different and gives no pieces at all, whatever length
// is passed.
TEST(SplitString, KeepsEmptyPieces)
{
    using V = std::vector<std::string>;
    EXPECT_EQ((V{"a", "", "b", ""}), SplitString(std::string("a,,b,"), ','));
    EXPECT_EQ((V{""}), SplitString("", 0, ','));
    EXPECT_EQ((V{""}), SplitString(std::string(), ','));
    EXPECT_EQ((V{}), SplitString(nullptr, 5, ','));
    EXPECT_EQ((V{"x", "y"}), SplitString("x;y", kTextUntilNul, ';'));
    EXPECT_EQ((V{"x"}), SplitString("x;y", 1, ';')); // length bounds the read
}

// Each character of the second argument is a separator by itself, not part of a longer one. With
// no separators the whole text is a single piece.
TEST(SplitOnAny, DropsEmptyPiecesAndNeverCutsAtNul)
{
    typedef std::vector<std::string> V;
    EXPECT_EQ((V{"1", "2", "x"}), SplitOnAny("[1,,2]|x", "[],|"));
    EXPECT_EQ((V{}), SplitOnAny("", ","));
    EXPECT_EQ((V{}), SplitOnAny(",,", ","));
    EXPECT_EQ((V{"abc"}), SplitOnAny("abc", ""));
    EXPECT_EQ((V{std::string("a\0b", 3), "c"}), SplitOnAny(std::string("a\0b,c", 5), ","));
}

TEST(EscapeCString, Table)
{
    EXPECT_EQ("\\a\\b\\t\\n\\v\\f\\r", EscapeCString("\a\b\t\n\v\f\r"));
    EXPECT_EQ("\\\"\\'\\?\\\\", EscapeCString("\"'?\\"));
    EXPECT_EQ("\\u001b\\u0000\\u001f", EscapeCString(std::string("\x1b\0\x1f", 3)));
    EXPECT_EQ("az ~\x7f\x80\xff", EscapeCString("az ~\x7f\x80\xff"));
}

// Encoding writes lowercase and decoding takes either case. An odd last digit is dropped, so "123"
// gives just the byte 0x12.
TEST(HexCoding, EncodeDecode)
{
    EXPECT_EQ("00ff7a", HexEncode(std::string("\0\xff\x7a", 3)));
    EXPECT_EQ(std::string("\0\xff\x7a", 3), HexDecode("00FF7a"));
    EXPECT_EQ("\x12", HexDecode("123")); // last single character ignored
    EXPECT_EQ("", HexDecode("1"));
    EXPECT_EQ("", HexDecode(""));
}

// Null text counts as empty even with a length of 3. Each character listed in the last argument
// gets a backslash, and a null list means none, so the inner quote in a"b then stays bare.
TEST(QuoteString, EscapesSpecials)
{
    EXPECT_EQ("\"\"", QuoteString(nullptr, 3, "\""));
    EXPECT_EQ("\"a\\\"b\"", QuoteString(std::string("a\"b"), "\""));
    EXPECT_EQ("\"a\"b\"", QuoteString("a\"b", kTextUntilNul, nullptr));
    EXPECT_EQ("\"\\x\\yz\"", QuoteString("xyz", kTextUntilNul, "yx"));
    // A NUL byte in the text is not one of the specials.
    EXPECT_EQ(std::string("\"a\0b\"", 5), QuoteString(std::string("a\0b", 3), "\""));
}
} // namespace

namespace
{

struct SNoCaseCase
{
    const char* a;
    const char* b;
    int order; // sign of CompareNoCase(a, b)
};

// '[' and '{' are 0x20 apart, just like 'A' and 'a', so folding by flipping that bit without a
// letter check would make them equal.
TEST(NoCase, CompareTable)
{
    const SNoCaseCase cases[] = {
        {"Content-Length", "content-length", 0},
        {"RTP/AVP/TCP", "rtp/avp/tcp", 0},
        {"", "", 0},
        {"abc", "abd", -1},
        {"ABC", "abd", -1}, // case blind: not 'B' < 'b'
        {"Zone", "apple", 1},
        {"Roi", "ROI.1", -1}, // a prefix sorts first
        {"a\x80", "A\x7f", 1}, // bytes above 127 compare unsigned
        {"\xc3\x89", "\xc3\xa9", -1}, // only ASCII letters fold ("É" is not "é")
        {"[", "{", -1}, // no folding of the brackets next to the letters
        {"a\0b", "a", 0}, // the view of a C text ends at its NUL
    };
    for (const SNoCaseCase& c : cases)
    {
        const int order = CompareNoCase(c.a, c.b);
        // Only the sign is promised, so the result is reduced to -1, 0 or 1 before the comparison.
        EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " / " << c.b;
        EXPECT_EQ(EqualsNoCase(c.a, c.b), c.order == 0) << c.a << " / " << c.b;
        // Swapping the arguments must flip the sign; an ordered container relies on this.
        const int back = CompareNoCase(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.order) << "antisymmetric: " << c.a << " / " << c.b;
    }
    EXPECT_FALSE(EqualsNoCase(std::string("a\0b", 3), "a")) << "a string's NUL is a byte like any other";
}

// An empty prefix or search text always matches, and one longer than the text never does.
TEST(NoCase, PrefixContainsAndLetterCase)
{
    EXPECT_TRUE(StartsWithNoCase("NPT=0-", "npt="));
    EXPECT_TRUE(StartsWithNoCase("rtsp", ""));
    EXPECT_FALSE(StartsWithNoCase("np", "npt="));
    EXPECT_TRUE(ContainsNoCase("Camera bx-1020 outdoor", "BX-1020"));
    EXPECT_TRUE(ContainsNoCase("x", ""));
    EXPECT_FALSE(ContainsNoCase("bx-10", "BX-1020"));
    EXPECT_FALSE(ContainsNoCase("", "a"));
    EXPECT_EQ(ToLowerAscii("Stale=TRUE \xc3\x89"), "stale=true \xc3\x89");
    EXPECT_EQ(ToUpperAscii("bx-1020\xc3\xa9"), "BX-1020\xc3\xa9");
}

// The second assignment finds the first key and replaces its value, so three assignments leave two
// entries.
TEST(NoCase, MapFindsAnyLetterCase)
{
    std::map<std::string, int, SNoCaseLess> map;
    map["ZoneCodec.Roi.Count"] = 1;
    map["ZONECODEC.ROI.COUNT"] = 2; // the same key
    map["ZoneCodec.ROI.1.Window"] = 3;
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("zonecodec.roi.count"), 2);
    EXPECT_EQ(map.count("zonecodec.roi.1.window"), 1u);
}

// The two bytes are a capital and small letter pair in Latin-1, again 0x20 apart.
TEST_F(CommaLocale, NoCaseIgnoresTheLocale)
{
    // Whatever LC_CTYPE says about bytes above 127, they never fold.
    EXPECT_FALSE(EqualsNoCase("\xc9", "\xe9"));
    EXPECT_EQ(ToLowerAscii("\xc9I"), "\xc9i");
}

} // namespace
