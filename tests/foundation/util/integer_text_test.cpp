/*
 * Checks the readers that turn text into integers under a set of rules: a range, the white space
 * skipped first, and whether a sign and trailing text are accepted. Tables of texts drive the
 * signed, clamping and unsigned readers, and two further tests compare them with StringToNumber
 * and strtoull over generated texts. The signed table serves both its own test and the
 * StringToNumber comparison. A refused read must leave the caller's variable as it was, so several
 * tests preset that variable and look at it again afterwards.
 */
#include "foundation/util/IntegerText.h"

#include "foundation/util/StringUtil.h"

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <tinyxml2.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Zero is the lower bound, so "-0" is read as 0 while "-1" is refused by the range, not by its
// sign.
const SIntegerRules kPort = LeadingIntegerRules(0, UINT16_MAX);
// Whole text only, nothing before the digits: a refused "554x".
const SIntegerRules kWholeDigits{0, UINT16_MAX, nullptr, false, false};
// The white space of a hand-written reader that knows four blanks only.
const SIntegerRules kAny = LeadingIntegerRules(LLONG_MIN, LLONG_MAX);
// Vertical tab and form feed are not in this list, so "\v5" is refused here, although kPort skips
// the same byte. "\r\n-5x" still gives -5.
const SIntegerRules kFourBlanks{INT_MIN, INT_MAX, " \t\n\r", true, true};

// The rules are held by pointer, so a row must name a constant that outlives the table, not a
// temporary.
struct SIntegerCase
{
    const char* text;
    const SIntegerRules* rules;
    bool read;
    long long value; // when read
};

// The StringToNumber comparison below takes its texts from here too, so a new row is also tried
// there against each range, without its own rules or expected value.
const SIntegerCase kCases[] = {
    {"554", &kPort, true, 554},
    {"554x", &kPort, true, 554},
    {"554x", &kWholeDigits, false, 0},
    {"554", &kWholeDigits, true, 554},
    {" 443", &kPort, true, 443},
    {" 443", &kWholeDigits, false, 0},
    {"\v\f\r\n\t 7", &kPort, true, 7},
    {"+81", &kPort, true, 81},
    {"+81", &kWholeDigits, false, 0},
    {"-0", &kPort, true, 0},
    {"-1", &kPort, false, 0},
    {"65535", &kPort, true, 65535},
    {"65536", &kPort, false, 0},
    {"", &kPort, false, 0},
    {" ", &kPort, false, 0},
    {"-", &kPort, false, 0},
    {"+ 5", &kPort, false, 0},
    {"0x10", &kPort, true, 0},
    {"99999999999999999999999", &kPort, false, 0},
    {"2147483647", &kLeadingInt32, true, INT_MAX},
    {"2147483648", &kLeadingInt32, false, 0},
    {"-2147483648", &kLeadingInt32, true, INT_MIN},
    {"-2147483649", &kLeadingInt32, false, 0},
    {"12 34", &kLeadingInt32, true, 12},
    {"\v5", &kFourBlanks, false, 0},
    {"\r\n-5x", &kFourBlanks, true, -5},
    {"9223372036854775807", &kAny, true, LLONG_MAX},
    {"-9223372036854775808", &kAny, true, LLONG_MIN},
    {"9223372036854775808", &kAny, false, 0},
    {"-9223372036854775809", &kAny, false, 0},
};

TEST(ReadInteger, EachCallersRulesDecideWhatIsRead)
{
    for (const SIntegerCase& c : kCases)
    {
        // No row expects -77, so a refused read that wrote anything, even 0, would show in the
        // second check.
        long long value = -77;
        EXPECT_EQ(ReadInteger(c.text, *c.rules, value), c.read) << '"' << c.text << '"';
        EXPECT_EQ(value, c.read ? c.value : -77) << '"' << c.text << "\": a refused text leaves the value";
    }
}

// The leading-number rules are those of StringToNumber with a range check,
// which most camera readers used: both agree, for each range those readers
// check, on every text of the table, on the edges of those ranges and on
// each single byte before and after a digit.
TEST(ReadInteger, LeadingRulesAgreeWithStringToNumberAndARangeCheck)
{
    // The ranges mix signed and unsigned bounds. {1, INT_MAX} leaves out 0, so a reader that gave
    // 0 for text without a number could not pass it off as read.
    const long long ranges[][2] = {{INT_MIN, INT_MAX}, {0, 255},           {0, UINT16_MAX},
                                   {0, UINT32_MAX},    {INT32_MIN, UINT32_MAX}, {1, INT_MAX},
                                   {LLONG_MIN, INT_MAX}, {LLONG_MIN, LLONG_MAX}};
    std::vector<std::string> texts;
    for (const SIntegerCase& c : kCases)
        texts.push_back(c.text);
    // The step does not shift the number, it picks what follows it. The edge 255 gives "255",
    // "2559" and "255x": the bound itself, a value pushed past it by one more digit, and the bound
    // with trailing text.
    for (const auto& range : ranges)
        for (long long edge : {range[0], range[1]})
            for (int step = -1; step <= 1; ++step)
                texts.push_back(std::to_string(edge) + (step < 0 ? "" : step == 0 ? "9" : "x"));
    // Starts at 1 because a NUL byte inside the text has its own test below. The loop also makes
    // signs and digits: '-' gives "-5" and "5-", '1' gives "15" and "51".
    for (int b = 1; b < 256; ++b)
    {
        texts.push_back(std::string(1, static_cast<char>(b)) + "5");
        texts.push_back("5" + std::string(1, static_cast<char>(b)));
    }
    // Every text meets every range, so an edge of one range is also tried as an inner or outer
    // value of the others.
    for (const auto& range : ranges)
        for (const std::string& text : texts)
        {
            long long expected = 0;
            // The conversion has to come first: when it fails, the 0 preset in expected would lie
            // inside ranges such as 0..255 and count as read.
            const bool oldRead = StringToNumber(expected, text) && expected >= range[0] && expected <= range[1];
            long long value = 0;
            // An assertion rather than an expectation: the first disagreement ends the test
            // instead of repeating itself over thousands of combinations.
            ASSERT_EQ(ReadInteger(text, LeadingIntegerRules(range[0], range[1]), value), oldRead)
                << '"' << text << "\" in " << range[0] << ".." << range[1];
            if (oldRead)
            {
                EXPECT_EQ(value, expected) << '"' << text << '"';
            }
        }
}

// The atoi-style readers: no number is 0, a value beyond the range is its
// nearest bound and says so.
TEST(ReadIntegerClamped, NoNumberIsZeroAndBeyondTheRangeIsItsBound)
{
    // Only space and tab are skipped here, so "\n3" holds no number and gives 0 without clamping,
    // while "\t 64" gives 64. With -1 as the lower bound, "-5" becomes -1 and is reported as
    // clamped.
    const SIntegerRules count{-1, 64, " \t", true, true};
    // Text the rules refuse by its form counts as no number: "5x" under kWholeDigits gives 0, not
    // 5, and the clamped flag is false. LLONG_MIN written out in full is an exact value and is not
    // clamped either.
    const struct
    {
        const char* text;
        const SIntegerRules* rules;
        long long value;
        bool clamped;
    } cases[] = {
        {"12x", &kLeadingInt32, 12, false},
        {"", &kLeadingInt32, 0, false},
        {"-", &kLeadingInt32, 0, false},
        {"x5", &kLeadingInt32, 0, false},
        {"2147483648", &kLeadingInt32, INT_MAX, true},
        {"-2147483649", &kLeadingInt32, INT_MIN, true},
        {"99999999999999999999999", &kLeadingInt32, INT_MAX, true},
        {"-99999999999999999999999", &kAny, LLONG_MIN, true},
        {"99999999999999999999999", &kAny, LLONG_MAX, true},
        {"-9223372036854775808", &kAny, LLONG_MIN, false},
        {"\v\f 7", &kLeadingInt32, 7, false},
        {"-5", &count, -1, true},
        {"-0", &count, 0, false},
        {"65", &count, 64, true},
        {"\t 64", &count, 64, false},
        {"\n3", &count, 0, false},
        {"5", &kWholeDigits, 5, false},
        {"5x", &kWholeDigits, 0, false},
        {"3", &kPort, 3, false},
    };
    for (const auto& c : cases)
    {
        // Preset to the opposite of what the row expects, so a reader that left the flag unwritten
        // would fail in both directions.
        bool clamped = !c.clamped;
        EXPECT_EQ(ReadIntegerClamped(c.text, *c.rules, &clamped), c.value) << '"' << c.text << '"';
        EXPECT_EQ(clamped, c.clamped) << '"' << c.text << '"';
    }
    // A range without 0 shows that clamping goes to the nearer bound: 5 becomes 10 and 25 becomes
    // 20. The flag argument is left out here, so it must stay optional.
    const SIntegerRules tenToTwenty = LeadingIntegerRules(10, 20);
    EXPECT_EQ(ReadIntegerClamped("5", tenToTwenty), 10) << "below the range is its lower bound";
    EXPECT_EQ(ReadIntegerClamped("25", tenToTwenty), 20);
}

// Counts of the whole unsigned 64-bit range: strtoull's number without its
// '-'; `beyond` tells a value above the rules' max from text without one.
TEST(ReadUnsignedInteger, WholeRangeNoMinusAndBeyondTheMax)
{
    // With ULLONG_MAX as the maximum, a value beyond it does not fit the result type at all:
    // 18446744073709551616 is one too many and must be noticed while the digits are read.
    const SUnsignedRules size{ULLONG_MAX, kIntegerSpace, true, true};
    const SUnsignedRules upToThree{3, nullptr, false, false};
    // The form of the text goes before its size: under upToThree "5" is beyond the maximum, but
    // "5x" is refused as text and leaves beyond false. Leading zeros do not count towards
    // overflow, so 27 digits ending in 12 give 12.
    const struct
    {
        const char* text;
        const SUnsignedRules* rules;
        bool read;
        unsigned long long value; // when read
        bool beyond;
    } cases[] = {
        {"18446744073709551615", &size, true, ULLONG_MAX, false},
        {"18446744073709551616", &size, false, 0, true},
        {"99999999999999999999", &size, false, 0, true},
        {"9223372036854775808", &size, true, 9223372036854775808ULL, false},
        {"000000000000000000000000012", &size, true, 12, false},
        {"", &size, false, 0, false},
        {" 12", &size, true, 12, false},
        {"\v\f\r\n\t 7", &size, true, 7, false},
        {"+12", &size, true, 12, false},
        {"12x", &size, true, 12, false},
        {"0x10", &size, true, 0, false},
        {"-0", &size, false, 0, false},
        {"-1", &size, false, 0, false},
        {"+-1", &size, false, 0, false},
        {"+ 1", &size, false, 0, false},
        {"3", &upToThree, true, 3, false},
        {"0", &upToThree, true, 0, false},
        {"4", &upToThree, false, 0, true},
        {"5", &upToThree, false, 0, true},
        {"30", &upToThree, false, 0, true},
        {"+3", &upToThree, false, 0, false},
        {" 3", &upToThree, false, 0, false},
        {"3x", &upToThree, false, 0, false},
        {"5x", &upToThree, false, 0, false},
    };
    for (const auto& c : cases)
    {
        // No row expects 77, so it marks a value that was not written.
        unsigned long long value = 77;
        bool beyond = !c.beyond;
        EXPECT_EQ(ReadUnsignedInteger(c.text, *c.rules, value, &beyond), c.read) << '"' << c.text << '"';
        EXPECT_EQ(value, c.read ? c.value : 77) << '"' << c.text << "\": a refused text leaves the value";
        EXPECT_EQ(beyond, c.beyond) << '"' << c.text << '"';
    }
}

// The size rules read what strtoull reads, a text with a '-' before its
// digits excepted: on the edges of the range and each byte around a digit.
TEST(ReadUnsignedInteger, SizeRulesAgreeWithStrtoullWithoutItsMinus)
{
    const SUnsignedRules size{ULLONG_MAX, kIntegerSpace, true, true};
    std::vector<std::string> texts = {"18446744073709551615", "18446744073709551616", "184467440737095516150",
                                      "0", "-5", " -5", "+5", "+-5", "", " "};
    for (int b = 1; b < 256; ++b)
    {
        texts.push_back(std::string(1, static_cast<char>(b)) + "5");
        texts.push_back("5" + std::string(1, static_cast<char>(b)));
    }
    for (const std::string& text : texts)
    {
        // strtoull accepts a minus and wraps the result, reading "-5" as 18446744073709551611, so
        // such texts are picked out by the first character after the white space. "+-5" is not
        // caught here, but strtoull finds no number in it.
        const std::size_t first = text.find_first_not_of(kIntegerSpace);
        const bool minus = first != std::string::npos && text[first] == '-';
        // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by
        // an earlier text would make this one look refused.
        errno = 0;
        char* end = nullptr;
        const unsigned long long expected = std::strtoull(text.c_str(), &end, 10);
        // An end pointer still at the start means no digits were found. The returned number cannot
        // tell, since 0 and ULLONG_MAX are also valid readings.
        const bool oldRead = !minus && end != text.c_str() && errno != ERANGE;
        unsigned long long value = 0;
        ASSERT_EQ(ReadUnsignedInteger(text, size, value), oldRead) << '"' << text << '"';
        if (oldRead)
        {
            EXPECT_EQ(value, expected) << '"' << text << '"';
        }
    }
}

TEST(ReadInteger, LengthBoundsTheTextAndANulIsNotADigit)
{
    long long value = 0;
    // Only the first three characters count, so "45" is not trailing text and even the whole-text
    // rules accept 123.
    EXPECT_TRUE(ReadInteger("12345", 3, kWholeDigits, value));
    EXPECT_EQ(value, 123);
    // The literal is split because "\03" would be one octal escape. The string holds four bytes,
    // '1', '2', NUL and '3', and the NUL counts as trailing text: refused by kWholeDigits, ignored
    // by kPort.
    EXPECT_FALSE(ReadInteger(std::string("12\0" "3", 4), kWholeDigits, value));
    EXPECT_TRUE(ReadInteger(std::string("12\0" "3", 4), kPort, value));
    EXPECT_EQ(value, 12);
    EXPECT_FALSE(ReadInteger(std::string(" \0" "3", 3), kPort, value)) << "a NUL is no white space";
    // The cast picks the pointer overload; a null text is refused like one without a number.
    EXPECT_FALSE(ReadInteger(static_cast<const char*>(nullptr), kPort, value));
}

TEST(ReadInteger, NarrowsIntoTheCallersType)
{
    uint16_t port = 80;
    EXPECT_TRUE(ReadInteger("65535", kPort, port));
    EXPECT_EQ(port, 65535);
    // 65536 cut to 16 bits would be 0. The range is checked before the value is narrowed, so port
    // keeps the 65535 read before.
    EXPECT_FALSE(ReadInteger(std::string("65536"), kPort, port));
    EXPECT_EQ(port, 65535);
}

TEST(ReadIntegerAttribute, ReadsBothXmlLibrariesAndRefusesAMissingAttribute)
{
    TiXmlElement old("Device");
    old.SetAttribute("Port", "554x");
    int value = -1;
    EXPECT_TRUE(ReadIntegerAttribute(&old, "Port", kPort, value));
    EXPECT_EQ(value, 554);
    // This and the two refused reads after it must leave value at 554, which the last line of the
    // test checks.
    EXPECT_FALSE(ReadIntegerAttribute(&old, "Port", kWholeDigits, value));
    EXPECT_FALSE(ReadIntegerAttribute(&old, "Missing", kPort, value));
    EXPECT_FALSE(ReadIntegerAttribute(static_cast<const TiXmlElement*>(nullptr), "Port", kPort, value));

    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* element = document.NewElement("rule");
    element->SetAttribute("id", " -12");
    long long id = 0;
    // The casts name the element type, which selects the overload for one XML library or the
    // other. The leading blank and the minus in " -12" are both accepted by kLeadingInt32.
    EXPECT_TRUE(ReadIntegerAttribute(static_cast<const tinyxml2::XMLElement*>(element), "id", kLeadingInt32, id));
    EXPECT_EQ(id, -12);
    EXPECT_EQ(value, 554);
}

} // namespace
