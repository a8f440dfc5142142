// A camera device against the simulated camera on loopback, over HTTP and
// HTTPS: the start-up sequence in order, identity, and the TLS key pinned
// on first use (a different key is refused).

#include "DeviceTestKit.h"

#include "foundation/http/HttpTestLoop.h"
#include "device/TlsPinStore.h"
#include "support/FakeCam.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

using namespace devicetest;

namespace
{

// The path is derived from __FILE__, so the tests don't depend on the working directory. A file
// that can't be opened gives an empty string here; the failure then has to show in the ASSERT on
// Start in SetUp.
std::string ScenarioText()
{
    std::string here = __FILE__; // <root>/tests/device/device_fakecam_test.cpp
    // Each pass cuts the last path component: "/r/tests/device/x.cpp" becomes "/r/tests/device",
    // "/r/tests", then "/r". __FILE__ must hold at least three slashes; with fewer, rfind gives
    // npos and erase throws.
    for (int i = 0; i < 3; ++i)
        here.erase(here.rfind('/'));
    std::ifstream in(here + "/tools/fakecam/scenarios/device_startup.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DeviceFakeCamTest : public DeviceTest
{
protected:
    // The base SetUp goes first, because the executor and channel factory set afterwards replace
    // those of the environment. A device must be made after this, so that it runs on the loop's
    // clock and gets real curl channels.
    void SetUp() override
    {
        DeviceTest::SetUp();
        ASSERT_TRUE(m_cam.Start(ScenarioText()));
        SDeviceEnvironment& env = DeviceEnvironment();
        env.executor = &m_loop.Clock();
        env.channelFactory = [this](const SHttpCredentials& credentials) {
            ipcam::CCurlHttpChannel* channel = new ipcam::CCurlHttpChannel(credentials, 3, "");
            channel->SetDelayedExecution(&m_loop.Clock());
            // "cam.test" is the camera: not a loopback name, so no local
            // shortcut applies, and the connection still stays on loopback.
            curl_slist* list = nullptr;
            for (int port : {m_cam.HttpPort(), m_cam.HttpsPort()})
                list = curl_slist_append(list, ("cam.test:" + std::to_string(port) + ":127.0.0.1:" +
                                                std::to_string(port)).c_str());
            curl_easy_setopt(channel->GetHandle(), CURLOPT_CONNECT_TO, list);
            // libcurl doesn't copy this list, so it must live as long as the handle may use it.
            m_lists.push_back(list);
            return channel;
        };
    }
    // The lists are freed last, after the base class has taken its devices down.
    void TearDown() override
    {
        DeviceTest::TearDown();
        for (curl_slist* list : m_lists)
            curl_slist_free_all(list);
    }

    // With no video inputs the start-up list has no stream or audio requests, which is why
    // kStartupOrder has just five entries.
    void StartDevice(int httpConfig, int port)
    {
        m_device.reset(new CDevice(1, nullptr));
        Apply("<Device Number=\"1\" Enabled=\"1\" ipAddress=\"cam.test\" Port=\"" + std::to_string(port) +
              "\" username=\"admin\" password=\"secret\" HttpConfig=\"" + std::to_string(httpConfig) +
              "\"><Video Inputs=\"0\"/></Device>");
    }

    // Both conditions count: a request list can still be open once start-up mode has ended.
    bool RunStartup()
    {
        return m_loop.RunUntil([this] { return !m_device->IsStartupMode() && !m_device->HasActiveRequests(); });
    }

    // Paths of the requests the camera answered with 200, in order.
    std::vector<std::string> Answered()
    {
        // Lines with another status are skipped, so a request that is refused first and then
        // repeated counts once. From "GET /Kalo/a?b=1 200" the result is "Kalo/a?b=1".
        std::vector<std::string> paths;
        for (const std::string& line : m_cam.Log())
        {
            if (line.size() < 4 || line.compare(line.size() - 4, 4, " 200") != 0)
                continue;
            const size_t kalo = line.find("/Kalo/");
            const size_t space = line.find(' ', kalo);
            if (kalo != std::string::npos)
                paths.push_back(line.substr(kalo + 1, space - kalo - 1));
        }
        return paths;
    }

    httptest::HttpTestLoop m_loop;
    testsupport::FakeCam m_cam;
    std::vector<curl_slist*> m_lists;
};

// Compared as a whole, so an extra, missing or swapped request fails. The updates come last, after
// the replies that call for them.
const std::vector<std::string> kStartupOrder = {
    "Kalo/element.cgi?action=explain&group=DIO&group=Network&group=System&group=Security&group=Stream.Metadata",
    "Kalo/element.cgi?action=explain&group=Health",
    "Kalo/element.cgi?action=read&group=Time",
    "Kalo/element.cgi?action=update&Health.Enabled=1&Health.Period=60",
    "Kalo/element.cgi?action=update&Time.NTP.Server=127.0.0.1&Time.NTP.Enabled=1",
};

TEST_F(DeviceFakeCamTest, StartupOverHttp)
{
    StartDevice(1, m_cam.HttpPort());
    ASSERT_TRUE(RunStartup());
    EXPECT_EQ(Answered(), kStartupOrder);
    EXPECT_EQ(m_device->GetModel(), "FakeCam 2000");
    const std::string xml = Build();
    EXPECT_NE(xml.find("Name=\"FakeCam 2000\" Serial=\"02:00:00:00:00:01\" Firmware=\"1.2.3\""), std::string::npos)
        << xml;
    EXPECT_TRUE(m_device->GetTlsPin().empty()); // nothing to pin over HTTP
    // The password given in StartDevice must not show up in any log line.
    for (const std::string& line : Logs())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(DeviceFakeCamTest, StartupOverHttpsPinsTheKey)
{
    ASSERT_GT(m_cam.HttpsPort(), 0);
    StartDevice(3, m_cam.HttpsPort());
    ASSERT_TRUE(RunStartup());
    EXPECT_EQ(Answered(), kStartupOrder);
    const std::string pin = m_device->GetTlsPin();
    EXPECT_EQ(pin.rfind("sha256//", 0), 0u) << pin;
    // The pin file must be readable and writable by its owner alone.
    struct stat info;
    ASSERT_EQ(stat(m_pinFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The same camera again: the recorded key is used and accepted.
    m_cam.ClearLog();
    StartDevice(3, m_cam.HttpsPort());
    // Checked before the loop runs again, so the pin can't come from a new handshake: it was read
    // from the store.
    EXPECT_EQ(m_device->GetTlsPin(), pin);
    ASSERT_TRUE(RunStartup());
    EXPECT_EQ(Answered().size(), kStartupOrder.size());
}

TEST_F(DeviceFakeCamTest, DifferentKeyIsRefused)
{
    ASSERT_GT(m_cam.HttpsPort(), 0);
    SDeviceAddress address(3, "cam.test", static_cast<unsigned>(m_cam.HttpsPort()));
    // Number, address and credentials must equal those StartDevice applies. Any difference would
    // make the store forget the entry, and the camera's real key would be accepted as a first use.
    TlsPinStore().Record(1, address, SHttpCredentials("admin", "secret"),
                         "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    StartDevice(3, m_cam.HttpsPort());
    ASSERT_TRUE(m_loop.RunUntil([] { return Logged("presented a TLS certificate whose key differs"); }));
    EXPECT_TRUE(Logged("100 cam.test: Device 1 presented a TLS certificate"));
    // An empty model shows that no identity reply got through the refused connection.
    EXPECT_EQ(m_device->GetModel(), "");
    bool status = false;
    for (const std::string& e : Events())
        status = status || e.find("Status=\"2\"") != std::string::npos;
    EXPECT_TRUE(status);

    // New credentials drop the pin: the next first use records a new one.
    Apply("<Device password=\"secret\" username=\"admin2\"/>", false);
    EXPECT_TRUE(m_device->GetTlsPin().empty());
}

} // namespace
