// The camera's analytics configuration reply: engines, rules, image alarms,
// and hostile counts that must neither throw nor allocate nor hang.

#include "events/analytics/AnalyticsResponse.h"
#include "support/AnalyticsReplyReference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace kalo3::analytics;

namespace
{

// The result of one reading together with its two side outputs, the error and the log lines, so
// that a test can compare them after the call.
struct SParsed
{
    SAnalyticsResponse response;
    std::error_code error;
    std::vector<std::string> logs;
};

// The default filter has image source 0, which selects nothing, so a test without a filter sees
// the engines of every source.
SParsed Parse(const std::string& reply, const SEngineSourceFilter& filter = SEngineSourceFilter())
{
    SParsed parsed;
    // As the device hands bodies on: the NUL is counted.
    parsed.response = ParseAnalyticsResponse(reply.c_str(), static_cast<unsigned>(reply.size() + 1), parsed.error,
                                             filter, [&](LogLevel level, const std::string& text) {
                                                 parsed.logs.push_back(std::to_string(level) + " " + text);
                                             });
    return parsed;
}

// "id:name:action:rule,rule;..." with each rule "id/action/name".
std::string Engines(const SAnalyticsResponse& response)
{
    std::string text;
    for (const SAnalyticsEngineInfo& engine : response.engines)
    {
        // A missing action prints as "-" so that it cannot be taken for 0. In
        // "4:ObjectTrackingEngineV2:7:1/2/Lobby,3/-1/,;" engine 4 has action 7, rule 1 has action
        // 2 and the name Lobby, and rule 3 has neither action nor name.
        text += std::to_string(engine.id) + ":" + engine.name + ":" +
                (engine.action ? std::to_string(*engine.action) : std::string("-")) + ":";
        for (const SAnalyticsRuleInfo& rule : engine.rules)
            text += std::to_string(rule.id) + "/" + std::to_string(rule.action) + "/" + rule.name + ",";
        text += ";";
    }
    return text;
}

// The last line gets its CR LF as well, so the result can be followed directly by more lines.
std::string Lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

// Needed at the start of the engine cases: unless analytics is enabled, the engine keys are not
// read at all.
const std::string kEnabled = "Analytics.Enabled=1\r\n";

// Writes the rule count as given and no rule lines, so that a test can let the count disagree with
// the rules: negative, huge, or larger than the number of enabled rules.
std::string Engine(int id, const std::string& name, int ruleCount = 0)
{
    const std::string prefix = "Analytics.Engine." + std::to_string(id);
    return prefix + ".Enabled=1\r\n" + prefix + ".Name=" + name + "\r\n" + prefix +
           ".Rule.Count=" + std::to_string(ruleCount) + "\r\n";
}

} // namespace

TEST(AnalyticsResponse, EnginesAndRules)
{
    struct SCase
    {
        const char* what;
        std::string reply;
        // Written in the format of Engines(); an empty string means that no engine was stored.
        std::string engines;
        int error;
    };
    // The order of the text decides, not the engine number: with a count of 2, engines 5, 2 and 3
    // give 5 and 2. An engine number that does not fit an int ends the reading there, so engine 3
    // behind it is lost although the count of 3 would have allowed it.
    const SCase cases[] = {
        {"analytics disabled: no engines even with engine keys",
         "Analytics.Enabled=0\r\nAnalytics.Engine.Count=1\r\n" + Engine(2, "ObjectTrackingEngineV2"), "", 0},
        {"the count limits the enabled engines read, in text order",
         kEnabled + "Analytics.Engine.Count=2\r\n" + Engine(5, "FaceDetectionV1") + Engine(2, "FaceDetectionV3") +
             Engine(3, "ObjectTrackingEngineV1"),
         "5:FaceDetectionV1:0:;2:FaceDetectionV3:0:;", 0},
        {"an engine without a name, or with a name in other letters, is not stored",
         kEnabled + "Analytics.Engine.Count=3\r\nAnalytics.Engine.1.Enabled=1\r\n" +
             Engine(2, "objecttrackingenginev2") + Engine(3, "ObjectTrackingEngineV2"),
         "3:ObjectTrackingEngineV2:0:;", 0},
        {"enabled rules in number order, without action -1; the engine's action read",
         kEnabled + "Analytics.Engine.Count=1\r\n" + Engine(4, "ObjectTrackingEngineV2", 3) +
             Lines({"Analytics.Engine.4.Action=7", "Analytics.Engine.4.Rule.1.Enabled=1",
                    "Analytics.Engine.4.Rule.1.Name=Lobby", "Analytics.Engine.4.Rule.1.Action=2",
                    "Analytics.Engine.4.Rule.2.Enabled=0", "Analytics.Engine.4.Rule.3.Enabled=1"}),
         "4:ObjectTrackingEngineV2:7:1/2/Lobby,3/-1/,;", 0},
        {"a name on a last line without CR LF is read",
         kEnabled + "Analytics.Engine.Count=1\r\nAnalytics.Engine.6.Enabled=1\r\nAnalytics.Engine.6.Name=FaceDetectionV1",
         "6:FaceDetectionV1:0:;", 0},
        {"the same engine enabled twice is kept once (its rules could never all be marked received)",
         kEnabled + "Analytics.Engine.Count=3\r\n" + Engine(2, "FaceDetectionV1") +
             "Analytics.Engine.2.Enabled=1\r\n" + Engine(3, "FaceDetectionV3"),
         "2:FaceDetectionV1:0:;3:FaceDetectionV3:0:;", 0},
        {"an engine number beyond an int: error 33, the engines before it stay",
         kEnabled + "Analytics.Engine.Count=3\r\n" + Engine(2, "FaceDetectionV1") +
             "Analytics.Engine.99999999999.Enabled=1\r\n" + Engine(3, "FaceDetectionV3"),
         "2:FaceDetectionV1:0:;", 33},
        {"engine id 0 is dropped", kEnabled + "Analytics.Engine.Count=2\r\n" + Engine(0, "FaceDetectionV1") +
                                       Engine(1, "FaceDetectionV3"),
         "1:FaceDetectionV3:0:;", 0},
        {"a negative engine count reads no engine",
         kEnabled + "Analytics.Engine.Count=-5\r\n" + Engine(2, "FaceDetectionV1"), "", 0},
        {"a negative rule count reads no rule",
         kEnabled + "Analytics.Engine.Count=1\r\n" + Engine(2, "ObjectTrackingEngineV2", -3) +
             "Analytics.Engine.2.Rule.1.Enabled=1\r\n",
         "2:ObjectTrackingEngineV2:0:;", 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        const SParsed parsed = Parse(c.reply);
        EXPECT_EQ(Engines(parsed.response), c.engines);
        EXPECT_EQ(parsed.error.value(), c.error);
        // A fresh reading marks no engine as received; the marks are set later, when the rules
        // have been delivered.
        for (const SAnalyticsEngineInfo& engine : parsed.response.engines)
            EXPECT_FALSE(engine.rulesReceived);
    }
}

TEST(AnalyticsResponse, HugeCountsAreCutAndLoggedOnce)
{
    // Engine and rule counts of 2^31-1 and beyond: cut to the bounds, one
    // line each, no large allocation and no long loop.
    std::string reply = kEnabled + "Analytics.Engine.Count=2147483647\r\n";
    // Twenty engines against a bound of 16, each with a rule count far above 64. Rule 64 is the
    // last number inside the bound and rule 65 the first outside it, so both edges are tested
    // together.
    for (int id = 1; id <= 20; ++id)
        reply += Engine(id, "ObjectTrackingEngineV2", id == 1 ? 2147483647 : 99999999) +
                 "Analytics.Engine." + std::to_string(id) + ".Rule.64.Enabled=1\r\n" + "Analytics.Engine." +
                 std::to_string(id) + ".Rule.65.Enabled=1\r\n";
    const SParsed parsed = Parse(reply);
    ASSERT_EQ(parsed.response.engines.size(), static_cast<size_t>(kMaxAnalyticsEngines));
    for (const SAnalyticsEngineInfo& engine : parsed.response.engines)
    {
        // Only rule 64 is left: rules 1 to 63 have no Enabled line and rule 65 is past the bound.
        ASSERT_EQ(engine.rules.size(), 1u);
        EXPECT_EQ(engine.rules[0].id, 64);
    }
    // Every engine's rule count is cut, yet only engine 1 is named. One line for the engines and
    // one for the rules keep a hostile reply from flooding the log.
    ASSERT_EQ(parsed.logs.size(), 2u);
    EXPECT_EQ(parsed.logs[0], "50 The camera reports 2147483647 analytics engines; only the first 16 are read.");
    EXPECT_EQ(parsed.logs[1], "50 Analytics engine {1} reports 2147483647 rules; only rules 1 to 64 are read.");

    // A count beyond 64 bits reads as the largest int.
    const SParsed beyond = Parse(kEnabled + "Analytics.Engine.Count=999999999999999999999999\r\n" +
                                 Engine(2, "FaceDetectionV1"));
    // The engine is still read, so an overflowing count is cut to the range of an int, while an
    // overflowing engine number in a key is an error.
    EXPECT_EQ(Engines(beyond.response), "2:FaceDetectionV1:0:;");
}

TEST(AnalyticsResponse, ImageSourceFilter)
{
    SEngineSourceFilter filter;
    filter.imageSourceId = 1;
    // Each pair leads from a key to an engine id, so this map admits engines 2 and 4.
    filter.engines = {{7, 2}, {8, 4}};
    // Engine 2 has no ImageSourceId line and still passes for source 1. Engine 4 is in the map but
    // names source 2, so the source and the map both have to agree.
    const std::string reply = kEnabled + "Analytics.Engine.Count=3\r\n" + Engine(2, "FaceDetectionV1") +
                              Engine(3, "FaceDetectionV3") + Engine(4, "ObjectTrackingEngineV1") +
                              "Analytics.Engine.4.ImageSourceId=2\r\n";
    EXPECT_EQ(Engines(Parse(reply, filter).response), "2:FaceDetectionV1:0:;") << "3 is not mapped, 4 is on source 2";
    EXPECT_EQ(Parse(reply).response.engines.size(), 3u) << "image source 0 selects nothing";
    // Looks the map up backwards, from engine id to key: 4 belongs to key 8. An id that is not
    // there gives -1, also for an empty map.
    EXPECT_EQ(FindKeyByValue(filter, 4), 8);
    EXPECT_EQ(FindKeyByValue(filter, 5), -1);
    EXPECT_EQ(FindKeyByValue(SEngineSourceFilter(), 0), -1);
}

TEST(AnalyticsResponse, ImageAlarmStates)
{
    struct SCase
    {
        std::string reply;
        int state;
        int status;
    };
    // State is 0 for "Enabled=1", 1 for "Enabled=0" and 2 when the key is missing, has no '=' or
    // has another value. Status is read independently of it: a disabled alarm keeps its status 4,
    // and a missing or non-numeric status gives 0.
    const SCase cases[] = {
        {"OutOfFocus.Enabled=1\r\nOutOfFocus.Status=3\r\n", 0, 3},
        {"OutOfFocus.Status=4\r\nOutOfFocus.Enabled=0", 1, 4},
        {"OutOfFocus.Enabled=1", 0, 0},
        {"OutOfFocus.Enabled=yes\r\n", 2, 0},
        {"OutOfFocus.Enabled\r\n", 2, 0},
        {"Tamper.Enabled=1\r\n", 2, 0},
        {"OutOfFocus.Enabled=1\r\nOutOfFocus.Status=high\r\n", 0, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.reply);
        // The length is passed without the NUL here, unlike in Parse, so a value on the last line
        // has to end at the given length.
        const SImageAlarmState state = ParseImageAlarmState(c.reply.c_str(), static_cast<unsigned>(c.reply.size()),
                                                            "OutOfFocus.Enabled", "OutOfFocus.Status");
        EXPECT_EQ(state.State, c.state);
        EXPECT_EQ(state.Status, c.status);
    }
    // The alarms are read whatever the Analytics group says.
    const SParsed parsed = Parse("Tamper.Enabled=1\r\nTamper.Status=2\r\nAnalytics.Enabled=0\r\n");
    EXPECT_EQ(parsed.response.tamper.State, 0);
    EXPECT_EQ(parsed.response.tamper.Status, 2);
    // No OutOfFocus key is in the reply, which gives the same state 2 as an unreadable value.
    EXPECT_EQ(parsed.response.outOfFocus.State, 2);
}

TEST(AnalyticsResponse, StringValues)
{
    struct SCase
    {
        std::string text;
        const char* key;
        std::string value;
    };
    // The key is searched as plain text, so "XA.B=tail" matches in the middle of a longer key.
    // Only its first occurrence counts: in "A.Bc=1" it is not followed by '=', and the correct
    // line after it is not looked at. A value that is empty or a single space gives the fallback,
    // while two spaces are kept.
    const SCase cases[] = {
        {"A.B=one\r\nC=2\r\n", "A.B", "one"},
        {"A.B= \r\n", "A.B", "fallback"},
        {"A.B=  \r\n", "A.B", "  "},
        {"A.B=\r\n", "A.B", "fallback"},
        {"A.B=last", "A.B", "last"},
        {"A.B=cut\r", "A.B", "cut"},
        {"A.B=a\rb\r\n", "A.B", "a\rb"},
        {"XA.B=tail\r\n", "A.B", "tail"},
        {"A.Bc=1\r\nA.B=2\r\n", "A.B", "fallback"},
        {"A.B", "A.B", "fallback"},
        {"", "A.B", "fallback"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        const char* begin = c.text.data();
        EXPECT_EQ(GetStringValue(begin, begin + c.text.size(), c.key, static_cast<unsigned>(strlen(c.key)),
                                 "fallback"),
                  c.value);
    }
    // Digits are read up to the first other character, so "12ab" gives 12 and "x" gives 0, not the
    // default. A number below the range becomes the smallest int, and only the missing key K gives
    // the default 5.
    const std::string numbers = "N=12ab\r\nM=x\r\nL=-99999999999\r\n";
    const char* begin = numbers.data();
    const char* end = begin + numbers.size();
    EXPECT_EQ(GetIntValue(begin, end, "N", 1, 5), 12);
    EXPECT_EQ(GetIntValue(begin, end, "M", 1, 5), 0);
    // Written as a subtraction because 2147483648 does not fit an int, so the smallest value has
    // no direct int literal.
    EXPECT_EQ(GetIntValue(begin, end, "L", 1, 5), -2147483647 - 1);
    EXPECT_EQ(GetIntValue(begin, end, "K", 1, 5), 5);
}

TEST(AnalyticsResponse, FindEngineRule)
{
    // The count covers rules 1 and 2, but only rule 2 is enabled and therefore stored.
    const SParsed parsed = Parse(kEnabled + "Analytics.Engine.Count=1\r\n" + Engine(4, "ObjectTrackingEngineV2", 2) +
                                 "Analytics.Engine.4.Rule.2.Enabled=1\r\nAnalytics.Engine.4.Rule.2.Name=Hall\r\n");
    EXPECT_EQ(FindEngineRule(parsed.response, 4, 2).name, "Hall");
    // A rule inside the count that is not enabled is reported like a rule of an unknown engine,
    // with id -1.
    EXPECT_EQ(FindEngineRule(parsed.response, 4, 1).id, -1);
    EXPECT_EQ(FindEngineRule(parsed.response, 5, 2).id, -1);
    // The miss is a reference to a member of the response itself, so it is valid only as long as
    // the response is, and callers have to test the id.
    EXPECT_EQ(&FindEngineRule(parsed.response, 5, 2), &parsed.response.noRule);
}

namespace
{

// Everything a reading gives: alarms, engines with rules, error and the
// lines logged.
std::string Everything(const SAnalyticsResponse& response, const std::error_code& error,
                       const std::vector<std::string>& logs)
{
    // One string holds the whole result, so a single comparison covers it and a failure prints
    // both readings side by side.
    std::string text = std::string(response.analyticsEnabled ? "on" : "off") + " focus " +
                       std::to_string(response.outOfFocus.State) + "/" + std::to_string(response.outOfFocus.Status) +
                       " tamper " + std::to_string(response.tamper.State) + "/" +
                       std::to_string(response.tamper.Status) + " error " + std::to_string(error.value()) + " " +
                       Engines(response);
    // Engines() leaves the image source out, so it is added here; otherwise a difference in it
    // would go unnoticed.
    for (const SAnalyticsEngineInfo& engine : response.engines)
        text += " source " + std::to_string(engine.imageSourceId);
    for (const std::string& line : logs)
        text += "\n" + line;
    return text;
}

// The reply read by the module and by the plain reading that searches the
// whole reply for every key.
void ExpectSameAsPlainReading(const std::string& reply, const SEngineSourceFilter& filter = SEngineSourceFilter())
{
    // Both readings get the same bytes, the same filter and the same length with the NUL counted.
    // The log lines and the error are compared too, so the faster reading has to agree in its
    // complaints as well.
    const SParsed parsed = Parse(reply, filter);
    SParsed plain;
    plain.response = analyticsref::ParseAnalyticsResponse(
        reply.c_str(), static_cast<unsigned>(reply.size() + 1), plain.error, filter,
        [&](LogLevel level, const std::string& text) { plain.logs.push_back(std::to_string(level) + " " + text); });
    EXPECT_EQ(Everything(parsed.response, parsed.error, parsed.logs),
              Everything(plain.response, plain.error, plain.logs));
}

// A camera's reply with engines x rules, each rule with its keys and padding
// keys the reader does not look at.
std::string LargeReply(int engines, int rules, int padding)
{
    const char* names[] = {"FaceDetectionV1", "FaceDetectionV3", "ObjectTrackingEngineV1", "ObjectTrackingEngineV2"};
    std::string reply = "OutOfFocus.Enabled=1\r\nOutOfFocus.Status=2\r\nTamper.Enabled=0\r\n" + kEnabled +
                        "Analytics.Engine.Count=" + std::to_string(engines) + "\r\n";
    for (int e = 1; e <= engines; ++e)
    {
        const std::string prefix = "Analytics.Engine." + std::to_string(e);
        // The name is chosen by e % 4, so engine 1 is a FaceDetectionV3, engine 4 a
        // FaceDetectionV1, and four engines in a row cover the four names.
        reply += Lines({prefix + ".Enabled=1", prefix + ".Name=" + names[e % 4], prefix + ".Action=" + std::to_string(e),
                        prefix + ".ImageSourceId=1", prefix + ".Rule.Count=" + std::to_string(rules)});
        for (int r = 1; r <= rules; ++r)
        {
            const std::string rule = prefix + ".Rule." + std::to_string(r);
            // Every third rule is disabled and the action runs from 0 to 4, so of five rules 1, 2,
            // 4 and 5 remain and rule 5 has action 0.
            reply += Lines({rule + ".Enabled=" + (r % 3 == 0 ? "0" : "1"), rule + ".Name=Rule " + std::to_string(r),
                            rule + ".Action=" + std::to_string(r % 5)});
            // The padding keys begin with the same rule prefix as the keys that are read, so the
            // reader has to tell them apart by what follows the rule number.
            for (int k = 0; k < padding; ++k)
                reply += rule + ".Parameter." + std::to_string(k) + "=value " + std::to_string(k) + "\r\n";
        }
    }
    return reply;
}

} // namespace

TEST(AnalyticsResponse, IndexedReadingEqualsThePlainReading)
{
    // Replies where only a search of the whole text for each key tells the
    // answer: keys inside values and inside longer keys, first occurrences
    // not followed by '=', leading zeros, rule numbers that begin others,
    // values with lone CRs or running to the end of the text.
    const std::string count = kEnabled + "Analytics.Engine.Count=3\r\n";
    // In the "Names=1" reply the first match of the name key is followed by an 's', so the plain
    // search finds no name although a correct line comes next. An index that splits the text into
    // lines and keys would find it, and that is the kind of difference these replies look for.
    // "Engine.02" and "Engine.12" must likewise not be taken for engine 2.
    const std::vector<std::string> replies = {
        LargeReply(3, 5, 0),
        LargeReply(kMaxAnalyticsEngines, kMaxAnalyticsEngineRules, 2),
        count + Engine(2, "FaceDetectionV1") + "Analytics.Engine.2.NameX=ObjectTrackingEngineV2\r\n",
        count + "Analytics.Engine.2.Enabled=1\r\nAnalytics.Engine.2.Names=1\r\nAnalytics.Engine.2.Name=FaceDetectionV1\r\n",
        count + "Analytics.Engine.2.Enabled=1\r\nXAnalytics.Engine.2.Name=FaceDetectionV3\r\n",
        count + "Analytics.Engine.2.Enabled=1\r\nK=Analytics.Engine.2.Name=FaceDetectionV3\r\n",
        count + "Analytics.Engine.2.Enabled=1\r\nAnalytics.Engine.02.Name=FaceDetectionV1\r\n"
                "Analytics.Engine.12.Name=FaceDetectionV1\r\nAnalytics.Engine.2.Name=FaceDetectionV3\r\n",
        count + Engine(7, "ObjectTrackingEngineV2", 12) +
            Lines({"Analytics.Engine.7.Rule.10.Enabled=1", "Analytics.Engine.7.Rule.1.Enabled=1",
                   "Analytics.Engine.7.Rule.01.Enabled=1", "Analytics.Engine.7.Rule.2.Enabled=1x",
                   "Analytics.Engine.7.Rule.3.Enabled=0", "Analytics.Engine.7.Rule.3.Enabled=1",
                   "Analytics.Engine.7.Rule.1.Name=a\rb", "Analytics.Engine.7.Rule.1.Name=second",
                   "Analytics.Engine.7.Rule.10.Action= ", "Analytics.Engine.7.Rule.1.Action=-4x",
                   "Analytics.Engine.7.Rule.12.Enabled=1", "Analytics.Engine.7.Rule.12.Name=  "}) +
            "Analytics.Engine.7.Rule.2.Enabled=1\r\nAnalytics.Engine.7.Rule.12.Action=9\r",
        count + "Analytics.Engine.4.Enabled=1\r\nAnalytics.Engine.4.Name=FaceDetectionV1\nAnalytics.Engine.4.Action=3\n"
                "Analytics.Engine.4.Rule.Count=2\nAnalytics.Engine.4.Rule.1.Enabled=1\nAnalytics.Engine.4.Rule.1.Name=x",
        count + Engine(5, "FaceDetectionV3", 2) + "Analytics.Engine.5.Rule.1.Enabled=1Analytics.Engine.5.Rule.2.Enabled=1"
                "Analytics.Engine.5.Rule.2.Name=Analytics.Engine.5.Action=8\r\nAnalytics.Engine.5.Rule.Count=9\r\n",
        count + Engine(3, "FaceDetectionV1") + "Analytics.Engine.3.ImageSourceId=2\r\nAnalytics.Engine.3.Action=\r\n"
                "Analytics.Engine.3.Action=6\r\n" + "Analytics.Engine.3.Name=",
        count + "Analytics.Engine.Analytics.Engine.2.Enabled=1\r\nAnalytics.Engine.2.Name=ObjectTrackingEngineV1\r\n"
                "Analytics.Engine.2.Rule.Count=99\r\nAnalytics.Engine.2.Rule.64.Enabled=1\r\nAnalytics.Engine.2.Rule.65.Enabled=1\r\n",
    };
    for (const std::string& reply : replies)
    {
        // Cut to 300 characters, since the largest reply has thousands of lines.
        SCOPED_TRACE(reply.substr(0, 300));
        ExpectSameAsPlainReading(reply);
    }
    SEngineSourceFilter filter;
    filter.imageSourceId = 1;
    filter.engines = {{7, 2}, {8, 4}};
    // Runs the filter through both readings as well: engine 2 is admitted, and engine 4 is in the
    // map but on another source.
    ExpectSameAsPlainReading(count + Engine(2, "FaceDetectionV1") + Engine(4, "ObjectTrackingEngineV1") +
                                 "Analytics.Engine.4.ImageSourceId=2\r\n",
                             filter);

    // Replies put together from pieces of keys, at random (fixed seed).
    const std::vector<std::string> pieces = {
        "Analytics.Engine.", "Analytics.Enabled=1", "Analytics.Engine.Count=", "1", "2", "0", "12", "64", "65",
        ".Enabled=1", ".Enabled=0", ".Name=", "FaceDetectionV1", "ObjectTrackingEngineV2", ".Action=", "-3",
        ".ImageSourceId=", ".Rule.Count=", ".Rule.", "\r\n", "\r", "\n", "=", " ", "x", "OutOfFocus.Enabled=1",
        "Tamper.Status=",
    };
    // A fixed start value gives the same replies in each run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on every
        // platform. The low eight bits are dropped below because they repeat after short periods
        // in such a generator.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int i = 0; i < 3000; ++i)
    {
        // Each reply starts with analytics enabled and a count from 0 to 4. Without this start
        // most random texts would stop at the first check and never reach the engine keys.
        std::string reply = kEnabled + "Analytics.Engine.Count=" + std::to_string(next(5)) + "\r\n";
        // Gives 5 to 64 pieces, short enough to print the whole reply on a failure.
        const uint32_t length = 5 + next(60);
        for (uint32_t k = 0; k < length; ++k)
            reply += pieces[next(static_cast<uint32_t>(pieces.size()))];
        SCOPED_TRACE(reply);
        ExpectSameAsPlainReading(reply);
        // Stops at the first difference, so that its reply is not buried under those that follow.
        if (::testing::Test::HasFailure())
            break;
    }
}

TEST(AnalyticsResponse, ReplyBounds)
{
    struct SCase
    {
        const char* what;
        std::string reply;
        std::string beyond;
    };
    // The bounds themselves are still allowed, and one more is not. The first case is 16 engines
    // with 64 rules and eleven lines each, about 11300 lines, which shows how far a full reply
    // stays below the line bound.
    const SCase cases[] = {
        {"a camera's largest reply", LargeReply(kMaxAnalyticsEngines, kMaxAnalyticsEngineRules, 8), ""},
        {"as many bytes as the bound", std::string(kMaxAnalyticsReplyBytes, 'x'), ""},
        {"one byte more", std::string(kMaxAnalyticsReplyBytes + 1, 'x'),
         "more than " + std::to_string(kMaxAnalyticsReplyBytes) + " bytes"},
        {"as many lines as the bound", std::string(kMaxAnalyticsReplyLines, '\n'), ""},
        {"one line more", std::string(kMaxAnalyticsReplyLines + 1, '\n'),
         "more than " + std::to_string(kMaxAnalyticsReplyLines) + " lines"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // An empty text means that the reply is within its bounds. Otherwise it is the phrase that
        // the protocol's log line puts after "holds", such as "more than 4194304 bytes".
        EXPECT_EQ(AnalyticsReplyBeyondBounds(c.reply.data(), static_cast<unsigned>(c.reply.size())), c.beyond);
    }
}
