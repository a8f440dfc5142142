/*
 * Checks a map of camera options: definitions say which keys and values are allowed, ParseOptions
 * fills the values from text, and JoinOptions turns them back into text. Refused values stay in
 * the map under a marker, which the lookups and the join treat as unset. Joined text has to parse
 * back to the same options, and equal sets have to join to equal text. The helpers that set and
 * remove single values work on the value map directly and know nothing of the definitions.
 */
#include "foundation/util/OptionMap.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// The camera address definitions the device uses.
const char* const kDeviceDefinitions[] = {"transport:tcp, udp, rtsph", "zoom:config,operation", "timestamp:server",
                                          "tunnelport:*", "ptz:relative"};

// The count is passed by hand and must follow the number of entries in the table above.
OptionMap DeviceOptions()
{
    return OptionMap(kDeviceDefinitions, 5);
}

TEST(OptionMap, DefinitionsSplitWithoutMergingSeparators)
{
    OptionMap options = DeviceOptions();
    EXPECT_TRUE(options.restricted);
    // The comma and the blank in "tcp, udp" are two separators with an empty piece between them.
    // That piece becomes an allowed value, and it is why "transport=" is accepted later.
    EXPECT_EQ(options.allowed.at("transport"), (std::set<std::string>{"tcp", "udp", "rtsph", ""}));
    EXPECT_EQ(options.allowed.at("zoom"), (std::set<std::string>{"config", "operation"}));
    EXPECT_EQ(options.allowed.at("tunnelport"), (std::set<std::string>{"*"}));
    EXPECT_EQ(options.allowed.size(), 5u);
}

TEST(OptionMap, MissingTableOrSingleTokenDefinitions)
{
    EXPECT_FALSE(OptionMap(nullptr, 3).restricted);
    // A null first entry counts as no table at all, so the map stays unrestricted. In the next
    // table a null further on is only skipped, and the definition after it still counts.
    const char* const nullFirst[] = {nullptr, "a:b"};
    EXPECT_FALSE(OptionMap(nullFirst, 2).restricted);

    const char* const defs[] = {"lonely", "k:a", nullptr, "k:b|c"};
    OptionMap options(defs, 4);
    EXPECT_TRUE(options.restricted);
    EXPECT_EQ(options.allowed.count("lonely"), 0u);
    EXPECT_EQ(options.allowed.at("k"), (std::set<std::string>{"b", "c"})); // later definition replaces

    // A given table with no entries counted still restricts: every key is unknown.
    const char* const transport[] = {"transport:tcp"};
    OptionMap none(transport, 0);
    EXPECT_TRUE(none.restricted);
    EXPECT_TRUE(none.allowed.empty());
    EXPECT_EQ(ParseOptions(none, "transport=tcp"), 1);
    EXPECT_TRUE(none.values.empty());
}

struct SParseCase
{
    const char* label;
    const char* text;
    // 0 means nothing was refused, 1 that the last refusal was an unknown key, 2 that it was a
    // value not allowed for its key.
    int result;
    OptionValueMap values;
    bool invalidSeen;
};

class OptionParse : public ::testing::TestWithParam<SParseCase>
{
};

TEST_P(OptionParse, DeviceDefinitions)
{
    const SParseCase& c = GetParam();
    OptionMap options = DeviceOptions();
    // Leftovers from an earlier parse: ParseOptions has to drop old values and reset the flag
    // before it reads the text.
    options.values["stale"] = "x";
    options.invalidSeen = true;
    EXPECT_EQ(ParseOptions(options, c.text), c.result);
    EXPECT_EQ(options.values, c.values);
    EXPECT_EQ(options.invalidSeen, c.invalidSeen);
}

// Must equal the text the parser stores for a refused value.
const std::string kInvalid = "_invalid_";

// Pairs are separated by '&' or '#'. The result follows the last refusal, and a later accepted
// pair does not reset it: "color=red&zoom=config" still returns 1. Only refused values set
// invalidSeen, and it stays true when a valid value replaces the marker, as in
// "zoom=x#zoom=config". A run of '=' counts as one, so "zoom==Operation" is a pair, while "a=b=c"
// has too many parts and is ignored without changing the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionParse,
    ::testing::Values(
        SParseCase{"AllowedPairsLowerCased", "transport=TCP&zoom=config", 0, {{"transport", "tcp"}, {"zoom", "config"}}, false},
        SParseCase{"RefusedValueMarkedInvalid", "transport=rtp", 2, {{"transport", kInvalid}}, true},
        SParseCase{"UndefinedKeyDropped", "color=red", 1, {}, false},
        SParseCase{"EmptyValueIsAllowed", "transport=", 0, {{"transport", ""}}, false},
        SParseCase{"TooManyEqualsIgnored", "a=b=c", 0, {}, false},
        SParseCase{"NoEqualsIgnored", "novalue", 0, {}, false},
        SParseCase{"EmptyPiecesSkipped", "&&#transport=udp#", 0, {{"transport", "udp"}}, false},
        SParseCase{"LastRefusedDecidesValue", "color=red&transport=rtp", 2, {{"transport", kInvalid}}, true},
        SParseCase{"LastRefusedDecidesKey", "transport=rtp&color=red", 1, {{"transport", kInvalid}}, true},
        SParseCase{"AcceptedAfterRefusedKeepsResult", "color=red&zoom=config", 1, {{"zoom", "config"}}, false},
        SParseCase{"RunOfEqualsMerged", "zoom==Operation", 0, {{"zoom", "operation"}}, false},
        SParseCase{"LaterValueWins", "zoom=config#zoom=operation", 0, {{"zoom", "operation"}}, false},
        SParseCase{"LaterValidReplacesInvalid", "zoom=x#zoom=config", 2, {{"zoom", "config"}}, true},
        SParseCase{"StarAllowsAnything", "tunnelport=8443&TIMESTAMP=Server", 0, {{"tunnelport", "8443"}, {"timestamp", "server"}}, false},
        SParseCase{"UppercaseKeyOfDefinition", "Transport=TCP&zoom=x", 2, {{"transport", "tcp"}, {"zoom", kInvalid}}, true},
        SParseCase{"EmptyText", "", 0, {}, false}),
    [](const ::testing::TestParamInfo<SParseCase>& caseInfo) { return std::string(caseInfo.param.label); });

TEST(OptionMap, UnrestrictedMapStoresEveryWellFormedPairLowerCased)
{
    OptionMap options;
    // Without definitions even an empty key is stored, but "bad=a=b" is still dropped as
    // malformed, and the result stays 0.
    EXPECT_EQ(ParseOptions(options, "Color=RED&x=&=v&bad=a=b&#k==V"), 0);
    EXPECT_EQ(options.values, (OptionValueMap{{"color", "red"}, {"x", ""}, {"", "v"}, {"k", "v"}}));
}

TEST(OptionMap, LowerCasingIsAsciiOnly)
{
    OptionMap options;
    // The bytes C3 89 are a capital letter in UTF-8. They must come through unchanged while the
    // ASCII letters around them are lowered.
    ParseOptions(options, "K\xc3\x89Y=V\xc3\x89");
    EXPECT_EQ(options.values, (OptionValueMap{{"k\xc3\x89y", "v\xc3\x89"}}));
}

TEST(OptionMap, JoinSkipsInvalidAndIsSorted)
{
    OptionMap options = DeviceOptions();
    ParseOptions(options, "zoom=config&transport=tcp&ptz=absolute");
    // "ptz=absolute" is not allowed, so its marker is left out. Each pair starts with '#', and
    // transport comes first although zoom was parsed first.
    EXPECT_EQ(JoinOptions(options), "#transport=tcp#zoom=config");

    OptionMap onlyInvalid = DeviceOptions();
    ParseOptions(onlyInvalid, "transport=rtp");
    EXPECT_EQ(JoinOptions(onlyInvalid), "");
    EXPECT_EQ(JoinOptions(OptionMap()), "");
}

TEST(OptionMap, EqualSetsJoinEquallyWhateverTheInsertionOrder)
{
    OptionMap a;
    OptionMap b;
    const char* keys[] = {"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k10", "k11", "k12"};
    for (int i = 0; i < 12; ++i)
        SetOptionValue(a.values, keys[i], "v");
    for (int i = 11; i >= 0; --i)
        SetOptionValue(b.values, keys[i], "v");
    // A different bucket count, on top of the reversed insertion, can change the order in which
    // the hash map is walked. The joined text must not depend on that order.
    b.values.rehash(97);
    EXPECT_EQ(JoinOptions(a), JoinOptions(b));
}

TEST(OptionMap, JoinedTextParsesBackToTheSameOptions)
{
    OptionMap options = DeviceOptions();
    ParseOptions(options, "ptz=relative&tunnelport=443&transport=&zoom=bogus");
    std::string text = JoinOptions(options);
    OptionMap again = DeviceOptions();
    // The refused zoom is absent from the joined text, so the second parse has nothing to refuse.
    // The leading '#' only makes an empty piece, which is skipped.
    EXPECT_EQ(ParseOptions(again, text), 0);
    EXPECT_EQ(JoinOptions(again), text);
    EXPECT_EQ(again.values, (OptionValueMap{{"ptz", "relative"}, {"tunnelport", "443"}, {"transport", ""}}));
}

TEST(OptionMap, LookupsTreatInvalidAsPresentButUnset)
{
    OptionValueMap values{{"transport", "tcp"}, {"zoom", kInvalid}};
    EXPECT_EQ(GetOptionValue(values, "transport"), "tcp");
    // This lookup gives an empty string for a refused and for an absent key alike; FindOptionValue
    // tells them apart and writes its output only when it finds a usable value.
    EXPECT_EQ(GetOptionValue(values, "zoom"), "");
    EXPECT_EQ(GetOptionValue(values, "ptz"), "");

    std::string out = "untouched";
    EXPECT_EQ(FindOptionValue(values, "zoom", out), kOptionInvalid);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(FindOptionValue(values, "ptz", out), kOptionAbsent);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(FindOptionValue(values, "transport", out), kOptionFound);
    EXPECT_EQ(out, "tcp");
    EXPECT_EQ(kOptionInvalid, 1);
    EXPECT_EQ(kOptionAbsent, 2);
    EXPECT_EQ(kOptionFound, 3);
}

TEST(OptionMap, SetAndRemoveActOnValuesAsGiven)
{
    OptionValueMap values;
    // Unlike ParseOptions, these calls do not change letter case, so "zoom" later removes nothing.
    // The codes tell a new key (4) from a replaced value (5), and a removal (6) from none (0).
    EXPECT_EQ(SetOptionValue(values, "Zoom", "CONFIG"), 4);
    EXPECT_EQ(SetOptionValue(values, "Zoom", "x"), 5);
    EXPECT_EQ(values, (OptionValueMap{{"Zoom", "x"}}));
    EXPECT_EQ(RemoveOption(values, "zoom"), 0);
    EXPECT_EQ(RemoveOption(values, "Zoom"), 6);
    EXPECT_TRUE(values.empty());
}

} // namespace
