// The description the manager sends, put together from kept device parts,
// against the whole document printed afresh at the moment of sending, with
// real camera devices going through what changes them: start-up replies
// (canned camera API), streams starting and playing from loopback RTSP
// servers, a stream turned off by the host, a stream whose server goes away.
// Every description sent, and the stored file, must be byte for byte the
// fresh print; and kept parts must be what most of them were made of.

#include "ManagerTestKit.h"

#include "device/CDevice.h"
#include "device/CInput.h"
#include "device/DeviceEnvironment.h"
#include "live/LiveTestSupport.h"
#include "media/rtsp/RtspTestPeer.h"
#include "plugin/DescriptionDocuments.h"
#include "plugin/XmlFileStore.h"
#include "support/CannedCamera.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "foundation/util/DescriptorSet.h"

#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr int kCameras = 3;

const char kSdp[] = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                    "a=rtpmap:96 H264/90000\r\na=control:track1\r\n";

// Camera devices; the RTSP servers are the plug-in's own descriptors, so
// that the manager's select() drives them too.
class CCameraPlugin : public c3test::CTestPlugin
{
public:
    ipDevice* CreateDevice(uint32_t number) override { return new CDevice(number, nullptr); }
    int FdSet(CDescriptorSet* read, CDescriptorSet*, CDescriptorSet*) override
    {
        int highest = -1;
        for (rtsptest::CRtspTestPeer* peer : peers)
            highest = std::max(highest, peer->FdSet(read));
        return highest;
    }
    bool Perform(const CDescriptorSet* read, const CDescriptorSet*, const CDescriptorSet*) override
    {
        for (rtsptest::CRtspTestPeer* peer : peers)
            peer->Process(read);
        return false;
    }
    int Select(int nfds, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, uint32_t) override
    {
        timeval wait{0, 2000};
        return SelectDescriptors(nfds, read, write, except, &wait);
    }
    std::vector<rtsptest::CRtspTestPeer*> peers;
};

struct SCheck
{
    ipManager* manager = nullptr;
    ipPluginInstance* plugin = nullptr;
    std::string file;
    int descriptions = 0;
    // Descriptions of all cameras that were made by building one part.
    int oneBuiltOfAll = 0;
    std::vector<std::string> mismatches;
};

SCheck g_check;

// At the moment of sending: the whole document printed afresh.
extern "C" void CompareDescription(SHostRecord* record, int)
{
    if (record == nullptr || record->m_command != HostCommandDescriptionDocument || g_check.manager == nullptr)
        return;
    const std::string sent(static_cast<const char*>(record->m_data), record->m_length);
    if (sent.find("<Modules>") != std::string::npos)
        return; // the announcement
    ++g_check.descriptions;
    std::vector<ipDevice*> table(255, nullptr);
    for (uint32_t n = 1; n <= 255; ++n)
        table[n - 1] = g_check.manager->GetDevice(n);
    if (g_check.manager->GetDeviceCount() == kCameras && g_check.manager->GetDescriptionParts().LastBuilt() == 1)
        ++g_check.oneBuiltOfAll;
    TiXmlDocument whole;
    BuildDevicesDocument(whole, *g_check.plugin, table.data(), table.size());
    std::string fresh;
    fresh << whole;
    if (sent != fresh)
        g_check.mismatches.push_back("sent #" + std::to_string(g_check.descriptions) + ":\n" + sent + "\nfresh:\n" +
                                     fresh);
    const std::string stored = c3test::ReadWholeFile(g_check.file);
    if (stored != PrintXmlFileText(whole))
        g_check.mismatches.push_back("file at #" + std::to_string(g_check.descriptions));
}

class DescriptionCache : public ::testing::Test
{
protected:
    void SetUp() override
    {
        plugin.m_configFile = dir.File("corvane3.xml");
        // One server per camera, and one more for camera 1's second stream.
        for (int i = 0; i <= kCameras; ++i)
        {
            peers.emplace_back(new rtsptest::CRtspTestPeer());
            peers.back()->SetSdp(kSdp);
            plugin.peers.push_back(peers.back().get());
        }
        SDeviceEnvironment& env = DeviceEnvironment();
        env = SDeviceEnvironment();
        env.executor = &executor;
        env.inputFactory = &CInput::Create;
        env.pinStorePath = dir.File("pins.xml");
        env.channelFactory = [this](const SHttpCredentials& credentials) {
            // The user name tells the cameras apart: "cam<k>".
            const int k = credentials.username.size() > 3 ? credentials.username[3] - '1' : 0;
            cannedcamera::SCameraSetup camera;
            camera.executor = &executor;
            camera.rtspUrl1 = peers[static_cast<std::size_t>(k)]->Url("live/1");
            camera.rtspUrl2 = peers[kCameras]->Url("live/2");
            return cannedcamera::CreateCannedChannel(camera);
        };
        SManagerServices services;
        services.m_plugin = &plugin;
        services.m_executor = &executor;
        services.m_createRequestExecutor = []() -> std::unique_ptr<ipcam::IHttpRequestExecutor> {
            return std::unique_ptr<ipcam::IHttpRequestExecutor>(new c3test::CFakeRequestExecutor());
        };
        services.m_idleWaitMs = [](uint32_t) {};
        manager.reset(new ipManager(services));
        g_check = SCheck();
        g_check.manager = manager.get();
        g_check.plugin = &plugin;
        g_check.file = plugin.m_configFile;
        SetLogSink(nullptr);
        SetHostCallback(&CompareDescription);
        manager->Start();
    }
    void TearDown() override
    {
        SetHostCallback(nullptr);
        g_check = SCheck();
        manager.reset();
        DeviceEnvironment() = SDeviceEnvironment();
    }
    // Cameras 1..count, camera 2's stream 0 on or off; camera 1 also plays
    // its second stream (a context without requests of its own on connect).
    std::string Devices(int count, bool stream0On)
    {
        const std::string second = "<Context Number=\"1\"><Video><Input Number=\"0\" Name=\"Second\"/></Video>"
                                   "<Codec><Encoder Number=\"0\"><Channel Number=\"0\" Enabled=\"1\"/></Encoder>"
                                   "</Codec></Context>";
        std::string xml = "<Orvedo Delta=\"1\"><Devices ID=\"4587520\">";
        for (int n = 1; n <= count; ++n)
            xml += "<Device Number=\"" + std::to_string(n) +
                   "\" Enabled=\"1\" ipAddress=\"127.0.0.1\" Port=\"80\" username=\"cam" + std::to_string(n) +
                   "\" password=\"secret\" HttpConfig=\"1\"><Video Inputs=\"1\"><Input Number=\"0\" Name=\"Live " +
                   std::to_string(n) + "\"/></Video><Codec><Encoder Number=\"0\"><Channel Number=\"0\" Enabled=\"" +
                   (stream0On || n != 2 ? "1" : "0") + "\"/></Encoder></Codec>" + (n == 1 ? second : "") + "</Device>";
        return xml + "</Devices></Orvedo>";
    }
    void Configure(const std::string& xml)
    {
        TiXmlDocument document;
        document.Parse(xml.c_str());
        manager->ApplyConfig(document, false);
    }
    bool Passes(const std::function<bool()>& done, int passes = 3000)
    {
        for (int i = 0; i < passes && !done(); ++i)
            manager->PollOnce();
        return done();
    }
    void KeyFrame(rtsptest::CRtspTestPeer& peer, uint16_t sequence)
    {
        livetest::SRtpSpec spec;
        spec.pt = 96;
        spec.seq = sequence;
        spec.ts = 3600u * sequence;
        spec.marker = true;
        spec.payload = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
        peer.SendInterleaved(0, livetest::BuildRtp(spec));
    }
    int Playing() const
    {
        int n = 0;
        for (const auto& peer : peers)
            n += peer->Count("PLAY") >= 1 ? 1 : 0;
        return n;
    }

    c3test::CTempDir dir;
    CCameraPlugin plugin;
    ipcam::CDelayedExecutor executor;
    std::vector<std::unique_ptr<rtsptest::CRtspTestPeer>> peers;
    std::unique_ptr<ipManager> manager;
};

TEST_F(DescriptionCache, SentDescriptionsEqualTheWholeDocumentPrintedAfresh)
{
    // The cameras come one after the other, each set up and playing
    // before the next is configured.
    for (int count = 1; count <= kCameras; ++count)
    {
        Configure(Devices(count, true));
        ASSERT_TRUE(Passes([this, count] { return Playing() >= count + 1; })) << count;
        Passes([] { return false; }, 50);
    }
    // Frames: the streams connect ("Running" in their Codec elements), the
    // second stream of camera 1 last, with nothing else happening on camera
    // 1 then; camera 3's stream closing then sends the description.
    for (std::size_t k : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(kCameras)})
    {
        for (uint16_t seq = 1; seq <= 3; ++seq)
            KeyFrame(*peers[k], seq);
        Passes([] { return false; }, 100);
        // A stream's connection sends no description of its own: the host
        // asks for one (message 4).
        manager->SendDevices();
    }
    const int afterStart = g_check.descriptions;

    // Camera 3's server goes away: its stream closes.
    peers[2]->CloseConnection();
    Passes([] { return false; }, 300);
    manager->SendDevices();
    // The host turns camera 2's stream off.
    Configure(Devices(kCameras, false));
    Passes([] { return false; }, 200);

    EXPECT_GT(g_check.descriptions, afterStart);
    for (const std::string& m : g_check.mismatches)
        ADD_FAILURE() << m;
    EXPECT_TRUE(g_check.mismatches.empty());
    // Parts were kept: a change of one camera built only its part.
    const CDescriptionParts& parts = manager->GetDescriptionParts();
    EXPECT_LT(parts.TotalBuilt(), parts.TotalParts());
    EXPECT_GE(g_check.oneBuiltOfAll, kCameras);
}

} // namespace
