// Connection state of a camera device: status events of the request
// stream, the metadata streams' connection events, metadata restarts and
// the failed request stream.

#include "DeviceTestKit.h"

#include "device/TlsPinStore.h"

#include <algorithm>
#include <fstream>
#include <iterator>

using namespace devicetest;

namespace
{

// Moves the clock on in 1 s steps until the next request is in flight.
bool AdvanceUntilRequest(ipcam::CManualClockExecutor& clock, DeviceTest* test, FakeHttpChannel* channel)
{
    (void)test;
    for (int i = 0; i < 700 && !channel->HasRequest(); ++i)
    {
        clock.AdvanceMs(1000);
        clock.RunPosted();
        clock.RunAllDue();
        clock.RunPosted();
    }
    return channel->HasRequest();
}

int CountEvents(const std::string& part)
{
    return static_cast<int>(std::count_if(Events().begin(), Events().end(),
                                          [&](const std::string& e) { return e.find(part) != std::string::npos; }));
}

TEST_F(DeviceTest, UnreachableCameraReportsOnceAndReconnects)
{
    Make("1", 0);
    EXPECT_EQ(FailCurrent(7).find("Kalo/element.cgi?action=explain"), 0u);
    EXPECT_EQ(CountEvents("Status=\"2\""), 1);
    // The identity request is retried on the schedule; the same failure
    // sends nothing more.
    ASSERT_TRUE(AdvanceUntilRequest(m_clock, this, Channel()));
    EXPECT_EQ(FailCurrent(7).find("Kalo/element.cgi?action=explain"), 0u);
    EXPECT_EQ(CountEvents("Status=\"2\""), 1);
    EXPECT_EQ(CountLogged("cam1 Network error 7 from request Kalo/element.cgi"), 2);

    ASSERT_TRUE(AdvanceUntilRequest(m_clock, this, Channel()));
    Answer(ExplainReply());
    EXPECT_TRUE(Logged("25 cam1 Connected using http."));
    EXPECT_EQ(CountEvents("HttpStatus=\"1\""), 1);

    // A second outage after the recovery is reported like the first.
    FailCurrent(7);
    EXPECT_EQ(CountEvents("Status=\"2\""), 2);
}

// A camera that refuses every connection: the start-up request's attempts,
// in seconds after the first, follow the steps the device logs.
TEST_F(DeviceTest, RetryScheduleOfAnUnreachableCamera)
{
    struct SRun
    {
        int count;
        int gap;
    };
    struct SCase
    {
        int seconds;
        const char* log;
        std::vector<SRun> runs; // attempts after the first: count at gap s
    } cases[] = {
        // The default: 10 s for two minutes, 30 s until five, then 300 s.
        {300, "user 300 interval 1 is 120, 10 interval 2 is 300, 30 interval 3 is 0, 300.", {{12, 10}, {6, 30}, {3, 300}}},
        {5, "user 5 interval 1 is 120, 10 interval 2 is 300, 30 interval 3 is 0, 300.", {{12, 10}, {6, 30}, {3, 300}}},
        {30, "user 30 interval 1 is 120, 30 interval 2 is 300, 30 interval 3 is 0, 300.", {{10, 30}, {3, 300}}},
        {600, "user 600 interval 1 is 120, 600 interval 2 is 300, 600 interval 3 is 0, 600.", {{2, 600}}},
    };
    for (const auto& c : cases)
    {
        Logs().clear();
        m_plugin.secondsPerConnect = c.seconds;
        Make("1", 0);
        EXPECT_TRUE(Logged(std::string("25 cam1: Retry intervals - ") + c.log)) << c.seconds;
        std::vector<int64_t> expected{0};
        for (const SRun& run : c.runs)
            for (int k = 0; k < run.count; ++k)
                expected.push_back(expected.back() + run.gap);

        std::vector<int64_t> attempts;
        ASSERT_FALSE(Current().empty()) << c.seconds;
        const int64_t first = m_clock.Now();
        while (attempts.size() < expected.size())
        {
            ASSERT_TRUE(Channel()->HasRequest()) << c.seconds << " after " << attempts.size() << " attempts";
            attempts.push_back((m_clock.Now() - first) / 1000000000);
            FailCurrent(7);
            // Straight to the next due task: nothing else may send meanwhile.
            int64_t due = 0;
            while (!Channel()->HasRequest() && m_clock.GetNextDueTime(due))
            {
                m_clock.SetNow(std::max(due, m_clock.Now()));
                Pump();
            }
        }
        EXPECT_EQ(attempts, expected) << c.seconds;
    }
}

TEST_F(DeviceTest, HttpErrorStatusKeepsConnection)
{
    Make("1", 0);
    Answer(ExplainReply());
    FailCurrent(401);
    EXPECT_EQ(CountEvents("Status=\"401\""), 1);
    m_clock.AdvanceMs(1000);
    Pump();
    // Skipped (skipOnError 1): the next request goes on, still connected.
    Answer("x=1\r\n");
    EXPECT_EQ(CountLogged("Connected using"), 1);
}

TEST_F(DeviceTest, HttpsFirstIdentityNetworkErrorClosesMetadata)
{
    Make("2", 2);
    Current();
    EXPECT_EQ(Channel()->CurrentUrl().rfind("https://cam1/", 0), 0u) << Channel()->CurrentUrl();
    FailCurrent(28);
    EXPECT_EQ(std::count(m_calls.begin(), m_calls.end(), "0 CloseMetadata"), 1);
    EXPECT_EQ(std::count(m_calls.begin(), m_calls.end(), "1 CloseMetadata"), 1);
    EXPECT_EQ(CountLogged("cam1 Network error 28 in the request stream using https, cgi: Kalo/element.cgi?action=explain"), 2);
    // The channel tries plain HTTP next.
    Current();
    EXPECT_EQ(Channel()->CurrentUrl().rfind("http://cam1/", 0), 0u) << Channel()->CurrentUrl();
}

TEST_F(DeviceTest, MetadataStreamReports)
{
    Make("1", 2);
    Answer(ExplainReply());
    ASSERT_EQ(m_device->GetMetadataMode(), 1);
    Events().clear();
    m_device->OnChannelAlive(1, "http://cam1/meta");
    m_device->OnChannelAlive(1, "http://cam1/meta");
    EXPECT_EQ(CountEvents("Connected=\"1\""), 1);

    // code 94 marks every input for a metadata restart.
    m_calls.clear();
    m_device->OnChannelError(1, "http://cam1/meta", true, 94, "", 0);
    EXPECT_EQ(CountEvents("Connected=\"0\""), 1);
    EXPECT_EQ(m_calls, (std::vector<std::string>{"0 MetadataRestart", "1 MetadataRestart"}));
    EXPECT_TRUE(Logged("75 cam1 Network error 94 in the metadata stream using scheme http"));
    m_device->OnChannelError(1, "http://cam1/meta", true, 7, "", 0);
    EXPECT_EQ(CountEvents("Connected=\"0\""), 1);
    EXPECT_TRUE(Logged("25 cam1 Network error 7 in the metadata stream using scheme http"));
    // The other stream's next chunk reports the connection again.
    m_device->OnChannelAlive(1, "http://cam1/meta2");
    EXPECT_EQ(CountEvents("Connected=\"1\""), 2);
    m_device->OnChannelClosed();
    EXPECT_EQ(CountEvents("Connected=\"0\""), 2);
}

TEST_F(DeviceTest, MetadataRestartNeedsMetadataMode)
{
    Make("1", 1);
    Answer("Stream.Metadata.Count=0\r\n");
    m_calls.clear();
    m_device->OnChannelError(1, "u", true, 94, "", 0);
    EXPECT_TRUE(m_calls.empty());
}

TEST_F(DeviceTest, FailedRequestStreamDropsEverything)
{
    Make("3", 1);
    Answer("Stream.Metadata.Count=1\r\nStream.Metadata.1.Transport.Valid=[HTTP]\r\n");
    ASSERT_TRUE(m_device->IsRequestStreamFailed());
    m_device->QueueRequest("X", "Kalo/x", ipcam::ReplyHandler(), 1);
    EXPECT_FALSE(m_device->HasActiveRequests());
    Events().clear();
    m_device->OnChannelAlive(2, "https://cam1/meta");
    EXPECT_EQ(CountEvents("Connected=\"0\""), 1);
    // A restart (new password) leaves the failed state.
    Apply("<Device password=\"other\"/>", false);
    EXPECT_FALSE(m_device->IsRequestStreamFailed());
    EXPECT_TRUE(m_device->HasActiveRequests());
}

} // namespace

namespace
{

TEST_F(DeviceTest, PinnedDeviceNeverFallsBackToHttp)
{
    TlsPinStore().Record(1, SDeviceAddress(2, "cam1", 80), SHttpCredentials("u", "p"), "sha256//pinned");
    Make("2", 0);
    Current();
    EXPECT_EQ(Channel()->pin, "sha256//pinned");
    EXPECT_EQ(Channel()->CurrentUrl().rfind("https://cam1:443/", 0), 0u) << Channel()->CurrentUrl();
    FailCurrent(7);
    ASSERT_TRUE(AdvanceUntilRequest(m_clock, this, Channel()));
    EXPECT_EQ(Channel()->CurrentUrl().rfind("https://", 0), 0u) << Channel()->CurrentUrl();

    // Without a pin the same failure switches to plain HTTP.
    TlsPinStore().Forget(1);
    Make("2", 0);
    FailCurrent(7);
    Current();
    EXPECT_EQ(Channel()->CurrentUrl().rfind("http://cam1/", 0), 0u) << Channel()->CurrentUrl();
}

TEST_F(DeviceTest, PinStoreForgetsOnChange)
{
    const SDeviceAddress address(3, "cam1", 443);
    TlsPinStore().Record(4, address, SHttpCredentials("u", "p"), "sha256//k");
    EXPECT_EQ(TlsPinStore().Find(4, address, SHttpCredentials("u", "p")), "sha256//k");
    // Read back from the file by a fresh store.
    CTlsPinStore reread(m_pinFile);
    EXPECT_EQ(reread.Find(4, address, SHttpCredentials("u", "p")), "sha256//k");
    EXPECT_EQ(reread.Find(4, address, SHttpCredentials("u", "q")), "");
    EXPECT_EQ(reread.Find(4, address, SHttpCredentials("u", "p")), "");
    std::ifstream in(m_pinFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("\"p\""), std::string::npos); // no password in the store
    EXPECT_EQ(PublicKeyPinFromPem("not a certificate"), "");
    ForgetDevicePin(4);
}

} // namespace

namespace
{

TEST_F(DeviceTest, ConfigModeBits)
{
    m_device.reset(new CDevice(1, nullptr));
    m_device->ConfigMode = kConfigModeHostCreated;
    Apply("<Device Enabled=\"1\" ipAddress=\"cam1\" HttpConfig=\"3\"/>");
    EXPECT_EQ(m_device->ConfigMode, 6u);
    Answer("Stream.Metadata.Count=1\r\nSecurity.VideoOverHTTPS=0\r\n");
    EXPECT_TRUE(m_device->IsRequestStreamFailed());
    EXPECT_EQ(m_device->ConfigMode, 4u);
}

TEST_F(DeviceTest, LabelledReplyHandlers)
{
    Make("1", 0);
    struct SCase
    {
        const char* reply;
        bool set; // SetParameter (else CheckResponse)
        const char* log; // "" : nothing at level 50
    } cases[] = {
        {"a=1\r\n", false, ""},
        {"[Error 12] bad\r\nx[Error 13]\r\n", false, "50 cam1: Got the error '[Error 12] bad' in response to command L."},
        {"[Error 400]: Stream.Protocol: refused\r\n", true, "50 cam1: Error trying to set parameter L :  Stream.Protocol"},
        {"[Error 401]: nope\r\n", true, ""},
    };
    for (const auto& c : cases)
    {
        Logs().clear();
        const unsigned len = static_cast<unsigned>(std::string(c.reply).size() + 1);
        EXPECT_FALSE(c.set ? m_device->SetParameter(c.reply, len, "L") : m_device->CheckResponse(c.reply, len, "L"));
        if (*c.log)
        {
            EXPECT_TRUE(Logged(c.log)) << c.reply;
        }
        else
        {
            EXPECT_FALSE(Logged("50 cam1:")) << c.reply;
        }
    }
}

} // namespace
