// The RTSP client against a scripted peer on 127.0.0.1: what the real server
// never does (replies split byte by byte, '$' frames between replies, Digest
// and stale nonces, SETUP refusals, broken SDP).

#include <gtest/gtest.h>

#include "foundation/util/DescriptorSet.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "live/LiveTestSupport.h"
#include "media/live/MediaSession.h"
#include "media/live/TransportRTSPClient.h"
#include "support/ScriptedRtspPeer.h"

namespace
{
using namespace transport;

using rtsptest::SPeerRequest;

// Builds an answer that echoes the request's CSeq, by which the client matches it. Content-Length
// is added just when there is a body. Extra headers are inserted as they are, so each must bring
// its own line end.
std::string Reply(const SPeerRequest& req, const std::string& status, const std::string& headers = "",
                  const std::string& body = "")
{
    std::string r = "RTSP/1.0 " + status + "\r\nCSeq: " + req.CSeq() + "\r\n" + headers;
    if (!body.empty())
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// Interleaved framing of RTSP over TCP: a dollar sign, the channel number, the payload length in
// two bytes with the high one first, then the payload. A payload of 300 bytes gives the length
// bytes 1 and 44, and 65535 is the largest length that fits.
std::string Frame(uint8_t channel, const std::vector<uint8_t>& payload)
{
    std::string f = "$";
    f += static_cast<char>(channel);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
    f.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return f;
}

// One audio stream with payload type 0. Its control attribute is relative, so the SETUP URI
// depends on the Content-Base that StandardScript sends.
const char* kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 0\r\na=control:stream=0\r\n";

// One call of a response handler. The method is the name the handler passes to Record, not
// something read from the reply.
struct SResult
{
    std::string method;
    int code;
    std::string text;
};

// Runs the client and the scripted peer in one thread and holds the state that the handlers share.
// While chain is set, each successful answer sends the next request: OPTIONS, DESCRIBE, SETUP,
// PLAY. The handlers are static functions, so they reach the fixture through current.
class RtspClientTest : public ::testing::Test
{
protected:
    RtspClientTest()
    {
        current = this;
        // A peer that answers nothing until a test gives it its script.
        peer.SetRawScript([](const SPeerRequest&) { return std::string(); });
    }
    // Closes the session before the client, then drops the transport reference, lets due tasks run
    // and reclaims the environment. The pointer in current is cleared last, so a handler that runs
    // during the closing would still find the fixture.
    ~RtspClientTest() override
    {
        if (session)
            Medium::close(session);
        if (client)
            Medium::close(client);
        transport.reset();
        scheduler->perform(nullptr, nullptr, nullptr);
        env->reclaim();
        current = nullptr;
    }

    // Makes the transport and then the client on top of it. Port 0 selects the peer's port;
    // another value lets a test point the client at a port where nothing listens. The credentials
    // are filled in first because the transport is built from them.
    void MakeClient(bool udp = false, const std::string& user = "", const std::string& password = "",
                    uint16_t port = 0)
    {
        auth.setUsernameAndPassword(user, password);
        auto options = std::make_shared<Options>("IP=V4,Protocol=tcp,RBuffSize=50000");
        auto onError = [this](int code, const std::string& text) { errors.push_back(std::to_string(code) + " " + text); };
        auto onStatus = [](EConnectionStatus, EConnectionErrorCode) {};
        const uint16_t p = port ? port : peer.Port();
        // The choice of transport also decides how media travels: OnDescribe asks it through
        // IsStreamTransport whether SETUP should request interleaved channels or UDP ports.
        if (udp)
            transport = std::make_shared<GroupsockTransport>(*env, "127.0.0.1", p, auth, options, onError, onStatus);
        else
            transport = std::make_shared<StreamsockTransport>(*env, "127.0.0.1", p, auth, options, onError, onStatus);
        url = "rtsp://127.0.0.1:" + std::to_string(p) + "/live";
        client = TransportRTSPClient::createNew(*env, transport, 0, "corvane-test", url.c_str());
        ASSERT_NE(client, nullptr);
        client->setUserAgentString("corvane-test/1.0");
    }

    // Pumps client and peer until the condition holds or the passes run out, and returns whether
    // it holds. An idle pass waits at most 2 ms, so the default of 4000 passes gives up after
    // roughly 8 seconds. A condition that stays false runs a fixed number of passes, which lets
    // late data arrive before a test checks that nothing more happened.
    bool RunUntil(const std::function<bool()>& done, int maxIterations = 4000)
    {
        for (int i = 0; i < maxIterations; ++i)
        {
            if (done())
                return true;
            CDescriptorSet r, w, e;
            FdZero(&r);
            FdZero(&w);
            FdZero(&e);
            int highest = scheduler->fdset(&r, &w, &e);
            // One select covers the descriptors of both sides, so waiting for one does not hold up
            // the other in this single thread.
            highest = std::max(highest, peer.FdSet(&r, &w));
            // Set anew on each pass, since select may change the time-out it is given.
            timeval tv{0, 2000};
            SelectDescriptors(highest + 1, &r, &w, &e, &tv);
            peer.Process(&r, &w);
            scheduler->perform(&r, &w, &e);
        }
        // The last pass may have met the condition, so it is checked once more.
        return done();
    }

    // The handlers report through here, and the client they were called with must be the fixture's
    // current one. A handler that closes the client therefore has to record first, before it sets
    // that pointer to null.
    static void Record(const char* method, TransportRTSPClient* c, int code, std::string text)
    {
        EXPECT_EQ(c, current->client);
        current->results.push_back(SResult{method, code, text});
    }
    static void OnOptions(TransportRTSPClient* c, int code, std::string text)
    {
        Record("OPTIONS", c, code, text);
        if (code == 0 && current->chain)
            c->sendDescribeCommand(&OnDescribe, &current->auth);
    }
    // On success the text is the SDP, which becomes a session whose first subsession is prepared
    // and sent to SETUP. If no subsession comes out of it, session and client are closed on the
    // spot and both pointers set to null, so that the destructor does not close them again.
    static void OnDescribe(TransportRTSPClient* c, int code, std::string text)
    {
        const std::string sdp = text;
        Record("DESCRIBE", c, code, text);
        if (code != 0 || !current->chain)
            return;
        current->session = TransportMediaSession::createNew(*current->env, current->transport, sdp.c_str());
        if (!current->session || !current->session->hasSubsessions())
        {
            // A broken SDP: close everything from inside our own reply handler.
            if (current->session)
                Medium::close(current->session);
            current->session = nullptr;
            Medium::close(c);
            current->client = nullptr;
            return;
        }
        current->subsession = current->session->Subsessions()[0];
        ASSERT_TRUE(current->subsession->initiate(-1));
        c->sendSetupCommand(*current->subsession, &OnSetup, false, c->Transport()->IsStreamTransport(), false, true);
    }
    // The order matters: the subsession is registered and a frame requested before PLAY goes out,
    // because StandardScript sends its first RTP packet ahead of the PLAY answer.
    static void OnSetup(TransportRTSPClient* c, int code, std::string text)
    {
        Record("SETUP", c, code, text);
        if (code != 0 || !current->chain)
            return;
        EXPECT_TRUE(TransportMediaSubsession::Register(current->subsession));
        current->RequestFrame();
        c->sendPlayCommand(*current->session, &OnPlay);
    }
    static void OnPlay(TransportRTSPClient* c, int code, std::string text) { Record("PLAY", c, code, text); }
    static void OnTeardown(TransportRTSPClient* c, int code, std::string text) { Record("TEARDOWN", c, code, text); }

    // A getNextFrame call delivers one frame, so the callback has to ask again for the next. It
    // copies the bytes out first because the next frame goes into the same buffer.
    void RequestFrame()
    {
        subsession->readSource()->getNextFrame(
            frameBuffer, sizeof frameBuffer,
            [](void*, uint32_t size, uint32_t, ext::TimeVal, uint32_t, ext::TimeVal, ext::FrameFlags) {
                current->frames.emplace_back(reinterpret_cast<char*>(current->frameBuffer), size);
                current->RequestFrame();
            },
            nullptr, nullptr, nullptr);
    }

    // Flattens the results into a trace such as "OPTIONS:0 DESCRIBE:401 ". A space follows each
    // entry, the last one included, so the expected strings in the tests end with one too.
    std::string Methods() const
    {
        std::string out;
        for (const auto& r : results)
            out += r.method + ":" + std::to_string(r.code) + " ";
        return out;
    }

    // Set by the constructor and cleared by the destructor, so it points at the fixture of the
    // running test.
    static RtspClientTest* current;
    livetest::CFakeClock clock;
    // Declared after the clock and before the environment, because each of the three is built from
    // the one before.
    std::unique_ptr<FdSetTaskScheduler> scheduler{FdSetTaskScheduler::createNew(&clock)};
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    rtsptest::CRtspTestPeer peer;
    Authenticator auth;
    std::shared_ptr<ITransport> transport;
    TransportRTSPClient* client = nullptr;
    TransportMediaSession* session = nullptr;
    MediaSubsession* subsession = nullptr;
    std::string url;
    // Tests that send their requests one by one set this to false, so that the handlers just
    // record.
    bool chain = true;
    std::vector<SResult> results;
    std::vector<std::string> frames;
    std::vector<std::string> errors;
    uint8_t frameBuffer[2048];
};
RtspClientTest* RtspClientTest::current = nullptr;

// The timestamp grows by 160 a packet, which is 20 ms at the 8000 Hz of payload type 0. The three
// equal bytes make a packet recognisable in frames: 'a' arrives as "aaa".
std::vector<uint8_t> Rtp(uint16_t seq, uint8_t value)
{
    livetest::SRtpSpec s;
    s.seq = seq;
    s.pt = 0;
    s.ts = seq * 160u;
    s.payload = {value, value, value};
    return livetest::BuildRtp(s);
}

// Plays a server that accepts each request. The port goes into Content-Base, which ends in a slash
// so that the relative control stream=0 is simply appended to it.
std::string StandardScript(const SPeerRequest& req, uint16_t port)
{
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/";
    if (req.method == "OPTIONS")
        return Reply(req, "200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n");
    if (req.method == "DESCRIBE")
        return Reply(req, "200 OK", "Content-Base: " + base + "\r\nContent-Type: application/sdp\r\n", kSdp);
    if (req.method == "SETUP")
        return Reply(req, "200 OK", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=11223344\r\nSession: 12345678\r\n");
    // The sender report is 28 bytes long: its length field holds 6, the number of 32-bit words
    // less one. Its sender id, 11223344 in hex, is the ssrc announced in the SETUP answer.
    if (req.method == "PLAY")
    {
        // RTP and an RTCP sender report ahead of the PLAY answer, one more after.
        const std::vector<uint8_t> sr = {0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44, 0xE9, 0x3C, 0x7F, 0x80, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        return Frame(0, Rtp(1, 'a')) + Frame(1, sr) +
               Reply(req, "200 OK", "Session: 12345678\r\nRange: npt=0.000-\r\n") + Frame(0, Rtp(2, 'b'));
    }
    if (req.method == "TEARDOWN")
        return Reply(req, "200 OK", "Session: 12345678\r\n");
    return Reply(req, "200 OK", "Session: 12345678\r\n");
}

// The parameter chooses whether the peer sends its bytes one at a time, so that headers, frame
// prefixes and payloads reach the client in pieces.
class RtspClientSplitTest : public RtspClientTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(RtspClientSplitTest, FullConversationOverTcpWithInterleavedFrames)
{
    peer.SetByteByByte(GetParam());
    const uint16_t port = peer.Port();
    peer.SetRawScript([port](const SPeerRequest& req) { return StandardScript(req, port); });
    MakeClient();
    ASSERT_NE(client->sendOptionsCommand(&OnOptions, &auth), 0u);
    // Waits for both frames as well as the four answers, since the second packet follows the PLAY
    // answer.
    ASSERT_TRUE(RunUntil([this] { return results.size() >= 4 && frames.size() >= 2; })) << Methods();
    EXPECT_EQ(Methods(), "OPTIONS:0 DESCRIBE:0 SETUP:0 PLAY:0 ");
    EXPECT_EQ(frames, (std::vector<std::string>{"aaa", "bbb"}));
    EXPECT_TRUE(client->IsGetParameterSupported());
    EXPECT_EQ(client->sessionId(), "12345678");
    EXPECT_EQ(client->sessionTimeoutParameter(), 60u) << "no timeout= means RFC 2326's 60 s";
    EXPECT_EQ(subsession->rtcpInstance()->SenderReportsReceived(), 1u);
    ASSERT_EQ(peer.Requests().size(), 4u);
    EXPECT_EQ(peer.Requests()[0].uri, url);
    EXPECT_EQ(peer.Requests()[0].Header("user-agent"), "corvane-test/1.0");
    EXPECT_EQ(peer.Requests()[2].uri, "rtsp://127.0.0.1:" + std::to_string(port) + "/live/stream=0")
        << "control resolved against Content-Base";
    EXPECT_EQ(peer.Requests()[2].Header("transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
    EXPECT_EQ(peer.Requests()[3].Header("session"), "12345678");
    EXPECT_EQ(peer.Requests()[3].Header("range"), "npt=0.000-");
    // Four requests without a retry take the numbers 1 to 4 in order.
    for (std::size_t i = 0; i < peer.Requests().size(); ++i)
        EXPECT_EQ(peer.Requests()[i].CSeq(), std::to_string(i + 1));

    // Keep-alive and teardown.
    EXPECT_NE(client->sendGetParameterCommand(*session, nullptr, nullptr), 0u);
    // The keep-alive above has no handler, so the fifth result belongs to TEARDOWN although that
    // is the sixth request.
    EXPECT_NE(client->sendTeardownCommand(*session, &OnTeardown), 0u);
    ASSERT_TRUE(RunUntil([this] { return results.size() >= 5; }));
    EXPECT_EQ(results.back().method, "TEARDOWN");
    EXPECT_EQ(results.back().code, 0);
    EXPECT_EQ(peer.Requests()[4].method, "GET_PARAMETER");
    // Without parameter names there is no body and so no length header.
    EXPECT_EQ(peer.Requests()[4].Header("content-length"), "");
    EXPECT_FALSE(client->PendingRequests());
}

INSTANTIATE_TEST_SUITE_P(WholeAndByteByByte, RtspClientSplitTest, ::testing::Values(false, true));

// The peer offers Basic and Digest together but accepts Digest alone. The first OPTIONS goes out
// without credentials, and the 401 makes the client send it again with a digest computed from the
// challenge.
TEST_F(RtspClientTest, DigestChallengeThen200)
{
    const uint16_t port = peer.Port();
    std::string expectedUri;
    peer.SetRawScript([&](const SPeerRequest& req) {
        const std::string authorization = req.Header("authorization");
        if (authorization.empty())
            return Reply(req, "401 Unauthorized",
                         "WWW-Authenticate: Basic realm=\"GStreamer RTSP Server\"\r\n"
                         "WWW-Authenticate: Digest realm=\"GStreamer RTSP Server\", nonce=\"0123abcd\"\r\n");
        // This is Digest without qop: the response is the MD5 of HA1, nonce and HA2, with HA1 over
        // user, realm and password and HA2 over method and URI. Taking the URI from the request
        // line ties the digest to what was really sent.
        const std::string ha1 = Md5Hex("admin:GStreamer RTSP Server:s3cret");
        const std::string ha2 = Md5Hex(req.method + ":" + req.uri);
        const std::string response = Md5Hex(ha1 + ":0123abcd:" + ha2);
        // Basic credentials or a wrong digest get another 401, so the code 0 expected below needs
        // a correct digest.
        if (authorization.find("Digest ") != 0 || authorization.find("response=\"" + response + "\"") == std::string::npos)
            return Reply(req, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"x\", nonce=\"zzz\"\r\n");
        return StandardScript(req, port);
    });
    // Keeps OnOptions from sending DESCRIBE, so that the test can send it itself and count the
    // requests.
    chain = false;
    MakeClient(false, "admin", "s3cret");
    client->sendOptionsCommand(&OnOptions, &auth);
    ASSERT_TRUE(RunUntil([this] { return !results.empty(); }));
    EXPECT_EQ(Methods(), "OPTIONS:0 ");
    ASSERT_EQ(peer.Requests().size(), 2u) << "one retry with the challenge";
    // The retry is a request of its own and takes the next CSeq.
    EXPECT_EQ(peer.Requests()[1].CSeq(), "2");
    EXPECT_EQ(peer.Requests()[0].uri.find("admin"), std::string::npos) << "no credentials in the URI";
    // The next request carries Digest from the start.
    client->sendDescribeCommand(&OnDescribe, nullptr);
    ASSERT_TRUE(RunUntil([this] { return results.size() >= 2; }));
    EXPECT_EQ(results[1].code, 0);
    // Two for OPTIONS and one for DESCRIBE: the earlier challenge is used again although the call
    // passes no authenticator, so no second 401 is needed.
    EXPECT_EQ(peer.Requests().size(), 3u);
}

// Four requests are exchanged: OPTIONS without credentials, OPTIONS with n1, DESCRIBE with n1
// answered as stale, and DESCRIBE with n2. A request that already carried credentials is sent
// again here because stale=TRUE says that just the nonce was out of date.
TEST_F(RtspClientTest, StaleNonceIsRetriedWithTheNewNonce)
{
    const uint16_t port = peer.Port();
    int describes = 0;
    peer.SetRawScript([&](const SPeerRequest& req) {
        const std::string a = req.Header("authorization");
        if (a.empty())
            return Reply(req, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n");
        // The counter moves when a DESCRIBE with credentials arrives, so the first gets the stale
        // answer and the second goes on to the standard script.
        if (req.method == "DESCRIBE" && ++describes == 1)
        {
            EXPECT_NE(a.find("nonce=\"n1\""), std::string::npos);
            return Reply(req, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", stale=TRUE\r\n");
        }
        if (req.method == "DESCRIBE")
        {
            EXPECT_NE(a.find("nonce=\"n2\""), std::string::npos);
        }
        return StandardScript(req, port);
    });
    chain = false;
    MakeClient(false, "u", "p");
    client->sendOptionsCommand(&OnOptions, &auth);
    ASSERT_TRUE(RunUntil([this] { return !results.empty(); }));
    client->sendDescribeCommand(&OnDescribe, nullptr);
    ASSERT_TRUE(RunUntil([this] { return results.size() >= 2; }));
    EXPECT_EQ(Methods(), "OPTIONS:0 DESCRIBE:0 ");
    EXPECT_EQ(describes, 2);
}

// The repeated challenge is not marked stale, so it is the credentials that were rejected, and
// this peer would answer further retries the same way for ever. The handler gets the status code
// and the reason phrase instead.
TEST_F(RtspClientTest, WrongPasswordGives401AfterOneRetry)
{
    peer.SetRawScript([](const SPeerRequest& req) {
        return Reply(req, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n");
    });
    MakeClient(false, "u", "wrong");
    client->sendOptionsCommand(&OnOptions, &auth);
    ASSERT_TRUE(RunUntil([this] { return !results.empty(); }));
    EXPECT_EQ(Methods(), "OPTIONS:401 ");
    EXPECT_EQ(results[0].text, "Unauthorized");
    EXPECT_EQ(peer.Requests().size(), 2u);
}

// One refusal: the status the peer gives to SETUP, the trace then expected from Methods, and the
// text the handler should get, which is the status without its code.
struct SSetupRefusal
{
    const char* status;
    const char* methods;
    const char* text;
};

class RtspSetupRefusalTest : public RtspClientTest, public ::testing::WithParamInterface<SSetupRefusal>
{
};

TEST_P(RtspSetupRefusalTest, SetupRefusalReachesTheHandler)
{
    const uint16_t port = peer.Port();
    const std::string status = GetParam().status;
    // The requests before SETUP are answered normally, so the chain gets as far as OnSetup, which
    // stops on a non-zero code.
    peer.SetRawScript([port, status](const SPeerRequest& req) {
        if (req.method == "SETUP")
            return Reply(req, status);
        return StandardScript(req, port);
    });
    MakeClient();
    client->sendOptionsCommand(&OnOptions, &auth);
    ASSERT_TRUE(RunUntil([this] { return results.size() >= 3; })) << Methods();
    EXPECT_EQ(Methods(), GetParam().methods);
    EXPECT_EQ(results[2].text, GetParam().text);
    EXPECT_EQ(peer.Requests().size(), 3u) << "no PLAY after a refused SETUP";
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RtspSetupRefusalTest,
    ::testing::Values(SSetupRefusal{"461 Unsupported Transport", "OPTIONS:0 DESCRIBE:0 SETUP:461 ", "Unsupported Transport"},
                      SSetupRefusal{"503 Service Unavailable", "OPTIONS:0 DESCRIBE:0 SETUP:503 ", "Service Unavailable"}));

// The DESCRIBE answer is followed in the same string by a '$' frame and a second reply. OnDescribe
// closes the client while handling the first part, so the remaining bytes must reach no handler.
TEST_F(RtspClientTest, BrokenSdpClosesTheClientInsideItsOwnReplyHandler)
{
    peer.SetRawScript([](const SPeerRequest& req) {
        if (req.method == "OPTIONS")
            return Reply(req, "200 OK");
        // Broken SDP, and more bytes in the same segment after it.
        return Reply(req, "200 OK", "", "this is no SDP") + Frame(0, Rtp(1, 'x')) +
               "RTSP/1.0 200 OK\r\nCSeq: 77\r\n\r\n";
    });
    MakeClient();
    client->sendOptionsCommand(&OnOptions, &auth);
    ASSERT_TRUE(RunUntil([this] { return results.size() >= 2; }));
    EXPECT_EQ(client, nullptr) << "closed by the handler";
    RunUntil([] { return false; }, 50);  // the rest of the bytes arrive at a closed client
    // A third entry would mean that the reply with CSeq 77 was still handled.
    EXPECT_EQ(Methods(), "OPTIONS:0 DESCRIBE:0 ");
}

TEST_F(RtspClientTest, ConnectionRefusedAnswersWithMinusOne)
{
    // A port with no listener: bind one and close it.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system choose a free one; getsockname then reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);
    close(s);
    MakeClient(false, "", "", port);
    // The failure is expected in two places: the request's handler gets -1, and the transport's
    // error callback adds an entry to errors.
    client->sendOptionsCommand(&OnOptions, &auth);
    ASSERT_TRUE(RunUntil([this] { return !results.empty(); }));
    EXPECT_EQ(results[0].code, -1);
    EXPECT_FALSE(errors.empty());
}

TEST_F(RtspClientTest, ConnectionLostAnswersEveryWaitingRequest)
{
    // After OPTIONS the script returns CLOSE in place of a reply, so neither waiting request is
    // answered. Both must still reach their handlers, in the order in which they were sent.
    peer.SetRawScript([](const SPeerRequest& req) {
        if (req.method == "OPTIONS")
            return Reply(req, "200 OK");
        return std::string("CLOSE");
    });
    chain = false;
    MakeClient();
    client->sendOptionsCommand(&OnOptions, &auth);
    ASSERT_TRUE(RunUntil([this] { return results.size() >= 1; }));
    client->sendDescribeCommand(&OnDescribe, &auth);
    // Made from the local SDP because DESCRIBE gets no answer here. GET_PARAMETER needs a session,
    // and it borrows OnPlay as its handler, which is why it appears as PLAY in the trace.
    session = TransportMediaSession::createNew(*env, transport, kSdp);
    client->sendGetParameterCommand(*session, &OnPlay, nullptr);
    ASSERT_TRUE(RunUntil([this] { return results.size() >= 3; })) << Methods();
    EXPECT_EQ(Methods(), "OPTIONS:0 DESCRIBE:-1 PLAY:-1 ");
    EXPECT_FALSE(client->PendingRequests());
    EXPECT_EQ(client->sendOptionsCommand(&OnOptions, &auth), 0u) << "a failed connection takes no request";
}

TEST_F(RtspClientTest, UnsafeUrlIsRefused)
{
    MakeClient();
    // The line break would add a header to the request, so the next command returns 0.
    client->setUrl("rtsp://127.0.0.1/live\r\nX-Injected: 1");
    EXPECT_EQ(client->sendOptionsCommand(&OnOptions, &auth), 0u);
    // User and password are taken out of the stored URL, so they do not appear in request lines.
    client->setUrl("rtsp://admin:pw@127.0.0.1/live");
    EXPECT_EQ(client->url(), "rtsp://127.0.0.1/live");
}

// The test plays the server's media side with plain UDP sockets and a third socket for a foreign
// sender. It follows one session through port negotiation, the source address check, the single
// log line about strays and the receiver report.
TEST_F(RtspClientTest, UdpMediaIsTakenOnlyFromTheServerAddress)
{
    // The server's media sockets.
    int serverRtp = socket(AF_INET, SOCK_DGRAM, 0);
    // Non-blocking, so that the recv at the end returns at once when no report has come instead of
    // hanging the test.
    int serverRtcp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int foreign = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(serverRtp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Both sockets are bound before getsockname overwrites the address, because its port must
    // still be 0 for the second bind to get a port of its own.
    bind(serverRtcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_in f{};
    f.sin_family = AF_INET;
    // A second loopback address makes this sender foreign by its address, not just by its port.
    inet_pton(AF_INET, "127.0.0.2", &f.sin_addr);
    ASSERT_EQ(bind(foreign, reinterpret_cast<sockaddr*>(&f), sizeof f), 0);
    socklen_t len = sizeof a;
    getsockname(serverRtp, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t rtpPort = ntohs(a.sin_port);
    getsockname(serverRtcp, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t rtcpPort = ntohs(a.sin_port);
    uint16_t clientPort = 0;
    const uint16_t port = peer.Port();
    peer.SetRawScript([&](const SPeerRequest& req) {
        if (req.method == "SETUP")
        {
            // The client has to offer an even RTP port with the RTCP port right above it. The RTP
            // port is kept as the target for the datagrams sent below.
            SRtspTransport t;
            EXPECT_TRUE(ParseTransportHeader(req.Header("transport"), t));
            EXPECT_TRUE(t.haveClientPort);
            EXPECT_EQ(t.clientRtpPort % 2, 0);
            EXPECT_EQ(t.clientRtcpPort, t.clientRtpPort + 1);
            clientPort = t.clientRtpPort;
            // The destination in this answer is not where the client listens, and media must still
            // arrive at the port it offered. The server ports are the real ones, since the
            // receiver report is read from the second.
            return Reply(req, "200 OK",
                         "Transport: RTP/AVP;unicast;client_port=" + std::to_string(t.clientRtpPort) + "-" +
                             std::to_string(t.clientRtcpPort) + ";server_port=" + std::to_string(rtpPort) + "-" +
                             std::to_string(rtcpPort) + ";destination=10.9.9.9\r\nSession: 42;timeout=30\r\n");
        }
        return StandardScript(req, port);
    });
    livetest::CLogLines logLines;
    MakeClient(true);
    client->SetLogPrefix("cam-7: ");
    client->sendOptionsCommand(&OnOptions, &auth);
    ASSERT_TRUE(RunUntil([this] { return results.size() >= 4; })) << Methods();
    // The later PLAY answer has a Session header without a time-out, and the 30 from SETUP must
    // survive it.
    EXPECT_EQ(client->sessionTimeoutParameter(), 30u);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(clientPort);
    const auto own = Rtp(10, 'u');
    const auto stray = Rtp(11, 'f');
    // The stray packet is sent first, so if it were accepted it would show in frames ahead of the
    // proper one.
    sendto(foreign, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    sendto(serverRtp, own.data(), own.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(RunUntil([this] { return !frames.empty(); }));
    RunUntil([] { return false; }, 20);
    // The '$' frames that StandardScript puts around the PLAY answer must not turn up here either,
    // since this session takes its media over UDP.
    EXPECT_EQ(frames, (std::vector<std::string>{"uuu"}));
    EXPECT_EQ(subsession->Channels()->m_droppedForeign, 1u);
    // One line for the session, naming the expected and the seen address;
    // more stray datagrams add none.
    sendto(foreign, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    RunUntil([this] { return subsession->Channels()->m_droppedForeign >= 2; }, 200);
    EXPECT_EQ(subsession->Channels()->m_droppedForeign, 2u);
    // The system picked the foreign socket's port, so it is read back to build the expected line.
    sockaddr_in strayFrom{};
    len = sizeof strayFrom;
    getsockname(foreign, reinterpret_cast<sockaddr*>(&strayFrom), &len);
    const std::string line = "cam-7: RTP from an unexpected source: expected 127.0.0.1 (the RTSP server), seen 127.0.0.2:" +
                             std::to_string(ntohs(strayFrom.sin_port)) + "; its datagrams are dropped";
    EXPECT_EQ(std::count(logLines.lines.begin(), logLines.lines.end(), line), 1)
        << ::testing::PrintToString(logLines.lines);
    // The receiver report goes to the server's RTCP port.
    clock.Advance(TransportRTCPInstance::kReportIntervalUs);
    // The clock belongs to the test, so moving it by the report interval makes the report due
    // without a real wait. These passes let the scheduler send it.
    RunUntil([] { return false; }, 5);
    uint8_t rr[512];
    const ssize_t n = recv(serverRtcp, rr, sizeof rr, 0);
    // A receiver report without report blocks is 8 bytes long, so a longer datagram shows that
    // more than the bare header was sent.
    ASSERT_GT(n, 8);
    // 201 is the RTCP packet type of a receiver report.
    EXPECT_EQ(rr[1], 201);
    close(serverRtp);
    close(serverRtcp);
    close(foreign);
}

}  // namespace

// The one rule for GET_PARAMETER in an OPTIONS answer's method list.
TEST(OffersGetParameter, NamesTheMethodInAnyCase)
{
    // Lower-case names count as well. SET_PARAMETER must not pass for GET_PARAMETER, from which it
    // differs by one letter, and an empty list offers nothing.
    const struct
    {
        const char* methods;
        bool offered;
    } cases[] = {
        {"OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN", true},
        {"options, describe, get_parameter", true},
        {"OPTIONS, DESCRIBE, SETUP, PLAY, SET_PARAMETER, TEARDOWN", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(transport::OffersGetParameter(c.methods), c.offered) << c.methods;
}
