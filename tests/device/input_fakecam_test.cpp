// Camera input discovery against the simulated camera on loopback: the
// requests go over real HTTP with digest authentication and the replies come
// from the input scenarios of fakecam.

#include "input_test_kit.h"

#include "foundation/http/CurlHttpChannel.h"
#include "foundation/http/HttpTestLoop.h"
#include "support/FakeCam.h"

#include <fstream>
#include <sstream>

using namespace inputtest;

namespace
{

// Locates the scenario through this source file's compile-time path, so the test does not depend
// on the working directory. A file that cannot be opened gives an empty string here rather than an
// error.
std::string Scenario(const std::string& name)
{
    std::string here = __FILE__; // <root>/tests/device/input_fakecam_test.cpp
    // Each round cuts the last path component: "<root>/tests/device/input_fakecam_test.cpp"
    // becomes "<root>/tests/device", then "<root>/tests", then "<root>". Moving this file to
    // another depth means changing the count.
    for (int i = 0; i < 3; ++i)
        here.erase(here.rfind('/'));
    std::ifstream in(here + "/tools/fakecam/scenarios/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class InputFakeCamTest : public InputTest
{
protected:
    // An ASSERT that fails in here ends StartOn but not the calling test, whose own checks still
    // run.
    void StartOn(const std::string& scenario)
    {
        ASSERT_TRUE(m_cam.Start(Scenario(scenario)));
        SDeviceEnvironment& env = DeviceEnvironment();
        env.executor = &m_loop.Clock();
        env.channelFactory = [this](const SHttpCredentials& credentials) {
            ipcam::CCurlHttpChannel* channel = new ipcam::CCurlHttpChannel(credentials, 3, "");
            channel->SetDelayedExecution(&m_loop.Clock());
            return channel;
        };
        m_device.reset(new CDevice(1, nullptr));
        // The simulated camera picks its port at run time, so the configuration is put together
        // after Start().
        Apply("<Device Number=\"1\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"" +
              std::to_string(m_cam.HttpPort()) +
              "\" username=\"admin\" password=\"secret\" HttpConfig=\"1\"><Video Inputs=\"1\"/></Device>");
        // Discovery is a chain of requests, so one quiet moment is not enough: startup must be
        // over, nothing may be in flight and the input must exist before it is asked whether it is
        // ready.
        ASSERT_TRUE(m_loop.RunUntil([this] {
            return !m_device->IsStartupMode() && !m_device->HasActiveRequests() && Input() && Input()->IsReady();
        }));
    }

    httptest::HttpTestLoop m_loop;
    testsupport::FakeCam m_cam;
};

TEST_F(InputFakeCamTest, MultiViewCameraIsDiscovered)
{
    StartOn("input_multiview.json");
    EXPECT_EQ(Input()->GetStreamCount(), 3);
    EXPECT_EQ(Input()->GetValidSources().size(), 4u);
    EXPECT_EQ(Input()->GetFisheyeMount(), 2);
    EXPECT_EQ(Input()->GetPTZControls().size(), 4u);
    EXPECT_EQ(ContextNumbers(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(Input()->FindContext(1)->GetName(), "Ceiling Panorama");
    EXPECT_EQ(Input()->FindContext(2)->GetName(), "Active Image 1");
    EXPECT_TRUE(Input()->IsCurrentImageSource(1, "5"));
    EXPECT_EQ(Input()->GetContinuousConfig().engineId, 2);
    EXPECT_TRUE(Input()->GetContinuousConfig().transportMatches);
    EXPECT_TRUE(Input()->HasAudioInput());
}

TEST_F(InputFakeCamTest, SingleSourceCameraIsDiscovered)
{
    StartOn("input_single_source.json");
    EXPECT_EQ(ContextNumbers(), (std::vector<int>{0, 1}));
    EXPECT_EQ(Input()->FindContext(1)->GetToken(), "Stream.2");
    EXPECT_TRUE(Input()->GetPTZControls().empty());
    EXPECT_TRUE(Input()->IsAudioInValid());
    EXPECT_FALSE(Input()->IsAudioInEnabled());
    bool readWithoutGroups = false;
    // The space after "action=read" is the end of the URL in the logged request line, so a read
    // that goes on with "&group=" does not match.
    for (const std::string& line : m_cam.Log())
        readWithoutGroups = readWithoutGroups || line.find("/Kalo/element.cgi?action=read ") != std::string::npos;
    EXPECT_TRUE(readWithoutGroups);
}

} // namespace
