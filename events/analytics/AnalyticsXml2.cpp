/*
 * Reads and writes the analytics documents and device descriptions as tinyxml2 elements. Small
 * helpers turn attributes into numbers, flags and text with a fallback, so the readers replace or
 * skip bad input instead of throwing over it. Rules are written by one function from two places:
 * WriteAnalyticsXml2, which groups a flat sorted list into Device and Input elements, and
 * WriteAnalyticsSetupXml, which follows a tree that is already nested. ReadAnalyticsSetupXml
 * rebuilds that tree. Devices are written either with their input limits or with their list of
 * video inputs, and both forms share the same leading attributes.
 */
#include "events/analytics/AnalyticsXml2.h"

#include "events/analytics/AnalyticsXml.h"
#include "foundation/util/StringUtil.h"
#include "foundation/util/IntegerText.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <tinyxml2.h>

#include <climits>
#include <cstring>
#include <exception>
#include <limits>

namespace
{

// Stands in as a whole for an OSD element with an unreadable attribute; see ReadOsdListXml.
const SAnalyticOsd kFallbackOsd{1, 50, 0x008000, 50, 0x004D00};
// A device's Video "Inputs" count only sizes the list in advance; beyond this
// it sizes nothing.
const long long kMaxReservedInputs = 64;

// The position in this table is the input type's code, so entries must not be moved or removed. A
// null entry is a code without a name, as are 0 and 3.
const char* const kInputTypeNames[] = {nullptr,
                                       "Trigger",
                                       "Enter",
                                       nullptr,
                                       "MaskDetection",
                                       "PeopleCounting",
                                       "IntelligentPerimeter",
                                       "SocialDistancing",
                                       "ObjectClassification"};

// A counted number: StringToNumber, then the range test; false when the
// attribute is missing, not a number or outside [low, high].
bool ReadCounted(const tinyxml2::XMLElement& element, const char* name, long long low, long long high,
                 long long& out)
{
    return ReadIntegerAttribute(&element, name, LeadingIntegerRules(low, high), out);
}

// Fallback covers a missing attribute, text that is no number, a negative number and one beyond 32
// bits alike.
uint32_t ReadUnsigned(const tinyxml2::XMLElement& element, const char* name, uint32_t fallback)
{
    long long value = 0;
    if (!ReadCounted(element, name, 0, std::numeric_limits<uint32_t>::max(), value))
        return fallback;
    return static_cast<uint32_t>(value);
}

bool ReadInt(const tinyxml2::XMLElement& element, const char* name, int32_t& out)
{
    long long value = 0;
    if (!ReadCounted(element, name, INT_MIN, INT_MAX, value))
        return false;
    // Reached only on success, so a failed read leaves out untouched and the caller chooses the
    // substitute.
    out = static_cast<int32_t>(value);
    return true;
}

// Looks at the first character alone: for '1', the texts "1" and "10" match, while "true", an
// empty text and a missing attribute do not.
bool FirstCharIs(const tinyxml2::XMLElement& element, const char* name, char c)
{
    const char* text = element.Attribute(name);
    return text != nullptr && text[0] == c;
}

std::string Text(const tinyxml2::XMLElement& element, const char* name)
{
    const char* text = element.Attribute(name);
    return text != nullptr ? text : "";
}

tinyxml2::XMLElement* Append(tinyxml2::XMLNode& parent, const char* name)
{
    // In tinyxml2 the document allocates and owns its nodes, so the parent must already belong to
    // one. The returned pointer must not be deleted by the caller.
    tinyxml2::XMLElement* element = parent.GetDocument()->NewElement(name);
    parent.InsertEndChild(element);
    return element;
}

void SetNumber(tinyxml2::XMLElement& element, const char* name, long long value)
{
    // The library copies the text, so the temporary string need only last for this call.
    element.SetAttribute(name, std::to_string(value).c_str());
}

void SetFlag(tinyxml2::XMLElement& element, const char* name, bool value)
{
    // Passing the bool itself would make tinyxml2 write "true" or "false", and FirstCharIs with
    // '1' would read both as false.
    element.SetAttribute(name, value ? "1" : "0");
}

// The comparison is exact, including case: "Enter" gives 2, "enter" gives 0. Missing and unknown
// names give 0 as well.
uint32_t InputTypeCode(const char* text)
{
    if (text == nullptr)
        return 0;
    for (uint32_t code = 0; code < sizeof(kInputTypeNames) / sizeof(kInputTypeNames[0]); ++code)
        if (kInputTypeNames[code] != nullptr && std::strcmp(kInputTypeNames[code], text) == 0)
            return code;
    return 0;
}

// The shapes of a people-counting input; text the WKT reader refuses reads
// as a missing attribute.
ipcam::SLineBase<int> ReadEntrance(const char* text)
{
    try
    {
        return WktToPoints(text);
    }
    catch (const std::exception&)
    {
        return WktToPoints(nullptr);
    }
}

// A point that cannot be parsed becomes a default one. Without the catch, one bad text would abort
// ReadAnalyticsSetupXml and lose the whole setup.
ipcam::SPointBase<int> ReadInside(const char* text)
{
    try
    {
        return WktToPoint(text);
    }
    catch (const std::exception&)
    {
        return ipcam::SPointBase<int>();
    }
}

// Shared by WriteDeviceDescriptionXml and WriteDeviceWithVideoXml, so an attribute added here
// appears in both forms of the Device element.
void WriteDeviceHead(tinyxml2::XMLElement& element, const SDeviceDescription& device)
{
    SetNumber(element, "Number", device.Number);
    SetFlag(element, "Enabled", device.Enabled);
    element.SetAttribute("ipAddress", device.ipAddress.c_str());
    SetNumber(element, "Port", device.Port);
    // The user name only: no password leaves through this document.
    element.SetAttribute("username", device.credentials.username.c_str());
    // Left out when empty, unlike the other texts, which are written even when they are empty.
    if (!device.OEM.empty())
        element.SetAttribute("OEM", device.OEM.c_str());
    element.SetAttribute("Name", device.Name.c_str());
    element.SetAttribute("Serial", device.Serial.c_str());
    element.SetAttribute("Firmware", device.Firmware.c_str());
}

} // namespace

// Gives null both for a code past the table and for a code without a name, so a caller has to test
// the result before using it as text.
const char* AnalyticsInputTypeName(uint32_t code)
{
    return code < sizeof(kInputTypeNames) / sizeof(kInputTypeNames[0]) ? kInputTypeNames[code] : nullptr;
}

// Compares both keys too, so rules with equal settings on different inputs are not the same.
bool SameAnalyticRule(const SAnalyticRule& a, const SAnalyticRule& b)
{
    return a.id == b.id && a.name == b.name && a.kind == b.kind && a.enableEventMeta == b.enableEventMeta &&
           a.eventMetadata == b.eventMetadata && a.osd == b.osd && a.metadataOnly == b.metadataOnly &&
           a.key == b.key && a.source == b.source && a.deviceUniqueName == b.deviceUniqueName;
}

bool SAnalyticsInput::operator==(const SAnalyticsInput& other) const
{
    // The rule counts are compared first, so the loop below can index both lists. Display name,
    // configuration resource and the two shapes take no part in the comparison.
    if (Number != other.Number || DevicesID != other.DevicesID || DeviceNumber != other.DeviceNumber ||
        InputNumber != other.InputNumber || InputType != other.InputType || rules.size() != other.rules.size())
        return false;
    // Rules are compared position by position; the same rules in another order make the inputs
    // unequal.
    for (size_t i = 0; i < rules.size(); ++i)
        if (!SameAnalyticRule(rules[i], other.rules[i]))
            return false;
    return true;
}

SDeviceDescription::SDeviceDescription(uint32_t number, bool enabled, const std::string& oem,
                                       const SHttpCredentials& login, const std::string& address, uint16_t port,
                                       const std::string& name, const std::string& serial,
                                       const std::string& firmware, std::vector<SDeviceVideoInput> inputs)
    : Number(number), Enabled(enabled), credentials(login), ipAddress(address), Port(port), OEM(oem), Name(name),
      Serial(serial), Firmware(firmware), videoInputs(std::move(inputs))
{
}

// Covers identity, login and address data. The video inputs and the input limits are not compared,
// so a difference in those alone still counts as equal.
bool SDeviceDescription::operator==(const SDeviceDescription& other) const
{
    return Number == other.Number && Enabled == other.Enabled && credentials == other.credentials &&
           ipAddress == other.ipAddress && Port == other.Port && OEM == other.OEM && Name == other.Name &&
           Serial == other.Serial && Firmware == other.Firmware;
}

// ---------------------------------------------------------------------------
// Rules.

void WriteAnalyticRuleXml2(tinyxml2::XMLNode& parent, const SAnalyticRule& rule)
{
    tinyxml2::XMLElement* element = Append(parent, "Rule");
    // A rule with id 8 carries its number in the key, so that number is written in place of the
    // marker.
    SetNumber(*element, "ID", rule.id != 8 ? rule.id : rule.key.Sub());
    // Name and kind share one attribute, joined by '-': "Gate" and "Line" become "Gate-Line".
    // ReadAnalyticRuleXml2 splits at the same character, so the two must change together.
    element->SetAttribute("Name", (rule.name + "-" + rule.kind).c_str());
    if (!rule.deviceUniqueName.empty())
        element->SetAttribute("DeviceUniqueName", rule.deviceUniqueName.c_str());
    SetFlag(*element, "EnableEventMeta", rule.enableEventMeta);
    SetFlag(*element, "MetadataOnly", rule.metadataOnly);
    for (const SEventMetadataField& field : rule.eventMetadata)
    {
        tinyxml2::XMLElement* meta = Append(*element, "EventMetadata");
        meta->SetAttribute("Key", field.key.c_str());
        meta->SetAttribute("Friendly", field.friendly.c_str());
        SetNumber(*meta, "Type", field.type);
    }
    for (const SAnalyticOsd& osd : rule.osd)
    {
        tinyxml2::XMLElement* style = Append(*element, "OSD");
        for (const auto& attribute : AnalyticOsdAttributes(osd))
            SetNumber(*style, attribute.first, attribute.second);
    }
}

std::vector<SAnalyticOsd> ReadOsdListXml(const tinyxml2::XMLElement& element)
{
    std::vector<SAnalyticOsd> styles;
    for (const tinyxml2::XMLElement* osd = element.FirstChildElement("OSD"); osd != nullptr;
         osd = osd->NextSiblingElement("OSD"))
    {
        SAnalyticOsd style;
        // One unreadable value replaces the entire style, including an ID that was read well. The
        // list therefore keeps one entry for each OSD element, in order, where ReadAnalyticOsdXml
        // would throw.
        if (!ReadInt(*osd, "ID", style.id) || !ReadInt(*osd, "BackgroundOpacity", style.backgroundOpacity) ||
            !ReadInt(*osd, "BackgroundColor", style.backgroundColor) ||
            !ReadInt(*osd, "BorderOpacity", style.borderOpacity) || !ReadInt(*osd, "BorderColor", style.borderColor))
            style = kFallbackOsd;
        styles.push_back(style);
    }
    return styles;
}

std::vector<SEventMetadataField> ReadEventMetadataListXml(const tinyxml2::XMLElement& element)
{
    std::vector<SEventMetadataField> fields;
    for (const tinyxml2::XMLElement* field = element.FirstChildElement("EventMetadata"); field != nullptr;
         field = field->NextSiblingElement("EventMetadata"))
    {
        const char* key = field->Attribute("Key");
        long long type = 0;
        // A field without a key or with a Type outside 1 to 8 is dropped, while a missing Friendly
        // only leaves that text empty.
        if (key == nullptr || !ReadCounted(*field, "Type", 1, 8, type))
            continue;
        fields.emplace_back(key, Text(*field, "Friendly"), static_cast<int32_t>(type));
    }
    return fields;
}

// Accepts any Rule element: what cannot be read keeps the empty or zero value given at
// construction. The keys are not filled from the enclosing elements.
SAnalyticRule ReadAnalyticRuleXml2(const tinyxml2::XMLElement& rule)
{
    SAnalyticRule read(0, "", "", false, {}, {}, false, "");
    int32_t id = 0;
    // An ID that is missing, unreadable or beyond 32 bits becomes 0.
    read.id = ReadInt(rule, "ID", id) ? id : 0;
    if (const char* name = rule.Attribute("Name"))
    {
        std::vector<std::string> parts;
        boost::split(parts, std::string(name), boost::is_any_of("-"));
        // Exactly two parts are needed. "Gate-Line" gives name "Gate" and kind "Line", and "Gate-"
        // gives an empty kind, but "Gate" (one part) and "A-B-C" (three) leave both name and kind
        // empty.
        if (parts.size() == 2)
        {
            read.name = parts[0];
            read.kind = parts[1];
        }
    }
    read.enableEventMeta = FirstCharIs(rule, "EnableEventMeta", '1');
    read.osd = ReadOsdListXml(rule);
    read.eventMetadata = ReadEventMetadataListXml(rule);
    return read;
}

void WriteAnalyticsXml2(tinyxml2::XMLNode& parent, const SAnalyticsDocument& document)
{
    tinyxml2::XMLElement* analytics = Append(parent, "Analytics");
    SetNumber(*analytics, "ID", document.id);
    tinyxml2::XMLElement* device = nullptr;
    tinyxml2::XMLElement* input = nullptr;
    // The rules must be sorted as for WriteAnalyticsXml, otherwise a device or input that comes
    // back later gets a second element. The device callback runs before the first input callback
    // and that before the first rule, so neither pointer is used while null.
    GroupAnalyticRules(
        document.rules,
        [&](uint32_t number) {
            device = Append(*analytics, "Device");
            SetNumber(*device, "Number", number);
        },
        [&](const SAnalyticRule& first) {
            input = Append(*device, "Input");
            for (const auto& attribute : AnalyticInputAttributes(first))
                SetNumber(*input, attribute.first, attribute.second);
        },
        [&](const SAnalyticRule& rule) { WriteAnalyticRuleXml2(*input, rule); });
}

// ---------------------------------------------------------------------------
// The extended analytics document.

void WriteAnalyticsSetupXml(tinyxml2::XMLNode& parent, const SAnalyticsSetup& setup)
{
    tinyxml2::XMLElement* analytics = Append(parent, "Analytics");
    SetNumber(*analytics, "ID", setup.ID);
    // Only the value 1 is written as "1". Any other value becomes "0", which ReadAnalyticsSetupXml
    // turns into 2.
    SetFlag(*analytics, "UseClassification", setup.UseClassification == 1);
    for (const SAnalyticsClassification& item : setup.classifications)
    {
        tinyxml2::XMLElement* element = Append(*analytics, "Classification");
        SetNumber(*element, "ID", item.ID);
        element->SetAttribute("Name", item.Name.c_str());
        SetFlag(*element, "AutoBookmark", item.AutoBookmark);
        SetNumber(*element, "Confidence", item.Confidence);
    }
    for (const SAnalyticsDevice& device : setup.devices)
    {
        tinyxml2::XMLElement* deviceElement = Append(*analytics, "Device");
        SetNumber(*deviceElement, "Number", device.Number);
        for (const SAnalyticsInput& input : device.inputs)
        {
            tinyxml2::XMLElement* element = Append(*deviceElement, "Input");
            SetNumber(*element, "Number", input.Number);
            SetNumber(*element, "DevicesID", input.DevicesID);
            SetNumber(*element, "DeviceNumber", input.DeviceNumber);
            SetNumber(*element, "InputNumber", input.InputNumber);
            element->SetAttribute("DisplayName", input.DisplayName.c_str());
            element->SetAttribute("ConfigurationResource", input.ConfigurationResource.c_str());
            // A code without a name writes no attribute, and reading that back gives code 0.
            if (const char* type = AnalyticsInputTypeName(input.InputType))
                element->SetAttribute("InputType", type);
            // The shapes belong to people-counting inputs alone; the reader looks for them under
            // the same condition.
            if (input.InputType == kPeopleCountingInput)
            {
                element->SetAttribute("Entrance", PointsToWkt(input.Entrance).c_str());
                element->SetAttribute("Inside", PointToWkt(input.Inside).c_str());
            }
            for (const SAnalyticRule& rule : input.rules)
                WriteAnalyticRuleXml2(*element, rule);
        }
    }
}

std::vector<SAnalyticsClassification> ReadClassificationsXml(const tinyxml2::XMLElement& element)
{
    std::vector<SAnalyticsClassification> items;
    // Only a starting capacity; further Classification elements are still read.
    items.reserve(5);
    for (const tinyxml2::XMLElement* child = element.FirstChildElement("Classification"); child != nullptr;
         child = child->NextSiblingElement("Classification"))
    {
        // Both attributes must be present, but an ID that is present and not a number still passes
        // and is stored as 0.
        if (child->Attribute("ID") == nullptr || child->Attribute("Name") == nullptr)
            continue;
        SAnalyticsClassification item;
        item.ID = ReadUnsigned(*child, "ID", 0);
        item.Name = child->Attribute("Name");
        const char* bookmark = child->Attribute("AutoBookmark");
        // Any text not starting with '0' counts as on, so "true" and even an empty text give true;
        // a missing attribute gives false.
        item.AutoBookmark = bookmark != nullptr && bookmark[0] != '0';
        // A missing or unreadable confidence becomes 95; a readable one is taken without a range
        // test.
        if (!ReadInt(*child, "Confidence", item.Confidence))
            item.Confidence = 95;
        items.push_back(std::move(item));
    }
    return items;
}

SAnalyticsSetup ReadAnalyticsSetupXml(const tinyxml2::XMLNode& parent)
{
    SAnalyticsSetup setup;
    const tinyxml2::XMLElement* analytics = parent.FirstChildElement("Analytics");
    if (analytics == nullptr)
        return setup;
    setup.ID = ReadUnsigned(*analytics, "ID", 0);
    // Three outcomes: a text starting with '1' gives 1, any other text gives 2, and a missing
    // attribute keeps the setup's default.
    if (const char* use = analytics->Attribute("UseClassification"))
        setup.UseClassification = use[0] == '1' ? 1 : 2;
    setup.classifications = ReadClassificationsXml(*analytics);
    for (const tinyxml2::XMLElement* device = analytics->FirstChildElement("Device"); device != nullptr;
         device = device->NextSiblingElement("Device"))
    {
        SAnalyticsDevice read;
        read.Number = ReadUnsigned(*device, "Number", 0);
        for (const tinyxml2::XMLElement* input = device->FirstChildElement("Input"); input != nullptr;
             input = input->NextSiblingElement("Input"))
        {
            SAnalyticsInput item;
            // The largest 32-bit value marks an unreadable number, because 0 is a number an input
            // can really have.
            item.Number = ReadUnsigned(*input, "Number", std::numeric_limits<uint32_t>::max());
            item.DevicesID = ReadUnsigned(*input, "DevicesID", 0);
            item.DeviceNumber = ReadUnsigned(*input, "DeviceNumber", 0);
            item.InputNumber = ReadUnsigned(*input, "InputNumber", 0);
            item.DisplayName = Text(*input, "DisplayName");
            item.ConfigurationResource = Text(*input, "ConfigurationResource");
            item.InputType = InputTypeCode(input->Attribute("InputType"));
            // InputType has to be decoded before this test, since it decides whether the shapes
            // are read at all.
            if (item.InputType == kPeopleCountingInput)
            {
                item.Entrance = ReadEntrance(input->Attribute("Entrance"));
                item.Inside = ReadInside(input->Attribute("Inside"));
            }
            for (const tinyxml2::XMLElement* rule = input->FirstChildElement("Rule"); rule != nullptr;
                 rule = rule->NextSiblingElement("Rule"))
                item.rules.push_back(ReadAnalyticRuleXml2(*rule));
            read.inputs.push_back(std::move(item));
        }
        setup.devices.push_back(std::move(read));
    }
    return setup;
}

// ---------------------------------------------------------------------------
// The device element.

void WriteDeviceDescriptionXml(tinyxml2::XMLNode& parent, const SDeviceDescription& device)
{
    // Writes the input limits but no Video element; WriteDeviceWithVideoXml does the opposite.
    tinyxml2::XMLElement* element = Append(parent, "Device");
    WriteDeviceHead(*element, device);
    SetNumber(*element, "MaxVideoInputs", device.MaxVideoInputs);
    SetNumber(*element, "MaxMaskInputs", device.MaxMaskInputs);
    SetNumber(*element, "MaxImageInputs", device.MaxImageInputs);
    SetNumber(*element, "MaxPeopleCountingInputs", device.MaxPeopleCountingInputs);
    SetNumber(*element, "MaxIntelligentPerimeterInputs", device.MaxIntelligentPerimeterInputs);
    SetNumber(*element, "MaxSocialDistanceInputs", device.MaxSocialDistanceInputs);
    SetNumber(*element, "MaxObjectClassificationInputs", device.MaxObjectClassificationInputs);
    SetNumber(*element, "PostMetadataConfidence", device.PostMetadataConfidence);
}

void WriteDeviceWithVideoXml(tinyxml2::XMLNode& parent, const SDeviceDescription& device)
{
    tinyxml2::XMLElement* element = Append(parent, "Device");
    WriteDeviceHead(*element, device);
    WriteDeviceVideoXml(*element, device.videoInputs);
}

void WriteDeviceVideoXml(tinyxml2::XMLNode& parent, const std::vector<SDeviceVideoInput>& inputs)
{
    tinyxml2::XMLElement* video = Append(parent, "Video");
    // Written for readers that want the count in advance; ReadDeviceDescriptionXml relies on the
    // Input elements themselves and uses this number only to reserve room.
    SetNumber(*video, "Inputs", static_cast<long long>(inputs.size()));
    for (const SDeviceVideoInput& input : inputs)
    {
        tinyxml2::XMLElement* element = Append(*video, "Input");
        SetNumber(*element, "Number", input.Number);
        element->SetAttribute("Name", input.Name.c_str());
    }
}

SDeviceDescription ReadDeviceDescriptionXml(const tinyxml2::XMLElement& device)
{
    SDeviceDescription read;
    read.Number = ReadUnsigned(device, "Number", 0);
    read.Enabled = FirstCharIs(device, "Enabled", '1');
    // Each entry points at a member of the local result, and a member is assigned only when its
    // attribute exists, so absent ones keep their defaults. A password is taken if the element has
    // one, though WriteDeviceHead writes none.
    const struct
    {
        const char* name;
        std::string* field;
    } texts[] = {{"ipAddress", &read.ipAddress},         {"username", &read.credentials.username},
                 {"password", &read.credentials.password}, {"Name", &read.Name},
                 {"Serial", &read.Serial},               {"Firmware", &read.Firmware},
                 {"OEM", &read.OEM}};
    for (const auto& text : texts)
        if (const char* value = device.Attribute(text.name))
            *text.field = value;
    long long port = 80;
    // The range makes the cast to 16 bits lossless. Port 70000, a negative one or a missing one
    // becomes 80, while 0 is accepted as given.
    read.Port = ReadCounted(device, "Port", 0, 65535, port) ? static_cast<uint16_t>(port) : 80;
    const tinyxml2::XMLElement* video = device.FirstChildElement("Video");
    if (video == nullptr)
        return read;
    long long count = 0;
    // The count comes from the document, so it must not drive a large allocation. With
    // Inputs="1000" and three Input elements nothing is reserved and three inputs are read.
    if (ReadCounted(*video, "Inputs", 0, kMaxReservedInputs, count))
        read.videoInputs.reserve(static_cast<size_t>(count));
    for (const tinyxml2::XMLElement* input = video->FirstChildElement("Input"); input != nullptr;
         input = input->NextSiblingElement("Input"))
    {
        SDeviceVideoInput item;
        // An input without a readable number is kept and numbered 1, so two such inputs end up
        // with the same number.
        item.Number = ReadUnsigned(*input, "Number", 1);
        item.Name = Text(*input, "Name");
        read.videoInputs.push_back(std::move(item));
    }
    return read;
}
