// The primary context's event stream and continuous metadata stream: the
// configuration chains, the URL the stream is opened on, what a chunk of
// data does, supervision (late heartbeats, a stale stream, a stream the
// camera ended), retries of missing URLs, and closing.

#include "PrimaryContextTestKit.h"

#include "MetadataDoubles.h"

#include "device/TlsPinStore.h"

#include <algorithm>

using namespace metadatadoubles;
using devicetest::CountLogged;
using devicetest::Logged;

namespace
{

const std::string kStreamMetadata = "Kalo/element.cgi?action=update&Stream.1.Metadata.Enabled=1&"
                                    "Stream.Metadata.1.Motion=1&";
const std::string kDio = "Kalo/element.cgi?action=update&Stream.Metadata.1.DIO=1";

class PrimaryMetadataTest : public primarytest::PrimaryContextTest
{
protected:
    void SetUp() override
    {
        PrimaryContextTest::SetUp();
        InstallStreamChannels(m_streams);
        DeviceEnvironment().analyticsFactory = [this](CDevice*) {
            std::unique_ptr<FakeAnalyticsProtocol> protocol(new FakeAnalyticsProtocol);
            protocol->engines = m_engines;
            m_protocol = protocol.get();
            return std::unique_ptr<IDeviceAnalyticsProtocol>(std::move(protocol));
        };
    }

    // Stream 0 of input 0 ("Stream.1") on a device whose start-up is done;
    // its parsed chunks go to m_handler.
    void MakeMetadata(bool health = true, const std::string& httpConfig = "1", const std::string& host = "127.0.0.1")
    {
        // A context never outlives its device.
        m_primary.reset();
        Make(httpConfig, 1, host, "1");
        Answer(ExplainReply());
        while (Channel() && Channel()->HasRequest())
            Answer("ok=1\r\n");
        if (!health)
            m_device->EnableHealth("[Error 404]\r\n", 14);
        m_sent.clear();
        m_primary.reset(new PrimaryContext(m_device.get(), &m_input, 0, 0, &m_handler));
        m_primary->SetClocks([this]() { return m_now; }, [this]() { return m_wallMs; });
        m_primary->SetToken("Stream.1");
        m_primary->SetCameraStreamNumber(1);
        m_primary->SetName("Input 1");
    }

    // Answers the camera requests in order; each expected URL is checked.
    void Chain(const std::vector<std::pair<std::string, std::string>>& steps)
    {
        for (const auto& step : steps)
            ASSERT_EQ(Reply(step.second), step.first);
    }

    // Starts the chain and answers it up to an opened stream at url.
    void Open(const std::string& cameraUrl = "http://10.9.9.9/Kalo/events.cgi")
    {
        m_primary->StartMetadata(false);
        Chain({{kStreamMetadata + "Stream.Metadata.1.Health=1&Stream.Metadata.1.Transport=HTTP", "OK\r\n"},
               {kDio, "OK\r\n"},
               {"Kalo/element.cgi?action=read&group=Stream.1.Metadata.StreamId", "Stream.1.Metadata.StreamId=1\r\n"},
               {"Kalo/element.cgi?action=read&group=Stream.Metadata.1.URL", "Stream.Metadata.1.URL=" + cameraUrl + "\r\n"}});
        Pump();
    }

    FakeStreamChannel* Stream() const { return m_streams.empty() ? nullptr : m_streams.back(); }
    void Tick() { m_primary->CheckDataTimeout(1700000000, 0); }

    std::vector<FakeStreamChannel*> m_streams; // owned by the context
    std::vector<int> m_engines;
    FakeAnalyticsProtocol* m_protocol = nullptr;
    RecordingHandler m_handler;
};

TEST_F(PrimaryMetadataTest, ChainsByHealthAndHeartbeatSupport)
{
    struct SCase
    {
        const char* name;
        bool health;
        std::vector<std::pair<std::string, std::string>> steps;
        bool heartbeat;
    };
    const std::string url = "Stream.Metadata.1.URL=http://10.9.9.9/ev\r\n";
    const SCase cases[] = {
        {"health monitoring: no heartbeat requests",
         true,
         {{kStreamMetadata + "Stream.Metadata.1.Health=1&Stream.Metadata.1.Transport=HTTP", "OK\r\n"},
          {kDio, "OK\r\n"},
          {"Kalo/element.cgi?action=read&group=Stream.1.Metadata.StreamId", "Stream.1.Metadata.StreamId=2\r\n"},
          {"Kalo/element.cgi?action=read&group=Stream.Metadata.2.URL", "Stream.Metadata.2.URL=http://10.9.9.9/ev\r\n"}},
         false},
        {"error replies proceed; heartbeat off is switched on",
         false,
         {{kStreamMetadata + "Stream.Metadata.1.Transport=HTTP", "[Error 400] refused\r\n"},
          {kDio, "OK\r\n"},
          {"Kalo/element.cgi?action=read&group=Stream.1.Metadata.StreamId", "[Error 404] none\r\n"},
          {"Kalo/element.cgi?action=read&group=Stream.Metadata.1.Heartbeat", "Stream.Metadata.1.Heartbeat=0\r\n"},
          {"Kalo/element.cgi?action=update&Stream.Metadata.1.Heartbeat=1", "OK\r\n"},
          {"Kalo/element.cgi?action=read&group=Stream.Metadata.1.URL", url}},
         true},
        {"heartbeat already on",
         false,
         {{kStreamMetadata + "Stream.Metadata.1.Transport=HTTP", "OK\r\n"},
          {kDio, "OK\r\n"},
          {"Kalo/element.cgi?action=read&group=Stream.1.Metadata.StreamId", "Stream.1.Metadata.StreamId=1\r\n"},
          {"Kalo/element.cgi?action=read&group=Stream.Metadata.1.Heartbeat", "Stream.Metadata.1.Heartbeat=1\r\n"},
          {"Kalo/element.cgi?action=read&group=Stream.Metadata.1.URL", url}},
         true},
        {"heartbeat refused",
         false,
         {{kStreamMetadata + "Stream.Metadata.1.Transport=HTTP", "OK\r\n"},
          {kDio, "OK\r\n"},
          // An id that is no number never reaches a request URL.
          {"Kalo/element.cgi?action=read&group=Stream.1.Metadata.StreamId",
           "Stream.1.Metadata.StreamId=1&Other.Key=1\r\n"},
          {"Kalo/element.cgi?action=read&group=Stream.Metadata.1.Heartbeat", "[Error 404] none\r\n"},
          {"Kalo/element.cgi?action=read&group=Stream.Metadata.1.URL", url}},
         false},
    };
    for (const SCase& c : cases)
    {
        m_streams.clear();
        MakeMetadata(c.health);
        m_primary->StartMetadata(false);
        Chain(c.steps);
        Pump();
        EXPECT_EQ(m_primary->IsHeartbeatEnabled(), c.heartbeat) << c.name;
        ASSERT_NE(Stream(), nullptr) << c.name;
        EXPECT_EQ(Stream()->url, "http://127.0.0.1:1/ev") << c.name;
        EXPECT_FALSE(Channel()->HasRequest()) << c.name;
    }
    EXPECT_TRUE(Logged("25 127.0.0.1: Context Input 1. No metadata stream id found. Assuming 1"));
    EXPECT_TRUE(Logged("50 127.0.0.1: Context Input 1. Configuring metadata stream returned error: [Error 400] "
                       "refused, proceeding"));
    EXPECT_TRUE(Logged("Skipping configuring continuous metadata stream since engine {-1} is not enabled"));
}

TEST_F(PrimaryMetadataTest, StreamUrlOfTheCamera)
{
    struct SCase
    {
        std::string camera;
        std::string opened; // empty: refused
        uint16_t urlPort;
    };
    const SCase cases[] = {
        {"http://10.9.9.9/Kalo/events.cgi?x=1", "http://127.0.0.1:1/Kalo/events.cgi?x=1", 0},
        {"http://user:secret@10.9.9.9:0/e", "http://127.0.0.1:1/e", 0},
        {"http://10.9.9.9:8080/e", "http://127.0.0.1:8080/e", 8080},
        {"HTTPS://cam/e", "https://127.0.0.1:1/e", 0},
        {"rtsp://10.9.9.9/e", "", 0},
        {"http://10.9.9.9:99999/e", "", 0},
        {"no url", "", 0},
    };
    for (const SCase& c : cases)
    {
        m_streams.clear();
        MakeMetadata();
        Open(c.camera);
        if (c.opened.empty())
        {
            EXPECT_TRUE(m_streams.empty()) << c.camera;
            EXPECT_FALSE(m_primary->HasMetadataStream());
            continue;
        }
        ASSERT_EQ(m_streams.size(), 1u) << c.camera;
        EXPECT_EQ(Stream()->url, c.opened);
        EXPECT_EQ(m_device->GetMetadataUrlPort(), c.urlPort) << c.camera;
    }
    EXPECT_FALSE(Logged("secret")) << "a camera URL's login never reaches the log";
}

TEST_F(PrimaryMetadataTest, HttpsModeOpensHttpsWithTheDevicesPin)
{
    // (127.0.0.1 is always plain HTTP: a camera elsewhere.)
    TlsPinStore().Record(1, SDeviceAddress(3, "10.0.0.7", 1), SHttpCredentials("u", "p"), "sha256//pinned");
    MakeMetadata(true, "3", "10.0.0.7");
    ASSERT_EQ(m_device->GetMetadataMode(), 2);
    m_primary->StartMetadata(true);
    Chain({{kStreamMetadata + "Stream.Metadata.1.Health=1&Stream.Metadata.1.Transport=HTTPS", "OK\r\n"},
           {kDio, "OK\r\n"},
           {"Kalo/element.cgi?action=read&group=Stream.1.Metadata.StreamId", "Stream.1.Metadata.StreamId=1\r\n"},
           {"Kalo/element.cgi?action=read&group=Stream.Metadata.1.URL", "Stream.Metadata.1.URL=http://c/e\r\n"}});
    Pump();
    ASSERT_NE(Stream(), nullptr);
    EXPECT_EQ(Stream()->url, "https://10.0.0.7:1/e");
    EXPECT_EQ(Stream()->pin, "sha256//pinned");
}

TEST_F(PrimaryMetadataTest, MissingUrlIsAskedForAgainOnTheRetrySchedule)
{
    MakeMetadata();
    m_primary->StartMetadata(false);
    for (const char* reply : {"OK\r\n", "OK\r\n", "Stream.1.Metadata.StreamId=1\r\n", "nothing=1\r\n"})
        Reply(reply);
    EXPECT_TRUE(Logged("50 127.0.0.1: Context Input 1. No url found for metadata stream Stream.Metadata.1"));
    EXPECT_TRUE(Logged("75 127.0.0.1: Context Input 1. The camera gave no metadata url; trying again in 10 s"));
    m_clock.AdvanceMs(9999);
    Pump();
    EXPECT_FALSE(Channel()->HasRequest());
    m_clock.AdvanceMs(1);
    EXPECT_EQ(Reply("Stream.Metadata.1.URL=http://x/e\r\n"), "Kalo/element.cgi?action=read&group=Stream.Metadata.1.URL");
    Pump();
    EXPECT_TRUE(m_primary->HasMetadataStream());
}

TEST_F(PrimaryMetadataTest, ChunksReachTheInputWithoutAnAnalyticsProcessor)
{
    MakeMetadata();
    Open();
    ASSERT_EQ(m_device->GetAnalyticsProcessor(), nullptr);
    const std::string doc = "<NotificationMessage><Motion/><DIO><Input Value=\"1\"><State Value=\"Closed\"/></Input>"
                            "</DIO></NotificationMessage>\r\n";
    Stream()->Push(doc.substr(0, 30));
    Stream()->Push(doc.substr(30));
    EXPECT_EQ(m_handler.motions, (std::vector<int>{0, 1}));
    EXPECT_EQ(m_handler.inputs, (std::map<int, int>{{1, 2}}));
}

TEST_F(PrimaryMetadataTest, HeartbeatLateAfter121SecondsOnTheMonotonicClock)
{
    MakeMetadata(false);
    m_primary->StartMetadata(false);
    for (const char* reply : {"OK\r\n", "OK\r\n", "Stream.1.Metadata.StreamId=1\r\n",
                                     "Stream.Metadata.1.Heartbeat=1\r\n", "Stream.Metadata.1.URL=http://c/e\r\n"})
        Reply(reply);
    Pump();
    ASSERT_EQ(m_streams.size(), 1u);
    m_now += 120500;
    Tick();
    EXPECT_EQ(m_streams.size(), 1u) << "120.5 s is not late";
    // A heartbeat restarts the count.
    Stream()->Push("<NotificationMessage><Heartbeat/></NotificationMessage>\r\n");
    m_now += 120999;
    Tick();
    EXPECT_EQ(m_streams.size(), 1u);
    m_now += 1;
    Tick();
    ASSERT_EQ(m_streams.size(), 2u) << "121 s is late: the stream is reopened";
    EXPECT_TRUE(Logged("0 Heartbeat latency is 121 seconds for device 127.0.0.1 Input 1"));
    m_now += 120999;
    Tick();
    EXPECT_EQ(m_streams.size(), 2u) << "counted from the late check";
    // A wall-clock step changes nothing.
    m_wallMs += 3600 * 1000;
    Tick();
    EXPECT_EQ(m_streams.size(), 2u);

    // With the camera's health monitoring heartbeats are never late.
    MakeMetadata(true);
    Open();
    m_now += 1000000;
    EXPECT_FALSE(m_primary->IsHeartbeatLate());
}

TEST_F(PrimaryMetadataTest, StaleStreamRestartsOnlyFifteenSecondsAfterTheOpen)
{
    MakeMetadata();
    Open();
    m_input.metadataRestart = true;
    m_now += 14999;
    Tick();
    EXPECT_EQ(m_streams.size(), 1u);
    m_now += 1;
    Tick();
    EXPECT_EQ(m_streams.size(), 2u);
    EXPECT_FALSE(m_input.metadataRestart);
    EXPECT_TRUE(Logged("0 127.0.0.1: Context Input 1. RestartingMetadata"));
}

// The video stream's data time-out also restarts the event stream of a
// camera without health monitoring; with health monitoring only a late
// heartbeat would. A stale stream is restarted first, and only once.
TEST_F(PrimaryMetadataTest, VideoDataTimeOutRestartsTheEventStreamWithoutHealthMonitoring)
{
    struct SCase
    {
        const char* name;
        bool health;
        bool stale;
        size_t streams;
        int restarts;
    } cases[] = {
        {"no health monitoring", false, false, 2, 1},
        {"health monitoring", true, false, 1, 0},
        {"stale and timed out together", false, true, 2, 1},
    };
    for (const SCase& c : cases)
    {
        m_streams.clear();
        MakeMetadata(c.health);
        m_primary->StartMetadata(false);
        std::vector<std::string> replies = {"OK\r\n", "OK\r\n", "Stream.1.Metadata.StreamId=1\r\n"};
        if (!c.health)
            replies.push_back("Stream.Metadata.1.Heartbeat=1\r\n");
        replies.push_back("Stream.Metadata.1.URL=http://c/e\r\n");
        for (const std::string& reply : replies)
            ASSERT_NE(Reply(reply), "") << c.name;
        Pump();
        ASSERT_EQ(m_streams.size(), 1u) << c.name;
        // The stale case: the event stream is due for its restart just when
        // the video times out.
        if (c.stale)
            m_now += PrimaryContext::kStaleAfterOpenMs - Context::kDataTimeoutMs;
        m_primary->ProcessStreamUri({{"Stream.1.URL", "rtsp://c/s"}, {"Stream.1.Transport", "TCP"}});
        CDescriptorSet r, w, e;
        m_primary->FdSet(&r, &w, &e);
        ASSERT_TRUE(m_primary->IsOpen()) << c.name;
        devicetest::Logs().clear();
        m_input.metadataRestart = c.stale;

        m_now += Context::kDataTimeoutMs - 1;
        Tick();
        EXPECT_TRUE(m_primary->IsOpen()) << c.name;
        EXPECT_EQ(m_streams.size(), 1u) << c.name;
        m_now += 1;
        Tick();
        EXPECT_FALSE(m_primary->IsOpen()) << c.name;
        EXPECT_TRUE(Logged("Media open but data timed out")) << c.name;
        EXPECT_EQ(m_streams.size(), c.streams) << c.name;
        EXPECT_EQ(CountLogged("Restarted metadata alerts on device"), c.restarts) << c.name;
        EXPECT_EQ(Logged("RestartingMetadata"), c.stale) << c.name;
    }
}

// Each time the camera answers the event stream's request (not a login
// challenge), the inputs are read again: a change that came before the
// stream reaches the host, and a state the stream reported after the read
// was sent is not overwritten by the read.
TEST_F(PrimaryMetadataTest, EventStreamOpenReadsTheInputsAgain)
{
    const std::string dio = "Kalo/element.cgi?action=explain&group=DIO.Input";
    const std::string closed = "DIO.Input.Count=1\r\nDIO.Input.1.Enabled=1\r\nDIO.Input.1.NormalState=Open\r\n"
                               "DIO.Input.1.Status=Closed\r\n";
    const std::string alarm = "<Trigger><Input Number=\"0\" Alarm=\"1\"";
    MakeMetadata();
    Open();
    devicetest::Events().clear();
    Stream()->Respond({"HTTP/1.1 401 Unauthorized\r\n", "WWW-Authenticate: Digest realm=\"c\"\r\n"});
    Pump();
    EXPECT_FALSE(Channel()->HasRequest());
    Stream()->Respond({"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n"});
    ASSERT_EQ(Reply(closed), dio);
    EXPECT_EQ(CountEvents(alarm), 1) << "the input closed before the stream opened";
    EXPECT_EQ(m_device->GetDio().Inputs().at(1).m_currentState, kalo3::dio::TriggerClosed);

    // The stream opens again; it reports the input open while the read is
    // on its way, and the read's older Closed does not undo that.
    Stream()->Respond({"HTTP/1.1 200 OK\r\n"});
    Pump();
    ASSERT_EQ(Current(), dio);
    m_device->OnInputStates({{1, kalo3::dio::TriggerOpen}});
    EXPECT_EQ(CountEvents("<Trigger><Input Number=\"0\" Alarm=\"0\""), 1);
    ASSERT_EQ(Reply(closed), dio);
    EXPECT_EQ(m_device->GetDio().Inputs().at(1).m_currentState, kalo3::dio::TriggerOpen);
    EXPECT_EQ(CountEvents(alarm), 1);
}

// A camera whose reply said it has no inputs is not asked for them again
// when its event stream opens (a camera without inputs may refuse the
// group).
TEST_F(PrimaryMetadataTest, EventStreamOpenOfACameraWithoutInputsReadsNothing)
{
    MakeMetadata();
    EXPECT_FALSE(m_device->GetDio().HasNoInputs()) << "the identity reply named no input count";
    m_device->GetDio().ReadInputTriggers({{"DIO.Input.Count", "0"}});
    ASSERT_TRUE(m_device->GetDio().HasNoInputs());
    Open();
    Stream()->Respond({"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n"});
    Pump();
    EXPECT_FALSE(Channel()->HasRequest());
}

TEST_F(PrimaryMetadataTest, StreamEndedByTheCameraIsReopenedAfterOneSecond)
{
    MakeMetadata();
    Open();
    ASSERT_EQ(Stream()->starts, 1);
    Stream()->End();
    EXPECT_EQ(m_streams.size(), 1u);
    m_clock.AdvanceMs(PrimaryContext::kReopenAfterEndMs);
    Pump();
    ASSERT_EQ(m_streams.size(), 2u);
    EXPECT_EQ(Stream()->starts, 1);
    EXPECT_TRUE(Stream()->Open());
}

TEST_F(PrimaryMetadataTest, CloseForgetsTheStreamsAndRestartDoesNothing)
{
    MakeMetadata();
    Open();
    Stream()->End();
    m_primary->CloseMetadata();
    EXPECT_FALSE(m_primary->HasMetadataStream());
    EXPECT_EQ(m_primary->MetadataUrl(), "");
    EXPECT_EQ(m_primary->MetadataStreamId(), "");
    m_primary->RestartMetadata();
    m_clock.AdvanceMs(60000);
    Pump();
    EXPECT_EQ(m_streams.size(), 1u) << "neither the restart nor the pending reopen opens a stream";
    EXPECT_TRUE(Logged("0 Closed metadata on device 127.0.0.1 Input 1"));
}

TEST_F(PrimaryMetadataTest, ChainWaitsForTheStreamGroupOfTheInput)
{
    MakeMetadata();
    m_primary->SetToken("");
    m_primary->StartMetadata(false);
    Pump();
    EXPECT_FALSE(Channel()->HasRequest()) << "no key without the stream group";
    EXPECT_TRUE(Logged("The camera stream of the input is not known yet"));
    Tick();
    EXPECT_FALSE(Channel()->HasRequest());
    m_primary->SetToken("Stream.2");
    Tick();
    EXPECT_EQ(Current(), "Kalo/element.cgi?action=update&Stream.2.Metadata.Enabled=1&Stream.Metadata.1.Motion=1&"
                         "Stream.Metadata.1.Health=1&Stream.Metadata.1.Transport=HTTP");
}

TEST_F(PrimaryMetadataTest, ContinuousChainForAnEnabledEngine)
{
    m_engines = {3};
    MakeMetadata();
    // The processor exists: the continuous stream's data is read.
    m_device->SetDeviceRuleList({}, nullptr);
    m_primary->SetContinuousMetadataConfig(SContinuousMetadataConfig(false, 3, false, ""));
    m_primary->StartMetadata(false);
    const std::string group = "Stream.Metadata.5";
    EXPECT_EQ(Reply("OK\r\n"), kStreamMetadata + "Stream.Metadata.1.Health=1&Stream.Metadata.1.Transport=HTTP");
    // The camera answers with an URL of the other scheme: the transport
    // update goes right after, then the URL is read again.
    EXPECT_EQ(Reply(group + ".Metadata=1\r\n" + group + ".Transport=HTTP\r\n" + group + ".URL=https://c/cont\r\n"),
              "Kalo/element.cgi?action=update&" + group + ".AnalyticsEngine.3.Metadata=1&" + group +
                  ".Transport=HTTP");
    EXPECT_EQ(Reply(group + ".Transport=HTTP\r\n" + group + ".URL=http://c/cont\r\n"),
              "Kalo/element.cgi?action=read&group=" + group + ".URL");
    Pump();
    ASSERT_TRUE(m_primary->HasContinuousStream());
    ASSERT_EQ(m_streams.size(), 1u);
    EXPECT_EQ(Stream()->url, "http://127.0.0.1:1/cont");
    Stream()->Push("<?xml version=\"1.0\"?><MetadataDescription><InputStream Id=\"s1\"/></MetadataDescription>\r\n");
    EXPECT_EQ(m_primary->GetStreamDescriptions().size(), 1u);

    // A camera that keeps the wrong scheme is asked on the retry schedule.
    MakeMetadata();
    m_primary->SetContinuousMetadataConfig(SContinuousMetadataConfig(true, 3, true, "https://c/cont"));
    m_primary->StartMetadata(false);
    const std::string read = "Kalo/element.cgi?action=read&group=" + group + ".URL";
    for (int i = 0; i < 10 && Current() != read; ++i)
        Reply("OK\r\n");
    EXPECT_EQ(Reply(group + ".Transport=HTTP\r\n" + group + ".URL=https://c/cont\r\n"), read);
    EXPECT_TRUE(Logged("The continuous metadata url has the wrong scheme; trying again in 10 s"));
    EXPECT_FALSE(m_primary->HasContinuousStream());
}

TEST_F(PrimaryMetadataTest, ContinuousErrorReplyIsRetried)
{
    m_engines = {3};
    MakeMetadata();
    m_primary->SetContinuousMetadataConfig(SContinuousMetadataConfig(false, 3, false, ""));
    m_primary->StartMetadata(false);
    Reply("OK\r\n");
    Reply("[Error 500] busy\r\n");
    EXPECT_TRUE(Logged("Configuring continuous metadata returned error: [Error 500] busy, proceeding"));
    EXPECT_TRUE(Logged("75 127.0.0.1: Context Input 1. The continuous metadata stream is not configured; trying "
                       "again in 10 s"));
    // The rest of the event-stream chain goes on meanwhile.
    EXPECT_EQ(Current(), kDio);
}

} // namespace

TEST_F(PrimaryMetadataTest, CarryOverOverflowOnEveryChunkIsLoggedBoundedWithTheLinesHeldBack)
{
    MakeMetadata();
    int64_t now = 1000;
    m_primary->SetMetadataLogClock([&now]() { return now; });
    Open();
    ASSERT_NE(Stream(), nullptr);
    // Documents that never close: once the carry-over store is full, every
    // chunk overflows it again.
    const std::string chunk = "<NotificationMessage>" + std::string(8192, 'x');
    for (int i = 0; i < 400; ++i)
        Stream()->Push(chunk);
    const long overflows = std::count(m_handler.results.begin(), m_handler.results.end(), 7);
    ASSERT_GT(overflows, 300);
    const std::string line = "50 Metadata deserialization returned code 7 for device 127.0.0.1 Input 1";
    EXPECT_EQ(CountLogged(line), 1);
    EXPECT_EQ(CountLogged("held back"), 0);

    // Five minutes on, the next line reports what was held back.
    now += 5 * 60000;
    Stream()->Push(chunk);
    ASSERT_EQ(m_handler.results.back(), 7);
    EXPECT_EQ(CountLogged(line), 2);
    EXPECT_TRUE(Logged("50 Metadata: " + std::to_string(overflows - 1) +
                       " lines of code 7 were held back since the previous one for device 127.0.0.1 Input 1"));
}
