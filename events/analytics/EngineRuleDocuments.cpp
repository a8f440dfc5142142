/*
 * Turns the rule document of an object-tracking engine into camera rule records, and a separate
 * classification document into its labels. ParseEngineRules picks the element name and version
 * from the engine kind and hands each element to ParseRule, which checks it against the rules
 * listed in the response and has ParseRuleData read the settings nested in its Data element.
 * Classification parameters leave through the callback, not in the returned record. ParseRule
 * reports a rejected element by throwing, and ParseEngineRules catches that per element so the
 * remaining rules are still read.
 */
#include "events/analytics/EngineRuleDocuments.h"

#include "foundation/util/IntegerText.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <tinyxml2.h>

#include <cstring>

namespace kalo3
{
namespace analytics
{

namespace
{

const char kArgumentMissing[] = "analytic rule argument missing trying to parse object tracking response";
const char kUnsupportedVersion[] = "got unsupported engine id while trying to parse object tracking response";
const char kMissingId[] = "analytic rule element without an id skipped in object tracking response";

// The rule number of an "id" text: its leading decimal number within the
// int range; false when it has none.
bool ReadRuleNumber(const char* text, int& number)
{
    return ReadInteger(text, kLeadingInt32, number);
}

} // namespace

// The settings are an XML document held as text inside the Data element, so they are parsed a
// second time here. Anything unusable gives an element with an empty name, which ParseRule takes
// as the sign of failure.
ClassificationElement ParseRuleData(const tinyxml2::XMLElement* data, int version)
{
    ClassificationElement element;
    if (data == nullptr)
        return element;
    const tinyxml2::XMLNode* first = data->FirstChild();
    const tinyxml2::XMLText* text = first != nullptr ? first->ToText() : nullptr; // CDATA is text too
    if (text == nullptr || text->Value() == nullptr)
        return element;
    tinyxml2::XMLDocument inner(true, tinyxml2::PRESERVE_WHITESPACE);
    if (inner.Parse(text->Value()) != tinyxml2::XML_SUCCESS)
        return element;
    const tinyxml2::XMLElement* root = inner.FirstChildElement();
    if (root == nullptr || std::strcmp(root->Name(), "rule") != 0)
        return element;
    const char* name = root->Attribute("name");
    const char* type = root->Attribute("type");
    // Name and type are taken together or not at all, so a missing type also leaves the name empty
    // and makes ParseRule reject the rule. The strings are copied because the attribute text
    // belongs to inner, which ends with this function.
    if (name != nullptr && type != nullptr)
    {
        element.name = name;
        element.type = type;
    }
    // Version 1 rules yield no parameters, so ParseRule never calls the classification callback
    // for them.
    if (version == 1)
        return element;
    for (const tinyxml2::XMLElement* parameter = root->FirstChildElement("parameter"); parameter != nullptr;
         parameter = parameter->NextSiblingElement())
    {
        const int32_t kind = LookupRuleParameterName(parameter->Attribute("name"));
        const char* value = parameter->GetText();
        // Only non-empty "objectClass" values are kept; other parameter names give kind -1.
        if (kind == 0 && value != nullptr && *value != '\0')
            element.parameters.push_back(SClassificationParameter{value, kind});
    }
    return element;
}

CameraRuleParameters ParseRule(const tinyxml2::XMLElement& rule, int engineId, int version,
                               const SAnalyticsResponse& response, const ClassificationCallback& classifications)
{
    const char* idText = rule.Attribute("id");
    if (idText == nullptr)
        throw std::invalid_argument(kMissingId);
    int ruleNumber = 0;
    if (!ReadRuleNumber(idText, ruleNumber))
        throw RuleNotEnabled();
    // The "no rule" record carries id -1: a rule element numbered -1 must
    // not pass as listed.
    const SAnalyticsRuleInfo& listed = FindEngineRule(response, engineId, ruleNumber);
    // Both tests are needed: the address test catches a failed lookup even when the number sought
    // is -1, which the id comparison alone would let through.
    if (&listed == &response.noRule || listed.id != ruleNumber)
        throw RuleNotEnabled();
    const tinyxml2::XMLElement* data = rule.FirstChildElement("Data");
    if (version > 2)
        throw std::invalid_argument(kUnsupportedVersion);
    ClassificationElement element = ParseRuleData(data, version);
    if (element.name.empty())
        throw std::invalid_argument(kArgumentMissing);
    // The callback may be empty, and its result is not used: a false return does not reject the
    // rule.
    if (!element.parameters.empty() && classifications)
        classifications(engineId, ruleNumber, element);
    RuleTypes type = RuleUnknown;
    // Fails on an empty type or one with a line break. An unknown keyword passes, and the rule is
    // delivered as RuleUnknown.
    if (!ReadRuleTypeText(element.type, type))
        throw boost::bad_lexical_cast();
    // The record keeps the id attribute's text as written, not the number parsed from it.
    return CameraRuleParameters(version == 1 ? EngineObjectTrackingV1 : EngineObjectTrackingV2, type, idText,
                                element.name);
}

std::vector<CameraRuleParameters> ParseEngineRules(const tinyxml2::XMLDocument& document, int engineId,
                                                   EngineIds kind, const SAnalyticsResponse& response,
                                                   const ClassificationCallback& classifications,
                                                   const AnalyticsReplyLog& log)
{
    std::vector<CameraRuleParameters> rules;
    const char* elementName = nullptr;
    int version = 0;
    if (kind == EngineObjectTrackingV1)
    {
        elementName = "ObjectTrackingRuleV1";
        version = 1;
    }
    else if (kind == EngineObjectTrackingV2)
    {
        elementName = "ObjectTrackingRuleV2";
        version = 2;
    }
    else
    {
        NoteReply(log, LogNotice, "Unsupported engine {" + std::to_string(static_cast<int>(kind)) + "}.");
        return rules;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement();
    const tinyxml2::XMLElement* first = root != nullptr ? root->FirstChildElement(elementName) : nullptr;
    // The limit counts accepted rules, since a skipped element adds nothing to the vector.
    for (const tinyxml2::XMLElement* element = first;
         element != nullptr && rules.size() < static_cast<size_t>(kMaxAnalyticsEngineRules);
         element = element->NextSiblingElement())
    {
        // A rule that the response does not list is dropped silently, while other standard
        // exceptions leave a notice in the log. Either way the loop goes on to the next element.
        try
        {
            rules.push_back(ParseRule(*element, engineId, version, response, classifications));
        }
        catch (const RuleNotEnabled&)
        {
        }
        catch (const std::exception& e)
        {
            NoteReply(log, LogNotice, e.what());
        }
    }
    return rules;
}

// Labels come back in document order, copied out of the local document. A null text, a parse error
// or a missing Classifications element gives an empty list, so callers cannot tell these cases
// apart. The length bounds the parse, so the text need not end in a null character.
std::vector<std::string> ParseClassificationLabels(const char* text, unsigned length)
{
    std::vector<std::string> labels;
    if (text == nullptr)
        return labels;
    tinyxml2::XMLDocument document;
    if (document.Parse(text, length) != tinyxml2::XML_SUCCESS)
        return labels;
    const tinyxml2::XMLElement* root = document.FirstChildElement();
    const tinyxml2::XMLElement* list = root != nullptr ? root->FirstChildElement("Classifications") : nullptr;
    for (const tinyxml2::XMLElement* item = list != nullptr ? list->FirstChildElement("Classification") : nullptr;
         item != nullptr; item = item->NextSiblingElement("Classification"))
    {
        // Items without a Label are skipped, so an index into the result need not match the item's
        // position in the document.
        if (const char* label = item->Attribute("Label"))
            labels.push_back(label);
    }
    return labels;
}

} // namespace analytics
} // namespace kalo3
