// The RTSP client over a transport that is not open yet (as the HTTP tunnel
// is until its GET is answered): requests wait, SendPendingRequests sends
// them, replies pushed in through incomingDataHandler in pieces.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/util/StringUtil.h"
#include "live/LiveTestSupport.h"
#include "media/live/MediaSession.h"
#include "media/live/TransportRTSPClient.h"

namespace
{
using namespace transport;

// A transport whose open state the test switches by hand. OpenTunnel counts its calls and returns
// 0 without opening anything, and SendRequest records what the client writes once established is
// true. Replies do not pass through it: the tests hand them to incomingDataHandler themselves.
class CFakeTunnel : public BaseTransport
{
public:
    CFakeTunnel(UsageEnvironment& env)
        : BaseTransport(env, Authenticator(), nullptr, nullptr, nullptr)
    {
        SetRequestUrl("rtsp://127.0.0.1:8554/tunnel");
    }
    const char* GetTypeName() const override { return "FakeTunnel"; }
    int OpenTunnel() override
    {
        ++opens;
        return 0;
    }
    // Returning 0 while not established tells the client that nothing was written, so it keeps the
    // request for SendPendingRequests. Otherwise the request counts as sent in full and its length
    // is returned.
    int SendRequest(const uint8_t* data, uint32_t length, TransportRTSPClient* client) override
    {
        m_client = client;
        if (!established)
            return 0;
        sent.emplace_back(reinterpret_cast<const char*>(data), length);
        return static_cast<int>(length);
    }
    bool IsTunnelTransport() const override { return true; }
    bool established = false;
    int opens = 0;
    std::vector<std::string> sent;
};

struct SAnswer
{
    int code;
    std::string text;
};
// Shared with OnAnswer, which is a free function and has no fixture to write to. The fixture's
// constructor clears it before each test.
std::vector<SAnswer> g_answers;
// When set, OnAnswer closes this client from inside the reply handler. The fixture's destructor
// compares against it too, so that the client is not closed a second time.
TransportRTSPClient* g_closeInHandler = nullptr;

// The answer is recorded before the close, so it is kept even when the client goes away here.
void OnAnswer(TransportRTSPClient* client, int code, std::string text)
{
    g_answers.push_back(SAnswer{code, text});
    if (client == g_closeInHandler)
        Medium::close(client);
}

// Builds one client over one CFakeTunnel for each test. Members are initialised in declaration
// order, and that order matters: the scheduler takes the clock and the environment takes the
// scheduler, before the constructor body makes the tunnel and the client from the environment.
class RtspClientPendingTest : public ::testing::Test
{
protected:
    RtspClientPendingTest()
    {
        g_answers.clear();
        g_closeInHandler = nullptr;
        tunnel = std::make_shared<CFakeTunnel>(*env);
        client = TransportRTSPClient::createNew(*env, tunnel, 0, "app");
    }
    // The client goes first, then a scheduler pass without descriptors lets due tasks run, then
    // the tunnel reference is dropped. The environment is reclaimed last because the others were
    // built on it.
    ~RtspClientPendingTest() override
    {
        if (client && client != g_closeInHandler)
            Medium::close(client);
        scheduler->perform(nullptr, nullptr, nullptr);
        tunnel.reset();
        env->reclaim();
    }
    livetest::CFakeClock clock;
    std::unique_ptr<FdSetTaskScheduler> scheduler{FdSetTaskScheduler::createNew(&clock)};
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    std::shared_ptr<CFakeTunnel> tunnel;
    TransportRTSPClient* client = nullptr;
};

TEST_F(RtspClientPendingTest, RequestsWaitForTheTunnelAndGoOutOnSendPendingRequests)
{
    EXPECT_EQ(client->url(), "rtsp://127.0.0.1:8554/tunnel") << "URL from the transport";
    // A non-zero result means that the request was accepted, even though SendRequest wrote
    // nothing.
    ASSERT_NE(client->sendOptionsCommand(&OnAnswer), 0u);
    EXPECT_EQ(tunnel->opens, 1);
    EXPECT_TRUE(client->PendingRequests());
    EXPECT_TRUE(tunnel->sent.empty());
    tunnel->established = true;
    client->SendPendingRequests();
    ASSERT_EQ(tunnel->sent.size(), 1u);
    EXPECT_EQ(tunnel->sent[0].rfind("OPTIONS rtsp://127.0.0.1:8554/tunnel RTSP/1.0\r\n", 0), 0u);
    EXPECT_NE(tunnel->sent[0].find("User-Agent: app\r\n"), std::string::npos);
    EXPECT_NE(tunnel->sent[0].find("CSeq: 2\r\n"), std::string::npos) << "the unsent try used CSeq 1";
    // A rebuilt tunnel: what is still waiting goes again, with a new CSeq.
    client->SendPendingRequests();
    ASSERT_EQ(tunnel->sent.size(), 2u);
    EXPECT_NE(tunnel->sent[1].find("CSeq: 3\r\n"), std::string::npos);
    const std::string late = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
    client->incomingDataHandler(late.data(), static_cast<uint32_t>(late.size()));
    EXPECT_TRUE(g_answers.empty()) << "the answer to the superseded CSeq is ignored";
    const std::string cseq = "3";
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nPublic: OPTIONS, SET_PARAMETER\r\n\r\n";
    // The first piece is "RTSP/1.0 2", cut in the middle of the status code.
    client->incomingDataHandler(reply.data(), 10);
    EXPECT_TRUE(g_answers.empty()) << "a partial reply is held back";
    client->incomingDataHandler(reply.data() + 10, static_cast<uint32_t>(reply.size() - 10));
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].code, 0);
    // A successful OPTIONS gives code 0 and the value of the Public header. A refused one gives
    // the status code and the reason phrase, as in the 404 test below.
    EXPECT_EQ(g_answers[0].text, "OPTIONS, SET_PARAMETER");
    EXPECT_FALSE(client->IsGetParameterSupported());
    EXPECT_FALSE(client->PendingRequests());
}

TEST_F(RtspClientPendingTest, CloseInsideTheReplyHandlerStopsTheRestOfTheBytes)
{
    tunnel->established = true;
    client->sendOptionsCommand(&OnAnswer);
    client->sendDescribeCommand(&OnAnswer);
    g_closeInHandler = client;
    // Both answers arrive in one buffer, so the client is closed while the second is still unread.
    // Parsing has to stop there instead of going on with a closed client.
    const std::string replies = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
    client->incomingDataHandler(replies.data(), static_cast<uint32_t>(replies.size()));
    EXPECT_EQ(g_answers.size(), 1u) << "no handler runs after the client closed";
}

TEST_F(RtspClientPendingTest, ServerRequestsAreNotAnswersAndEndNothing)
{
    tunnel->established = true;
    client->sendOptionsCommand(&OnAnswer);
    // The two server requests carry CSeq 5 and 6, which this client has not used, and come before
    // the real answer in the same buffer. They are counted apart from unusable replies, and
    // OPTIONS goes on waiting until the 404 with CSeq 1.
    const std::string text = "ANNOUNCE rtsp://x RTSP/1.0\r\nCSeq: 5\r\n\r\n"
                             "GET_PARAMETER rtsp://x/s RTSP/1.0\r\nCSeq: 6\r\n\r\n"
                             "RTSP/1.0 404 Stream Not Found\r\nCSeq: 1\r\n\r\n";
    client->incomingDataHandler(text.data(), static_cast<uint32_t>(text.size()));
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].code, 404);
    EXPECT_EQ(g_answers[0].text, "Stream Not Found");
    EXPECT_EQ(client->ServerRequests(), 2u);
    EXPECT_EQ(client->UnusableReplies(), 0u);
}


// A reply that does not parse, or answers no request, was dropped without a
// word and the request waited for its owner's data time-out: it is logged
// once, with the client's prefix and the bytes in hex, and ends the request.
TEST_F(RtspClientPendingTest, UnusableReplyIsLoggedAndEndsTheOldestRequestSent)
{
    // Each case gives the raw reply and the reason expected both in the handler's text and in the
    // log line. The reply with the NUL needs its length spelled out, since a string built from the
    // bare literal would end at the NUL: 17 bytes of status line, 9 of CSeq, 8 of the X header and
    // 2 for the blank line make 36.
    struct SCase
    {
        const char* name;
        std::string reply;
        std::string why;
    } cases[] = {
        {"CSeq of no request", "RTSP/1.0 200 OK\r\nCSeq: 99\r\n\r\n", "reply CSeq 99 matches no request"},
        {"Content-Length -1", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\n",
         "unparsable reply: bad Content-Length"},
        {"NUL in the head", std::string("RTSP/1.0 200 OK\r\nCSeq: 1\r\nX: a\0b\r\n\r\n", 36),
         "unparsable reply: control character in a header line"},
        {"not RTSP", "HTTP/1.1 200 OK\r\n\r\n", "unparsable reply: not an RTSP/1.x response"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_answers.clear();
        // A fresh client for each case starts again at CSeq 1, which the replies rely on, and has
        // no request left from the case before.
        Medium::close(client);
        client = TransportRTSPClient::createNew(*env, tunnel, 0, "app");
        client->SetLogPrefix("cam1: Context Input 1. ");
        tunnel->established = true;
        ASSERT_NE(client->sendOptionsCommand(&OnAnswer), 0u);
        // Created after the set-up, so that the single line expected below can come from nothing
        // but the reply.
        livetest::CLogLines log;
        client->incomingDataHandler(c.reply.data(), static_cast<uint32_t>(c.reply.size()));
        ASSERT_EQ(g_answers.size(), 1u);
        EXPECT_EQ(g_answers[0].code, kRtspUnusableReply);
        EXPECT_EQ(g_answers[0].text, c.why);
        EXPECT_FALSE(client->PendingRequests());
        ASSERT_EQ(log.lines.size(), 1u);
        // The longest reply in the table has 48 bytes, so the limit of 64 cuts nothing and the
        // expected line has no dots.
        const std::string hex = HexEncode(c.reply.substr(0, 64));
        EXPECT_EQ(log.lines[0], "cam1: Context Input 1. RTSP client: " + c.why + " (" +
                                    std::to_string(c.reply.size()) + " bytes: " + hex + ")");
    }
}

TEST_F(RtspClientPendingTest, UnusableRepliesAreLoggedAFewTimesAndShownAtMostSixtyFourBytes)
{
    tunnel->established = true;
    livetest::CLogLines log;
    // This reply is 138 bytes long and its first 64 end inside the run of a's. The 65-byte prefix
    // is therefore the 64-byte one plus one more encoded byte, and its absence from the log proves
    // the cut.
    const std::string junk = "RTSP/1.0 200 OK\r\nCSeq: 77\r\nX-Pad: " + std::string(100, 'a') + "\r\n\r\n";
    for (int i = 0; i < 10; ++i)
        client->incomingDataHandler(junk.data(), static_cast<uint32_t>(junk.size()));
    // Counting goes on after logging has stopped.
    EXPECT_EQ(client->UnusableReplies(), 10u);
    // The last permitted line carries the notice that logging stops, so the limit includes that
    // line.
    ASSERT_EQ(log.lines.size(), kMaxLoggedUnusableReplies);
    EXPECT_NE(log.lines[0].find(HexEncode(junk.substr(0, 64)) + "...)"), std::string::npos);
    EXPECT_EQ(log.lines[0].find(HexEncode(junk.substr(0, 65))), std::string::npos);
    EXPECT_NE(log.lines.back().find("further unusable replies are not logged"), std::string::npos);
    EXPECT_TRUE(g_answers.empty()) << "nothing was waiting";
}

TEST_F(RtspClientPendingTest, TeardownNeedsASessionAndTheSynchronousWriteSkipsTheQueue)
{
    tunnel->established = true;
    MediaSession* session = TransportMediaSession::createNew(*env, tunnel, "v=0\r\nm=video 0 RTP/AVP 26\r\n");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(client->sendTeardownCommand(*session, &OnAnswer), 0u) << "no session id yet";
    EXPECT_FALSE(client->SendTeardownNow(*session));
    client->sendOptionsCommand(&OnAnswer);
    // The session id is learned here from the Session header of an OPTIONS answer. The part after
    // the semicolon gives the time-out and is not sent back as part of the id.
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: abc;timeout=20\r\n\r\n";
    client->incomingDataHandler(reply.data(), static_cast<uint32_t>(reply.size()));
    EXPECT_EQ(client->sessionTimeoutParameter(), 20u);
    // SendTeardownNow hands the request to the transport at once, so it is already in sent below
    // and leaves no entry waiting for a reply.
    EXPECT_TRUE(client->SendTeardownNow(*session));
    EXPECT_FALSE(client->PendingRequests()) << "no answer is expected";
    EXPECT_EQ(tunnel->sent.back().rfind("TEARDOWN rtsp://127.0.0.1:8554/tunnel RTSP/1.0\r\n", 0), 0u);
    EXPECT_NE(tunnel->sent.back().find("Session: abc\r\n"), std::string::npos);
    // The fixture does not hold the session, so the test has to close it.
    Medium::close(session);
}

TEST_F(RtspClientPendingTest, ParametersAndControlCharactersInArguments)
{
    tunnel->established = true;
    MediaSession* session = TransportMediaSession::createNew(*env, tunnel, "v=0\r\na=control:*\r\nm=video 0 RTP/AVP 26\r\n");
    ASSERT_NE(session, nullptr);
    // A null handler is accepted, and the non-zero result still shows that the request was taken.
    ASSERT_NE(client->sendSetParameterCommand(*session, nullptr, "", ""), 0u);
    EXPECT_EQ(tunnel->sent.back().find("Content-Length"), std::string::npos) << "empty SET_PARAMETER has no body";
    ASSERT_NE(client->sendGetParameterCommand(*session, nullptr, "position"), 0u);
    // The body is the name plus a line end, 8 + 2 = 10 bytes.
    EXPECT_NE(tunnel->sent.back().find("Content-Length: 10\r\n\r\nposition\r\n"), std::string::npos);
    // A line break in the argument would begin a header line of its own, so the call returns 0,
    // the value for a refused request.
    EXPECT_EQ(client->sendGetParameterCommand(*session, nullptr, "a\r\nX: y"), 0u);
    EXPECT_EQ(client->sendPlayCommand(*session, nullptr, "20240101T000000Z\r\nX: 1"), 0u);
    // A start time without an end gives an open range with a trailing dash, and the scale is
    // written with three decimals.
    ASSERT_NE(client->sendPlayCommand(*session, nullptr, "20240101T000000Z", nullptr, 2.0f), 0u);
    EXPECT_NE(tunnel->sent.back().find("Range: clock=20240101T000000Z-\r\n"), std::string::npos);
    EXPECT_NE(tunnel->sent.back().find("Scale: 2.000\r\n"), std::string::npos);
    Medium::close(session);
}

TEST_F(RtspClientPendingTest, SubsessionSetUpWithoutInitiateGetsChannelsOfItsOwn)
{
    tunnel->established = true;
    MediaSession* session = TransportMediaSession::createNew(
        *env, tunnel, "v=0\r\nm=video 0 RTP/AVP 34\r\na=control:track1\r\nm=video 0 RTP/AVP 26\r\na=control:track2\r\n");
    ASSERT_NE(session, nullptr);
    MediaSubsession* h263 = session->Subsessions()[0];
    MediaSubsession* jpeg = session->Subsessions()[1];
    // The second subsession alone is initiated; the first goes to SETUP without a source.
    ASSERT_TRUE(jpeg->initiate(-1));
    // Channel pairs are handed out in the order of the SETUP calls: 0-1 here, then 2-3.
    ASSERT_NE(client->sendSetupCommand(*h263, &OnAnswer, false, true), 0u);
    ASSERT_NE(client->sendSetupCommand(*jpeg, &OnAnswer, false, true), 0u);
    EXPECT_NE(tunnel->sent[0].find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), std::string::npos);
    EXPECT_NE(tunnel->sent[1].find("Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"), std::string::npos);
    EXPECT_EQ(tunnel->sent[0].rfind("SETUP rtsp://127.0.0.1:8554/tunnel/track1 RTSP/1.0", 0), 0u);
    ASSERT_NE(h263->Channels(), nullptr);
    EXPECT_EQ(h263->Channels()->m_rtpSource, nullptr) << "its packets are dropped";
    // With no source to receive the packets, registration is refused.
    EXPECT_FALSE(TransportMediaSubsession::Register(h263));
    // The first answer moves its subsession from channels 0-1 to 6-7. The second names server
    // ports in place of channels, which contradicts the request, so its handler gets the client's
    // own code -2 despite the 200 status.
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=6-7\r\nSession: s1\r\n\r\n"
                              "RTSP/1.0 200 OK\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;server_port=1-2\r\nSession: s1\r\n\r\n";
    client->incomingDataHandler(reply.data(), static_cast<uint32_t>(reply.size()));
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[0].code, 0);
    EXPECT_EQ(h263->Channels()->m_rtpChannel, 6) << "the server's channel numbers are used";
    EXPECT_EQ(g_answers[1].code, -2) << "a UDP answer to an interleaved SETUP is refused";
    EXPECT_EQ(h263->sessionId(), "s1");
    Medium::close(session);
}

TEST_F(RtspClientPendingTest, UserAgentWithLineBreakIsIgnored)
{
    tunnel->established = true;
    // The line break would let the value add a header, so the request has to go out without it.
    client->setUserAgentString("evil\r\nX-Injected: 1");
    client->sendOptionsCommand(&OnAnswer);
    EXPECT_EQ(tunnel->sent[0].find("X-Injected"), std::string::npos);
}

}  // namespace
