#pragma once
// The host's "Analytics" element (TinyXML): written into the device
// description after the Devices element, read back from the stored
// configuration file at start-up.

#include "events/analytics/AnalyticRules.h"

#include <optional>
#include <utility>
#include <vector>

class TiXmlNode;
class TiXmlElement;

// Appends "Analytics" with "ID" = document.id and the Device > Input > Rule
// elements of document.rules, which must already be in AnalyticRuleLess order.
void WriteAnalyticsXml(TiXmlNode& parent, const SAnalyticsDocument& document);
void WriteAnalyticsXml(TiXmlNode* parent, const SAnalyticsDocument& document); // null: nothing

// Reads the first child element "Analytics" of parent. A bad Rule or OSD
// element throws std::invalid_argument ("Invalid analytic rule element",
// "Invalid analytic rule OSD elemet"); every other fault skips its element.
SAnalyticsDocument ReadAnalyticsXml(const TiXmlNode& parent);
SAnalyticsDocument ReadAnalyticsXml(const TiXmlNode* parent); // null: empty document

// The OSD children of a Rule element, in order. An OSD element without all
// five integer attributes (AnalyticOsdAttributes) throws
// std::invalid_argument ("Invalid analytic rule OSD elemet"); so does a
// value beyond 32 bits.
std::vector<SAnalyticOsd> ReadAnalyticOsdXml(const TiXmlElement& rule);
// One Rule element; keys zero, Kind empty. Throws std::invalid_argument.
SAnalyticRule ReadAnalyticRuleXml(const TiXmlElement& rule);
// One EventMetadata element; empty when it lacks Key or Type or Type is not 1..8.
std::optional<SEventMetadataField> ReadEventMetadataXml(const TiXmlElement& field);

void WriteAnalyticRuleXml(const SAnalyticRule& rule, TiXmlElement& input);
void WriteEventMetadataXml(TiXmlElement& rule, const SEventMetadataField& field);

// The Analytics element's grouping of rules (already in AnalyticRuleLess
// order): newDevice(device number) when a rule's Key device differs from the
// current group's, newInput(rule) for the first rule of each (device, input)
// group, rule(rule) for every rule.
template <typename D, typename I, typename R>
void GroupAnalyticRules(const std::vector<SAnalyticRule>& rules, D newDevice, I newInput, R rule)
{
    bool haveDevice = false;
    bool haveInput = false;
    uint32_t deviceNumber = 0;
    uint32_t inputNumber = 0;
    for (const SAnalyticRule& each : rules)
    {
        const uint32_t ruleDevice = each.key.Device();
        const uint32_t ruleInput = each.key.Input();
        const bool sameDevice = haveDevice && ruleDevice == deviceNumber;
        if (!sameDevice || !haveInput || ruleInput != inputNumber)
        {
            if (!sameDevice)
            {
                newDevice(ruleDevice);
                haveDevice = true;
                deviceNumber = ruleDevice;
            }
            newInput(each);
            haveInput = true;
            inputNumber = ruleInput;
        }
        rule(each);
    }
}

// The attributes of an OSD element, in order: ID, BackgroundOpacity,
// BackgroundColor, BorderOpacity, BorderColor.
std::vector<std::pair<const char*, long long>> AnalyticOsdAttributes(const SAnalyticOsd& osd);

// The attributes of an Input element, in order, from the first rule of its
// group: Number, DevicesID, DeviceNumber, InputNumber, ContextNumber.
std::vector<std::pair<const char*, long long>> AnalyticInputAttributes(const SAnalyticRule& first);
