// The Analytics element of the stored configuration: whatever the reader
// accepts, writing it (in rule order) and reading it back gives the same
// rules, apart from what the element's format cannot carry:
//  - a rule number of 8 is written as ID 8, which the reader skips;
//  - with a plug-in key of 0 every Input is written with DevicesID 0, which
//    the reader skips;
//  - EnableEventMeta and MetadataOnly are written only for rules with
//    EventMetadata fields;
//  - an Input element carries the camera source of the first rule written
//    into it.
// From then on the round trip is exact: a second write and read changes
// nothing, and both writes give the same text (in the stored form). The form
// the host receives keeps XML 1.0's character rules.
#include "events/analytics/AnalyticsXml.h"
#include "plugin/host/XmlWriter.h"
#include "tests/support/XmlCheck.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

bool SameRule(const SAnalyticRule& a, const SAnalyticRule& b)
{
    return a.id == b.id && a.name == b.name && a.kind == b.kind && a.enableEventMeta == b.enableEventMeta &&
           a.eventMetadata == b.eventMetadata && a.osd == b.osd && a.metadataOnly == b.metadataOnly &&
           a.key == b.key && a.source == b.source && a.deviceUniqueName == b.deviceUniqueName;
}

bool SameRules(const std::vector<SAnalyticRule>& a, const std::vector<SAnalyticRule>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        if (!SameRule(a[i], b[i]))
            return false;
    }
    return true;
}

// Writes the document (rules put in rule order first) under an "Orvedo" root
// and returns the printed text.
std::string WriteText(SAnalyticsDocument& document)
{
    std::stable_sort(document.rules.begin(), document.rules.end(), AnalyticRuleLess);
    TiXmlDocument xml;
    TiXmlElement* root = xml.LinkEndChild(new TiXmlElement("Orvedo"))->ToElement();
    WriteAnalyticsXml(*root, document);
    // What the host receives keeps XML 1.0's character rules whatever the
    // rule names hold.
    const std::string sent = PrintXml(xml);
    const std::string fault = xmlcheck::Xml10CharacterFault(sent);
    if (!fault.empty())
        std::fprintf(stderr, "%s: %s\n", fault.c_str(), sent.c_str());
    Check(fault.empty(), "the host form is not XML 1.0");
    return PrintXmlStored(xml);
}

SAnalyticsDocument ReadText(const std::string& text, bool& parsed)
{
    TiXmlDocument xml;
    xml.Parse(text.c_str());
    const TiXmlElement* root = xml.RootElement();
    parsed = !xml.Error() && root != nullptr;
    return parsed ? ReadAnalyticsXml(*root) : SAnalyticsDocument();
}

// What a write and read of the sorted rules must give back.
std::vector<SAnalyticRule> Expected(const SAnalyticsDocument& sorted)
{
    std::vector<SAnalyticRule> expected;
    if (AnalyticPluginKey(sorted.id) == 0)
        return expected;
    bool haveGroup = false;
    uint32_t groupDevice = 0;
    uint32_t groupInput = 0;
    SAnalyticInputKey groupSource;
    for (const SAnalyticRule& rule : sorted.rules)
    {
        if (!haveGroup || rule.key.Device() != groupDevice || rule.key.Input() != groupInput)
        {
            haveGroup = true;
            groupDevice = rule.key.Device();
            groupInput = rule.key.Input();
            groupSource = rule.source;
        }
        if (rule.key.Sub() == 8)
            continue;
        SAnalyticRule copy = rule;
        copy.source = groupSource;
        if (copy.eventMetadata.empty())
        {
            copy.enableEventMeta = false;
            copy.metadataOnly = false;
        }
        expected.push_back(copy);
    }
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    SAnalyticsDocument first;
    try
    {
        bool parsed = false;
        first = ReadText(input, parsed);
        if (!parsed)
            return 0;
    }
    catch (const std::invalid_argument&)
    {
        return 0; // a bad Rule or OSD element refuses the whole element
    }

    // What the reader hands out is always in range.
    Check(first.id != 0 || (first.keys.empty() && first.rules.empty()), "ID 0 reads as empty");
    for (const SAnalyticInputKey& key : first.keys)
    {
        Check(key.Sub() == 0 && key.Input() <= 15 && key.Device() >= 1, "input key fields");
        Check(key.PluginKey() == AnalyticPluginKey(first.id), "input key plug-in key");
    }
    for (const SAnalyticRule& rule : first.rules)
    {
        Check(rule.id == 8 && rule.kind.empty(), "rule ID and kind");
        Check(rule.key.Input() <= 15 && rule.key.Device() >= 1, "rule key fields");
        Check(rule.source.Input() <= 15 && rule.source.Device() >= 1, "rule source fields");
        Check(rule.key.PluginKey() == AnalyticPluginKey(first.id) &&
                  rule.source.PluginKey() == AnalyticPluginKey(first.id),
              "rule plug-in keys");
        for (const SEventMetadataField& field : rule.eventMetadata)
            Check(field.type >= 1 && field.type <= 8, "metadata type");
    }

    const std::string firstText = WriteText(first); // sorts first.rules
    const std::vector<SAnalyticRule> expected = Expected(first);

    bool parsed = false;
    SAnalyticsDocument second;
    try
    {
        second = ReadText(firstText, parsed);
    }
    catch (const std::invalid_argument&)
    {
        Check(false, "written element reads back without error");
    }
    Check(parsed, "written document parses");
    Check(second.id == first.id, "document ID");
    Check(SameRules(second.rules, expected), "rules survive write and read");

    const std::string secondText = WriteText(second);
    SAnalyticsDocument third;
    try
    {
        third = ReadText(secondText, parsed);
    }
    catch (const std::invalid_argument&)
    {
        Check(false, "rewritten element reads back without error");
    }
    Check(parsed && third.id == second.id, "rewritten document ID");
    Check(SameRules(third.rules, second.rules), "second round trip is exact");
    Check(WriteText(third) == secondText, "written text is stable");
    return 0;
}
