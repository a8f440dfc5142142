/*
 * Checks the TinyXML reader and writer of the Analytics element against literal XML and against
 * rules built in memory. ReadText parses stored text and hands its root to ReadAnalyticsXml;
 * WriteText writes a document under a fresh root and prints the Analytics child. The golden cases
 * chain the two, so they show what survives a read and a write. The other tests look at what that
 * text can't show: packed keys, warnings, exceptions and grouping. The warning test installs a log
 * sink that lives on its own stack, so it has to be taken out before the test can return.
 */
#include "events/analytics/AnalyticsXml.h"

#include "foundation/util/Log.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <stdexcept>
#include <string>

namespace
{
// Written in decimal in the XML, where it appears as DevicesID="4587520".
constexpr uint32_t kPluginId = 0x460000;
// The plugin ID without its low 16 bits, 0x460000 >> 16 = 0x46, which is the form the input keys
// carry.
constexpr uint32_t kPk = 0x46;

// Stream printing drops indentation and line breaks, so output can be compared with one-line
// literals. This printer puts a space before the closing slash of an empty element, which is why
// the expected texts end in " />".
std::string Print(const TiXmlNode& node)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.Str();
}

// Parses "<Orvedo>...</Orvedo>" and reads its Analytics element.
SAnalyticsDocument ReadText(const std::string& text)
{
    TiXmlDocument document;
    document.Parse(text.c_str());
    // An EXPECT, because an ASSERT can't be used in a function that returns a value. The text is
    // added to the message since many cases pass through here.
    EXPECT_FALSE(document.Error()) << text;
    const TiXmlElement* root = document.RootElement();
    return ReadAnalyticsXml(root);
}

// The writer adds Analytics as a child of the element it is given. Only that child is printed, so
// the wrapper never appears in the expected texts.
std::string WriteText(const SAnalyticsDocument& document)
{
    TiXmlElement root("Orvedo");
    WriteAnalyticsXml(root, document);
    return Print(*root.FirstChildElement("Analytics"));
}

// The key says where the rule sits on the host, the source which camera device and input feed it.
// With flags off and no metadata, styles or device name, such a rule is written with just ID and
// Name.
SAnalyticRule Rule(int32_t id, const std::string& name, SAnalyticInputKey key, SAnalyticInputKey source)
{
    SAnalyticRule rule(id, name, "", false, {}, {}, false, "");
    rule.key = key;
    rule.source = source;
    return rule;
}

// A well-formed Input element of host device 1 input 0, camera device 1 input 0.
const char* const kInputOpen =
    R"(<Input Number="0" DevicesID="4587520" DeviceNumber="1" InputNumber="0" ContextNumber="0">)";
} // namespace

// Read an Analytics element and write it back: one table of stored text and
// the text the module writes for it.
TEST(AnalyticsXml, ReadThenWriteGoldenCases)
{
    struct SCase
    {
        const char* name;
        // Goes through ReadText, so it needs the outer root element, while the expected text
        // starts at Analytics.
        std::string in;
        std::string out;
    };
    // What is left when the plugin ID is zero, negative, not a number, or the element is absent.
    // Devices below such an element are dropped as well, as IdZero shows with an otherwise good
    // rule.
    const std::string empty = R"(<Analytics ID="0" />)";
    // Device numbers run from 1 to 255, and "7x" reads as 7. Input numbers stop at 15, and an
    // input is dropped when DevicesID is 0 or absent. Any other DevicesID passes, but the writer
    // puts the document's ID in its place, so 1 comes back as 4587520. Context and rule numbers
    // keep their low four bits: 17 becomes 1 and 24 becomes 8. Rule IDs of 256, "x" and -1 drop
    // the rule. EnableEventMeta="true" counts as off, and both flags are written only beside
    // metadata, so rule 3 loses them.
    const SCase cases[] = {
        {"IdZero", R"(<Orvedo><Analytics ID="0"><Device Number="1">)" + std::string(kInputOpen) +
                       R"(<Rule ID="1" Name="a"/></Input></Device></Analytics></Orvedo>)",
         empty},
        {"IdNegative", R"(<Orvedo><Analytics ID="-1"/></Orvedo>)", empty},
        {"IdNotANumber", R"(<Orvedo><Analytics ID="abc"/></Orvedo>)", empty},
        {"NoAnalytics", R"(<Orvedo><Devices ID="4587520"/></Orvedo>)", empty},
        {"EmptyAnalytics", R"(<Orvedo><Analytics ID="4587520"/></Orvedo>)", R"(<Analytics ID="4587520" />)"},
        {"DeviceNumberBounds",
         R"(<Orvedo><Analytics ID="4587520">)"
         R"(<Device Number="0">)" + std::string(kInputOpen) + R"(<Rule ID="1" Name="zero"/></Input></Device>)"
         R"(<Device Number="256">)" + std::string(kInputOpen) + R"(<Rule ID="1" Name="big"/></Input></Device>)"
         R"(<Device Number="7x">)" + std::string(kInputOpen) + R"(<Rule ID="1" Name="seven"/></Input></Device>)"
         R"(</Analytics></Orvedo>)",
         R"(<Analytics ID="4587520"><Device Number="7"><Input Number="0" DevicesID="4587520" DeviceNumber="1" )"
         R"(InputNumber="0" ContextNumber="0"><Rule ID="1" Name="seven" /></Input></Device></Analytics>)"},
        {"InputWithoutDevicesIdOrWithBadNumbers",
         R"(<Orvedo><Analytics ID="4587520"><Device Number="2">)"
         R"(<Input Number="0" DevicesID="0" DeviceNumber="1" InputNumber="0"><Rule ID="1" Name="a"/></Input>)"
         R"(<Input Number="1" DeviceNumber="1" InputNumber="0"><Rule ID="1" Name="b"/></Input>)"
         R"(<Input Number="16" DevicesID="4587520" DeviceNumber="1" InputNumber="0"><Rule ID="1" Name="c"/></Input>)"
         R"(<Input Number="2" DevicesID="4587520" DeviceNumber="0" InputNumber="0"><Rule ID="1" Name="d"/></Input>)"
         R"(<Input Number="3" DevicesID="4587520" DeviceNumber="1"><Rule ID="1" Name="e"/></Input>)"
         R"(<Input Number="4" DevicesID="4587520" DeviceNumber="1" InputNumber="16"><Rule ID="1" Name="f"/></Input>)"
         R"(<Input Number="5" DevicesID="1" DeviceNumber="9" InputNumber="3" ContextNumber="17">)"
         R"(<Rule ID="2" Name="g"/></Input>)"
         R"(</Device></Analytics></Orvedo>)",
         R"(<Analytics ID="4587520"><Device Number="2"><Input Number="5" DevicesID="4587520" DeviceNumber="9" )"
         R"(InputNumber="3" ContextNumber="1"><Rule ID="2" Name="g" /></Input></Device></Analytics>)"},
        {"RuleIds",
         R"(<Orvedo><Analytics ID="4587520"><Device Number="1">)" + std::string(kInputOpen) +
             R"(<Rule ID="8" Name="eight"/><Rule ID="24" Name="twentyfour"/><Rule ID="256" Name="big"/>)"
             R"(<Rule ID="x" Name="bad"/><Rule ID="-1" Name="neg"/><Rule ID="3" Name="three"/>)"
             R"(</Input></Device></Analytics></Orvedo>)",
         R"(<Analytics ID="4587520"><Device Number="1"><Input Number="0" DevicesID="4587520" DeviceNumber="1" )"
         R"(InputNumber="0" ContextNumber="0"><Rule ID="8" Name="twentyfour" /><Rule ID="3" Name="three" />)"
         R"(</Input></Device></Analytics>)"},
        {"FlagsMetadataAndStyles",
         R"(<Orvedo><Analytics ID="4587520"><Device Number="1">)" + std::string(kInputOpen) +
             R"(<Rule ID="1" Name="a" DeviceUniqueName="cam-a" EnableEventMeta="true" MetadataOnly="1">)"
             R"(<OSD ID="1" BackgroundOpacity="50" BackgroundColor="16711680" BorderOpacity="50" BorderColor="13369344"/>)"
             R"(<EventMetadata Key="Class" Friendly="Object class" Type="1"/>)"
             R"(<EventMetadata Key="Box" Type="9"/><EventMetadata Type="2"/><EventMetadata Key="Speed" Type="3"/>)"
             R"(</Rule><Rule ID="2" Name="b" EnableEventMeta="1"><EventMetadata Key="K" Type="8"/></Rule>)"
             R"(<Rule ID="3" Name="c" EnableEventMeta="1" MetadataOnly="1"/>)"
             R"(</Input></Device></Analytics></Orvedo>)",
         R"(<Analytics ID="4587520"><Device Number="1"><Input Number="0" DevicesID="4587520" DeviceNumber="1" )"
         R"(InputNumber="0" ContextNumber="0">)"
         R"(<Rule ID="1" Name="a" DeviceUniqueName="cam-a" EnableEventMeta="0" MetadataOnly="1">)"
         R"(<EventMetadata Key="Class" Friendly="Object class" Type="1" />)"
         R"(<EventMetadata Key="Speed" Friendly="" Type="3" />)"
         R"(<OSD ID="1" BackgroundOpacity="50" BackgroundColor="16711680" BorderOpacity="50" BorderColor="13369344" />)"
         R"(</Rule><Rule ID="2" Name="b" EnableEventMeta="1" MetadataOnly="0"><EventMetadata Key="K" Friendly="" Type="8" />)"
         R"(</Rule><Rule ID="3" Name="c" /></Input></Device></Analytics>)"},
    };
    // The comparison is exact text, so attribute order, child order and spacing are all part of
    // what is pinned. Metadata, for example, is written before OSD even where the input had it
    // after.
    for (const auto& c : cases)
    {
        SAnalyticsDocument document = ReadText(c.in);
        EXPECT_EQ(WriteText(document), c.out) << c.name;
    }
}

TEST(AnalyticsXml, ReadKeepsKeysAndPacksRuleAndSourceKeys)
{
    // The first Input has no rules and the second repeats it with one, which separates what an
    // Input adds to keys from what a Rule adds to rules.
    SAnalyticsDocument document = ReadText(
        R"(<Orvedo><Analytics ID="4587520"><Device Number="3">)"
        R"(<Input Number="1" DevicesID="4587520" DeviceNumber="2" InputNumber="1" ContextNumber="17"/>)"
        R"(<Input Number="1" DevicesID="4587520" DeviceNumber="2" InputNumber="1">)"
        R"(<Rule ID="19" Name="r" EnableEventMeta="1"/></Input>)"
        R"(<Input Number="2" DevicesID="0" DeviceNumber="2" InputNumber="1"/>)"
        R"(</Device></Analytics></Orvedo>)");
    EXPECT_EQ(document.id, kPluginId);
    ASSERT_EQ(document.keys.size(), 2u); // duplicates kept, the bad input adds none
    // Arguments are host input, host device, plugin part and rule number. An input key has rule
    // number 0, and the ContextNumber of 17 leaves no trace in it.
    EXPECT_EQ(document.keys[0], SAnalyticInputKey(1, 3, kPk, 0));
    EXPECT_EQ(document.keys[1], SAnalyticInputKey(1, 3, kPk, 0));
    ASSERT_EQ(document.rules.size(), 1u);
    const SAnalyticRule& rule = document.rules[0];
    // The ID from the text moves into the key, 19 mod 16 = 3, and the id itself becomes 8. The
    // writer takes an id of 8 as the sign to use the key's number.
    EXPECT_EQ(rule.id, 8);
    EXPECT_EQ(rule.key, SAnalyticInputKey(1, 3, kPk, 3));
    // The source is built from the Input's InputNumber and DeviceNumber, not from the host place.
    // Its last part is the ContextNumber, 0 here because the attribute is absent.
    EXPECT_EQ(rule.source, SAnalyticInputKey(1, 2, kPk, 0));
    // The flag is kept on reading although the rule has no metadata; it is the writer that leaves
    // it out in that case.
    EXPECT_TRUE(rule.enableEventMeta);
    EXPECT_FALSE(rule.metadataOnly);
    EXPECT_TRUE(rule.kind.empty());
}

TEST(AnalyticsXml, RulesSixteenApartInOneInputAreKeptWithAWarning)
{
    // Collects level and text of each log line so they can be checked after the read.
    struct SLog : ILogSink
    {
        std::vector<std::pair<int, std::string>> lines;
        void WriteLog(int level, const char* text, std::size_t length) override
        {
            // Copies exactly length characters, so the text needs no terminator and may be reused
            // by the caller after the call.
            lines.emplace_back(level, std::string(text, length));
        }
    } log;
    SetLogSink(&log);
    // Repeats the whole Input element, so the last rule collides across two elements and not
    // within one.
    SAnalyticsDocument document = ReadText(R"(<Orvedo><Analytics ID="4587520"><Device Number="1">)" +
                                           std::string(kInputOpen) +
                                           R"(<Rule ID="3" Name="a"/><Rule ID="19" Name="b"/></Input>)" +
                                           std::string(kInputOpen) + R"(<Rule ID="3" Name="c"/></Input>)"
                                           R"(</Device></Analytics></Orvedo>)");
    // Must come before the first ASSERT. A failing ASSERT returns at once, and the sink would then
    // point at a destroyed local.
    SetLogSink(nullptr);
    ASSERT_EQ(document.rules.size(), 3u);
    // All three rules stay in the list even though their keys are equal; the collision is
    // reported, not resolved, by the reader.
    EXPECT_EQ(document.rules[0].key, document.rules[1].key);
    // 19 lands on 3's key; so does the 3 of a repeated Input element of the
    // same host input.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].first, LogWarning);
    // The message has to name the IDs as they stand in the text. The packed number would be 3 for
    // both and wouldn't help to find the rule.
    EXPECT_NE(log.lines[0].second.find("3 and 19"), std::string::npos) << log.lines[0].second;
}

TEST(AnalyticsXml, BadRuleOrOsdElementFailsTheWholeRead)
{
    struct SCase
    {
        const char* rule;
        const char* message;
    };
    // A missing Name fails the rule, and an OSD with an absent or non-numeric attribute fails the
    // style. This is stricter than the tinyxml2 reader, which puts a default style in place of an
    // incomplete one. Messages are compared letter for letter.
    const SCase cases[] = {
        {R"(<Rule ID="1"/>)", "Invalid analytic rule element"},
        {R"(<Rule ID="1" Name="a"><OSD ID="1" BackgroundOpacity="50" BackgroundColor="1" BorderOpacity="5"/></Rule>)",
         "Invalid analytic rule OSD elemet"},
        {R"(<Rule ID="1" Name="a"><OSD ID="1" BackgroundOpacity="x" BackgroundColor="1" BorderOpacity="5" BorderColor="1"/></Rule>)",
         "Invalid analytic rule OSD elemet"},
    };
    for (const auto& c : cases)
    {
        // A good rule comes first, so the exception also shows that rules already read are not
        // handed back as a partial result.
        const std::string text = R"(<Orvedo><Analytics ID="4587520"><Device Number="1">)" + std::string(kInputOpen) +
                                 R"(<Rule ID="2" Name="fine"/>)" + c.rule + "</Input></Device></Analytics></Orvedo>";
        TiXmlDocument document;
        document.Parse(text.c_str());
        try
        {
            ReadAnalyticsXml(document.RootElement());
            // Reached only when nothing was thrown. A plain EXPECT_THROW would not give access to
            // the message, hence the try block; an exception of another type leaves the test and
            // fails it.
            ADD_FAILURE() << "no exception for " << c.rule;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(AnalyticsXml, IntegerAttributesBeyondThirtyTwoBitsAreRefused)
{
    TiXmlDocument document;
    // 4294967297 is 2^32 + 1, so cutting it to 32 bits would turn it into a valid-looking ID of 1.
    document.Parse(R"(<Rule ID="4294967297" Name="a"/>)");
    EXPECT_THROW(ReadAnalyticRuleXml(*document.RootElement()), std::invalid_argument);
    TiXmlDocument second;
    second.Parse(R"(<Rule ID=" 5abc" Name="a" EnableEventMeta="4294967297"/>)");
    SAnalyticRule rule = ReadAnalyticRuleXml(*second.RootElement());
    // Leading space is skipped and the letters after the digits are ignored. Read straight from
    // the Rule element, the id stays 5; the change to 8 and a packed key is seen only when a whole
    // Analytics element is read.
    EXPECT_EQ(rule.id, 5);
    EXPECT_FALSE(rule.enableEventMeta); // would wrap to 1 through a 32-bit sscanf
}

TEST(AnalyticsXml, WriteGroupsByHostDeviceAndInput)
{
    SAnalyticsDocument document;
    document.id = kPluginId;
    // The first two rules share host input 0 of device 1 but have different sources, and the Input
    // element takes its DeviceNumber, InputNumber and ContextNumber from the first of them. The
    // third has id 0 and key number 3 and is written as ID 0, since only an id of 8 is replaced
    // from the key.
    document.rules = {
        Rule(8, "d1i0r0", SAnalyticInputKey(0, 1, kPk, 0), SAnalyticInputKey(0, 4, kPk, 0)),
        Rule(8, "d1i0r3", SAnalyticInputKey(0, 1, kPk, 3), SAnalyticInputKey(1, 4, kPk, 2)),
        Rule(0, "d1i1id0", SAnalyticInputKey(1, 1, kPk, 3), SAnalyticInputKey(1, 4, kPk, 2)),
        Rule(8, "d2i1", SAnalyticInputKey(1, 2, kPk, 1), SAnalyticInputKey(0, 5, kPk, 0)),
    };
    // Set on one rule only, to show that the name and the style land on that rule and not on its
    // neighbour in the same Input.
    document.rules[1].deviceUniqueName = "u";
    document.rules[1].osd.push_back(DefaultMetadataOsd);
    EXPECT_EQ(WriteText(document),
              R"(<Analytics ID="4587520">)"
              R"(<Device Number="1">)"
              R"(<Input Number="0" DevicesID="4587520" DeviceNumber="4" InputNumber="0" ContextNumber="0">)"
              R"(<Rule ID="0" Name="d1i0r0" />)"
              R"(<Rule ID="3" Name="d1i0r3" DeviceUniqueName="u">)"
              R"(<OSD ID="1" BackgroundOpacity="0" BackgroundColor="0" BorderOpacity="100" BorderColor="65280" /></Rule>)"
              R"(</Input>)"
              R"(<Input Number="1" DevicesID="4587520" DeviceNumber="4" InputNumber="1" ContextNumber="2">)"
              R"(<Rule ID="0" Name="d1i1id0" /></Input>)"
              R"(</Device>)"
              R"(<Device Number="2">)"
              R"(<Input Number="1" DevicesID="4587520" DeviceNumber="5" InputNumber="0" ContextNumber="0">)"
              R"(<Rule ID="1" Name="d2i1" /></Input>)"
              R"(</Device></Analytics>)");
}

TEST(AnalyticsXml, WrittenDocumentReadsBackToTheSameRules)
{
    SAnalyticsDocument document;
    document.id = kPluginId;
    SAnalyticRule rule = Rule(8, "full", SAnalyticInputKey(2, 3, kPk, 5), SAnalyticInputKey(1, 7, kPk, 1));
    // Both flags depend on the metadata added below. Without at least one field the writer would
    // leave them out, and they would read back as false.
    rule.enableEventMeta = true;
    rule.metadataOnly = true;
    rule.eventMetadata = {SEventMetadataField("Class", "Object class", 1), SEventMetadataField("Box", 5)};
    rule.osd = {DefaultAlarmOsd, DefaultMetadataOsd};
    rule.deviceUniqueName = "cam";
    document.rules.push_back(rule);

    TiXmlElement root("Orvedo");
    WriteAnalyticsXml(root, document);
    // Reads the element tree directly, with no printing or parsing between, so a failure here lies
    // in the writer or the reader and not in the text form.
    SAnalyticsDocument back = ReadAnalyticsXml(root);
    ASSERT_EQ(back.rules.size(), 1u);
    const SAnalyticRule& read = back.rules[0];
    EXPECT_EQ(read.name, rule.name);
    EXPECT_EQ(read.key, rule.key);
    EXPECT_EQ(read.source, rule.source);
    EXPECT_EQ(read.enableEventMeta, rule.enableEventMeta);
    EXPECT_EQ(read.metadataOnly, rule.metadataOnly);
    EXPECT_EQ(read.eventMetadata, rule.eventMetadata);
    EXPECT_EQ(read.osd, rule.osd);
    EXPECT_EQ(read.deviceUniqueName, rule.deviceUniqueName);
    // The document written had no keys of its own; this one comes from the Input element that the
    // writer made for the rule, so its rule number is 0 and not 5.
    ASSERT_EQ(back.keys.size(), 1u);
    EXPECT_EQ(back.keys[0], SAnalyticInputKey(2, 3, kPk, 0));
}
