// The device's analytics hand-off: the host's rule list, the analytics
// protocol's engine rules (through a protocol double), the analytics key of
// each primary context, rule events to the host, and the manager's rule
// edits.

#include "DeviceTestKit.h"

#include "MetadataDoubles.h"

#include "device/CInput.h"
#include "device/PrimaryContext.h"

using namespace devicetest;
using namespace metadatadoubles;
using namespace kalo3::analytics;

namespace
{

// The same 0x46 stands in the third byte of the configuration's 0x460000. The keys expected in
// these tests are built with it.
const uint32_t kPluginKey = 0x46;

// A rule of the host's list; number is its rule number on the host side.
SAnalyticRule StoredRule(const std::string& name, uint8_t input, uint8_t device = 1, uint8_t number = 0)
{
    // Source and key differ just in the last part: the source has number 0, the key has the rule's
    // own number. Rules of one input therefore share a source and are told apart by their key.
    SAnalyticRule rule(8, name, "", false, {}, {}, false, "");
    rule.source = SAnalyticInputKey(input, device, kPluginKey, 0);
    rule.key = SAnalyticInputKey(input, device, kPluginKey, number);
    return rule;
}

class DeviceAnalyticsTest : public DeviceTest
{
protected:
    // The factories are in place before MakeCamera builds the device, because the device gets its
    // inputs and its analytics protocol from them. The protocol double reports two engines, 0 and
    // 4, and a blur state of 1.
    void SetUp() override
    {
        DeviceTest::SetUp();
        DeviceEnvironment().inputFactory = [](int number, CDevice* device) { return CInput::Create(number, device); };
        InstallStreamChannels(m_streams);
        DeviceEnvironment().analyticsFactory = [this](CDevice*) {
            std::unique_ptr<FakeAnalyticsProtocol> protocol(new FakeAnalyticsProtocol);
            protocol->engines = {0, 4};
            protocol->blur = 1;
            // The raw pointer is taken before ownership moves to the device. It lets a test call
            // the protocol's callbacks and is valid while the device keeps the protocol.
            m_protocol = protocol.get();
            return std::unique_ptr<IDeviceAnalyticsProtocol>(std::move(protocol));
        };
    }

    // The casts in these two helpers hold because the input factory set in SetUp creates CInput
    // objects.
    CInput* Input(int n) { return static_cast<CInput*>(m_device->GetInput(n)); }
    PrimaryContext* Primary(int n) { return static_cast<PrimaryContext*>(Input(n)->GetContext(0)); }

    // A camera with inputs whose primary contexts exist before the start-up
    // ends, so that their event streams are configured and opened.
    void MakeCamera(int inputs = 1)
    {
        Make("1", inputs, "127.0.0.1", "1");
        for (int n = 0; n < inputs; ++n)
            Primary(n)->SetToken("Stream." + std::to_string(n + 1));
        Answer(ExplainReply());
        // The start-up requests are answered until the queue is empty. The limit of 200 ends the
        // loop if the device keeps asking.
        for (int i = 0; i < 200 && Channel() && Channel()->HasRequest(); ++i)
        {
            const std::string url = Current();
            // A request for a URL needs a reply under the same name, so the text after "group=",
            // six characters long, is used as the key: group=X.URL is answered with X.URL and an
            // address. Other requests just need a success.
            Answer(url.find(".URL") != std::string::npos
                       ? url.substr(url.find("group=") + 6) + "=http://cam/ev\r\n"
                       : std::string("OK\r\n"));
        }
        Pump();
    }

    // Both engines answer here, first 0 and then 4, and the second answer completes the set. The
    // callbacks return true even where the device then drops the rules.
    void DeliverEngineRules()
    {
        ASSERT_TRUE(m_protocol && m_protocol->rules);
        EXPECT_TRUE(m_protocol->rules(0, {CameraRuleParameters(EngineImageAlarms, RuleBlur, "BlurDetection",
                                                               "outoffocus")}));
        EXPECT_TRUE(m_protocol->rules(4, {CameraRuleParameters(EngineObjectTrackingV2, RuleCrowd, "3", "Lobby")}));
    }

    // The names come in the order of the rule set, which some tests compare directly. The set is
    // created by SetDeviceRuleList, so the tests call that before this helper.
    std::vector<std::string> RuleNames(int input)
    {
        std::vector<std::string> names;
        for (const SAnalyticRule& rule : m_device->GetAnalyticRuleSet()->GetInputRules(static_cast<uint8_t>(input), 0))
            names.push_back(rule.name);
        return names;
    }

    CAnalyticsConfiguration m_config{0x460000, {}};
    std::vector<FakeStreamChannel*> m_streams;
    FakeAnalyticsProtocol* m_protocol = nullptr;
};

// The engines' answers are accepted but lead to nothing until the host has sent its list. The
// packed key stays 0, which is how a context shows that its analytics key is not known yet.
TEST_F(DeviceAnalyticsTest, RulesBeforeTheHostsRuleListAreDropped)
{
    MakeCamera();
    DeliverEngineRules();
    EXPECT_TRUE(Logged("75 127.0.0.1: Have not received configuration update yet, analytic rules will be disabled"));
    SAnalyticsDocument document;
    m_device->AppendAnalyticRules(document);
    EXPECT_TRUE(document.rules.empty());
    EXPECT_EQ(Primary(0)->GetAnalyticInputKey().Packed(), 0u);
}

// Three rules are sent and one remains. "Far" belongs to input 4, beyond the last accepted input
// 3, and "Other" belongs to device 2. "Second" would be acceptable by its input, but it arrives in
// a second call, which is logged and ignored.
TEST_F(DeviceAnalyticsTest, FirstRuleListHoldsAndOnlyInputsZeroToThreeAreTaken)
{
    MakeCamera();
    m_device->SetDeviceRuleList({StoredRule("Door - Crowd", 0), StoredRule("Far - Crowd", 4),
                                 StoredRule("Other - Crowd", 0, 2)},
                                &m_config);
    m_device->SetDeviceRuleList({StoredRule("Second - Crowd", 1)}, &m_config);
    EXPECT_TRUE(Logged("50 127.0.0.1: Called SetDeviceRuleList when analyticRules are already created"));
    EXPECT_TRUE(Logged("0 127.0.0.1: Created m_analytics in SetDeviceRuleList"));
    EXPECT_TRUE(Logged("0 127.0.0.1: Got rules before fixing for input 0 - videoStreamId: 1-0-0, "
                       "analyticStreamId: 1-0-0, name: Door - Crowd"));
    SAnalyticsDocument document;
    m_device->AppendAnalyticRules(document);
    ASSERT_EQ(document.rules.size(), 1u);
    EXPECT_EQ(document.rules[0].name, "Door - Crowd");
}

// The key is stored when the last engine has answered, not before. The rules are then merged: the
// blur rule already in the host's list is matched by name and not doubled, while the crowd rule is
// new and goes to the end.
TEST_F(DeviceAnalyticsTest, AllEnginesInBuildTheHostRulesAndStampTheKey)
{
    MakeCamera();
    m_device->SetDeviceRuleList({StoredRule("Zone_1 - Motion", 0), StoredRule("outoffocus - Blur Detection", 0, 1, 1)},
                                &m_config);
    ASSERT_TRUE(m_protocol->rules(0, {CameraRuleParameters(EngineImageAlarms, RuleBlur, "BlurDetection",
                                                           "outoffocus")}));
    EXPECT_EQ(Primary(0)->GetAnalyticInputKey().Packed(), 0u) << "engine 4 has not answered yet";
    Events().clear();
    ASSERT_TRUE(m_protocol->rules(4, {CameraRuleParameters(EngineObjectTrackingV2, RuleCrowd, "3", "Lobby")}));
    EXPECT_EQ(Primary(0)->GetAnalyticInputKey(), SAnalyticInputKey(0, 1, kPluginKey, 0));
    EXPECT_EQ(RuleNames(0), (std::vector<std::string>{"Zone_1 - Motion", "outoffocus - Blur Detection",
                                                      "Lobby - Crowd"}));
    EXPECT_TRUE(Logged("Got rules in analytic callback for input 0"));
    // The blur detector's state (1) is reported at once.
    ASSERT_EQ(Events().size(), 1u);
    // The ID is 1 because the host's list gave the blur rule number 1. The stored number is used,
    // not the position in the engine's answer.
    EXPECT_NE(Events()[0].find("<Rule ID=\"1\" Alarm=\"1\""), std::string::npos) << Events()[0];

    // A motion document with zone 1 fires the stored zone rule's alarm.
    ASSERT_FALSE(m_streams.empty());
    Events().clear();
    // The zone number is found in the rule's name, so zone 1 belongs to "Zone_1 - Motion", which
    // has number 0. The start turns its alarm on and the end turns it off.
    m_streams.back()->Push("<NotificationMessage><Motion><ZoneId Value=\"1\"/></Motion></NotificationMessage>\r\n");
    m_streams.back()->Push("<NotificationMessage><MotionEnd><ZoneId Value=\"1\"/></MotionEnd></NotificationMessage>\r\n");
    std::vector<std::string> rules;
    // Other events may be in the list, so just those with an Analytics element are looked at. The
    // first 24 characters reach from the rule tag to the T of Time, which leaves out the changing
    // time value.
    for (const std::string& event : Events())
        if (event.find("<Analytics") != std::string::npos)
            rules.push_back(event.substr(event.find("<Rule ID="), 24));
    EXPECT_EQ(rules, (std::vector<std::string>{"<Rule ID=\"0\" Alarm=\"1\" T", "<Rule ID=\"0\" Alarm=\"0\" T"}));
}

// The zones of input 1 are read while its key is still 0. Turning them into rules at that moment
// would file them under input 0, so they wait until the engines have answered.
TEST_F(DeviceAnalyticsTest, MotionZonesReadBeforeTheKeyTakeEffectOnceItIsStored)
{
    MakeCamera(2);
    m_device->SetDeviceRuleList({}, &m_config);
    const std::string motion = "Motion.Enabled=1\r\nMotion.Count=3\r\n"
                               "Motion.1.Enabled=1\r\nMotion.1.Mask=w4,h2,xA5\r\n"
                               "Motion.2.Enabled=1\r\nMotion.2.Mask=w4,h2,x5A\r\n"
                               "Motion.3.Enabled=1\r\nMotion.3.Mask=w4,h2,xFF\r\n";
    // The length includes the terminating null character, hence the added 1.
    Primary(1)->OnMotionConfig(motion.c_str(), static_cast<unsigned>(motion.size() + 1), false);
    EXPECT_TRUE(RuleNames(0).empty()) << "no rule lands on another input while the key is unknown";
    EXPECT_TRUE(RuleNames(1).empty());
    DeliverEngineRules();
    const std::vector<std::string> names = RuleNames(1);
    // The zone is counted because the list may hold other rules too. A second pass that added the
    // zone again would give 2 and fail.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Zone_2 - Motion"), 1) << ::testing::PrintToString(names);
    for (const SAnalyticRule& rule : m_device->GetAnalyticRuleSet()->GetInputRules(1, 0))
        EXPECT_EQ(rule.source, SAnalyticInputKey(1, 1, kPluginKey, 0)) << rule.name;
}

// The time is given in nanoseconds and split for the host: 1700000000123000000 gives 1700000000
// seconds and a rest of 123 milliseconds. The two attribute lists of the second event end up in
// one rule event. A string value is written as it is, a number with six decimals.
TEST_F(DeviceAnalyticsTest, AnalyticEventsBecomeRuleEvents)
{
    MakeCamera();
    Events().clear();
    m_device->OnAnalyticEvent(SAnalyticEvent(0, 3, 1, 5, 1, 1700000000123000000LL, {}));
    EventAttributeList a{SEventAttribute("ObjectId", std::string("7"))};
    EventAttributeList b{SEventAttribute("Confidence", 50.0)};
    m_device->OnAnalyticEvent(SAnalyticEvent(0, 3, 1, 5, 0, 1700000000123000000LL, {a, b}));
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_NE(Events()[0].find("<Device Number=\"3\"><Input Number=\"1\"><Rule ID=\"5\" Alarm=\"1\" "
                               "Time=\"1700000000\" Milliseconds=\"123\""),
              std::string::npos)
        << Events()[0];
    EXPECT_NE(Events()[1].find("Alarm=\"0\""), std::string::npos);
    EXPECT_NE(Events()[1].find("<EventMetadata Key=\"ObjectId\" Value=\"7\""), std::string::npos) << Events()[1];
    EXPECT_NE(Events()[1].find("<EventMetadata Key=\"Confidence\" Value=\"50.000000\""), std::string::npos);
}

// Both setters return true just when something really changed. Setting the stored OSD list again,
// setting the same flag again, or using key + 1, which belongs to no rule, gives false. The same
// holds before the host's list has created the rule set.
TEST_F(DeviceAnalyticsTest, RuleOsdAndEventMetaEdits)
{
    MakeCamera();
    EXPECT_FALSE(m_device->SetRuleOsd(0x00460100u, {DefaultAlarmOsd})) << "no rule set yet";
    SAnalyticRule rule = StoredRule("Lobby - Crowd", 0);
    rule.osd = {DefaultAlarmOsd};
    m_device->SetDeviceRuleList({rule}, &m_config);
    const uint32_t key = rule.key.Packed();
    EXPECT_FALSE(m_device->SetRuleOsd(key, {DefaultAlarmOsd}));
    EXPECT_TRUE(m_device->SetRuleOsd(key, {DefaultAlarmOsd, DefaultMetadataOsd}));
    EXPECT_FALSE(m_device->SetRuleOsd(key + 1, {}));
    EXPECT_TRUE(m_device->SetRuleEventMeta(key, true));
    EXPECT_FALSE(m_device->SetRuleEventMeta(key, true));
    EXPECT_FALSE(m_device->SetRuleEventMeta(key + 1, false));
}

} // namespace
