// The camera analytics protocol inside a camera device: its read joins the
// start-up list, and the inputs' host rules are built once every engine has
// answered, also when an engine's rule document was refused.

#include "DeviceTestKit.h"

#include "events/analytics/AnalyticRules.h"

using namespace devicetest;

namespace
{

// The count is 1 but the engine's index is 2, so the later requests have to use the index from the
// key names and not a position in a list. The blur rule comes from the OutOfFocus entries and
// needs no rule document.
const char kAnalyticsReply[] = "OutOfFocus.Enabled=1\r\nOutOfFocus.Status=0\r\nAnalytics.Enabled=1\r\n"
                               "Analytics.Engine.Count=1\r\nAnalytics.Engine.2.Enabled=1\r\n"
                               "Analytics.Engine.2.Name=ObjectTrackingEngineV2\r\nAnalytics.Engine.2.Rule.Count=1\r\n"
                               "Analytics.Engine.2.Rule.1.Enabled=1\r\n";
// The inner rule is escaped text inside Data, so it has to be parsed a second time. Its name and
// type together give the rule name "Lobby - Crowd".
const char kRuleDocument[] = "<Rules><ObjectTrackingRuleV2 id=\"1\"><Data>&lt;rule name=&quot;Lobby&quot; "
                             "type=&quot;crowdformation&quot;/&gt;</Data></ObjectTrackingRuleV2></Rules>";

// The names are sorted, so the comparison does not depend on the order in which the engines
// answered.
std::vector<std::string> RuleNames(CDevice& device)
{
    SAnalyticsDocument document;
    device.AppendAnalyticRules(document);
    std::vector<std::string> names;
    for (const SAnalyticRule& rule : document.rules)
        names.push_back(rule.name);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(DeviceTest, CameraAnalyticsThroughTheStartupList)
{
    struct SCase
    {
        const char* what;
        bool refuse;
        std::vector<std::string> rules;
    };
    const SCase cases[] = {
        {"the rule document arrives", false, {"Lobby - Crowd", "outoffocus - Blur Detection"}},
        {"the rule document is refused", true, {"outoffocus - Blur Detection"}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        DeviceEnvironment().analyticsFactory = &CreateCameraAnalyticsProtocol;
        CAnalyticsConfiguration configuration(0x460000, {});
        Make("1", 1);
        // The list is empty but the call is needed: without a list from the host the engines'
        // rules would be dropped.
        m_device->SetDeviceRuleList({}, &configuration);
        std::vector<std::string> order;
        order.push_back(Answer(ExplainReply()));
        order.push_back(Answer("Health.Enabled=0\r\n"));
        order.push_back(Answer(kAnalyticsReply));
        while (Channel()->HasRequest())
        {
            const std::string url = Current();
            // The rule document is the one request that the two cases answer differently. A
            // refusal still counts as the engine's answer, otherwise the blur rule would be held
            // back as well.
            if (url.rfind("Kalo/analytics.cgi", 0) == 0)
                order.push_back(c.refuse ? FailCurrent(404) : Answer(kRuleDocument));
            else
                order.push_back(Answer(url.find("Alerts=1") != std::string::npos
                                           ? "Stream.Metadata.1.AnalyticsEngine.2.Alerts=1\r\n"
                                           : "ok=1\r\n"));
        }
        std::vector<std::string> expected = {
            "Kalo/element.cgi?action=explain&group=DIO&group=Network&group=System&group=Security&group=Stream.Metadata",
            "Kalo/element.cgi?action=explain&group=Health",
            "Kalo/element.cgi?action=read&group=Analytics&group=Alarm",
            "Kalo/element.cgi?action=read&group=Time",
            "Kalo/streams?input=0",
            "Kalo/audio?input=0",
            "Kalo/element.cgi?action=update&Health.Enabled=1&Health.Period=60",
            "Kalo/element.cgi?action=update&Stream.Metadata.1.Alarms=1",
            "Kalo/analytics.cgi?action=Read&EngineID=2&RuleID=*",
            "Kalo/element.cgi?action=update&Time.NTP.Server=10.1.2.3&Time.NTP.Enabled=1",
        };
        // The alerts of engine 2 are switched on after its rule document has arrived. When the
        // document is refused, this request is not sent and the list ends one entry earlier.
        if (!c.refuse)
            expected.push_back("Kalo/element.cgi?action=update&Stream.Metadata.1.AnalyticsEngine.2.Alerts=1");
        EXPECT_EQ(order, expected);
        EXPECT_EQ(RuleNames(*m_device), c.rules);
        EXPECT_EQ(CountLogged("The camera refused the rule document of analytics engine {2} with status 404"),
                  c.refuse ? 1 : 0);
        EXPECT_FALSE(m_device->HasActiveRequests());
        // The new rules make the description go out again.
        EXPECT_TRUE(m_device->Perform(nullptr, nullptr, nullptr));
        // The device is destroyed while the configuration it was given by address still exists,
        // since that is a local of this loop pass. The log is cleared so that the next case counts
        // its refusals from zero.
        m_device.reset();
        Logs().clear();
    }
}

} // namespace
