// The tinyxml2 form of the analytics and device documents: write and read
// round trips, the Name-Kind split and its limits, and the readers' faults.

#include "events/analytics/AnalyticsXml2.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>

namespace
{

// Compact mode leaves out indentation and line breaks, so the result can be compared with one-line
// literals. CStr points into the printer's own buffer, and the std::string return copies it before
// the printer goes away.
std::string Print(const tinyxml2::XMLDocument& document)
{
    tinyxml2::XMLPrinter printer(nullptr, true);
    document.Print(&printer);
    return printer.CStr();
}

// The element returned belongs to the document passed in, so that document must outlive each use
// of the pointer. The check is an EXPECT because an ASSERT can't be used in a function that
// returns a value.
const tinyxml2::XMLElement* Parse(tinyxml2::XMLDocument& document, const std::string& text)
{
    EXPECT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
    return document.RootElement();
}

// Gives each rule one metadata field and one OSD style, so both child element kinds take part in
// every write. The two flags differ, enableEventMeta on and metadataOnly off, so a swap of them
// would show.
SAnalyticRule Rule(int32_t id, const std::string& name, const std::string& kind)
{
    return SAnalyticRule(id, name, kind, true, {SEventMetadataField("ObjectId", "", 2)}, {DefaultAlarmOsd}, false,
                         "");
}

// The document dies on return, so the rule that comes back must own all its strings and lists.
SAnalyticRule RoundTrip(const SAnalyticRule& rule)
{
    tinyxml2::XMLDocument document;
    WriteAnalyticRuleXml2(document, rule);
    return ReadAnalyticRuleXml2(*document.RootElement());
}

} // namespace

TEST(AnalyticsXml2, RuleNameAndKind)
{
    struct SCase
    {
        std::string name;
        std::string kind;
        std::string written;
        std::string readName;
        std::string readKind;
    };
    // The writer joins name and kind with a dash even when the kind is empty, so "Lobby" becomes
    // "Lobby-". One dash splits back cleanly. With two, as in "a-b-c" or "Lobby - Crowd-", the
    // reader gives up on both halves and leaves name and kind empty instead of picking a dash.
    const SCase cases[] = {
        {"Zone_1", "M", "Zone_1-M", "Zone_1", "M"},
        {"Lobby", "", "Lobby-", "Lobby", ""},
        // A name with dashes does not survive the split.
        {"a-b", "c", "a-b-c", "", ""},
        {"Lobby - Crowd", "", "Lobby - Crowd-", "", ""},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.written);
        tinyxml2::XMLDocument document;
        WriteAnalyticRuleXml2(document, Rule(3, c.name, c.kind));
        EXPECT_STREQ(document.RootElement()->Attribute("Name"), c.written.c_str());
        const SAnalyticRule read = ReadAnalyticRuleXml2(*document.RootElement());
        EXPECT_EQ(read.name, c.readName);
        EXPECT_EQ(read.kind, c.readKind);
    }
    // The loop looks at name and kind alone; this compares the whole rule, with a name that has
    // only the joining dash.
    const SAnalyticRule read = RoundTrip(Rule(3, "Zone_1", "M"));
    EXPECT_TRUE(SameAnalyticRule(read, Rule(3, "Zone_1", "M")));

    // ID 8 is written as the rule number of the key; the flags are always written.
    SAnalyticRule keyed = Rule(8, "Keyed", "H");
    // The arguments are host input, host device, the plugin part and the rule number. The last
    // one, 5, is what appears as ID in the text below.
    keyed.key = SAnalyticInputKey(0, 1, 0x46, 5);
    keyed.deviceUniqueName = "4 - 7";
    tinyxml2::XMLDocument document;
    WriteAnalyticRuleXml2(document, keyed);
    // Pins attribute order and child order: metadata comes before OSD, whatever the type of the
    // field. An empty Friendly is still written, and colours go out in decimal, so 16711680 is
    // 0xFF0000.
    EXPECT_EQ(Print(document), "<Rule ID=\"5\" Name=\"Keyed-H\" DeviceUniqueName=\"4 - 7\" EnableEventMeta=\"1\" "
                               "MetadataOnly=\"0\"><EventMetadata Key=\"ObjectId\" Friendly=\"\" Type=\"2\"/>"
                               "<OSD ID=\"1\" BackgroundOpacity=\"50\" BackgroundColor=\"16711680\" "
                               "BorderOpacity=\"50\" BorderColor=\"13369344\"/></Rule>");
}

TEST(AnalyticsXml2, RuleReaderFaults)
{
    tinyxml2::XMLDocument document;
    // One element carries a separate fault in nearly every attribute. None of them may stop the
    // read: each bad value falls back or is dropped by itself, and the well-formed parts next to
    // it must still arrive.
    const SAnalyticRule read = ReadAnalyticRuleXml2(*Parse(
        document, "<Rule ID=\"99999999999\" Name=\"x-y\" EnableEventMeta=\"true\" MetadataOnly=\"1\" "
                  "DeviceUniqueName=\"4 - 7\"><OSD ID=\"2\" BackgroundOpacity=\"1\" BackgroundColor=\"2\" "
                  "BorderOpacity=\"3\"/><OSD ID=\"2\" BackgroundOpacity=\"1\" BackgroundColor=\"2\" BorderOpacity=\"3\" "
                  "BorderColor=\"4\"/><EventMetadata Key=\"A\" Type=\"9\"/><EventMetadata Type=\"2\"/>"
                  "<EventMetadata Key=\"B\" Type=\"8\"/></Rule>"));
    EXPECT_EQ(read.id, 0) << "an ID beyond 32 bits";
    EXPECT_FALSE(read.enableEventMeta);
    EXPECT_FALSE(read.metadataOnly) << "not read";
    EXPECT_TRUE(read.deviceUniqueName.empty()) << "not read";
    ASSERT_EQ(read.osd.size(), 2u);
    // The style is replaced as a whole, not filled in field by field: the element said ID 2 and
    // opacity 1, yet the result has ID 1 and opacity 50.
    EXPECT_EQ(read.osd[0], (SAnalyticOsd{1, 50, 0x008000, 50, 0x004D00})) << "BorderColor missing";
    EXPECT_EQ(read.osd[1], (SAnalyticOsd{2, 1, 2, 3, 4}));
    // Key A falls out because Type 9 is out of range, and the second element because it has no
    // Key. B shows that 8 is still accepted.
    ASSERT_EQ(read.eventMetadata.size(), 1u);
    EXPECT_EQ(read.eventMetadata[0], SEventMetadataField("B", "", 8));
}

TEST(AnalyticsXml2, AnalyticsElementGroupsLikeTheHostForm)
{
    SAnalyticsDocument analytics;
    analytics.id = 0x460000;
    // Pairs are host device, then host input. Two rules share device 1 input 0, so the four rules
    // must fold into two Device and three Input elements.
    for (auto place : {std::make_pair(1, 0), std::make_pair(1, 0), std::make_pair(1, 2), std::make_pair(2, 0)})
    {
        SAnalyticRule rule = Rule(0, "R", "T");
        // The key's rule number is 1 while the rule's id is 0. The text expected below has ID="0",
        // so the key's number is not used for an id of 0.
        rule.key = SAnalyticInputKey(place.second, place.first, 0x46, 1);
        rule.source = SAnalyticInputKey(place.second, place.first, 0x46, 0);
        analytics.rules.push_back(rule);
    }
    tinyxml2::XMLDocument document;
    WriteAnalyticsXml2(document, analytics);
    const std::string text = Print(document);
    const std::string input0 = "<Input Number=\"0\" DevicesID=\"4587520\" DeviceNumber=\"1\" InputNumber=\"0\" "
                               "ContextNumber=\"0\">";
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // rest of the text is covered by the counts below.
    EXPECT_EQ(text.rfind("<Analytics ID=\"4587520\"><Device Number=\"1\">" + input0 + "<Rule ID=\"0\" Name=\"R-T\"",
                         0),
              0u)
        << text;
    size_t devices = 0;
    size_t inputs = 0;
    size_t rules = 0;
    // Walks direct children only, so an element written at the wrong level would be missing from
    // the counts.
    for (const tinyxml2::XMLElement* d = document.RootElement()->FirstChildElement("Device"); d;
         d = d->NextSiblingElement("Device"), ++devices)
        for (const tinyxml2::XMLElement* i = d->FirstChildElement("Input"); i; i = i->NextSiblingElement("Input"), ++inputs)
            for (const tinyxml2::XMLElement* r = i->FirstChildElement("Rule"); r; r = r->NextSiblingElement("Rule"))
                ++rules;
    EXPECT_EQ(devices, 2u);
    EXPECT_EQ(inputs, 3u);
    EXPECT_EQ(rules, 4u);
}

TEST(AnalyticsXml2, ExtendedDocumentRoundTrip)
{
    SAnalyticsSetup setup;
    // Above the largest signed 32-bit value, 2147483647, so a signed conversion on either side
    // would break it.
    setup.ID = 4000000000u;
    setup.UseClassification = 1;
    // The second confidence is negative and must keep its sign, with no clamping to zero.
    setup.classifications = {{7, "person", true, 80}, {8, "car", false, -3}};
    SAnalyticsDevice device;
    device.Number = 3;
    SAnalyticsInput enter;
    enter.Number = 0;
    enter.DevicesID = 0x460000;
    enter.DeviceNumber = 3;
    enter.InputNumber = 1;
    enter.InputType = 2;
    enter.DisplayName = "Door";
    enter.rules = {Rule(1, "Zone_1", "M"), Rule(2, "Gate", "")};
    // The copies share the device, input and display name of the first input, so the fields set
    // below are what tells them apart.
    SAnalyticsInput counting = enter;
    counting.Number = 1;
    counting.InputType = kPeopleCountingInput;
    // Entrance and Inside are set to values unlike the fallbacks the reader uses for bad geometry,
    // so a lost attribute can't pass as a match.
    counting.Entrance = ipcam::SLineBase<int>(10, 20, 30, 40);
    counting.Inside = ipcam::SPointBase<int>(5, 6);
    counting.ConfigurationResource = "cfg";
    counting.rules.clear();
    SAnalyticsInput unnamed = enter;
    unnamed.Number = 2;
    unnamed.InputType = 3;
    unnamed.rules.clear();
    device.inputs = {enter, counting, unnamed};
    setup.devices = {device};

    tinyxml2::XMLDocument document;
    WriteAnalyticsSetupXml(document, setup);
    const SAnalyticsSetup read = ReadAnalyticsSetupXml(document);
    EXPECT_EQ(read.ID, setup.ID);
    EXPECT_EQ(read.UseClassification, 1u);
    ASSERT_EQ(read.classifications.size(), 2u);
    EXPECT_EQ(read.classifications[0].Name, "person");
    EXPECT_TRUE(read.classifications[0].AutoBookmark);
    EXPECT_EQ(read.classifications[1].Confidence, -3);
    ASSERT_EQ(read.devices.size(), 1u);
    ASSERT_EQ(read.devices[0].inputs.size(), 3u);
    // Inputs 0 and 1 must match as wholes. The field checks after them hold by themselves,
    // whatever the equality operator compares.
    EXPECT_TRUE(read.devices[0].inputs[0] == enter);
    EXPECT_TRUE(read.devices[0].inputs[1] == counting);
    EXPECT_EQ(read.devices[0].inputs[1].Entrance, counting.Entrance);
    EXPECT_EQ(read.devices[0].inputs[1].Inside, counting.Inside);
    EXPECT_EQ(read.devices[0].inputs[1].ConfigurationResource, "cfg");
    EXPECT_EQ(read.devices[0].inputs[0].DisplayName, "Door");
    // Code 3 has no name: written without InputType, read back as 0.
    EXPECT_EQ(read.devices[0].inputs[2].InputType, 0u);
    // Inputs are written in list order, so the last Input is the one with code 3. Attribute
    // returns null only when the attribute is absent, which tells it from an empty one.
    EXPECT_EQ(document.RootElement()->LastChildElement("Device")->LastChildElement("Input")->Attribute("InputType"),
              nullptr);
}

TEST(AnalyticsXml2, ExtendedDocumentReaderFaults)
{
    tinyxml2::XMLDocument document;
    // Analytics sits below another root here, so the reader has to look for it under the element
    // it is given.
    Parse(document,
          "<Root><Analytics ID=\"-4\" UseClassification=\"yes\"><Classification Name=\"no id\"/>"
          "<Classification ID=\"x\" Name=\"bad id\" AutoBookmark=\"\" Confidence=\"high\"/>"
          "<Device Number=\"5000000000\"><Input InputType=\"enter\"/><Input Number=\"-1\" InputType=\"Enter\" "
          "DevicesID=\"abc\"/><Input InputType=\"PeopleCounting\" Entrance=\"POINT(1 2)\" Inside=\"nonsense\"/>"
          "</Device></Analytics></Root>");
    const SAnalyticsSetup read = ReadAnalyticsSetupXml(*document.RootElement());
    EXPECT_EQ(read.ID, 0u);
    EXPECT_EQ(read.UseClassification, 2u);
    // A Classification without an ID is dropped, while one whose ID can't be read stays with ID 0.
    ASSERT_EQ(read.classifications.size(), 1u);
    EXPECT_EQ(read.classifications[0].ID, 0u);
    EXPECT_TRUE(read.classifications[0].AutoBookmark) << "present and not starting with 0";
    EXPECT_EQ(read.classifications[0].Confidence, 95);
    ASSERT_EQ(read.devices.size(), 1u);
    // 5000000000 is beyond the unsigned 32-bit limit of 4294967295, and the device is kept with
    // number 0.
    EXPECT_EQ(read.devices[0].Number, 0u);
    ASSERT_EQ(read.devices[0].inputs.size(), 3u);
    EXPECT_EQ(read.devices[0].inputs[0].InputType, 0u) << "names are matched exactly";
    // A missing input Number reads as all ones, the same value that "-1" gives. Input numbers
    // differ in this from the document ID, where "-4" becomes 0.
    EXPECT_EQ(read.devices[0].inputs[0].Number, 4294967295u);
    EXPECT_EQ(read.devices[0].inputs[1].InputType, 2u);
    EXPECT_EQ(read.devices[0].inputs[1].Number, 4294967295u);
    EXPECT_EQ(read.devices[0].inputs[1].DevicesID, 0u);
    // A POINT is the wrong shape for a line, so Entrance falls back to the diagonal from 0,0 to
    // 10000,10000. Unreadable text for Inside gives the origin.
    EXPECT_EQ(read.devices[0].inputs[2].Entrance, ipcam::SLineBase<int>(0, 0, 10000, 10000));
    EXPECT_EQ(read.devices[0].inputs[2].Inside, ipcam::SPointBase<int>(0, 0));

    // The setting has three states: 0 when the attribute is absent, 1 for "1" and "10", and 2 when
    // it is present with "0" or, as above, "yes". Absent and "0" must stay distinct.
    struct SCase
    {
        const char* attribute;
        uint32_t value;
    } cases[] = {{"", 0}, {" UseClassification=\"1\"", 1}, {" UseClassification=\"10\"", 1},
                 {" UseClassification=\"0\"", 2}};
    for (const SCase& c : cases)
    {
        tinyxml2::XMLDocument use;
        Parse(use, std::string("<Analytics ID=\"1\"") + c.attribute + "/>");
        EXPECT_EQ(ReadAnalyticsSetupXml(use).UseClassification, c.value) << c.attribute;
    }
    // Without an Analytics element the read returns a setup with no devices.
    tinyxml2::XMLDocument none;
    Parse(none, "<Other/>");
    EXPECT_TRUE(ReadAnalyticsSetupXml(none).devices.empty());
}

TEST(AnalyticsXml2, DeviceRoundTripsWithoutThePassword)
{
    const SDeviceDescription device(4, true, "Maker", SHttpCredentials("admin", "secret"), "10.0.0.9", 8080,
                                    "Cam", "00:11", "1.2.3", {{1, "Front"}, {2, "Back"}});
    // The password is the one field allowed to differ after a round trip, so it is cleared here
    // before the whole-device comparison.
    SDeviceDescription expected = device;
    expected.credentials.password.clear();
    // Both writers feed the same reader, so the two forms must each give back an equal device.
    for (bool withVideo : {false, true})
    {
        SCOPED_TRACE(withVideo ? "with video" : "with limits");
        tinyxml2::XMLDocument document;
        if (withVideo)
            WriteDeviceWithVideoXml(document, device);
        else
            WriteDeviceDescriptionXml(document, device);
        const std::string text = Print(document);
        // The value and the attribute name are both searched for, since an empty password
        // attribute would be wrong too.
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("password"), std::string::npos) << text;
        const SDeviceDescription read = ReadDeviceDescriptionXml(*document.RootElement());
        EXPECT_TRUE(read == expected);
        if (withVideo)
        {
            ASSERT_EQ(read.videoInputs.size(), 2u);
            EXPECT_EQ(read.videoInputs[1].Number, 2u);
            EXPECT_EQ(read.videoInputs[1].Name, "Back");
        }
        else
        {
            EXPECT_NE(text.find("MaxVideoInputs=\"-1\""), std::string::npos) << text;
            EXPECT_NE(text.find("OEM=\"Maker\""), std::string::npos) << text;
        }
    }
    // An empty OEM leaves the attribute out instead of writing it empty.
    SDeviceDescription noOem = device;
    noOem.OEM.clear();
    tinyxml2::XMLDocument document;
    WriteDeviceDescriptionXml(document, noOem);
    EXPECT_EQ(document.RootElement()->Attribute("OEM"), nullptr);
}

TEST(AnalyticsXml2, DeviceReaderFaults)
{
    tinyxml2::XMLDocument document;
    // Port 70000 doesn't fit 16 bits and falls back to 80. The password is read when the text has
    // one, although neither writer puts it out.
    Parse(document, "<Device Number=\"x\" Enabled=\"true\" Port=\"70000\" password=\"p\"><Video Inputs=\"4000000000\">"
                    "<Input Name=\"A\"/><Input Number=\"7\"/></Video></Device>");
    const SDeviceDescription read = ReadDeviceDescriptionXml(*document.RootElement());
    EXPECT_EQ(read.Number, 0u);
    EXPECT_FALSE(read.Enabled);
    EXPECT_EQ(read.Port, 80);
    EXPECT_EQ(read.credentials.password, "p");
    ASSERT_EQ(read.videoInputs.size(), 2u);
    EXPECT_LE(read.videoInputs.capacity(), 64u) << "a huge Inputs count reserves nothing";
    // The first Input has no Number and gets 1; the second keeps its own 7 and has an empty name.
    EXPECT_EQ(read.videoInputs[0].Number, 1u);
    EXPECT_EQ(read.videoInputs[0].Name, "A");
    EXPECT_EQ(read.videoInputs[1].Number, 7u);
    EXPECT_EQ(read.videoInputs[1].Name, "");

    tinyxml2::XMLDocument missing;
    Parse(missing, "<Device/>");
    EXPECT_EQ(ReadDeviceDescriptionXml(*missing.RootElement()).Port, 80);
}
