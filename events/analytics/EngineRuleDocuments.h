#pragma once
// An object-tracking engine's rule document (analytics.cgi): its rule
// elements become camera rule records, one per rule that the camera's
// configuration reply listed as enabled, and each rule's object
// classification settings go to the classification callback. A rule that
// cannot be read is left out on its own.

#include "events/analytics/AnalyticsResponse.h"
#include "events/analytics/CameraRules.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tinyxml2
{
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace kalo3
{
namespace analytics
{

// A rule element whose number the configuration reply did not list as
// enabled for the engine.
class RuleNotEnabled : public std::logic_error
{
public:
    RuleNotEnabled() : std::logic_error("analytic rule not enabled") {}
};

// The rules of engine engineId (its id on the camera) of kind 2
// ("ObjectTrackingRuleV1" elements) or 4 ("ObjectTrackingRuleV2"): the
// first such child of the root and every following sibling element. At most
// kMaxAnalyticsEngineRules rules are returned. Failures are logged through
// log (level 50) and skip their element; a disabled rule is skipped without a
// word.
std::vector<CameraRuleParameters> ParseEngineRules(const tinyxml2::XMLDocument& document, int engineId,
                                                   EngineIds kind, const SAnalyticsResponse& response,
                                                   const ClassificationCallback& classifications,
                                                   const AnalyticsReplyLog& log);
// One rule element (version 1 or 2); throws RuleNotEnabled, or
// std::invalid_argument / a conversion error for an element it cannot read
// (one without an "id" among them).
CameraRuleParameters ParseRule(const tinyxml2::XMLElement& rule, int engineId, int version,
                               const SAnalyticsResponse& response, const ClassificationCallback& classifications);
// The rule element's inner document (the text of its "Data" child): the
// "rule" root's name and type and, for version 2, its objectClass
// parameters. Anything missing or not XML gives an empty element.
ClassificationElement ParseRuleData(const tinyxml2::XMLElement* data, int version);
// The "Label" attributes of Classifications/Classification elements under a
// document's first element; empty when the text is not XML.
std::vector<std::string> ParseClassificationLabels(const char* text, unsigned length);

} // namespace analytics
} // namespace kalo3
