/*
 * Turns the values reported by the plug-in object and its devices into TinyXML trees and hands
 * them to SendXmlDocument. The module announcement is one small tree built in a single step. The
 * device description grows in a fixed order: StartDevicesDocument makes the root and the Devices
 * element, the devices append to that element, and FinishDevicesDocument adds the sorted analytic
 * rules behind it. No state is kept between calls, since the tree lives in the caller's document.
 */
#include "plugin/DescriptionDocuments.h"

#include "events/analytics/AnalyticRules.h"
#include "events/analytics/AnalyticsXml.h"
#include "plugin/host/HostBoundary.h"
#include "plugin/host/HostRecords.h"
#include "plugin/ipDevice.h"
#include "plugin/ipPluginInstance.h"

#include <tinyxml.h>

#include <algorithm>
#include <string>

const char* const kModuleVersionText = "23.09.9.0";

namespace
{
// Largest device count the host is told; device numbers stop at 255.
constexpr int kMaxDevices = 255;

// Going through text keeps large values positive: 4294967295 passed as an int would come out as
// -1.
void SetUnsigned(TiXmlElement& element, const char* name, uint32_t value)
{
    // Plain decimal digits whatever the locale.
    element.SetAttribute(name, std::to_string(value));
}

void SetText(TiXmlElement& element, const char* name, const char* value)
{
    // A null text becomes an empty value, so the attribute is still present.
    element.SetAttribute(name, value != nullptr ? value : "");
}

// Declaration without attributes ("<?xml ?>") and the root with Delta 0.
TiXmlElement* StartDocument(TiXmlDocument& document)
{
    // Clearing deletes the nodes of an earlier build, so element pointers taken from this document
    // before are dead afterwards.
    document.Clear();
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = document.LinkEndChild(new TiXmlElement("Orvedo"))->ToElement();
    root->SetAttribute("Delta", 0);
    return root;
}
} // namespace

std::string FormatHttpConfigOptions(int defaultHttpConfig)
{
    if (defaultHttpConfig < 1)
        return std::string();
    std::string text = std::to_string(defaultHttpConfig);
    for (int n = 1; n <= 3; ++n)
    {
        // For 3 the text grows from "3" to "3,1" to "3,1,2", and the last pass adds nothing
        // because 3 already leads.
        if (n != defaultHttpConfig)
            text += "," + std::to_string(n);
    }
    return text;
}

void BuildModulesDocument(TiXmlDocument& document, ipPluginInstance& plugin)
{
    TiXmlElement* root = StartDocument(document);
    TiXmlElement* modules = root->LinkEndChild(new TiXmlElement("Modules"))->ToElement();
    TiXmlElement* module = modules->LinkEndChild(new TiXmlElement("Module"))->ToElement();
    SetText(*module, "Name", plugin.GetModuleName());
    SetUnsigned(*module, "ID", plugin.GetPluginId());
    SetText(*module, "Version", kModuleVersionText);
}

void SendModules(ipPluginInstance& plugin)
{
    TiXmlDocument document;
    BuildModulesDocument(document, plugin);
    SendXmlDocument(document, HostCommandDescriptionDocument);
}

// The document owns the returned element; the pointer holds only until the document is cleared or
// destroyed.
TiXmlElement* StartDevicesDocument(TiXmlDocument& document, ipPluginInstance& plugin)
{
    TiXmlElement* root = StartDocument(document);
    TiXmlElement* element = root->LinkEndChild(new TiXmlElement("Devices"))->ToElement();
    const uint32_t pluginId = plugin.GetPluginId();
    SetUnsigned(*element, "ID", pluginId);
    SetText(*element, "Description", plugin.GetDescription());
    element->SetAttribute("MaxDevices", kMaxDevices);
    SetText(*element, "DefaultUsername", plugin.GetDefaultUsername());
    SetText(*element, "DefaultPassword", plugin.GetDefaultPassword());
    const std::string httpConfig = FormatHttpConfigOptions(plugin.GetDefaultHttpConfig());
    if (!httpConfig.empty())
        element->SetAttribute("HttpConfigOptions", httpConfig);
    if (plugin.SupportsMetadata())
        element->SetAttribute("SupportsMetadata", 1);
    if (plugin.UsesSecondsPerConnect())
        element->SetAttribute("SecondsPerConnect", std::to_string(plugin.GetSecondsPerConnect()));
    const uint32_t port = plugin.GetDefaultPort();
    // Port 0 leaves the attribute out instead of announcing a zero.
    if (port != 0)
        SetUnsigned(*element, "DefaultPort", port);

    // The OEM count is asked afresh before every entry.
    for (uint32_t i = 0; i < plugin.GetOemCount(); ++i)
    {
        TiXmlElement* oem = element->LinkEndChild(new TiXmlElement("OEM"))->ToElement();
        SetText(*oem, "Description", plugin.GetOemDescription(i));
        SetText(*oem, "DefaultUsername", plugin.GetOemUsername(i));
        SetText(*oem, "DefaultPassword", plugin.GetOemPassword(i));
    }
    return element;
}

void FinishDevicesDocument(TiXmlDocument& document, ipPluginInstance& plugin, ipDevice* const* devices,
                           std::size_t count)
{
    SAnalyticsDocument analytics;
    analytics.id = plugin.GetPluginId();
    // A null array counts as no devices, and the Analytics step below still runs.
    for (std::size_t i = 0; devices != nullptr && i < count; ++i)
    {
        if (devices[i] != nullptr)
            devices[i]->AppendAnalyticRules(analytics);
    }
    std::sort(analytics.rules.begin(), analytics.rules.end(), AnalyticRuleLess);
    // Needs the root made by StartDevicesDocument in this same document, so that half must run
    // first.
    WriteAnalyticsXml(*document.FirstChildElement("Orvedo"), analytics);
}

// CDescriptionParts::Compose calls the same two halves with placeholders in between. Anything
// added here instead of in a half would be missing from its texts.
void BuildDevicesDocument(TiXmlDocument& document, ipPluginInstance& plugin, ipDevice* const* devices,
                          std::size_t count)
{
    TiXmlElement* element = StartDevicesDocument(document, plugin);
    for (std::size_t i = 0; devices != nullptr && i < count; ++i)
    {
        if (devices[i] != nullptr)
            devices[i]->BuildDeviceXml(element);
    }
    FinishDevicesDocument(document, plugin, devices, count);
}

void SendDevices(ipPluginInstance& plugin, ipDevice* const* devices, std::size_t count,
                 const DescriptionSaver& save)
{
    TiXmlDocument document;
    BuildDevicesDocument(document, plugin, devices, count);
    // The test matters because calling an empty std::function throws.
    if (save)
        save(document, plugin.GetConfigFileName()); // a failed save leaves the old file; still send
    SendXmlDocument(document, HostCommandDescriptionDocument);
}
