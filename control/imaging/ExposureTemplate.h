#pragma once
// The exposure profiles in the host's XML: a device-wide template
// ("ExposureTemplate", ID 1) and, per input, a "Template" with the camera's
// accepted modes as options; the host's choice comes back in the same place.

#include <string>
#include <vector>

class TiXmlElement;

// "Template" (ID 1, Name "ExposureTemplate") with one "Property" (Name
// "ExposureProfiles", Type 2); the caller takes the element over.
TiXmlElement* BuildExposureTemplate();

// Appends "Template" ID 1 with "Property" (Name, Default = first mode, Value =
// current) and one "Option" per mode to element; nothing for an empty list.
void AddExposureTemplateOptions(TiXmlElement* element, const std::vector<std::string>& modes,
                                const std::string& current);

// The "Value" of the first "Property" of the first "Template" child whose
// "ID" reads as 1; empty when there is none.
std::string GetSelectedExposureProfile(const TiXmlElement* element);

// Cuts at every '|', '[', ']', ',', '.' and '"' and drops empty pieces.
std::vector<std::string> SplitValidList(const std::string& text);
std::vector<std::string> SplitExposureModes(const std::string& text);
