// The camera's analytics configuration reply: whatever the camera sends, the
// reader keeps within its bounds, stores only known engines with enabled
// rules in order, reads exactly what a search of the whole reply for every
// key reads (with the same log lines), and the protocol asks for exactly the
// rule documents of the object-tracking engines it stored; a reply beyond
// the reply bounds reads as a camera without analytics.
#include "events/analytics/AnalyticsProtocolDevice.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/AnalyticsReplyReference.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

using namespace kalo3::analytics;
using fuzzsupport::Check;

namespace
{

// Runs each input through the parser and a reference parser, then hands the same text to a
// CAnalyticsProtocolDevice as its configuration reply. Device serves as both objects the protocol
// is built on: it records the name of each request and keeps the reply handler of the first, which
// the test calls by hand. Later requests are recorded but stay unanswered, so the protocol is
// observed while rule documents are still outstanding. The expected number of those requests comes
// from the parsed result, so parsing has to come before the protocol is driven.
class Device : public kalo3::BasicDevice, public ipcam::IHttpCommandQueue
{
public:
    void SendRequest(const char* name, const std::string&, const ipcam::ReplyHandler& handler) override
    {
        names.push_back(name);
        // The name is already in the list, so a size of 1 marks the first request; a later rule
        // read must not replace the configuration handler.
        if (names.size() == 1)
            config = handler;
    }
    bool QueueNamedCommand(const char* name, const std::string&,
                           const boost::function<bool(const char*, unsigned)>& handler,
                           const ipcam::RequestErrorHook&) override
    {
        // Shares the list with SendRequest, so the first request is captured whichever way the
        // protocol sends it.
        names.push_back(name);
        if (names.size() == 1)
            config = handler;
        return true;
    }
    bool GetCameraEndpoint(std::string&, std::string&) const override { return false; }
    void Log(LogLevel, const char* text) override { Check(text != nullptr, "log text"); }

    std::vector<std::string> names;
    ipcam::ReplyHandler config;
};

// Field-by-field equality that leaves out rulesReceived and the rules' enabled flag. The rule
// callback marks engines as received before the protocol's response is compared here, so that mark
// must not count as a difference.
bool Same(const SAnalyticsResponse& a, const SAnalyticsResponse& b)
{
    // Comparing the engine counts first keeps the index into b.engines in range below; the rule
    // counts do the same for the inner loop.
    if (a.analyticsEnabled != b.analyticsEnabled || a.engines.size() != b.engines.size() ||
        a.outOfFocus.State != b.outOfFocus.State || a.outOfFocus.Status != b.outOfFocus.Status ||
        a.tamper.State != b.tamper.State || a.tamper.Status != b.tamper.Status)
        return false;
    for (size_t i = 0; i < a.engines.size(); ++i)
    {
        const SAnalyticsEngineInfo& x = a.engines[i];
        const SAnalyticsEngineInfo& y = b.engines[i];
        if (x.id != y.id || x.name != y.name || x.action != y.action || x.imageSourceId != y.imageSourceId ||
            x.rules.size() != y.rules.size())
            return false;
        for (size_t r = 0; r < x.rules.size(); ++r)
            if (x.rules[r].id != y.rules[r].id || x.rules[r].name != y.rules[r].name ||
                x.rules[r].action != y.rules[r].action)
                return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::error_code error;
    std::vector<std::string> logs;
    const SAnalyticsResponse response =
        ParseAnalyticsResponse(text.data(), static_cast<unsigned>(text.size()), error, SEngineSourceFilter(),
                               [&logs](LogLevel level, const std::string& line) {
                                   // The level is put in front of the text, so the same message
                                   // logged at another level also counts as a difference.
                                   logs.push_back(std::to_string(level) + line);
                               });
    Check(!error || error.value() == 33, "only the conversion error");

    std::error_code plainError;
    std::vector<std::string> plainLogs;
    const SAnalyticsResponse plain = analyticsref::ParseAnalyticsResponse(
        text.data(), static_cast<unsigned>(text.size()), plainError, SEngineSourceFilter(),
        [&plainLogs](LogLevel level, const std::string& line) { plainLogs.push_back(std::to_string(level) + line); });
    Check(Same(response, plain) && error == plainError && logs == plainLogs, "the plain reading's result");

    // The device's form (a NUL after the text) reads the same.
    const std::string withNul = text + std::string(1, '\0') + "Analytics.Enabled=1\r\n";
    // The text after the NUL would switch analytics on, so reading past the NUL can show up as a
    // changed result. Input with a NUL of its own is exempt from the comparison.
    std::error_code error2;
    const SAnalyticsResponse again =
        ParseAnalyticsResponse(withNul.data(), static_cast<unsigned>(withNul.size()), error2, SEngineSourceFilter());
    Check(text.find('\0') != std::string::npos || Same(response, again), "a NUL ends the reply");

    Check(response.analyticsEnabled || response.engines.empty(), "engines only with analytics enabled");
    Check(response.engines.size() <= static_cast<size_t>(kMaxAnalyticsEngines), "engine bound");
    for (const SImageAlarmState* alarm : {&response.outOfFocus, &response.tamper})
        Check(alarm->State >= 0 && alarm->State <= 2, "alarm state");
    size_t tracking = 0;
    for (const SAnalyticsEngineInfo& engine : response.engines)
    {
        // Filled by the name lookup inside the Check below and used again for the tracking count,
        // so that call has to stay ahead of it.
        EngineIds kind;
        Check(engine.id >= 1, "engine id from 1");
        Check(EngineKindFromName(engine.name, kind), "known engine name");
        Check(static_cast<bool>(engine.action), "action set");
        Check(!engine.rulesReceived, "no mark yet");
        Check(engine.rules.size() <= static_cast<size_t>(kMaxAnalyticsEngineRules), "rule bound");
        // Starting at 0 forces the first rule number to be at least 1, and the strict comparison
        // rejects duplicates: 1, 3 passes, 2, 2 fails.
        int last = 0;
        for (const SAnalyticsRuleInfo& rule : engine.rules)
        {
            Check(rule.id > last && rule.id <= kMaxAnalyticsEngineRules, "rules ascending within the bound");
            Check(rule.enabled, "listed rules are enabled");
            Check(rule.name.find("\r\n") == std::string::npos, "a rule name is one line");
            last = rule.id;
        }
        tracking += kind == EngineObjectTrackingV1 || kind == EngineObjectTrackingV2;
    }

    Device device;
    CAnalyticsProtocolDevice protocol(&device, &device);
    // The response parsed earlier used a default-constructed filter and is later compared with the
    // protocol's, so this selection must lead to the same engines.
    SEngineSourceFilter filter;
    filter.second = 1;
    protocol.SetStreamSelection(filter, SMetadataStreamConfig(0, ""));
    std::set<int> delivered;
    protocol.ReadAlarmsAndAnalytics(
        [&](int engine, std::vector<CameraRuleParameters> rules) {
            // Parsed engine ids start at 1, so 0 is outside the engine list and is let through
            // without a lookup.
            Check(engine == 0 || protocol.IsEngineEnabled(engine), "rules of a listed engine");
            Check(rules.size() <= 3, "fixed rules only before a document");
            delivered.insert(engine);
            protocol.SetEngineRulesReceived(engine, true);
            return true;
        },
        [](int, int, ClassificationElement) {
            Check(false, "no classification without a rule document");
            return true;
        });
    Check(device.names.size() == 1 && static_cast<bool>(device.config), "one configuration read");
    // Storing the engines, asking for rule documents and calling the rule callback must all be
    // done when this returns, as the checks below read the outcome at once.
    device.config(text.data(), static_cast<unsigned>(text.size()));
    if (!AnalyticsReplyBeyondBounds(text.data(), static_cast<unsigned>(text.size())).empty())
    {
        Check(Same(protocol.GetResponse(), SAnalyticsResponse()), "a reply beyond the bounds reads as none");
        Check(device.names.size() == 1 && protocol.AllEngineRulesReceived(), "nothing more is asked");
        return 0;
    }
    Check(Same(protocol.GetResponse(), response), "the protocol keeps what the reader reads");
    size_t ruleReads = 0;
    for (const std::string& name : device.names)
        ruleReads += name == "ReadRulesForAnalyticsEngine";
    Check(ruleReads == tracking, "one rule document per object-tracking engine");
    // Rule requests are never answered, so one tracking engine is enough to keep the set
    // incomplete; with none, the callback's marks must complete it.
    Check(protocol.AllEngineRulesReceived() == (tracking == 0), "the set waits only for rule documents");
    const std::vector<int> ids = protocol.GetEngineIds();
    // Image alarms add a single id to those of the engines: three engines with image alarms give
    // four.
    Check(ids.size() == response.engines.size() + (protocol.HasImageAlarms() ? 1 : 0), "engine ids");
    return 0;
}
