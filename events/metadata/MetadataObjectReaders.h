#pragma once
// Small readers that pull values out of the camera's analytics XML (tinyxml2
// elements of metadata documents): boxes and view ports, object
// classifications, clothing and vehicle colours, temperatures, faces, stream
// descriptions and times. None keeps state or throws.
//
// Reading rules: a child is the first child element of that name (a null
// element has none); an attribute that is missing or does not read as the
// asked type leaves the value at its default. Numbers go through the module's
// number reader with range checks; doubles must be finite.

#include "foundation/util/EventTypes.h"

#include <cstdint>
#include <string>
#include <utility>

namespace tinyxml2
{
class XMLElement;
}

// Box or view port given by X0, Y0, X1, Y1; missing values 0, 0, 1, 1.
template <typename T>
struct SMetadataRect
{
    T X0 = 0;
    T Y0 = 0;
    T X1 = 1;
    T Y1 = 1;
};

struct SObjectClassification
{
    std::string Label;
    double Confidence = 0; // percent
};

struct STemperatureReading
{
    double Value = 0;
    char Units = 'C';
};

struct SFaceInfo
{
    SMetadataRect<int> Box;
    std::string Id;
    bool MaskOn = false;
};

// One input stream of the continuous metadata stream.
struct SMetadataStreamDescription
{
    int EngineId = -1;
    int ImageSourceId = -1;
    std::string InputStreamId;
    SMetadataRect<double> ViewPort;
};

// ---- attribute and child helpers
const tinyxml2::XMLElement* ChildElement(const tinyxml2::XMLElement* element, const char* name);
// The attribute text, null when the element or the attribute is missing.
const char* AttributeText(const tinyxml2::XMLElement* element, const char* name);
bool ReadIntAttribute(const tinyxml2::XMLElement* element, const char* name, int& out);
bool ReadDoubleAttribute(const tinyxml2::XMLElement* element, const char* name, double& out);
// Single precision, as the camera's confidences are written.
bool ReadFloatAttribute(const tinyxml2::XMLElement* element, const char* name, float& out);
// "true"/"false" in any case, or a number (non-zero is true).
bool ReadBoolAttribute(const tinyxml2::XMLElement* element, const char* name, bool& out);

// ---- readers
SMetadataRect<double> ReadRectangleAttributes(const tinyxml2::XMLElement* element);
SMetadataRect<int> ReadIntRectangleAttributes(const tinyxml2::XMLElement* element);

// Camera box to host box: each coordinate becomes (v - origin) x 10000 /
// extent of the view port, in double, rounded to the nearest and held to
// 0..10000. False (out untouched) when a view-port extent is 0 or below or a
// value is not finite: such a box is never scaled.
bool ScaleBox(const SMetadataRect<double>& box, const SMetadataRect<double>& viewPort,
              ipcam::SGenericRectangle<int>& out);
// Without a view port (unit 1 and 1): the corners held to 0..10000.
ipcam::SGenericRectangle<int> ClampBox(const SMetadataRect<int>& box);

// From Summary: the Choice (Summary > Choices > Choice) with the highest
// confidence above 0, the earlier on equal values; Choices without a
// Classification are passed over. Otherwise the object's own
// Classification. Label only when present; Confidence in percent. The record
// stays unchanged when nothing is found.
void ReadObjectClassification(const tinyxml2::XMLElement* object, bool fromSummary, SObjectClassification& out);
// {upper, lower} clothing colours; "not_available" never sets one.
std::pair<std::string, std::string> ReadPersonClothingColors(const tinyxml2::XMLElement* object,
                                                             bool fromSummary);
// The "Color" of the first Attribute of the vehicle's attribute set.
std::string ReadVehicleColor(const tinyxml2::XMLElement* object, const std::string& label, bool fromSummary);
void ReadTemperature(const tinyxml2::XMLElement* element, STemperatureReading& out);
// False when the face must be skipped: its Tracking element has no "Id".
bool ReadFaceInfo(const tinyxml2::XMLElement* face, SFaceInfo& out);
// False when the description names no stream (no InputStream element or no
// "Id" on it): such a description is not kept.
bool ReadMetadataStreamDescription(const tinyxml2::XMLElement* description, SMetadataStreamDescription& out);
// "Time" as ten digits of seconds, a separator and three digits of
// milliseconds (1700000000.123); the current time when the element, the
// attribute or either number is missing, the text is shorter than 14
// characters, or a number is out of range.
int64_t ReadFrameTime(const tinyxml2::XMLElement* element);
// ISO 8601 text to nanoseconds; the current time for a null or unreadable text.
int64_t ParseNotificationTime(const char* text);
