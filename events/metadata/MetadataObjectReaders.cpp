/*
 * Copies values out of the camera's analytics XML into plain records. The readers build on
 * ChildElement and AttributeText, which answer a null element with null, so a chain of lookups
 * needs no check at each step. Defaults are set before a read and stay when it fails, which is why
 * many returned bools are ignored. The time readers fall back on MetadataNowNs, so their results
 * can depend on the installed clock.
 */
#include "events/metadata/MetadataObjectReaders.h"

#include "events/metadata/MetadataClock.h"
#include "foundation/util/IntegerText.h"
#include "foundation/util/StringUtil.h"
#include "foundation/util/TimeUtil.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstring>

namespace
{

const char kNotAvailable[] = "not_available";
constexpr double kHostExtent = 10000.0;

// Summary > Choices, or null.
const tinyxml2::XMLElement* SummaryChoices(const tinyxml2::XMLElement* object)
{
    return ChildElement(ChildElement(object, "Summary"), "Choices");
}

// The Attributes element an object's colours come from: from Summary, that
// of the last Choice whose Classification Label equals label; otherwise the
// object's own.
const tinyxml2::XMLElement* AttributeSet(const tinyxml2::XMLElement* object, const char* label, bool fromSummary)
{
    if (!fromSummary)
        return ChildElement(object, "Attributes");
    // A later match replaces an earlier one even when it has no Attributes element; the result is
    // then null and no colour is found.
    const tinyxml2::XMLElement* found = nullptr;
    for (const tinyxml2::XMLElement* choice = ChildElement(SummaryChoices(object), "Choice"); choice != nullptr;
         choice = choice->NextSiblingElement("Choice"))
    {
        // A Choice without a Classification or a Label names no class.
        const char* text = AttributeText(ChildElement(choice, "Classification"), "Label");
        if (text != nullptr && std::strcmp(text, label) == 0)
            found = ChildElement(choice, "Attributes");
    }
    return found;
}

// "Value" of an Attribute when present and not "not_available".
const char* AttributeValue(const tinyxml2::XMLElement* attribute)
{
    const char* value = AttributeText(attribute, "Value");
    if (value == nullptr || std::strcmp(value, kNotAvailable) == 0)
        return nullptr;
    return value;
}

int ClampToHost(double value)
{
    if (!(value > 0))
        return 0;
    if (value >= kHostExtent)
        return static_cast<int>(kHostExtent);
    return static_cast<int>(std::lround(value));
}

} // namespace

const tinyxml2::XMLElement* ChildElement(const tinyxml2::XMLElement* element, const char* name)
{
    return element != nullptr ? element->FirstChildElement(name) : nullptr;
}

const char* AttributeText(const tinyxml2::XMLElement* element, const char* name)
{
    return element != nullptr ? element->Attribute(name) : nullptr;
}

bool ReadIntAttribute(const tinyxml2::XMLElement* element, const char* name, int& out)
{
    return ReadIntegerAttribute(element, name, kLeadingInt32, out);
}

namespace
{

// Texts that read as infinity or NaN are turned away, and out is assigned only after both tests,
// so a failed read keeps the caller's default.
template <typename T> bool ReadFiniteAttribute(const tinyxml2::XMLElement* element, const char* name, T& out)
{
    T value = 0;
    if (!StringToNumber(value, AttributeText(element, name)) || !std::isfinite(value))
        return false;
    out = value;
    return true;
}

} // namespace

bool ReadDoubleAttribute(const tinyxml2::XMLElement* element, const char* name, double& out)
{
    return ReadFiniteAttribute(element, name, out);
}

bool ReadFloatAttribute(const tinyxml2::XMLElement* element, const char* name, float& out)
{
    return ReadFiniteAttribute(element, name, out);
}

// Words are tried before numbers: "TRUE" gives true, "0" false and "2" true. The returned bool
// tells whether the text was readable, not what it said.
bool ReadBoolAttribute(const tinyxml2::XMLElement* element, const char* name, bool& out)
{
    const char* text = AttributeText(element, name);
    if (text == nullptr)
        return false;
    const std::string lower = ToLowerAscii(text);
    if (lower == "true" || lower == "false")
    {
        out = lower == "true";
        return true;
    }
    long long value = 0;
    if (!StringToNumber(value, text))
        return false;
    out = value != 0;
    return true;
}

namespace
{

bool ReadNumberAttribute(const tinyxml2::XMLElement* element, const char* name, double& out)
{
    return ReadDoubleAttribute(element, name, out);
}

bool ReadNumberAttribute(const tinyxml2::XMLElement* element, const char* name, int& out)
{
    return ReadIntAttribute(element, name, out);
}

template <typename T> SMetadataRect<T> ReadRect(const tinyxml2::XMLElement* element)
{
    // Each corner is read on its own and failures are ignored: an element with only X1="640" gives
    // 0, 0, 640, 1.
    SMetadataRect<T> rect;
    ReadNumberAttribute(element, "X0", rect.X0);
    ReadNumberAttribute(element, "Y0", rect.Y0);
    ReadNumberAttribute(element, "X1", rect.X1);
    ReadNumberAttribute(element, "Y1", rect.Y1);
    return rect;
}

} // namespace

SMetadataRect<double> ReadRectangleAttributes(const tinyxml2::XMLElement* element)
{
    return ReadRect<double>(element);
}

SMetadataRect<int> ReadIntRectangleAttributes(const tinyxml2::XMLElement* element)
{
    return ReadRect<int>(element);
}

bool ScaleBox(const SMetadataRect<double>& box, const SMetadataRect<double>& viewPort,
              ipcam::SGenericRectangle<int>& out)
{
    // In a view port of 0..1920, X0 = 480 becomes 480 x 10000 / 1920 = 2500. With a port of -1..1,
    // -0.5 lies 0.5 from the origin and 0.5 x 10000 / 2 is 2500 too.
    const double width = viewPort.X1 - viewPort.X0;
    const double height = viewPort.Y1 - viewPort.Y0;
    // Two finite corners can still differ by more than a double holds, so the extents themselves
    // are tested. Requiring them above 0 keeps the divisions below from dividing by zero or
    // mirroring the box.
    if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0) || !(height > 0))
        return false;
    const double values[4] = {box.X0, box.Y0, box.X1, box.Y1};
    for (double v : values)
        if (!std::isfinite(v))
            return false;
    out = ipcam::SGenericRectangle<int>(ClampToHost((box.X0 - viewPort.X0) * kHostExtent / width),
                                        ClampToHost((box.Y0 - viewPort.Y0) * kHostExtent / height),
                                        ClampToHost((box.X1 - viewPort.X0) * kHostExtent / width),
                                        ClampToHost((box.Y1 - viewPort.Y0) * kHostExtent / height));
    return true;
}

ipcam::SGenericRectangle<int> ClampBox(const SMetadataRect<int>& box)
{
    return ipcam::SGenericRectangle<int>(ClampToHost(box.X0), ClampToHost(box.Y0), ClampToHost(box.X1),
                                         ClampToHost(box.Y1));
}

void ReadObjectClassification(const tinyxml2::XMLElement* object, bool fromSummary, SObjectClassification& out)
{
    const tinyxml2::XMLElement* chosen = nullptr;
    float confidence = 0;
    if (fromSummary)
    {
        const tinyxml2::XMLElement* choices = SummaryChoices(object);
        if (choices == nullptr)
            return;
        // Starting at 0 with a strict comparison means a Choice without a readable confidence
        // never wins and the first of equals stays: for 0.6, 0.9, 0.9 the second Choice is taken.
        float best = 0;
        for (const tinyxml2::XMLElement* choice = ChildElement(choices, "Choice"); choice != nullptr;
             choice = choice->NextSiblingElement("Choice"))
        {
            const tinyxml2::XMLElement* classification = ChildElement(choice, "Classification");
            if (classification == nullptr)
                continue;
            float value = 0;
            ReadFloatAttribute(classification, "Confidence", value);
            if (value > best)
            {
                best = value;
                chosen = classification;
            }
        }
        if (chosen == nullptr)
            return;
        confidence = best;
    }
    else
    {
        chosen = ChildElement(object, "Classification");
        if (chosen == nullptr)
            return;
        ReadFloatAttribute(chosen, "Confidence", confidence);
    }
    // Without a Label the record keeps the one it had while Confidence is overwritten, which
    // matters to a caller that reuses a record.
    if (const char* label = AttributeText(chosen, "Label"))
        out.Label = label;
    out.Confidence = static_cast<double>(confidence) * 100.0;
}

std::pair<std::string, std::string> ReadPersonClothingColors(const tinyxml2::XMLElement* object,
                                                             bool fromSummary)
{
    std::pair<std::string, std::string> colors;
    const tinyxml2::XMLElement* set = AttributeSet(object, "person", fromSummary);
    for (const tinyxml2::XMLElement* attribute = ChildElement(set, "Attribute"); attribute != nullptr;
         attribute = attribute->NextSiblingElement("Attribute"))
    {
        // Unusable attributes are skipped before the name is compared, so a "not_available" after
        // a real colour does not erase it; among real values of one name the last wins.
        const char* value = AttributeValue(attribute);
        const char* name = AttributeText(attribute, "Name");
        if (value == nullptr || name == nullptr)
            continue;
        if (std::strcmp(name, "LowerClothingColor") == 0)
            colors.second = value;
        else if (std::strcmp(name, "UpperClothingColor") == 0)
            colors.first = value;
    }
    return colors;
}

std::string ReadVehicleColor(const tinyxml2::XMLElement* object, const std::string& label, bool fromSummary)
{
    // Only the first Attribute is looked at: a Color in second place gives an empty string. A null
    // set passes through as null texts and ends in the same result.
    const tinyxml2::XMLElement* first = ChildElement(AttributeSet(object, label.c_str(), fromSummary), "Attribute");
    const char* value = AttributeValue(first);
    const char* name = AttributeText(first, "Name");
    if (value == nullptr || name == nullptr || std::strcmp(name, "Color") != 0)
        return std::string();
    return value;
}

void ReadTemperature(const tinyxml2::XMLElement* element, STemperatureReading& out)
{
    const tinyxml2::XMLElement* temperature = ChildElement(element, "Temperature");
    if (temperature == nullptr)
        return;
    const char* units = AttributeText(temperature, "Units");
    // Only the first character is kept, so "Fahrenheit" is stored as 'F'. The value then goes to 0
    // before reading, so a reused record shows no old number beside the new unit.
    out.Units = units != nullptr && units[0] != '\0' ? units[0] : 'C';
    out.Value = 0;
    ReadDoubleAttribute(temperature, "Value", out.Value);
}

bool ReadFaceInfo(const tinyxml2::XMLElement* face, SFaceInfo& out)
{
    if (const tinyxml2::XMLElement* box = ChildElement(face, "BoundingBox"))
        out.Box = ReadIntRectangleAttributes(box);
    // A face without a Tracking element is accepted and its Id stays as it was; only a Tracking
    // without an Id is refused. Box may already have been written by then.
    if (const tinyxml2::XMLElement* tracking = ChildElement(face, "Tracking"))
    {
        const char* id = AttributeText(tracking, "Id");
        if (id == nullptr)
            return false;
        out.Id = id;
    }
    ReadBoolAttribute(ChildElement(face, "Mask"), "Value", out.MaskOn);
    return true;
}

bool ReadMetadataStreamDescription(const tinyxml2::XMLElement* description, SMetadataStreamDescription& out)
{
    if (const tinyxml2::XMLElement* engine = ChildElement(description, "Engine"))
    {
        out.EngineId = -1;
        ReadIntAttribute(engine, "Id", out.EngineId);
    }
    if (const tinyxml2::XMLElement* source = ChildElement(description, "ImageSource"))
    {
        out.ImageSourceId = -1;
        ReadIntAttribute(source, "Id", out.ImageSourceId);
    }
    // A false return from here on can leave the numbers and the view port already changed, so the
    // record is not to be used. An empty Id is refused like a missing one.
    const tinyxml2::XMLElement* stream = ChildElement(description, "InputStream");
    if (stream == nullptr)
        return false;
    if (const tinyxml2::XMLElement* viewPort = ChildElement(stream, "ViewPort"))
        out.ViewPort = ReadRectangleAttributes(viewPort);
    const char* id = AttributeText(stream, "Id");
    if (id == nullptr || id[0] == '\0')
        return false;
    out.InputStreamId = id;
    return true;
}

int64_t ReadFrameTime(const tinyxml2::XMLElement* element)
{
    const char* text = AttributeText(element, "Time");
    // Fourteen is 10 + 1 + 3 characters. The test also stops a short fraction from being misread:
    // "1700000000.5" would otherwise count as 5 milliseconds.
    if (text == nullptr || std::strlen(text) < 14)
        return MetadataNowNs();
    const std::string value(text);
    long long seconds = 0;
    long long milliseconds = 0;
    if (!StringToNumber(seconds, value.substr(0, 10)) || !StringToNumber(milliseconds, value.substr(11, 3)) ||
        seconds < 0 || milliseconds < 0 || milliseconds > 999)
        return MetadataNowNs();
    // Ten digits of seconds reach past 2262-04-11, the end of 64-bit
    // nanoseconds: such a time is no frame's.
    int64_t ns = 0;
    // Both steps can overflow: 9999999999 s fails in the multiplication, while 9223372036.999
    // passes it and fails when the milliseconds are added.
    if (__builtin_mul_overflow(static_cast<int64_t>(seconds), INT64_C(1000000000), &ns) ||
        __builtin_add_overflow(ns, static_cast<int64_t>(milliseconds) * 1000000LL, &ns))
        return MetadataNowNs();
    return ns;
}

int64_t ParseNotificationTime(const char* text)
{
    if (text == nullptr)
        return MetadataNowNs();
    const SIso8601Result parsed = ParseIso8601(text);
    // Falling back to the present gives an unreadable time an age of about 0, so such a message is
    // not reported as old.
    return parsed.ok ? parsed.nanoseconds : MetadataNowNs();
}
