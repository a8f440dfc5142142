#pragma once
// The host's "Analytics" element (TinyXML): written into the device
// description after the Devices element, read back from the stored
// configuration file at start-up.

#include "events/analytics/AnalyticRules.h"

#include <optional>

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

// One Rule element; keys zero, Kind empty. Throws std::invalid_argument.
SAnalyticRule ReadAnalyticRuleXml(const TiXmlElement& rule);
// One EventMetadata element; empty when it lacks Key or Type or Type is not 1..8.
std::optional<SEventMetadataField> ReadEventMetadataXml(const TiXmlElement& field);

void WriteAnalyticRuleXml(const SAnalyticRule& rule, TiXmlElement& input);
void WriteEventMetadataXml(TiXmlElement& rule, const SEventMetadataField& field);
