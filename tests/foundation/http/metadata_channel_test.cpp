// The metadata stream channel against the simulated camera's long-lived
// responses; every time-out runs on the executor's clock.

#include "FakeCamSuite.h"
#include "HttpTestLoop.h"
#include "RecordingObserver.h"

#include "foundation/http/MetadataChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace httptest;
using ipcam::CMetadataHttpChannel;

namespace
{

const char kScenario[] = R"({
  "routes": [
    {"path": "/meta/silent", "stream": "silent", "silent": true},
    {"path": "/meta/quiet", "stream": "quiet", "headers": {"X-Camera": "1"}},
    {"path": "/meta/events", "stream": "ev", "initial": ["<doc>0</doc>\r\n"]},
    {"path": "/meta/auth", "auth": {"mode": "digest", "user": "admin", "password": "pw"}, "stream": "auth"},
    {"path": "/meta/short", "body": "done"}
  ]})";

const int64_t kSecond = 1000;

class MetadataChannelTest : public httptest::FakeCamSuite<kScenario>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(s_cam && s_cam->HttpPort() > 0);
        s_cam->ClearLog();
        m_observer.recordAlive = false;
    }
    void TearDown() override
    {
        m_stream.reset();
        m_http.reset();
    }

    void Open(const std::string& url, int inactivity = 120, const char* user = "", const char* password = "")
    {
        m_http = m_loop.Channel("CurlContinuous", Credentials(user, password));
        m_stream.reset(new CMetadataHttpChannel(
            url,
            [this](const char* data, unsigned len) {
                m_data.push_back(std::string(data, len));
                return false;
            },
            ipcam::HttpSetupFunction(), m_http.get(), &m_loop.Clock(), &m_observer, inactivity, 1));
        m_loop.Clock().RunAllDue(); // the open task
    }

    size_t Requests() { return s_cam->Log().size(); }
    int Opens() const
    {
        return static_cast<int>(std::count_if(m_observer.logs.begin(), m_observer.logs.end(), [](const std::string& l) {
            return l.compare(0, 10, "attempting") == 0;
        }));
    }
    bool Logged(const std::string& text) const
    {
        return std::find(m_observer.logs.begin(), m_observer.logs.end(), text) != m_observer.logs.end();
    }

    HttpTestLoop m_loop;
    RecordingObserver m_observer;
    std::unique_ptr<ipcam::CCurlHttpChannel> m_http;
    std::unique_ptr<CMetadataHttpChannel> m_stream;
    std::vector<std::string> m_data;
};

TEST_F(MetadataChannelTest, SilentCameraIsClosedWith103AfterSixtySecondsAndReopened)
{
    const std::string url = s_cam->HttpBase() + "meta/silent";
    Open(url);
    ASSERT_TRUE(m_loop.RunUntil([&] { return Requests() == 1; }));
    m_loop.AdvanceMs(60 * kSecond - 1);
    EXPECT_TRUE(m_observer.Matching("error").empty());
    m_loop.AdvanceMs(1);
    EXPECT_EQ(m_observer.Matching("error"), (std::vector<std::string>{"error 1 " + url + " retry 103"}));
    EXPECT_TRUE(Logged("closing metadata stream due to inactivity"));
    EXPECT_TRUE(m_http->IsIdle());
    m_loop.AdvanceMs(999);
    EXPECT_EQ(Opens(), 1);
    m_loop.AdvanceMs(1);
    EXPECT_EQ(Opens(), 2);
    ASSERT_TRUE(m_loop.RunUntil([&] { return Requests() == 2; }));
}

TEST_F(MetadataChannelTest, HeaderThenSilenceClosesOneTimeOutAfterTheLastHeaderLine)
{
    Open(s_cam->HttpBase() + "meta/quiet", 120);
    ASSERT_TRUE(m_loop.RunUntil([&] { return !m_observer.headers.empty(); }));
    m_loop.AdvanceMs(120 * kSecond - 1);
    EXPECT_TRUE(m_observer.Matching("error").empty());
    m_loop.AdvanceMs(1);
    EXPECT_EQ(m_observer.Matching("error").size(), 1u);
}

TEST_F(MetadataChannelTest, ChunkEveryThirtySecondsKeepsTheStreamOpen)
{
    Open(s_cam->HttpBase() + "meta/events", 120);
    ASSERT_TRUE(m_loop.RunUntil([&] { return s_cam->StreamClients("ev") == 1 && !m_data.empty(); }));
    for (int i = 1; i <= 6; ++i)
    {
        m_loop.AdvanceMs(30 * kSecond);
        const int alive = m_observer.alive;
        ASSERT_EQ(s_cam->Push("ev", "<doc>" + std::to_string(i) + "</doc>\r\n"), 1);
        ASSERT_TRUE(m_loop.RunUntil([&] { return m_observer.alive > alive; }));
    }
    EXPECT_TRUE(m_observer.Matching("error").empty());
    std::string all;
    for (const std::string& d : m_data)
        all += d;
    EXPECT_NE(all.find("<doc>0</doc>\r\n<doc>1</doc>"), std::string::npos);
    EXPECT_NE(all.find("<doc>6</doc>"), std::string::npos);
    s_cam->End("ev");
}

TEST_F(MetadataChannelTest, InactivityTimeOutIsRaisedToTenOrAbsent)
{
    struct SCase
    {
        int given;
        int stored;
        const char* logLine;
    };
    const SCase cases[] = {
        {5, 10, "attempting to open the metadata stream with the inactivity timeout set to 10 seconds"},
        {-1, -1, "attempting to open the metadata stream with the inactivity timeout set to -1 seconds"},
        {120, 120, "attempting to open the metadata stream with the inactivity timeout set to 120 seconds"},
    };
    for (const SCase& c : cases)
    {
        m_observer.logs.clear();
        Open("http://127.0.0.1:" + std::to_string(s_cam->RefusedPort()) + "/x", c.given);
        EXPECT_EQ(m_stream->InactivityTimeout(), c.stored);
        EXPECT_TRUE(Logged(c.logLine)) << c.given;
        m_stream.reset();
    }
}

TEST_F(MetadataChannelTest, RefusedCredentialsAreNotRetried)
{
    const std::string url = s_cam->HttpBase() + "meta/auth";
    Open(url, 120, "admin", "wrong");
    ASSERT_TRUE(m_loop.RunUntil([&] { return !m_observer.Matching("error").empty(); }));
    EXPECT_EQ(m_observer.Matching("error"), (std::vector<std::string>{"error 1 " + url + " final 401"}));
    EXPECT_FALSE(m_stream->InactivityCheckPending());
    m_loop.AdvanceMs(120 * kSecond);
    m_loop.RunFor(100);
    EXPECT_EQ(Opens(), 1);
}

TEST_F(MetadataChannelTest, ConnectionFailureIsReopenedAfterFifteenSeconds)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(s_cam->RefusedPort()) + "/meta";
    Open(url);
    ASSERT_TRUE(m_loop.RunUntil([&] { return !m_observer.Matching("error").empty(); }));
    EXPECT_EQ(m_observer.Matching("error"), (std::vector<std::string>{"error 1 " + url + " retry 7"}));
    m_loop.AdvanceMs(15 * kSecond - 1);
    EXPECT_EQ(Opens(), 1);
    m_loop.AdvanceMs(1);
    EXPECT_EQ(Opens(), 2);
}

TEST_F(MetadataChannelTest, HeaderLinesReachTheObserverOncePerResponse)
{
    m_observer.recordAlive = true;
    const std::string url = s_cam->HttpBase() + "meta/quiet";
    Open(url);
    ASSERT_TRUE(m_loop.RunUntil([&] { return !m_observer.headers.empty(); }));
    ASSERT_FALSE(m_observer.events.empty());
    EXPECT_EQ(m_observer.events[0], "alive 1 " + url); // the status line
    const std::vector<std::string> first = m_observer.headers[0];
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0].compare(0, 12, "HTTP/1.1 200"), 0);
    for (const std::string& line : first)
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_NE(std::find(first.begin(), first.end(), "X-Camera: 1\r\n"), first.end());

    // After a close and reopen the next header starts a new list.
    ASSERT_TRUE(m_loop.RunUntil([&] { return s_cam->StreamClients("quiet") >= 1; }));
    s_cam->Drop("quiet");
    ASSERT_TRUE(m_loop.RunUntil([&] { return !m_observer.Matching("error").empty(); }));
    m_loop.AdvanceMs(15 * kSecond);
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_observer.headers.size() == 2; }));
    EXPECT_EQ(m_observer.headers[1].size(), first.size());
}

TEST_F(MetadataChannelTest, NormalEndIsReopenedAfterFifteenSeconds)
{
    Open(s_cam->HttpBase() + "meta/short");
    ASSERT_TRUE(m_loop.RunUntil([&] { return Logged("metadata stream ended; reopening"); }));
    ASSERT_GE(m_data.size(), 2u);
    EXPECT_EQ(m_data.front(), "done");
    EXPECT_EQ(m_data.back(), std::string(1, '\0'));
    EXPECT_FALSE(m_stream->InactivityCheckPending());
    m_loop.AdvanceMs(15 * kSecond - 1);
    EXPECT_EQ(Opens(), 1);
    m_loop.AdvanceMs(1);
    EXPECT_EQ(Opens(), 2);
    ASSERT_TRUE(m_loop.RunUntil([&] { return Requests() == 2; }));
}

TEST_F(MetadataChannelTest, DestructionWithAReopenPendingCancelsIt)
{
    Open("http://127.0.0.1:" + std::to_string(s_cam->RefusedPort()) + "/meta");
    ASSERT_TRUE(m_loop.RunUntil([&] { return !m_observer.Matching("error").empty(); }));
    ASSERT_TRUE(m_stream->OpenPending());
    m_stream.reset();
    EXPECT_EQ(m_observer.events.back(), "closed");
    EXPECT_FALSE(m_loop.Clock().HasPending());
    m_loop.AdvanceMs(60 * kSecond); // nothing may call into the destroyed channel
    EXPECT_EQ(Opens(), 1);
}

TEST_F(MetadataChannelTest, EndlessHeaderIsCutAtTheLineLimit)
{
    std::string headers;
    for (int i = 0; i < 300; ++i)
        headers += std::string(i ? "," : "") + "\"X-H" + std::to_string(i) + "\": \"v\"";
    testsupport::FakeCam cam;
    ASSERT_TRUE(cam.Start(R"({"routes": [{"path": "/m", "stream": "m", "headers": {)" + headers + "}}]}", false));
    Open(cam.HttpBase() + "m");
    ASSERT_TRUE(m_loop.RunUntil([&] { return !m_observer.headers.empty(); }));
    EXPECT_EQ(m_observer.headers[0].size(), CMetadataHttpChannel::kMaxHeaderLines);
    m_stream.reset();
}

TEST_F(MetadataChannelTest, EndlessSenderGetsABoundedShareOfEveryPassAndLosesNothing)
{
    // A camera that sends a megabyte at once: each pass hands over at most
    // the per-pass budget (plus the piece libcurl kept while paused), and
    // every byte arrives, in order.
    Open(s_cam->HttpBase() + "meta/events", 120);
    ASSERT_TRUE(m_loop.RunUntil([&] { return s_cam->StreamClients("ev") == 1 && !m_data.empty(); }));
    std::string sent;
    for (int i = 0; sent.size() < 1024 * 1024; ++i)
        sent += "<NotificationMessage><Health n=\"" + std::to_string(i) + "\">";
    ASSERT_EQ(s_cam->Push("ev", sent), 1);
    const size_t slack = CURL_MAX_WRITE_SIZE;
    size_t received = 0;
    size_t largestPass = 0;
    auto total = [&] {
        size_t n = 0;
        for (const std::string& d : m_data)
            n += d.size();
        return n;
    };
    const size_t initial = total();
    ASSERT_TRUE(m_loop.RunUntil([&] {
        const size_t before = total();
        m_loop.Pass(1);
        largestPass = std::max(largestPass, total() - before);
        received = total() - initial;
        return received >= sent.size();
    }));
    EXPECT_LE(largestPass, CMetadataHttpChannel::kBytesPerPass + slack);
    EXPECT_FALSE(m_stream->ReceivePaused());
    std::string all;
    for (const std::string& d : m_data)
        all += d;
    EXPECT_EQ(all.substr(all.size() - sent.size()), sent);
    EXPECT_EQ(received, sent.size());
    s_cam->End("ev");
}

TEST(MetadataBoundary, ParseBoundaryTable)
{
    struct SCase
    {
        std::vector<std::string> lines;
        const char* boundary;
    };
    const SCase cases[] = {
        {{"Content-Type: multipart/x-mixed-replace; boundary=frame;charset=x\r\n"}, "--frame"},
        {{"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n"}, "--boundary"},
        {{}, "--boundary"},
        {{"X: boundary=abc"}, "--abc"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CMetadataHttpChannel::ParseBoundary(c.lines), c.boundary);
}

} // namespace
