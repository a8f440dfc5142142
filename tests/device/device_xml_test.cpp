// The host's Device element: what is applied, when the device restarts, what
// the description holds, and a round trip through the stored form.

#include "DeviceTestKit.h"

#include <algorithm>

using namespace devicetest;

namespace
{

// A restart is observed through m_channels: the list grows when the device opens channels again,
// so each row compares its size before and after the apply.
TEST_F(DeviceTest, RestartRules)
{
    struct SCase
    {
        const char* element;
        bool full;
        bool restart;
        // Expected return value of Apply, which can be true without a restart: Enabled="1" in a
        // partial apply counts as a change but opens no channel, while in a full apply it does
        // both.
        bool changed;
    } cases[] = {
        {"<Device Enabled=\"1\"/>", false, false, true},
        {"<Device Enabled=\"1\"/>", true, true, true},
        {"<Device password=\"new\"/>", false, true, true},
        {"<Device username=\"u\" password=\"p\"/>", false, false, false},
        {"<Device Port=\"8080\"/>", false, true, true},
        {"<Device ipAddress=\"cam1#transport=udp\"/>", false, true, true},
        {"<Device HttpConfig=\"2\"/>", false, true, true},
        {"<Device HttpConfig=\"1\"/>", false, false, false},
    };
    // A row that repeats a value already in place, such as HttpConfig 1 after Make("1", 0), must
    // give neither a change nor a restart.
    for (const auto& c : cases)
    {
        Make("1", 0);
        // Taken after Make, so channels opened during setup are not counted as a restart.
        const size_t channels = m_channels.size();
        EXPECT_EQ(Apply(c.element, c.full), c.changed) << c.element;
        EXPECT_EQ(m_channels.size() > channels, c.restart) << c.element;
    }
}

TEST_F(DeviceTest, HttpConfigValues)
{
    struct SCase
    {
        const char* host;
        const char* httpConfig;
        int stored;
        int metadataMode;
    } cases[] = {
        {"cam1", "5", 2, 0},   // refused: the previous value stays
        {"cam1", "0", 2, 0},
        {"cam1", "-1", 2, 0},
        {"cam1", "3", 3, 0},
        {"127.0.0.1", "3", 1, 1},
        {"localhost", "2", 1, 1},
    };
    for (const auto& c : cases)
    {
        // Starting from 2 keeps the outcomes apart: a refused 0 or 5 leaves 2, an accepted 3 gives
        // 3, and a loopback host gives 1 even when 3 was sent.
        Make("2", 0);
        Apply(std::string("<Device ipAddress=\"") + c.host + "\" HttpConfig=\"" + c.httpConfig + "\"/>", false);
        EXPECT_EQ(m_device->GetAddress().httpConfig, c.stored) << c.host << " " << c.httpConfig;
        EXPECT_EQ(m_device->GetRequestedConnection(), c.stored) << c.host << " " << c.httpConfig;
    }
    Make("2", 0);
    Apply("<Device HttpConfig=\"7\"/>", false);
    EXPECT_TRUE(Logged("HttpConfig 7 is not 1, 2 or 3; keeping 2."));
}

// An address with a '/', '?', '@' or a space sent every camera request to
// another host or path ("http://evil/x:80/Kalo/..."): it is refused and
// the device keeps the address it had.
TEST_F(DeviceTest, AddressThatIsNoHostIsRefusedAndThePreviousKept)
{
    for (const char* address : {"evil.example/x", "evil.example?", "user@evil.example", "cam 2", "cam\\2"})
    {
        Make("1", 0, "cam1");
        m_sent.clear();
        // What follows '#' is options, not host: "cam 2#transport=tcp" leaves the host at cam1 yet
        // sets the transport to tcp.
        Apply(std::string("<Device ipAddress=\"") + address + "#transport=tcp\"/>", false);
        EXPECT_EQ(m_device->GetAddress().host, "cam1") << address;
        EXPECT_TRUE(Logged(std::string("ipAddress \"") + address + "\" is not a host name or address; keeping \"cam1\"."))
            << address;
        EXPECT_EQ(m_device->GetStreamTransportName(), "tcp") << "the options still apply";
    }
    // Forms that must be stored unchanged: a name, IPv4, IPv6 with or without brackets, and a name
    // with a byte outside ASCII. The \xe9 escape ends before 'r', which is no hex digit.
    for (const char* address : {"cam2", "10.0.0.7", "[fe80::1]", "fe80::1", "cam\xe9ra.local"})
    {
        Make("1", 0, "cam1");
        Apply(std::string("<Device ipAddress=\"") + address + "\"/>", false);
        EXPECT_EQ(m_device->GetAddress().host, address);
    }
}

TEST_F(DeviceTest, RefusedTransportKeepsPrevious)
{
    Make("1", 0, "cam1#transport=tcp");
    Apply("<Device ipAddress=\"cam1#transport=carrier\"/>", false);
    EXPECT_EQ(m_device->GetStreamTransportName(), "tcp");
}

TEST_F(DeviceTest, IdentityAttributesAndOem)
{
    Make("1", 0);
    // The model changes, hence the true result, but the OEM of this partial apply is not taken
    // over. Sending the same identity again is no change and returns false.
    EXPECT_TRUE(Apply("<Device Name=\"M1\" Serial=\"S\" Firmware=\"F\" OEM=\"Corvane3\"/>", false));
    EXPECT_EQ(m_device->GetModel(), "M1");
    EXPECT_EQ(m_device->GetOem(), "");
    EXPECT_FALSE(Apply("<Device Name=\"M1\" Serial=\"S\" Firmware=\"F\"/>", false));
    // A frame-document family model with a full apply and no OEM.
    Apply("<Device Name=\"Merid MR8X-4\"/>", true);
    // The element had no OEM attribute; the expected value is the first word of the model name
    // "Merid MR8X-4".
    EXPECT_EQ(m_device->GetOem(), "Merid");
    EXPECT_TRUE(m_device->IsFrameDocumentModelFlag());
    EXPECT_NE(Build().find("OEM=\"Merid\""), std::string::npos);
    // Without a card-recording sink the host's value is written back.
    Apply("<Device RimvaultSupported=\"1\"/>", false);
    EXPECT_NE(Build().find("RimvaultSupported=\"1\""), std::string::npos);
}

TEST_F(DeviceTest, InputsAndChildren)
{
    Make("1", 1);
    m_calls.clear();
    // The count is raised to 2 before the Input elements are handed out, so number 1 exists by
    // then, while 2 and -1 are out of range and reach no input. Codec, Context and PTZ go to input
    // 0. The last figure of a record is the context number, 3 for Context and 0 for the others.
    Apply("<Device><Video Inputs=\"2\"><Input Number=\"1\"/><Input Number=\"2\"/><Input Number=\"-1\"/></Video>"
          "<Codec/><Context Number=\"3\"/><PTZ/></Device>",
          false);
    EXPECT_EQ(m_device->GetInputCount(), 2);
    EXPECT_EQ(m_calls, (std::vector<std::string>{"1 ApplyContext Input 0", "0 ApplyContext Codec 0",
                                                 "0 ApplyContext Context 3", "0 ApplyContext PTZ 0"}));
    // The host's count is bounded.
    Apply("<Device><Video Inputs=\"100000\"/></Device>", false);
    EXPECT_EQ(m_device->GetInputCount(), CDevice::kMaxInputs);
    Apply("<Device><Video Inputs=\"1\"/></Device>", false);
    EXPECT_EQ(m_device->GetInputCount(), 1);
}

TEST_F(DeviceTest, RestartKeepsInputs)
{
    Make("1", 3);
    m_calls.clear();
    // The new password forces a restart, and the next two applies switch the device off and on.
    // None of them may destroy an input, so no "2 deleted" record for the last of the three may
    // appear.
    Apply("<Device password=\"new\"/>", false);
    Apply("<Device Enabled=\"0\"/>", false);
    Apply("<Device Enabled=\"1\"/>", false);
    EXPECT_EQ(m_device->GetInputCount(), 3);
    EXPECT_EQ(std::count(m_calls.begin(), m_calls.end(), "2 deleted"), 0);
}

TEST_F(DeviceTest, ContextElementsInIndexOrder)
{
    Make("1", 2);
    // The cast is unchecked and relies on the kit building its inputs as FakeInput.
    static_cast<FakeInput*>(m_device->GetInput(0))->contexts = 3;
    const std::string xml = Build();
    // Both elements are searched for as one text, so the check also fails if they are swapped or
    // anything stands between them.
    EXPECT_NE(xml.find("<Context Number=\"1\" Index=\"1\" /><Context Number=\"2\" Index=\"2\" />"), std::string::npos)
        << xml;
    EXPECT_EQ(xml.find("Number=\"11\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Video Inputs=\"2\"><Input Number=\"0\" /><Input Number=\"1\" /></Video>"), std::string::npos)
        << xml;
    // Templates must come first inside the root: "<Devices>" has nine characters, so the expected
    // offset is 9.
    EXPECT_EQ(xml.find("<Templates />"), 0u + std::string("<Devices>").size()) << xml;
}

TEST_F(DeviceTest, StoredDescriptionRoundTrip)
{
    // The address is placed in XML, so '&' is written as an entity. The device writes its options
    // joined with '#', which is why the expected text differs from this input.
    Make("2", 1, "cam1#transport=udp&amp;zoom=operation", "8443");
    Answer(ExplainReply());
    const std::string first = Build();
    EXPECT_NE(first.find("ipAddress=\"cam1#transport=udp#zoom=operation\" Port=\"8443\" HttpConfig=\"2\""),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("<Trigger Outputs=\"1\" Inputs=\"1\">"), std::string::npos) << first;

    // A new device (module restart) reads the stored element back; the
    // manager applies the stored file in full.
    TiXmlDocument doc;
    doc.Parse(first.c_str());
    m_device.reset(new CDevice(1, nullptr));
    m_device->ApplyDeviceXml(doc.RootElement()->FirstChildElement("Device"), true);
    // Comparing the whole text covers the Trigger counts too. The new device got no camera reply,
    // so they must come from the stored element.
    EXPECT_EQ(Build(), first);
    EXPECT_TRUE(m_device->IsZoomOperation());
}

TEST_F(DeviceTest, CommandElement)
{
    Make("1", 1);
    Answer(ExplainReply());
    m_calls.clear();
    TiXmlDocument doc;
    // Input 4 does not exist and is skipped, Context goes to input 0, and AuxCommand is dispatched
    // itself rather than its AuxCommands wrapper.
    doc.Parse("<Device><Video><Input Number=\"0\"/><Input Number=\"4\"/></Video><Context Number=\"1\"/>"
              "<AuxCommands><AuxCommand/></AuxCommands></Device>");
    m_device->ApplyCommandXml(doc.RootElement());
    EXPECT_EQ(m_calls, (std::vector<std::string>{"0 Command Input", "0 Command Context", "0 Command AuxCommand"}));
}

TEST_F(DeviceTest, HostAudioOnlyToInputZero)
{
    Make("1", 0);
    // Without an input the audio is dropped, not kept for later: once an input is added, the list
    // holds a single record, that of the second call.
    m_device->OnHostData(reinterpret_cast<const uint8_t*>("x"), 1, 17);
    EXPECT_TRUE(m_calls.empty());
    Apply("<Device><Video Inputs=\"1\"/></Device>", false);
    m_device->OnHostData(reinterpret_cast<const uint8_t*>("x"), 1, 17);
    EXPECT_EQ(m_calls, (std::vector<std::string>{"0 Audio 17"}));
}

} // namespace
