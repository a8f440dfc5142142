// The tinyxml2 form of the analytics and device documents
// (events/analytics/AnalyticsXml2.h) read from any text: every Rule and
// Device element among the first elements of the document, and every
// Analytics element under the document or one of those elements, is read,
// written and read again.
//
// Invariants: a rule read back from the rule written is the same rule, but
// for a rule number of 8, written as the key's sub-number (what the reader
// hands out has no dash in its name or kind, so the split holds);
// a device read back from either device form is the same device, password
// apart, and neither form writes a password; the extended analytics
// document and both device forms, once read, write the same text when read
// back and written again; the readers hand out no more entries than the
// input has elements.

#include <tinyxml2.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "events/analytics/AnalyticsXml2.h"
#include "fuzz_support.h"

namespace
{

using fuzzsupport::Check;

constexpr int kMaxElements = 64;

std::string Print(const tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    return printer.CStr();
}

std::size_t Children(const tinyxml2::XMLElement& element, const char* name)
{
    std::size_t n = 0;
    for (const tinyxml2::XMLElement* e = element.FirstChildElement(name); e; e = e->NextSiblingElement(name))
        ++n;
    return n;
}

void CheckRule(const tinyxml2::XMLElement& element)
{
    const SAnalyticRule first = ReadAnalyticRuleXml2(element);
    Check(first.name.find('-') == std::string::npos && first.kind.find('-') == std::string::npos,
          "rule name or kind with a dash");
    Check(first.osd.size() <= Children(element, "OSD"), "more OSD styles than OSD elements");
    Check(first.eventMetadata.size() <= Children(element, "EventMetadata"),
          "more metadata fields than EventMetadata elements");
    tinyxml2::XMLDocument written;
    WriteAnalyticRuleXml2(written, first);
    Check(written.RootElement() != nullptr, "rule not written");
    // The one thing the form cannot carry: rule number 8 is written as the
    // key's sub-number.
    SAnalyticRule expected = first;
    if (expected.id == 8)
        expected.id = static_cast<int32_t>(expected.key.Sub());
    Check(SameAnalyticRule(ReadAnalyticRuleXml2(*written.RootElement()), expected),
          "rule changes in a write and read", Print(written));
}

void CheckSetup(const tinyxml2::XMLNode& parent)
{
    const SAnalyticsSetup first = ReadAnalyticsSetupXml(parent);
    Check(first.UseClassification <= 2, "UseClassification beyond 2");
    const tinyxml2::XMLElement* analytics = parent.FirstChildElement("Analytics");
    if (analytics != nullptr)
    {
        Check(first.classifications.size() <= Children(*analytics, "Classification"),
              "more classifications than Classification elements");
        Check(first.devices.size() <= Children(*analytics, "Device"), "more devices than Device elements");
    }
    tinyxml2::XMLDocument once;
    WriteAnalyticsSetupXml(once, first);
    tinyxml2::XMLDocument twice;
    WriteAnalyticsSetupXml(twice, ReadAnalyticsSetupXml(once));
    Check(Print(once) == Print(twice), "extended analytics document changes when read back and written again",
          Print(once));
}

void CheckDevice(const tinyxml2::XMLElement& element)
{
    const SDeviceDescription first = ReadDeviceDescriptionXml(element);
    SDeviceDescription expected = first;
    expected.credentials.password.clear();
    for (bool withVideo : {false, true})
    {
        tinyxml2::XMLDocument once;
        if (withVideo)
            WriteDeviceWithVideoXml(once, first);
        else
            WriteDeviceDescriptionXml(once, first);
        const tinyxml2::XMLElement* written = once.RootElement();
        Check(written != nullptr, "device not written");
        Check(written->Attribute("password") == nullptr && written->Attribute("Password") == nullptr,
              "device written with its password");
        const SDeviceDescription second = ReadDeviceDescriptionXml(*written);
        Check(second == expected, "device changes in a write and read", Print(once));
        tinyxml2::XMLDocument twice;
        if (withVideo)
            WriteDeviceWithVideoXml(twice, second);
        else
            WriteDeviceDescriptionXml(twice, second);
        Check(Print(once) == Print(twice), "device text changes when read back and written again", Print(once));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tinyxml2::XMLDocument document;
    if (document.Parse(reinterpret_cast<const char*>(data), size) != tinyxml2::XML_SUCCESS)
        return 0;
    CheckSetup(document);
    // The root and the elements below it, depth first, the first few only.
    int seen = 0;
    const tinyxml2::XMLElement* element = document.RootElement();
    while (element != nullptr && seen++ < kMaxElements)
    {
        const std::string name = element->Name() != nullptr ? element->Name() : "";
        if (name == "Rule")
            CheckRule(*element);
        else if (name == "Device")
            CheckDevice(*element);
        if (element->FirstChildElement("Analytics") != nullptr)
            CheckSetup(*element);
        // Next: the first child, else the next sibling of this element or of
        // the nearest ancestor that has one.
        const tinyxml2::XMLElement* next = element->FirstChildElement();
        while (next == nullptr && element != nullptr)
        {
            next = element->NextSiblingElement();
            const tinyxml2::XMLNode* up = element->Parent();
            element = up != nullptr ? up->ToElement() : nullptr;
        }
        element = next;
    }
    return 0;
}
