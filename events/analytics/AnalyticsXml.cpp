/*
 * Converts an analytics document between memory and TinyXML elements nested as Analytics, Device,
 * Input and Rule. Writing goes through GroupAnalyticRules, whose callbacks open a Device or Input
 * element when a rule's key changes, so the rules must arrive sorted. Reading walks the same
 * nesting, skips a container whose required numbers are missing or out of range, and rebuilds each
 * rule's two keys from the surrounding elements, because a Rule element carries only its own ID.
 * The OSD and Input attribute lists also serve the tinyxml2 writer, so a change to them shows in
 * both outputs.
 */
#include "events/analytics/AnalyticsXml.h"

#include "foundation/util/StringUtil.h"
#include "foundation/util/IntegerText.h"

#include <tinyxml.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace
{
const char* const kInvalidRule = "Invalid analytic rule element";
const char* const kInvalidOsd = "Invalid analytic rule OSD elemet";

// A counted number: StringToNumber into 64 bits, then the range test.
bool ReadCounted(const TiXmlElement& element, const char* name, long long low, long long high,
                 long long& out)
{
    return ReadIntegerAttribute(&element, name, LeadingIntegerRules(low, high), out);
}

// An integer attribute the way "%d" reads one: leading blanks, a sign and
// digits, text after the digits ignored. A value beyond 32 bits is refused
// (sscanf would wrap or clamp it depending on the platform).
bool QueryInt(const TiXmlElement& element, const char* name, int& out)
{
    long long value = 0;
    if (!ReadCounted(element, name, std::numeric_limits<int32_t>::min(),
                     std::numeric_limits<int32_t>::max(), value))
        return false;
    // Written only on success, so a refused attribute leaves the caller's value as it was. The
    // range test above makes the narrowing lossless.
    out = static_cast<int>(value);
    return true;
}

void SetInt(TiXmlElement& element, const char* name, long long value)
{
    // std::to_string writes plain decimal digits whatever the locale.
    element.SetAttribute(name, std::to_string(value));
}

void SetFlag(TiXmlElement& element, const char* name, bool value)
{
    element.SetAttribute(name, value ? "1" : "0");
}

// The parent takes ownership of the new element, so nobody here deletes it; the returned pointer
// lives as long as the parent's tree.
TiXmlElement* AppendElement(TiXmlNode& parent, const char* name)
{
    return parent.LinkEndChild(new TiXmlElement(name))->ToElement();
}
} // namespace

void WriteEventMetadataXml(TiXmlElement& rule, const SEventMetadataField& field)
{
    TiXmlElement* element = AppendElement(rule, "EventMetadata");
    element->SetAttribute("Key", field.key);
    element->SetAttribute("Friendly", field.friendly);
    SetInt(*element, "Type", field.type);
}

void WriteAnalyticRuleXml(const SAnalyticRule& rule, TiXmlElement& input)
{
    TiXmlElement* element = AppendElement(input, "Rule");
    // An id of 8 marks a rule whose real number sits in its key, as ReadAnalyticsXml stores it: a
    // Rule read with ID 5 gets id 8 and Sub 5, and is written with ID 5 again.
    SetInt(*element, "ID", rule.id != 8 ? rule.id : rule.key.Sub());
    element->SetAttribute("Name", rule.name);
    if (!rule.deviceUniqueName.empty())
        element->SetAttribute("DeviceUniqueName", rule.deviceUniqueName);
    // Without metadata fields both flags are left out, and ReadAnalyticRuleXml takes a missing
    // flag as false.
    if (!rule.eventMetadata.empty())
    {
        SetFlag(*element, "EnableEventMeta", rule.enableEventMeta);
        SetFlag(*element, "MetadataOnly", rule.metadataOnly);
    }
    for (const auto& field : rule.eventMetadata)
        WriteEventMetadataXml(*element, field);
    for (const auto& osd : rule.osd)
    {
        TiXmlElement* style = AppendElement(*element, "OSD");
        for (const auto& attribute : AnalyticOsdAttributes(osd))
            SetInt(*style, attribute.first, attribute.second);
    }
}

// ReadAnalyticOsdXml demands these same five names, so a name changed here must change there too,
// or the next read throws.
std::vector<std::pair<const char*, long long>> AnalyticOsdAttributes(const SAnalyticOsd& osd)
{
    return {{"ID", osd.id},
            {"BackgroundOpacity", osd.backgroundOpacity},
            {"BackgroundColor", osd.backgroundColor},
            {"BorderOpacity", osd.borderOpacity},
            {"BorderColor", osd.borderColor}};
}

std::vector<std::pair<const char*, long long>> AnalyticInputAttributes(const SAnalyticRule& first)
{
    // Widening before the shift keeps high bits that a 32-bit shift would drop; plugin key 3 gives
    // 196608. The reader only tests DevicesID for zero and takes the plugin key from the Analytics
    // ID instead.
    return {{"Number", first.key.Input()},
            {"DevicesID", static_cast<long long>(first.source.PluginKey()) << 16},
            {"DeviceNumber", first.source.Device()},
            {"InputNumber", first.source.Input()},
            {"ContextNumber", first.source.Sub()}};
}

void WriteAnalyticsXml(TiXmlNode& parent, const SAnalyticsDocument& document)
{
    TiXmlElement* analytics = AppendElement(parent, "Analytics");
    SetInt(*analytics, "ID", document.id);
    TiXmlElement* device = nullptr;
    TiXmlElement* input = nullptr;
    // The callbacks run in the order device, input, rule, so both pointers are set before they are
    // used. Rules at device/input 1/0, 1/0, 1/1 and 2/0 give Device 1 with Inputs 0 and 1, then
    // Device 2 with Input 0.
    GroupAnalyticRules(
        document.rules,
        [&](uint32_t number) {
            device = AppendElement(*analytics, "Device");
            SetInt(*device, "Number", number);
        },
        [&](const SAnalyticRule& first) {
            // Only the first rule's source reaches the file, and on reading every rule of the
            // Input gets that source, so rules of one group should share it.
            input = AppendElement(*device, "Input");
            for (const auto& attribute : AnalyticInputAttributes(first))
                SetInt(*input, attribute.first, attribute.second);
        },
        [&](const SAnalyticRule& rule) { WriteAnalyticRuleXml(rule, *input); });
}

void WriteAnalyticsXml(TiXmlNode* parent, const SAnalyticsDocument& document)
{
    if (parent != nullptr)
        WriteAnalyticsXml(*parent, document);
}

std::optional<SEventMetadataField> ReadEventMetadataXml(const TiXmlElement& field)
{
    const char* key = field.Attribute("Key");
    if (key == nullptr || field.Attribute("Type") == nullptr)
        return std::nullopt;
    long long type = 0;
    // A Type outside 1 to 8 drops just this field; the rule around it is still read.
    if (!ReadCounted(field, "Type", 1, 8, type))
        return std::nullopt;
    const char* friendly = field.Attribute("Friendly");
    return SEventMetadataField(key, friendly ? friendly : "", static_cast<int32_t>(type));
}

std::vector<SAnalyticOsd> ReadAnalyticOsdXml(const TiXmlElement& rule)
{
    std::vector<SAnalyticOsd> styles;
    for (const TiXmlElement* osd = rule.FirstChildElement("OSD"); osd != nullptr;
         osd = osd->NextSiblingElement("OSD"))
    {
        SAnalyticOsd style;
        // Nothing here or in ReadAnalyticsXml catches this exception, so one incomplete style ends
        // the read of the whole document.
        if (!QueryInt(*osd, "ID", style.id) || !QueryInt(*osd, "BackgroundOpacity", style.backgroundOpacity) ||
            !QueryInt(*osd, "BackgroundColor", style.backgroundColor) ||
            !QueryInt(*osd, "BorderOpacity", style.borderOpacity) ||
            !QueryInt(*osd, "BorderColor", style.borderColor))
            throw std::invalid_argument(kInvalidOsd);
        styles.push_back(style);
    }
    return styles;
}

// Leaves both keys for the caller to fill, since they depend on the enclosing Device and Input
// elements.
SAnalyticRule ReadAnalyticRuleXml(const TiXmlElement& rule)
{
    int id = 0;
    const char* name = rule.Attribute("Name");
    if (!QueryInt(rule, "ID", id) || name == nullptr)
        throw std::invalid_argument(kInvalidRule);

    int flag = 0;
    // Only the number 1 switches a flag on; a missing attribute, unreadable text or another number
    // means false.
    const bool enableEventMeta = QueryInt(rule, "EnableEventMeta", flag) && flag == 1;
    flag = 0;
    const bool metadataOnly = QueryInt(rule, "MetadataOnly", flag) && flag == 1;

    std::vector<SAnalyticOsd> styles = ReadAnalyticOsdXml(rule);
    std::vector<SEventMetadataField> fields;
    for (const TiXmlElement* field = rule.FirstChildElement("EventMetadata"); field != nullptr;
         field = field->NextSiblingElement("EventMetadata"))
    {
        if (auto read = ReadEventMetadataXml(*field))
            fields.push_back(std::move(*read));
    }

    const char* uniqueName = rule.Attribute("DeviceUniqueName");
    return SAnalyticRule(id, name, std::string(), enableEventMeta, std::move(fields), std::move(styles),
                         metadataOnly, uniqueName ? uniqueName : "");
}

SAnalyticsDocument ReadAnalyticsXml(const TiXmlNode& parent)
{
    SAnalyticsDocument document;
    const TiXmlElement* analytics = parent.FirstChildElement("Analytics");
    if (analytics == nullptr)
        return document;
    long long id = 0;
    // Without a usable ID there is no plugin key to build rule keys from, so the document stays
    // empty.
    if (!ReadCounted(*analytics, "ID", 0, std::numeric_limits<uint32_t>::max(), id) || id == 0)
        return document;
    const uint32_t pluginKey = AnalyticPluginKey(static_cast<uint32_t>(id));
    document.id = static_cast<uint32_t>(id);
    // Keys hold host device and input: one check over the whole element
    // catches rules of one input spread over repeated Input elements too.
    CRuleKeyCollisionCheck collisions;

    for (const TiXmlElement* device = analytics->FirstChildElement("Device"); device != nullptr;
         device = device->NextSiblingElement("Device"))
    {
        long long deviceNumber = 0;
        // A Device without a number from 1 to 255 is passed over together with all its Inputs.
        if (!ReadCounted(*device, "Number", 1, 255, deviceNumber))
            continue;
        for (const TiXmlElement* input = device->FirstChildElement("Input"); input != nullptr;
             input = input->NextSiblingElement("Input"))
        {
            long long number = -1;
            long long devicesId = 0;
            long long sourceDevice = 0;
            long long sourceInput = -1;
            long long sourceContext = 0;
            const bool hasNumber = ReadCounted(*input, "Number", 0, 255, number);
            if (!ReadCounted(*input, "DevicesID", 0, std::numeric_limits<uint32_t>::max(), devicesId))
                devicesId = 0;
            if (!ReadCounted(*input, "DeviceNumber", 0, 255, sourceDevice))
                sourceDevice = 0;
            const bool hasSourceInput = ReadCounted(*input, "InputNumber", 0, 255, sourceInput);
            // The context number is the one optional value here: 0 is a usable default, while a 0
            // for DevicesID or DeviceNumber makes the test below skip the Input.
            if (!ReadCounted(*input, "ContextNumber", 0, 255, sourceContext))
                sourceContext = 0;
            if (devicesId == 0 || sourceDevice < 1 || !hasNumber || !hasSourceInput || number > 15 ||
                sourceInput > 15)
                continue;

            // Added before the rules are looked at, so an Input without a single Rule still has
            // its key in the list.
            document.keys.emplace_back(static_cast<uint32_t>(number), static_cast<uint32_t>(deviceNumber),
                                       pluginKey, 0);
            for (const TiXmlElement* rule = input->FirstChildElement("Rule"); rule != nullptr;
                 rule = rule->NextSiblingElement("Rule"))
            {
                long long ruleId = 0;
                // ID 8 is reserved as the marker set below. A number outside 0 to 255 is skipped
                // here, before ReadAnalyticRuleXml could throw on it.
                if (!ReadCounted(*rule, "ID", 0, 255, ruleId) || ruleId == 8)
                    continue;
                SAnalyticRule read = ReadAnalyticRuleXml(*rule);
                read.id = 8;
                // The key keeps the ID modulo 16, so IDs 4 and 20 of one input both end up with
                // Sub 4. That is why the collision check below is given the full ID beside the
                // packed key.
                read.key = SAnalyticInputKey(static_cast<uint32_t>(number), static_cast<uint32_t>(deviceNumber),
                                             pluginKey, static_cast<uint32_t>(ruleId) % 16u);
                read.source = SAnalyticInputKey(static_cast<uint32_t>(sourceInput),
                                                static_cast<uint32_t>(sourceDevice), pluginKey,
                                                static_cast<uint32_t>(sourceContext) % 16u);
                collisions.Note(read.key.Packed(), ruleId);
                document.rules.push_back(std::move(read));
            }
        }
    }
    return document;
}

SAnalyticsDocument ReadAnalyticsXml(const TiXmlNode* parent)
{
    if (parent == nullptr)
        return SAnalyticsDocument();
    return ReadAnalyticsXml(*parent);
}
