/*
 * Checks how analytic rules are stored per input and context, given packed keys and found again by
 * key or name. A rule set takes its keys from the configuration, which hands out input keys, and
 * then numbers the rules within one key. Both can refuse, and a refused or failed lookup points at
 * a shared default rule instead of null. The remaining tests cover the sort order of rules, their
 * selection by source for one device, and the warning when two rule ids end up with the same host
 * key.
 */
#include "events/analytics/AnalyticRules.h"

#include "foundation/util/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kPluginId = 0x460000;
// The plug-in key is the plug-in id without its low 16 bits: 0x460000 >> 16 is 0x46. The two
// constants have to change together.
constexpr uint32_t kPk = 0x46;

SAnalyticRule Named(const std::string& name)
{
    return SAnalyticRule(0, name, "M", false, {}, {}, false, "");
}

SAnalyticRule WithKey(uint32_t input, uint32_t device, uint32_t pluginKey, uint32_t sub)
{
    SAnalyticRule rule = Named("r");
    rule.key = SAnalyticInputKey(input, device, pluginKey, sub);
    return rule;
}

// In a source the fourth field holds the context, whereas in a rule's key it holds the rule
// number.
SAnalyticRule WithSource(const std::string& name, uint32_t input, uint32_t device, uint32_t context)
{
    SAnalyticRule rule = Named(name);
    rule.source = SAnalyticInputKey(input, device, kPk, context);
    return rule;
}

// Copies each log line, using the given length, so that it can be read after the call. The sink is
// a local variable in the tests, so it must be unset before the test can return, which is why
// SetLogSink(nullptr) comes before the first ASSERT.
struct SCapturedLog : ILogSink
{
    std::vector<std::pair<int, std::string>> lines;
    void WriteLog(int level, const char* text, std::size_t length) override
    {
        lines.emplace_back(level, std::string(text, length));
    }
};
} // namespace

TEST(AnalyticInputKey, PacksFieldsIntoOneWord)
{
    const SAnalyticInputKey key(3, 7, kPk, 9);
    // The input takes the low byte, the device the next one, the plug-in key starts at bit 16 and
    // the rule number fills the top four bits. This key is 0x90460703. In the host key below, rule
    // id 25 keeps its low four bits and becomes 9 as well.
    EXPECT_EQ(key.Packed(), 3u | 7u << 8 | 0x46u << 16 | 9u << 28);
    EXPECT_EQ(key.Input(), 3);
    EXPECT_EQ(key.Device(), 7);
    EXPECT_EQ(key.PluginKey(), 0x46);
    EXPECT_EQ(key.Sub(), 9);
    // Rule IDs 16 apart share the host rule key (the stored files rely on it).
    EXPECT_EQ(MakeHostRuleKey(kPluginId, 7, 3, 25), SAnalyticInputKey(3, 7, kPk, 9).Packed());
}

// A lookup for an unknown input returns the shared empty list and does not create an entry, so
// merely asking leaves the set unchanged. The tests compare addresses to tell that list from a
// stored one that happens to be empty.
TEST(AnalyticRuleSet, GetInputRulesWithoutEntryReturnsSharedEmptyList)
{
    CAnalyticsConfiguration config(kPluginId, {});
    CAnalyticRuleSet set(&config, {});
    std::vector<SAnalyticRule>& list = set.GetInputRules(0, 0);
    EXPECT_EQ(&list, &EmptyRuleList());
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(set.GetInputs().empty());
    // The packed form: input low byte, context high byte.
    set.AddRule(2, Named("a"), 1);
    // 0x0102 means context 1 and input 2, the pair used in AddRule. Swapping the bytes asks for
    // input 1 in context 2, which does not exist.
    EXPECT_EQ(set.GetInputRules(static_cast<uint16_t>(0x0102)).size(), 1u);
    EXPECT_EQ(&set.GetInputRules(static_cast<uint16_t>(0x0201)), &EmptyRuleList());
}

TEST(AnalyticRuleSet, AddRuleRefusesEmptyAndDuplicateNames)
{
    CAnalyticsConfiguration config(kPluginId, {});
    CAnalyticRuleSet set(&config, {});
    // A refused rule leaves nothing behind: no entry in the set and no key taken from the
    // configuration.
    SAnalyticRuleLookup empty = set.AddRule(0, Named(""), 0);
    EXPECT_FALSE(empty.found);
    EXPECT_EQ(empty.rule, &DefaultRule());
    EXPECT_TRUE(set.GetInputs().empty());
    EXPECT_TRUE(config.GetKeys().empty());

    ASSERT_TRUE(set.AddRule(0, Named("zone"), 0).found);
    SAnalyticRuleLookup duplicate = set.AddRule(0, Named("zone"), 0);
    EXPECT_FALSE(duplicate.found);
    EXPECT_EQ(set.GetInputRules(0, 0).size(), 1u);
    // The same name in another context is a different list.
    EXPECT_TRUE(set.AddRule(0, Named("zone"), 1).found);
}

TEST(AnalyticRuleSet, RuleKeysFillNumbersZeroToSevenThenTakeAFreshInputKey)
{
    CAnalyticsConfiguration config(kPluginId, {});
    CAnalyticRuleSet set(&config, {});
    // One input key serves eight rules, numbers 0 to 7, although the field could hold more. The
    // ninth rule makes the configuration allocate a second key. The input byte of a key comes from
    // that allocation and not from the rule's input, which is 1 here while the first eight keys
    // say 0.
    for (int i = 0; i < 9; ++i)
    {
        SAnalyticRuleLookup added = set.AddRule(1, Named("rule" + std::to_string(i)), 0);
        ASSERT_TRUE(added.found);
        EXPECT_EQ(added.rule->name, "rule" + std::to_string(i));
    }
    const std::vector<SAnalyticRule>& rules = set.GetInputRules(1, 0);
    ASSERT_EQ(rules.size(), 9u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(rules[i].key, SAnalyticInputKey(0, 1, kPk, i)) << i;
    // Numbers 0..7 of (device 1, input 0) are taken: the next input key.
    EXPECT_EQ(rules[8].key, SAnalyticInputKey(1, 1, kPk, 0));
    ASSERT_EQ(config.GetKeys().size(), 2u);

    // A freed number in the first group is reused before the second group's.
    set.GetInputRules(1, 0).erase(set.GetInputRules(1, 0).begin() + 3);
    SAnalyticRuleLookup again = set.AddRule(1, Named("again"), 0);
    ASSERT_TRUE(again.found);
    EXPECT_EQ(again.rule->key, SAnalyticInputKey(0, 1, kPk, 3));
}

// The rule's key is assigned by the set, but its source is left as the caller gave it. An existing
// entry for the same input and context is filled rather than joined by a second one.
TEST(AnalyticRuleSet, AddRuleKeepsSourceAndReplacesAnEmptyEntry)
{
    CAnalyticsConfiguration config(kPluginId, {});
    std::vector<SAnalyticInputRules> inputs(1);
    inputs[0].input = 2;
    inputs[0].context = 0;
    CAnalyticRuleSet set(&config, std::move(inputs));
    SAnalyticRule rule = WithSource("x", 2, 5, 0);
    SAnalyticRuleLookup added = set.AddRule(2, std::move(rule), 0);
    ASSERT_TRUE(added.found);
    EXPECT_EQ(added.rule->source, SAnalyticInputKey(2, 5, kPk, 0));
    EXPECT_EQ(set.GetInputs().size(), 1u); // the existing entry took the list
    EXPECT_EQ(set.GetInputRules(2, 0).size(), 1u);
}

// Input, device, plug-in key and rule number must all agree. Lookup by name is case-sensitive and
// stays within the given input and context.
TEST(AnalyticRuleSet, FindRuleMatchesAllFourBytes)
{
    CAnalyticsConfiguration config(kPluginId, {});
    CAnalyticRuleSet set(&config, {});
    set.AddRule(0, Named("a"), 0);
    set.AddRule(0, Named("b"), 0);
    EXPECT_TRUE(set.FindRule(SAnalyticInputKey(0, 1, kPk, 1).Packed()).found);
    EXPECT_EQ(set.FindRule(SAnalyticInputKey(0, 1, kPk, 1).Packed()).rule->name, "b");
    // Same input and device, another rule number: nothing.
    SAnalyticRuleLookup missing = set.FindRule(SAnalyticInputKey(0, 1, kPk, 5).Packed());
    EXPECT_FALSE(missing.found);
    EXPECT_EQ(missing.rule, &DefaultRule());
    EXPECT_FALSE(set.FindRule(SAnalyticInputKey(0, 1, kPk + 1, 0).Packed()).found);

    EXPECT_TRUE(set.FindRuleByName(0, "a", 0).found);
    EXPECT_FALSE(set.FindRuleByName(0, "A", 0).found);
    EXPECT_FALSE(set.FindRuleByName(0, "a", 1).found);
}

TEST(AnalyticRuleSet, WritingThroughAFailedLookupDoesNotLeakIntoTheDefault)
{
    CAnalyticsConfiguration config(kPluginId, {});
    CAnalyticRuleSet set(&config, {});
    // No rule has key 1234, so the pointer leads to the shared default rule. Whatever is written
    // there must be gone at the next failed lookup, or one caller's changes would reach another.
    SAnalyticRuleLookup missing = set.FindRule(1234);
    missing.rule->name = "scribbled";
    missing.rule->osd.push_back(DefaultAlarmOsd);
    SAnalyticRuleLookup next = set.FindRule(1234);
    EXPECT_FALSE(next.found);
    EXPECT_TRUE(next.rule->name.empty());
    EXPECT_TRUE(next.rule->osd.empty());
}

TEST(AnalyticRuleSet, AppendRulesCopiesEntriesInOrder)
{
    CAnalyticsConfiguration config(kPluginId, {});
    CAnalyticRuleSet set(&config, {});
    set.AddRule(1, Named("p"), 0);
    set.AddRule(0, Named("q"), 0);
    set.AddRule(1, Named("r"), 0);
    SAnalyticsDocument document;
    document.rules.push_back(Named("before"));
    set.AppendRules(document);
    std::vector<std::string> names;
    for (const auto& rule : document.rules)
        names.push_back(rule.name);
    // Rules come out entry by entry, in the order the entries were created: input 1 was used
    // first, so p and r precede q although q was added before r. What the document already held
    // stays in front.
    EXPECT_EQ(names, (std::vector<std::string>{"before", "p", "r", "q"}));
}

// Candidates run through the inputs of device 1 first, so with inputs 0 and 1 taken the next is
// input 2. The new key is also recorded in the configuration, which keeps it from being handed out
// twice.
TEST(AnalyticsConfiguration, AllocateInputKeySkipsKeysInUse)
{
    CAnalyticsConfiguration config(kPluginId, {SAnalyticInputKey(0, 1, kPk, 0), SAnalyticInputKey(1, 1, kPk, 0)});
    EXPECT_EQ(config.AllocateInputKey(), SAnalyticInputKey(2, 1, kPk, 0).Packed());
    EXPECT_EQ(config.GetKeys().back(), SAnalyticInputKey(2, 1, kPk, 0));
    // A key of another plug-in key or sub-number does not block a candidate.
    CAnalyticsConfiguration other(kPluginId, {SAnalyticInputKey(0, 1, kPk, 1), SAnalyticInputKey(0, 1, 0x47, 0)});
    EXPECT_EQ(other.AllocateInputKey(), SAnalyticInputKey(0, 1, kPk, 0).Packed());
}

TEST(AnalyticsConfiguration, AllocateInputKeyTriesDeviceZeroLastAndReportsExhaustion)
{
    // Devices 1 to 255 with 16 inputs each use up 4080 keys. What remains is device 0, whose 16
    // inputs are given out next, and after that nothing is left.
    std::vector<SAnalyticInputKey> keys;
    for (uint32_t device = 1; device <= 255; ++device)
        for (uint32_t input = 0; input < 16; ++input)
            keys.emplace_back(input, device, kPk, 0);
    CAnalyticsConfiguration config(kPluginId, std::move(keys));
    for (uint32_t input = 0; input < 16; ++input)
        EXPECT_EQ(config.AllocateInputKey(), SAnalyticInputKey(input, 0, kPk, 0).Packed());

    SCapturedLog log;
    SetLogSink(&log);
    EXPECT_EQ(config.AllocateInputKey(), kNoAnalyticInputKey);
    // A rule that cannot get a key is refused, and the set must not keep an empty entry for its
    // input.
    CAnalyticRuleSet set(&config, {});
    EXPECT_FALSE(set.AddRule(0, Named("late"), 0).found);
    EXPECT_TRUE(set.GetInputs().empty());
    SetLogSink(nullptr);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0].first, LogWarning);
}

// This is not the numeric order of the packed keys, where the rule number sits in the top bits. In
// the first case the packed value of a is the larger one, yet a sorts first because its device is
// lower.
TEST(AnalyticRuleOrder, SortsByPluginKeyDeviceInputRuleNumber)
{
    struct SCase
    {
        SAnalyticRule a, b;
        bool less;
    };
    const SCase cases[] = {
        {WithKey(9, 2, kPk, 9), WithKey(0, 3, kPk, 0), true},  // device decides over input and rule
        {WithKey(0, 3, kPk, 0), WithKey(9, 2, kPk, 9), false},
        {WithKey(0, 2, kPk, 9), WithKey(1, 2, kPk, 0), true},  // then input
        {WithKey(1, 2, kPk, 1), WithKey(1, 2, kPk, 4), true},  // then rule number
        {WithKey(1, 2, kPk, 4), WithKey(1, 2, kPk, 1), false},
        {WithKey(0, 9, 0x45, 0), WithKey(0, 1, kPk, 0), true}, // plug-in key first
        {WithKey(1, 2, kPk, 4), WithKey(1, 2, kPk, 4), false}, // equal keys: neither is less
    };
    for (const auto& c : cases)
        EXPECT_EQ(AnalyticRuleLess(c.a, c.b), c.less) << c.a.key.Packed() << " vs " << c.b.key.Packed();
}

// The second argument is a count, so 4 covers inputs 0 to 3. Inputs without a matching rule
// produce no list, which is why two lists come back and not four, and the rules within a list keep
// their original order.
TEST(BuildInputRuleLists, SelectsBySourceDeviceInputAndContext)
{
    const std::vector<SAnalyticRule> rules = {
        WithSource("d3i0", 0, 3, 0), WithSource("d3i2", 2, 3, 0), WithSource("d3i4", 4, 3, 0),
        WithSource("d3i0c1", 0, 3, 1), WithSource("d4i0", 0, 4, 0), WithSource("d3i0b", 0, 3, 0),
    };
    std::vector<SAnalyticInputRules> lists = BuildInputRuleLists(3, 4, rules, 0);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].input, 0);
    ASSERT_EQ(lists[0].rules.size(), 2u);
    EXPECT_EQ(lists[0].rules[0].name, "d3i0");
    EXPECT_EQ(lists[0].rules[1].name, "d3i0b");
    EXPECT_EQ(lists[1].input, 2);
    EXPECT_EQ(lists[1].rules.size(), 1u); // input 4 is beyond the count of 4

    EXPECT_TRUE(BuildInputRuleLists(3, 0, rules, 0).empty());
    // The Source holds the device in 8 bits: 259 must not match device 3.
    EXPECT_TRUE(BuildInputRuleLists(259, 4, rules, 0).empty());
    ASSERT_EQ(BuildInputRuleLists(3, 4, rules, 1).size(), 1u);
}

TEST(RuleKeyCollisionCheck, WarnsWhenTwoRuleIdsShareAKey)
{
    SCapturedLog log;
    SetLogSink(&log);
    CRuleKeyCollisionCheck check;
    EXPECT_TRUE(check.Note(MakeHostRuleKey(kPluginId, 2, 1, 3), 3));
    EXPECT_TRUE(check.Note(MakeHostRuleKey(kPluginId, 2, 1, 4), 4));
    EXPECT_TRUE(check.Note(MakeHostRuleKey(kPluginId, 3, 1, 3), 3)); // another device: another key
    EXPECT_TRUE(log.lines.empty());
    // 19 and 3 differ by 16 and so share a key on the same device and input. Note returns false
    // for the second id and logs one warning that names both.
    EXPECT_FALSE(check.Note(MakeHostRuleKey(kPluginId, 2, 1, 19), 19));
    SetLogSink(nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, LogWarning);
    EXPECT_NE(log.lines[0].second.find("3 and 19"), std::string::npos) << log.lines[0].second;
}
