#pragma once
// The value types through which the camera analytics protocol hands the
// camera's rules to the device and its analytics event processor: engine
// kinds, rule types with their camera keywords and host display names, the
// camera rule record with its metadata field groups, and the classification
// settings of an object-tracking rule.

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace kalo3
{
namespace analytics
{

// The kind of engine a rule belongs to (not the engine's id on the camera).
enum EngineIds : int32_t
{
    EngineImageAlarms = 0, // OutOfFocus and Tamper
    EngineFaceDetectionV1 = 1,
    EngineObjectTrackingV1 = 2,
    EngineFaceDetectionV3 = 3,
    EngineObjectTrackingV2 = 4
};

// The engine kind of a camera engine name of the shared table
// ("FaceDetectionV1", "FaceDetectionV3", "ObjectTrackingEngineV1",
// "ObjectTrackingEngineV2"); false for any other name.
bool EngineKindFromName(const std::string& name, EngineIds& kind);

enum RuleTypes : int32_t
{
    RuleUnknown = 0,
    RuleCrowd = 1,
    RuleLinger = 2,
    RuleDwell = 3,
    RuleQueue = 4,
    RuleEnter = 5,
    RuleExit = 6,
    RuleAbandonedRemoved = 7,
    RuleDirection = 8,
    RuleObjectDetection = 9,
    RuleFaceDetection = 10,
    RuleBlur = 11,        // assigned, never read from a document
    RuleMotion = 12,      // assigned
    RuleFaceTemperature = 13,
    RulePerimeter = 14,
    RuleFaceMaskOff = 15, // assigned
    RuleTamper = 16       // assigned
};

// The host display name of a type ("Crowd", "Face Mask off", ...); "" above 16.
const char* RuleTypeDisplayName(int32_t type);

// Keyword reader: at most 63 characters up to the end of the line, looked up
// in lower case among the camera keywords ("crowdformation" ... "perimeter");
// any other text gives RuleUnknown. Extracts nothing (failbit) from an empty
// line.
std::istream& operator>>(std::istream& in, RuleTypes& type);
// The whole-text conversion of a rule document's type text: false when the
// reader does not consume the whole text (empty, a line break, more than 63
// characters).
bool ReadRuleTypeText(const std::string& text, RuleTypes& type);

// Which groups of event-metadata fields a camera rule's host rule carries.
// Group bits: 0 object attributes, 1 tracking, 2 face temperature, 3 face
// mask, 4 state.
struct SMetadataFieldGroups
{
    static constexpr int kGroupCount = 5;

    int32_t Count = kGroupCount;
    bool Enabled = true;
    std::vector<bool> Groups = std::vector<bool>(kGroupCount, false);

    bool Test(int bit) const { return bit >= 0 && static_cast<size_t>(bit) < Groups.size() && Groups[bit]; }
    void Set(int bit)
    {
        if (bit >= 0 && static_cast<size_t>(bit) < Groups.size())
            Groups[bit] = true;
    }
};

// One camera rule as delivered to the device.
struct CameraRuleParameters
{
    CameraRuleParameters() = default;
    CameraRuleParameters(EngineIds engine, RuleTypes type, std::string id, std::string name)
        : Engine(engine), Type(type), Id(std::move(id)), Name(std::move(name))
    {
    }

    EngineIds Engine = EngineImageAlarms;
    RuleTypes Type = RuleUnknown;
    // Rule number text of object-tracking rules, a fixed text for the others
    // ("facedetection", "BlurDetection", ...), "Zone_<n>" for motion zones.
    std::string Id;
    std::string Name;
    SMetadataFieldGroups Fields;
};

// One parameter of a rule's classification settings: its text and what
// LookupRuleParameterName gives for its name (0 "objectClass").
struct SClassificationParameter
{
    std::string value;
    int32_t kind = -1;
};

// The classification settings of one object-tracking rule.
struct ClassificationElement
{
    std::string name;
    std::string type;
    std::vector<SClassificationParameter> parameters;
};

// {"objectClass" -> 0}; a null or any other name gives -1.
int32_t LookupRuleParameterName(const char* name);

// How the analytics protocol hands a device each engine's rules and each
// object-tracking rule's classification.
typedef std::function<bool(int engineId, std::vector<CameraRuleParameters> rules)> RulesCallback;
typedef std::function<bool(int engineId, int ruleId, ClassificationElement element)> ClassificationCallback;

} // namespace analytics
} // namespace kalo3
