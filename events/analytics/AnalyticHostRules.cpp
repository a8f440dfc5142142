// The processor's first job: the host rules of each input kept in step with
// the camera's engine rules, object classes, motion zones and image alarms,
// and the normalisation of the host's own rule lists.

#include "events/analytics/AnalyticEventProcessor.h"

#include "foundation/util/IntegerText.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kalo3
{
namespace analytics
{

namespace
{

const char kContinuousName[] = "AnalyticsMetadata";
const char kContinuousUniqueName[] = "0 - continuous";
// BuildInputRules keeps rules whose name begins with this even when no camera rule stands for
// them.
const char kZonePrefix[] = "Zone_";

struct SFieldRow
{
    int group;
    const char* key;
    const char* friendly;
    int32_t type;
};

// Building adds the fields in this order.
const SFieldRow kFieldTable[] = {
    {1, "ObjectId", "", 2},
    {1, "BoundingBox", "Object.Bounding Box", 3},
    {0, "ObjectDetected", "", 2},
    {0, "Confidence", "", 1},
    {0, "VehicleType", "Object.Vehicle.Type", 2},
    {0, "Object.Vehicle.Color", "Object.Vehicle.Color", 6},
    {0, "FinalVehicleColor", "Object.Vehicle.Color", 7},
    {0, "Object.Classification", "", 2},
    {0, "UpperClothingColor", "Object.Person.Upper clothing color", 6},
    {0, "LowerClothingColor", "Object.Person.Lower clothing color", 6},
    {0, "FinalUpperClothingColor", "Object.Person.Upper clothing color", 7},
    {0, "FinalLowerClothingColor", "Object.Person.Lower clothing color", 7},
    {2, "FaceTemperature", "", 5},
    {3, "FaceMask", "", 2},
    {4, "State", "", 2},
};
// The group-0 fields an update completes ("ObjectDetected" and
// "Confidence" are only added to new rules).
const char* const kUpdatedObjectFields[] = {"VehicleType",
                                            "Object.Classification",
                                            "Object.Vehicle.Color",
                                            "FinalVehicleColor",
                                            "UpperClothingColor",
                                            "LowerClothingColor",
                                            "FinalUpperClothingColor",
                                            "FinalLowerClothingColor"};

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

bool HasField(const std::vector<SEventMetadataField>& fields, const std::string& key)
{
    return std::any_of(fields.begin(), fields.end(), [&](const SEventMetadataField& f) { return f.key == key; });
}

// Null for a key outside the table. UpdateEventMetadataFields uses the result unchecked, so
// "State" and each entry of kUpdatedObjectFields must have a row in kFieldTable.
const SFieldRow* FieldRow(const char* key)
{
    for (const SFieldRow& row : kFieldTable)
        if (std::strcmp(row.key, key) == 0)
            return &row;
    return nullptr;
}

void SortInputRules(std::vector<SAnalyticRule>& rules)
{
    // Stable, so rules with equal ids keep the order in which they stood.
    std::stable_sort(rules.begin(), rules.end(),
                     [](const SAnalyticRule& a, const SAnalyticRule& b) { return a.id < b.id; });
}

// One host rule the camera's rules call for.
struct SRuleItem
{
    std::string name;
    std::string uniqueName;
    SMetadataFieldGroups groups;
};

// The text of a unique name up to and including the first blank of its
// first " - " ("4 " of "4 - 7"); empty when it has no " - ".
std::string EnginePrefix(const std::string& uniqueName)
{
    const size_t at = uniqueName.find(" - ");
    // The blank is part of the prefix so that engines do not run together: "4 " does not begin "41
    // - 7", while a bare "4" would.
    return at == std::string::npos ? std::string() : uniqueName.substr(0, at + 1);
}

// Whether rule stands for item; adopts the item's names where they belong
// to the same camera rule.
bool ReconcileRule(SAnalyticRule& rule, const SRuleItem& item)
{
    // Either name is enough. A rule with a shared name is kept even when the engines differ; in
    // that case its unique name stays as it was.
    if (rule.deviceUniqueName != item.uniqueName && rule.name != item.name)
        return false;
    // A rule stored without a unique name was matched by its name and takes its identity from the
    // item.
    if (rule.deviceUniqueName.empty())
    {
        rule.deviceUniqueName = item.uniqueName;
    }
    else if (rule.deviceUniqueName != item.uniqueName && rule.name == item.name && !item.uniqueName.empty())
    {
        // Only within one engine ("4 - 7" may become "4 - 9", "2 - 7" never
        // "4 - 7"); a stored unique name without " - " names no engine.
        const std::string prefix = EnginePrefix(rule.deviceUniqueName);
        if (!prefix.empty() && StartsWith(item.uniqueName, prefix.c_str()))
            rule.deviceUniqueName = item.uniqueName;
    }
    // Runs after the unique name is settled: the same camera rule under a new name passes that
    // name on to the host rule.
    if (rule.deviceUniqueName == item.uniqueName && rule.name != item.name)
        rule.name = item.name;
    if (rule.deviceUniqueName == kContinuousUniqueName && rule.kind.empty())
        rule.kind = "H";
    if (rule.osd.empty() && UsesDefaultOsd(rule.name, rule.deviceUniqueName))
        rule.osd.push_back(DefaultAlarmOsd);
    return true;
}

// Adds a rule to (input, 0); true when the rule set took it.
bool AddInputRule(CAnalyticRuleSet* set, uint8_t input, SAnalyticRule&& rule)
{
    return set != nullptr && set->AddRule(input, std::move(rule), 0).found;
}

} // namespace

CAnalyticEventProcessor::CAnalyticEventProcessor(ipcam::IAnalyticEventObserver* observer, CAnalyticRuleSet* rules)
    : m_observer(observer), m_ruleSet(rules)
{
}

std::vector<SAnalyticRule>& CAnalyticEventProcessor::InputRules(uint8_t input)
{
    // Callers may iterate and erase without testing for a rule set. The reference should not be
    // held across an AddRule, which can change the list.
    return m_ruleSet != nullptr ? m_ruleSet->GetInputRules(input, 0) : EmptyRuleList();
}

std::pair<std::string, std::string> MakeRuleEventName(int engineId, const CameraRuleParameters& rule)
{
    std::string name;
    // Face rules are named by type alone. With engine 4, Id "7" and Name "Lobby", a crowd rule
    // gives "Lobby - Crowd" and "4 - 7"; a temperature rule gives "Face Temperature" and "4 - 7".
    if (rule.Type != RuleFaceDetection && rule.Type != RuleFaceTemperature && rule.Type != RuleFaceMaskOff)
        name = rule.Name + " - ";
    name += RuleTypeDisplayName(rule.Type);
    return std::make_pair(name, std::to_string(engineId) + " - " + rule.Id);
}

bool UsesDefaultOsd(const std::string& name, const std::string& uniqueName)
{
    if (name.empty())
        return false;
    // The unique name settles it when there is one: "4 - 7" gets the overlay, "0 - Zone_2" does
    // not. The name is searched only for rules without one.
    if (!uniqueName.empty())
        return uniqueName[0] != '0';
    return !Contains(name, "Blur Detection") && !Contains(name, "Tamper Detection") && !Contains(name, "Motion");
}

void BuildEventMetadataFields(std::vector<SEventMetadataField>& fields, const SMetadataFieldGroups& groups)
{
    if (!groups.Enabled)
        return;
    static const int kOrder[] = {1, 0, 2, 3, 4};
    for (int group : kOrder)
    {
        // Count is tested first so that Test is not asked for a group the set does not have.
        if (groups.Count <= group || !groups.Test(group))
            continue;
        for (const SFieldRow& row : kFieldTable)
            if (row.group == group)
                fields.emplace_back(row.key, row.friendly, row.type);
    }
}

void UpdateEventMetadataFields(std::vector<SEventMetadataField>& fields, const SMetadataFieldGroups& groups)
{
    if (!groups.Enabled)
        return;
    // Groups 2 and 3 add nothing here; the face fields come only from BuildEventMetadataFields.
    if (groups.Test(4) && !HasField(fields, "State"))
    {
        const SFieldRow* row = FieldRow("State");
        fields.emplace_back(row->key, row->friendly, row->type);
    }
    if (groups.Test(0))
    {
        for (const char* key : kUpdatedObjectFields)
        {
            // A field already present is left as it is, which keeps a second call from adding
            // duplicates.
            if (HasField(fields, key))
                continue;
            const SFieldRow* row = FieldRow(key);
            fields.emplace_back(row->key, row->friendly, row->type);
        }
    }
    if (groups.Test(1))
    {
        // Group 1 adds no field to an existing rule; it only fills an empty friendly name, so
        // other wording stays.
        for (SEventMetadataField& field : fields)
            if (field.key == "BoundingBox" && field.friendly.empty())
                field.friendly = "Object.Bounding Box";
    }
}

void CAnalyticEventProcessor::AddEngineRules(int engineId, std::vector<CameraRuleParameters>&& rules)
{
    // Tested before operator[] below, which would insert the engine. With 16 engines stored, a
    // known one can still be replaced and a 17th is dropped.
    if (m_engineRules.find(engineId) == m_engineRules.end() && m_engineRules.size() >= kMaxEngines)
        return;
    if (rules.size() > kMaxRulesPerEngine)
        rules.resize(kMaxRulesPerEngine);
    std::vector<CameraRuleParameters>& stored = m_engineRules[engineId];
    stored = std::move(rules);
    // A face engine of any id may carry the temperature rule.
    const bool faceTemperature = std::any_of(stored.begin(), stored.end(),
                                             [](const CameraRuleParameters& r) { return r.Id == "facetemp"; });
    for (CameraRuleParameters& rule : stored)
    {
        const std::pair<std::string, std::string> names = MakeRuleEventName(engineId, rule);
        // Rules of engine 0 have unique names beginning with '0' and get none of the groups below.
        if (!UsesDefaultOsd(names.first, names.second))
            continue;
        SMetadataFieldGroups& groups = rule.Fields;
        groups.Enabled = true;
        groups.Set(1);
        int number = 0;
        // The classes are looked up at this moment, so AddClassification has to come before
        // AddEngineRules; a class added later does not set group 0. An Id that does not read as an
        // integer gets none.
        if (ReadInteger(rule.Id, kLeadingInt32, number) && HasClassification(engineId, number) &&
            groups.Count >= 1)
            groups.Set(0);
        // Searches the whole event name, in which the camera's rule name comes first, so a
        // non-face rule called "Queue A" gets the State field whatever its type.
        if ((Contains(names.first, "Crowd") || Contains(names.first, "Perimeter") ||
             Contains(names.first, "Queue")) &&
            groups.Count > 4)
            groups.Set(4);
        // A detection rule gets the temperature field too when its engine carries "facetemp". The
        // Count tests here and above keep Set within the groups that exist.
        if (faceTemperature && (rule.Type == RuleFaceDetection || rule.Type == RuleFaceTemperature) &&
            groups.Count >= 3)
            groups.Set(2);
        if (rule.Type == RuleFaceMaskOff && groups.Count >= 4)
            groups.Set(3);
    }
}

void CAnalyticEventProcessor::AddClassification(int engineId, int ruleId, ClassificationElement&& element)
{
    const std::pair<int, int> key(engineId, ruleId);
    auto it = m_classifications.find(key);
    // Replacing comes before the limit, so a known entry can be updated when the table is full.
    if (it != m_classifications.end())
    {
        it->second = std::move(element);
        return;
    }
    if (m_classifications.size() >= kMaxClassifications)
        return;
    m_classifications.emplace(key, std::move(element));
}

bool CAnalyticEventProcessor::HasClassification(int engineId, int ruleId) const
{
    return m_classifications.find(std::make_pair(engineId, ruleId)) != m_classifications.end();
}

bool CAnalyticEventProcessor::MatchesObjectClass(int engineId, int ruleId, const char* label) const
{
    if (label == nullptr)
        return false;
    auto it = m_classifications.find(std::make_pair(engineId, ruleId));
    if (it == m_classifications.end())
        return false;
    // Parameters of another kind are ignored. With "car" stored, label "car" matches and "dog"
    // does not; with "any" stored both do.
    for (const SClassificationParameter& parameter : it->second.parameters)
        if (parameter.kind == 0 && (parameter.value == label || parameter.value == "any"))
            return true;
    return label[0] == '\0';
}

void CAnalyticEventProcessor::RemoveClassifications(int engineId, int ruleId)
{
    for (auto it = m_classifications.begin(); it != m_classifications.end();)
    {
        if (it->first.first == engineId && (ruleId == -1 || it->first.second == ruleId))
            it = m_classifications.erase(it);
        else
            ++it;
    }
}

void CAnalyticEventProcessor::ResetImageSourceMapping()
{
    m_imageSourceCount = 0;
    m_defaultImageSource = 1;
    m_engineMap.clear();
}

void CAnalyticEventProcessor::BuildInputRules(const std::vector<int>& engineIds, SAnalyticInputKey key)
{
    const uint8_t input = key.Input();
    // 1. Engines that are gone, with their classifications.
    for (auto it = m_engineRules.begin(); it != m_engineRules.end();)
    {
        const int engine = it->first;
        // Engine 0 stays even when it is not listed, because the image alarms are looked up under
        // it.
        if (engine != 0 && std::find(engineIds.begin(), engineIds.end(), engine) == engineIds.end())
        {
            RemoveClassifications(engine, -1);
            it = m_engineRules.erase(it);
        }
        else
            ++it;
    }
    SortInputRules(InputRules(input));

    bool changed = false;
    std::vector<SRuleItem> items;
    // 2. The continuous-metadata rule, only with object classes to report.
    const bool continuous = !m_classifications.empty();
    if (continuous)
    {
        SRuleItem item{kContinuousName, kContinuousUniqueName, SMetadataFieldGroups()};
        item.groups.Set(0);
        item.groups.Set(1);
        std::vector<SAnalyticRule>& rules = InputRules(input);
        // Found by name, so a rule from the host with an empty unique name is completed and not
        // doubled.
        auto found = std::find_if(rules.begin(), rules.end(),
                                  [](const SAnalyticRule& r) { return r.name == kContinuousName; });
        if (found == rules.end())
        {
            SAnalyticRule rule(8, kContinuousName, "H", true, {}, {DefaultMetadataOsd}, true, kContinuousUniqueName);
            BuildEventMetadataFields(rule.eventMetadata, item.groups);
            rule.source = key;
            // The call stands left of the || so that it runs even when changed is already true.
            changed = AddInputRule(m_ruleSet, input, std::move(rule)) || changed;
        }
        else
        {
            UpdateEventMetadataFields(found->eventMetadata, item.groups);
        }
        // Goes in first: step 5 relies on the continuous item being at index 0 and starts at 1.
        items.push_back(item);
    }
    // 3. One item per camera rule.
    for (const auto& engine : m_engineRules)
    {
        for (const CameraRuleParameters& rule : engine.second)
        {
            const std::pair<std::string, std::string> names = MakeRuleEventName(engine.first, rule);
            items.push_back(SRuleItem{names.first, names.second, rule.Fields});
        }
    }

    // Looked up again because the add above may have moved the list's storage.
    std::vector<SAnalyticRule>& rules = InputRules(input);
    if (items.empty())
    {
        // With no camera rule and no object classes, zone rules alone survive, told by their name
        // prefix.
        rules.erase(std::remove_if(rules.begin(), rules.end(),
                                   [](const SAnalyticRule& r) { return !StartsWith(r.name, kZonePrefix); }),
                    rules.end());
        SortInputRules(rules);
        return;
    }
    // 4. Rules no item stands for go, motion zones excepted.
    for (size_t i = 0; i < rules.size();)
    {
        bool kept = StartsWith(rules[i].name, kZonePrefix);
        for (const SRuleItem& item : items)
        {
            // The first item that fits is final: ReconcileRule changes the rule's names, and going
            // on could match it to a second item.
            if (ReconcileRule(rules[i], item))
            {
                kept = true;
                break;
            }
        }
        // After an erase the next rule slides to index i, so i stays.
        if (kept)
            ++i;
        else
            rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // 5. Every other item: update its rule or add one. The list is looked up
    // afresh after each add.
    for (size_t i = continuous ? 1 : 0; i < items.size(); ++i)
    {
        const SRuleItem& item = items[i];
        std::vector<SAnalyticRule>& current = InputRules(input);
        // Same test as in ReconcileRule, so a rule kept in step 4 is found here and not added
        // twice.
        auto found = std::find_if(current.begin(), current.end(), [&](const SAnalyticRule& r) {
            return r.deviceUniqueName == item.uniqueName || r.name == item.name;
        });
        if (found != current.end())
        {
            UpdateEventMetadataFields(found->eventMetadata, item.groups);
            continue;
        }
        const bool defaultOsd = UsesDefaultOsd(item.name, item.uniqueName);
        SAnalyticRule rule(8, item.name, "", defaultOsd, {}, {}, false, item.uniqueName);
        if (defaultOsd)
            rule.osd.push_back(DefaultAlarmOsd);
        BuildEventMetadataFields(rule.eventMetadata, item.groups);
        rule.source = key;
        // A refused add (a name the input already uses) changes nothing.
        changed = AddInputRule(m_ruleSet, input, std::move(rule)) || changed;
    }
    // Updates and removals leave the order by id intact, so sorting is needed only after an add.
    if (changed)
        SortInputRules(InputRules(input));
}

void CAnalyticEventProcessor::SetMotionZoneRules(const std::vector<CameraRuleParameters>& zones, SAnalyticInputKey key)
{
    if (zones.empty())
        return;
    const uint8_t input = key.Input();
    std::vector<std::pair<std::string, std::string>> names;
    // Zones count as rules of engine 0: Id "Zone_2" gives the unique name "0 - Zone_2", which
    // ProcessMotionZone looks for.
    for (const CameraRuleParameters& zone : zones)
        names.push_back(MakeRuleEventName(0, zone));
    std::vector<SAnalyticRule>& rules = InputRules(input);
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [&](const SAnalyticRule& r) {
                                   if (r.kind != "M")
                                       return false;
                                   return std::none_of(names.begin(), names.end(), [&](const auto& n) {
                                       return n.second == r.deviceUniqueName;
                                   });
                               }),
                rules.end());
    bool added = false;
    for (const auto& name : names)
    {
        std::vector<SAnalyticRule>& current = InputRules(input);
        // The name must be free among all rules of the input, of whatever kind; a zone whose name
        // is taken adds nothing.
        if (std::any_of(current.begin(), current.end(), [&](const SAnalyticRule& r) { return r.name == name.first; }))
            continue;
        SAnalyticRule rule(8, name.first, "M", false, {}, {}, false, name.second);
        rule.source = key;
        added = AddInputRule(m_ruleSet, input, std::move(rule)) || added;
    }
    if (added)
        SortInputRules(InputRules(input));
}

void CAnalyticEventProcessor::RemoveMotionZoneRules(SAnalyticInputKey key, int)
{
    std::vector<SAnalyticRule>& rules = InputRules(key.Input());
    // Goes by kind and not by the Zone_ name prefix that BuildInputRules uses.
    rules.erase(std::remove_if(rules.begin(), rules.end(), [](const SAnalyticRule& r) { return r.kind == "M"; }),
                rules.end());
}

void FixDeviceRuleList(std::vector<SAnalyticInputRules>& lists)
{
    for (SAnalyticInputRules& list : lists)
    {
        for (SAnalyticRule& rule : list.rules)
        {
            if (rule.name.empty())
                continue;
            // Only missing parts are filled, so a kind or unique name the host supplied stays.
            if (rule.deviceUniqueName.empty() || rule.kind.empty())
            {
                // Both prefixes are case-sensitive: with both parts missing, "Tamper Detection"
                // becomes kind T with "0 - TamperDetection".
                const bool blur = StartsWith(rule.name, "outoffocus");
                if (blur || StartsWith(rule.name, "Tamper"))
                {
                    if (rule.kind.empty())
                        rule.kind = "T";
                    if (rule.deviceUniqueName.empty())
                        rule.deviceUniqueName = blur ? "0 - BlurDetection" : "0 - TamperDetection";
                }
                else
                {
                    // "Zone_2 - Motion" is found at 6 and yields "0 - Zone_2". The text before the
                    // match must have at least 5 characters, so "Gate - Motion" at 4 is left
                    // alone.
                    const size_t at = rule.name.find(" - Motion");
                    if (at != std::string::npos && at >= 5)
                    {
                        if (rule.kind.empty())
                            rule.kind = "M";
                        if (rule.deviceUniqueName.empty())
                            rule.deviceUniqueName = "0 - " + rule.name.substr(0, at);
                    }
                }
            }
            // Comes last because it depends on the unique name just set. With "0 - BlurDetection"
            // in place "outoffocus" gets no overlay; with an empty unique name the test on the
            // name would have given it one.
            if (rule.osd.empty() && UsesDefaultOsd(rule.name, rule.deviceUniqueName))
                rule.osd.push_back(DefaultAlarmOsd);
        }
    }
}

} // namespace analytics
} // namespace kalo3
