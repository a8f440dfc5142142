// Start-up of a camera device against a scripted request channel: the order
// of the start-up list, identity, metadata connection choice, time, NTP and
// health, and the request lists' rules.

#include "DeviceTestKit.h"

#include <boost/bind/bind.hpp>

#include <stdexcept>

using namespace devicetest;

namespace
{

// Walks the whole start-up with two inputs. Answer returns the URL of the request it replies to,
// so the collected strings are the order in which the device sent them.
TEST_F(DeviceTest, StartupSequenceInOrder)
{
    Make("1", 2);
    EXPECT_TRUE(m_device->IsStartupMode());
    EXPECT_EQ(Current(), "Kalo/element.cgi?action=explain&group=DIO&group=Network&group=System&group=Security"
                         "&group=Stream.Metadata");
    // The port stays in the URL even where it is the default of the scheme.
    EXPECT_EQ(Channel()->CurrentUrl().rfind("http://cam1:80/", 0), 0u) << Channel()->CurrentUrl();
    EXPECT_TRUE(Logged("25 cam1: Retry intervals - user 300 interval 1 is 120, 10 interval 2 is 300, 30 interval 3 is 0, 300."));

    std::vector<std::string> order;
    // The first three replies are chosen for what they cause: health switched off leads to the
    // health update, NTP switched off to the NTP update. The requests after them take a plain
    // reply.
    order.push_back(Answer(ExplainReply()));
    order.push_back(Answer("Health.Enabled=0\r\n"));
    order.push_back(Answer("Time.NTP.Enabled=0\r\n"));
    while (Channel()->HasRequest())
        order.push_back(Answer("ok=1\r\n"));
    // The health and NTP updates follow from the second and third reply, yet go out after the
    // stream and audio requests of both inputs.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "Kalo/element.cgi?action=explain&group=DIO&group=Network&group=System&group=Security&group=Stream.Metadata",
                         "Kalo/element.cgi?action=explain&group=Health",
                         "Kalo/element.cgi?action=read&group=Time",
                         "Kalo/streams?input=0",
                         "Kalo/audio?input=0",
                         "Kalo/streams?input=1",
                         "Kalo/audio?input=1",
                         "Kalo/element.cgi?action=update&Health.Enabled=1&Health.Period=60",
                         "Kalo/element.cgi?action=update&Time.NTP.Server=10.1.2.3&Time.NTP.Enabled=1",
                     }));
    EXPECT_FALSE(m_device->IsStartupMode());
    EXPECT_FALSE(m_device->HasActiveRequests());
    EXPECT_EQ(m_device->GetModel(), "CamModel X1");
    EXPECT_EQ(m_device->GetFirmware(), "2.4.1");
    EXPECT_EQ(m_device->GetSerial(), "00:11:22:33:44:55");
    EXPECT_EQ(m_device->GetMetadataMode(), 1);
    EXPECT_TRUE(m_device->IsHealthSupported());
    EXPECT_TRUE(Logged("25 cam1: Camera sent back model CamModel X1, firmware 2.4.1, mac address 00:11:22:33:44:55"));
    // Both inputs start their metadata streams once the list is done.
    int starts = 0;
    // The text also matches "StartMetadata https", so starts are counted whatever their scheme.
    for (const auto& call : m_calls)
        starts += call.find("StartMetadata http") != std::string::npos;
    EXPECT_EQ(starts, 2);
    const std::string xml = Build();
    EXPECT_NE(xml.find("Name=\"CamModel X1\" Serial=\"00:11:22:33:44:55\" Firmware=\"2.4.1\""), std::string::npos) << xml;
}

// Each step's gap is the larger of its default (10, 30, 300) and the setting. For 45 that gives
// 45, 45 and 300; for 5 the defaults stay. The setting 300 is the exception: it gives the
// defaults, not 300 throughout.
TEST_F(DeviceTest, RetryStepsFollowSecondsPerConnect)
{
    struct SCase
    {
        int seconds;
        // Pairs of an end time and a gap, both in seconds: {120, 10} means every 10 s until 120 s
        // have passed. An end of 0 marks the last step, which goes on without limit.
        ipcam::SRetrySchedule::Steps steps;
    } cases[] = {
        {300, {{120, 10}, {300, 30}, {0, 300}}},
        {45, {{120, 45}, {300, 45}, {0, 300}}},
        {600, {{120, 600}, {300, 600}, {0, 600}}},
        {5, {{120, 10}, {300, 30}, {0, 300}}},
        {9, {{120, 10}, {300, 30}, {0, 300}}},
        {10, {{120, 10}, {300, 30}, {0, 300}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceRetrySteps(c.seconds), c.steps) << c.seconds;
}

// Setting "1" takes HTTP, "2" prefers HTTPS but falls back to HTTP, and "3" accepts nothing but
// HTTPS. Security.VideoOverHTTPS=0 outweighs an HTTPS entry in the transport list, while a value
// such as "x" decides nothing and leaves the choice to that list.
TEST_F(DeviceTest, MetadataConnectionChoice)
{
    struct SCase
    {
        const char* httpConfig;
        const char* reply;
        // 0 is no metadata, 1 is HTTP and 2 is HTTPS.
        int mode;
        // False where the camera can't meet the setting and the request stream is given up. A
        // camera without metadata is no failure: its mode is 0 and ok stays true.
        bool ok;
        const char* log;
    } cases[] = {
        {"1", "Stream.Metadata.Count=0\r\n", 0, true, "camera does not support metadata, plugin security mode Unknown"},
        {"1", "Stream.Metadata.Count=2\r\n", 1, true, "plugin security mode Standard"},
        {"2", "Stream.Metadata.Count=0\r\n", 0, true, "The requested connection 2, camera does not support metadata"},
        {"2", "Stream.Metadata.Count=1\r\nSecurity.VideoOverHTTPS=1\r\n", 2, true, "plugin security mode Enhanced"},
        {"2", "Stream.Metadata.Count=1\r\nSecurity.VideoOverHTTPS=0\r\n", 1, true, "will use HTTP for metadata"},
        {"2", "Stream.Metadata.Count=1\r\nStream.Metadata.1.Transport.Valid=HTTP|HTTPS\r\n", 2, true, "Enhanced"},
        {"2", "Stream.Metadata.Count=1\r\nSecurity.VideoOverHTTPS=0\r\nStream.Metadata.1.Transport.Valid=HTTPS\r\n", 1,
         true, "will use HTTP"},
        {"3", "Stream.Metadata.Count=1\r\nStream.Metadata.1.Transport.Valid=[HTTP]\r\n", 0, false, "please try HTTPS if Available"},
        {"3", "Stream.Metadata.Count=1\r\nSecurity.VideoOverHTTPS=x\r\nStream.Metadata.1.Transport.Valid=\"HTTPS\"\r\n", 2, true,
         "Enhanced"},
    };
    for (const auto& c : cases)
    {
        // Without this, a line or event left by an earlier case could satisfy the checks of this
        // one.
        Logs().clear();
        Events().clear();
        Make(c.httpConfig);
        Answer(c.reply);
        EXPECT_EQ(m_device->GetMetadataMode(), c.mode) << c.httpConfig << " " << c.reply;
        EXPECT_EQ(m_device->IsRequestStreamFailed(), !c.ok) << c.reply;
        EXPECT_TRUE(Logged(c.log)) << c.reply;
        if (!c.ok)
        {
            // No health, time or stream request follows, and nothing is sent.
            EXPECT_FALSE(Channel()->HasRequest());
            // An ASSERT, because the next two lines index into the list. Their order matters too:
            // the HttpStatus event comes before the Status event.
            ASSERT_EQ(Events().size(), 2u);
            EXPECT_NE(Events()[0].find("HttpStatus=\"2\""), std::string::npos) << Events()[0];
            EXPECT_NE(Events()[1].find("Status=\"2\""), std::string::npos) << Events()[1];
        }
    }
}

TEST_F(DeviceTest, RedirectKeepsRequestedConnection)
{
    Make("1");
    // Must be set before the reply is delivered, since the device looks at it while handling the
    // identity response.
    Channel()->redirected = true;
    Answer(ExplainReply());
    EXPECT_TRUE(Logged("cam1:80 DevInfoResponse - redirected"));
    // The redirect must leave the host's own setting in place; the Apply below compares against
    // it.
    EXPECT_EQ(m_device->GetRequestedConnection(), 1);
    // The same host value again does not restart the device.
    const size_t channels = m_channels.size();
    Apply("<Device Enabled=\"1\" HttpConfig=\"1\"/>", false);
    EXPECT_EQ(m_channels.size(), channels);
}

// Names are found whatever separates them, in the order given and with duplicates kept:
// "HTTPS.HTTPS" gives two entries. Case matters, so "https|Http" gives none, and HTTPS isn't
// reported as HTTP as well.
TEST_F(DeviceTest, ValidTransports)
{
    struct SCase
    {
        const char* value;
        std::list<std::string> expected;
    } cases[] = {
        {"HTTP|HTTPS", {"HTTP", "HTTPS"}},
        {"[\"HTTP\",\"HTTPS\"]", {"HTTP", "HTTPS"}},
        {"https|Http", {}},
        {"HTTPS.HTTPS", {"HTTPS", "HTTPS"}},
        {"", {}},
    };
    for (const auto& c : cases)
    {
        KaloResponseMap reply{{"G.Transport.Valid", c.value}};
        EXPECT_EQ(GetValidTransports(reply, "G"), c.expected) << c.value;
    }
    // A missing key gives the same empty list as an empty value.
    EXPECT_TRUE(GetValidTransports(KaloResponseMap(), "G").empty());
}

TEST_F(DeviceTest, IdentityReplyCases)
{
    // The part after "#" is an option and not part of the host name; it is what makes the device a
    // relative PTZ one further down.
    Make("1", 1, "cam1#ptz=relative");
    Answer(ExplainReply("System.ModelName=BRIXO bx-2020 dome\r\nSystem.ProductCode=fx2000\r\n"));
    EXPECT_TRUE(m_device->IsAlarmTextModel());
    EXPECT_NE(dynamic_cast<BrixoInterceptor*>(m_device->GetInterceptor()), nullptr);
    EXPECT_TRUE(m_device->GetDio().Outputs().empty()); // cleared for this family
    EXPECT_TRUE(m_device->IsFixedModel());
    EXPECT_TRUE(m_device->IsRelativePtz()); // the address option wins

    // A reply without a model name keeps the interceptor of the earlier start-up.
    Apply("<Device password=\"new\"/>", false);
    // The new password restarted the device, so this answers a second identity request.
    Answer("Stream.Metadata.Count=1\r\n");
    EXPECT_NE(dynamic_cast<BrixoInterceptor*>(m_device->GetInterceptor()), nullptr);

    struct SCase
    {
        const char* model;
        // The name must begin with "ZenitDome" in exactly this case: "My ZenitDome" and
        // "zenitdome" both fail.
        bool zenit;
        bool frameDocument;
    } cases[] = {
        {"ZenitDome 4K", true, false},
        {"My ZenitDome", false, false},
        {"zenitdome", false, false},
        {"MERID mr8x", false, true},
        {"Plain", false, false},
    };
    for (const auto& c : cases)
    {
        // A fresh device for each case, since an interceptor outlives a restart of the same device
        // and would spoil the next result.
        Make("1");
        Answer(ExplainReply(std::string("System.ModelName=") + c.model + "\r\n"));
        EXPECT_EQ(dynamic_cast<ZenitInterceptor*>(m_device->GetInterceptor()) != nullptr, c.zenit) << c.model;
        EXPECT_EQ(m_device->IsFrameDocumentModelFlag(), c.frameDocument) << c.model;
        EXPECT_FALSE(m_device->IsAlarmTextModel());
    }
    EXPECT_TRUE(MatchesRelativePtzPrefix("ptr-11"));
    // An empty model name must match no entry, or a camera that sends no name would be given a
    // model's special treatment.
    EXPECT_FALSE(MatchesRelativePtzPrefix(""));
    EXPECT_FALSE(MatchesFixedModel(""));
}

// The scheme passed to the input and the one in the log can differ: the thermal model is started
// with "https" while the log says HTTP and port 80. With plain HTTP a device port of 443 is
// replaced by 80 for the metadata stream.
TEST_F(DeviceTest, MetadataStartRules)
{
    struct SCase
    {
        const char* httpConfig;
        const char* model;
        const char* port;
        const char* call;
        const char* log;
    } cases[] = {
        {"1", "Thermal T1", "80", "0 StartMetadata https", "scheme HTTP, metadata override port=80"},
        {"1", "Cam", "443", "0 StartMetadata http", "scheme HTTP, metadata override port=80"},
        {"2", "Cam", "443", "0 StartMetadata https", "scheme HTTPS, metadata override port=443"},
    };
    for (const auto& c : cases)
    {
        m_calls.clear();
        Logs().clear();
        Make(c.httpConfig, 1, "cam1", c.port);
        Answer(ExplainReply(std::string("System.ModelName=") + c.model + "\r\n"));
        // The inputs start their metadata streams once the start-up list is done, so it has to be
        // emptied before looking at the calls.
        while (Channel()->HasRequest())
            Answer("x=1\r\n");
        // Compares whole entries, so an expected "http" isn't satisfied by a recorded "https".
        EXPECT_NE(std::find(m_calls.begin(), m_calls.end(), c.call), m_calls.end()) << c.model << c.port;
        EXPECT_TRUE(Logged(c.log)) << c.model << c.port;
    }
    // Without metadata no input starts a stream; one line per input.
    m_calls.clear();
    Logs().clear();
    Make("1", 2);
    Answer("Stream.Metadata.Count=0\r\n");
    while (Channel()->HasRequest())
        Answer("x=1\r\n");
    EXPECT_EQ(CountLogged("not starting metadata stream"), 2);
}

// An update goes out when NTP is off or the server differs from the wanted one. The comparison
// respects case, so ntp.Example.com against ntp.example.com sends one. With an empty setting the
// wanted server is 10.1.2.3. Colons are escaped as %3a, and a setting with "&", "=" or a space
// sends nothing, even though the empty reply would otherwise call for an update.
TEST_F(DeviceTest, NtpServerTable)
{
    struct SCase
    {
        const char* setting;
        const char* reply;
        const char* update; // "" : nothing sent
    } cases[] = {
        {"", "Time.NTP.Enabled=1\r\nTime.NTP.Server=10.1.2.3\r\n", ""},
        {"", "Time.NTP.Enabled=0\r\nTime.NTP.Server=10.1.2.3\r\n", "Time.NTP.Server=10.1.2.3&Time.NTP.Enabled=1"},
        {"ntp.Example.com", "Time.NTP.Enabled=1\r\nTime.NTP.Server=ntp.example.com\r\n",
         "Time.NTP.Server=ntp.Example.com&Time.NTP.Enabled=1"},
        {"fe80::1", "", "Time.NTP.Server=fe80%3a%3a1&Time.NTP.Enabled=1"},
        {"a&b=c", "", ""},
        {"bad host", "", ""},
    };
    for (const auto& c : cases)
    {
        // Set before Make, so that the whole start-up runs with this server.
        m_plugin.SetCameraNTPAddress(c.setting);
        Make("1", 0);
        Answer(ExplainReply());
        Answer("Health.Enabled=0\r\n"); // health explain
        // Confirms that the case's reply went to the time request and not to some other one.
        EXPECT_EQ(Answer(c.reply), "Kalo/element.cgi?action=read&group=Time");
        std::string sent;
        while (Channel()->HasRequest())
        {
            const std::string url = Answer("ok\r\n");
            // The health update passes through this loop as well, so the NTP request has to be
            // picked out by its parameter.
            if (url.find("Time.NTP") != std::string::npos)
                sent = url;
        }
        EXPECT_EQ(sent, *c.update ? std::string("Kalo/element.cgi?action=update&") + c.update : std::string()) << c.setting;
    }
}

// SetNTPAddress is called while the identity request is still in flight. The update joins that
// list and goes out right after the identity reply, without waiting for a time reply.
TEST_F(DeviceTest, NtpAddressChangeJoinsStartupList)
{
    m_plugin.SetCameraNTPAddress("192.0.2.7");
    Make("1", 0);
    m_device->SetNTPAddress();
    // "Kalo/element.cgi?" has 17 characters, so the match at 17 means the query begins with the
    // identity groups: the identity request kept its first place.
    EXPECT_EQ(Answer(ExplainReply()).find("action=explain&group=DIO"), 17u);
    EXPECT_EQ(Answer("ok\r\n"), "Kalo/element.cgi?action=update&Time.NTP.Server=192.0.2.7&Time.NTP.Enabled=1");
    // Disabled: nothing.
    Apply("<Device Enabled=\"0\"/>");
    m_device->SetNTPAddress();
    Pump();
    EXPECT_FALSE(m_device->HasActiveRequests());
}

// Health counts as supported when the camera knows the group and also accepts the update. An error
// at either step turns it off, and after an error to the explain request no update is tried.
TEST_F(DeviceTest, HealthTable)
{
    struct SCase
    {
        const char* explain;
        const char* update; // null: no EnableHealth expected
        bool supported;
    } cases[] = {
        {"Health.Enabled=0\r\n", "Health.Enabled=1\r\n", true},
        {"[Error 404] no such group\r\n", nullptr, false},
        {"Health.Enabled=0\r\n", "[Error 400] refused\r\n", false},
    };
    for (const auto& c : cases)
    {
        Make("1", 0);
        Answer(ExplainReply());
        Answer(c.explain);
        // This reply already has the wanted server and NTP switched on, so no NTP update follows.
        // The next request can then be only the health update, or nothing at all.
        Answer("Time.NTP.Enabled=1\r\nTime.NTP.Server=10.1.2.3\r\n");
        const std::string next = Current();
        if (c.update)
        {
            EXPECT_EQ(next, "Kalo/element.cgi?action=update&Health.Enabled=1&Health.Period=60");
            Answer(c.update);
        }
        else
            EXPECT_EQ(next, "");
        EXPECT_EQ(m_device->IsHealthSupported(), c.supported) << c.explain;
    }
}

// First the start-up list, which takes A, B and C behind the identity request, then the running
// list with its limit, and last the disabled device, which takes no requests.
TEST_F(DeviceTest, RequestListRules)
{
    Make("1", 0);
    bool inner = false;
    // Placement 2 from inside a handler goes before the requests waiting.
    m_device->QueueRequest("A", "Kalo/a", [this, &inner](const char*, unsigned) {
        m_device->QueueStreamRequest("Inner", "Kalo/inner", [&inner](const char*, unsigned) { return inner = true; }, 1);
        return false;
    }, 1);
    // An exception from a handler must not stop the list: it is logged with the command's name,
    // and C still follows.
    m_device->QueueRequest("B", "Kalo/b", [](const char*, unsigned) -> bool { throw std::runtime_error("bad reply"); }, 1);
    m_device->QueueRequest("C", "Kalo/c", ipcam::ReplyHandler(), 1);
    std::vector<std::string> order;
    // If nothing is in flight, one Pump runs the posted work and the channel is looked at again;
    // the loop ends when that brings no request either.
    while (Channel()->HasRequest() || (Pump(), Channel()->HasRequest()))
        order.push_back(Answer("x=1\r\n"));
    // order[0] is the identity request, so the queued ones start at index 1. Inner was queued
    // last, from A's handler, yet goes ahead of B.
    EXPECT_EQ(order[1], "Kalo/a");
    EXPECT_EQ(order[2], "Kalo/inner");
    EXPECT_EQ(order[3], "Kalo/b");
    EXPECT_TRUE(inner);
    EXPECT_TRUE(Logged("50 cam1: Error 'bad reply' trying to parse the response from command B."));
    EXPECT_FALSE(m_device->IsStartupMode());

    // Running list: the first request opens and starts it; an update without
    // any parameter is not sent.
    m_device->QueueRequest("Empty", "Kalo/element.cgi?action=update", ipcam::ReplyHandler(), 1);
    EXPECT_FALSE(m_device->HasActiveRequests());
    // One request more than the list holds. None is answered meanwhile, so the list can't drain
    // and exactly one request, the last, is refused.
    for (size_t i = 0; i < CDevice::kMaxListRequests + 1; ++i)
        m_device->QueueRequest("Many", "Kalo/many", ipcam::ReplyHandler(), 1);
    EXPECT_EQ(CountLogged("Device request queue is full. Request Kalo/many will be ignored."), 1);
    EXPECT_TRUE(m_device->HasActiveRequests());

    // Disabled: dropped, lists gone.
    Apply("<Device Enabled=\"0\"/>");
    EXPECT_FALSE(m_device->HasActiveRequests());
    // A request for a disabled device must not open a new list.
    m_device->QueueRequest("X", "Kalo/x", ipcam::ReplyHandler(), 1);
    EXPECT_FALSE(m_device->HasActiveRequests());
}

TEST_F(DeviceTest, ChangeReportedOnceListsAreGone)
{
    Make("1", 1);
    // Perform returns true when there is a change to report. While requests are open it returns
    // false without using the change up, which is why the later call still finds it.
    EXPECT_FALSE(m_device->Perform(nullptr, nullptr, nullptr)); // busy: kept
    Answer(ExplainReply());
    while (Channel()->HasRequest())
        Answer("x=1\r\n");
    EXPECT_TRUE(m_device->Perform(nullptr, nullptr, nullptr));
    // The call before has consumed the change, so it isn't reported twice.
    EXPECT_FALSE(m_device->Perform(nullptr, nullptr, nullptr));
}

} // namespace

namespace
{

// An error line in place of the identity reply's metadata keys settles
// nothing: start-up goes on without metadata (video is not held back), the
// Stream.Metadata group is asked for again on the retry schedule (also after
// an error line again, or a failed request) until a reply holds it, and the
// inputs then start their metadata streams with the identity reply's keys.
TEST_F(DeviceTest, IdentityErrorLineInPlaceOfMetadataKeysIsAskedAgain)
{
    const std::string group = "Kalo/element.cgi?action=explain&group=Stream.Metadata";
    // Matches the entry exactly: input 0, started with https.
    auto starts = [this]() { return std::count(m_calls.begin(), m_calls.end(), "0 StartMetadata https"); };
    Make("2", 1);
    // There is an error line and no Stream.Metadata.Count, so the reply can't tell a camera
    // without metadata from one that refused to say.
    Answer("System.ModelName=CamModel X1\r\nSecurity.VideoOverHTTPS=1\r\n[Error 403]: Forbidden\r\n");
    while (Channel()->HasRequest())
        Answer("x=1\r\n");
    EXPECT_FALSE(m_device->IsStartupMode());
    EXPECT_EQ(m_device->GetModel(), "CamModel X1");
    EXPECT_TRUE(m_device->IsMetadataUnsettled());
    // Mode 0 is provisional here; IsMetadataUnsettled tells it apart from a camera known to have
    // no metadata.
    EXPECT_EQ(m_device->GetMetadataMode(), 0);
    EXPECT_EQ(starts(), 0);
    EXPECT_TRUE(Logged("50 cam1: The camera answered with an error line in place of its metadata keys; the "
                       "Stream.Metadata group is asked for again in 10 s."));

    // Tests the edge of the 10 s gap: nothing at 9999 ms, the request 1 ms later.
    m_clock.AdvanceMs(9999);
    Pump();
    EXPECT_FALSE(Channel()->HasRequest());
    m_clock.AdvanceMs(1);
    EXPECT_EQ(Answer("[Error 403]: Forbidden\r\n"), group);
    EXPECT_TRUE(m_device->IsMetadataUnsettled());
    // The gap after a second error line is still 10 s, the first step of the retry schedule.
    m_clock.AdvanceMs(10000);
    EXPECT_EQ(FailCurrent(28), group);
    EXPECT_FALSE(m_device->HasActiveRequests()) << "a failed ask holds up no other request";
    m_clock.AdvanceMs(10000);
    // The list names HTTP alone, so the mode 2 checked below can come only from the key kept from
    // the identity reply.
    EXPECT_EQ(Answer("Stream.Metadata.Count=1\r\nStream.Metadata.1.Transport.Valid=HTTP\r\n"), group);
    EXPECT_FALSE(m_device->IsMetadataUnsettled());
    // Security.VideoOverHTTPS of the identity reply still counts.
    EXPECT_EQ(m_device->GetMetadataMode(), 2);
    EXPECT_EQ(starts(), 1);
    // 600 s is twice the longest default gap of 300 s, so an ask still pending would have been
    // sent by now.
    m_clock.AdvanceMs(600000);
    Pump();
    EXPECT_FALSE(Channel()->HasRequest());

    // Replies that settle it at once: an error line beside the count, and no
    // error line (no count: no metadata). A restart drops a pending ask.
    for (const char* reply : {"[Error 403]: x\r\nStream.Metadata.Count=1\r\n", "System.ModelName=Y\r\n"})
    {
        Make("1", 1);
        Answer(reply);
        EXPECT_FALSE(m_device->IsMetadataUnsettled()) << reply;
    }
    Make("1", 1);
    Answer("[Error 403]: Forbidden\r\n");
    ASSERT_TRUE(m_device->IsMetadataUnsettled());
    // A new password restarts the device, and the new identity request asks for the metadata group
    // anyway.
    Apply("<Device password=\"new\"/>", false);
    EXPECT_FALSE(m_device->IsMetadataUnsettled());
    // The identity URL also contains the Stream.Metadata group, but whole strings are compared, so
    // it differs from the single-group ask.
    EXPECT_NE(Current(), group);
}

TEST_F(DeviceTest, MetadataRequestsAfterStartupOpenRunningList)
{
    Make("1", 1);
    // Makes the input queue a request of its own from its metadata start. By then the start-up
    // list is finished, so the request has to open the running list.
    static_cast<FakeInput*>(m_device->GetInput(0))->queueOnStart = true;
    Answer(ExplainReply());
    std::vector<std::string> sent;
    while (Channel()->HasRequest())
        sent.push_back(Answer("x=1\r\n"));
    ASSERT_FALSE(sent.empty());
    // Being last shows that it was sent after the complete start-up list and not in between.
    EXPECT_EQ(sent.back(), "Kalo/metadata-setup");
    EXPECT_FALSE(Logged("trying to execute the request list"));
    // The running list must close again once its single request is answered.
    EXPECT_FALSE(m_device->HasActiveRequests());
}

} // namespace
