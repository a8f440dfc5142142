#include "ManagerTestKit.h"
#include "plugin/XmlFileStore.h"
#include "support/XmlCheck.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace c3test;

namespace
{

// Wraps device elements in a configuration document carrying the plug-in ID the manager accepts.
// The default Delta of 1 is the form that acts on devices; DeltaAndGlobals shows that Delta 0
// leaves them alone.
std::string Devices(const std::string& inner, const char* delta = "1")
{
    return std::string("<Orvedo Delta=\"") + delta + "\"><Devices ID=\"4587520\">" + inner + "</Devices></Orvedo>";
}

// A null address omits the ipAddress attribute, while an empty string writes ipAddress="". The two
// differ: without the attribute a new device is still created, but an empty one asks for deletion.
std::string Device(int number, const char* address)
{
    std::string text = "<Device Number=\"" + std::to_string(number) + "\"";
    if (address != nullptr)
        text += std::string(" ipAddress=\"") + address + "\"";
    return text + "/>";
}

// The device argument is raw attribute text, so a caller can replace the whole Number attribute,
// as the test for device number 0 does.
std::string Rules(const std::string& inputs, const char* device = "Number=\"1\"")
{
    return std::string("<Orvedo Delta=\"1\"><Analytics ID=\"4587520\"><Device ") + device + ">" + inputs +
           "</Device></Analytics></Orvedo>";
}

// The directory must be declared before the rig: members are built in declaration order and the
// rig's constructor takes a path from it. Destruction runs the other way, so the directory
// outlives the rig.
class ManagerDocuments : public ::testing::Test
{
protected:
    ManagerDocuments() : rig(dir.File("corvane3.xml")) {}
    CTempDir dir;
    SManagerRig rig;
};

} // namespace

TEST_F(ManagerDocuments, DeviceNumbersAndAddresses)
{
    // Numbers 1 and 255 are the ends of the accepted range; 0, 256 and 257 lie outside. Cut to
    // eight bits, 256 would become 0 and 257 would become 1, so a truncating implementation would
    // apply address "e" to device 1. Device 7 shows that a missing address does not prevent
    // creation.
    rig.Configure(Devices(Device(0, "a") + Device(1, "b") + Device(255, "c") + Device(256, "d") + Device(257, "e") +
                          Device(7, nullptr)));
    EXPECT_EQ(rig.plugin.m_journal.calls,
              (std::vector<std::string>{"create 1", "apply full 1", "create 255", "apply full 255", "create 7",
                                        "apply full 7"}));
    EXPECT_EQ(rig.manager->GetDeviceCount(), 3u);
    EXPECT_TRUE(rig.host.HasLog("Device number 256 cannot be addressed by the host and is skipped.", LogSevere));
    EXPECT_EQ(rig.Device(1)->ConfigMode, kConfigModeHostCreated);
    EXPECT_EQ(rig.Device(7)->ConfigMode, kConfigModeHostCreated);
    EXPECT_EQ(rig.Device(1)->m_ruleListCalls, 0); // no analytics configuration before Start
    // One description covers the whole document, not one for each of the three new devices.
    EXPECT_EQ(rig.host.Descriptions(), 1u);

    // An existing device gets the document's own flag (not a full apply).
    rig.host.Clear();
    rig.plugin.m_journal.calls.clear();
    // Makes the fake device report that the apply changed nothing, so the manager has no reason to
    // send a description.
    rig.Device(1)->m_applyChanges = false;
    rig.Configure(Devices(Device(1, "b2")));
    EXPECT_EQ(rig.plugin.m_journal.calls, std::vector<std::string>{"apply delta 1"});
    EXPECT_EQ(rig.host.Descriptions(), 0u); // nothing changed
}

TEST_F(ManagerDocuments, EmptyAddressDeletesOnlyAnExistingDevice)
{
    rig.Configure(Devices(Device(4, "a")));
    rig.host.Clear();
    // Device 5 does not exist, so the empty address must neither create it, nor report a removal,
    // nor cause a description.
    rig.Configure(Devices(Device(5, "")));
    EXPECT_EQ(rig.host.Descriptions(), 0u);
    EXPECT_TRUE(rig.plugin.m_removed.empty());
    rig.Configure(Devices(Device(4, "")));
    EXPECT_EQ(rig.manager->GetDevice(4), nullptr);
    EXPECT_EQ(rig.plugin.m_removed, std::vector<uint32_t>{4});
    EXPECT_EQ(rig.host.Descriptions(), 1u);
}

TEST_F(ManagerDocuments, DeltaAndGlobals)
{
    // The value " 42x" has a leading blank and trailing text on purpose; it must be read as 42.
    const std::string globals = "<Servers><Server><Globals IPCameraNTPAddress=\"ntp.example\" "
                                "SecondsPerConnect=\" 42x\"/></Server></Servers>";
    // Device 1 has to exist before the globals arrive, since the effect of a new NTP address is
    // observed as a call on a device.
    rig.Configure(Devices(Device(1, "a")));
    rig.plugin.m_journal.calls.clear();
    // Delta 1: Globals are not read.
    rig.Configure("<Orvedo Delta=\"1\">" + globals + "</Orvedo>");
    // The empty address and 300 seconds are the values in force before any Globals element has
    // been read.
    EXPECT_EQ(rig.plugin.GetCameraNTPAddress(), "");
    EXPECT_EQ(rig.plugin.GetSecondsPerConnect(), 300);
    // Delta 0: Globals only, the Devices element changes nothing.
    rig.Configure("<Orvedo Delta=\"0\"><Devices ID=\"4587520\">" + Device(2, "b") + "</Devices>" + globals +
                  "</Orvedo>");
    EXPECT_EQ(rig.manager->GetDevice(2), nullptr);
    EXPECT_EQ(rig.plugin.GetCameraNTPAddress(), "ntp.example");
    EXPECT_EQ(rig.plugin.GetSecondsPerConnect(), 42);
    // The single entry proves two things: the new address reached device 1, and the Devices
    // element in the same Delta 0 document caused no create or apply.
    EXPECT_EQ(rig.plugin.m_journal.calls, std::vector<std::string>{"ntp 1"});
    // The same address again does not disturb the devices.
    rig.Configure("<Orvedo Delta=\"0\">" + globals + "</Orvedo>");
    EXPECT_EQ(rig.plugin.m_journal.calls.size(), 1u);
    // No Delta, or another plug-in's Devices: ignored.
    rig.Configure("<Orvedo><Devices ID=\"4587520\">" + Device(3, "c") + "</Devices></Orvedo>");
    // The ID 4653056 is 0x470000, whereas the accepted 4587520 is 0x460000. The next document has
    // no ID at all, which must not count as a match.
    rig.Configure("<Orvedo Delta=\"1\"><Devices ID=\"4653056\">" + Device(3, "c") + "</Devices></Orvedo>");
    rig.Configure("<Orvedo Delta=\"1\"><Devices>" + Device(3, "c") + "</Devices></Orvedo>");
    EXPECT_EQ(rig.manager->GetDevice(3), nullptr);
}

TEST_F(ManagerDocuments, ParseErrorIsLoggedAndChangesNothing)
{
    // The closing tags are missing. Device 1 is complete in the text before the error, so a count
    // of zero shows that nothing is applied from the readable part.
    rig.Configure("<Orvedo Delta=\"1\"><Devices ID=\"4587520\">" + Device(1, "a"));
    EXPECT_EQ(rig.manager->GetDeviceCount(), 0u);
    auto lines = rig.host.Logs(LogWarning);
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the parser's own error text may follow.
    EXPECT_EQ(lines[0].rfind("config xml document error ", 0), 0u) << lines[0];
    rig.Write("<Orvedo><Devices");
    EXPECT_TRUE(rig.host.HasLog("write xml document error ", LogWarning));
}

TEST_F(ManagerDocuments, AnalyticRulesReachEveryDevice)
{
    rig.Configure(Devices(Device(1, "a") + Device(2, "b")));
    rig.host.Clear();
    const std::string osd = "<OSD ID=\"1\" BackgroundOpacity=\"50\" BackgroundColor=\"16711680\" "
                            "BorderOpacity=\"50\" BorderColor=\"13369344\"/>";
    // Rule 3 is switched on and carries the OSD. Rule 4 has a valid number other than 1, so it is
    // recorded as off, which differs from rules 5 and 8 that must leave no entry.
    rig.Configure(Rules("<Input Number=\"2\"><Rule ID=\"3\" EnableEventMeta=\"1\">" + osd +
                        "</Rule><Rule ID=\"4\" EnableEventMeta=\"2\"/><Rule ID=\"5\" "
                        "EnableEventMeta=\"99999999999\"/><Rule ID=\"8\" EnableEventMeta=\"1\"/></Input>"
                        "<Input><Rule ID=\"6\" EnableEventMeta=\"1\"/></Input>"));
    // A rule key packs the input number into the low byte, the device number from bit 8, 0x46 from
    // bit 16 and the rule ID from bit 28. Rule 3 on input 2 of device 1 gives 0x30460102.
    const uint32_t key3 = 2u | 1u << 8 | 0x46u << 16 | 3u << 28;
    const uint32_t key4 = 2u | 1u << 8 | 0x46u << 16 | 4u << 28;
    // Both devices must hold the same keys, with device number 1 in them: the number comes from
    // the document's Device element, not from the device that receives the rules.
    for (uint32_t n : {1u, 2u})
    {
        CTestDevice* device = rig.Device(n);
        // The sizes are asserted first because indexing the map with a missing key would insert an
        // empty entry, and reading element 0 of an empty list is undefined.
        ASSERT_EQ(device->m_osd.size(), 1u);
        ASSERT_EQ(device->m_osd[key3].size(), 1u);
        EXPECT_EQ(device->m_osd[key3][0].backgroundColor, 16711680);
        EXPECT_EQ(device->m_osd[key3][0].borderColor, 13369344);
        // Rule 5's switch is out of range, rule 8 and the Input without a
        // Number are skipped.
        EXPECT_EQ(device->m_eventMeta, (std::map<uint32_t, bool>{{key3, true}, {key4, false}}));
    }
    EXPECT_EQ(rig.host.Descriptions(), 1u);

    // Device Number 0 is skipped.
    rig.Device(1)->m_eventMeta.clear();
    rig.Configure(Rules("<Input Number=\"2\"><Rule ID=\"3\" EnableEventMeta=\"1\"/></Input>", "Number=\"0\""));
    EXPECT_TRUE(rig.Device(1)->m_eventMeta.empty());
}

TEST_F(ManagerDocuments, RuleIdsSixteenApartCollideWithAWarning)
{
    rig.Configure(Devices(Device(1, "a")));
    rig.host.Clear();
    rig.Configure(Rules("<Input Number=\"0\"><Rule ID=\"1\" EnableEventMeta=\"1\"/>"
                        "<Rule ID=\"17\" EnableEventMeta=\"0\"/></Input>"));
    // Only the low four bits of the rule ID survive the shift by 28: 17 is 0x11, so it yields the
    // same top digit as 1 and both keys are 0x10460100. The expected false is the setting of rule
    // 17, so the later rule wins.
    const uint32_t key = 0u | 1u << 8 | 0x46u << 16 | 1u << 28;
    EXPECT_EQ(rig.Device(1)->m_eventMeta, (std::map<uint32_t, bool>{{key, false}}));
    EXPECT_TRUE(rig.host.HasLog("Analytic rule IDs 1 and 17 of device 1 input 0 share rule key", LogWarning));
}

namespace
{

// A host document whose rule carries this OSD element throws before any
// rule setting is applied or a description sent.
void ExpectOsdAbortsTheDocument(SManagerRig& rig, const std::string& osd)
{
    // The device must exist beforehand; otherwise its empty event map could not show that the rule
    // was left unapplied.
    rig.Configure(Devices(Device(1, "a")));
    rig.host.Clear();
    EXPECT_THROW(rig.Configure(Rules("<Input Number=\"0\"><Rule ID=\"1\" EnableEventMeta=\"1\">" + osd +
                                     "</Rule></Input>")),
                 std::invalid_argument);
    EXPECT_TRUE(rig.Device(1)->m_eventMeta.empty());
    EXPECT_EQ(rig.host.Descriptions(), 0u);
}

} // namespace

// The other OSD attributes are present and valid, so the missing BorderColor alone must cause the
// exception.
TEST_F(ManagerDocuments, OsdWithoutBorderColorAbortsTheDocument)
{
    ExpectOsdAbortsTheDocument(
        rig, "<OSD ID=\"1\" BackgroundOpacity=\"1\" BackgroundColor=\"1\" BorderOpacity=\"1\"/>");
}

// The host's document and the stored file read OSD elements alike: a value
// beyond 32 bits is refused, never wrapped or clamped.
TEST_F(ManagerDocuments, OsdValueBeyond32BitsAbortsTheDocument)
{
    // The background colour is 2 to the power 32, one more than 32 bits can hold; wrapping would
    // turn it into an acceptable-looking 0.
    ExpectOsdAbortsTheDocument(rig, "<OSD ID=\"1\" BackgroundOpacity=\"1\" BackgroundColor=\"4294967296\" "
                                    "BorderOpacity=\"1\" BorderColor=\"1\"/>");
}

TEST_F(ManagerDocuments, WriteDocumentSections)
{
    rig.Configure(Devices(Device(1, "a") + Device(2, "b")));
    rig.plugin.m_journal.calls.clear();
    const std::string ptz = "<PTZ ID=\"4587520\"><Devices ID=\"4587520\"><Device Number=\"1\"/>"
                            "<Device Number=\"9\"/></Devices></PTZ>";
    // Device 9 in the PTZ section does not exist and must leave no journal entry. The second
    // Devices element has a foreign ID and is passed over, while WebServices is accepted without
    // any ID.
    rig.Write("<Orvedo>" + ptz + "<Devices ID=\"4587520\"><Device Number=\"2\"/></Devices>"
              "<Devices ID=\"1\"><Device Number=\"1\"/></Devices>"
              "<WebServices><Device Number=\"1\"/></WebServices></Orvedo>");
    EXPECT_EQ(rig.plugin.m_journal.calls,
              (std::vector<std::string>{"command 1", "command 2", "webservices 1"}));
    rig.plugin.m_journal.calls.clear();
    // With this word zero, the same PTZ section that produced "command 1" above must no longer
    // reach the device.
    rig.plugin.m_loadWord6 = 0;
    rig.Write("<Orvedo>" + ptz + "</Orvedo>");
    EXPECT_TRUE(rig.plugin.m_journal.calls.empty());
    EXPECT_EQ(rig.host.Descriptions(), 1u); // only the configuration's
}

// The host's numbers: the plug-in ID and SecondsPerConnect by stream
// extraction (blanks, a sign, text after the digits ignored; the ID wraps a
// negative value as an unsigned 32-bit number does), the analytics numbers as
// leading numbers within their range. A number beyond its type is not read.
TEST_F(ManagerDocuments, HostNumberTexts)
{
    // The wrapping cases are built from 4587520. Subtracting 2^32 gives -4290379776, whose
    // magnitude fits 32 bits, so it wraps back to the ID and passes. Adding 2^32 gives 4299554816,
    // and subtracting it twice gives -8585347072; both magnitudes are too large and must be
    // refused. "0x45" is read as decimal 0, because extraction stops at the x.
    const struct
    {
        const char* text;
        bool passes;
    } ids[] = {{"4587520", true},      {" \v4587520", true},  {"+4587520", true},     {"04587520", true},
               {"4587520x", true},     {"4587520 1", true},   {"-4290379776", true},  {"", false},
               {"x4587520", false},    {"0x45", false},       {"4587521", false},     {"-4587520", false},
               {"4299554816", false},  {"-8585347072", false}, {"99999999999999999999", false}};
    // Each case uses a new device number, so a device created by an earlier case cannot make a
    // later one pass. The first case creates device 1, which the rule cases at the end of this
    // test rely on.
    int number = 0;
    for (const auto& c : ids)
    {
        ++number;
        rig.Configure(std::string("<Orvedo Delta=\"1\"><Devices ID=\"") + c.text + "\">" + Device(number, "a") +
                      "</Devices></Orvedo>");
        EXPECT_EQ(rig.manager->GetDevice(static_cast<uint32_t>(number)) != nullptr, c.passes) << '"' << c.text << '"';
    }

    // A lone sign is not a number: "+ 1" is not read, while "0x10" yields 0 from its first digit.
    // The pairs around 2147483647 and -2147483648 check both ends of the signed range.
    const struct
    {
        const char* text;
        int32_t seconds; // 300: not read
    } seconds[] = {{"", 300},          {" 12", 12},         {"\v\f\r\n\t 7", 7}, {"+12", 12},  {"-1", -1},
                   {"12x", 12},        {"0x10", 0},         {"x12", 300},       {"+ 1", 300}, {"2147483647", INT32_MAX},
                   {"2147483648", 300}, {"-2147483648", INT32_MIN}, {"-2147483649", 300},
                   {"99999999999999999999", 300}};
    for (const auto& c : seconds)
    {
        // Restores the value that marks "not read"; without it a refused text would show the
        // previous case's result.
        rig.plugin.SetSecondsPerConnect(300);
        rig.Configure(std::string("<Orvedo Delta=\"0\"><Servers><Server><Globals SecondsPerConnect=\"") + c.text +
                      "\"/></Server></Servers></Orvedo>");
        EXPECT_EQ(rig.plugin.GetSecondsPerConnect(), c.seconds) << '"' << c.text << '"';
    }

    // A rule ID within 0..255 (8 is skipped), its EnableEventMeta within the
    // int32 range (1 switches on, any other number off).
    const uint32_t device = 1u << 8 | 0x46u << 16;
    // An EnableEventMeta of -1 leaves no switch at all, just like an unreadable one, whereas
    // -2147483648 is stored as off. An ID of "-0" counts as 0, and 256 is the first ID above the
    // range.
    const struct
    {
        const char* id;
        const char* eventMeta;
        int rule;  // -1: no switch
        bool on;
    } rules[] = {{"3", "1", 3, true},      {" 3", " 1", 3, true},   {"+3", "+1", 3, true},   {"3x", "1x", 3, true},
                 {"-0", "0x10", 0, false},  {"5", "-1", -1, false}, {"5", "", -1, false},    {"5", "2147483647", 5, false},
                 {"5", "2147483648", -1, false}, {"5", "-2147483648", 5, false}, {"5", "-2147483649", -1, false},
                 {"5", "99999999999999999999", -1, false}, {"", "1", -1, false}, {"-1", "1", -1, false},
                 {"256", "1", -1, false},   {"8", "1", -1, false},  {"99999999999999999999", "1", -1, false}};
    for (const auto& c : rules)
    {
        // Switches stay in the device's map between documents, so an uncleared entry would hide a
        // case that must produce none.
        rig.Device(1)->m_eventMeta.clear();
        rig.Configure(Rules(std::string("<Input Number=\"2\"><Rule ID=\"") + c.id + "\" EnableEventMeta=\"" +
                            c.eventMeta + "\"/></Input>"));
        // Builds the same key layout as the other rule tests, for input 2 of device 1: rule 3
        // gives 0x30460102 and rule 5 gives 0x50460102.
        const std::map<uint32_t, bool> expected =
            c.rule < 0 ? std::map<uint32_t, bool>{}
                       : std::map<uint32_t, bool>{{2u | device | static_cast<uint32_t>(c.rule) << 28, c.on}};
        EXPECT_EQ(rig.Device(1)->m_eventMeta, expected) << '"' << c.id << "\" \"" << c.eventMeta << '"';
    }
}

TEST_F(ManagerDocuments, StorageReservations)
{
    struct SCase
    {
        const char* attributes;
        const char* expected; // null: nothing
    };
    // A reservation needs a size that is neither 0 nor beyond 32 bits, and both directories. The
    // value 4294967296 would wrap to 0. With a readable GUID each request gets an answer, reserved
    // or refused, quoting the GUID as 32 digits without braces or dashes; without a GUID there is
    // nothing to answer.
    const SCase cases[] = {
        {"GUID=\"0123456789abcdef0123456789abcdef\" ReserveGB=\"0\" TmpDir=\"/t\" OutDir=\"/o\"",
         "refused 0123456789abcdef0123456789abcdef"},
        {"GUID=\"01234567-89ab-cdef-0123-456789abcdef\" ReserveGB=\"5\" TmpDir=\"/t\"",
         "refused 0123456789abcdef0123456789abcdef"},
        {"GUID=\"{01234567-89ab-cdef-0123-456789abcdef}\" ReserveGB=\"5\" TmpDir=\"/t\" OutDir=\"/o\"",
         "reserved 0123456789abcdef0123456789abcdef /t /o"},
        {"GUID=\"01234567-89ab-cdef-0123-456789abcdef\" ReserveGB=\"4294967296\" TmpDir=\"/t\" OutDir=\"/o\"",
         "refused 0123456789abcdef0123456789abcdef"},
        {"ReserveGB=\"5\" TmpDir=\"/t\" OutDir=\"/o\"", nullptr},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.attributes);
        rig.plugin.m_storage.clear();
        rig.Write(std::string("<Orvedo><Storage><Reservation ") + c.attributes + "/></Storage></Orvedo>");
        if (c.expected == nullptr)
            EXPECT_TRUE(rig.plugin.m_storage.empty());
        else
            EXPECT_EQ(rig.plugin.m_storage, std::vector<std::string>{c.expected});
    }
    // An unreadable GUID is treated differently from a missing one: it throws instead of being
    // passed over.
    EXPECT_THROW(rig.Write("<Orvedo><Storage><Reservation GUID=\"nonsense\" ReserveGB=\"5\"/></Storage></Orvedo>"),
                 std::runtime_error);
}

TEST_F(ManagerDocuments, MessagesReturnTheHostBufferBeforeApplying)
{
    // The messages carry a pointer into this string, and the returned pointer is compared with it
    // below, so the buffer must stay in place until processing is over.
    static const std::string data = "not xml at all";
    rig.Configure(Devices(Device(3, "a")));
    rig.host.Clear();
    // Data for device 3, sub-address 20: routed, never parsed.
    rig.manager->Post(std::unique_ptr<pt::message>(
        new Msg(MsgWriteData, data.data(), static_cast<uint32_t>(data.size()), MakeHostAddress(3, 20))));
    // A broken configuration document: the buffer comes back first.
    rig.manager->Post(std::unique_ptr<pt::message>(
        new Msg(MsgConfiguration, data.data(), static_cast<uint32_t>(data.size()), 0)));
    // A request without a buffer still yields a consumed record, followed by the description. The
    // plain message 9 after it must leave no record.
    rig.manager->Post(std::unique_ptr<pt::message>(new Msg(MsgSendDevices, nullptr, 0, 0)));
    rig.manager->Post(std::unique_ptr<pt::message>(new pt::message(9)));
    rig.manager->ProcessMessages();

    EXPECT_EQ(rig.Device(3)->m_hostData, data);
    EXPECT_EQ(rig.Device(3)->m_hostSub, 20);
    auto records = rig.host.Records();
    std::vector<uint32_t> commands;
    for (const SCapturedRecord& r : records)
        commands.push_back(r.record.m_command);
    // The first record answers the device data. The next two belong to the broken configuration:
    // its buffer is returned before the parse error is logged. The last two come from the request
    // for the devices.
    EXPECT_EQ(commands, (std::vector<uint32_t>{HostCommandBufferConsumed, HostCommandBufferConsumed,
                                               HostCommandLogText, HostCommandBufferConsumed,
                                               HostCommandDescriptionDocument}));
    // The host must get back the very address it passed in, not that of a copy with equal
    // contents.
    EXPECT_EQ(records[0].record.m_data, static_cast<const void*>(data.data()));
}

TEST_F(ManagerDocuments, StartWithoutStoredFileAnnouncesAndDescribes)
{
    rig.manager->Start();
    auto documents = rig.host.WithCommand(HostCommandDescriptionDocument);
    // Start sends two documents in a fixed order: the announcement with the modules, then the
    // description with the devices. The count is asserted first because both are indexed below.
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_NE(documents[0].data.find("<Modules>"), std::string::npos) << documents[0].data;
    EXPECT_NE(documents[1].data.find("<Devices ID=\"4587520\""), std::string::npos) << documents[1].data;
    EXPECT_NE(rig.manager->GetAnalyticsConfiguration(), nullptr);
    EXPECT_TRUE(Exists(dir.File("corvane3.xml")));
}

TEST_F(ManagerDocuments, SavedDescriptionComesBackAtTheNextStart)
{
    rig.manager->Start();
    rig.Configure(Devices(Device(3, "10.1.1.3") + Device(9, "10.1.1.9")));
    // The last description sent is the reference that the restarted manager must reproduce
    // exactly.
    const std::string before = rig.host.WithCommand(HostCommandDescriptionDocument).back().data;
    // The keyword struct is required, because the function of the same name hides the type.
    struct stat info;
    ASSERT_EQ(stat(dir.File("corvane3.xml").c_str(), &info), 0);
    // Only the owner may read or write the stored file; the mask removes the file type bits before
    // the comparison.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second rig on the same path plays the restart. It shares nothing with the first but the
    // file, so what it knows about devices 3 and 9 was stored there.
    SManagerRig second(dir.File("corvane3.xml"));
    second.manager->Start();
    ASSERT_NE(second.Device(3), nullptr);
    ASSERT_NE(second.Device(9), nullptr);
    EXPECT_EQ(second.Device(3)->ConfigMode, kConfigModeFromFile);
    // A restored device gets a full apply, like one newly created by the host, and only its mode
    // tells the two origins apart.
    EXPECT_TRUE(second.Device(3)->m_lastFull);
    EXPECT_EQ(second.Device(3)->m_address, "10.1.1.3");
    EXPECT_EQ(second.Device(3)->m_configuration, second.manager->GetAnalyticsConfiguration());
    using Limits = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(second.executor.m_limitCalls, (Limits{{4, 4096}}));
    EXPECT_EQ(second.host.WithCommand(HostCommandDescriptionDocument).back().data, before);
}

TEST_F(ManagerDocuments, DamagedStoredFileIsKeptAsideAndReported)
{
    const std::string name = dir.File("corvane3.xml");
    // The text breaks off inside a tag, so it cannot be parsed. It must be in place before Start,
    // which reads the file.
    WriteWholeFile(name, "<Orvedo Delta=\"0\"><Devices ID=\"4587520\"><Device Number=\"1\"");
    rig.manager->Start();
    EXPECT_TRUE(rig.host.HasLog("The stored configuration", LogSevere));
    // The damaged text survives beside the new description.
    bool found = false;
    std::string kept;
    for (const std::string& line : rig.host.Logs(LogSevere))
    {
        std::string::size_type at = line.find("kept as ");
        if (at != std::string::npos)
        {
            // The name of the kept copy is known only from the log line: it begins after the eight
            // characters of "kept as " and ends before the full stop.
            kept = line.substr(at + 8);
            kept.pop_back(); // the full stop
            found = true;
        }
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(ReadWholeFile(kept), "<Orvedo Delta=\"0\"><Devices ID=\"4587520\"><Device Number=\"1\"");
    TiXmlDocument saved;
    // The original name must hold a well-formed document again, so the next start does not meet
    // the same damage.
    EXPECT_TRUE(LoadXmlFile(saved, name.c_str()));
}

TEST_F(ManagerDocuments, StoredRulesThatCannotBeReadKeepTheDevicesAndTheFile)
{
    // Well-formed, but its Rule lacks a Name: reading the stored rules throws.
    const std::string name = dir.File("corvane3.xml");
    // Everything but the Rule is usable, which separates the two outcomes: device 2 is still
    // created from the file, while the rules are given up.
    const std::string stored =
        "<Orvedo Delta=\"0\"><Devices ID=\"4587520\"><Device Number=\"2\" ipAddress=\"10.1.1.2\"/></Devices>"
        "<Analytics ID=\"4587520\"><Device Number=\"2\"><Input Number=\"0\" DevicesID=\"4587520\" "
        "DeviceNumber=\"2\" InputNumber=\"0\" ContextNumber=\"0\"><Rule ID=\"1\"/></Input></Device>"
        "</Analytics></Orvedo>";
    WriteWholeFile(name, stored);
    rig.manager->Start();
    EXPECT_TRUE(rig.host.HasLog("Invalid analytic rule element", LogSevere));
    ASSERT_NE(rig.Device(2), nullptr);
    ASSERT_NE(rig.manager->GetAnalyticsConfiguration(), nullptr);
    // The device has the configuration, as a device the host creates would.
    EXPECT_EQ(rig.Device(2)->m_ruleListCalls, 1);
    EXPECT_EQ(rig.Device(2)->m_configuration, rig.manager->GetAnalyticsConfiguration());
    EXPECT_TRUE(rig.Device(2)->m_rules.empty());
    // The original text is kept aside before the new description is saved.
    bool kept = false;
    for (const std::string& line : rig.host.Logs(LogSevere))
    {
        std::string::size_type at = line.find("kept as ");
        if (at != std::string::npos)
        {
            std::string aside = line.substr(at + 8);
            aside.pop_back();
            EXPECT_EQ(ReadWholeFile(aside), stored);
            kept = true;
        }
    }
    EXPECT_TRUE(kept);
    EXPECT_EQ(rig.host.Descriptions(), 2u); // announcement and description
}

TEST_F(ManagerDocuments, StoredFileWithoutOurRootIsIgnored)
{
    WriteWholeFile(dir.File("corvane3.xml"), "<Other/>");
    rig.manager->Start();
    // Unlike a damaged file, a well-formed document with another root is left untouched: no
    // description follows, no analytics configuration is created and the text is not overwritten.
    EXPECT_EQ(rig.host.Descriptions(), 1u); // the announcement only
    EXPECT_EQ(rig.manager->GetAnalyticsConfiguration(), nullptr);
    EXPECT_EQ(ReadWholeFile(dir.File("corvane3.xml")), "<Other/>");
}

// A device's text the module did not make (a name from the camera, an
// address from the host in another encoding): the description the host
// receives is XML 1.0; the stored file keeps every byte, and the device
// gets it back unchanged at the next start.
TEST_F(ManagerDocuments, DescriptionIsXml10AndTheStoredFileKeepsTheBytes)
{
    rig.manager->Start();
    // Mixes a lone byte E9, which is not valid UTF-8, the control character 01, markup characters
    // and the valid pair C3 A9. The literal "&#x" must be escaped on output, or it could be taken
    // for the start of a character reference.
    const std::string address = "Caf\xE9\x01&#x<b>\xC3\xA9";
    rig.Configure(Devices("<Device Number=\"3\" ipAddress=\"Caf\xE9&#x01;&amp;#x&lt;b>\xC3\xA9\"/>"));
    ASSERT_EQ(rig.Device(3)->m_address, address);
    const std::string sent = rig.host.WithCommand(HostCommandDescriptionDocument).back().data;
    EXPECT_EQ(xmlcheck::Xml10CharacterFault(sent), "") << sent;
    // In the sent text E9 becomes the replacement character EF BF BD and the control character is
    // dropped, since XML 1.0 forbids it even as a reference. The valid pair C3 A9 passes
    // unchanged.
    EXPECT_NE(sent.find("ipAddress=\"Caf\xEF\xBF\xBD&amp;#x&lt;b&gt;\xC3\xA9\""), std::string::npos) << sent;
    // The file keeps E9 raw and writes 01 as a reference. That is not valid XML 1.0, but it lets
    // the second rig read back the exact address.
    EXPECT_NE(ReadWholeFile(dir.File("corvane3.xml")).find("ipAddress=\"Caf\xE9&#x01;&amp;#x&lt;b&gt;\xC3\xA9\""),
              std::string::npos);

    SManagerRig second(dir.File("corvane3.xml"));
    second.manager->Start();
    ASSERT_NE(second.Device(3), nullptr);
    EXPECT_EQ(second.Device(3)->m_address, address);
}
