// The description put together from kept device parts must be byte for
// byte the printed whole document, for the host and for the file, whatever
// the devices write (text with line breaks, CDATA, comments, characters to
// escape, empty and text-only elements, the shared Templates element), and a
// part must be built again exactly when its device changed.

#include "ManagerTestKit.h"

#include "plugin/DescriptionDocuments.h"
#include "plugin/DescriptionParts.h"
#include "plugin/XmlFileStore.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

// A device whose part is given as XML text; like the camera device it may
// add the shared Templates element when the Devices element has none.
class CPartDevice : public c3test::CTestDevice
{
public:
    CPartDevice(uint32_t number, c3test::SDeviceJournal& journal, const std::string& xml, bool templates)
        : CTestDevice(number, journal), m_xml(xml), m_templates(templates)
    {
    }
    void BuildDeviceXml(TiXmlElement* devices) override
    {
        ++m_builds;
        if (m_templates && devices->FirstChildElement("Templates") == nullptr)
            devices->InsertEndChild(TiXmlElement("Templates"));
        TiXmlDocument doc;
        doc.Parse(m_xml.c_str());
        for (const TiXmlNode* node = doc.FirstChild(); node != nullptr; node = node->NextSibling())
            devices->InsertEndChild(*node);
    }
    bool TakeDescriptionChange() override
    {
        const bool changed = m_changed;
        m_changed = false;
        return changed;
    }
    std::string m_xml;
    bool m_templates;
    bool m_changed = true;
    int m_builds = 0;
};

class CPluginWithOem : public c3test::CTestPlugin
{
public:
    uint32_t GetOemCount() override { return 2; }
    const char* GetOemDescription(uint32_t i) override { return i == 0 ? "First <&> \"one\"" : "Second"; }
    const char* GetOemUsername(uint32_t) override { return "u'1"; }
    const char* GetOemPassword(uint32_t) override { return "p\n2"; }
    int GetDefaultHttpConfig() override { return 2; }
};

std::string HostText(const TiXmlDocument& document)
{
    std::string text;
    text << document;
    return text;
}

struct DescriptionParts : ::testing::Test
{
    c3test::CHostCapture host;
    CPluginWithOem plugin;
    c3test::SDeviceJournal journal;
    std::vector<std::unique_ptr<CPartDevice>> owned;
    std::vector<ipDevice*> table = std::vector<ipDevice*>(255, nullptr);
    CDescriptionParts parts;

    CPartDevice* Put(uint32_t number, const std::string& xml, bool templates = true)
    {
        owned.emplace_back(new CPartDevice(number, journal, xml, templates));
        table[number - 1] = owned.back().get();
        return owned.back().get();
    }
    // Composes and checks both texts against printing the whole document.
    void ExpectSameAsWhole(const char* what)
    {
        std::string hostText, fileText;
        parts.Compose(plugin, table.data(), table.size(), hostText, fileText);
        TiXmlDocument whole;
        BuildDevicesDocument(whole, plugin, table.data(), table.size());
        EXPECT_EQ(hostText, HostText(whole)) << what;
        EXPECT_EQ(fileText, PrintXmlFileText(whole)) << what;
    }
};

TEST_F(DescriptionParts, ByteForByteTheWholeDocument)
{
    struct SCase
    {
        const char* name;
        std::vector<std::pair<uint32_t, std::string>> devices; // number, part
        bool firstWithoutTemplates;
    } cases[] = {
        {"no device", {}, false},
        {"one device", {{1, "<Device Number=\"1\" ipAddress=\"10.0.0.1\"><Video Inputs=\"1\"/></Device>"}}, false},
        {"gaps and the last number",
         {{2, "<Device Number=\"2\"/>"}, {17, "<Device Number=\"17\"><A/><B>text</B></Device>"},
          {255, "<Device Number=\"255\" Name=\"a &amp; b &lt;c&gt; &quot;d&quot;\"/>"}},
         false},
        {"text with line breaks, CDATA and comments",
         {{1, "<Device Number=\"1\"><Schedule>line one\nline two</Schedule><Osd><![CDATA[<raw>\n  x]]></Osd>"
              "<!-- a comment\nover lines --><Deep><Deeper><Deepest Value=\"tab\t\"/></Deeper></Deep></Device>"},
          {3, "<Device Number=\"3\"><Only>just text</Only><Mixed>a<b/>c</Mixed></Device>"}},
         false},
        {"several elements in one part", {{4, "<Device Number=\"4\"/><Context Number=\"1\"/>"}}, false},
        {"Templates from the second device when the first adds none",
         {{1, "<Device Number=\"1\"/>"}, {2, "<Device Number=\"2\"/>"}, {3, "<Device Number=\"3\"/>"}},
         true},
    };
    for (const SCase& c : cases)
    {
        owned.clear();
        table.assign(255, nullptr);
        parts = CDescriptionParts();
        bool first = true;
        for (const auto& d : c.devices)
        {
            Put(d.first, d.second, !(first && c.firstWithoutTemplates));
            first = false;
        }
        ExpectSameAsWhole(c.name);
        // Composed again from the kept parts: still the same bytes.
        ExpectSameAsWhole(c.name);
        EXPECT_EQ(parts.LastBuilt(), 0u) << c.name;
    }
}

TEST_F(DescriptionParts, OnlyChangedDevicesAreBuiltAgain)
{
    CPartDevice* one = Put(1, "<Device Number=\"1\" State=\"a\"/>");
    CPartDevice* two = Put(2, "<Device Number=\"2\" State=\"a\"/>");
    CPartDevice* three = Put(3, "<Device Number=\"3\" State=\"a\"/>");
    ExpectSameAsWhole("first");
    EXPECT_EQ(parts.LastBuilt(), 3u);
    one->m_builds = two->m_builds = three->m_builds = 0; // the whole document's builds

    // Two changes, one reported: the reported one is shown, the other
    // device's kept part stays until it reports.
    two->m_xml = "<Device Number=\"2\" State=\"b\"/>";
    two->m_changed = true;
    three->m_xml = "<Device Number=\"3\" State=\"b\"/>";
    std::string hostText, fileText;
    parts.Compose(plugin, table.data(), table.size(), hostText, fileText);
    EXPECT_EQ(parts.LastBuilt(), 1u);
    EXPECT_EQ(one->m_builds, 0);
    EXPECT_EQ(two->m_builds, 1);
    EXPECT_EQ(three->m_builds, 0);
    EXPECT_NE(hostText.find("<Device Number=\"2\" State=\"b\" />"), std::string::npos);
    EXPECT_NE(hostText.find("<Device Number=\"3\" State=\"a\" />"), std::string::npos);
    three->m_changed = true;
    ExpectSameAsWhole("after the second report");

    // Another device at the same number is built although it says nothing;
    // a removed device leaves nothing behind; DropAll builds everything.
    owned.emplace_back(new CPartDevice(1, journal, "<Device Number=\"1\" State=\"new\"/>", true));
    owned.back()->m_changed = false;
    table[0] = owned.back().get();
    table[1] = nullptr;
    ExpectSameAsWhole("replaced and removed");
    EXPECT_EQ(parts.LastBuilt(), 1u);
    parts.DropAll();
    ExpectSameAsWhole("dropped");
    EXPECT_EQ(parts.LastBuilt(), 2u);
}

} // namespace
