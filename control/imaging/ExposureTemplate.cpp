/*
 * Writes and reads the exposure profile templates in TinyXML elements. The device-wide template
 * comes back as a new heap element, the per-input one is appended to the caller's element, and the
 * host's selection is read from the same nesting of Template and Property. The two split functions
 * cut list text into its non-empty pieces.
 */
#include "control/imaging/ExposureTemplate.h"

#include "foundation/util/StringUtil.h"

#include <tinyxml.h>

TiXmlElement* BuildExposureTemplate()
{
    TiXmlElement* element = new TiXmlElement("Template");
    element->SetAttribute("ID", "1");
    element->SetAttribute("Name", "ExposureTemplate");
    TiXmlElement property("Property");
    property.SetAttribute("Name", "ExposureProfiles");
    property.SetAttribute("Type", "2");
    element->InsertEndChild(property);
    return element;
}

void AddExposureTemplateOptions(TiXmlElement* element, const std::vector<std::string>& modes,
                                const std::string& current)
{
    if (element == nullptr || modes.empty())
        return;
    TiXmlElement property("Property");
    property.SetAttribute("Name", "ExposureProfiles");
    for (const std::string& mode : modes)
    {
        TiXmlElement option("Option");
        option.SetAttribute("Value", mode);
        property.InsertEndChild(option);
    }
    // InsertEndChild stores a copy, so the property must be complete before it goes into templ,
    // and templ before it goes into element.
    property.SetAttribute("Default", modes.front());
    property.SetAttribute("Value", current);
    TiXmlElement templ("Template");
    templ.SetAttribute("ID", "1");
    templ.InsertEndChild(property);
    element->InsertEndChild(templ);
}

std::string GetSelectedExposureProfile(const TiXmlElement* element)
{
    if (element == nullptr)
        return std::string();
    for (const TiXmlElement* templ = element->FirstChildElement("Template"); templ != nullptr;
         templ = templ->NextSiblingElement("Template"))
    {
        int id = 0;
        if (templ->QueryIntAttribute("ID", &id) != TIXML_SUCCESS || id != 1)
            continue;
        // The first Template with ID 1 settles the result; if it lacks a Property or a Value,
        // later siblings are not tried.
        const TiXmlElement* property = templ->FirstChildElement("Property");
        if (property == nullptr)
            return std::string();
        const char* value = property->Attribute("Value");
        return value == nullptr ? std::string() : std::string(value);
    }
    return std::string();
}

std::vector<std::string> SplitValidList(const std::string& text)
{
    return SplitOnAny(text, "|[],.\"");
}

std::vector<std::string> SplitExposureModes(const std::string& text)
{
    return SplitValidList(text);
}
