/*
 * Checks the XML documents that announce a plug-in module to the host and describe its devices and
 * analytic rules. The builder tests print a document on one line and compare it with literal text,
 * so attribute order counts too. They use either the program's own plug-in instance or small local
 * plug-in and device classes with fixed answers. The sending tests install a host callback that
 * copies each description into the vector g_sent points to; both must be set before sending and
 * cleared before that vector goes away.
 */
#include "plugin/DescriptionDocuments.h"
#include "foundation/util/DescriptorSet.h"

#include "events/analytics/AnalyticRules.h"
#include "events/analytics/AnalyticsXml.h"
#include "plugin/host/HostBoundary.h"
#include "plugin/host/HostRecords.h"
#include "plugin/ipDevice.h"
#include "plugin/ipPluginInstance.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>
#include <vector>

namespace
{
// The plug-in part of a rule key. It is the upper half of the plug-in ID: 0x46 times 65536 is
// 4587520, the DevicesID in the expected analytics.
constexpr uint32_t kPk = 0x46;

// Stream printing leaves out indentation and line breaks, which lets the expected texts be plain
// one-line literals and be compared with what is sent to the host.
std::string Print(const TiXmlDocument& document)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    document.Accept(&printer);
    return printer.Str();
}

// A plug-in class with only the required operations: every optional one
// keeps its neutral default.
class CBarePlugin : public ipPluginInstance
{
public:
    uint32_t GetPluginId() override { return 0x460000; }
    const char* GetModuleName() override { return "bareModule"; }
    const char* GetDescription() override { return "Bare"; }
    const char* GetConfigFileName() override { return "bare.xml"; }
    uint32_t GetLoadWord3() override { return 0; }
    uint32_t GetLoadWord4() override { return 0; }
    uint32_t GetLoadWord6() override { return 0; }
    ipDevice* CreateDevice(uint32_t) override { return nullptr; }
    uint32_t GetDefaultPort() override { return m_port; }
    const char* GetDefaultUsername() override { return "user"; }
    const char* GetDefaultPassword() override { return "secret"; }

    // At 0 the DefaultPort attribute is left out.
    uint32_t m_port = 0;
};

// Turns on the optional operations but leaves the OEM user name at its default, which is why the
// expected OEM entries have an empty DefaultUsername beside the password "p".
class CFullPlugin : public CBarePlugin
{
public:
    int GetDefaultHttpConfig() override { return m_httpConfig; }
    bool SupportsMetadata() override { return true; }
    bool UsesSecondsPerConnect() override { return true; }
    // Asked afresh before each entry: the count shrinks to 2 after 2 asks.
    uint32_t GetOemCount() override { return ++m_oemAsks > 2 ? 2 : 5; }
    const char* GetOemDescription(uint32_t index) override { return index == 0 ? "A" : "B"; }
    const char* GetOemPassword(uint32_t) override { return "p"; }

    int m_httpConfig = 2;
    // Counts the calls of GetOemCount. Asks 1 and 2 answer 5 and let entries A and B through; ask
    // 3 answers 2, so index 2 is already past the end. A count read only once would give five
    // entries.
    int m_oemAsks = 0;
};

// A device that writes a marker element and hands over fixed rules.
class CFakeDevice : public ipDevice
{
public:
    CFakeDevice(int number, std::vector<SAnalyticRule> rules) : m_number(number), m_rules(std::move(rules)) {}
    int FdSet(CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) override { return -1; }
    bool Perform(const CDescriptorSet*, const CDescriptorSet*, const CDescriptorSet*) override { return false; }
    void Tick(int64_t, uint16_t) override {}
    void BuildDeviceXml(TiXmlElement* devices) override
    {
        // LinkEndChild hands the new element to the tree, which then owns and deletes it; the
        // returned node is used to go on filling it.
        TiXmlElement* device = devices->LinkEndChild(new TiXmlElement("Device"))->ToElement();
        device->SetAttribute("Number", m_number);
    }
    bool ApplyDeviceXml(const TiXmlElement*, bool) override { return false; }
    void ApplyCommandXml(const TiXmlElement*) override {}
    void AppendAnalyticRules(SAnalyticsDocument& document) override
    {
        // The rules go in just as they were given, so any sorting seen in the output is the work
        // of the document builder.
        document.rules.insert(document.rules.end(), m_rules.begin(), m_rules.end());
    }
    void SetDeviceRuleList(const std::vector<SAnalyticRule>&, const CAnalyticsConfiguration*) override {}
    bool SetRuleOsd(uint32_t, const std::vector<SAnalyticOsd>&) override { return false; }
    bool SetRuleEventMeta(uint32_t, bool) override { return false; }
    void SetNTPAddress() override {}

private:
    int m_number;
    std::vector<SAnalyticRule> m_rules;
};

// Takes the device before the input, while SAnalyticInputKey wants the input first. The rule
// number goes only into the key; the source has 0 there, so rules 1 and 4 of one input share the
// same source.
SAnalyticRule HostRule(const std::string& name, uint32_t device, uint32_t input, uint32_t number)
{
    SAnalyticRule rule(8, name, "", false, {}, {}, false, "");
    rule.key = SAnalyticInputKey(input, device, kPk, number);
    rule.source = SAnalyticInputKey(input, device, kPk, 0);
    return rule;
}

// A global because the host callback is a plain function and cannot carry a test's own state.
// While it is null, nothing is collected.
std::vector<std::string>* g_sent = nullptr;
extern "C" void CaptureDescription(SHostRecord* record, int)
{
    // The text is copied by its stated length during the call, so the test can compare it after
    // the sending has returned.
    if (g_sent != nullptr && record->m_command == HostCommandDescriptionDocument)
        g_sent->emplace_back(static_cast<const char*>(record->m_data), record->m_length);
}

// Shared by the builder test and the test without a saver, so the built and the sent text are held
// to the same form. The default HTTP configuration 2 is listed first, then 1 and 3. The Analytics
// element is present even without rules.
const char* const kCorvane3EmptyDescription =
    R"(<?xml ?><Orvedo Delta="0"><Devices ID="4587520" Description="Corvane3" MaxDevices="255" )"
    R"(DefaultUsername="plove" DefaultPassword="plove" HttpConfigOptions="2,1,3" SupportsMetadata="1" )"
    R"(DefaultPort="80"><OEM Description="Merid" DefaultUsername="plove" DefaultPassword="plove" />)"
    R"(</Devices><Analytics ID="4587520" /></Orvedo>)";
} // namespace

TEST(DescriptionDocuments, ModuleAnnouncement)
{
    TiXmlDocument document;
    BuildModulesDocument(document, *GetPluginInstance());
    EXPECT_EQ(Print(document), R"(<?xml ?><Orvedo Delta="0"><Modules><Module Name="corvane3PI" ID="4587520" )"
                               R"(Version="23.09.9.0" /></Modules></Orvedo>)");
}

TEST(DescriptionDocuments, EmptyDescriptionOfTheModuleInAttributeOrder)
{
    TiXmlDocument document;
    // A null table is fine here because its size is 0.
    BuildDevicesDocument(document, *GetPluginInstance(), nullptr, 0);
    EXPECT_EQ(Print(document), kCorvane3EmptyDescription);
}

TEST(DescriptionDocuments, OptionalAttributesFollowThePluginClass)
{
    struct SCase
    {
        const char* name;
        int httpConfig; // -100: the bare class without overrides
        uint32_t port;
        std::string devicesElement;
    };
    // Http3 has port 0 and so no DefaultPort; Http0 also has no HttpConfigOptions, as
    // configuration 0 gives an empty list.
    const SCase cases[] = {
        {"Bare", -100, 0,
         R"(<Devices ID="4587520" Description="Bare" MaxDevices="255" DefaultUsername="user" )"
         R"(DefaultPassword="secret" />)"},
        {"Http1", 1, 554,
         R"(<Devices ID="4587520" Description="Bare" MaxDevices="255" DefaultUsername="user" )"
         R"(DefaultPassword="secret" HttpConfigOptions="1,2,3" SupportsMetadata="1" SecondsPerConnect="45" )"
         R"(DefaultPort="554"><OEM Description="A" DefaultUsername="" DefaultPassword="p" />)"
         R"(<OEM Description="B" DefaultUsername="" DefaultPassword="p" /></Devices>)"},
        {"Http3", 3, 0,
         R"(<Devices ID="4587520" Description="Bare" MaxDevices="255" DefaultUsername="user" )"
         R"(DefaultPassword="secret" HttpConfigOptions="3,1,2" SupportsMetadata="1" SecondsPerConnect="45">)"
         R"(<OEM Description="A" DefaultUsername="" DefaultPassword="p" />)"
         R"(<OEM Description="B" DefaultUsername="" DefaultPassword="p" /></Devices>)"},
        {"Http0", 0, 0,
         R"(<Devices ID="4587520" Description="Bare" MaxDevices="255" DefaultUsername="user" )"
         R"(DefaultPassword="secret" SupportsMetadata="1" SecondsPerConnect="45">)"
         R"(<OEM Description="A" DefaultUsername="" DefaultPassword="p" />)"
         R"(<OEM Description="B" DefaultUsername="" DefaultPassword="p" /></Devices>)"},
    };
    for (const auto& c : cases)
    {
        CBarePlugin bare;
        // Made anew for each case so that the OEM ask counter starts at 0; a shared object would
        // answer 2 from the start and no longer test a shrinking count.
        CFullPlugin full;
        full.m_httpConfig = c.httpConfig;
        full.SetSecondsPerConnect(45);
        // Has to be a reference: copying into a CBarePlugin would lose the overrides of the full
        // class.
        CBarePlugin& plugin = c.httpConfig == -100 ? bare : full;
        plugin.m_port = c.port;
        TiXmlDocument document;
        BuildDevicesDocument(document, plugin, nullptr, 0);
        EXPECT_EQ(Print(document), R"(<?xml ?><Orvedo Delta="0">)" + c.devicesElement +
                                       R"(<Analytics ID="4587520" /></Orvedo>)")
            << c.name;
    }
}

TEST(DescriptionDocuments, HttpConfigOptionsText)
{
    // The chosen configuration comes first and the rest of 1 to 3 follow in rising order.
    EXPECT_EQ(FormatHttpConfigOptions(2), "2,1,3");
    EXPECT_EQ(FormatHttpConfigOptions(1), "1,2,3");
    EXPECT_EQ(FormatHttpConfigOptions(3), "3,1,2");
    EXPECT_EQ(FormatHttpConfigOptions(0), "");
    EXPECT_EQ(FormatHttpConfigOptions(-1), "");
}

TEST(DescriptionDocuments, DevicesInNumberOrderAndRulesSorted)
{
    // Device 7 lists a rule of host device 3; device 3 lists rules of host
    // device 2, input 1 before input 0 and rule 4 before rule 1.
    CFakeDevice seven(7, {HostRule("d3i0r0", 3, 0, 0)});
    CFakeDevice three(3, {HostRule("d2i1r0", 2, 1, 0), HostRule("d2i0r4", 2, 0, 4), HostRule("d2i0r1", 2, 0, 1)});
    std::vector<ipDevice*> table(255, nullptr);
    // The slot is the device number minus one, so device 7 sits at index 6. Empty slots stay null
    // and are skipped. Seven is entered before three, yet the output follows the slots.
    table[6] = &seven;
    table[2] = &three;

    TiXmlDocument document;
    BuildDevicesDocument(document, *GetPluginInstance(), table.data(), table.size());
    const std::string text = Print(document);
    const std::string devices = R"(<OEM Description="Merid" DefaultUsername="plove" DefaultPassword="plove" />)"
                                R"(<Device Number="3" /><Device Number="7" /></Devices>)";
    EXPECT_NE(text.find(devices), std::string::npos) << text;
    // Rules are grouped by the device in their key, not by the device that listed them: the rule
    // from device 7 appears under device 3. Devices, inputs and rules each come out in rising
    // order.
    const std::string analytics =
        R"(<Analytics ID="4587520"><Device Number="2">)"
        R"(<Input Number="0" DevicesID="4587520" DeviceNumber="2" InputNumber="0" ContextNumber="0">)"
        R"(<Rule ID="1" Name="d2i0r1" /><Rule ID="4" Name="d2i0r4" /></Input>)"
        R"(<Input Number="1" DevicesID="4587520" DeviceNumber="2" InputNumber="1" ContextNumber="0">)"
        R"(<Rule ID="0" Name="d2i1r0" /></Input></Device>)"
        R"(<Device Number="3"><Input Number="0" DevicesID="4587520" DeviceNumber="3" InputNumber="0" )"
        R"(ContextNumber="0"><Rule ID="0" Name="d3i0r0" /></Input></Device></Analytics></Orvedo>)";
    EXPECT_NE(text.find(analytics), std::string::npos) << text;
}

TEST(DescriptionDocuments, SendDevicesSavesThenSendsAndSendsWhenTheSaveFails)
{
    std::vector<std::string> sent;
    g_sent = &sent;
    SetHostCallback(&CaptureDescription);

    CFakeDevice two(2, {HostRule("r", 2, 1, 3)});
    ipDevice* table[255] = {};
    table[1] = &two;
    std::vector<std::string> saved;
    std::string savedName;
    SendDevices(*GetPluginInstance(), table, 255, [&](const TiXmlDocument& document, const char* name) {
        // The file is printed with TinyXML's normal indentation.
        TiXmlPrinter printer;
        document.Accept(&printer);
        saved.push_back(printer.Str());
        savedName = name;
        EXPECT_TRUE(sent.empty()); // saved before it is sent
        return false;              // a failed save does not stop the sending
    });
    SendModules(*GetPluginInstance());

    // Both are reset before the first ASSERT, because a failing ASSERT leaves the test at once and
    // g_sent would then point to a destroyed vector.
    SetHostCallback(nullptr);
    g_sent = nullptr;

    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(savedName, "corvane3.xml");
    EXPECT_NE(saved[0].find("\n    <Devices "), std::string::npos) << saved[0];
    // The saver ran once, but two texts were sent: the description and then the module
    // announcement, which uses the same host command.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].find('\n'), std::string::npos);
    EXPECT_NE(sent[1].find("<Modules>"), std::string::npos);

    // The saved text reads back to the same devices and rules.
    TiXmlDocument back;
    back.Parse(saved[0].c_str());
    ASSERT_FALSE(back.Error());
    // Parsing drops the indentation, so the saved file printed again as a stream must equal the
    // text that was sent.
    EXPECT_EQ(Print(back), sent[0]);
    SAnalyticsDocument analytics = ReadAnalyticsXml(back.RootElement());
    ASSERT_EQ(analytics.rules.size(), 1u);
    // Input 1, device 2 and rule 3 come back from the XML in the key's own argument order.
    EXPECT_EQ(analytics.rules[0].key, SAnalyticInputKey(1, 2, kPk, 3));
    EXPECT_EQ(analytics.rules[0].name, "r");
}

TEST(DescriptionDocuments, NoSaverStillSends)
{
    std::vector<std::string> sent;
    g_sent = &sent;
    SetHostCallback(&CaptureDescription);
    // An empty saver means the save step is skipped, and the description must still go out.
    SendDevices(*GetPluginInstance(), nullptr, 0, DescriptionSaver());
    SetHostCallback(nullptr);
    g_sent = nullptr;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], kCorvane3EmptyDescription);
}
