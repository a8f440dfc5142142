// An object-tracking engine's rule document: whatever the camera sends, only
// rules the configuration reply enabled come out, within the bound, with the
// engine kind asked for, and classifications only of second-version rules.
#include "events/analytics/EngineRuleDocuments.h"
#include "fuzz/fuzz_support.h"

#include <tinyxml2.h>

#include <cstdint>
#include <string>

using namespace kalo3::analytics;
using fuzzsupport::Check;

namespace
{

// Builds the configuration reply that the parsed document is measured against: one engine with id
// 2 and enabled rules 1 to 5. The checks in the fuzz target repeat these numbers, so a change here
// has to be made there too.
SAnalyticsResponse EnabledRules()
{
    SAnalyticsResponse response;
    SAnalyticsEngineInfo engine;
    engine.id = 2;
    engine.name = "ObjectTrackingEngineV2";
    engine.action = 0;
    for (int id = 1; id <= 5; ++id)
    {
        SAnalyticsRuleInfo rule;
        rule.id = id;
        rule.enabled = true;
        engine.rules.push_back(rule);
    }
    response.engines.push_back(engine);
    return response;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first call and then shared by later inputs; being const, it carries nothing
    // from one input to the next.
    static const SAnalyticsResponse response = EnabledRules();
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    // The length is passed because the fuzzer's bytes need not end in a zero. Input that is not
    // well-formed XML ends here, an empty one included.
    if (document.Parse(reinterpret_cast<const char*>(data), size) != tinyxml2::XML_SUCCESS)
        return 0;
    // The same document is read once as each kind, with engine id 2 both times, so one input tests
    // both readings.
    for (EngineIds kind : {EngineObjectTrackingV1, EngineObjectTrackingV2})
    {
        size_t calls = 0;
        const std::vector<CameraRuleParameters> rules = ParseEngineRules(
            document, 2, kind, response,
            [&](int engine, int rule, ClassificationElement element) {
                // In the first-version pass this fails on any call at all, whatever the
                // classification holds.
                Check(kind == EngineObjectTrackingV2, "classifications only of second-version rules");
                Check(engine == 2 && rule >= 1 && rule <= 5, "classification of an enabled rule");
                Check(!element.parameters.empty() && !element.name.empty(), "a classification has parameters");
                for (const SClassificationParameter& parameter : element.parameters)
                    Check(parameter.kind == 0 && !parameter.value.empty(), "only object classes");
                ++calls;
                return true;
            },
            [](LogLevel level, const std::string& text) { Check(level == LogNotice && !text.empty(), "log line"); });
        Check(rules.size() <= static_cast<size_t>(kMaxAnalyticsEngineRules), "rule bound");
        for (const CameraRuleParameters& rule : rules)
        {
            Check(rule.Engine == kind, "engine kind as asked");
            Check(!rule.Name.empty(), "a rule has a name");
            // atoi gives 0 for an Id that does not start with a number, so such an Id fails the
            // lower bound just as "6" fails the upper one.
            const int number = std::atoi(rule.Id.c_str());
            Check(number >= 1 && number <= 5, "only enabled rules");
            // RuleUnknown passes, as the lower end of the range, while RuleBlur and RuleMotion are
            // refused by name.
            Check(rule.Type >= RuleUnknown && rule.Type <= RulePerimeter && rule.Type != RuleBlur &&
                      rule.Type != RuleMotion,
                  "a type a document can name");
            Check(rule.Fields.Count == 5 && rule.Fields.Enabled, "constructed field groups");
        }
    }
    return 0;
}
