// The tunnel transport against a scripted tunnelling camera through real
// libcurl: the exchange (URL, cookie, request headers per form), logins,
// redirects, the status-line alias, HTTP/1.0 POST renewal, a POST that
// fails, a GET the camera closes, and that no RTSP request is lost on any of
// these roads.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "live/LiveTestSupport.h"
#include "media/live/TransportRTSPClient.h"
#include "media/transport/CurlTransport.h"
#include "media/transport/TunnelTestLoop.h"

using tunneltest::CTunnelLoop;
using tunneltest::CTunnelTestPeer;
using tunneltest::SHttpReply;
using tunneltest::SHttpRequest;

namespace
{

// Answers by client: code and text of every reply handler call.
std::map<transport::TransportRTSPClient*, std::vector<int>> g_answers;

// A plain function has no access to the fixture, so answers are filed under the client that
// received them. Code 0 is a success and -1 a request that died with its tunnel.
void RecordAnswer(transport::TransportRTSPClient* client, int code, std::string)
{
    g_answers[client].push_back(code);
}

// Digest needs a nonce to compute its answer, so its challenge is written out in full; other
// schemes get a realm only.
SHttpReply Challenge(const std::string& scheme)
{
    return tunneltest::Unauthorized(scheme == "Digest"
                                        ? "Digest realm=\"cam\", nonce=\"abcdef0123456789\", qop=\"auth\""
                                        : scheme + " realm=\"cam\"");
}

// An empty location leaves the header out altogether, which gives a redirect without a target.
SHttpReply Redirect(const std::string& location)
{
    SHttpReply r;
    r.status = 302;
    r.reason = "Found";
    r.accept = false;
    if (!location.empty())
        r.headers = "Location: " + location + "\r\n";
    return r;
}

class CTunnel : public ::testing::Test
{
protected:
    // The map outlives each test and is keyed by address; a new client placed where an old one was
    // would otherwise inherit its answers.
    void SetUp() override { g_answers.clear(); }
    // The client goes before the transport it sends through. The last scheduler step then runs
    // what the closing left pending, while the loop still exists.
    void TearDown() override
    {
        Medium::close(client);
        client = nullptr;
        transport.reset();
        loop.Scheduler().perform(nullptr, nullptr, nullptr);
    }

    // A transport of kind 6 (or 7) to the peer and an RTSP client over it.
    void Make(const std::string& options = "", uint32_t type = transport::TransportRtspHttp,
              const std::string& user = "", const std::string& password = "")
    {
        transport::ContentStreamFragmentUri url;
        url.ParseStreamAddress(peer.Url());
        url.m_transportType = static_cast<transport::ETransportType>(type);
        url.m_user = user;
        url.m_password = password;
        auto opts = std::make_shared<transport::Options>(options);
        opts->Upsert("user_agent", "tunnel-test");
        transport = std::make_shared<transport::CurlTransport>(
            loop.Env(), url, Authenticator(), opts,
            [this](int code, const std::string& text) { errors.push_back(std::to_string(code) + " " + text); },
            [this](transport::EConnectionStatus status, transport::EConnectionErrorCode) {
                statuses.push_back(status);
                // As the session does: established sends what waits.
                if (status == transport::kConnectionEstablished && client != nullptr)
                    client->SendPendingRequests();
            });
        client = transport::TransportRTSPClient::createNew(loop.Env(), transport, 0, nullptr, peer.Url().c_str());
    }
    void Options() { client->sendOptionsCommand(&RecordAnswer); }
    // Counts the answers of the current client with exactly this code; a client that was never
    // answered gives 0.
    std::size_t Answered(int code = 0) const
    {
        std::size_t n = 0;
        auto it = g_answers.find(client);
        if (it != g_answers.end())
            for (int c : it->second)
                n += c == code;
        return n;
    }
    // Drives loop and peer until the condition holds or the time is up, and on a timeout prints
    // both sides of the exchange.
    bool Run(const std::function<bool()>& done, int ms = 10000)
    {
        const bool ok = loop.RunUntil(peer, done, nullptr, ms);
        if (!ok)
            Dump();
        return ok;
    }
    // ADD_FAILURE is used as the printer, so calling this marks the test as failed; a state of -9
    // means there is no transport.
    void Dump() const
    {
        for (const SHttpRequest& g : peer.Gets())
        {
            std::string text = "GET " + g.target;
            for (const std::string& l : g.lines)
                text += " | " + l;
            ADD_FAILURE() << text;
        }
        for (const auto& p : peer.Posts())
            ADD_FAILURE() << "POST " << p.request.target << " auth=" << p.request.Header("Authorization")
                          << " body=" << p.body.size() << " closed=" << p.closed;
        for (const std::string& e : errors)
            ADD_FAILURE() << "error " << e;
        for (auto st : statuses)
            ADD_FAILURE() << "status " << st;
        ADD_FAILURE() << "state " << (transport ? transport->GetTunnelState() : -9);
    }

    CTunnelLoop loop;
    CTunnelTestPeer peer;
    std::shared_ptr<transport::CurlTransport> transport;
    transport::TransportRTSPClient* client = nullptr;
    std::vector<std::string> errors;
    std::vector<transport::EConnectionStatus> statuses;
};

TEST_F(CTunnel, RequestsTravelOnePostAndAnswersComeOnTheGet)
{
    Make();
    // Nobody calls OpenTunnel here: the first request starts the tunnel, waits for it and is sent
    // by the status handler.
    Options();
    ASSERT_TRUE(Run([&] { return Answered() == 1; }));
    // The POST paused with nothing to send; a later request resumes it.
    loop.RunFor(peer, 50);
    Options();
    ASSERT_TRUE(Run([&] { return Answered() == 2; }));
    EXPECT_EQ(statuses, (std::vector<transport::EConnectionStatus>{transport::kConnectionEstablished}));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(transport->GetTunnelState(), transport::TunnelEstablished);
    EXPECT_EQ(transport->GetTunnelUrl(), "http://127.0.0.1:" + std::to_string(peer.Port()) + "/stream");

    ASSERT_EQ(peer.Gets().size(), 1u);
    ASSERT_EQ(peer.Posts().size(), 1u);
    const SHttpRequest& get = peer.Gets()[0];
    const SHttpRequest& post = peer.Posts()[0].request;
    EXPECT_EQ(get.target, "/stream");
    EXPECT_EQ(post.target, "/stream");
    const std::string cookie = get.Header("x-sessioncookie");
    // The camera joins the two connections by this cookie, so GET and POST must carry the same
    // one.
    EXPECT_EQ(cookie, post.Header("x-sessioncookie"));
    EXPECT_EQ(cookie.size(), 22u);
    EXPECT_EQ(cookie.find('='), std::string::npos);
    EXPECT_EQ(get.version, "HTTP/1.1");
    EXPECT_EQ(get.Header("User-Agent"), "tunnel-test");
    EXPECT_EQ(get.Header("CSeq"), "1");
    EXPECT_EQ(get.Header("Accept"), "application/x-rtsp-tunnelled");
    EXPECT_EQ(get.Header("Pragma"), "no-cache");
    EXPECT_EQ(get.Header("Cache-Control"), "no-cache");
    EXPECT_FALSE(get.Has("Authorization"));  // never before a challenge

    // The HTTP/1.1 form: a declared length, no chunks.
    EXPECT_EQ(post.version, "HTTP/1.1");
    // The declared length is far more than is sent. The body stays unfinished on purpose, so the
    // POST remains open and later requests can be appended to it.
    EXPECT_EQ(post.Header("Content-Length"), "32767");
    EXPECT_FALSE(post.Has("Transfer-Encoding"));
    EXPECT_TRUE(post.Has("Host"));
    // An Expect header would make libcurl wait for a 100 Continue before sending the body.
    EXPECT_FALSE(post.Has("Expect"));
    EXPECT_FALSE(post.Has("Accept"));
    EXPECT_EQ(post.Header("Content-Type"), "application/x-rtsp-tunnelled");
    EXPECT_EQ(post.Header("Expires"), "Sun, 9 Jan 1972 00:00:00 GMT");
    // The user_agent option set in Make reaches the GET only; the POST keeps the built-in name.
    EXPECT_EQ(post.Header("User-Agent"), transport::CurlTransport::kDefaultUserAgent);
    EXPECT_EQ(peer.Rtsp().Count("OPTIONS"), 2u);
}


// Heads the camera answers the GET with, and the POST form they lead to.
struct SAliasCase
{
    // Sent to the client as it stands, in place of a status line made from code and reason.
    const char* statusLine;
    const char* option;
    bool http10;
};

class CTunnelForm : public CTunnel, public ::testing::WithParamInterface<SAliasCase>
{
};

TEST_P(CTunnelForm, GetAnswerChoosesThePostForm)
{
    const SAliasCase c = GetParam();
    peer.SetGetScript([&](const SHttpRequest&, std::size_t) {
        SHttpReply r;
        r.statusLine = c.statusLine;
        return r;
    });
    Make(c.option);
    Options();
    ASSERT_TRUE(Run([&] { return Answered() == 1; }));
    ASSERT_EQ(peer.Posts().size(), 1u);
    const SHttpRequest& post = peer.Posts()[0].request;
    EXPECT_EQ(post.version, c.http10 ? "HTTP/1.0" : "HTTP/1.1");
    // The HTTP/1.0 form goes without a Host header; the declared length is the same in both forms.
    EXPECT_EQ(post.Has("Host"), !c.http10);
    EXPECT_EQ(post.Header("Content-Length"), "32767");
    EXPECT_FALSE(post.Has("Transfer-Encoding"));
    // The GET's own form follows the option only.
    EXPECT_EQ(peer.Gets()[0].version, std::string(c.option).empty() ? "HTTP/1.1" : "HTTP/1.0");
}

// An RTSP/1.0 or HTTP/1.0 answer each leads to the 1.0 form, even though the GET was sent as 1.1.
// In the last case the option forces 1.0 against a camera that answers 1.1.
INSTANTIATE_TEST_SUITE_P(
    Heads, CTunnelForm,
    ::testing::Values(SAliasCase{"RTSP/1.0 200 OK", "", true}, SAliasCase{"HTTP/1.0 200 OK", "", true},
                      SAliasCase{"HTTP/1.1 200 OK", "", false},
                      SAliasCase{"HTTP/1.1 200 OK", "http_version=1.0", true}));

TEST_F(CTunnel, DigestChallengeOnTheGetIsAnsweredAndThePostUsesDigest)
{
    // The script decides by the header and not by the number of the request, so it holds however
    // often libcurl repeats the GET.
    peer.SetGetScript([](const SHttpRequest& r, std::size_t) {
        return r.Header("Authorization").compare(0, 7, "Digest ") == 0 ? SHttpReply() : Challenge("Digest");
    });
    peer.SetPostScript([](const SHttpRequest& r, std::size_t) {
        return r.Header("Authorization").compare(0, 7, "Digest ") == 0 ? SHttpReply() : Challenge("Digest");
    });
    Make("", transport::TransportRtspHttp, "admin", "s3cret");
    Options();
    ASSERT_TRUE(Run([&] { return Answered() == 1; }));
    Options();
    ASSERT_TRUE(Run([&] { return Answered() == 2; }));
    // The challenge shows as waiting, which holds the requests back, and established follows once
    // the login is taken.
    EXPECT_EQ(statuses, (std::vector<transport::EConnectionStatus>{transport::kConnectionWaiting,
                                                                    transport::kConnectionEstablished}));
    EXPECT_TRUE(errors.empty());
    // Mode 2 is Digest; the Basic test below expects 1.
    EXPECT_EQ(transport->GetSide()->m_authMode, 2);
    ASSERT_GE(peer.Gets().size(), 2u);
    EXPECT_FALSE(peer.Gets()[0].Has("Authorization"));
    // Every POST that carried a body carried Digest.
    std::size_t withBody = 0;
    for (const auto& post : peer.Posts())
    {
        // A POST without a body is let through, since a login exchange can start with one. A
        // request sent without the login would show up here.
        if (!post.body.empty())
        {
            ++withBody;
            EXPECT_EQ(post.request.Header("Authorization").compare(0, 7, "Digest "), 0);
        }
    }
    EXPECT_GE(withBody, 1u);
    // Exactly one per call: the login neither lost a request nor sent it twice.
    EXPECT_EQ(peer.Rtsp().Count("OPTIONS"), 2u);
}

TEST_F(CTunnel, BasicOnlyChallengeOverPlainHttpIsNoticedOnce)
{
    peer.SetGetScript([](const SHttpRequest& r, std::size_t) {
        return r.Has("Authorization") ? SHttpReply() : Challenge("Basic");
    });
    Make("", transport::TransportRtspHttp, "admin", "s3cret");
    std::vector<std::string> notices;
    // Set before the first request, because that request opens the tunnel and the notice could
    // come at any time after it.
    transport->SetPlainBasicNotice([&](const std::string& url) { notices.push_back(url); });
    Options();
    ASSERT_TRUE(Run([&] { return Answered() == 1; }));
    EXPECT_EQ(transport->GetSide()->m_authMode, 1);
    // GET and POST both send the password in readable form over http, yet the notice comes once
    // per tunnel and not once per transfer.
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(peer.Posts()[0].request.Header("Authorization").compare(0, 6, "Basic "), 0);
}

TEST_F(CTunnel, FirstPostRefusedIsRepeatedWithoutLosingItsRequest)
{
    // The GET needs no login; the camera's first POST asks for one.
    peer.SetPostScript([](const SHttpRequest& r, std::size_t) {
        return r.Has("Authorization") ? SHttpReply() : Challenge("Basic");
    });
    Make("", transport::TransportRtspHttp, "admin", "s3cret");
    // This request is already on its way in the POST that gets the 401, so the transport has to
    // send it again in the next one.
    Options();
    ASSERT_TRUE(Run([&] { return Answered() == 1; }));
    Options();
    ASSERT_TRUE(Run([&] { return Answered() == 2; }));
    EXPECT_EQ(peer.Rtsp().Count("OPTIONS"), 2u);
    // The streamed text is evaluated only if the check fails, and then errors has a first entry.
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(CTunnel, SecondChallengeIsARefusal)
{
    // Every GET is challenged, with or without a login, so the repeat with credentials meets a
    // second 401.
    peer.SetGetScript([](const SHttpRequest&, std::size_t) { return Challenge("Digest"); });
    Make("", transport::TransportRtspHttp, "admin", "wrong");
    Options();
    // Both conditions are awaited, so that neither the state nor the error text is checked too
    // early.
    ASSERT_TRUE(Run([&] { return transport->GetTunnelState() == transport::TunnelRefused && !errors.empty(); }));
    EXPECT_EQ(statuses, (std::vector<transport::EConnectionStatus>{transport::kConnectionWaiting,
                                                                    transport::kConnectionRefused}));
    // The text is the code and reason of the camera's own status line.
    EXPECT_EQ(errors, (std::vector<std::string>{"401 Unauthorized"}));
    EXPECT_TRUE(peer.Posts().empty());
    EXPECT_EQ(Answered(), 0u);
}

// An RTSP server that refuses the tunnel answers its GET with an RTSP
// status line: the refusal names that line (not libcurl's HTTP/0.9 text),
// and nothing of the answer is taken for the stream. A head-less answer that
// is no status line at all is refused too.
TEST_F(CTunnel, GetAnsweredWithAnRtspStatusLineIsRefusedWithThatLine)
{
    // The leading 1 is the code given to the error handler. An RTSP line is quoted whole, while
    // other bytes are shown in hex and only the first 16 of them: 53 53 48 is "SSH", and the final
    // "9.2" is cut off.
    const struct
    {
        const char* line;
        const char* error;
    } cases[] = {
        {"RTSP/1.0 400 Bad Request", "1 RTSP/1.0 400 Bad Request"},
        {"SSH-2.0-OpenSSH_9.2", "1 answer without an HTTP status line (begins 5353482d322e302d4f70656e5353485f)"},
    };
    for (const auto& c : cases)
    {
        errors.clear();
        statuses.clear();
        const std::string line = c.line;
        peer.SetGetScript([line](const SHttpRequest&, std::size_t) {
            SHttpReply r;
            r.statusLine = line;
            // The line stays without a stream behind it, unlike the accepted "RTSP/1.0 200 OK" of
            // the form tests.
            r.accept = false;
            return r;
        });
        Make();
        Options();
        ASSERT_TRUE(Run([&] { return !errors.empty(); })) << c.line;
        // The condition is never true, so this simply runs on for 100 ms; a late second error or a
        // POST would show up in the checks below.
        loop.RunUntil(peer, [] { return false; }, nullptr, 100);
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
        EXPECT_TRUE(statuses.empty()) << c.line;
        EXPECT_EQ(transport->Stats().rtspMessages, 0u) << c.line;
        EXPECT_TRUE(peer.Posts().empty()) << c.line;
        EXPECT_EQ(Answered(), 0u);
        // Make overwrites client and transport, so both are released here before the next case,
        // again with the client first.
        Medium::close(client);
        client = nullptr;
        transport.reset();
    }
}

TEST_F(CTunnel, RedirectToTheSameCameraIsFollowedByGetAndPost)
{
    // Only the original path redirects. A client that went back to it would be redirected again
    // and make more than two GETs.
    peer.SetGetScript([&](const SHttpRequest& r, std::size_t) {
        return r.target == "/stream" ? Redirect("/moved/stream") : SHttpReply();
    });
    Make();
    Options();
    ASSERT_TRUE(Run([&] { return Answered() == 1; }));
    ASSERT_EQ(peer.Gets().size(), 2u);
    EXPECT_EQ(peer.Gets()[1].target, "/moved/stream");
    EXPECT_EQ(peer.Gets()[1].Header("x-sessioncookie"), peer.Gets()[0].Header("x-sessioncookie"));
    // The POST goes straight to the new path without being redirected itself.
    EXPECT_EQ(peer.Posts()[0].request.target, "/moved/stream");
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(statuses, (std::vector<transport::EConnectionStatus>{transport::kConnectionEstablished}));
}

// Redirects that are not followed: each ends as an error with its status, the
// tunnel never established and nothing sent.
TEST_F(CTunnel, RedirectsThatAreNotFollowedAreErrors)
{
    const std::string port = std::to_string(peer.Port());
    struct
    {
        std::string location;
        const char* why;
    } cases[] = {
        {"", "without Location"},
        {"http://127.0.0.2:" + port + "/stream", "another host"},
        {"ftp://127.0.0.1/stream", "not HTTP"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        std::vector<std::string> seen;
        // Each case has a peer and transport of its own, so the counts of GETs and errors begin at
        // zero.
        CTunnelTestPeer other;
        const std::string location = c.location;
        other.SetGetScript([&](const SHttpRequest&, std::size_t) { return Redirect(location); });
        transport::ContentStreamFragmentUri url;
        url.ParseStreamAddress(other.Url());
        url.m_transportType = transport::TransportRtspHttp;
        auto t = std::make_shared<transport::CurlTransport>(
            loop.Env(), url, Authenticator(), std::make_shared<transport::Options>(),
            [&](int code, const std::string&) { seen.push_back(std::to_string(code)); },
            [](transport::EConnectionStatus, transport::EConnectionErrorCode) {});
        // There is no RTSP client here whose request would open the tunnel, so the test opens it
        // directly.
        ASSERT_EQ(t->OpenTunnel(), 0);
        ASSERT_TRUE(loop.RunUntil(other, [&] { return !seen.empty(); }));
        // Leaves time for a second GET or a second error, either of which would break the exact
        // counts below.
        loop.RunFor(other, 100);
        EXPECT_EQ(seen, (std::vector<std::string>{"302"}));
        EXPECT_EQ(other.Gets().size(), 1u);
        EXPECT_EQ(t->GetTunnelState(), transport::TunnelOpening);
    }
}

TEST_F(CTunnel, RedirectToHttpsSwitchesToTlsAndChainIsBounded)
{
    // The peer speaks no TLS: the https GET fails its handshake, which is
    // reported with libcurl's code.
    const std::string port = std::to_string(peer.Port());
    peer.SetGetScript([&](const SHttpRequest&, std::size_t) { return Redirect("https://127.0.0.1:" + port + "/s"); });
    Make();
    Options();
    ASSERT_TRUE(Run([&] { return !errors.empty(); }));
    EXPECT_TRUE(transport->IsSecure());
    EXPECT_EQ(peer.Gets().size(), 1u);
    // An error beginning with 302 would mean that the redirect was refused; any other code shows
    // it was followed and the connection then failed.
    EXPECT_NE(errors.front().compare(0, 4, "302 "), 0) << errors.front();
    EXPECT_TRUE(statuses.empty());

    // A camera that keeps redirecting: three are followed, the fourth is an error.
    CTunnelTestPeer loopPeer;
    int n = 0;
    // Each answer names a new path, so a check for repeated addresses would not end the chain;
    // only the count does.
    loopPeer.SetGetScript([&](const SHttpRequest&, std::size_t) { return Redirect("/hop" + std::to_string(++n)); });
    std::vector<std::string> seen;
    transport::ContentStreamFragmentUri url;
    url.ParseStreamAddress(loopPeer.Url());
    url.m_transportType = transport::TransportRtspHttp;
    auto t = std::make_shared<transport::CurlTransport>(
        loop.Env(), url, Authenticator(), std::make_shared<transport::Options>(),
        [&](int code, const std::string&) { seen.push_back(std::to_string(code)); },
        [](transport::EConnectionStatus, transport::EConnectionErrorCode) {});
    t->OpenTunnel();
    ASSERT_TRUE(loop.RunUntil(loopPeer, [&] { return !seen.empty(); }));
    // The first GET and the three for /hop1 to /hop3 make four; the redirect to /hop4 is reported
    // and not followed.
    EXPECT_EQ(loopPeer.Gets().size(), 4u);
    EXPECT_EQ(seen, (std::vector<std::string>{"302"}));
}

class CTunnelRenewal : public CTunnel, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(CTunnelRenewal, PostsAreRenewedBeforeTheirBudgetWithNoRequestLost)
{
    Make(GetParam());
    // Stands in for the real budget, so that a few short requests are enough to use up a POST.
    transport->SetPostRenewalBytes(100);
    for (int i = 0; i < 5; ++i)
    {
        Options();
        // Waiting for each answer before the next request makes a lost request stop the loop at
        // its own number.
        ASSERT_TRUE(Run([&] { return Answered() == static_cast<std::size_t>(i + 1); })) << i;
    }
    EXPECT_EQ(peer.Rtsp().Count("OPTIONS"), 5u);
    EXPECT_GE(peer.Posts().size(), 3u);
    for (std::size_t i = 0; i < peer.Posts().size(); ++i)
    {
        const auto& post = peer.Posts()[i];
        // A POST is replaced before a request would take it past the limit, not after. The length
        // divides by 4 because a body holds whole Base64 groups and no request is cut in the
        // middle of one.
        EXPECT_LE(post.body.size(), 100u) << i;
        EXPECT_EQ(post.body.size() % 4, 0u) << i;
        EXPECT_EQ(post.request.Header("Content-Length"), "32767");
        EXPECT_EQ(post.request.Header("x-sessioncookie"), peer.Gets()[0].Header("x-sessioncookie"));
        // The last POST is left out, as it is still in use and nothing has replaced it.
        if (i + 1 < peer.Posts().size())
        {
            EXPECT_TRUE(post.closed) << i;  // the old POST closed before the next one
        }
    }
    EXPECT_TRUE(errors.empty());
}

// libcurl notices a camera that dropped the (paused) POST when it next
INSTANTIATE_TEST_SUITE_P(Forms, CTunnelRenewal, ::testing::Values("http_version=1.0", ""));

// writes to it: the next request fails the tunnel.
TEST_F(CTunnel, PostThatFailsEndsTheTunnelAndAnswersWaitingRequests)
{
    peer.SetPostScript([](const SHttpRequest&, std::size_t) {
        SHttpReply r;
        // The camera drops the POST as soon as the first byte of a request has arrived.
        r.closeAfterBodyBytes = 1;
        return r;
    });
    // The camera answers nothing, so the request waits when the POST dies.
    peer.Rtsp().SetScript("OPTIONS", [](const rtsptest::SPeerRequest&) {
        rtsptest::SPeerReply r;
        r.silent = true;
        return r;
    });
    Make();
    Options();
    ASSERT_TRUE(Run([&] { return !peer.Posts().empty() && peer.Posts()[0].closed; }));
    Options();
    // Both requests get -1: the one the camera never answered and the one whose sending revealed
    // the loss. A caller is therefore always told, and none waits for an answer that cannot come.
    ASSERT_TRUE(Run([&] { return Answered(-1) == 2; }));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(statuses.back(), transport::kConnectionFailed);
    // After a failure sending gives -1, unlike the 0 returned while a tunnel is not yet
    // established.
    EXPECT_EQ(transport->SendRequest(reinterpret_cast<const uint8_t*>("x"), 1, client), -1);
}

TEST_F(CTunnel, GetClosedByTheCameraStartsAgainAloneAndItsChallengeIsNoRefusal)
{
    // The second GET start is challenged first: a challenge, not a refusal.
    peer.SetGetScript([](const SHttpRequest& r, std::size_t index) {
        // The index counts from 0. GET 0 is accepted, GET 1 is the restart and is challenged, and
        // GET 2 repeats it with the login, hence the three GETs awaited below.
        return index == 1 && !r.Has("Authorization") ? Challenge("Digest") : SHttpReply();
    });
    livetest::CLogLines log;
    Make("", transport::TransportRtspHttp, "admin", "s3cret");
    transport->SetLogPrefix("cam1 stream 2: ");
    Options();
    ASSERT_TRUE(Run([&] { return Answered() == 1; }));
    peer.CloseStream();
    ASSERT_TRUE(Run([&] { return peer.HasStream() && peer.Gets().size() == 3; }));
    // The restart is logged under the owner's session name.
    bool named = false;
    for (const std::string& line : log.lines)
        named = named || line.find("cam1 stream 2: RTSP tunnel: the camera closed the GET") == 0;
    EXPECT_TRUE(named);
    Options();
    ASSERT_TRUE(Run([&] { return Answered() == 2; }));
    EXPECT_EQ(peer.Gets()[2].Header("x-sessioncookie"), peer.Gets()[0].Header("x-sessioncookie"));
    EXPECT_EQ(peer.Posts().size(), 1u);  // the POST went on
    EXPECT_TRUE(errors.empty()) << errors.front();
    // No waiting status for this challenge: the POST is still open, so requests need not be held
    // back while the GET is renewed.
    EXPECT_EQ(statuses, (std::vector<transport::EConnectionStatus>{transport::kConnectionEstablished}));
    EXPECT_EQ(transport->Stats().getStarts, 2u);  // the login repeat is libcurl's
}

TEST_F(CTunnel, OpenFailuresAreReportedAndLeaveNotOpened)
{
    transport::ContentStreamFragmentUri url;
    url.ParseStreamAddress("rtsp://cam/stream");
    // The port text is not a whole number, so building the URL throws; OpenTunnel must turn that
    // into -1 and not let it out.
    url.m_port = "80a";
    url.m_transportType = transport::TransportRtspHttp;
    std::vector<int> codes;
    auto t = std::make_shared<transport::CurlTransport>(
        loop.Env(), url, Authenticator(), std::make_shared<transport::Options>(),
        [&](int code, const std::string&) { codes.push_back(code); },
        [](transport::EConnectionStatus, transport::EConnectionErrorCode) {});
    EXPECT_EQ(t->OpenTunnel(), -1);
    EXPECT_EQ(t->GetTunnelState(), transport::TunnelNotOpened);
    // The error count is read after the loop has run, so a report made later or made twice is
    // counted too.
    loop.RunFor(peer, 20);
    EXPECT_EQ(codes.size(), 1u);
    EXPECT_EQ(t->GetSide(), nullptr);
}

TEST_F(CTunnel, InterleavedFramesAndRequestsAsBase64Texts)
{
    // Frames go out if receiver reports are wanted or the back channel is supported; either is
    // enough, and only with both off are they dropped.
    struct
    {
        const char* options;
        bool sent;
    } cases[] = {
        {"post_receiver_reports=true", true},
        {"post_receiver_reports=false,backchannel_audio=unsupported", false},
        {"post_receiver_reports=false,backchannel_audio=supported", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.options);
        CTunnelTestPeer p;
        transport::ContentStreamFragmentUri url;
        url.ParseStreamAddress(p.Url());
        url.m_transportType = transport::TransportRtspHttp;
        auto t = std::make_shared<transport::CurlTransport>(loop.Env(), url, Authenticator(),
                                                            std::make_shared<transport::Options>(c.options),
                                                            nullptr, nullptr);
        const std::vector<uint8_t> payload(300, 0xAB);
        // Nothing goes before the tunnel is established.
        EXPECT_FALSE(t->SendInterleaved(payload.data(), 300, 1));
        EXPECT_EQ(t->SendRequest(reinterpret_cast<const uint8_t*>("abc"), 3, nullptr), 0);
        ASSERT_EQ(t->OpenTunnel(), 0);
        ASSERT_TRUE(loop.RunUntil(p, [&] { return t->GetTunnelState() == transport::TunnelEstablished; }));
        EXPECT_EQ(t->SendInterleaved(payload.data(), 300, 1), c.sent);
        // A request of 3 bytes is 4 characters of Base64.
        EXPECT_EQ(t->SendRequest(reinterpret_cast<const uint8_t*>("abc"), 3, nullptr), 4);
        // Four characters are there as soon as the first text has arrived; the run after it lets
        // the rest follow before the whole body is compared.
        ASSERT_TRUE(loop.RunUntil(p, [&] { return !p.Posts().empty() && p.Posts()[0].body.size() >= 4; }));
        loop.RunFor(p, 20);
        const std::string& body = p.Posts()[0].body;
        if (c.sent)
        {
            // The four header bytes 24 01 01 2c are encoded on their own and so end in padding,
            // then 300 payload bytes give 400 characters and "abc" gives 4, in all 412.
            EXPECT_EQ(body.substr(0, 8), "JAEBLA==");
            EXPECT_EQ(body.size(), 8u + 400u + 4u);
            EXPECT_EQ(body.substr(body.size() - 4), "YWJj");
            // The peer recognises the frame although padding stands in the middle of the body,
            // which it must decode text by text.
            EXPECT_EQ(p.Rtsp().InterleavedReceived(), 1u);
        }
        else
        {
            EXPECT_EQ(body, "YWJj");
        }
    }
}

TEST_F(CTunnel, ResetThenOpenMakesANewTunnelAndOpenAloneRestartsTheGet)
{
    Make();
    Options();
    ASSERT_TRUE(Run([&] { return Answered() == 1; }));
    const std::string cookie = transport->GetCookie();
    ipcam::IHttpChannel* channel = transport->GetHttpChannel();
    // On an established tunnel this restarts the GET only: cookie and channel stay, so the camera
    // can match the new GET with the POST still open.
    ASSERT_EQ(transport->OpenTunnel(), 0);  // the GET alone
    ASSERT_TRUE(Run([&] { return peer.Gets().size() == 2 && peer.HasStream(); }));
    EXPECT_EQ(transport->GetCookie(), cookie);
    EXPECT_EQ(transport->GetHttpChannel(), channel);
    EXPECT_EQ(peer.Gets()[1].Header("x-sessioncookie"), cookie);

    // Dropping both sides is what makes the next OpenTunnel build a new tunnel with a new cookie;
    // without it only the GET would restart.
    transport->ResetTransport();
    EXPECT_EQ(transport->GetSide(), nullptr);
    EXPECT_EQ(transport->PostSide(), nullptr);
    ASSERT_EQ(transport->OpenTunnel(), 0);
    // The second status can come only from the new tunnel, since the restart of the GET alone
    // announced nothing.
    ASSERT_TRUE(Run([&] { return peer.Gets().size() == 3 && statuses.size() == 2; }));
    EXPECT_NE(transport->GetCookie(), cookie);
    EXPECT_EQ(peer.Gets()[2].Header("x-sessioncookie"), transport->GetCookie());
    // The new tunnel is announced again (the session then sends what waits).
    EXPECT_EQ(statuses, (std::vector<transport::EConnectionStatus>{transport::kConnectionEstablished,
                                                                    transport::kConnectionEstablished}));
}

}  // namespace
