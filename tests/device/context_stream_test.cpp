// Stream context: start decision, stream URL and playback URL, connect,
// session errors, frames to the host, motion and record actions, data
// time-out and reconnect, the tunnel's reconnect and its plain Basic notice.

#include "ContextTestKit.h"
#include "foundation/util/DescriptorSet.h"

#include "foundation/pt/PtTime.h"
#include "media/transport/TunnelTestLoop.h"

#include <algorithm>

using namespace contexttest;
using devicetest::Logged;
using devicetest::CountLogged;

namespace
{

// The codec number picks the entry. Codecs 1 to 7 give 1 << (codec - 1), but 9 gives 0x80 rather
// than 0x100, so the bits cannot be computed by shifting. 0, 8, 10 and 12 have no bits, and 11
// sets all 24.
TEST(ContextCodecBits, TableOfHostBits)
{
    const uint32_t expected[13] = {0, 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0, 0x80, 0, 0xffffff, 0};
    for (uint32_t codec = 0; codec <= 12; ++codec)
        EXPECT_EQ(HostCodecBits(codec), expected[codec]) << codec;
    // A number far beyond the table must yield 0 as well, so the lookup may not index with the
    // codec unchecked.
    EXPECT_EQ(HostCodecBits(0xffffffffu), 0u);
}

// The word holds the first argument in its top four bits, the constant 0x046 below them, then one
// byte each for the second and third arguments. With (3, 2, 1) that makes 0x3, 0x046, 0x02, 0x01.
TEST(ContextHostAddress, FieldsOfTheAddressWord)
{
    EXPECT_EQ(MakeStreamHostAddress(0, 1, 0), 0x00460100u);
    // 256 + 7 is 0x107. Just its low byte 07 may enter the word, because the extra bit would
    // otherwise run into the constant 0x46 above it.
    EXPECT_EQ(MakeStreamHostAddress(15, 256 + 7, 3), 0xF0460703u);
    EXPECT_EQ(MakeStreamHostAddress(3, 2, 1), 0x30460201u);
}

// An empty or unknown option name falls back to 3, the code whose protocol text is TCP, so a
// mistyped option still gives a working choice.
TEST(ContextTransport, DeviceOptionAndProtocolText)
{
    EXPECT_EQ(StreamTransportFromName(""), 3u);
    EXPECT_EQ(StreamTransportFromName("_invalid_"), 3u);
    EXPECT_EQ(StreamTransportFromName("udp"), 2u);
    EXPECT_EQ(StreamTransportFromName("rtsphs"), 7u);
    EXPECT_EQ(StreamTransportFromName("nonsense"), 3u);
    EXPECT_EQ(StreamProtocolText(2), "UDP");
    EXPECT_EQ(StreamProtocolText(3), "TCP");
    EXPECT_EQ(StreamProtocolText(6), "RTP_HTTP");
    // Codes without a protocol text give an empty string, even 7, which is a valid result of the
    // name lookup above.
    EXPECT_EQ(StreamProtocolText(7), "");
    EXPECT_EQ(StreamProtocolText(1), "");
}

// The rewrite puts the device's host in place of the camera's, drops the user and password and
// keeps the path, query and fragment. The camera's port is kept when it is 1 to 65535; a missing,
// empty or zero port is replaced by the one passed in, here 8080.
TEST(ContextPlaybackUrl, RewriteTable)
{
    struct SCase
    {
        const char* camera;
        bool ok;
        const char* expected;
    } cases[] = {
        {"rtsp://192.168.0.9/stream1", true, "rtsp://cam.local:8080/stream1"},
        {"rtsp://192.168.0.9:0/stream1", true, "rtsp://cam.local:8080/stream1"},
        {"rtsp://192.168.0.9:554/stream1", true, "rtsp://cam.local:554/stream1"},
        {"rtsp://192.168.0.9:65536/stream1", true, "rtsp://cam.local:8080/stream1"}, // see below
        {"rtsp://u:p@192.168.0.9:8554/a/b?x=1", true, "rtsp://cam.local:8554/a/b?x=1"},
        {"rtsp://192.168.0.9:8554/s#transport=tcp", true, "rtsp://cam.local:8554/s#transport=tcp"},
        {"rtsp://192.168.0.9:abc/s", false, ""},
        {"rtsp://192.168.0.9:99999/s", false, ""},
        {"rtsp://192.168.0.9:-1/s", false, ""},
        {"rtsp://192.168.0.9:65535/s", true, "rtsp://cam.local:65535/s"},
        {"rtsp://192.168.0.9:00554/s", true, "rtsp://cam.local:554/s"},
        {"rtsp://192.168.0.9:/s", true, "rtsp://cam.local:8080/s"},
        {"rtsp://192.168.0.9: 12/s", false, ""},
        {"rtsp://192.168.0.9:+12/s", false, ""},
        {"rtsp://192.168.0.9:12x/s", false, ""},
        {"rtsp://192.168.0.9:0x10/s", false, ""},
        {"rtsp://192.168.0.9:99999999999999999999/s", false, ""},
        {"192.168.0.9/s", false, ""},
        {"", false, ""},
    };
    for (const SCase& c : cases)
    {
        // The preset text shows that a refused URL leaves the output argument untouched, so a
        // caller keeps its former value on failure.
        std::string out = "unchanged";
        const bool ok = RewritePlaybackUrl(c.camera, "cam.local", 8080, out);
        // This row leaves the general checks because its ok and expected columns hold another
        // result: 65536 cut to 16 bits would be 0, and 0 selects the fallback port 8080.
        if (std::string(c.camera) == "rtsp://192.168.0.9:65536/stream1")
        {
            // Beyond 16 bits: refused by the address parser.
            EXPECT_FALSE(ok);
            continue;
        }
        EXPECT_EQ(ok, c.ok) << c.camera;
        EXPECT_EQ(out, c.ok ? std::string(c.expected) : std::string("unchanged")) << c.camera;
    }
    std::string out;
    // An IPv6 host has to be put in brackets, or its own colons could not be told from the one
    // before the port.
    ASSERT_TRUE(RewritePlaybackUrl("rtsp://h/s", "fe80::1", 554, out));
    EXPECT_EQ(out, "rtsp://[fe80::1]:554/s");
    // The length is limited too: this URL of 3009 characters is refused although its form is
    // valid.
    EXPECT_FALSE(RewritePlaybackUrl("rtsp://h/" + std::string(3000, 'a'), "cam", 554, out));
}

// ---------------------------------------------------------------------------

TEST_F(ContextTest, StartDecisionTable)
{
    // The first row meets all the conditions for a start, and each later row breaks exactly one of
    // them, so a failing row names the condition that is no longer checked.
    struct SRow
    {
        const char* name;
        bool ready, busy, token, added, enabled;
        bool starts;
    } rows[] = {
        {"AllHold", true, false, true, true, true, true},
        {"SourcesNotRead", false, false, true, true, true, false},
        {"DeviceBusy", true, true, true, true, true, false},
        {"NoToken", true, false, false, true, true, false},
        {"NotAdded", true, false, true, false, true, false},
        {"HostDisabled", true, false, true, true, false, false},
    };
    for (const SRow& row : rows)
    {
        MakeContext();
        m_input.ready = row.ready;
        if (!row.token)
            m_context->SetToken("");
        if (row.added)
            AddStream();
        if (!row.enabled)
        {
            TiXmlElement channel("Channel");
            channel.SetAttribute("Enabled", 0);
            m_context->ApplyChannelXml(&channel, true);
        }
        // Another request occupies the device. The context has to hold back until it is gone,
        // since its own start consists of device requests.
        if (row.busy)
            m_device->QueueRequest("Other", "Kalo/other", [](const char*, unsigned) { return false; }, 1);
        Pass();
        const std::string first = Current();
        // The start is recognised by the stream's token in the current request, not by there being
        // a request at all: in the DeviceBusy row the foreign request is the current one.
        const bool started = first.find("Stream.3") != std::string::npos;
        EXPECT_EQ(started, row.starts) << row.name << " " << first;
        if (row.starts)
        {
            // The order matters: the transport is set first, then the stream's group is read, and
            // the URL is asked for last, so that the camera answers it with the transport already
            // in place.
            EXPECT_EQ(AnswerAll("ok=1\r\n"),
                      (std::vector<std::string>{"Kalo/element.cgi?action=update&Stream.3.Transport=TCP",
                                                "Kalo/element.cgi?action=explain&group=Stream.3",
                                                "Kalo/element.cgi?action=explain&group=Stream.3.URL&group="
                                                "Stream.3.Transport"}))
                << row.name;
        }
        // m_input belongs to the fixture and outlives the row, so the SourcesNotRead value must
        // not leak into the next one.
        m_input.ready = true;
        m_context.reset();
    }
}

// The stream itself is added and has its token, so the device's Enabled="0" is what holds the
// start back.
TEST_F(ContextTest, DisabledDeviceNeverStarts)
{
    MakeContext();
    AddStream();
    Apply("<Device Number=\"1\" Enabled=\"0\" ipAddress=\"127.0.0.1\" Port=\"1\" username=\"u\" password=\"p\" "
          "HttpConfig=\"1\"><Video Inputs=\"1\"/></Device>");
    // A disabled device has closed its channel: only the request lists are looked at.
    ASSERT_FALSE(m_device->IsEnabled());
    ASSERT_FALSE(m_device->HasActiveRequests());
    Pass();
    EXPECT_FALSE(m_device->HasActiveRequests());
}

TEST_F(ContextTest, OpenStreamIsNotStartedAgain)
{
    MakeContext();
    AddStream();
    KaloResponseMap reply{{"Stream.3.URL", "rtsp://camera/s"}, {"Stream.3.Transport", "TCP"}};
    // Handing over the reply directly gives the context its playback URL, so the first pass
    // connects without asking the camera.
    m_context->ProcessStreamUri(reply);
    Pass();
    EXPECT_TRUE(m_context->IsOpen());
    m_sent.clear();
    Pass();
    Pump();
    // For an open stream a further pass must not queue the transport and URL requests again, which
    // would repeat them on every turn of the loop.
    EXPECT_TRUE(m_sent.empty());
}

TEST_F(ContextTest, DeviceTransportOptionSetsTheStreamProtocol)
{
    MakeContext();
    AddStream();
    Apply("<Device Number=\"1\" Enabled=\"1\" ipAddress=\"127.0.0.1#transport=rtsph\" Port=\"1\" username=\"u\" "
          "password=\"p\" HttpConfig=\"1\"><Video Inputs=\"1\"/></Device>");
    // The changed settings make the device read its start-up list again. It has to be answered to
    // the end, because a busy device blocks the stream's start.
    Answer(ExplainReply());
    AnswerAll("ok=1\r\n");
    ASSERT_FALSE(m_device->HasActiveRequests());
    Pass();
    EXPECT_EQ(Current(), "Kalo/element.cgi?action=update&Stream.3.Transport=RTP_HTTP");
}

// A problem with the transport does not cost the URL: it is stored when the transport is missing
// (status 6) or unknown (just a log line). Without a URL under the context's own token, status 5
// is raised and the URL stays empty. The transport is compared case-sensitively: "tcp" is
// unsupported where "TCP" is known.
TEST_F(ContextTest, StreamUriReplyTable)
{
    struct SRow
    {
        const char* name;
        KaloResponseMap reply;
        const char* url;
        int status5, status6;
        const char* log;
    } rows[] = {
        {"UrlAndTransport", {{"Stream.3.URL", "rtsp://c/s"}, {"Stream.3.Transport", "TCP"}}, "rtsp://c/s", 0, 0,
         "Camera returned playback protocol rtspt"},
        {"Udp", {{"Stream.3.URL", "rtsp://c/s"}, {"Stream.3.Transport", "UDP"}}, "rtsp://c/s", 0, 0,
         "Camera returned playback protocol rtspu"},
        {"NoTransport", {{"Stream.3.URL", "rtsp://c/s"}}, "rtsp://c/s", 0, 1,
         "Camera did not return a transport for playback"},
        {"UnknownTransport", {{"Stream.3.URL", "rtsp://c/s"}, {"Stream.3.Transport", "tcp"}}, "rtsp://c/s", 0, 0,
         "0 127.0.0.1: Context Input 1 (2). Camera returned unsupported playback protocol tcp"},
        {"NoUrl", {{"Stream.3.Transport", "TCP"}}, "", 1, 0, "75 127.0.0.1: Context Input 1 (2). Camera did not "
                                                             "return a playback url"},
        {"OtherStreamsUrl", {{"Stream.2.URL", "rtsp://c/s"}, {"Stream.3.Transport", "TCP"}}, "", 1, 0,
         "Camera did not return a playback url"},
    };
    for (const SRow& row : rows)
    {
        MakeContext();
        // Events pile up over the rows, so the counts below hold only from an empty list.
        devicetest::Events().clear();
        m_context->ProcessStreamUri(row.reply);
        EXPECT_EQ(m_context->GetPlaybackUrl(), row.url) << row.name;
        EXPECT_EQ(CountEvents("Status=\"5\""), row.status5) << row.name;
        EXPECT_EQ(CountEvents("Status=\"6\""), row.status6) << row.name;
        EXPECT_TRUE(Logged(row.log)) << row.name;
        m_context.reset();
    }
}

TEST_F(ContextTest, MissingTransportIsSilentOnTheFirstProductLine)
{
    Make("1", 1, "127.0.0.1", "1");
    Answer(ExplainReply("System.ModelName=Brixo BX-2020\r\n"));
    AnswerAll("ok=1\r\n");
    // The model name in the explain reply selects the interceptor. Without this check the test
    // could run on another product line, where the missing transport is reported.
    ASSERT_NE(dynamic_cast<BrixoInterceptor*>(m_device->GetInterceptor()), nullptr);
    // Built by hand on the device made above, as stream 1 with token Stream.2; the reply's keys
    // must carry that same token to be found.
    m_context.reset(new TestContext(m_device.get(), &m_input, 0, 1, nullptr));
    m_context->SetToken("Stream.2");
    devicetest::Events().clear();
    m_context->ProcessStreamUri({{"Stream.2.URL", "rtsp://c/s"}});
    EXPECT_EQ(m_context->GetPlaybackUrl(), "rtsp://c/s");
    EXPECT_EQ(CountEvents("Status=\"6\""), 0);
    EXPECT_FALSE(Logged("Camera did not return a transport"));
}

TEST_F(ContextTest, PlaybackUrlCredentialsStayOutOfTheLog)
{
    MakeContext();
    m_context->ProcessStreamUri({{"Stream.3.URL", "rtsp://admin:secret@c/s"}, {"Stream.3.Transport", "TCP"}});
    // The stored URL keeps the credentials; they are removed from the logged text alone.
    EXPECT_EQ(m_context->GetPlaybackUrl(), "rtsp://admin:secret@c/s");
    EXPECT_TRUE(Logged("Camera returned playback url rtsp://c/s"));
    EXPECT_FALSE(Logged("secret"));
}

TEST_F(ContextTest, MissingUrlIsAskedAgainWithBackOff)
{
    m_plugin.secondsPerConnect = 300; // steps: 10 s until 120 s, 30 s until 300 s, then 300 s
    MakeContext();
    AddStream();
    // The first pass asks, and the answer has a transport but no URL. That is the first miss, from
    // which the 10 s interval runs.
    Pass();
    AnswerAll("Stream.3.Transport=TCP\r\n");
    EXPECT_EQ(CountEvents("Status=\"5\""), 1);
    EXPECT_FALSE(m_device->HasActiveRequests());

    // Not in a tight loop: nothing before the interval has passed.
    m_sent.clear();
    // Passes alone do not bring the next request closer; the interval depends on the clock, which
    // stands still here.
    for (int i = 0; i < 5; ++i)
        Pass();
    m_now += 9999;
    Pass();
    Pump();
    EXPECT_TRUE(m_sent.empty());
    // 9999 + 1 ms is exactly 10 s, and the interval counts as over when it is reached, not one
    // step later.
    m_now += 1;
    Pass();
    // A retry repeats the whole start, all three requests, and not just the last one that asks for
    // the URL.
    EXPECT_EQ(AnswerAll("Stream.3.Transport=TCP\r\n").size(), 3u);
    EXPECT_EQ(CountEvents("Status=\"5\""), 2);

    // After two minutes of misses the interval grows to 30 s.
    for (int k = 0; k < 12; ++k)
    {
        // Twelve rounds of 10 s after the retry at 10 s lead to 130 s, past the 120 s at which the
        // interval changes. Once it is 30 s, a round may pass without a request.
        m_now += 10000;
        Pass();
        AnswerAll("Stream.3.Transport=TCP\r\n");
    }
    EXPECT_TRUE(Logged("Asking the camera for the playback url again in 30 s"));
    const int before = CountEvents("Status=\"5\"");
    // Counted from the first miss this is 140 s, less than 30 s after a miss at 120 or 130 s, so
    // the longer interval is still running.
    m_now += 10000;
    Pass();
    Pump();
    EXPECT_EQ(CountEvents("Status=\"5\""), before);

    // A URL ends the back-off and the stream connects at the next pass.
    m_now += 30000;
    // Two passes are needed: this one sends the requests, and the one after the answers connects
    // with the URL they brought.
    Pass();
    AnswerAll("Stream.3.URL=rtsp://c/s\r\nStream.3.Transport=TCP\r\n");
    Pass();
    EXPECT_TRUE(m_context->IsOpen());
}

// The URL is taken over from the reply as it is and examined when a pass tries to connect. An
// unusable one is then dropped and handled like a missing one: status 5 and the same back-off.
TEST_F(ContextTest, BadPortIsRefusedBeforeTheStreamOpens)
{
    MakeContext();
    AddStream();
    m_context->ProcessStreamUri({{"Stream.3.URL", "rtsp://c:99999/s"}, {"Stream.3.Transport", "TCP"}});
    // Cleared after the reply was processed, so the status 5 counted below comes from the pass
    // that refuses the URL.
    devicetest::Events().clear();
    EXPECT_NO_THROW(Pass());
    EXPECT_FALSE(m_context->IsOpen());
    EXPECT_TRUE(m_context->GetPlaybackUrl().empty());
    EXPECT_EQ(CountEvents("Status=\"5\""), 1);
    EXPECT_TRUE(Logged("Camera playback url rtsp://c:99999/s is not usable"));
    // Asked again only after the back-off.
    m_sent.clear();
    Pass();
    Pump();
    EXPECT_TRUE(m_sent.empty());
    m_now += 10000;
    Pass();
    EXPECT_FALSE(AnswerAll("ok=1\r\n").empty());

    // A camera that keeps sending the unusable URL is asked less and less often.
    for (int k = 0; k < 13; ++k)
    {
        // Each round has two passes, one to ask and one to refuse the URL received. The refusal
        // has to count as a miss: if merely receiving a URL reset the back-off, 13 rounds (130 s)
        // would not reach the 30 s step.
        m_now += 10000;
        Pass();
        AnswerAll("Stream.3.URL=rtsp://c:99999/s\r\nStream.3.Transport=TCP\r\n");
        Pass();
        EXPECT_FALSE(m_context->IsOpen());
    }
    EXPECT_TRUE(Logged("Asking the camera for the playback url again in 30 s"));
}

TEST_F(ContextTest, ConnectFillsTheSessionUrl)
{
    MakeContext("127.0.0.1", "8081");
    AddStream();
    m_context->ProcessStreamUri({{"Stream.3.URL", "rtsp://10.0.0.5/media/s1"}, {"Stream.3.Transport", "UDP"}});
    Pass();
    ASSERT_TRUE(m_context->IsOpen());
    const transport::ContentStreamFragmentUri& url = m_context->GetSessionUrl();
    EXPECT_EQ(url.m_scheme, "rtsp");
    EXPECT_EQ(url.m_host, "127.0.0.1");
    EXPECT_EQ(url.m_port, "8081");
    EXPECT_EQ(url.m_path, "media/s1");
    EXPECT_EQ(url.m_user, "u");
    EXPECT_EQ(url.m_password, "p");
    // The camera's transport is only logged: the device's transport rules.
    EXPECT_EQ(url.m_transportType, transport::TransportRtspTcp);
    // No transport option stands in the device address, so TCP is a default here and not marked as
    // given.
    EXPECT_FALSE(url.m_transportGiven);
    EXPECT_FALSE(m_context->ServerTime());
}

// The tunnel port is taken from the URL's tunnelport option, else from the input's metadataPort,
// else from the device. A 0 at either of the first two counts as not set, which is why the last
// row ends at port 1.
TEST_F(ContextTest, TunnelPortFallsBack)
{
    struct SRow
    {
        const char* url;
        uint16_t metadataPort;
        const char* port;
    } rows[] = {
        {"rtsp://c/s#tunnelport=8443", 9000, "8443"},
        {"rtsp://c/s", 9000, "9000"},
        {"rtsp://c/s", 0, "1"}, // the device port
        {"rtsp://c/s#tunnelport=0", 0, "1"},
    };
    for (const SRow& row : rows)
    {
        MakeContext();
        // The ampersand is escaped for XML; the parsed address carries two options,
        // transport=rtsph and timestamp=server. The second is what makes ServerTime() true below.
        Apply("<Device Number=\"1\" Enabled=\"1\" ipAddress=\"127.0.0.1#transport=rtsph&amp;timestamp=server\" "
              "Port=\"1\" username=\"u\" password=\"p\" HttpConfig=\"1\"><Video Inputs=\"1\"/></Device>");
        Answer(ExplainReply());
        AnswerAll("ok=1\r\n");
        m_input.metadataPort = row.metadataPort;
        AddStream();
        m_context->ProcessStreamUri({{"Stream.3.URL", row.url}, {"Stream.3.Transport", "TCP"}});
        Pass();
        ASSERT_TRUE(m_context->IsOpen()) << row.url;
        EXPECT_EQ(m_context->GetSessionUrl().m_transportType, transport::TransportRtspHttp) << row.url;
        EXPECT_EQ(m_context->GetSessionUrl().m_port, row.port) << row.url;
        EXPECT_TRUE(m_context->ServerTime());
        m_context.reset();
    }
}

// 0, 2001, 2002 and 2004 pass silently, while 2005 right beside them is reported, so the notices
// are single codes and not a range. Negative codes such as -107 are errors too.
TEST_F(ContextTest, SessionErrorsAndNotices)
{
    struct SRow
    {
        int code;
        bool reported;
    } rows[] = {{0, false}, {2001, false}, {2002, false}, {2004, false}, {404, true}, {-107, true}, {2005, true}};
    MakeContext();
    for (const SRow& row : rows)
    {
        devicetest::Events().clear();
        devicetest::Logs().clear();
        m_context->SetSessionError(row.code, "text of the error");
        CDescriptorSet r, w, e;
        FdZero(&r);
        FdZero(&w);
        FdZero(&e);
        // The sets are empty: a recorded error must be reported even in a step where no descriptor
        // is ready, and it does not change the return value 0.
        EXPECT_EQ(m_context->Perform(&r, &w, &e), 0);
        EXPECT_EQ(CountEvents("Status=\"3\""), row.reported ? 1 : 0) << row.code;
        EXPECT_EQ(Logged("50 Input 1 (2): [" + std::to_string(row.code) + "] text of the error."), row.reported)
            << row.code;
        // The record is taken: a second step reports nothing.
        devicetest::Events().clear();
        m_context->Perform(&r, &w, &e);
        EXPECT_EQ(CountEvents("Status=\"3\""), 0);
    }
}

// Unlike the session errors above, where -107 is reported, a transport error counts from 1
// upwards.
TEST_F(ContextTest, TransportErrorsBelowOneAreIgnored)
{
    MakeContext();
    m_context->OnError(0, "zero");
    m_context->OnError(-5, "negative");
    m_context->OnError(12, "refused");
    EXPECT_FALSE(Logged("zero"));
    EXPECT_FALSE(Logged("negative"));
    EXPECT_TRUE(Logged("25 Input 1 (2): Transport error 12 - refused."));
}

// ---------------------------------------------------------------------------
// Frames.

TEST_F(ContextTest, FrameCarriesAddressTimeAndCodecBits)
{
    // Codec 7 contributes 0x40 to the format, codec 8 has no host bits and leaves the bare
    // 0x1000000. The 999999 microseconds are cut to 999 ms; rounding up would give 1000, which is
    // outside the field's range. The source word reads as stream 2, device 1, input 0.
    MakeContext();
    Frame(7, 1, 1700000001, 999999);
    Frame(8, 2);
    ASSERT_EQ(Frames().size(), 2u);
    EXPECT_EQ(Frames()[0].source, 0x20460100u);
    EXPECT_EQ(Frames()[0].format, 0x1000000u | 0x40u);
    EXPECT_EQ(Frames()[0].seconds, 1700000001u);
    EXPECT_EQ(Frames()[0].milliseconds, 999u);
    EXPECT_EQ(Frames()[0].type, 1u);
    EXPECT_EQ(Frames()[0].length, 32u);
    EXPECT_EQ(Frames()[1].format, 0x1000000u);
    EXPECT_EQ(Frames()[1].type, 2u);
    // The first frame makes the stream connected, once.
    EXPECT_TRUE(m_context->IsConnected());
    EXPECT_EQ(CountEvents("Connected=\"1\""), 1);
}

TEST_F(ContextTest, FrameLengthIsBoundedByTheBuffer)
{
    MakeContext();
    ext::TimeVal time;
    // With a capacity of 0 the length 1000 is cut to 0, yet the frame still goes to the host.
    m_context->OnVideoFrame(1000, 1, 7, 0, time); // no storage at all
    m_context->GetVideoBuffer().Reserve(16);
    // The capacity is read back instead of assuming 16, so the test holds even if the buffer
    // reserves more than it was asked for.
    const uint32_t capacity = m_context->GetVideoBuffer().GetCapacity();
    m_context->OnVideoFrame(capacity + 100, 1, 7, 0, time);
    ASSERT_EQ(Frames().size(), 2u);
    EXPECT_EQ(Frames()[0].length, 0u);
    EXPECT_EQ(Frames()[1].length, capacity);
}

TEST_F(ContextTest, MotionPulseMarksOneFrame)
{
    MakeContext();
    devicetest::Events().clear();
    // The first argument tells whether the motion lasts. With false, start and end are reported
    // together, but the mark and its two data bytes wait for the next frame, so the host still
    // sees the pulse in the stream.
    m_context->OnMotion(false, true, {0x01, 0x02});
    // Start, then end, with the same time.
    ASSERT_EQ(devicetest::Events().size(), 2u);
    EXPECT_NE(devicetest::Events()[0].find("Motion=\"1\""), std::string::npos) << devicetest::Events()[0];
    EXPECT_NE(devicetest::Events()[1].find("Motion=\"0\""), std::string::npos) << devicetest::Events()[1];
    EXPECT_NE(devicetest::Events()[0].find("1700000000"), std::string::npos);
    EXPECT_NE(devicetest::Events()[1].find("1700000000"), std::string::npos);
    Frame();
    Frame();
    ASSERT_EQ(Frames().size(), 2u);
    EXPECT_EQ(Frames()[0].flags & 0x80, 0x80);
    EXPECT_EQ(Frames()[0].extraLength, 2u);
    EXPECT_EQ(Frames()[1].flags & 0x80, 0);

    // Lasting motion marks every frame until it ends; the loss of the
    // connection ends it too.
    m_context->OnMotion(true, true, {});
    Frame();
    Frame();
    EXPECT_EQ(Frames()[2].flags & 0x80, 0x80);
    EXPECT_EQ(Frames()[3].flags & 0x80, 0x80);
    EXPECT_EQ(Frames()[3].extraLength, 0u);
    m_context->CloseStream();
    EXPECT_FALSE(m_context->IsMotion());
}

// An action is identified by its number: Record="1" starts it, and Record="0" with the same number
// gives it an end time. While it is held, frames carry flag 0x40; CheckDataTimeout, given the wall
// time, removes it once its end is reached.
TEST_F(ContextTest, RecordActionFlagWithFakeClock)
{
    MakeContext();
    // A null argument leaves the attribute out, which is different from an empty or malformed
    // value.
    auto action = [](const char* time, const char* ms, const char* number, const char* record) {
        TiXmlElement element("RecordAction");
        if (time)
            element.SetAttribute("Time", time);
        if (ms)
            element.SetAttribute("Milliseconds", ms);
        if (number)
            element.SetAttribute("Action", number);
        if (record)
            element.SetAttribute("Record", record);
        return element;
    };
    // Incomplete or malformed actions change nothing.
    for (const TiXmlElement& e : {action(nullptr, "0", "1", "1"), action("1700000000", "0", "x", "1"),
                                  action("1700000000", "0", "1", nullptr), action("1700000000", "1000", "1", "0"),
                                  action("-99999999999999", "0", "1", "0")})
        m_context->SetRecordAction(&e);
    EXPECT_FALSE(m_context->HasRecordActions());

    TiXmlElement start = action("1700000000", "0", "4", "1");
    m_context->SetRecordAction(&start);
    // No end time: stays through any prune.
    m_context->CheckDataTimeout(INT64_C(1900000000), 0);
    Frame();
    EXPECT_EQ(Frames().back().flags & 0x40, 0x40);

    // This does not remove action 4 but sets its end to 1700000010.500, so at .499 frames are
    // still marked and at .500 they no longer are.
    TiXmlElement stop = action("1700000010", "500", "4", "0");
    m_context->SetRecordAction(&stop);
    m_context->CheckDataTimeout(INT64_C(1700000010), 499);
    Frame();
    EXPECT_EQ(Frames().back().flags & 0x40, 0x40);
    m_context->CheckDataTimeout(INT64_C(1700000010), 500);
    Frame();
    EXPECT_EQ(Frames().back().flags & 0x40, 0);
    EXPECT_FALSE(m_context->HasRecordActions());
}

// ---------------------------------------------------------------------------
// Data time-out and reconnect.

TEST_F(ContextTest, DataTimeoutClosesAndReconnects)
{
    // The time-out is measured on m_now from the last frame. The wall time given to
    // CheckDataTimeout stays the same here, so it cannot be what closes the stream.
    MakeContext();
    AddStream();
    m_context->ProcessStreamUri({{"Stream.3.URL", "rtsp://c/s"}, {"Stream.3.Transport", "TCP"}});
    Pass();
    ASSERT_TRUE(m_context->IsOpen());
    Frame();
    ASSERT_TRUE(m_context->IsConnected());
    devicetest::Events().clear();

    m_now += 9999;
    m_context->CheckDataTimeout(1700000000, 0);
    EXPECT_TRUE(m_context->IsOpen());
    // 9999 + 1 ms is the full 10 s; the stream closes when the limit is reached, not after it is
    // passed.
    m_now += 1;
    m_context->CheckDataTimeout(1700000000, 0);
    EXPECT_FALSE(m_context->IsOpen());
    EXPECT_FALSE(m_context->IsConnected());
    EXPECT_TRUE(Logged("75 127.0.0.1: Context Input 1 (2). Media open but data timed out. Close and retry"));
    EXPECT_TRUE(Logged("50 127.0.0.1: Context Input 1 (2). Stream closed"));
    EXPECT_EQ(CountEvents("Status=\"1\""), 2); // the status and the connection loss
    EXPECT_EQ(CountEvents("Connected=\"0\""), 1);
    // The URL is kept: the next pass reconnects without asking the camera.
    EXPECT_EQ(m_context->GetPlaybackUrl(), "rtsp://c/s");
    m_sent.clear();
    Pass();
    EXPECT_TRUE(m_context->IsOpen());
    Pump();
    EXPECT_TRUE(m_sent.empty());

    // A stream that never delivers is retried every 10 s.
    m_now += 10000;
    // No frame has come since the reconnect, so the time must run from the opening. Otherwise a
    // silent camera would hold the stream open for good.
    m_context->CheckDataTimeout(1700000000, 0);
    EXPECT_FALSE(m_context->IsOpen());
    Pass();
    EXPECT_TRUE(m_context->IsOpen());
}

// A camera reply the RTSP client could not use ends the conversation: the
// stream closes at once (not after the data time-out) and reconnects; a
// camera that keeps doing so is retried at the data time-out's pace.
TEST_F(ContextTest, UnusableReplyClosesAtOnceThenAtTheDataTimeoutPace)
{
    MakeContext();
    AddStream();
    m_context->ProcessStreamUri({{"Stream.3.URL", "rtsp://c/s"}, {"Stream.3.Transport", "TCP"}});
    Pass();
    ASSERT_TRUE(m_context->IsOpen());
    CDescriptorSet r, w, e;
    FdZero(&r);
    FdZero(&w);
    FdZero(&e);
    // Records the error and lets a step without ready descriptors pick it up, as the loop would.
    auto unusable = [&](int code) {
        m_context->SetSessionError(code, "RTSP OPTIONS: reply CSeq 41 matches no request");
        m_context->Perform(&r, &w, &e);
    };
    // These are errors as well, but they leave the stream open; the immediate close is tied to the
    // unusable reply alone.
    for (int code : {transport::kRtspConnectionFailed, 401, 461})
    {
        unusable(code);
        EXPECT_TRUE(m_context->IsOpen()) << code;
    }
    unusable(transport::kRtspUnusableReply);
    EXPECT_FALSE(m_context->IsOpen());
    EXPECT_TRUE(Logged("75 127.0.0.1: Context Input 1 (2). Unusable RTSP reply. Close and retry"));
    Pass();
    EXPECT_TRUE(m_context->IsOpen()) << "the next pass connects again";

    // Counted from the first close, as the clock has not moved since. One millisecond short of the
    // time-out the reply is left alone, at the full time-out it closes again. CheckDataTimeout is
    // not called in between, so the reply itself is the cause.
    m_now += Context::kDataTimeoutMs - 1;
    unusable(transport::kRtspUnusableReply);
    EXPECT_TRUE(m_context->IsOpen()) << "not twice within the data time-out";
    m_now += 1;
    unusable(transport::kRtspUnusableReply);
    EXPECT_FALSE(m_context->IsOpen());
}

// Both forms of Close drop the playback URL, so the camera must be asked again, unlike after a
// data time-out. The argument decides whether the not-found mark goes as well.
TEST_F(ContextTest, FullCloseForgetsUrlAndNotFoundMark)
{
    MakeContext();
    AddStream();
    m_context->ProcessStreamUri({{"Stream.3.URL", "rtsp://c/s"}, {"Stream.3.Transport", "TCP"}});
    Pass();
    m_context->MarkStreamNotFound();
    m_context->Close(false);
    EXPECT_TRUE(m_context->StreamNotFound());
    EXPECT_TRUE(m_context->GetPlaybackUrl().empty());
    EXPECT_TRUE(Logged("25 127.0.0.1: Context Input 1 (2). Context closed"));
    m_context->Close(true);
    EXPECT_FALSE(m_context->StreamNotFound());
}

TEST_F(ContextTest, UnconfiguredStreamAsksForDefaultBufferSize)
{
    MakeContext();
    // 0 stands for a size that has not been configured, so code sizing a buffer from it must not
    // take it as a real dimension.
    EXPECT_EQ(m_context->GetVideoWidth(), 0);
    EXPECT_EQ(m_context->GetVideoHeight(), 0);
}

// The input index is shown counted from 1, the stream number as it is, and stream 0 gets no
// suffix. Input 1 with stream 3 is therefore "Input 2 (3)", while the address word keeps the plain
// index 01.
TEST_F(ContextTest, DefaultNames)
{
    MakeContext("127.0.0.1", "1", 0);
    EXPECT_EQ(m_context->GetName(), "Input 1");
    TestContext other(m_device.get(), &m_input, 1, 3, nullptr);
    EXPECT_EQ(other.GetName(), "Input 2 (3)");
    EXPECT_EQ(other.GetHostAddress(), 0x30460101u);
}

} // namespace

// ---------------------------------------------------------------------------
// The tunnel.

// A tunnel that worked and failed is connected again at once, once per data
// time-out.
TEST_F(ContextTest, FailedTunnelReconnectsAtOnceOncePerDataTimeout)
{
    MakeContext();
    Apply("<Device Number=\"1\" Enabled=\"1\" ipAddress=\"127.0.0.1#transport=rtsph\" Port=\"1\" username=\"u\" "
          "password=\"p\" HttpConfig=\"1\"><Video Inputs=\"1\"/></Device>");
    Answer(ExplainReply());
    AnswerAll("ok=1\r\n");
    AddStream();
    m_context->ProcessStreamUri({{"Stream.3.URL", "rtsp://c/s"}, {"Stream.3.Transport", "TCP"}});
    Pass();
    ASSERT_TRUE(m_context->IsOpen());
    ASSERT_TRUE(m_context->GetTransport() && m_context->GetTransport()->IsTunnelTransport());

    m_context->OnConnectionStatus(transport::kConnectionFailed, transport::kConnectionErrorLost);
    // The step is run with null sets, so Perform has to handle the failure without looking at any
    // descriptor.
    m_context->Perform(nullptr, nullptr, nullptr);
    EXPECT_FALSE(m_context->IsOpen());
    EXPECT_TRUE(Logged("RTSP tunnel lost; connecting again"));
    Pass();
    ASSERT_TRUE(m_context->IsOpen());

    // Again within the data time-out: left to the time-out.
    m_now += 5000;
    m_context->OnConnectionStatus(transport::kConnectionFailed, transport::kConnectionErrorLost);
    m_context->Perform(nullptr, nullptr, nullptr);
    EXPECT_TRUE(m_context->IsOpen());
    // 5 s + 6 s is 11 s after the first reconnect, past the 10 s limit. The failure ignored at 5 s
    // must not restart the interval, or just 6 s would have gone by and the stream would stay
    // open.
    m_now += 6000;
    m_context->OnConnectionStatus(transport::kConnectionFailed, transport::kConnectionErrorLost);
    m_context->Perform(nullptr, nullptr, nullptr);
    EXPECT_FALSE(m_context->IsOpen());

    // A failure status of a TCP stream changes nothing here.
    MakeContext();
    AddStream();
    m_context->ProcessStreamUri({{"Stream.3.URL", "rtsp://c/s"}, {"Stream.3.Transport", "TCP"}});
    Pass();
    m_context->OnConnectionStatus(transport::kConnectionFailed, transport::kConnectionErrorLost);
    m_context->Perform(nullptr, nullptr, nullptr);
    EXPECT_TRUE(m_context->IsOpen());
}

// A camera that takes only Basic over a plain HTTP tunnel is named once per
// device, in the device's log, whichever of its streams' tunnels meets it
// first.
TEST_F(ContextTest, PlainBasicTunnelIsLoggedOncePerDevice)
{
    tunneltest::CTunnelLoop loop;
    tunneltest::CTunnelTestPeer peer;
    // The peer answers a GET without credentials with a Basic challenge and accepts the next one
    // that has them, so each tunnel login takes two GETs.
    peer.SetGetScript([](const tunneltest::SHttpRequest& request, std::size_t) {
        return request.Has("Authorization") ? tunneltest::SHttpReply()
                                            : tunneltest::Unauthorized("Basic realm=\"cam\"");
    });
    const char* device = "<Device Number=\"1\" Enabled=\"1\" ipAddress=\"127.0.0.1#transport=rtsph\" Port=\"1\" "
                         "username=\"u\" password=\"p\" HttpConfig=\"1\"><Video Inputs=\"1\"/></Device>";
    // The tunnelport option outranks the device's port 1, which leads both streams' tunnels to the
    // test peer.
    const std::string url = "rtsp://c/s#tunnelport=" + std::to_string(peer.Port());
    MakeContext();
    Apply(device);
    Answer(ExplainReply());
    AnswerAll("ok=1\r\n");
    AddStream();
    m_context->ProcessStreamUri({{"Stream.3.URL", url}, {"Stream.3.Transport", "TCP"}});
    Pass();
    ASSERT_TRUE(m_context->IsOpen());
    ASSERT_TRUE(m_context->GetTransport() && m_context->GetTransport()->IsTunnelTransport());

    const std::string notice = std::to_string(LogWarning) +
                               " 127.0.0.1: RTSP over HTTP: the camera accepts only Basic authentication over plain "
                               "HTTP: the camera credentials cross the network unencrypted.";
    const auto count = [&] {
        // Whole lines are compared, including the level in front and the device address, so a
        // notice written under a stream's name would not be counted.
        return std::count(devicetest::Logs().begin(), devicetest::Logs().end(), notice);
    };
    ASSERT_TRUE(loop.RunUntil(peer, [&] { return count() == 1; }, m_context.get()));

    // The device's next stream meets the same camera: no second line.
    TestContext second(m_device.get(), &m_input, 0, 3, nullptr);
    second.SetClocks([this]() { return m_now; }, [this]() { return m_wallMs; });
    second.SetToken("Stream.4");
    second.SetCameraStreamNumber(4);
    TiXmlElement input("Input");
    second.ApplyXml(&input, true);
    second.ProcessStreamUri({{"Stream.4.URL", url}, {"Stream.4.Transport", "TCP"}});
    CDescriptorSet r, w, e;
    FdZero(&r);
    FdZero(&w);
    FdZero(&e);
    // FdSet is called directly in place of a pass: it is the step that connects a stream ready to
    // start, as the check right after it shows.
    second.FdSet(&r, &w, &e);
    ASSERT_TRUE(second.IsOpen());
    // The count covers both streams: GETs 0 and 1 are the first one's challenge and login, 2 and 3
    // the second one's.
    ASSERT_TRUE(loop.RunUntil(peer, [&] { return peer.Gets().size() >= 4; }, &second));
    // Runs on after the login, so that a second notice would have time to appear before the lines
    // are counted.
    loop.RunFor(peer, 300, &second);
    // Its tunnel was challenged and logged in with Basic as the first one.
    EXPECT_FALSE(peer.Gets()[2].Has("Authorization"));
    EXPECT_EQ(peer.Gets()[3].Header("Authorization").compare(0, 6, "Basic "), 0);
    EXPECT_EQ(count(), 1);
}
