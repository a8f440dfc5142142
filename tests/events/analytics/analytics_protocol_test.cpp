// The camera analytics protocol against a recording device double: the
// requests it queues, the rules it delivers engine by engine, and what
// happens to late, refused and unanswered replies.

#include "events/analytics/AnalyticsProtocolDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace kalo3::analytics;

namespace
{

// One queued request with the callbacks it came with. The record stays in the list after it is
// answered, so a test can answer the same request twice, answer it late, or answer it when its
// protocol is gone.
struct SRecordedRequest
{
    std::string name;
    std::string url;
    ipcam::ReplyHandler handler;
    // Empty for a request that came through SendRequest, which takes no hook, so Fail is meant for
    // requests queued by QueueNamedCommand.
    ipcam::RequestErrorHook error;
};

// Plays the device and its command queue in one object and sends nothing. Requests are kept in the
// order they were queued, and a test refers to them by index, which holds until the test clears
// the list.
class RecordingDevice : public kalo3::BasicDevice, public ipcam::IHttpCommandQueue
{
public:
    void SendRequest(const char* name, const std::string& url, const ipcam::ReplyHandler& handler) override
    {
        requests.push_back({name, url, handler, ipcam::RequestErrorHook()});
    }
    bool QueueNamedCommand(const char* name, const std::string& url,
                           const boost::function<bool(const char*, unsigned)>& handler,
                           const ipcam::RequestErrorHook& error) override
    {
        requests.push_back({name, url, handler, error});
        return true;
    }
    bool GetCameraEndpoint(std::string&, std::string&) const override { return false; }
    // Level and text are joined by a space, so an expected line such as "50 Bad query:
    // EnableMetadataAlarms" checks the level too.
    void Log(LogLevel level, const char* text) override { logs.push_back(std::to_string(level) + " " + text); }

    // Answers request i as the device does: body with its NUL counted.
    bool Answer(size_t i, const std::string& body)
    {
        // A copy, as the queue keeps one: the handler may queue requests.
        const ipcam::ReplyHandler handler = requests.at(i).handler;
        return handler(body.c_str(), static_cast<unsigned>(body.size() + 1));
    }
    // A failed attempt of request i; returns whether the queue retries it.
    bool Fail(size_t i, unsigned short code)
    {
        // The hook changes this flag in place: it has to set it to false to end the attempts, so
        // Fail returns true when the hook leaves it alone.
        bool retry = true;
        const ipcam::RequestErrorHook hook = requests.at(i).error;
        EXPECT_TRUE(hook) << requests.at(i).name << " has no error hook";
        EXPECT_EQ(hook(retry, code, "", 0), 0);
        return retry;
    }
    // Passing 1 skips the configuration read at index 0 and leaves what its reply caused to be
    // queued.
    std::vector<std::string> Names(size_t from = 0) const
    {
        std::vector<std::string> names;
        for (size_t i = from; i < requests.size(); ++i)
            names.push_back(requests[i].name);
        return names;
    }
    // The whole line must match, level included; part of a line is not enough.
    bool Logged(const std::string& line) const
    {
        for (const std::string& l : logs)
            if (l == line)
                return true;
        return false;
    }

    std::vector<SRecordedRequest> requests;
    std::vector<std::string> logs;
};

// Builds the reply lines of one enabled engine. Rule.Count is taken from the last number in
// enabledRules, so the list has to be ascending: {1, 2} gives a count of 2, {3} would give a count
// of 3 with only rule 3 enabled, and an empty list gives 0.
std::string Engine(int id, const std::string& name, std::vector<int> enabledRules = {})
{
    const std::string prefix = "Analytics.Engine." + std::to_string(id);
    std::string text = prefix + ".Enabled=1\r\n" + prefix + ".Name=" + name + "\r\n" + prefix +
                       ".Rule.Count=" + std::to_string(enabledRules.empty() ? 0 : enabledRules.back()) + "\r\n";
    for (int rule : enabledRules)
        text += prefix + ".Rule." + std::to_string(rule) + ".Enabled=1\r\n";
    return text;
}

// The engine count is the number of texts passed in, so it agrees with the engines that follow.
std::string Analytics(const std::vector<std::string>& engines)
{
    std::string text = "Analytics.Enabled=1\r\nAnalytics.Engine.Count=" + std::to_string(engines.size()) + "\r\n";
    for (const std::string& engine : engines)
        text += engine;
    return text;
}

// The rule itself sits inside Data as escaped XML, so it has to be unescaped and parsed a second
// time. The id comes from the outer element, the name and type from the inner one: engine 2
// delivers it as "1/Lobby/4/1".
const std::string kRuleDocument =
    "<Rules><ObjectTrackingRuleV2 id=\"1\"><Data>&lt;rule name=&quot;Lobby&quot; type=&quot;crowdformation&quot;&gt;"
    "&lt;parameter name=&quot;objectClass&quot;&gt;person&lt;/parameter&gt;&lt;/rule&gt;</Data>"
    "</ObjectTrackingRuleV2></Rules>";

class AnalyticsProtocolTest : public ::testing::Test
{
protected:
    // The recording device is passed twice, once as the device and once as the command queue.
    AnalyticsProtocolTest() : m_protocol(new CAnalyticsProtocolDevice(&m_device, &m_device))
    {
        // The device's selection: no image source.
        SEngineSourceFilter filter;
        filter.second = 1;
        // With this selection the configuration URL ends in "group=Alarm" without a source number,
        // unlike the "Alarm.1" of a protocol that was given no selection.
        m_protocol->SetStreamSelection(filter, SMetadataStreamConfig(0, ""));
    }

    // Starts a read whose callbacks turn each delivery into text, which the tests compare. The
    // callbacks run inside Answer or Fail, so the results are there as soon as those return.
    void Read()
    {
        m_protocol->ReadAlarmsAndAnalytics(
            [this](int engine, std::vector<CameraRuleParameters> rules) {
                // The engine id is written even when the list is empty, so "5:" (delivered without
                // rules) can be told from no delivery at all.
                std::string text = std::to_string(engine) + ":";
                // Each rule becomes "Id/Name/Engine/Type,". In "5:facedetection//3/10," the 5 is
                // the engine's id, the name is empty, and the 3 is the rule's Engine field, not an
                // id.
                for (const CameraRuleParameters& rule : rules)
                    text += rule.Id + "/" + rule.Name + "/" + std::to_string(rule.Engine) + "/" +
                            std::to_string(rule.Type) + ",";
                delivered.push_back(text);
                // As the device does: the engine is marked.
                m_protocol->SetEngineRulesReceived(engine, true);
                // The protocol passes this on as the result of the reply handler for a rule
                // document, so Answer returns it.
                return rulesResult;
            },
            [this](int engine, int rule, ClassificationElement) {
                classified.push_back(std::to_string(engine) + "/" + std::to_string(rule));
                return true;
            });
    }
    // The index of the last request of that name (-1: none).
    int Last(const std::string& name) const
    {
        // The test comes before the decrement, so the body sees size - 1 down to 0 and the
        // unsigned index does not wrap, even for an empty list.
        for (size_t i = m_device.requests.size(); i-- > 0;)
            if (m_device.requests[i].name == name)
                return static_cast<int>(i);
        return -1;
    }

    // Declared before the protocol, which holds pointers to it: members are destroyed in reverse
    // order, so the protocol goes first.
    RecordingDevice m_device;
    std::unique_ptr<CAnalyticsProtocolDevice> m_protocol;
    std::vector<std::string> delivered;
    std::vector<std::string> classified;
    bool rulesResult = true;
};

} // namespace

// One protocol serves every case in turn, so a case also fails if state of the case before it is
// left over. The last case has to stay last, because the checks after the loop look at its pending
// rule read.
TEST_F(AnalyticsProtocolTest, ConfigurationReplies)
{
    struct SCase
    {
        const char* what;
        std::string reply;
        std::vector<std::string> requests; // after the configuration read
        std::vector<std::string> delivered;
        // Id 0 stands for the image alarms. It is listed only when one of them is enabled,
        // although an empty "0:" is delivered without them too.
        std::vector<int> engineIds;
        // The alarm's Status when it is enabled, 0 if it has no Status line, and -1 when the alarm
        // is disabled or missing. The tamper field follows the same rule.
        int blur;
        int tamper;
    };
    // The two face versions differ when no rule is enabled: FaceDetectionV1 still delivers
    // "facedetection" and asks for alerts, while FaceDetectionV3 delivers an empty list and queues
    // nothing. An object-tracking engine delivers nothing yet, since its rules come from a
    // separate document.
    const SCase cases[] = {
        {"blur enabled, tamper disabled, analytics disabled",
         "OutOfFocus.Enabled=1\r\nOutOfFocus.Status=4\r\nTamper.Enabled=0\r\nAnalytics.Enabled=0\r\n",
         {"EnableMetadataAlarms"},
         {"0:BlurDetection/outoffocus/0/11,"},
         {0},
         4,
         -1},
        {"both image alarms", "OutOfFocus.Enabled=1\r\nTamper.Enabled=1\r\nTamper.Status=1\r\n",
         {"EnableMetadataAlarms"},
         {"0:BlurDetection/outoffocus/0/11,TamperDetection/Tamper/0/16,"},
         {0},
         0,
         1},
        {"a face engine with two enabled rules, no image alarm",
         Analytics({Engine(5, "FaceDetectionV3", {1, 2})}),
         {"EnableMetadataStreamForAnalyticsEngine"},
         {"0:", "5:facedetection//3/10,facetemp//3/13,"},
         {5},
         -1,
         -1},
        {"the same engine with no enabled rule: no alerts request", Analytics({Engine(5, "FaceDetectionV3")}),
         {},
         {"0:", "5:"},
         {5},
         -1,
         -1},
        {"a first-version face engine", Analytics({Engine(3, "FaceDetectionV1")}),
         {"EnableMetadataStreamForAnalyticsEngine"},
         {"0:", "3:facedetection//1/10,"},
         {3},
         -1,
         -1},
        {"no engine, no image alarm, analytics disabled: one empty delivery", "Analytics.Enabled=0\r\n",
         {},
         {"0:"},
         {},
         -1,
         -1},
        {"an object-tracking engine waits for its rule document",
         "OutOfFocus.Enabled=1\r\n" + Analytics({Engine(2, "ObjectTrackingEngineV2", {1})}),
         {"EnableMetadataAlarms", "ReadRulesForAnalyticsEngine"},
         {"0:BlurDetection/outoffocus/0/11,"},
         {0, 2},
         0,
         -1},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Emptied for each case so that index 0 is this case's configuration read.
        m_device.requests.clear();
        delivered.clear();
        Read();
        ASSERT_EQ(m_device.requests.size(), 1u);
        EXPECT_EQ(m_device.requests[0].name, "ReadAlarmsAndAnalytics");
        EXPECT_EQ(m_device.requests[0].url, "Kalo/element.cgi?action=read&group=Analytics&group=Alarm");
        EXPECT_TRUE(m_device.Answer(0, c.reply));
        EXPECT_EQ(m_device.Names(1), c.requests);
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(m_protocol->GetEngineIds(), c.engineIds);
        EXPECT_EQ(m_protocol->GetBlurAlarmState(), c.blur);
        EXPECT_EQ(m_protocol->GetTamperAlarmState(), c.tamper);
        // Id 0 can be among the engine ids but does not count as an enabled engine, which is why
        // the loop below expects true only for ids above 0.
        EXPECT_FALSE(m_protocol->IsEngineEnabled(0));
        for (int id : c.engineIds)
            EXPECT_EQ(m_protocol->IsEngineEnabled(id), id > 0);
    }
    EXPECT_EQ(m_device.requests.back().url, "Kalo/analytics.cgi?action=Read&EngineID=2&RuleID=*");
    EXPECT_FALSE(m_protocol->AllEngineRulesReceived()) << "engine 2's document has not come";
}

// Checks that an update counts as done only when the reply repeats the key with the value 1. The
// same recorded request is answered several times to compare good and bad replies.
TEST_F(AnalyticsProtocolTest, UpdateKeysAndAlertReplies)
{
    Read();
    // This reply queues the alarm update at index 1 and the rule read at index 2; the indexes
    // below rely on that order.
    m_device.Answer(0, "OutOfFocus.Enabled=1\r\n" + Analytics({Engine(2, "ObjectTrackingEngineV2", {1})}));
    EXPECT_EQ(m_device.requests[1].url, "Kalo/element.cgi?action=update&Stream.Metadata.1.Alarms=1");
    // The handler returns false for a good reply as well, so success shows only in the missing log
    // line.
    EXPECT_FALSE(m_device.Answer(1, "Stream.Metadata.1.Alarms=1\r\n"));
    EXPECT_FALSE(m_device.Logged("50 Bad query: EnableMetadataAlarms"));
    m_device.Answer(1, "[Error 400] refused\r\n");
    EXPECT_TRUE(m_device.Logged("50 Bad query: EnableMetadataAlarms"));

    rulesResult = true;
    // The alerts request is queued while this reply is being handled, and only because the
    // document held a rule. It therefore lands at index 3.
    EXPECT_TRUE(m_device.Answer(2, kRuleDocument)) << "the rules callback's result";
    const int alerts = Last("EnableMetadataStreamForAnalyticsEngine");
    ASSERT_EQ(alerts, 3);
    EXPECT_EQ(m_device.requests[3].url,
              "Kalo/element.cgi?action=update&Stream.Metadata.1.AnalyticsEngine.2.Alerts=1");
    EXPECT_EQ(delivered.back(), "2:1/Lobby/4/1,");
    EXPECT_EQ(classified, (std::vector<std::string>{"2/1"}));
    EXPECT_TRUE(m_protocol->AllEngineRulesReceived());

    const std::string failed = "50 Failed to enable the metadata stream for analytic engine 2.";
    m_device.Answer(3, "Stream.Metadata.1.AnalyticsEngine.2.Alerts=1\r\n");
    EXPECT_FALSE(m_device.Logged(failed));
    m_device.Answer(3, "Stream.Metadata.1.AnalyticsEngine.2.Alerts=0\r\n");
    EXPECT_TRUE(m_device.Logged(failed));
    // The line logged for "Alerts=0" would otherwise satisfy the next check too.
    m_device.logs.clear();
    // A reply without the key is a failure, just like the key with 0.
    m_device.Answer(3, "OK\r\n");
    EXPECT_TRUE(m_device.Logged(failed));
}

TEST_F(AnalyticsProtocolTest, ErrorLineInConfigurationIsLoggedAndStillParsed)
{
    Read();
    m_device.Answer(0, "[Error 404] Alarm group unknown\r\n" + Analytics({Engine(3, "FaceDetectionV1")}));
    EXPECT_TRUE(m_device.Logged("50 Bad query: GetAnalyticsConfig"));
    EXPECT_TRUE(m_protocol->IsEngineEnabled(3));
}

TEST_F(AnalyticsProtocolTest, ImageSourceSelection)
{
    // Before any selection the protocol reads image source 1.
    CAnalyticsProtocolDevice fresh(&m_device, &m_device);
    fresh.ReadAlarmsAndAnalytics([](int, std::vector<CameraRuleParameters>) { return true; },
                                 [](int, int, ClassificationElement) { return true; });
    EXPECT_EQ(m_device.requests.back().url, "Kalo/element.cgi?action=read&group=Analytics&group=Alarm.1");
    // Drops the request of the other protocol, so that the next read is at index 0.
    m_device.requests.clear();

    SEngineSourceFilter filter;
    filter.imageSourceId = 2;
    // The engine id is the value of the pair, not the key: this entry admits engine 3.
    filter.engines = {{1, 3}};
    m_protocol->SetStreamSelection(filter, SMetadataStreamConfig(0, ""));
    Read();
    EXPECT_EQ(m_device.requests[0].url, "Kalo/element.cgi?action=read&group=Analytics&group=Alarm.2");
    // Both engines report image source 2, so only the engine map can tell them apart.
    m_device.Answer(0, "Tamper.Enabled=1\r\nAnalytics.Enabled=1\r\nAnalytics.Engine.Count=2\r\n" +
                           Engine(3, "FaceDetectionV1") + "Analytics.Engine.3.ImageSourceId=2\r\n" +
                           Engine(4, "FaceDetectionV1") + "Analytics.Engine.4.ImageSourceId=2\r\n");
    // With a source selected, its number is put before the rule id: "2TamperDetection" instead of
    // "TamperDetection".
    EXPECT_EQ(delivered.front(), "0:2TamperDetection/Tamper/0/16,");
    EXPECT_EQ(m_protocol->GetEngineIds(), (std::vector<int>{0, 3})) << "engine 4 is not in the filter's map";
}

TEST_F(AnalyticsProtocolTest, RuleDocumentThatIsNotXmlStillCompletesTheSet)
{
    Read();
    m_device.Answer(0, Analytics({Engine(2, "ObjectTrackingEngineV2", {1}), Engine(4, "ObjectTrackingEngineV1", {1})}));
    // The extra parentheses keep the commas inside the braces from being read as macro arguments.
    // The test stops here on a mismatch, since indexes 1 and 2 are used below.
    ASSERT_EQ(m_device.Names(1), (std::vector<std::string>{"ReadRulesForAnalyticsEngine", "ReadRulesForAnalyticsEngine"}));
    // Comes in as an ordinary reply, not through the error hook, so only the parsing can notice
    // that it is no rule document.
    m_device.Answer(1, "Error [500] busy");
    // The empty delivery matters: it lets the engine be marked as received, and without it the set
    // would never be complete.
    EXPECT_EQ(delivered.back(), "2:");
    EXPECT_TRUE(m_device.Logged(
        "75 The rule document of analytics engine {2} is not XML; the engine is taken to have no rules."));
    EXPECT_EQ(Last("EnableMetadataStreamForAnalyticsEngine"), -1);
    EXPECT_FALSE(m_protocol->AllEngineRulesReceived());
    // Replies in the order they come: engine 4's rules of the first version.
    m_device.Answer(2, "<Rules><ObjectTrackingRuleV1 id=\"1\"><Data>&lt;rule name=&quot;Q&quot; "
                       "type=&quot;linger&quot;/&gt;</Data></ObjectTrackingRuleV1></Rules>");
    EXPECT_EQ(delivered.back(), "4:1/Q/2/2,");
    EXPECT_TRUE(m_protocol->AllEngineRulesReceived());
}

TEST_F(AnalyticsProtocolTest, RefusedAndUnansweredRuleReads)
{
    Read();
    m_device.Answer(0, Analytics({Engine(2, "ObjectTrackingEngineV2", {1}), Engine(6, "ObjectTrackingEngineV2", {1})}));
    const size_t first = 1;
    const size_t second = 2;

    // A refusal gives the engine an empty list at once.
    EXPECT_FALSE(m_device.Fail(first, 404));
    EXPECT_EQ(delivered, (std::vector<std::string>{"0:", "2:"}));
    EXPECT_TRUE(m_device.Logged("75 The camera refused the rule document of analytics engine {2} with status 404; "
                                "the engine is taken to have no rules."));

    // A request that never gets an answer is tried three times, then the
    // engine has no rules.
    EXPECT_TRUE(m_device.Fail(second, 28));
    EXPECT_TRUE(m_device.Fail(second, 28));
    EXPECT_FALSE(m_protocol->AllEngineRulesReceived());
    // The third failure ends the attempts. The refusal of the other engine's read did not count
    // towards these three.
    EXPECT_FALSE(m_device.Fail(second, 28));
    EXPECT_EQ(delivered.back(), "6:");
    EXPECT_TRUE(m_protocol->AllEngineRulesReceived());
    EXPECT_TRUE(m_device.Logged("75 The rule document of analytics engine {6} failed 3 times (last error 28); "
                                "the engine is taken to have no rules."));
}

TEST_F(AnalyticsProtocolTest, FailedConfigurationReadCountsAsACameraWithoutAnalytics)
{
    Read();
    EXPECT_FALSE(m_device.Fail(0, 404));
    EXPECT_EQ(delivered, (std::vector<std::string>{"0:"}));
    EXPECT_TRUE(m_device.Logged("75 The camera refused the analytics configuration read with status 404; the camera "
                                "is taken to have no analytics."));
    // With no engines left there is nothing to wait for, so the set counts as complete.
    EXPECT_TRUE(m_protocol->AllEngineRulesReceived());
    EXPECT_TRUE(m_protocol->GetEngineIds().empty());

    delivered.clear();
    Read();
    // Index 1 is the second configuration read, as the list was not cleared. The rules are
    // delivered only after its third failure.
    EXPECT_TRUE(m_device.Fail(1, 7));
    EXPECT_TRUE(m_device.Fail(1, 7));
    EXPECT_TRUE(delivered.empty());
    EXPECT_FALSE(m_device.Fail(1, 7));
    EXPECT_EQ(delivered, (std::vector<std::string>{"0:"}));
    EXPECT_EQ(m_device.requests.size(), 2u) << "nothing else is asked of the camera";
}

TEST_F(AnalyticsProtocolTest, RepliesOfAnEarlierReadAreIgnored)
{
    // First read: its rule document is still queued when the second read starts.
    Read();
    m_device.Answer(0, Analytics({Engine(2, "ObjectTrackingEngineV2", {1})}));
    const size_t oldRules = m_device.requests.size() - 1;
    Read();
    const size_t secondConfig = m_device.requests.size() - 1;
    // The first read has already delivered its "0:", which must not be mistaken for an effect of
    // the late reply.
    delivered.clear();
    // The document is valid and would deliver a rule; it is turned away only because a newer read
    // has started.
    EXPECT_FALSE(m_device.Answer(oldRules, kRuleDocument));
    EXPECT_FALSE(m_device.Fail(oldRules, 28)) << "no retry for a read that is over";
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(classified.empty());
    EXPECT_EQ(Last("EnableMetadataStreamForAnalyticsEngine"), -1);

    // The first read's configuration reply arriving late is ignored too.
    Read();
    const size_t thirdConfig = m_device.requests.size() - 1;
    // Here the second read's configuration is answered after the third read has begun, so engine 9
    // must not appear.
    EXPECT_FALSE(m_device.Answer(secondConfig, Analytics({Engine(9, "FaceDetectionV1")})));
    EXPECT_TRUE(delivered.empty());
    EXPECT_FALSE(m_protocol->IsEngineEnabled(9));

    m_device.Answer(thirdConfig, Analytics({Engine(2, "ObjectTrackingEngineV2", {1})}));
    EXPECT_FALSE(m_protocol->AllEngineRulesReceived()) << "the marks are cleared by the new reply";
    m_device.Answer(m_device.requests.size() - 1, kRuleDocument);
    EXPECT_EQ(delivered, (std::vector<std::string>{"0:", "2:1/Lobby/4/1,"}));
    EXPECT_TRUE(m_protocol->AllEngineRulesReceived());
}

TEST_F(AnalyticsProtocolTest, RepliesAfterTheProtocolIsGoneDoNothing)
{
    Read();
    m_device.Answer(0, Analytics({Engine(2, "ObjectTrackingEngineV2", {1})}));
    // The device still holds the handlers of the destroyed protocol. Calling them must neither
    // reach it nor its callbacks, and the error hook must not ask for a retry.
    m_protocol.reset();
    delivered.clear();
    EXPECT_FALSE(m_device.Answer(1, kRuleDocument));
    EXPECT_FALSE(m_device.Fail(1, 404));
    EXPECT_TRUE(delivered.empty());
}

TEST_F(AnalyticsProtocolTest, ReplyBeyondItsBoundsCountsAsAFailedRead)
{
    // A camera with an image alarm and an object-tracking engine whose reply
    // is padded past each bound: read as a camera without analytics, with
    // the bound named, and nothing more is asked of the camera.
    const std::string reply = "OutOfFocus.Enabled=1\r\n" + Analytics({Engine(2, "ObjectTrackingEngineV2", {1})});
    struct SCase
    {
        std::string padded;
        std::string line;
    };
    // The padding follows a complete, valid reply, so the total passes the bound whatever the
    // reply's own length. Each case breaks one bound only: spaces add no lines, and 131072 line
    // feeds stay far below 4194304 bytes.
    const SCase cases[] = {
        {reply + std::string(kMaxAnalyticsReplyBytes, ' '),
         "75 The analytics configuration reply holds more than 4194304 bytes, beyond its bound; the camera is taken "
         "to have no analytics."},
        {reply + std::string(kMaxAnalyticsReplyLines, '\n'),
         "75 The analytics configuration reply holds more than 131072 lines, beyond its bound; the camera is taken to "
         "have no analytics."},
    };
    for (const SCase& c : cases)
    {
        m_device.requests.clear();
        m_device.logs.clear();
        delivered.clear();
        Read();
        m_device.Answer(0, c.padded);
        EXPECT_TRUE(m_device.Logged(c.line));
        EXPECT_EQ(delivered, (std::vector<std::string>{"0:"}));
        // The valid part of the reply would have queued an alarm update and a rule read; neither
        // may be asked for.
        EXPECT_EQ(m_device.Names(), (std::vector<std::string>{"ReadAlarmsAndAnalytics"}));
        EXPECT_FALSE(m_protocol->HasImageAlarms());
        EXPECT_TRUE(m_protocol->GetEngineIds().empty());
        EXPECT_TRUE(m_protocol->AllEngineRulesReceived());
    }
    // Within the bounds the same reply is read.
    m_device.requests.clear();
    delivered.clear();
    Read();
    m_device.Answer(0, reply);
    EXPECT_EQ(m_protocol->GetEngineIds(), (std::vector<int>{0, 2}));
}
