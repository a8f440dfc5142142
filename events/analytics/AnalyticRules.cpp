/*
 * Hands out packed host keys for analytic rules, keeps the rules grouped by camera input and
 * context, and looks them up by key or name. AddRule carries most of the flow: it finds the list
 * for the input and context, rejects empty or repeated names, gets a key, then stores the rule. A
 * key comes from a group already present in that list while one has room, otherwise from the
 * configuration's registry, which records what it gives out. Failed lookups and adds share one
 * static rule, and missing lists share one static empty list. The remaining functions split a flat
 * rule list per input, order rules and report key collisions.
 */
#include "events/analytics/AnalyticRules.h"

#include "foundation/util/Log.h"

#include <algorithm>

// Values follow the field order: id, background opacity and color, border opacity and color.
const SAnalyticOsd DefaultAlarmOsd{1, 50, 0xFF0000, 50, 0xCC0000};
const SAnalyticOsd DefaultMetadataOsd{1, 0, 0, 100, 0x00FF00};

namespace
{
// Rule numbers 0..7 are handed out within one input key's group.
constexpr uint32_t kRuleNumbersPerKey = 8;
// AllocateInputKey's candidates: inputs 0..15 of every device number.
constexpr uint32_t kInputsPerDevice = 16;

SAnalyticRule& MutableDefaultRule()
{
    static SAnalyticRule rule;
    return rule;
}

// A failed lookup points at the shared default; it is reset first so that a
// caller that wrote through an earlier not-found result cannot leak into it.
SAnalyticRuleLookup NotFound()
{
    // Each failed result points at this same object, so a later failure also resets what an
    // earlier one refers to.
    SAnalyticRule& rule = MutableDefaultRule();
    rule = SAnalyticRule();
    return SAnalyticRuleLookup{false, &rule};
}
} // namespace

std::vector<SAnalyticRule>& EmptyRuleList()
{
    static std::vector<SAnalyticRule> list;
    // Nothing may add to the shared empty list; undo it if someone did.
    list.clear();
    return list;
}

const SAnalyticRule& DefaultRule()
{
    return MutableDefaultRule();
}

// A colliding rule is not recorded, so a third rule on the same key is again reported against the
// first holder.
bool CRuleKeyCollisionCheck::Note(uint32_t key, int64_t ruleId)
{
    for (const auto& seen : m_seen)
    {
        if (seen.first == key)
        {
            SAnalyticInputKey k(key);
            LogMessage(LogWarning,
                       "Analytic rule IDs %lld and %lld of device %u input %u share rule key 0x%08x; "
                       "only one of them can be addressed.",
                       static_cast<long long>(seen.second), static_cast<long long>(ruleId),
                       static_cast<unsigned>(k.Device()), static_cast<unsigned>(k.Input()),
                       static_cast<unsigned>(key));
            return false;
        }
    }
    m_seen.emplace_back(key, ruleId);
    return true;
}

// Leaves key and source at zero; AddRule fills in key later, while source is up to the caller.
SAnalyticRule::SAnalyticRule(int32_t ruleId, std::string ruleName, std::string ruleKind, bool eventMeta,
                             std::vector<SEventMetadataField> fields, std::vector<SAnalyticOsd> styles,
                             bool onlyMetadata, std::string uniqueName)
    : id(ruleId),
      name(std::move(ruleName)),
      kind(std::move(ruleKind)),
      enableEventMeta(eventMeta),
      eventMetadata(std::move(fields)),
      osd(std::move(styles)),
      metadataOnly(onlyMetadata),
      deviceUniqueName(std::move(uniqueName))
{
}

CAnalyticsConfiguration::CAnalyticsConfiguration(uint32_t id, std::vector<SAnalyticInputKey> keys)
    : m_id(id), m_keys(std::move(keys))
{
}

// Inputs of one device are used up before the next device number is tried. With plug-in key 0x46
// and nothing taken, the first result is device 1, input 0, packed as 0x00460100. The key is
// recorded at once and nothing here releases it.
uint32_t CAnalyticsConfiguration::AllocateInputKey() const
{
    const uint32_t pluginKey = AnalyticPluginKey(m_id);
    // One pass over the keys marks the candidates in use (device x 16 + input).
    std::vector<bool> used(256 * kInputsPerDevice, false);
    for (const auto& key : m_keys)
    {
        // Keys with another plug-in key, a nonzero sub or an input above 15 can't equal a
        // candidate. The input test also keeps the index inside the 4096 flags.
        if (key.PluginKey() == pluginKey && key.Sub() == 0 && key.Input() < kInputsPerDevice)
            used[key.Device() * kInputsPerDevice + key.Input()] = true;
    }
    // Device numbers 1..255, then 0.
    for (uint32_t step = 1; step <= 256; ++step)
    {
        // The mask turns step 256 into device 0, which makes it the last one tried.
        const uint32_t device = step & 0xFFu;
        for (uint32_t input = 0; input < kInputsPerDevice; ++input)
        {
            if (used[device * kInputsPerDevice + input])
                continue;
            const SAnalyticInputKey candidate(input, device, pluginKey, 0);
            m_keys.push_back(candidate);
            return candidate.Packed();
        }
    }
    LogMessage(LogWarning, "No free analytic input key is left; the rule is not published.");
    return kNoAnalyticInputKey;
}

CAnalyticRuleSet::CAnalyticRuleSet(const CAnalyticsConfiguration* configuration,
                                   std::vector<SAnalyticInputRules> inputs)
    : m_configuration(configuration), m_inputs(std::move(inputs))
{
}

std::vector<SAnalyticRule>& CAnalyticRuleSet::GetInputRules(uint8_t input, uint8_t context)
{
    for (auto& entry : m_inputs)
    {
        if (entry.input == input && entry.context == context)
            return entry.rules;
    }
    return EmptyRuleList();
}

std::vector<SAnalyticRule>& CAnalyticRuleSet::GetInputRules(uint16_t inputAndContext)
{
    // For example, 0x0102 means input 2, context 1.
    return GetInputRules(static_cast<uint8_t>(inputAndContext & 0xFFu),
                         static_cast<uint8_t>((inputAndContext >> 8) & 0xFFu));
}

// Compares the whole host-side key, rule number included, across all inputs and contexts; the
// first match wins.
SAnalyticRuleLookup CAnalyticRuleSet::FindRule(uint32_t packedKey)
{
    const SAnalyticInputKey key(packedKey);
    for (auto& entry : m_inputs)
    {
        for (auto& rule : entry.rules)
        {
            if (rule.key == key)
                return SAnalyticRuleLookup{true, &rule};
        }
    }
    return NotFound();
}

SAnalyticRuleLookup CAnalyticRuleSet::FindRuleByName(uint8_t input, const std::string& name, uint8_t context)
{
    for (auto& rule : GetInputRules(input, context))
    {
        if (rule.name == name)
            return SAnalyticRuleLookup{true, &rule};
    }
    return NotFound();
}

// Prefers a free rule number in an existing group: if device 1, input 0 holds numbers 0 and 1
// under plug-in key 0x46, the result is 0x20460100. Numbers stay below 8, so a packed key can't
// equal kNoAnalyticInputKey.
uint32_t CAnalyticRuleSet::AllocateRuleKey(const std::vector<SAnalyticRule>& list)
{
    // Groups by (device, input) of the Key, in order of first occurrence,
    // with the rule numbers each group has taken (repeats kept).
    struct SGroup
    {
        uint8_t device;
        uint8_t input;
        std::vector<uint8_t> numbers;
    };
    std::vector<SGroup> groups;
    for (const auto& rule : list)
    {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const SGroup& g) {
            return g.device == rule.key.Device() && g.input == rule.key.Input();
        });
        if (it == groups.end())
        {
            groups.push_back(SGroup{rule.key.Device(), rule.key.Input(), {}});
            it = groups.end() - 1;
        }
        it->numbers.push_back(rule.key.Sub());
    }
    // Without a configuration, existing groups can still supply a number, under plug-in key 0, but
    // no new input key can be obtained.
    const uint32_t pluginKey = m_configuration ? AnalyticPluginKey(m_configuration->GetId()) : 0;
    for (const auto& group : groups)
    {
        // With at most seven entries, one of the eight numbers must be free, so the loop below
        // returns. Repeats count as entries, so a group of eight is skipped even if a number is
        // unused.
        if (group.numbers.size() > kRuleNumbersPerKey - 1)
            continue;
        for (uint32_t n = 0; n < kRuleNumbersPerKey; ++n)
        {
            if (std::find(group.numbers.begin(), group.numbers.end(), n) == group.numbers.end())
                return SAnalyticInputKey(group.input, group.device, pluginKey, n).Packed();
        }
    }
    // Reached when the groups are all full. The new key has rule number 0 and starts another
    // group.
    return m_configuration ? m_configuration->AllocateInputKey() : kNoAnalyticInputKey;
}

SAnalyticRuleLookup CAnalyticRuleSet::AddRule(uint8_t input, SAnalyticRule&& rule, uint8_t context)
{
    // The name checks come before any key is allocated, because a registered key would stay taken
    // if the add failed afterwards. The caller's rule is moved from only once a key is secured.
    if (rule.name.empty())
        return NotFound();
    std::vector<SAnalyticRule>& list = GetInputRules(input, context);
    if (!list.empty())
    {
        for (const auto& existing : list)
        {
            if (existing.name == rule.name)
                return NotFound();
        }
        const uint32_t key = AllocateRuleKey(list);
        if (key == kNoAnalyticInputKey)
            return NotFound();
        rule.key = SAnalyticInputKey(key);
        list.push_back(std::move(rule));
        // The push may reallocate the list, so rule pointers from earlier lookups in it must not
        // be used after an add.
        return SAnalyticRuleLookup{true, &list.back()};
    }

    // An empty list means either no entry for this input and context, or an entry without rules.
    // Neither has a group to extend, so a new input key is needed.
    const uint32_t key = m_configuration ? m_configuration->AllocateInputKey() : kNoAnalyticInputKey;
    if (key == kNoAnalyticInputKey)
        return NotFound();
    rule.key = SAnalyticInputKey(key);
    std::vector<SAnalyticRule> fresh;
    fresh.push_back(std::move(rule));
    for (auto& entry : m_inputs)
    {
        if (entry.input == input && entry.context == context)
        {
            // Reuse an existing empty entry: GetInputRules stops at the first match, so a second
            // entry for the same pair would never be found.
            entry.rules = std::move(fresh);
            return SAnalyticRuleLookup{true, &entry.rules.back()};
        }
    }
    m_inputs.push_back(SAnalyticInputRules{input, context, std::move(fresh)});
    return SAnalyticRuleLookup{true, &m_inputs.back().rules.back()};
}

// Copies the rules after whatever out already holds, without clearing it.
void CAnalyticRuleSet::AppendRules(std::vector<SAnalyticRule>& out) const
{
    for (const auto& entry : m_inputs)
        out.insert(out.end(), entry.rules.begin(), entry.rules.end());
}

std::vector<SAnalyticInputRules> BuildInputRuleLists(uint32_t deviceNumber, uint8_t inputCount,
                                                     const std::vector<SAnalyticRule>& rules,
                                                     uint8_t context)
{
    std::vector<SAnalyticInputRules> result;
    if (deviceNumber > 0xFFu)
        return result; // the Source holds the device number in 8 bits
    for (uint32_t i = 0; i < inputCount; ++i)
    {
        SAnalyticInputRules entry;
        entry.input = static_cast<uint8_t>(i);
        entry.context = context;
        for (const auto& rule : rules)
        {
            // Matches the camera-side source, not the host key. Sub holds four bits, so a context
            // above 15 matches nothing.
            if (rule.source.Device() == deviceNumber && rule.source.Input() == i &&
                rule.source.Sub() == context)
                entry.rules.push_back(rule);
        }
        if (!entry.rules.empty())
            result.push_back(std::move(entry));
    }
    return result;
}

// Compares field by field because the rule number sits in the top bits of the packed word.
// Comparing words would put 0x00460200 before 0x10460100, though device 1 belongs before device 2.
bool AnalyticRuleLess(const SAnalyticRule& a, const SAnalyticRule& b)
{
    if (a.key.PluginKey() != b.key.PluginKey())
        return a.key.PluginKey() < b.key.PluginKey();
    if (a.key.Device() != b.key.Device())
        return a.key.Device() < b.key.Device();
    if (a.key.Input() != b.key.Input())
        return a.key.Input() < b.key.Input();
    return a.key.Sub() < b.key.Sub();
}
