#pragma once
// The two documents that tell the host who the module is and what it serves,
// both sent with command 256: the module announcement (once, at Open) and the
// device description (at start and after every change). The description is
// also the stored configuration: it is saved before it is sent.

#include <cstddef>
#include <functional>
#include <string>

class TiXmlDocument;
class TiXmlElement;
class ipPluginInstance;
class ipDevice;

// Fixed version text of the module in the announcement.
extern const char* const kModuleVersionText; // "23.09.9.0"

// "Orvedo" Delta=0 > "Modules" > "Module" Name, ID, Version.
void BuildModulesDocument(TiXmlDocument& document, ipPluginInstance& plugin);
// Builds the announcement and sends it (command 256); saves nothing.
void SendModules(ipPluginInstance& plugin);

// The device description. devices[n-1] is the device of number n (null when
// there is none), count entries. Devices in number order, then the Analytics
// element with every device's rules sorted by AnalyticRuleLess.
void BuildDevicesDocument(TiXmlDocument& document, ipPluginInstance& plugin, ipDevice* const* devices,
                          std::size_t count);
// Its two halves: the declaration, the root and the Devices element with
// the plug-in's values and OEM entries (returned, for the devices' own
// elements), and then the Analytics element after it.
TiXmlElement* StartDevicesDocument(TiXmlDocument& document, ipPluginInstance& plugin);
void FinishDevicesDocument(TiXmlDocument& document, ipPluginInstance& plugin, ipDevice* const* devices,
                           std::size_t count);

// Builds the description, saves it (normal indentation) through save under
// plugin.GetConfigFileName(), then sends it (stream printing, command 256). A
// failed save does not stop the sending. An empty save function skips saving.
using DescriptionSaver = std::function<bool(const TiXmlDocument& document, const char* fileName)>;
void SendDevices(ipPluginInstance& plugin, ipDevice* const* devices, std::size_t count,
                 const DescriptionSaver& save);

// The "HttpConfigOptions" text for a default HTTP configuration d: d, then
// each of 1, 2, 3 other than d ("2,1,3" for 2); empty for d below 1.
// Values above 3 are listed first likewise ("4,1,2,3").
std::string FormatHttpConfigOptions(int defaultHttpConfig);
