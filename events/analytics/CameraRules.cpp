/*
 * Maps engine names, rule keywords and parameter names to the numeric kinds of the analytics
 * protocol through small fixed tables. ReadRuleTypeText wraps the text in a stream, lets the
 * extraction operator look the keyword up, and then checks that nothing is left over. An unknown
 * keyword is therefore a successful read that gives RuleUnknown, while a failed read means that
 * the text itself had the wrong form.
 */
#include "events/analytics/CameraRules.h"

#include "foundation/util/StringUtil.h"

#include <cstring>
#include <sstream>

namespace kalo3
{
namespace analytics
{

namespace
{

struct SRuleTypeEntry
{
    const char* keyword; // null: never read from a document
    const char* display;
};

// The position of an entry is its RuleTypes value, so order must follow the enum: "queuelength" at
// index 4 reads as RuleQueue. Keywords must be lower case, because the reader lowers its input
// before comparing.
const SRuleTypeEntry kRuleTypes[] = {
    {nullptr, "unknown analytic rule type"},
    {"crowdformation", "Crowd"},
    {"linger", "Linger"},
    {"dwell", "Dwell"},
    {"queuelength", "Queue"},
    {"enter", "Enter"},
    {"exit", "Exit"},
    {"background", "Abandoned/Removed"},
    {"direction", "Direction"},
    {"foreground", "Object Detection"},
    {"facedetection", "Face Detection"},
    {nullptr, "Blur Detection"},
    {nullptr, "Motion"},
    {"facetemp", "Face Temperature"},
    {"perimeter", "Perimeter"},
    {nullptr, "Face Mask off"},
    {nullptr, "Tamper Detection"},
};
const int kRuleTypeCount = static_cast<int>(sizeof(kRuleTypes) / sizeof(kRuleTypes[0]));

// Longest keyword text the reader takes.
const std::streamsize kKeywordMax = 63;

} // namespace

bool EngineKindFromName(const std::string& name, EngineIds& kind)
{
    static const struct
    {
        const char* name;
        EngineIds kind;
    } kEngines[] = {{"FaceDetectionV1", EngineFaceDetectionV1},
                    {"FaceDetectionV3", EngineFaceDetectionV3},
                    {"ObjectTrackingEngineV1", EngineObjectTrackingV1},
                    {"ObjectTrackingEngineV2", EngineObjectTrackingV2}};
    for (const auto& entry : kEngines)
    {
        if (name == entry.name)
        {
            kind = entry.kind;
            return true;
        }
    }
    return false;
}

const char* RuleTypeDisplayName(int32_t type)
{
    if (type < 0 || type >= kRuleTypeCount)
        return "";
    return kRuleTypes[type].display;
}

std::istream& operator>>(std::istream& in, RuleTypes& type)
{
    char buffer[kKeywordMax + 1];
    in.get(buffer, kKeywordMax + 1);
    // An empty line leaves type as the caller set it.
    if (!in)
        return in;
    const std::string text = ToLowerAscii(buffer);
    type = RuleUnknown;
    for (int i = 0; i < kRuleTypeCount; ++i)
    {
        if (kRuleTypes[i].keyword != nullptr && text == kRuleTypes[i].keyword)
        {
            type = static_cast<RuleTypes>(i);
            break;
        }
    }
    return in;
}

bool ReadRuleTypeText(const std::string& text, RuleTypes& type)
{
    std::istringstream in(text);
    RuleTypes read = RuleUnknown;
    // The caller's type is written only after both checks pass. A text of 64 characters gives up
    // 63 here, and the peek below then finds the last one and rejects it.
    if (!(in >> read))
        return false;
    // The whole text must have been taken.
    if (in.peek() != std::char_traits<char>::eof())
        return false;
    type = read;
    return true;
}

int32_t LookupRuleParameterName(const char* name)
{
    if (name != nullptr && std::strcmp(name, "objectClass") == 0)
        return 0;
    return -1;
}

} // namespace analytics
} // namespace kalo3
