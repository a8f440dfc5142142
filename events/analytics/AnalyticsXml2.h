#pragma once
// The second form of the analytics and device documents, over tinyxml2: the
// Analytics element (its Rule element names "Name-Kind"), an extended
// analytics document with object classifications and typed inputs, and a
// camera device element. Nothing in the module reads or writes these forms
// at run time; they stand on their own over the rule records.
//
// A Rule's name text is split at every "-" when read: a name or kind that
// holds a dash (a rule name such as "Lobby - Crowd") does not survive a
// write and a read. The device writers never write the password.

#include "events/analytics/AnalyticRules.h"
#include "foundation/util/DeviceAddress.h"
#include "foundation/util/EventTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tinyxml2
{
class XMLElement;
class XMLNode;
} // namespace tinyxml2

struct SAnalyticsClassification
{
    uint32_t ID = 0;
    std::string Name;
    bool AutoBookmark = false;
    int32_t Confidence = 95;
};

// InputType codes with a name: 1 "Trigger", 2 "Enter", 4 "MaskDetection",
// 5 "PeopleCounting", 6 "IntelligentPerimeter", 7 "SocialDistancing",
// 8 "ObjectClassification"; null for the others.
const char* AnalyticsInputTypeName(uint32_t code);
constexpr uint32_t kPeopleCountingInput = 5;

struct SAnalyticsInput
{
    uint32_t Number = 0;
    uint32_t DevicesID = 0;
    uint32_t DeviceNumber = 0;
    uint32_t InputNumber = 0;
    uint32_t InputType = 0;
    std::string DisplayName;
    std::string ConfigurationResource;
    std::vector<SAnalyticRule> rules;
    ipcam::SLineBase<int> Entrance; // with InputType 5
    ipcam::SPointBase<int> Inside;  // with InputType 5

    // Number, DevicesID, DeviceNumber, InputNumber, InputType and the rules.
    bool operator==(const SAnalyticsInput& other) const;
};

struct SAnalyticsDevice
{
    uint32_t Number = 0;
    std::vector<SAnalyticsInput> inputs;
};

struct SAnalyticsSetup
{
    uint32_t ID = 0;
    uint32_t UseClassification = 0; // 0 not given, 1 on, 2 off
    std::vector<SAnalyticsClassification> classifications;
    std::vector<SAnalyticsDevice> devices;
};

struct SDeviceVideoInput
{
    uint32_t Number = 0;
    std::string Name;
};

struct SDeviceDescription
{
    SDeviceDescription() = default;
    SDeviceDescription(uint32_t number, bool enabled, const std::string& oem, const SHttpCredentials& login,
                       const std::string& address, uint16_t port, const std::string& name, const std::string& serial,
                       const std::string& firmware, std::vector<SDeviceVideoInput> inputs = {});

    uint32_t Number = 0;
    bool Enabled = false;
    SHttpCredentials credentials;
    std::string ipAddress;
    uint16_t Port = 80;
    std::string OEM;
    std::string Name;
    std::string Serial;
    std::string Firmware;
    int32_t MaxVideoInputs = -1;
    int32_t MaxMaskInputs = -1;
    int32_t MaxImageInputs = -1;
    int32_t PostMetadataConfidence = -1;
    int32_t MaxPeopleCountingInputs = -1;
    int32_t MaxIntelligentPerimeterInputs = -1;
    int32_t MaxSocialDistanceInputs = -1;
    int32_t MaxObjectClassificationInputs = -1;
    std::vector<SDeviceVideoInput> videoInputs;

    // Number, Enabled, credentials, ipAddress, Port, OEM, Name, Serial, Firmware.
    bool operator==(const SDeviceDescription& other) const;
    bool operator!=(const SDeviceDescription& other) const { return !(*this == other); }
};

// Every field of the two rules (fields on key, friendly name and type,
// styles on all five values, both keys whole).
bool SameAnalyticRule(const SAnalyticRule& a, const SAnalyticRule& b);

// Writers: each appends its element as the last child of parent.
void WriteAnalyticsXml2(tinyxml2::XMLNode& parent, const SAnalyticsDocument& document);
void WriteAnalyticRuleXml2(tinyxml2::XMLNode& parent, const SAnalyticRule& rule);
void WriteAnalyticsSetupXml(tinyxml2::XMLNode& parent, const SAnalyticsSetup& setup);
// "Device" with the camera's limits (first form) or with its Video element
// (second form).
void WriteDeviceDescriptionXml(tinyxml2::XMLNode& parent, const SDeviceDescription& device);
void WriteDeviceWithVideoXml(tinyxml2::XMLNode& parent, const SDeviceDescription& device);
void WriteDeviceVideoXml(tinyxml2::XMLNode& parent, const std::vector<SDeviceVideoInput>& inputs);

// Readers.
SAnalyticRule ReadAnalyticRuleXml2(const tinyxml2::XMLElement& rule);
// The first child element "Analytics" of parent; empty without one.
SAnalyticsSetup ReadAnalyticsSetupXml(const tinyxml2::XMLNode& parent);
SDeviceDescription ReadDeviceDescriptionXml(const tinyxml2::XMLElement& device);
// The Classification children (those with ID and Name).
std::vector<SAnalyticsClassification> ReadClassificationsXml(const tinyxml2::XMLElement& element);
// The OSD children; one without all five integers reads as the style
// {1, 50, 0x008000, 50, 0x004D00}.
std::vector<SAnalyticOsd> ReadOsdListXml(const tinyxml2::XMLElement& element);
// The acceptable EventMetadata children (Key and Type 1 to 8).
std::vector<SEventMetadataField> ReadEventMetadataListXml(const tinyxml2::XMLElement& element);
