// An object-tracking engine's rule document: which rule elements become
// camera rules, which classifications reach the callback, and how bad
// elements are left out one by one.

#include "events/analytics/EngineRuleDocuments.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>
#include <vector>

using namespace kalo3::analytics;

namespace
{

// Works in a single pass over the source characters, so the ampersand of an entity just written is
// not escaped again. The apostrophe passes through unchanged, which is enough because the result
// is used only as element content and not inside a quoted attribute.
std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        switch (c)
        {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        default: out += c;
        }
    }
    return out;
}

// A rule element whose Data holds inner, escaped.
std::string Rule(const std::string& id, const std::string& inner, const std::string& element = "ObjectTrackingRuleV2")
{
    // An empty id drops the attribute altogether instead of writing id="", which is how the
    // missing-id case is built.
    const std::string idText = id.empty() ? std::string() : " id=\"" + id + "\"";
    return "<" + element + idText + "><Data>" + Escape(inner) + "</Data></" + element + ">";
}

// Name and type are pasted in as they are, so they must not hold quotes or markup. Parameters is
// ready-made XML that becomes the children of the rule; Rule later escapes the whole text once.
std::string Inner(const std::string& name, const std::string& type, const std::string& parameters = "")
{
    return "<rule name=\"" + name + "\" type=\"" + type + "\">" + parameters + "</rule>";
}

// The results can be joined with + and passed as the third argument of Inner.
std::string Parameter(const std::string& name, const std::string& value)
{
    return "<parameter name=\"" + name + "\">" + value + "</parameter>";
}

// Holds one enabled-rule configuration and two records, classifications and logs, that the
// callbacks in Read append to. Read does not clear them, so a test that calls it repeatedly must
// clear them or count the earlier entries too.
class EngineRuleDocumentsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Engine 2 lists rules 1, 3 and 5 as enabled.
        SAnalyticsEngineInfo engine;
        // Must equal the engine number Read passes to ParseEngineRules, because the enabled rules
        // are looked up under that engine.
        engine.id = 2;
        engine.name = "ObjectTrackingEngineV2";
        for (int id : {1, 3, 5})
        {
            SAnalyticsRuleInfo rule;
            rule.id = id;
            rule.enabled = true;
            engine.rules.push_back(rule);
        }
        m_response.engines.push_back(engine);
    }

    std::vector<CameraRuleParameters> Read(const std::string& body, EngineIds kind = EngineObjectTrackingV2)
    {
        // The first argument turns entity processing on, so the escaped Data text comes back as
        // real markup that can be parsed a second time as the inner rule.
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        EXPECT_EQ(document.Parse(body.c_str()), tinyxml2::XML_SUCCESS) << body;
        return ParseEngineRules(
            document, 2, kind, m_response,
            [this](int engine, int rule, ClassificationElement element) {
                // Flattens one callback into a comparable line: engine 2, rule 5, name Cars with
                // the classes person and car give "2/5:Cars:person=0,car=0,".
                std::string text = std::to_string(engine) + "/" + std::to_string(rule) + ":" + element.name + ":";
                for (const SClassificationParameter& p : element.parameters)
                    text += p.value + "=" + std::to_string(p.kind) + ",";
                classifications.push_back(text);
                return true;
            },
            [this](LogLevel level, const std::string& text) { logs.push_back(std::to_string(level) + " " + text); });
    }

    // Writes each rule as id, engine, type and name, so rule 1 named Lobby with type 1 reads
    // "1:4:1:Lobby;". An empty result means that no rule was kept.
    static std::string Ids(const std::vector<CameraRuleParameters>& rules)
    {
        std::string text;
        for (const CameraRuleParameters& rule : rules)
            text += rule.Id + ":" + std::to_string(rule.Engine) + ":" + std::to_string(rule.Type) + ":" + rule.Name +
                    ";";
        return text;
    }

    SAnalyticsResponse m_response;
    std::vector<std::string> classifications;
    std::vector<std::string> logs;
};

} // namespace

TEST_F(EngineRuleDocumentsTest, RuleElementCases)
{
    // The leading 50 is the numeric log level that the callback in Read puts before the text.
    const std::string missing = "50 analytic rule argument missing trying to parse object tracking response";
    struct SCase
    {
        const char* what;
        std::string document;
        EngineIds kind;
        std::string rules;
        std::vector<std::string> logs;
    };
    // The second number in the expected rules is 4 for version-2 elements and 2 for version-1
    // ones, although Read passes engine 2 for both, so it follows the kind and not the configured
    // engine. The id is matched by its leading number but kept as text: "5x" counts as enabled
    // rule 5 and is still reported as "5x".
    const SCase cases[] = {
        {"kind 2 asked, only version-2 elements: nothing, no line",
         "<Rules>" + Rule("1", Inner("Lobby", "crowdformation")) + "</Rules>", EngineObjectTrackingV1, "", {}},
        {"children before the first rule element are not read; every sibling after it is",
         "<Rules><Other id=\"3\"/>" + Rule("1", Inner("Lobby", "crowdformation")) +
             Rule("3", Inner("Hall", "Linger"), "Unrelated") + "</Rules>",
         EngineObjectTrackingV2, "1:4:1:Lobby;3:4:2:Hall;", {}},
        {"a rule the configuration reply did not enable is left out silently, -1 (the no-rule id) too",
         "<Rules>" + Rule("2", Inner("Gate", "enter")) + Rule("-1", Inner("Neg", "enter")) +
             Rule("5x", Inner("Door", "exit")) + "</Rules>",
         EngineObjectTrackingV2, "5x:4:6:Door;", {}},
        {"an element without id is skipped with a line; the ones around it stay",
         "<Rules>" + Rule("1", Inner("A", "dwell")) + Rule("", Inner("B", "dwell")) + Rule("3", Inner("C", "dwell")) +
             "</Rules>",
         EngineObjectTrackingV2, "1:4:3:A;3:4:3:C;",
         {"50 analytic rule element without an id skipped in object tracking response"}},
        {"a version-1 rule reads with engine 2", "<Rules>" + Rule("3", Inner("Q", "QueueLength"), "ObjectTrackingRuleV1") +
                                                    "</Rules>",
         EngineObjectTrackingV1, "3:2:4:Q;", {}},
        {"an unknown type word keeps the rule with type 0",
         "<Rules>" + Rule("1", Inner("Odd", "blur")) + "</Rules>", EngineObjectTrackingV2, "1:4:0:Odd;", {}},
        {"a rule with a name but no type is left out with the missing-argument line",
         "<Rules>" + Rule("1", "<rule name=\"N\"/>") + "</Rules>", EngineObjectTrackingV2, "", {missing}},
        {"a Data text that is not XML, a root other than rule, no Data",
         "<Rules>" + Rule("1", "<rule name=") + Rule("3", "<other name=\"a\" type=\"b\"/>") +
             "<ObjectTrackingRuleV2 id=\"5\"/></Rules>",
         EngineObjectTrackingV2, "", {missing, missing, missing}},
        {"Data in a CDATA section is read",
         "<Rules><ObjectTrackingRuleV2 id=\"1\"><Data><![CDATA[" + Inner("Cd", "perimeter") +
             "]]></Data></ObjectTrackingRuleV2></Rules>",
         EngineObjectTrackingV2, "1:4:14:Cd;", {}},
        {"a type text of 64 characters fails the conversion",
         "<Rules>" + Rule("1", Inner("Long", std::string(64, 'a'))) + Rule("3", Inner("Ok", std::string(63, 'a'))) +
             "</Rules>",
         EngineObjectTrackingV2, "3:4:0:Ok;", {"50 bad lexical cast: source type value could not be interpreted as target"}},
        {"an engine kind without rule documents", "<Rules/>", EngineFaceDetectionV3, "", {"50 Unsupported engine {3}."}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The fixture lives through the whole table, so lines from the previous case would
        // otherwise fail the exact comparison below.
        logs.clear();
        EXPECT_EQ(Ids(Read(c.document, c.kind)), c.rules);
        EXPECT_EQ(logs, c.logs);
        // No case in the table has parameters, so even the rules that are kept must leave the
        // classification callback uncalled.
        EXPECT_TRUE(classifications.empty());
    }
}

TEST_F(EngineRuleDocumentsTest, ClassificationsOnlyFromVersionTwoObjectClasses)
{
    // The color parameter is there to be filtered out: only values whose name is objectClass may
    // show up in a classification.
    const std::string parameters =
        Parameter("objectClass", "person") + Parameter("objectClass", "car") + Parameter("color", "red");
    // Version 1 carries no classification, even with parameters.
    Read("<Rules>" + Rule("1", Inner("V1", "foreground", parameters), "ObjectTrackingRuleV1") + "</Rules>",
         EngineObjectTrackingV1);
    EXPECT_TRUE(classifications.empty());
    // Empty objectClass elements give none either.
    Read("<Rules>" + Rule("3", Inner("Empty", "foreground", Parameter("objectClass", ""))) + "</Rules>");
    EXPECT_TRUE(classifications.empty());

    // The extra child is not a parameter element, yet its bus value is expected as well, so
    // children are picked by their name attribute and not by their tag. All three values arrive in
    // one callback, in document order.
    const std::vector<CameraRuleParameters> rules =
        Read("<Rules>" + Rule("5", Inner("Cars", "foreground", parameters + "<other name=\"objectClass\">bus</other>")) +
             "</Rules>");
    EXPECT_EQ(Ids(rules), "5:4:9:Cars;");
    // Stops the test here on a wrong count, since the next line reads the first entry.
    ASSERT_EQ(classifications.size(), 1u);
    EXPECT_EQ(classifications[0], "2/5:Cars:person=0,car=0,bus=0,");
    // The rule has four children and three object classes, so this count equals neither of them.
    EXPECT_EQ(rules[0].Fields.Count, 5);
    EXPECT_TRUE(rules[0].Fields.Enabled);
}

TEST_F(EngineRuleDocumentsTest, RuleCountIsBounded)
{
    std::string document = "<Rules>";
    // Every element repeats the enabled id 1, so the test also shows that duplicates are kept as
    // separate rules until the limit is reached. The 200 has to stay above
    // kMaxAnalyticsEngineRules for the limit to show.
    for (int i = 0; i < 200; ++i)
        document += Rule("1", Inner("R", "dwell"));
    document += "</Rules>";
    EXPECT_EQ(Read(document).size(), static_cast<size_t>(kMaxAnalyticsEngineRules));
}

TEST(EngineRuleDocuments, ClassificationLabels)
{
    // Two of the four elements must give nothing: one has a Label but the wrong tag, the other has
    // the right tag but no Label.
    const std::string text = "<Doc><Classifications><Classification Label=\"car\"/><Other Label=\"x\"/>"
                             "<Classification/><Classification Label=\"person\"/></Classifications></Doc>";
    EXPECT_EQ(ParseClassificationLabels(text.c_str(), static_cast<unsigned>(text.size())),
              (std::vector<std::string>{"car", "person"}));
    // Text that breaks off inside a tag, and a null pointer with length zero, both give an empty
    // list and no failure.
    EXPECT_TRUE(ParseClassificationLabels("<Doc", 4).empty());
    EXPECT_TRUE(ParseClassificationLabels(nullptr, 0).empty());
}
