// The analytics event processor: host rules built from the camera's rules,
// the normalisation of the host's rule lists, and the analytic events made
// from notification documents.

#include "../metadata/MetadataTestKit.h"

#include "events/metadata/MetadataStreamParser.h"

#include <tinyxml2.h>

#include <sstream>

using namespace metadatatest;
using namespace kalo3::analytics;

namespace
{

// The source is input 0, device 1, plug-in key 0x46 and context 0. The unique name has the form
// "engine - rule id", as in "4 - 3", and several tests pass something else on purpose to see how
// such a rule is treated.
SAnalyticRule HostRule(const std::string& name, const std::string& uniqueName, const std::string& kind = "")
{
    SAnalyticRule rule(8, name, kind, false, {}, {}, false, uniqueName);
    rule.source = SAnalyticInputKey(0, 1, 0x46, 0);
    return rule;
}

// Flattens a rule list to "name@unique name#kind" entries joined by "|", so one string comparison
// checks the content and the order together. The "#" part is left out when the kind is empty, and
// a rule with neither name nor kind shows up as "@".
std::string Names(const std::vector<SAnalyticRule>& rules)
{
    std::string out;
    for (const SAnalyticRule& r : rules)
        out += (out.empty() ? "" : "|") + r.name + "@" + r.deviceUniqueName + (r.kind.empty() ? "" : "#" + r.kind);
    return out;
}

// Prints an attribute list as "name=value;" in list order. A double goes out with the stream's
// default six significant digits, so a converted temperature of 37 reads "37".
std::string Attributes(const EventAttributeList& list)
{
    std::ostringstream out;
    for (const SEventAttribute& a : list)
    {
        out << a.name << "=";
        // The pointer form of any_cast returns null on a type mismatch instead of throwing. A
        // value of a type not tried here therefore prints as "name=;" and shows up as a readable
        // difference in the comparison.
        if (const std::string* s = boost::any_cast<std::string>(&a.value))
            out << *s;
        else if (const double* d = boost::any_cast<double>(&a.value))
            out << *d;
        else if (const auto* r = boost::any_cast<ipcam::SGenericRectangle<int>>(&a.value))
            out << r->x1 << "," << r->y1 << "," << r->x2 << "," << r->y2;
        out << ";";
    }
    return out.str();
}

// Fixture for the processor tests. The usual order is to add classifications and engine rules,
// build the host rules, then feed notifications and read what the observer collected. Events pile
// up in the observer, so tests that check several notifications clear it in between.
class AnalyticProcessorTest : public ProcessorTest
{
protected:
    // Engine 4 with a Crowd rule 3 "Lobby" and a Linger rule 5 "Hall";
    // rule 3 classifies cars and trucks.
    void AddTrackingEngine(bool classify = true)
    {
        // The classes must be in place before Build, because the continuous AnalyticsMetadata rule
        // is made when an engine has object classes and disappears at a rebuild without them.
        if (classify)
        {
            ClassificationElement element;
            element.parameters = {{"car", 0}, {"truck", 0}, {"red", 1}};
            m_processor.AddClassification(4, 3, std::move(element));
        }
        m_processor.AddEngineRules(4, {CameraRuleParameters(EngineObjectTrackingV2, RuleCrowd, "3", "Lobby"),
                                       CameraRuleParameters(EngineObjectTrackingV2, RuleLinger, "5", "Hall")});
        // Build works from this list of engine ids. An engine missing from it loses its host
        // rules, so the id has to be set before the call.
        m_engineIds = {4};
        Build();
    }

    // Wraps the inner XML in a notification, parses it and runs it through the processor. The
    // parsed document lives just for this call, so whatever the observer keeps must own its data.
    // A failed ASSERT here leaves this helper but not the calling test.
    void Notify(const std::string& inner)
    {
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(Notification(inner).c_str()), tinyxml2::XML_SUCCESS);
        m_processor.ProcessNotificationAnalytics(doc.RootElement(), kNowNs, Key());
    }

    // Builds an object alert for engine 4. The view port runs from 0 to 1 on both axes, so box
    // coordinates are fractions of the picture, and 0.25 comes out as 2500 in the event. The rule
    // id and type are separate parameters so that a test can make them disagree with the
    // configured rule.
    std::string Alert(const std::string& rule, const std::string& type, const std::string& state,
                      const std::string& objects)
    {
        return "<MetadataDescription><Engine Id=\"4\"/><InputStream><ViewPort X0=\"0\" Y0=\"0\" X1=\"1\" Y1=\"1\"/>"
               "</InputStream></MetadataDescription><ObjectAlert><Frame Time=\"1700000001.500\"/><State Value=\"" +
               state + "\"/><Rule Id=\"" + rule + "\" Type=\"" + type + "\"/><Objects>" + objects +
               "</Objects></ObjectAlert>";
    }

    uint32_t RuleNumber(const std::string& name)
    {
        // The rule number takes four bits of the key and cannot exceed 15, so 99 marks a missing
        // rule without matching a real one.
        const SAnalyticRule* rule = Rule(name);
        return rule != nullptr ? rule->key.Sub() : 99;
    }
};

// The event name is "display name - type name", or the type name alone when the camera gives no
// display name. The unique name is always built from the engine number and the rule id, so
// renaming a rule on the camera leaves it unchanged.
TEST_F(AnalyticProcessorTest, RuleNamesAndUniqueNames)
{
    struct SCase
    {
        int engine;
        CameraRuleParameters rule;
        const char* name;
        const char* unique;
    };
    // The blur case keeps the two sources apart: "outoffocus" is the display name and ends up in
    // the event name, while "BlurDetection" is the id and ends up in "0 - BlurDetection".
    const SCase cases[] = {
        {4, CameraRuleParameters(EngineObjectTrackingV2, RuleCrowd, "3", "Lobby"), "Lobby - Crowd", "4 - 3"},
        {1, CameraRuleParameters(EngineFaceDetectionV1, RuleFaceTemperature, "facetemp", ""), "Face Temperature",
         "1 - facetemp"},
        {0, CameraRuleParameters(EngineImageAlarms, RuleBlur, "BlurDetection", "outoffocus"),
         "outoffocus - Blur Detection", "0 - BlurDetection"},
        {0, CameraRuleParameters(EngineObjectTrackingV1, RuleMotion, "Zone_2", "Zone_2"), "Zone_2 - Motion",
         "0 - Zone_2"},
    };
    for (const SCase& c : cases)
    {
        const auto names = MakeRuleEventName(c.engine, c.rule);
        EXPECT_EQ(names.first, c.name);
        EXPECT_EQ(names.second, c.unique);
    }
    EXPECT_TRUE(CameraRuleParameters(EngineImageAlarms, RuleUnknown, "", "").Fields.Enabled);
    EXPECT_EQ(CameraRuleParameters().Fields.Count, 5);
}

// The return value says whether the text could be read as a keyword, not whether the keyword is
// known. An unknown word such as "blur" still returns true and yields RuleUnknown.
TEST_F(AnalyticProcessorTest, KeywordReaderAndParameterNames)
{
    RuleTypes type = RuleUnknown;
    EXPECT_TRUE(ReadRuleTypeText("CrowdFormation", type));
    EXPECT_EQ(type, RuleCrowd);
    // The variable still holds RuleCrowd from the call before, so the next check also proves that
    // an unknown keyword overwrites the old result.
    EXPECT_TRUE(ReadRuleTypeText("blur", type));
    EXPECT_EQ(type, RuleUnknown);
    // The length limit lies between these two calls: 63 characters are accepted and 64 are
    // refused. Empty text and text with a line break are refused as well.
    EXPECT_TRUE(ReadRuleTypeText(std::string(63, 'q'), type));
    EXPECT_FALSE(ReadRuleTypeText(std::string(64, 'q'), type));
    EXPECT_FALSE(ReadRuleTypeText("", type));
    EXPECT_FALSE(ReadRuleTypeText("linger\nx", type));
    EXPECT_EQ(LookupRuleParameterName("objectClass"), 0);
    EXPECT_EQ(LookupRuleParameterName("color"), -1);
    EXPECT_EQ(LookupRuleParameterName(nullptr), -1);
}

TEST_F(AnalyticProcessorTest, BuildInputRulesMakesHostRulesAndKeepsMotionZones)
{
    // Two stored rules show what a rebuild keeps. The motion zone of kind "M" stays at the front,
    // while "Door - Crowd" goes, because engine 4 reports no rule 9 and no rule of that name.
    m_rules.AddRule(0, HostRule("Zone_1 - Motion", "0 - Zone_1", "M"), 0);
    m_rules.AddRule(0, HostRule("Door - Crowd", "4 - 9"), 0);
    AddTrackingEngine();
    EXPECT_EQ(Names(Rules()),
              "Zone_1 - Motion@0 - Zone_1#M|AnalyticsMetadata@0 - continuous#H|Lobby - Crowd@4 - 3|Hall - Linger@4 - 5");
    const SAnalyticRule* lobby = Rule("Lobby - Crowd");
    ASSERT_NE(lobby, nullptr);
    EXPECT_TRUE(lobby->enableEventMeta);
    EXPECT_EQ(lobby->osd, std::vector<SAnalyticOsd>{DefaultAlarmOsd});
    EXPECT_EQ(lobby->source, Key());
    // Joining the keys in list order pins the order of the metadata fields as well as their
    // presence, so a reordered field fails here too.
    std::string keys;
    for (const SEventMetadataField& f : lobby->eventMetadata)
        keys += f.key + ",";
    EXPECT_EQ(keys, "ObjectId,BoundingBox,ObjectDetected,Confidence,VehicleType,Object.Vehicle.Color,"
                    "FinalVehicleColor,Object.Classification,UpperClothingColor,LowerClothingColor,"
                    "FinalUpperClothingColor,FinalLowerClothingColor,State,");
    EXPECT_EQ(Rule("AnalyticsMetadata")->osd, std::vector<SAnalyticOsd>{DefaultMetadataOsd});

    // Without object classes the continuous rule goes at the next rebuild.
    m_processor.RemoveClassifications(4, -1);
    Build();
    EXPECT_EQ(Rule("AnalyticsMetadata"), nullptr);
    EXPECT_NE(Rule("Zone_1 - Motion"), nullptr);
    // An engine that is gone takes its rules with it.
    m_engineIds.clear();
    Build();
    EXPECT_EQ(Names(Rules()), "Zone_1 - Motion@0 - Zone_1#M");
}

// A stored rule can be matched to a camera rule by unique name or by event name, and the part that
// differs is then taken from the camera. In the first case the name matches and "4 - 3" becomes "4
// - 5"; in the second the unique name matches and "Door" becomes "Hall".
TEST_F(AnalyticProcessorTest, ReconcileAdoptsNamesOnlyWithinOneEngine)
{
    struct SCase
    {
        SAnalyticRule stored;
        CameraRuleParameters camera;
        const char* after;
    };
    const SCase cases[] = {
        {HostRule("Lobby - Crowd", "4 - 3"), CameraRuleParameters(EngineObjectTrackingV2, RuleCrowd, "5", "Lobby"),
         "Lobby - Crowd@4 - 5"},
        {HostRule("Door - Crowd", "4 - 3"), CameraRuleParameters(EngineObjectTrackingV2, RuleCrowd, "3", "Hall"),
         "Hall - Crowd@4 - 3"},
        // A stored unique name without " - " names no engine: not adopted.
        {HostRule("Lobby - Crowd", "legacy"), CameraRuleParameters(EngineObjectTrackingV2, RuleCrowd, "5", "Lobby"),
         "Lobby - Crowd@legacy"},
    };
    // A fresh rule set and processor per case keep one case's rules out of the next. The set is
    // declared first because the processor holds a pointer to it and must be destroyed before it.
    for (const SCase& c : cases)
    {
        CAnalyticRuleSet set(&m_config, {});
        CAnalyticEventProcessor processor(&m_observer, &set);
        set.AddRule(0, SAnalyticRule(c.stored), 0);
        processor.AddEngineRules(4, {c.camera});
        processor.BuildInputRules({4}, Key());
        EXPECT_EQ(Names(set.GetInputRules(0, 0)), c.after) << c.stored.name;
    }
    // Another engine's rule of the same name keeps its unique name.
    CAnalyticRuleSet set(&m_config, {});
    CAnalyticEventProcessor processor(&m_observer, &set);
    set.AddRule(0, HostRule("Lobby - Crowd", "4 - 3"), 0);
    processor.AddEngineRules(5, {CameraRuleParameters(EngineObjectTrackingV2, RuleCrowd, "5", "Lobby")});
    processor.BuildInputRules({5}, Key());
    // The single entry also shows that no second "Lobby - Crowd" is added for engine 5: names stay
    // unique within a list even when two engines use the same one.
    EXPECT_EQ(Names(set.GetInputRules(0, 0)), "Lobby - Crowd@4 - 3");
}

TEST_F(AnalyticProcessorTest, FieldGroupsOfEngineRules)
{
    // The temperature rule lights the temperature group of every face rule
    // of its engine, whatever the engine's id.
    m_processor.AddEngineRules(3, {CameraRuleParameters(EngineFaceDetectionV3, RuleFaceDetection, "facedetection", ""),
                                   CameraRuleParameters(EngineFaceDetectionV3, RuleFaceTemperature, "facetemp", ""),
                                   CameraRuleParameters(EngineFaceDetectionV3, RuleFaceMaskOff, "facemask", "")});
    // Group 1 is on for the three face rules. Group 2 is on for face detection and temperature but
    // not for the mask rule, and group 3 is on for the mask rule alone.
    for (const CameraRuleParameters& rule : m_processor.GetEngineRules().at(3))
    {
        EXPECT_TRUE(rule.Fields.Test(1));
        EXPECT_EQ(rule.Fields.Test(2), rule.Type != RuleFaceMaskOff) << rule.Id;
        EXPECT_EQ(rule.Fields.Test(3), rule.Type == RuleFaceMaskOff) << rule.Id;
    }
    // Image alarms (unique names "0 - ...") keep their groups.
    m_processor.AddEngineRules(0, {CameraRuleParameters(EngineImageAlarms, RuleBlur, "BlurDetection", "outoffocus")});
    EXPECT_FALSE(m_processor.GetEngineRules().at(0)[0].Fields.Test(1));

    // Adding the fields of the same groups twice must not duplicate them. Groups 0 and 4 together
    // give nine fields, and the second call leaves the count at nine.
    std::vector<SEventMetadataField> fields;
    SMetadataFieldGroups groups;
    groups.Set(0);
    groups.Set(4);
    UpdateEventMetadataFields(fields, groups);
    const size_t once = fields.size();
    UpdateEventMetadataFields(fields, groups);
    EXPECT_EQ(fields.size(), once);
    EXPECT_EQ(once, 9u);
}

// The lookup goes by engine and rule number. An empty class name matches, a null one does not, and
// a rule without a stored classification, like rule 9 here, matches nothing. The class "any" lets
// every name through, so "dog" passes for rule 4.
TEST_F(AnalyticProcessorTest, MatchesObjectClass)
{
    ClassificationElement cars;
    cars.parameters = {{"car", 0}, {"truck", 0}};
    m_processor.AddClassification(4, 3, std::move(cars));
    ClassificationElement any;
    any.parameters = {{"any", 0}};
    m_processor.AddClassification(4, 4, std::move(any));
    EXPECT_TRUE(m_processor.MatchesObjectClass(4, 3, "car"));
    EXPECT_FALSE(m_processor.MatchesObjectClass(4, 3, "person"));
    EXPECT_TRUE(m_processor.MatchesObjectClass(4, 3, ""));
    EXPECT_FALSE(m_processor.MatchesObjectClass(4, 3, nullptr));
    EXPECT_FALSE(m_processor.MatchesObjectClass(4, 9, "car"));
    EXPECT_TRUE(m_processor.MatchesObjectClass(4, 4, "dog"));
}

// Rules stored without a unique name get one derived from their event name. For image alarms it
// comes from the type part, giving "0 - BlurDetection" whatever the display name, and for motion
// zones from the zone part, giving "0 - Zone_3". A rule that already has a unique name keeps it,
// and a nameless rule is left as it is.
TEST_F(AnalyticProcessorTest, FixDeviceRuleListGivesKindsAndUniqueNames)
{
    std::vector<SAnalyticInputRules> lists(1);
    lists[0].rules = {HostRule("outoffocus - Blur Detection", ""), HostRule("Tamper - Tamper Detection", ""),
                      HostRule("Zone_3 - Motion", ""), HostRule("Lobby - Crowd", "4 - 3"), HostRule("", "")};
    FixDeviceRuleList(lists);
    EXPECT_EQ(Names(lists[0].rules), "outoffocus - Blur Detection@0 - BlurDetection#T|"
                                     "Tamper - Tamper Detection@0 - TamperDetection#T|Zone_3 - Motion@0 - Zone_3#M|"
                                     "Lobby - Crowd@4 - 3|@");
    // The overlay depends on the sort of rule: the image alarm ends up with none, the engine rule
    // with the default alarm overlay.
    EXPECT_TRUE(lists[0].rules[0].osd.empty());
    EXPECT_EQ(lists[0].rules[3].osd, std::vector<SAnalyticOsd>{DefaultAlarmOsd});
}

TEST_F(AnalyticProcessorTest, MotionZoneRules)
{
    // The list handed to SetMotionZoneRules is the complete set of zones, so leaving out Zone_2 in
    // the second call removes its host rule.
    std::vector<CameraRuleParameters> zones;
    for (int n : {1, 2})
        zones.emplace_back(EngineObjectTrackingV1, RuleMotion, "Zone_" + std::to_string(n), "Zone_" + std::to_string(n));
    m_processor.SetMotionZoneRules(zones, Key());
    EXPECT_EQ(Names(Rules()), "Zone_1 - Motion@0 - Zone_1#M|Zone_2 - Motion@0 - Zone_2#M");
    zones.pop_back();
    m_processor.SetMotionZoneRules(zones, Key());
    EXPECT_EQ(Names(Rules()), "Zone_1 - Motion@0 - Zone_1#M");
    // Zone 1 still has a host rule and sends its state. Zone 2 lost its rule above, so its report
    // is dropped and exactly one event arrives.
    m_processor.ProcessMotionZone(1, kNowNs, 1, Key(), "");
    m_processor.ProcessMotionZone(2, kNowNs, 1, Key(), "");
    ASSERT_EQ(m_observer.events.size(), 1u);
    EXPECT_EQ(m_observer.events[0].state, 1u);
    // With 0 as the last argument no zone rule is left over.
    m_processor.RemoveMotionZoneRules(Key(), 0);
    EXPECT_TRUE(Rules().empty());
}

// A Crowd alert follows its State value: Open sends 1 and Closed sends 0. An alert for the Linger
// rule sends 1 and 0 at once, with or without a state or a type in the document.
TEST_F(AnalyticProcessorTest, ObjectAlertStatesByRuleType)
{
    AddTrackingEngine();
    struct SCase
    {
        const char* rule;
        const char* type;
        const char* state;
        std::vector<uint32_t> states;
    };
    // The camera's rule id selects the host rule, not the type text: rule 3 still reports for
    // Lobby when the alert says "Queue". Rule 9 is not configured, so its alert sends nothing.
    const SCase cases[] = {
        {"3", "Crowd", "Open", {1}},  {"3", "Crowd", "Closed", {0}}, {"3", "Queue", "Open", {1}},
        {"5", "Linger", "", {1, 0}}, {"5", "", "Open", {1, 0}},     {"9", "Crowd", "Open", {}},
    };
    for (const SCase& c : cases)
    {
        m_observer.events.clear();
        Notify(Alert(c.rule, c.type, c.state, ""));
        std::vector<uint32_t> states;
        for (const SAnalyticEvent& e : m_observer.events)
        {
            states.push_back(e.state);
            EXPECT_EQ(e.ruleId, RuleNumber(c.rule[0] == '3' ? "Lobby - Crowd" : "Hall - Linger"));
            // The event carries the frame's own time, 1700000001.500 seconds turned into
            // nanoseconds, rather than the time passed to the processor.
            EXPECT_EQ(e.time, 1700000001500000000LL);
        }
        EXPECT_EQ(states, c.states) << c.rule << " " << c.type << " " << c.state;
    }
}

TEST_F(AnalyticProcessorTest, ObjectAlertAttributeLists)
{
    AddTrackingEngine();
    const std::string car = "<Object><Classification Label=\"car\" Confidence=\"0.87\"/><Tracking Id=\"7\"/>"
                            "<BoundingBox X0=\"0.25\" Y0=\"0.5\" X1=\"0.75\" Y1=\"1\"/><Attributes>"
                            "<Attribute Name=\"Color\" Value=\"blue\"/></Attributes></Object>";
    const std::string person = "<Object><Classification Label=\"person\"/><Tracking Id=\"8\"/>"
                               "<BoundingBox X0=\"0\" Y0=\"0\" X1=\"0.1\" Y1=\"0.1\"/></Object>";
    // Neither of these objects has a tracking id, one having an empty Tracking element and the
    // other none at all. They add no attribute list, which leaves two lists for four objects.
    const std::string untracked = "<Object><Tracking/><BoundingBox/></Object><Object><BoundingBox/></Object>";
    Notify(Alert("3", "Crowd", "Open", car + person + untracked));
    ASSERT_EQ(m_observer.events.size(), 1u);
    const SAnalyticEvent& e = m_observer.events[0];
    ASSERT_EQ(e.lists.size(), 2u);
    // The expected confidence takes the same route as the value under test, from float to double
    // and then times 100, so rounding in the float cannot make the two texts differ.
    std::ostringstream confidence;
    confidence << static_cast<double>(0.87f) * 100;
    EXPECT_EQ(Attributes(e.lists[0]), "VehicleType=car;Object.Classification=Vehicle;Confidence=" + confidence.str() +
                                          ";Object.Vehicle.Color=blue;ObjectId=7;BoundingBox=2500,5000,7500,10000;"
                                          "State=Open;");
    // The person is not among rule 3's classes, car and truck, and its list has no class fields.
    // It still gets its id, its box and the alert's state.
    EXPECT_EQ(Attributes(e.lists[1]), "ObjectId=8;BoundingBox=0,0,1000,1000;State=Open;");

    // With event metadata off the alert carries no lists.
    m_observer.events.clear();
    // FindRule hands out the stored rule itself, so the change takes effect for the next
    // notification without a rebuild. The event is still sent; just its lists are gone.
    m_rules.FindRule(Rule("Lobby - Crowd")->key.Packed()).rule->enableEventMeta = false;
    Notify(Alert("3", "Crowd", "Open", car));
    ASSERT_EQ(m_observer.events.size(), 1u);
    EXPECT_TRUE(m_observer.events[0].lists.empty());
}

// The notification gives face rules by number while the engine's rules have word ids: rule 1
// stands for face detection and rule 2 for face temperature.
TEST_F(AnalyticProcessorTest, FaceAlarms)
{
    m_processor.AddEngineRules(1, {CameraRuleParameters(EngineFaceDetectionV1, RuleFaceDetection, "facedetection", ""),
                                   CameraRuleParameters(EngineFaceDetectionV1, RuleFaceTemperature, "facetemp", "")});
    m_engineIds = {1};
    Build();
    ASSERT_TRUE(Rule("Face Detection") && Rule("Face Temperature"));
    // The attribute lists checked below are filled in when the rule has event metadata switched
    // on.
    m_rules.FindRule(Rule("Face Detection")->key.Packed()).rule->enableEventMeta = true;

    // Two faces without tracking ids: one start event each, then one end.
    Notify("<Analytics><FaceAlarm><Engine Id=\"1\"/><Rule Id=\"1\"/><Faces><Face><BoundingBox X0=\"10\" Y0=\"20\" "
           "X1=\"30\" Y1=\"40\"/></Face><Face/></Faces><InputStreamProperties><ViewPort X0=\"0\" Y0=\"0\" X1=\"100\" "
           "Y1=\"100\"/></InputStreamProperties></FaceAlarm></Analytics>");
    ASSERT_EQ(m_observer.events.size(), 3u);
    const std::string first = Attributes(m_observer.events[0].lists.at(0));
    const std::string second = Attributes(m_observer.events[1].lists.at(0));
    // The number in a generated face id comes from a running counter whose start is not fixed
    // here, so it is read from the first event. The second face must then have the next number.
    const int n = std::stoi(first.substr(first.find("face") + 4));
    EXPECT_EQ(first, "ObjectId=face" + std::to_string(n) + ";BoundingBox=1000,2000,3000,4000;");
    // The second face has no bounding box, so the comparison stops at the first ";" and checks its
    // id alone.
    EXPECT_EQ(second.substr(0, second.find(';')), "ObjectId=face" + std::to_string(n + 1));
    EXPECT_EQ(m_observer.events[2].state, 0u);
    EXPECT_TRUE(m_observer.events[2].lists.empty());

    // Temperatures: Fahrenheit converted, two decimals, 0 left out.
    m_observer.events.clear();
    m_rules.FindRule(Rule("Face Temperature")->key.Packed()).rule->enableEventMeta = true;
    // 98.6 F gives (98.6 - 32) * 5 / 9 = 37. The value without units is taken as Celsius, and
    // 36.456 is rounded to 36.46. The fourth face has an empty Tracking element and gets no list,
    // hence three lists. A face without a box gets 0,0,1,1.
    Notify("<Analytics><FaceAlarm><Engine Id=\"1\"/><Rule Id=\"2\"/><Faces>"
           "<Face><Tracking Id=\"a\"/><Temperature Value=\"98.6\" Units=\"F\"/></Face>"
           "<Face><Tracking Id=\"b\"/><Temperature Value=\"36.456\"/></Face>"
           "<Face><Tracking Id=\"c\"/><Temperature Value=\"0\"/></Face>"
           "<Face><Tracking/></Face></Faces></FaceAlarm></Analytics>");
    ASSERT_EQ(m_observer.events.size(), 1u) << "tracked faces: one start, the camera ends it";
    const auto& lists = m_observer.events[0].lists;
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(Attributes(lists[0]), "ObjectId=a;BoundingBox=0,0,1,1;FaceTemperature=37;");
    EXPECT_EQ(Attributes(lists[1]), "ObjectId=b;BoundingBox=0,0,1,1;FaceTemperature=36.46;");
    EXPECT_EQ(Attributes(lists[2]), "ObjectId=c;BoundingBox=0,0,1,1;");

    // The end of a tracked face; an end without faces sends nothing.
    m_observer.events.clear();
    Notify("<Analytics><FaceAlarmEnd><Engine Id=\"1\"/><Rule Id=\"2\"/><Faces><Face><Tracking Id=\"a\"/></Face>"
           "</Faces></FaceAlarmEnd></Analytics>");
    ASSERT_EQ(m_observer.events.size(), 1u);
    EXPECT_EQ(m_observer.events[0].state, 0u);
    m_observer.events.clear();
    Notify("<Analytics><FaceAlarmEnd><Engine Id=\"1\"/><Rule Id=\"2\"/></FaceAlarmEnd></Analytics>");
    EXPECT_TRUE(m_observer.events.empty());
}

TEST_F(AnalyticProcessorTest, ImageAlarmsAndReports)
{
    m_processor.AddEngineRules(0, {CameraRuleParameters(EngineImageAlarms, RuleBlur, "BlurDetection", "outoffocus"),
                                   CameraRuleParameters(EngineImageAlarms, RuleTamper, "TamperDetection", "Tamper")});
    Build();
    const uint32_t blur = RuleNumber("outoffocus - Blur Detection");
    const uint32_t tamper = RuleNumber("Tamper - Tamper Detection");
    // Returns the collected events as pairs of rule number and state and empties the observer, so
    // each check sees just what happened since the one before.
    auto states = [&]() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const SAnalyticEvent& e : m_observer.events)
            out.emplace_back(e.ruleId, e.state);
        m_observer.events.clear();
        return out;
    };
    // A blur value of 0 sends the end state even though no start came before it, and -1 sends
    // nothing. Tamper works the other way round: 0 sends nothing, and 2 sends a start and an end
    // together.
    m_processor.ReportBlurAlarm(0, Key(), 0);
    EXPECT_EQ(states(), (std::vector<std::pair<uint32_t, uint32_t>>{{blur, 0}}));
    m_processor.ReportBlurAlarm(-1, Key(), 0);
    m_processor.ReportTamperAlarm(0, Key(), 0);
    EXPECT_TRUE(states().empty());
    m_processor.ReportTamperAlarm(2, Key(), 0);
    EXPECT_EQ(states(), (std::vector<std::pair<uint32_t, uint32_t>>{{tamper, 1}, {tamper, 0}}));
    // Blur lasts until OutOfFocusEnd arrives, so it sends a start alone. Tamper has no such end
    // here and sends its start and end in one go.
    Notify("<Alarms><OutOfFocus/><Tamper/></Alarms>");
    EXPECT_EQ(states(), (std::vector<std::pair<uint32_t, uint32_t>>{{blur, 1}, {tamper, 1}, {tamper, 0}}));
    Notify("<Alarms><OutOfFocusEnd/></Alarms>");
    EXPECT_EQ(states(), (std::vector<std::pair<uint32_t, uint32_t>>{{blur, 0}}));
}

} // namespace
