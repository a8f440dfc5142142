#pragma once
// The camera's answer to the analytics and alarm read: whether analytics
// runs, the enabled engines the module knows by name with their enabled
// rules, and the states of the two image alarms OutOfFocus and Tamper. The
// reply is read as raw key=value text by substring search (a key need not
// start a line; its first occurrence counts). The engine and rule keys are
// read through an index built by one scan of the reply, so a reply costs
// about the same whatever the number of keys looked up in it.

#include "events/analytics/MetadataStreamConfig.h"
#include "foundation/util/Log.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kalo3
{
namespace analytics
{

// Most engines and most rules per engine read from one reply; larger counts
// are cut to these (the analytics processor keeps no more either).
constexpr int kMaxAnalyticsEngines = 16;
constexpr int kMaxAnalyticsEngineRules = 64;

// Most bytes and most line ends (LF) one configuration reply may hold. A
// camera with kMaxAnalyticsEngines engines of kMaxAnalyticsEngineRules rules
// each, with a few dozen keys per rule, stays far below both; a reply beyond
// either is refused as a whole (the protocol then treats the read as failed).
constexpr unsigned kMaxAnalyticsReplyBytes = 4u * 1024u * 1024u;
constexpr unsigned kMaxAnalyticsReplyLines = 131072;

// Empty when the reply's length bytes keep within both bounds; else which
// bound it passes, as "more than <bound> bytes" or "more than <bound> lines".
std::string AnalyticsReplyBeyondBounds(const char* data, unsigned length);

// State 0: the camera reports the alarm enabled, 1 disabled, 2 not reported
// (or another value); Status: the alarm's status number, 0 when not given.
struct SImageAlarmState
{
    int32_t State = 2;
    int32_t Status = 0;
};

// One enabled rule of an engine.
struct SAnalyticsRuleInfo
{
    int32_t id = -1;
    std::string name;
    int32_t action = 0; // -1 when the reply has no value
    bool enabled = false;
};

// One enabled camera engine.
struct SAnalyticsEngineInfo
{
    int32_t id = -1;
    std::string name; // one of the four engine names
    std::optional<int32_t> action; // set for every stored engine (0 without a value)
    int32_t imageSourceId = 1;
    std::vector<SAnalyticsRuleInfo> rules; // in rule-number order
    bool rulesReceived = false;
};

struct SAnalyticsResponse
{
    SAnalyticsResponse() { noRule.id = -1; }

    bool analyticsEnabled = false;
    std::vector<SAnalyticsEngineInfo> engines;
    SImageAlarmState outOfFocus;
    SImageAlarmState tamper;
    SAnalyticsRuleInfo noRule; // what FindEngineRule gives when nothing matches
};

// Where the reader reports what it dropped or cut (camera texts already
// made fit for a log line). May be empty.
typedef std::function<void(LogLevel level, const std::string& text)> AnalyticsReplyLog;
inline void NoteReply(const AnalyticsReplyLog& log, LogLevel level, const std::string& text)
{
    if (log)
        log(level, text);
}

// The whole reply. error (set to 0 by the caller) becomes 33 (generic
// category) when an enabled-engine number does not fit an int; the engines
// read before it stay. A NUL ends the text.
SAnalyticsResponse ParseAnalyticsResponse(const char* data, unsigned length, std::error_code& error,
                                          const SEngineSourceFilter& filter, const AnalyticsReplyLog& log = {});
// The enabled engines: at most count (a negative count is 0, one above
// kMaxAnalyticsEngines is cut to it) "Analytics.Engine.<n>.Enabled=1" in text
// order, each kept only with a known name, an id of 1 or more and a matching
// image source.
std::vector<SAnalyticsEngineInfo> ParseEngines(int count, const char* begin, const char* end, std::error_code& error,
                                               const SEngineSourceFilter& filter,
                                               const AnalyticsReplyLog& log = {});

// The value after the first occurrence of key and an '=': up to the next CR
// LF, or to the end of the text on a last line without one. An empty value
// and a value of one space give fallback, and so does a missing key.
std::string GetStringValue(const char* begin, const char* end, const char* key, unsigned keyLength,
                           const std::string& fallback);
// GetStringValue's value as a leading decimal number (0 when it does not
// start with one, limited to the int range); fallback when there is no value.
int GetIntValue(const char* begin, const char* end, const char* key, unsigned keyLength, const int& fallback);
SImageAlarmState ParseImageAlarmState(const char* reply, unsigned length, const char* enabledKey,
                                      const char* statusKey);

// The first engine with the id, in it the first rule with the rule id;
// response.noRule when either is missing.
const SAnalyticsRuleInfo& FindEngineRule(const SAnalyticsResponse& response, int engineId, int ruleId);

} // namespace analytics
} // namespace kalo3
