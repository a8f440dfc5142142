// HTTP channels against the simulated camera on loopback.

#include "FakeCamSuite.h"
#include "HttpTestLoop.h"

#include "foundation/http/RequestBody.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace httptest;

namespace
{

const char kScenario[] = R"({
  "routes": [
    {"path": "/abc", "body": "abc"},
    {"path": "/missing", "status": 404, "body": "Error [404]"},
    {"path": "/moved", "status": 301, "headers": {"Location": "/abc"}, "body": ""},
    {"path": "/slow", "delay_ms": 1500, "body": "slow"},
    {"path": "/slower", "delay_ms": 3000, "body": "slower"},
    {"path": "/redir", "redirect": "/abc"},
    {"path": "/tofile", "redirect": "file:///etc/passwd"},
    {"path": "/r1", "redirect": "/r2"}, {"path": "/r2", "redirect": "/r3"},
    {"path": "/r3", "redirect": "/r4"}, {"path": "/r4", "redirect": "/r5"},
    {"path": "/r5", "redirect": "/r6"}, {"path": "/r6", "redirect": "/abc"},
    {"path": "/r7", "redirect": "/r3"},
    {"path": "/digest", "auth": {"mode": "digest", "user": "admin", "password": "pw"}, "body": "d"},
    {"path": "/digest2069", "auth": {"mode": "digest", "user": "admin", "password": "pw", "qop": false}, "body": "d"},
    {"path": "/basic", "auth": {"mode": "basic", "user": "admin", "password": "pw"}, "body": "b"},
    {"path": "/echo", "auth": {"mode": "digest", "user": "admin", "password": "pw"}, "echo": true},
    {"path": "/echo-open", "echo": true},
    {"path": "/reset", "reset": true},
    {"path": "/huge", "body": "0123456789abcdef", "repeat": 1114112},
    {"path": "/events", "stream": "ev", "initial": ["one\r\n", "two\r\n"]}
  ]})";

struct SOutcome
{
    int dataCalls = 0;
    int errorCalls = 0;
    std::string data;        // without the terminating zero
    unsigned dataLength = 0; // as handed over
    bool zeroTerminated = false;
    unsigned short status = 0;
    std::string errorText;
    std::vector<std::string> pieces;
    bool endSeenCompleting = false;

    bool Done() const { return dataCalls + errorCalls > 0; }
};

class HttpChannelTest : public httptest::FakeCamSuite<kScenario>
{
protected:
    void SetUp() override { ASSERT_TRUE(s_cam && s_cam->HttpPort() > 0); }

    // Starts a plain GET whose outcome lands in out.
    static void Get(ipcam::IHttpChannel& channel, const std::string& url, SOutcome& out, unsigned total = 10)
    {
        Start(channel, url, &ipcam::SetupGetRequest, out, total);
    }

    // Starts a request set up by setup whose outcome lands in out.
    static void Start(ipcam::IHttpChannel& channel, const std::string& url, const ipcam::HttpSetupFunction& setup,
                      SOutcome& out, unsigned total = 10)
    {
        channel.StartRequest(
            url, 5, total, setup, ipcam::HttpHeaderLineHandler(),
            [&out](const char* data, unsigned len) {
                ++out.dataCalls;
                out.dataLength = len;
                out.zeroTerminated = len > 0 && data[len - 1] == 0;
                out.data.assign(data, len > 0 ? len - 1 : 0);
                return false;
            },
            [&out](unsigned short status, const char* text, unsigned len) {
                ++out.errorCalls;
                out.status = status;
                out.errorText.assign(text ? text : "", len);
                return false;
            });
    }

    HttpTestLoop m_loop;
};

TEST_F(HttpChannelTest, PlainBodyArrivesWithTerminatingZeroCounted)
{
    auto channel = m_loop.Channel("cURL", Credentials("", ""));
    SOutcome out;
    Get(*channel, s_cam->HttpBase() + "abc", out);
    ASSERT_TRUE(m_loop.RunUntil([&] { return out.Done(); }));
    EXPECT_EQ(out.dataCalls, 1);
    EXPECT_EQ(out.dataLength, 4u);
    EXPECT_TRUE(out.zeroTerminated);
    EXPECT_EQ(out.data, "abc");
    EXPECT_TRUE(channel->IsIdle());
    EXPECT_EQ(channel->GetLocalAddress(), "127.0.0.1");
}

TEST_F(HttpChannelTest, ContinuousDeliversEveryPieceThenOneZeroByte)
{
    auto channel = m_loop.Channel("CurlContinuous", Credentials("", ""));
    SOutcome out;
    ipcam::IHttpChannel* raw = channel.get();
    channel->StartRequest(
        s_cam->HttpBase() + "events", 5, 30, &ipcam::SetupGetRequest, ipcam::HttpHeaderLineHandler(),
        [&out, raw](const char* data, unsigned len) {
            if (raw->IsCompleting())
            {
                ++out.dataCalls;
                out.dataLength = len;
                out.zeroTerminated = len == 1 && data[0] == 0;
                out.endSeenCompleting = true;
            }
            else
            {
                out.pieces.push_back(std::string(data, len));
            }
            return false;
        },
        [&out](unsigned short status, const char*, unsigned) {
            ++out.errorCalls;
            out.status = status;
            return false;
        });
    ASSERT_TRUE(m_loop.RunUntil([&] { return out.pieces.size() >= 2; }));
    ASSERT_TRUE(m_loop.RunUntil([&] { return s_cam->StreamClients("ev") == 1; }));
    EXPECT_EQ(s_cam->Push("ev", "three\r\n"), 1);
    ASSERT_TRUE(m_loop.RunUntil([&] { return out.pieces.size() >= 3; }));
    EXPECT_EQ(s_cam->End("ev"), 1);
    ASSERT_TRUE(m_loop.RunUntil([&] { return out.Done(); }));
    std::string all;
    for (const std::string& p : out.pieces)
        all += p;
    EXPECT_EQ(all, "one\r\ntwo\r\nthree\r\n");
    EXPECT_EQ(out.dataCalls, 1);
    EXPECT_EQ(out.errorCalls, 0);
    EXPECT_TRUE(out.zeroTerminated);
}

TEST_F(HttpChannelTest, AcceptHttpCodeEntriesInOptionsText)
{
    struct SCase
    {
        const char* options;
        std::vector<unsigned short> accepted;
    };
    const SCase cases[] = {
        {"", {}},
        {"AcceptHttpCode=404", {404}},
        {"AcceptHttpCode=99", {}},
        {"AcceptHttpCode=600", {}},
        {"AcceptHttpCode=301AcceptHttpCode=302", {301, 302}},
        {"x;AcceptHttpCode=abc;AcceptHttpCode=503", {503}},
        {"AcceptHttpCode=", {}},
        // The number as strtol takes it: white space and a sign before the
        // digits, any text after them.
        {"AcceptHttpCode= \t404", {404}},
        {"AcceptHttpCode=+404", {404}},
        {"AcceptHttpCode=404x", {404}},
        {"AcceptHttpCode=100,AcceptHttpCode=599", {100, 599}},
        {"AcceptHttpCode=-1", {}},
        {"AcceptHttpCode=0x10", {}},
        {"AcceptHttpCode=4294967296", {}},
        {"AcceptHttpCode=99999999999999999999", {}},
        {"AcceptHttpCode=- 404", {}},
        // The low 16 bits of the number are the status.
        {"AcceptHttpCode=65940", {404}},
        {"AcceptHttpCode=-65132", {404}},
    };
    for (const SCase& c : cases)
    {
        auto channel = m_loop.Channel("cURL", Credentials("", ""), 3, c.options);
        EXPECT_EQ(channel->AcceptedStatuses(), c.accepted) << c.options;
    }
    // The continuous kinds ignore the options text.
    std::unique_ptr<ipcam::IHttpChannel> continuous(
        ipcam::CreateHttpChannel("CurlContinuous", Credentials("", ""), 3, "AcceptHttpCode=404"));
    EXPECT_TRUE(static_cast<ipcam::CCurlHttpChannel*>(continuous.get())->AcceptedStatuses().empty());
}

TEST_F(HttpChannelTest, NotFoundGoesToErrorHandlerUnlessAccepted)
{
    auto plain = m_loop.Channel("cURL", Credentials("", ""));
    SOutcome refused;
    Get(*plain, s_cam->HttpBase() + "missing", refused);
    ASSERT_TRUE(m_loop.RunUntil([&] { return refused.Done(); }));
    EXPECT_EQ(refused.errorCalls, 1);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.errorText, std::string("Error [404]") + '\0');

    auto accepting = m_loop.Channel("cURL", Credentials("", ""), 3, "AcceptHttpCode=404");
    SOutcome accepted;
    Get(*accepting, s_cam->HttpBase() + "missing", accepted);
    ASSERT_TRUE(m_loop.RunUntil([&] { return accepted.Done(); }));
    EXPECT_EQ(accepted.dataCalls, 1);
    EXPECT_EQ(accepted.data, "Error [404]");
}

TEST_F(HttpChannelTest, RefusedConnectionIsRetriableCode7)
{
    auto channel = m_loop.Channel("cURL", Credentials("", ""));
    SOutcome out;
    Get(*channel, "http://127.0.0.1:" + std::to_string(s_cam->RefusedPort()) + "/abc", out);
    ASSERT_TRUE(m_loop.RunUntil([&] { return out.Done(); }));
    EXPECT_EQ(out.errorCalls, 1);
    EXPECT_EQ(out.status, 7);
    for (unsigned short code : {7, 28, 35})
        EXPECT_TRUE(channel->IsRetriableError(code)) << code;
    for (unsigned short code : {0, 6, 56, 101, 102, 200, 404})
        EXPECT_FALSE(channel->IsRetriableError(code)) << code;
}

TEST_F(HttpChannelTest, ResetConnectionIsAnErrorNotSuccess)
{
    auto channel = m_loop.Channel("cURL", Credentials("", ""));
    SOutcome out;
    Get(*channel, s_cam->HttpBase() + "reset", out);
    ASSERT_TRUE(m_loop.RunUntil([&] { return out.Done(); }));
    EXPECT_EQ(out.errorCalls, 1);
    EXPECT_TRUE(out.status == 52 || out.status == 56) << out.status;
}

TEST_F(HttpChannelTest, ReplyAboveTheCollectedBodyLimitFails)
{
    auto channel = m_loop.Channel("cURL", Credentials("", ""));
    SOutcome out;
    Get(*channel, s_cam->HttpBase() + "huge", out); // 17 MiB
    ASSERT_TRUE(m_loop.RunUntil([&] { return out.Done(); }, 30000));
    EXPECT_EQ(out.dataCalls, 0);
    EXPECT_EQ(out.status, CURLE_WRITE_ERROR);
}

TEST_F(HttpChannelTest, ContinuousExTimeOutCarriesLibcurlText)
{
    auto channel = m_loop.Channel("CurlContinuousEx", Credentials("", ""));
    SOutcome out;
    Get(*channel, s_cam->HttpBase() + "slower", out, 1);
    ASSERT_TRUE(m_loop.RunUntil([&] { return out.Done(); }));
    EXPECT_EQ(out.errorCalls, 1);
    EXPECT_EQ(out.status, 28);
    EXPECT_NE(out.errorText.find("timed out"), std::string::npos) << out.errorText;
    EXPECT_EQ(out.errorText.find('\0'), std::string::npos);
}

TEST_F(HttpChannelTest, TotalTimeOutIsNotInheritedByTheNextRequest)
{
    auto channel = m_loop.Channel("cURL", Credentials("", ""));
    SOutcome first;
    Get(*channel, s_cam->HttpBase() + "abc", first, 1);
    ASSERT_TRUE(m_loop.RunUntil([&] { return first.Done(); }));
    ASSERT_EQ(first.dataCalls, 1);
    SOutcome second;
    Get(*channel, s_cam->HttpBase() + "slow", second, 0);
    ASSERT_TRUE(m_loop.RunUntil([&] { return second.Done(); }));
    EXPECT_EQ(second.dataCalls, 1) << "status " << second.status;
    EXPECT_EQ(second.data, "slow");

    // A limit libcurl cannot take as it is (above INT_MAX / 1000 seconds, or
    // negative as a 32-bit long) must still replace the earlier one.
    SOutcome third;
    Get(*channel, s_cam->HttpBase() + "abc", third, 1);
    ASSERT_TRUE(m_loop.RunUntil([&] { return third.Done(); }));
    SOutcome fourth;
    Get(*channel, s_cam->HttpBase() + "slow", fourth, 0xFFFFFFFFu);
    ASSERT_TRUE(m_loop.RunUntil([&] { return fourth.Done(); }));
    EXPECT_EQ(fourth.dataCalls, 1) << "status " << fourth.status;
}

TEST_F(HttpChannelTest, RedirectStateIsDecidedOnceAndSticks)
{
    auto channel = m_loop.Channel("cURL", Credentials("", ""));
    SOutcome first;
    Get(*channel, s_cam->HttpBase() + "redir", first);
    ASSERT_TRUE(m_loop.RunUntil([&] { return first.Done(); }));
    EXPECT_EQ(first.data, "abc");
    EXPECT_TRUE(channel->WasRedirected());
    EXPECT_EQ(channel->GetLastEffectiveUrl(), s_cam->HttpBase() + "abc");
    SOutcome second;
    Get(*channel, s_cam->HttpBase() + "abc", second);
    ASSERT_TRUE(m_loop.RunUntil([&] { return second.Done(); }));
    EXPECT_TRUE(channel->WasRedirected());

    auto direct = m_loop.Channel("cURL", Credentials("", ""));
    SOutcome third;
    Get(*direct, s_cam->HttpBase() + "abc", third);
    ASSERT_TRUE(m_loop.RunUntil([&] { return third.Done(); }));
    EXPECT_FALSE(direct->WasRedirected());
}

TEST_F(HttpChannelTest, OnlyHttpAndHttpsAreReachableAndRedirectsAreBounded)
{
    struct SCase
    {
        std::string url;
        unsigned short status;
    };
    const SCase cases[] = {
        {s_cam->HttpBase() + "tofile", 1},    // redirect to file://: unsupported protocol
        {"file:///etc/passwd", 1},            // a camera-given URL of another scheme
        {s_cam->HttpBase() + "r1", 47},       // six redirects: too many
    };
    for (const SCase& c : cases)
    {
        auto channel = m_loop.Channel("cURL", Credentials("", ""));
        SOutcome out;
        Get(*channel, c.url, out);
        ASSERT_TRUE(m_loop.RunUntil([&] { return out.Done(); })) << c.url;
        EXPECT_EQ(out.dataCalls, 0) << c.url;
        EXPECT_EQ(out.status, c.status) << c.url;
    }
    auto channel = m_loop.Channel("cURL", Credentials("", ""));
    SOutcome five;
    Get(*channel, s_cam->HttpBase() + "r7", five); // five redirects are followed
    ASSERT_TRUE(m_loop.RunUntil([&] { return five.Done(); }));
    EXPECT_EQ(five.data, "abc");
}

TEST_F(HttpChannelTest, CancelCallsNoHandlerAndTheChannelTakesANewRequest)
{
    auto channel = m_loop.Channel("cURL", Credentials("", ""));
    channel->Cancel(); // idle: nothing happens
    EXPECT_TRUE(channel->IsIdle());
    SOutcome cancelled;
    Get(*channel, s_cam->HttpBase() + "slow", cancelled);
    m_loop.RunFor(100);
    channel->Cancel();
    EXPECT_TRUE(channel->IsIdle());
    SOutcome next;
    Get(*channel, s_cam->HttpBase() + "abc", next);
    ASSERT_TRUE(m_loop.RunUntil([&] { return next.Done(); }));
    m_loop.RunFor(200);
    EXPECT_EQ(next.data, "abc");
    EXPECT_FALSE(cancelled.Done());
}

TEST_F(HttpChannelTest, BusyRefusalReachesTheRefusedCallerOnly)
{
    auto channel = m_loop.Channel("cURL", Credentials("", ""));
    SOutcome inFlight;
    Get(*channel, s_cam->HttpBase() + "slow", inFlight);
    SOutcome refused;
    Get(*channel, s_cam->HttpBase() + "abc", refused);
    ASSERT_TRUE(m_loop.RunUntil([&] { return inFlight.Done(); }));
    EXPECT_EQ(inFlight.data, "slow");
    EXPECT_FALSE(refused.Done());
    m_loop.AdvanceMs(9999);
    EXPECT_FALSE(refused.Done());
    m_loop.AdvanceMs(1);
    EXPECT_EQ(refused.errorCalls, 1);
    EXPECT_EQ(refused.status, 101);
    EXPECT_EQ(inFlight.errorCalls, 0);
}

TEST_F(HttpChannelTest, FullExecutorReports102AndCancelReturnsTheChannelToIdle)
{
    m_loop.Requests().SetLimits(16, 16);
    std::vector<ipcam::CurlHandle> fillers;
    for (int i = 0; i < 16; ++i)
    {
        fillers.push_back(ipcam::MakeCurlHandle());
        ASSERT_GE(m_loop.Requests().AddRequest(fillers.back(), [](CURLcode) { return false; }), 1);
    }
    auto channel = m_loop.Channel("cURL", Credentials("", ""));
    SOutcome out;
    Get(*channel, s_cam->HttpBase() + "abc", out);
    EXPECT_FALSE(channel->IsIdle());
    m_loop.AdvanceMs(10000);
    EXPECT_EQ(out.errorCalls, 1);
    EXPECT_EQ(out.status, 102);
    EXPECT_TRUE(channel->IsIdle());

    SOutcome cancelled;
    Get(*channel, s_cam->HttpBase() + "abc", cancelled);
    channel->Cancel();
    EXPECT_TRUE(channel->IsIdle());
    m_loop.AdvanceMs(10000);
    EXPECT_FALSE(cancelled.Done());

    for (int id = 1; id <= 16; ++id)
        m_loop.Requests().RemoveRequest(id);
    SOutcome after;
    Get(*channel, s_cam->HttpBase() + "abc", after);
    ASSERT_TRUE(m_loop.RunUntil([&] { return after.Done(); }));
    EXPECT_EQ(after.data, "abc");
}

TEST_F(HttpChannelTest, AuthenticationModes)
{
    struct SCase
    {
        const char* path;
        int authMode;
        const char* password;
        int dataCalls;
        unsigned short status;
    };
    const SCase cases[] = {
        {"digest", 3, "pw", 1, 0},      {"digest", 2, "pw", 1, 0}, {"digest2069", 3, "pw", 1, 0},
        {"basic", 3, "pw", 1, 0},       {"basic", 1, "pw", 1, 0},  {"digest", 3, "wrong", 0, 401},
        {"basic", 2, "pw", 0, 401},
    };
    for (const SCase& c : cases)
    {
        auto channel = m_loop.Channel("cURL", Credentials("admin", c.password), c.authMode);
        SOutcome out;
        Get(*channel, s_cam->HttpBase() + c.path, out);
        ASSERT_TRUE(m_loop.RunUntil([&] { return out.Done(); })) << c.path;
        EXPECT_EQ(out.dataCalls, c.dataCalls) << c.path << " mode " << c.authMode;
        EXPECT_EQ(out.status, c.status) << c.path << " mode " << c.authMode;
    }
}

TEST_F(HttpChannelTest, HttpsWithSelfSignedCertificateAndPinnedKeyMismatch)
{
    ASSERT_GT(s_cam->HttpsPort(), 0);
    auto channel = m_loop.Channel("cURL", Credentials("admin", "pw"));
    SOutcome out;
    Get(*channel, s_cam->HttpsBase() + "digest", out);
    ASSERT_TRUE(m_loop.RunUntil([&] { return out.Done(); }));
    EXPECT_EQ(out.data, "d");

    auto pinned = m_loop.Channel("cURL", Credentials("", ""));
    pinned->SetPinnedPublicKey("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    SOutcome mismatch;
    Get(*pinned, s_cam->HttpsBase() + "abc", mismatch);
    ASSERT_TRUE(m_loop.RunUntil([&] { return mismatch.Done(); }));
    EXPECT_EQ(mismatch.dataCalls, 0);
    EXPECT_EQ(mismatch.status, CURLE_SSL_PINNEDPUBKEYNOTMATCH);
}

TEST_F(HttpChannelTest, PutBodyIsRewoundForDigestAuthentication)
{
    auto channel = m_loop.Channel("cURL", Credentials("admin", "pw"), 2);
    boost::shared_ptr<ipcam::IPutData> put = channel->CreatePutData();
    put->SetBody("name=value&x=1");
    SOutcome out;
    Start(*channel, s_cam->HttpBase() + "echo", [put](CURL* h) { ipcam::SetupPutRequest(h, put); }, out);
    ASSERT_TRUE(m_loop.RunUntil([&] { return out.Done(); }));
    EXPECT_EQ(out.dataCalls, 1) << "status " << out.status;
    EXPECT_EQ(out.data, "PUT name=value&x=1");
}

size_t ReadFromString(char* buffer, size_t size, size_t count, void* userData)
{
    std::string* left = static_cast<std::string*>(userData);
    const size_t n = std::min(size * count, left->size());
    std::memcpy(buffer, left->data(), n);
    left->erase(0, n);
    return n;
}

TEST_F(HttpChannelTest, EachSetupSendsItsOwnMethodOnAReusedHandle)
{
    // One handle carries every method in turn; no request may inherit the
    // method, body or headers of the request before it. (SetupStreamedPost
    // alone leaves a custom method in place: its callers only ever POST.)
    auto channel = m_loop.Channel("cURL", Credentials("", ""));
    auto post = boost::make_shared<ipcam::SPostHeadersAndBody>();
    post->headers = channel->CreateHeaders({"X-Probe: 1"});
    post->body = "a=1";
    boost::shared_ptr<ipcam::IPutData> put = channel->CreatePutData();
    put->SetBody("p=22");
    std::string streamed;
    boost::shared_ptr<ipcam::IPostData> sized = channel->CreatePostData();
    sized->SetHeaders({"Content-Type: application/x-rtsp-tunnelled"}, 5);
    sized->SetReadCallback(&ReadFromString, &streamed);
    boost::shared_ptr<ipcam::IPostData> unsized = channel->CreatePostData();
    unsized->SetReadCallback(&ReadFromString, &streamed);

    struct SCase
    {
        const char* name;
        ipcam::HttpSetupFunction setup;
        const char* streamedBody;
        const char* expected;
    };
    const SCase cases[] = {
        {"delete", &ipcam::SetupDeleteRequest, "", "DELETE "},
        {"get after delete", &ipcam::SetupGetRequest, "", "GET "},
        {"text post", [post](CURL* h) { ipcam::SetupPostRequest(h, post); }, "", "POST a=1"},
        {"put after text post", [put](CURL* h) { ipcam::SetupPutRequest(h, put); }, "", "PUT p=22"},
        {"get after put", &ipcam::SetupGetRequest, "", "GET "},
        {"streamed post, declared size", [sized](CURL* h) { ipcam::SetupStreamedPost(h, sized); }, "hello",
         "POST hello"},
        {"get after streamed post", &ipcam::SetupGetRequest, "", "GET "},
        {"streamed post, size unknown", [unsized](CURL* h) { ipcam::SetupStreamedPostRequest(h, unsized); },
         "chunked", "POST chunked"},
        {"delete after streamed post", &ipcam::SetupDeleteRequest, "", "DELETE "},
        {"streamed post again", [sized](CURL* h) { ipcam::SetupStreamedPostRequest(h, sized); }, "again",
         "POST again"},
        {"text post after streamed post", [post](CURL* h) { ipcam::SetupPostRequest(h, post); }, "unread",
         "POST a=1"},
    };
    for (const SCase& c : cases)
    {
        streamed = c.streamedBody;
        SOutcome out;
        Start(*channel, s_cam->HttpBase() + "echo-open", c.setup, out);
        ASSERT_TRUE(m_loop.RunUntil([&] { return out.Done(); })) << c.name;
        EXPECT_EQ(out.dataCalls, 1) << c.name << ": status " << out.status;
        EXPECT_EQ(out.data, c.expected) << c.name;
    }
}

TEST_F(HttpChannelTest, RaisingDataHandlerAbortsTheTransferThroughTheErrorPath)
{
    auto channel = m_loop.Channel("CurlContinuous", Credentials("", ""));
    SOutcome out;
    channel->StartRequest(
        s_cam->HttpBase() + "events", 5, 0, &ipcam::SetupGetRequest, ipcam::HttpHeaderLineHandler(),
        [](const char*, unsigned) -> bool { throw std::runtime_error("handler fault"); },
        [&out](unsigned short status, const char*, unsigned) {
            ++out.errorCalls;
            out.status = status;
            return false;
        });
    ASSERT_TRUE(m_loop.RunUntil([&] { return out.Done(); }));
    EXPECT_EQ(out.status, CURLE_WRITE_ERROR);
    EXPECT_TRUE(channel->IsIdle());
}

TEST(HttpChannelFactory, UnknownKindIsRefusedWithItsName)
{
    GlobalCurlInit();
    try
    {
        delete ipcam::CreateHttpChannel("curl", Credentials("", ""), 3, "");
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "curl is an unknown channel type.");
    }
}

TEST(HttpStatusLine, StatusOfHttp1AndHttp2Lines)
{
    struct SCase
    {
        const char* line;
        unsigned short status;
    };
    const SCase cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200}, {"HTTP/1.0 404 Not Found\r\n", 404}, {"HTTP/2 200 \r\n", 200},
        {"HTTP/2 401\r\n", 401},      {"HTTP/1.1 2x0 OK\r\n", 0},         {"Content-Length: 5\r\n", 0},
        {"HTTP/1.1\r\n", 0},          {"\r\n", 0},
        // Exactly three digits right after the one space.
        {"HTTP/1.1 999 x\r\n", 999}, {"HTTP/1.1 000 x\r\n", 0},       {"HTTP/1.1 2000 OK\r\n", 200},
        {"HTTP/1.1 20\r\n", 0},      {"HTTP/1.1  200 OK\r\n", 0},      {"HTTP/1.1 +20 OK\r\n", 0},
        {"HTTP/1.1 -20 OK\r\n", 0},  {"HTTP/1.1 0x10 OK\r\n", 0},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(ipcam::HttpStatusOfLine(c.line, std::strlen(c.line)), c.status) << c.line;
}

TEST(HttpChannelLog, UrlForLogDropsCredentials)
{
    EXPECT_EQ(ipcam::UrlForLog("http://admin:secret@cam:81/a?b=c@d"), "http://cam:81/a?b=c@d");
    EXPECT_EQ(ipcam::UrlForLog("https://cam/x"), "https://cam/x");
}

} // namespace
