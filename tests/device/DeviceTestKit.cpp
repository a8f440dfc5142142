/*
 * Surrounds one CDevice with fakes and steps it from the test. SetUp points the process-wide
 * device environment at the fixture's manual clock, fake channels and inputs, and Make then
 * creates the device. Its requests wait in the newest FakeHttpChannel until Answer or FailCurrent
 * completes them, and both call Pump to run the work that follows. Host events and log lines
 * collect in process-wide lists, and TearDown takes the hooks out again.
 */
#include "DeviceTestKit.h"

#include "device/TlsPinStore.h"
#include "foundation/util/Log.h"

#include <cstdio>
#include <unistd.h>

namespace devicetest
{

namespace
{

class CaptureSink : public ILogSink
{
public:
    void WriteLog(int level, const char* text, std::size_t) override
    {
        // The level becomes part of the line: level 3 with text "lost" is stored as "3 lost", so a
        // search can include it.
        Logs().push_back(std::to_string(level) + " " + text);
    }
};

CaptureSink g_sink;

extern "C" void CaptureHost(SHostRecord* record, int)
{
    // Copies the text by its length, so the entry does not depend on the record after the
    // callback.
    if (record && record->m_command == 4 && record->m_data)
        Events().push_back(std::string(static_cast<const char*>(record->m_data), record->m_length));
}

} // namespace

std::vector<std::string>& Events()
{
    static std::vector<std::string> events;
    return events;
}

std::vector<std::string>& Logs()
{
    static std::vector<std::string> logs;
    return logs;
}

// Counts matching lines, not occurrences; an empty part matches every line.
int CountLogged(const std::string& part)
{
    int n = 0;
    for (const auto& line : Logs())
        if (line.find(part) != std::string::npos)
            ++n;
    return n;
}

bool Logged(const std::string& part) { return CountLogged(part) > 0; }

void DeviceTest::SetUp()
{
    Events().clear();
    Logs().clear();
    SetLogSink(&g_sink);
    SetHostCallback(&CaptureHost);
    // The process id keeps test processes running side by side from sharing a file; a leftover
    // with the same name is removed next.
    m_pinFile = "device_test_pins_" + std::to_string(getpid()) + ".xml";
    std::remove(m_pinFile.c_str());
    SDeviceEnvironment& env = DeviceEnvironment();
    // Starts from defaults, so nothing a former test installed remains.
    env = SDeviceEnvironment();
    env.ntpAddress = [this]() { return m_plugin.ntp; };
    env.secondsPerConnect = [this]() { return m_plugin.secondsPerConnect; };
    env.executor = &m_clock;
    env.pinStorePath = m_pinFile;
    env.channelFactory = [this](const SHttpCredentials&) {
        FakeHttpChannel* channel = new FakeHttpChannel(&m_sent);
        // Only noted here for Channel(); the device owns the channel.
        m_channels.push_back(channel);
        return channel;
    };
    env.inputFactory = [this](int number, CDevice* device) {
        return std::unique_ptr<IDeviceInput>(new FakeInput(number, device, &m_calls));
    };
}

void DeviceTest::TearDown()
{
    // The device goes first, while the clock and the factories it may use still exist; the next
    // two calls run work it left behind.
    m_device.reset();
    m_clock.RunPosted();
    m_clock.RunAllDue();
    // Drops the lambdas and the clock pointer that refer to this fixture before it is destroyed.
    DeviceEnvironment() = SDeviceEnvironment();
    SetHostCallback(nullptr);
    SetLogSink(nullptr);
    std::remove(m_pinFile.c_str());
}

void DeviceTest::Make(const std::string& httpConfig, int inputs, const std::string& host, const std::string& port)
{
    // Destroys the old device before the new one is constructed; the next reset alone would let
    // both exist for a moment.
    m_device.reset();
    m_device.reset(new CDevice(1, m_sink));
    // The values go into the XML unescaped, so they must not contain quotes or markup characters.
    Apply("<Device Number=\"1\" Enabled=\"1\" ipAddress=\"" + host + "\" Port=\"" + port +
          "\" username=\"u\" password=\"p\" HttpConfig=\"" + httpConfig + "\"><Video Inputs=\"" +
          std::to_string(inputs) + "\"/></Device>");
}

bool DeviceTest::Apply(const std::string& deviceXml, bool full)
{
    TiXmlDocument doc;
    doc.Parse(deviceXml.c_str());
    EXPECT_TRUE(doc.RootElement()) << deviceXml;
    return m_device->ApplyDeviceXml(doc.RootElement(), full);
}

std::string DeviceTest::Build()
{
    TiXmlElement devices("Devices");
    m_device->BuildDeviceXml(&devices);
    TiXmlPrinter printer;
    // Prints without indentation or line breaks, so tests can search for adjoining elements.
    printer.SetStreamPrinting();
    devices.Accept(&printer);
    return printer.CStr();
}

void DeviceTest::Pump()
{
    // The limit ends the loop even if tasks keep scheduling new ones.
    for (int i = 0; i < 50; ++i)
    {
        const bool posted = m_clock.RunPosted();
        m_clock.RunAllDue();
        if (!posted && !m_clock.HasPending())
            break;
        // With a request in flight and nothing posted, the test has to answer next, even if timed
        // tasks are still pending.
        if (!posted && Channel() && Channel()->HasRequest())
            break;
    }
}

std::string DeviceTest::Current()
{
    Pump();
    const std::string url = Channel() ? Channel()->CurrentUrl() : std::string();
    const size_t slash = url.find('/', url.find("//") + 2);
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::string DeviceTest::Answer(const std::string& body)
{
    // Read before the reply, which uses up the request and may start the next one.
    const std::string url = Current();
    if (!Channel() || !Channel()->Reply(body))
        return "(none)";
    Pump();
    return url;
}

std::string DeviceTest::FailCurrent(unsigned short code)
{
    const std::string url = Current();
    if (!Channel() || !Channel()->Fail(code))
        return "(none)";
    Pump();
    return url;
}

std::string DeviceTest::ExplainReply(const std::string& extra)
{
    // Describes a camera with one digital input and one output. Lines in extra come last and need
    // their own "\r\n".
    return "System.ModelName=CamModel X1\r\nSystem.ProductCode=AB100\r\nSystem.Version.Firmware=2.4.1\r\n"
           "Network.MacAddress=00:11:22:33:44:55\r\nStream.Metadata.Count=1\r\nSecurity.VideoOverHTTPS=1\r\n"
           "DIO.Input.Count=1\r\nDIO.Input.1.Enabled=1\r\nDIO.Input.1.NormalState=Open\r\nDIO.Input.1.Status=Open\r\n"
           "DIO.Output.Count=1\r\nDIO.Output.1.Status=Open\r\n" +
           extra;
}

} // namespace devicetest
