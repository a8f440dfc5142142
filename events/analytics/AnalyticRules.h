#pragma once
// Analytic rules as the module publishes them to the host: overlay styles,
// metadata fields, the packed input keys, the rule record and the two owners
// of rules (the manager's configuration and a device's rule set).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Overlay style of a rule (host element "OSD").
struct SAnalyticOsd
{
    int32_t id = 0;
    int32_t backgroundOpacity = 0;
    int32_t backgroundColor = 0;
    int32_t borderOpacity = 0;
    int32_t borderColor = 0;

    bool operator==(const SAnalyticOsd& other) const
    {
        return id == other.id && backgroundOpacity == other.backgroundOpacity &&
               backgroundColor == other.backgroundColor && borderOpacity == other.borderOpacity &&
               borderColor == other.borderColor;
    }
    bool operator!=(const SAnalyticOsd& other) const { return !(*this == other); }
};

// The two shared styles of the rules the analytics code builds.
extern const SAnalyticOsd DefaultAlarmOsd;    // 1, 50, 0xFF0000, 50, 0xCC0000
extern const SAnalyticOsd DefaultMetadataOsd; // 1, 0, 0, 100, 0x00FF00

// One metadata field that the events of a rule carry (host element "EventMetadata").
struct SEventMetadataField
{
    std::string key;
    std::string friendly;
    int32_t type = 0; // 1..8

    SEventMetadataField() = default;
    SEventMetadataField(std::string k, int32_t t) : key(std::move(k)), type(t) {}
    SEventMetadataField(std::string k, std::string f, int32_t t)
        : key(std::move(k)), friendly(std::move(f)), type(t)
    {
    }
    bool operator==(const SEventMetadataField& other) const
    {
        return key == other.key && friendly == other.friendly && type == other.type;
    }
};

// Packed 4-byte key: input | device << 8 | pluginKey << 16 | sub << 28.
// pluginKey is bits 16-27 of the analytics ID ((ID >> 16) & 0xFFF, 0x46 here);
// sub is the rule number in a rule's Key, the context number in its Source,
// and 0 in the configuration's input keys. Copied and compared as a whole.
struct SAnalyticInputKey
{
    uint32_t word = 0;

    SAnalyticInputKey() = default;
    explicit SAnalyticInputKey(uint32_t packed) : word(packed) {}
    SAnalyticInputKey(uint32_t input, uint32_t device, uint32_t pluginKey, uint32_t sub)
        : word((input & 0xFFu) | (device & 0xFFu) << 8 | (pluginKey & 0xFFFu) << 16 | (sub & 0xFu) << 28)
    {
    }

    uint8_t Input() const { return static_cast<uint8_t>(word & 0xFFu); }
    uint8_t Device() const { return static_cast<uint8_t>((word >> 8) & 0xFFu); }
    uint16_t PluginKey() const { return static_cast<uint16_t>((word >> 16) & 0xFFFu); }
    uint8_t Sub() const { return static_cast<uint8_t>((word >> 28) & 0xFu); }
    uint32_t Packed() const { return word; }

    bool operator==(const SAnalyticInputKey& other) const { return word == other.word; }
    bool operator!=(const SAnalyticInputKey& other) const { return word != other.word; }
};
static_assert(sizeof(SAnalyticInputKey) == 4, "SAnalyticInputKey is four bytes");

// Bits 16-27 of an analytics / plug-in identifier: the plug-in key of every key.
inline uint32_t AnalyticPluginKey(uint32_t id)
{
    return (id >> 16) & 0xFFFu;
}

// The rule key of a host delta document (SetRuleOsd / SetRuleEventMeta):
// input | device << 8 | pluginKey << 16 | (rule ID modulo 16) << 28. Rule IDs
// 16 apart share a key; stored files and host documents rely on this packing.
inline uint32_t MakeHostRuleKey(uint32_t analyticsId, uint32_t device, uint32_t input, uint32_t ruleId)
{
    return SAnalyticInputKey(input, device, AnalyticPluginKey(analyticsId), ruleId % 16u).Packed();
}

// Notes the rule keys of one input and logs a warning when a rule lands on a
// key already taken by an earlier rule (rule IDs 16 apart, or a repeated ID).
// Returns false on such a collision (the caller still goes on).
class CRuleKeyCollisionCheck
{
public:
    bool Note(uint32_t key, int64_t ruleId);
    void Clear() { m_seen.clear(); }

private:
    std::vector<std::pair<uint32_t, int64_t>> m_seen;
};

// One analytic rule of a device input as exchanged with the host.
struct SAnalyticRule
{
    int32_t id = 0; // 8: the rule number is the one in key
    std::string name;
    std::string kind; // "M", "H", "T" on rules the analytics code builds; empty when read from XML
    bool enableEventMeta = false;
    std::vector<SEventMetadataField> eventMetadata;
    std::vector<SAnalyticOsd> osd;
    bool metadataOnly = false;
    SAnalyticInputKey key;    // host side: host input, host device, plug-in key, rule number
    SAnalyticInputKey source; // camera side: camera input, camera device, plug-in key, context
    std::string deviceUniqueName;

    SAnalyticRule() = default;
    SAnalyticRule(int32_t ruleId, std::string ruleName, std::string ruleKind, bool eventMeta,
                  std::vector<SEventMetadataField> fields, std::vector<SAnalyticOsd> styles,
                  bool onlyMetadata, std::string uniqueName);
};

// The rules of one camera input and stream context.
struct SAnalyticInputRules
{
    uint8_t input = 0;
    uint8_t context = 0;
    std::vector<SAnalyticRule> rules;
};

// The Analytics part of a document.
struct SAnalyticsDocument
{
    uint32_t id = 0;
    std::vector<SAnalyticInputKey> keys;
    std::vector<SAnalyticRule> rules;
};

// Result of the rule lookups: rule points into its list (valid until that
// list changes), or at the shared DefaultRule when found is false.
struct SAnalyticRuleLookup
{
    bool found = false;
    SAnalyticRule* rule = nullptr;
};

// AllocateInputKey's answer when all 4096 candidates of the plug-in key are taken.
constexpr uint32_t kNoAnalyticInputKey = 0xFFFFFFFFu;

// The manager's analytics configuration: the plug-in identifier and the host
// input keys in use (unique in the whole module).
class CAnalyticsConfiguration
{
public:
    CAnalyticsConfiguration(uint32_t id, std::vector<SAnalyticInputKey> keys);

    uint32_t GetId() const { return m_id; }
    const std::vector<SAnalyticInputKey>& GetKeys() const { return m_keys; }

    // A host input key not yet in use (device 1..255 then 0, inputs 0..15,
    // sub 0), added to the keys; kNoAnalyticInputKey when none is free.
    // The devices hold the configuration by const pointer; the key registry
    // is the one part of it they add to, hence const with a mutable list.
    uint32_t AllocateInputKey() const;

private:
    uint32_t m_id;
    mutable std::vector<SAnalyticInputKey> m_keys;
};

// The host rules of one device, grouped by camera input and context.
class CAnalyticRuleSet
{
public:
    CAnalyticRuleSet(const CAnalyticsConfiguration* configuration, std::vector<SAnalyticInputRules> inputs);

    // The list of (input, context), or the shared empty list (never add to it).
    std::vector<SAnalyticRule>& GetInputRules(uint8_t input, uint8_t context);
    // input in the low byte, context in the high byte.
    std::vector<SAnalyticRule>& GetInputRules(uint16_t inputAndContext);

    SAnalyticRuleLookup FindRule(uint32_t packedKey);
    SAnalyticRuleLookup FindRuleByName(uint8_t input, const std::string& name, uint8_t context);
    SAnalyticRuleLookup AddRule(uint8_t input, SAnalyticRule&& rule, uint8_t context);

    void AppendRules(std::vector<SAnalyticRule>& out) const;
    void AppendRules(SAnalyticsDocument& document) const { AppendRules(document.rules); }

    const std::vector<SAnalyticInputRules>& GetInputs() const { return m_inputs; }
    const CAnalyticsConfiguration* GetConfiguration() const { return m_configuration; }

private:
    uint32_t AllocateRuleKey(const std::vector<SAnalyticRule>& list);

    const CAnalyticsConfiguration* m_configuration; // not owned
    std::vector<SAnalyticInputRules> m_inputs;
};

// For inputs 0..inputCount-1, the rules whose Source has that device, input
// and context; inputs without rules get no entry.
std::vector<SAnalyticInputRules> BuildInputRuleLists(uint32_t deviceNumber, uint8_t inputCount,
                                                     const std::vector<SAnalyticRule>& rules,
                                                     uint8_t context);

// Order of the description: plug-in key, host device, host input, rule number.
bool AnalyticRuleLess(const SAnalyticRule& a, const SAnalyticRule& b);

// Shared statics: the empty list of GetInputRules and the rule of failed lookups.
std::vector<SAnalyticRule>& EmptyRuleList();
const SAnalyticRule& DefaultRule();
