// The device request queue against the simulated camera: order, placement,
// scheme switching, error rules and the retry schedule on the executor clock.

#include "FakeCamSuite.h"
#include "foundation/util/DescriptorSet.h"
#include "HttpTestLoop.h"
#include "RecordingObserver.h"

#include "foundation/http/RequestQueue.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace httptest;
using ipcam::CDeviceHttpChannel;
using ipcam::CRequestList;
using ipcam::SRetrySchedule;

namespace
{

const char kScenario[] = R"({
  "routes": [
    {"path": "/Kalo/a", "kv": {"reply": "a"}},
    {"path": "/Kalo/b", "kv": {"reply": "b"}},
    {"path": "/Kalo/c", "kv": {"reply": "c"}},
    {"path": "/Kalo/x", "kv": {"reply": "x"}},
    {"path": "/Kalo/y", "kv": {"reply": "y"}},
    {"path": "/Kalo/z", "kv": {"reply": "z"}},
    {"path": "/Kalo/slow", "delay_ms": 400, "kv": {"reply": "slow"}},
    {"path": "/Kalo/fail", "status": 500, "body": "Error [500]"},
    {"path": "/Kalo/toHttps", "redirect": "{https}/Kalo/a"},
    {"path": "/Kalo/toHttp", "redirect": "{http}/Kalo/a"},
    {"path": "/Kalo/element.cgi", "auth": {"mode": "digest", "user": "admin", "password": "pw"},
     "template": true, "body": "query={query}\r\n"}
  ]})";

// Milliseconds, the unit of AdvanceMs.
const int64_t kSecond = 1000;

// Fixture for a device channel that runs its lists over one HTTP channel. The loop is declared
// first, so it is destroyed after the objects that use its clock and executor.
class RequestQueueTest : public httptest::FakeCamSuite<kScenario>
{
protected:

    void SetUp() override
    {
        ASSERT_TRUE(s_cam && s_cam->HttpPort() > 0);
        // The camera is shared by the tests of the suite, so its log is emptied to let Sent()
        // count from this test on.
        s_cam->ClearLog();
        m_http = m_loop.Channel("cURL", Credentials("", ""));
        m_observer.recordAlive = true;
    }
    void TearDown() override
    {
        // The order matters: the device channel holds a plain pointer to m_http, and libcurl does
        // not copy the connect-to list. So the user of m_http goes first, then the handle, and the
        // list is freed last.
        m_channel.reset();
        m_http.reset();
        if (m_connectTo)
            curl_slist_free_all(m_connectTo);
    }

    // A request channel; httpConfig 2 uses the default ports, so for it the
    // handle is pointed at the camera's ports with CURLOPT_CONNECT_TO.
    void MakeChannel(int httpConfig, int httpsTarget = 0, int httpTarget = 0)
    {
        // Configuration 3 talks HTTPS from the start and needs the camera's HTTPS port. For
        // configuration 2 the port given here has no effect on the base URL.
        SDeviceAddress address(httpConfig, "127.0.0.1", httpConfig == 3 ? s_cam->HttpsPort() : s_cam->HttpPort());
        if (httpConfig == 2)
            ConnectTo(httpsTarget, httpTarget);
        m_channel.reset(new CDeviceHttpChannel(address, SRetrySchedule([] { return 300; }), m_http.get(),
                                               &m_loop.Clock(), &m_observer));
    }

    void ConnectTo(int httpsTarget, int httpTarget)
    {
        curl_slist* list = nullptr;
        // Each entry reads host, port, host to connect to and port to connect to. Requests for the
        // default ports 443 and 80 thus reach the chosen test ports while the URL stays unchanged.
        list = curl_slist_append(list, ("127.0.0.1:443:127.0.0.1:" + std::to_string(httpsTarget)).c_str());
        list = curl_slist_append(list, ("127.0.0.1:80:127.0.0.1:" + std::to_string(httpTarget)).c_str());
        // The handle keeps the pointer, so the new list is set before the old one is freed. Tests
        // call this again midway to make the camera unreachable or reachable.
        curl_easy_setopt(m_http->GetHandle(), CURLOPT_CONNECT_TO, list);
        if (m_connectTo)
            curl_slist_free_all(m_connectTo);
        m_connectTo = list;
    }

    // The completion counts its calls, so a test can tell one completion from two. It expects
    // success even for lists whose requests failed and were dropped.
    boost::shared_ptr<CRequestList> NewList()
    {
        return boost::make_shared<CRequestList>([this](bool ok, int code) {
            ++m_completions;
            m_completionCode = code;
            EXPECT_TRUE(ok);
        });
    }

    // A result function that notes which reply reached which request.
    ipcam::ReplyHandler Note(const std::string& name)
    {
        return [this, name](const char* data, unsigned len) {
            // The length handed over counts one byte beyond the body, which is cut off here: a
            // reply "reply=a\r\n" is noted without a trailing extra character. The test for 0
            // keeps the unsigned subtraction from wrapping around.
            m_replies.push_back(name + ":" + std::string(data, len > 0 ? len - 1 : 0));
            return false;
        };
    }

    // By default a failing request is dropped and a new one goes to the end of the list; 2 for
    // placement puts it next in line.
    void Queue(CRequestList& list, const std::string& name, int skipOnError = 1, int placement = 1)
    {
        list.QueueGet(("Kalo/" + name).c_str(), skipOnError, Note(name), placement);
    }

    // Request paths the camera saw, in order.
    std::vector<std::string> Sent()
    {
        std::vector<std::string> paths;
        for (const std::string& line : s_cam->Log())
        {
            const size_t kalo = line.find("/Kalo/");
            const size_t end = line.find(' ', kalo);
            if (kalo != std::string::npos)
                paths.push_back(line.substr(kalo + 6, end - kalo - 6));
        }
        return paths;
    }

    // Runs transfers and posted calls but no timed task.
    bool RunPostedUntil(const std::function<bool()>& done, int timeoutMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done() && std::chrono::steady_clock::now() < deadline)
        {
            // Timed tasks stay pending because the clock's RunAllDue is not called. A test can
            // thus act between a reply, which arrives as a posted call, and the list's completion,
            // which is a timed task.
            m_loop.Requests().Perform();
            m_loop.Clock().RunPosted();
            CDescriptorSet r, w, e;
            FdZero(&r);
            FdZero(&w);
            FdZero(&e);
            const int maxFd = m_loop.Requests().FdSet(&r, &w, &e);
            timeval tv = {0, 10000};
            SelectDescriptors(maxFd + 1, maxFd >= 0 ? &r : nullptr, maxFd >= 0 ? &w : nullptr, nullptr, &tv);
        }
        // Asks once more, so a condition met in the very last pass still counts as success.
        return done();
    }

    HttpTestLoop m_loop;
    std::unique_ptr<ipcam::CCurlHttpChannel> m_http;
    RecordingObserver m_observer;
    std::unique_ptr<CDeviceHttpChannel> m_channel;
    curl_slist* m_connectTo = nullptr;
    int m_completions = 0;
    // Starts at 99 so that a 0 seen later must have been written by a completion.
    int m_completionCode = 99;
    std::vector<std::string> m_replies;
};

TEST_F(RequestQueueTest, ListRunsInOrderOneAtATimeAndCompletesOnce)
{
    MakeChannel(1);
    auto list = NewList();
    Queue(*list, "a");
    Queue(*list, "b");
    Queue(*list, "c");
    EXPECT_EQ(m_channel->Execute(list), 0);
    // The list passed here is also empty, which would give 4 on an idle channel. The 1 shows that
    // a busy channel is detected first.
    EXPECT_EQ(m_channel->Execute(NewList()), 1);
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_completions > 0; }));
    // Keeps the loop going after the first completion so that a second one would be noticed.
    m_loop.RunFor(50);
    EXPECT_EQ(m_replies, (std::vector<std::string>{"a:reply=a\r\n", "b:reply=b\r\n", "c:reply=c\r\n"}));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(m_completions, 1);
    EXPECT_EQ(m_completionCode, 0); // the channel held the list until it completed
    EXPECT_FALSE(m_channel->IsBusy());
    EXPECT_EQ(m_observer.lastAlive, "1 Kalo/c");
}

TEST_F(RequestQueueTest, PlacementTwoFromAResultFunctionGoesNext)
{
    MakeChannel(1);
    auto list = NewList();
    // The function below is stored in the list itself. Capturing the shared pointer would make the
    // list own itself and never be freed, so it captures a plain pointer.
    CRequestList* raw = list.get();
    list->QueueGet("Kalo/a", 1, [this, raw](const char* d, unsigned l) {
        Note("a")(d, l);
        Queue(*raw, "x", 1, 2);
        Queue(*raw, "y", 1, 2);
        return false;
    }, 1);
    Queue(*list, "b");
    Queue(*list, "c");
    ASSERT_EQ(m_channel->Execute(list), 0);
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_completions > 0; }));
    // Each placement 2 goes directly behind the current request. x is queued first, then y is put
    // in front of it, so they run in reverse order: a, y, x, b, c.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"a", "y", "x", "b", "c"}));
}

TEST_F(RequestQueueTest, PlacementTwoWhileInFlightFollowsTheRequestInFlight)
{
    MakeChannel(1);
    auto list = NewList();
    Queue(*list, "slow");
    Queue(*list, "b");
    ASSERT_EQ(m_channel->Execute(list), 0);
    m_loop.RunFor(100); // the send task ran; "slow" is in flight
    ASSERT_TRUE(m_replies.empty());
    Queue(*list, "z", 1, 2);
    // Placement 0 means the front, but the request in flight cannot be overtaken. After z the list
    // is slow, z, b; a then goes in behind slow, giving slow, a, z, b.
    Queue(*list, "a", 1, 0);
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_completions > 0; }));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"slow", "a", "z", "b"}));
    EXPECT_EQ(m_replies, (std::vector<std::string>{"slow:reply=slow\r\n", "a:reply=a\r\n", "z:reply=z\r\n",
                                                   "b:reply=b\r\n"}));
}

TEST_F(RequestQueueTest, HttpsFirstSwitchesToHttpOnAnHttpOnlyCamera)
{
    // HTTPS goes to the camera's plain HTTP port: the TLS handshake fails.
    MakeChannel(2, s_cam->HttpPort(), s_cam->HttpPort());
    auto list = NewList();
    Queue(*list, "a");
    ASSERT_EQ(m_channel->Execute(list), 0);
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_completions > 0; }));
    ASSERT_EQ(m_observer.events.size(), 2u);
    // 35 is libcurl's code for a failed TLS handshake and 7 the one for a failed connection.
    // Either may appear here and both must lead to the switch.
    EXPECT_TRUE(m_observer.events[0] == "error 2 Kalo/a retry 35" || m_observer.events[0] == "error 2 Kalo/a retry 7")
        << m_observer.events[0];
    EXPECT_EQ(m_observer.events[1], "alive 1 Kalo/a");
    // A successful reply over HTTP settles the scheme, which ends the alternation between the two
    // for this channel.
    EXPECT_EQ(m_channel->ProvenScheme(), 1);

    // Proven: a later connection failure retries on the schedule, no switch.
    ConnectTo(s_cam->RefusedPort(), s_cam->RefusedPort());
    m_observer.events.clear();
    auto second = NewList();
    // With skipOnError 0 the request is kept after a failure, so it is retried on the schedule
    // instead of being dropped.
    Queue(*second, "b", 0);
    ASSERT_EQ(m_channel->Execute(second), 0);
    ASSERT_TRUE(m_loop.RunUntil([&] { return !m_observer.events.empty(); }));
    m_loop.RunFor(100);
    // A single event after another 100 ms: had the channel switched the scheme, a second error
    // would have followed at once.
    EXPECT_EQ(m_observer.events, (std::vector<std::string>{"error 1 Kalo/b retry 7"}));
    EXPECT_EQ(m_channel->Scheme(), 1);
    // The camera is reachable again before the retry becomes due, so the attempt after 15 s
    // succeeds.
    ConnectTo(s_cam->HttpPort(), s_cam->HttpPort());
    m_loop.AdvanceMs(15 * kSecond);
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_completions == 2; }));
    EXPECT_EQ(m_observer.events.back(), "alive 1 Kalo/b");
}

TEST_F(RequestQueueTest, HttpsFirstUnreachableCameraAlternatesSchemes)
{
    MakeChannel(2, s_cam->RefusedPort(), s_cam->RefusedPort());
    m_observer.recordAlive = false;
    auto list = NewList();
    Queue(*list, "a", 0);
    Queue(*list, "b", 0);
    ASSERT_EQ(m_channel->Execute(list), 0);
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_observer.events.size() >= 2; }));
    m_loop.RunFor(100);
    // The first HTTPS failure leads to an HTTP attempt without a delay. Only after both have
    // failed does the schedule apply, and the next round starts with HTTPS again.
    EXPECT_EQ(m_observer.events, (std::vector<std::string>{"error 2 Kalo/a retry 7", "error 1 Kalo/a retry 7"}));
    // The manual clock stands one millisecond before the due time. RunFor gives the loop real time
    // but must leave this clock alone, or the retry would already start.
    m_loop.AdvanceMs(15 * kSecond - 1);
    m_loop.RunFor(100);
    EXPECT_EQ(m_observer.events.size(), 2u);
    m_loop.AdvanceMs(1);
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_observer.events.size() >= 4; }));
    EXPECT_EQ(m_observer.events[2], "error 2 Kalo/a retry 7");
    EXPECT_EQ(m_observer.events[3], "error 1 Kalo/a retry 7");
    EXPECT_EQ(list->Cursor(), 0u); // nothing dropped or rewound
}

// Configuration 1 writes the port unless it is 0, 2 ignores the port and uses the HTTPS default,
// and 3 writes it with HTTPS. The value 7 is treated like 3, and 443 is written out even though it
// is the default.
TEST_F(RequestQueueTest, BaseUrlFollowsHttpConfigAndPort)
{
    struct SCase
    {
        int httpConfig;
        unsigned port;
        const char* base;
    };
    const SCase cases[] = {
        {1, 81, "http://cam:81/"},
        {1, 0, "http://cam/"},
        {2, 81, "https://cam/"},
        {3, 81, "https://cam:81/"},
        {7, 443, "https://cam:443/"},
    };
    for (const SCase& c : cases)
    {
        SDeviceAddress address(c.httpConfig, "cam", c.port);
        CDeviceHttpChannel channel(address, SRetrySchedule([] { return 300; }), m_http.get(), &m_loop.Clock(),
                                   &m_observer);
        EXPECT_EQ(channel.BaseUrl(), c.base) << c.httpConfig << " " << c.port;
    }
}

// The channel starts with HTTP in both cases. What counts as proven is the scheme of the URL
// reached after the redirects, so toHttps yields 2 although the request itself went out over HTTP.
TEST_F(RequestQueueTest, ProvenSchemeIsTheSchemeOfTheEffectiveUrl)
{
    struct SCase
    {
        const char* path;
        int proven;
    };
    for (const SCase& c : {SCase{"toHttps", 2}, SCase{"toHttp", 1}})
    {
        auto http = m_loop.Channel("cURL", Credentials("", ""));
        SDeviceAddress address(1, "127.0.0.1", s_cam->HttpPort());
        CDeviceHttpChannel channel(address, SRetrySchedule([] { return 300; }), http.get(), &m_loop.Clock(),
                                   &m_observer);
        auto list = NewList();
        Queue(*list, c.path);
        // The completion counter runs on through both cases, so each waits for an increase and not
        // for a fixed value.
        const int before = m_completions;
        ASSERT_EQ(channel.Execute(list), 0);
        ASSERT_TRUE(m_loop.RunUntil([&] { return m_completions > before; }));
        EXPECT_TRUE(http->WasRedirected());
        EXPECT_EQ(channel.ProvenScheme(), c.proven) << c.path;
        EXPECT_EQ(m_observer.lastAlive, std::to_string(c.proven) + " Kalo/" + c.path);
    }
}

TEST_F(RequestQueueTest, FailureWithoutSkipRestartsTheListAfterTheRetryDelay)
{
    MakeChannel(1);
    auto list = NewList();
    Queue(*list, "a", 1);
    Queue(*list, "b", 1);
    Queue(*list, "fail", 0);
    ASSERT_EQ(m_channel->Execute(list), 0);
    ASSERT_TRUE(m_loop.RunUntil([&] { return !m_observer.Matching("error").empty(); }));
    EXPECT_EQ(m_observer.Matching("error"), (std::vector<std::string>{"error 1 Kalo/fail retry 500"}));
    // A failure without skip sends the cursor back to the start. The requests a and b, already
    // answered, are sent again after the delay, so the fourth request is "a" and not "fail".
    EXPECT_EQ(list->Cursor(), 0u);
    m_loop.RunFor(100);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"a", "b", "fail"}));
    m_loop.AdvanceMs(15 * kSecond);
    ASSERT_TRUE(m_loop.RunUntil([&] { return Sent().size() >= 4; }));
    EXPECT_EQ(Sent()[3], "a");
}

TEST_F(RequestQueueTest, FailureWithSkipDropsTheRequestAndGoesOnAtOnce)
{
    MakeChannel(1);
    auto list = NewList();
    Queue(*list, "fail", 1);
    Queue(*list, "b", 1);
    ASSERT_EQ(m_channel->Execute(list), 0);
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_completions > 0; })); // no clock advance needed
    // "final" in place of "retry" tells the observer that the request was given up.
    EXPECT_EQ(m_observer.Matching("error"), (std::vector<std::string>{"error 1 Kalo/fail final 500"}));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"fail", "b"}));
}

TEST_F(RequestQueueTest, DroppedLastRequestKeepsTheChannelBusyUntilTheListCompletes)
{
    MakeChannel(1);
    auto list = NewList();
    Queue(*list, "fail", 1);
    ASSERT_EQ(m_channel->Execute(list), 0);
    m_loop.Clock().RunAllDue(); // the send task
    // The error has been reported and the request dropped, but the completion task has not run
    // because timed tasks are held back.
    ASSERT_TRUE(RunPostedUntil([&] { return !m_observer.Matching("error").empty(); }));
    auto next = NewList();
    Queue(*next, "b");
    // The list has nothing left to send, yet the channel belongs to it until its completion has
    // been called. Accepting another list here would let the two overlap.
    EXPECT_EQ(m_channel->Execute(next), 1);
    EXPECT_EQ(m_completions, 0);
    m_loop.Clock().RunAllDue(); // the list's completion
    EXPECT_EQ(m_completions, 1);
    // The same list that was refused above can be passed again; the refusal has left it usable.
    EXPECT_EQ(m_channel->Execute(next), 0);
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_completions == 2; }));
}

TEST_F(RequestQueueTest, RequestAppendedBetweenLastReplyAndCompletionIsSent)
{
    // Both ways of ending a list are tried, since a reply and a dropped request lead to the
    // completion along different paths.
    for (const char* last : {"a", "fail"}) // the last request answered, or dropped
    {
        s_cam->ClearLog();
        m_replies.clear();
        m_observer.events.clear();
        m_completions = 0;
        MakeChannel(1);
        auto list = NewList();
        Queue(*list, last, 1);
        ASSERT_EQ(m_channel->Execute(list), 0);
        m_loop.Clock().RunAllDue();
        ASSERT_TRUE(RunPostedUntil([&] { return !m_replies.empty() || !m_observer.Matching("error").empty(); }));
        Queue(*list, "b"); // the device still holds the list: it appends
        ASSERT_TRUE(m_loop.RunUntil([&] { return m_completions > 0; }));
        m_loop.RunFor(50);
        EXPECT_EQ(Sent(), (std::vector<std::string>{last, "b"})) << last;
        // The completion task finds a new request and must send it first. The list then completes
        // once, after b, and not a second time for the earlier end.
        EXPECT_EQ(m_completions, 1) << last;
        EXPECT_FALSE(m_channel->IsBusy());
        auto next = NewList();
        Queue(*next, "c");
        EXPECT_EQ(m_channel->Execute(next), 0) << "the queue must not stay blocked";
        ASSERT_TRUE(m_loop.RunUntil([&] { return m_completions == 2; }));
    }
}

TEST_F(RequestQueueTest, ErrorHookDecidesRetryOrDrop)
{
    MakeChannel(1);
    int hookCalls = 0;
    auto list = NewList();
    // The hook decides through its retry argument when it returns 0, and then overrules
    // skipOnError. The value 0 given here would otherwise restart the list after each failure.
    list->QueueGet("Kalo/fail", 0, Note("fail"), 1, [&hookCalls](bool& retry, unsigned short code, const char*, unsigned) {
        EXPECT_EQ(code, 500);
        ++hookCalls;
        // On the first call 1 < 2 asks for a retry; on the second 2 < 2 is false and the request
        // is dropped, so b gets its turn.
        retry = hookCalls < 2; // retried once, then dropped
        return 0;
    });
    Queue(*list, "b");
    ASSERT_EQ(m_channel->Execute(list), 0);
    ASSERT_TRUE(m_loop.RunUntil([&] { return hookCalls == 1; }));
    m_loop.RunFor(50);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"fail"}));
    m_loop.AdvanceMs(15 * kSecond);
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_completions > 0; }));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"fail", "fail", "b"}));
    EXPECT_EQ(m_observer.Matching("error"),
              (std::vector<std::string>{"error 1 Kalo/fail retry 500", "error 1 Kalo/fail final 500"}));

    // A non-zero hook result leaves the decision to skipOnError.
    s_cam->ClearLog();
    auto second = NewList();
    second->QueueGet("Kalo/fail", 1, Note("fail"), 1, [](bool& retry, unsigned short, const char*, unsigned) {
        // Asks for a retry but returns 1, so the request is dropped as skipOnError 1 says and c
        // follows without a clock advance.
        retry = true;
        return 1;
    });
    Queue(*second, "c");
    ASSERT_EQ(m_channel->Execute(second), 0);
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_completions > 1; }));
    EXPECT_EQ(Sent(), (std::vector<std::string>{"fail", "c"}));
}

TEST_F(RequestQueueTest, RetryIsDueOneIntervalAfterThePreviousAttemptStarted)
{
    MakeChannel(1);
    auto list = NewList();
    Queue(*list, "fail", 0);
    ASSERT_EQ(m_channel->Execute(list), 0);
    ASSERT_TRUE(m_loop.RunUntil([&] { return Sent().size() == 1 && !m_observer.Matching("error").empty(); }));
    // The first retry interval is 15 s. One millisecond earlier the request must not go out, and
    // the next step of the clock releases it.
    m_loop.AdvanceMs(15 * kSecond - 1);
    m_loop.RunFor(100);
    EXPECT_EQ(Sent().size(), 1u);
    m_loop.AdvanceMs(1);
    ASSERT_TRUE(m_loop.RunUntil([&] { return Sent().size() == 2; }));
}

// The delay is the interval of the step that covers the elapsed time, less the time since the last
// attempt started, and not below 0. After 400 s the interval is 30 s, so an attempt that took 60 s
// leaves no wait; after 100 s, 15 s less 4 s gives 11 s.
TEST(RetrySchedule, NextDelayTable)
{
    const int64_t s = 1000000000LL;
    struct SCase
    {
        const char* name;
        int source;
        SRetrySchedule::Steps steps;
        int64_t elapsed;   // since the request first failed
        int64_t sinceLast; // since the last attempt started
        int64_t delay;
    };
    const SRetrySchedule::Steps defaults = SRetrySchedule::DefaultSteps();
    const SCase cases[] = {
        {"default, early", 300, defaults, 100 * s, 0, 15 * s},
        {"default, after 300 s", 300, defaults, 300 * s, 0, 30 * s},
        {"default, after 3300 s", 300, defaults, 3300 * s, 0, 300 * s},
        {"default, source below step", 10, defaults, 100 * s, 0, 10 * s},
        {"default, attempt took longer", 300, defaults, 400 * s, 60 * s, 0},
        {"default, part of the interval gone", 300, defaults, 100 * s, 4 * s, 11 * s},
        {"configured, none", 5, {}, 0, 3 * s, 10 * s},
        {"configured, raised to base", 5, {{100, 2}, {200, 20}}, 50 * s, 0, 10 * s},
        {"configured, second step", 5, {{100, 2}, {200, 20}}, 150 * s, 0, 20 * s},
        {"configured, past the steps", 60, {{100, 2}}, 150 * s, 0, 60 * s},
        {"configured, threshold 0", 30, {{0, 45}}, 9999 * s, 5 * s, 40 * s},
    };
    for (const SCase& c : cases)
    {
        SRetrySchedule schedule([&c] { return c.source; }, 10, 60, c.steps);
        // Large enough that subtracting the longest elapsed time, 9999 s, leaves a positive time.
        const int64_t now = 100000 * s;
        EXPECT_EQ(schedule.NextDelay(now, now - c.elapsed, now - c.sinceLast), c.delay) << c.name;
    }
    // Raised steps stay raised for the channel's life.
    int source = 5;
    SRetrySchedule schedule([&source] { return source; }, 10, 60, {{100, 2}});
    // Called for its side effect: the interval of 2 is written back as 10 in the schedule's own
    // steps.
    schedule.NextDelay(10 * s, 10 * s, 10 * s);
    EXPECT_EQ(schedule.steps[0].second, 10u);
    SRetrySchedule defaultSchedule([] { return 300; });
    EXPECT_EQ(defaultSchedule.connectTimeoutSeconds, 13u);
    EXPECT_EQ(defaultSchedule.requestTimeoutSeconds, 60u);
}

TEST_F(RequestQueueTest, SchedulerRefusalNeverStopsTheQueue)
{
    // Every task refused: sends, the retry and the completion go on from the
    // loop's posted calls, the retry still at its due time.
    MakeChannel(1);
    auto list = NewList();
    Queue(*list, "a");
    Queue(*list, "fail", 0);
    // From here the clock takes no timed task. Execute still returns 0, since the refusal is
    // handled inside the channel and not passed to the caller.
    m_loop.Clock().SetLimits(0, 0);
    EXPECT_EQ(m_channel->Execute(list), 0);
    ASSERT_TRUE(m_loop.RunUntil([&] { return !m_observer.Matching("error").empty(); }));
    m_loop.RunFor(100);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"a", "fail"}));
    // Going on from posted calls must not turn the retry into an immediate one: it is held until
    // the 15 s are over.
    m_loop.AdvanceMs(15 * kSecond - 1);
    m_loop.RunFor(100);
    EXPECT_EQ(Sent().size(), 2u);
    m_loop.AdvanceMs(1);
    ASSERT_TRUE(m_loop.RunUntil([&] { return Sent().size() == 3; }));
    EXPECT_EQ(Sent()[2], "a"); // the list restarted

    m_loop.Clock().SetLimits(0, 1024);
    auto second = NewList();
    Queue(*second, "c");
    // The first list has restarted and would keep failing, so the channel is stopped to free it
    // for the second. The stopped list does not complete, which is why the count below is 1.
    m_channel->Stop();
    m_loop.Clock().SetLimits(0, 0);
    ASSERT_EQ(m_channel->Execute(second), 0);
    ASSERT_TRUE(m_loop.RunUntil([&] { return m_completions == 1; }));
    EXPECT_EQ(Sent().back(), "c");
    m_loop.Clock().SetLimits(0, 1024);
}

TEST_F(RequestQueueTest, DozensOfNamedRequestsOverHttpAndHttps)
{
    for (int httpConfig : {1, 3})
    {
        s_cam->ClearLog();
        m_replies.clear();
        m_completions = 0;
        m_http = m_loop.Channel("cURL", Credentials("admin", "pw"));
        MakeChannel(httpConfig);
        auto list = NewList();
        std::vector<std::string> expected;
        for (int i = 0; i < 30; ++i)
        {
            const std::string query = "action=read&group=G" + std::to_string(i);
            // The query serves as the name of the note too, so a reply that reached the wrong
            // request would show two different queries in one entry.
            list->QueueGet(("Kalo/element.cgi?" + query).c_str(), 1, Note(query), 1);
            expected.push_back(query + ":query=" + query + "\r\n");
        }
        ASSERT_EQ(m_channel->Execute(list), 0);
        ASSERT_TRUE(m_loop.RunUntil([&] { return m_completions > 0; }, 30000)) << httpConfig;
        EXPECT_EQ(m_replies, expected) << httpConfig;
        const std::vector<std::string> log = s_cam->Log();
        // Thirty requests and one challenge give 31 lines. Entries 0 and 1 are the same request
        // without and with the login, so the last request, G29, is found at index 30.
        ASSERT_EQ(log.size(), 31u); // one challenge; the Digest state is reused
        const std::string base = (httpConfig == 1 ? s_cam->HttpBase() : s_cam->HttpsBase());
        EXPECT_EQ(log[0], "GET " + base + "Kalo/element.cgi?action=read&group=G0 - 401");
        EXPECT_EQ(log[1], "GET " + base + "Kalo/element.cgi?action=read&group=G0 Digest 200");
        EXPECT_EQ(log[30], "GET " + base + "Kalo/element.cgi?action=read&group=G29 Digest 200");
        // The scheme number is not the configuration number: configuration 3 also proves scheme 2,
        // HTTPS.
        EXPECT_EQ(m_channel->ProvenScheme(), httpConfig == 1 ? 1 : 2);
    }
}

TEST_F(RequestQueueTest, ExecuteRefusesAnEmptyList)
{
    MakeChannel(1);
    // 4 is the answer for a list without requests. The channel must not take it, or it would stay
    // busy with nothing to send.
    EXPECT_EQ(m_channel->Execute(NewList()), 4);
    EXPECT_FALSE(m_channel->IsBusy());
}

} // namespace
