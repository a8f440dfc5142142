/*
 * Checks how a reply of key=value lines is split into a map of pairs and a list of error lines,
 * and how single values are then read from that map. Most parsing tests go through Parse, which
 * gives each body fresh containers; the others call the parser directly to test null input, length
 * limits and containers that already hold entries. HoldsKaloErrorLine is checked next to the
 * parser because both must agree on what an error line is. The last test sorts pairs into groups
 * by key prefix.
 */
#include "foundation/util/KaloResponse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct SParsed
{
    KaloResponseMap values;
    std::vector<std::string> errors;
};

// Copies the body because the form of the parser called here takes a writable buffer. The buffer
// is gone on return while the tests go on reading the result, so the entries must not refer to it.
SParsed Parse(const std::string& body)
{
    SParsed parsed;
    std::vector<char> writable(body.begin(), body.end());
    // The iterator range leaves out the string's terminator, and this call passes no length, so
    // the NUL is what marks the end.
    writable.push_back('\0');
    ParseKaloResponse(parsed.values, parsed.errors, writable.data());
    return parsed;
}

struct SLineEndCase
{
    // Becomes part of the test's name, so it must be unique within its table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* body;
};

class KaloResponseLineEnds : public ::testing::TestWithParam<SLineEndCase>
{
};

// The bodies differ only in their line ends and must give the same two pairs. An empty line
// between two separators must add nothing; taken as a line, it would show up as an extra pair with
// an empty key.
TEST_P(KaloResponseLineEnds, EveryRunOfCrAndLfEndsOneLine)
{
    SParsed parsed = Parse(GetParam().body);
    EXPECT_EQ(parsed.values, (KaloResponseMap{{"a", "1"}, {"b", "2"}}));
    EXPECT_TRUE(parsed.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Separators, KaloResponseLineEnds,
    ::testing::Values(SLineEndCase{"CrLf", "a=1\r\nb=2\r\n"}, SLineEndCase{"LfOnly", "a=1\nb=2\n"},
                      SLineEndCase{"LfCr", "a=1\n\rb=2\n\r"}, SLineEndCase{"DoubleCrLf", "a=1\r\n\r\nb=2\r\n\r\n"},
                      SLineEndCase{"LastLineWithoutEnd", "a=1\r\nb=2"},
                      SLineEndCase{"LeadingLineEnds", "\r\n\r\na=1\r\nb=2"}),
    [](const ::testing::TestParamInfo<SLineEndCase>& caseInfo) { return std::string(caseInfo.param.name); });

struct SLineCase
{
    const char* name;
    const char* line;
    bool isError;
    // Error rows leave both fields empty, and the test does not look at them.
    const char* key;   // when not an error line
    const char* value;
};

class KaloResponseLines : public ::testing::TestWithParam<SLineCase>
{
};

TEST_P(KaloResponseLines, LineIsPairOrErrorLine)
{
    const SLineCase& c = GetParam();
    const std::string reply = std::string(c.line) + "\r\n";
    SParsed parsed = Parse(reply);
    // The check gets the reply with its line end, as the parser does, and has to give the same
    // verdict on the line.
    EXPECT_EQ(HoldsKaloErrorLine(reply.data(), reply.size()), c.isError);
    if (c.isError)
    {
        EXPECT_TRUE(parsed.values.empty());
        // An error line is kept whole, with the text around the bracket but without its line end.
        EXPECT_EQ(parsed.errors, std::vector<std::string>{c.line});
    }
    else
    {
        EXPECT_TRUE(parsed.errors.empty());
        EXPECT_EQ(parsed.values, (KaloResponseMap{{c.key, c.value}}));
    }
}

// An error is "[Error ", at least one digit and "]", in this letter case and anywhere in the line.
// It wins over '=': "a=b [Error 3]" gives no pair. A failed opening does not end the search, so
// "[Error x][Error 5]" is an error. Other lines split at their first '=', so "k=a=b" has the value
// "a=b"; without '=', the whole line is a key with an empty value. Blanks and quotes are kept.
INSTANTIATE_TEST_SUITE_P(
    Lines, KaloResponseLines,
    ::testing::Values(
        SLineCase{"ErrorWithNumber", "[Error 12]", true, "", ""},
        SLineCase{"ErrorInsideText", "Motion.1.Enabled [Error 7] not supported", true, "", ""},
        SLineCase{"ErrorLineWithEquals", "a=b [Error 3]", true, "", ""},
        SLineCase{"ErrorWithoutBrackets", "Error 12", false, "Error 12", ""},
        SLineCase{"ErrorWithLettersInBrackets", "[Error ab]", false, "[Error ab]", ""},
        SLineCase{"ErrorWithoutDigits", "[Error ]", false, "[Error ]", ""},
        SLineCase{"ErrorLowerCase", "[error 1]", false, "[error 1]", ""},
        SLineCase{"ErrorPrefixThenRealError", "[Error x][Error 5]", true, "", ""},
        SLineCase{"TwoEquals", "k=a=b", false, "k", "a=b"},
        SLineCase{"TrailingEquals", "k=", false, "k", ""},
        SLineCase{"NoEquals", "justakey", false, "justakey", ""},
        SLineCase{"EmptyKey", "=v", false, "", "v"},
        SLineCase{"SpacesKept", " k = v ", false, " k ", " v "},
        SLineCase{"QuotesKept", "a.Valid=\"Low|High\"", false, "a.Valid", "\"Low|High\""}),
    [](const ::testing::TestParamInfo<SLineCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST(KaloResponse, RepeatedKeyKeepsTheLaterValue)
{
    SParsed parsed = Parse("k=1\r\nk=2\r\n");
    EXPECT_EQ(parsed.values, (KaloResponseMap{{"k", "2"}}));
}

TEST(KaloResponse, ErrorLinesKeepReplyOrder)
{
    // The numbers run against the reply order, so a sorted list would fail.
    SParsed parsed = Parse("[Error 2] b\r\nx=1\r\n[Error 1] a\r\n");
    EXPECT_EQ(parsed.errors, (std::vector<std::string>{"[Error 2] b", "[Error 1] a"}));
    EXPECT_EQ(parsed.values.size(), 1u);
}

TEST(KaloResponse, AddsToContainersWithoutClearing)
{
    KaloResponseMap values{{"old", "1"}};
    std::vector<std::string> errors{"[Error 9]"};
    // A writable array, as this form of the parser requires. The error line has no line end and
    // must still be taken.
    char body[] = "new=2\r\n[Error 3]";
    ParseKaloResponse(values, errors, body);
    EXPECT_EQ(values, (KaloResponseMap{{"old", "1"}, {"new", "2"}}));
    EXPECT_EQ(errors, (std::vector<std::string>{"[Error 9]", "[Error 3]"}));
}

TEST(KaloResponse, EmptyOrLineEndOnlyOrNullBodyChangesNothing)
{
    for (const char* body : {"", "\r\n", "\r\n\n\r\r"})
    {
        SParsed parsed = Parse(body);
        EXPECT_TRUE(parsed.values.empty()) << body;
        EXPECT_TRUE(parsed.errors.empty()) << body;
    }
    // Holds one pair beforehand, so the size check would notice a null body that cleared the map
    // as well as one that added to it.
    KaloResponseMap values{{"a", "1"}};
    std::vector<std::string> errors;
    ParseKaloResponse(values, errors, static_cast<char*>(nullptr));
    ParseKaloResponse(values, errors, static_cast<const char*>(nullptr), 10);
    EXPECT_EQ(values.size(), 1u);
    EXPECT_TRUE(errors.empty());
}

TEST(KaloResponse, LengthFormStopsAtLengthAndAtNul)
{
    KaloResponseMap values;
    std::vector<std::string> errors;
    const char data[] = "a=1\r\nb=2\r\nc=3";
    // Eight bytes end right after the 2, so "c=3" is not read.
    ParseKaloResponse(values, errors, data, 8); // "a=1\r\nb=2"
    EXPECT_EQ(values, (KaloResponseMap{{"a", "1"}, {"b", "2"}}));

    values.clear();
    const char withNul[] = "a=1\0b=2";
    // sizeof counts the final NUL as well, but reading ends at the inner one, so "b=2" is not
    // seen.
    ParseKaloResponse(values, errors, withNul, sizeof(withNul));
    EXPECT_EQ(values, (KaloResponseMap{{"a", "1"}}));

    // The error-line check ends where the reader does.
    const char errorAfterNul[] = "a=1\0[Error 4]";
    EXPECT_FALSE(HoldsKaloErrorLine(errorAfterNul, sizeof(errorAfterNul)));
    const char errorBeyondLength[] = "a=1\r\n[Error 4]";
    // "a=1" and its line end take 5 bytes and "[Error 4]" 9 more. A length of 13 cuts off the
    // closing bracket, and 14 includes it.
    EXPECT_FALSE(HoldsKaloErrorLine(errorBeyondLength, 13));
    EXPECT_TRUE(HoldsKaloErrorLine(errorBeyondLength, 14));
    EXPECT_FALSE(HoldsKaloErrorLine(nullptr, 4));
}

TEST(KaloResponse, LongLineWithManyErrorOpeningsIsReadWithoutRecursion)
{
    // Each of the 20000 openings has digits but no closing bracket, 220000 characters in all. A
    // matcher that recursed for each character could run out of stack here.
    std::string line;
    for (int i = 0; i < 20000; ++i)
        line += "[Error 1234";
    // The first line never closes a bracket and becomes one long key. The added "]" completes the
    // last opening of the second line, which makes that whole line an error.
    SParsed parsed = Parse(line + "\r\n" + line + "]");
    EXPECT_EQ(parsed.values.size(), 1u);
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_EQ(parsed.errors[0].size(), line.size() + 1);
}

struct SIntCase
{
    const char* value;
    int expected;
};

class GetResponseIntCases : public ::testing::TestWithParam<SIntCase>
{
};

// The default 99 is no row's real number, so a result of 99 means the value was refused. Values
// outside int give the default instead of the nearest bound: "2147483648" gives 99.
TEST_P(GetResponseIntCases, ReadsLikeStoiOrGivesDefault)
{
    KaloResponseMap values{{"k", GetParam().value}};
    EXPECT_EQ(GetResponseInt(values, "k", 99), GetParam().expected) << '"' << GetParam().value << '"';
}

// The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int before the
// minus is applied. The long row of zeros shows that overflow depends on the value, not on the
// number of digits.
INSTANTIATE_TEST_SUITE_P(Values, GetResponseIntCases,
                         ::testing::Values(SIntCase{"42", 42}, SIntCase{" -5", -5}, SIntCase{"7.25", 7},
                                           SIntCase{"12abc", 12}, SIntCase{"+3", 3}, SIntCase{"\t\n8", 8},
                                           SIntCase{"", 99}, SIntCase{"abc", 99}, SIntCase{"-", 99},
                                           SIntCase{"- 5", 99}, SIntCase{"2147483647", 2147483647},
                                           SIntCase{"-2147483648", -2147483647 - 1},
                                           SIntCase{"2147483648", 99}, SIntCase{"-2147483649", 99},
                                           SIntCase{"99999999999999999999999", 99},
                                           SIntCase{"00000000000000000000012", 12}));

TEST(KaloResponse, GetResponseIntMissingKeyGivesDefault)
{
    // Keys are compared with their letter case, so "A" does not find "a".
    EXPECT_EQ(GetResponseInt(KaloResponseMap{{"a", "1"}}, "A", -1), -1);
}

TEST(KaloResponse, GetResponseStringGivesValueOrDefault)
{
    KaloResponseMap values{{"a", "x"}, {"e", ""}};
    EXPECT_EQ(GetResponseString(values, "a", "d"), "x");
    // A key with an empty value is present, so the default is not used.
    EXPECT_EQ(GetResponseString(values, "e", "d"), "");
    EXPECT_EQ(GetResponseString(values, "b", "d"), "d");
}

TEST(KaloResponse, OrderedSortsPairsByFirstMatchingPrefixAndDropsOthers)
{
    std::map<std::string, KaloResponseMap> groups;
    std::vector<std::string> errors;
    char body[] = "Stream.1.Codec=H264\r\nStream.Count=2\r\nNetwork.Ip=1.2.3.4\r\nOther=x\r\n[Error 4]\r\n";
    // The order of the prefixes matters: "Stream.1.Codec" starts with both "Stream.1." and
    // "Stream.", and the first match takes it. With the two swapped, the "Stream.1." group would
    // get nothing. Keys keep their prefix, and "Other" matches none and is dropped.
    ParseKaloResponseOrdered(groups, errors, body, {"Stream.1.", "Stream.", "Network."});
    // The size is checked before the lookups below, because operator[] would add a missing group
    // and hide its absence.
    EXPECT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups["Stream.1."], (KaloResponseMap{{"Stream.1.Codec", "H264"}}));
    EXPECT_EQ(groups["Stream."], (KaloResponseMap{{"Stream.Count", "2"}}));
    EXPECT_EQ(groups["Network."], (KaloResponseMap{{"Network.Ip", "1.2.3.4"}}));
    EXPECT_EQ(errors, std::vector<std::string>{"[Error 4]"});
}

} // namespace
