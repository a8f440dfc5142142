// The request executor's slot table, completions and statistics, and the
// file transfer against the simulated camera.

#include "FakeCamSuite.h"
#include "foundation/util/DescriptorSet.h"
#include "HttpTestLoop.h"

#include "foundation/http/FileTransfer.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace httptest;
using ipcam::CCurlHttpRequestExe;
using ipcam::CurlHandle;

namespace
{

// Fixture for tests that work on the slot table without a camera. The clock is declared before the
// executor because the executor is constructed with its address, and reverse destruction then
// keeps the clock alive until the executor is gone.
class RequestExecutorTest : public ::testing::Test
{
protected:
    RequestExecutorTest() : m_executor(&m_clock) { GlobalCurlInit(); }

    // Returns what AddRequest returned: a slot id counted from 1, or -1 when the table is full.
    // The handle stays in m_handles so that a test can later name the transfer by its raw pointer,
    // even after its slot was removed.
    int Add(const std::function<bool(CURLcode)>& done = [](CURLcode) { return false; })
    {
        m_handles.push_back(ipcam::MakeCurlHandle());
        return m_executor.AddRequest(m_handles.back(), done);
    }
    ipcam::SRequestExecutorStats Stats()
    {
        ipcam::SRequestExecutorStats s;
        m_executor.GetStatistics(s);
        return s;
    }

    ipcam::CManualClockExecutor m_clock;
    CCurlHttpRequestExe m_executor;
    std::vector<CurlHandle> m_handles;
};

// The table has no slots until the first request, which then decides its size. Without SetLimits
// that is 64 slots; an initial count of 4 is lifted to 16, while 30 is taken as it is. The 0 in
// the first case is just a label for the failure message, since setLimits is false there.
TEST_F(RequestExecutorTest, FirstGrowthFollowsTheInitialSlotCount)
{
    struct SCase
    {
        bool setLimits;
        uint32_t initial;
        uint32_t size;
    };
    for (const SCase& c : {SCase{false, 0, 64}, SCase{true, 4, 16}, SCase{true, 30, 30}})
    {
        CCurlHttpRequestExe executor(&m_clock);
        if (c.setLimits)
            executor.SetLimits(c.initial, 4096);
        CurlHandle handle = ipcam::MakeCurlHandle();
        EXPECT_EQ(executor.AddRequest(handle, [](CURLcode) { return false; }), 1);
        ipcam::SRequestExecutorStats s;
        executor.GetStatistics(s);
        EXPECT_EQ(s.size, c.size) << c.initial;
    }
}

TEST_F(RequestExecutorTest, TableGrowsBySixteenUpToTheLimit)
{
    for (int i = 1; i <= 64; ++i)
        ASSERT_EQ(Add(), i);
    // Request 65 finds the 64 slots taken, so the table grows by 16 to 80.
    EXPECT_EQ(Add(), 65);
    EXPECT_EQ(Stats().size, 80u);

    CCurlHttpRequestExe limited(&m_clock);
    // A full step from 64 would give 80, but the limit cuts it to 70. Requests 65 to 70 still fit;
    // the next one gets -1 and leaves the active count untouched.
    limited.SetLimits(64, 70);
    std::vector<CurlHandle> handles;
    for (int i = 1; i <= 70; ++i)
    {
        handles.push_back(ipcam::MakeCurlHandle());
        ASSERT_EQ(limited.AddRequest(handles.back(), [](CURLcode) { return false; }), i);
    }
    ipcam::SRequestExecutorStats s;
    limited.GetStatistics(s);
    EXPECT_EQ(s.size, 70u);
    handles.push_back(ipcam::MakeCurlHandle());
    EXPECT_EQ(limited.AddRequest(handles.back(), [](CURLcode) { return false; }), -1);
    limited.GetStatistics(s);
    EXPECT_EQ(s.active, 70u);
}

TEST_F(RequestExecutorTest, LowestFreeSlotIsReusedAndBadIdsAreIgnored)
{
    for (int i = 1; i <= 10; ++i)
        ASSERT_EQ(Add(), i);
    m_executor.RemoveRequest(3);
    // The ids that must be ignored: 0 and -1 lie below the first id, 3 was freed just before, and
    // 10000 is beyond the table. If one of them were counted as a removal, the active count would
    // drop below 9.
    for (int bad : {0, -1, 3, 10000})
        m_executor.RemoveRequest(bad);
    EXPECT_EQ(Stats().active, 9u);
    // Slot 3 is the lowest free one, so it is handed out again before the table goes on to 11. An
    // id is therefore unique only among the requests present at one time.
    EXPECT_EQ(Add(), 3);
}

TEST_F(RequestExecutorTest, StatisticsDescribeTheOccupiedSlots)
{
    ipcam::SRequestExecutorStats empty = Stats();
    EXPECT_EQ(empty.size, 0u);
    // With nothing occupied, low equals the table size, which is still 0 because no request has
    // been added yet.
    EXPECT_EQ(empty.low, 0u);
    EXPECT_EQ(empty.limit, 4096u);
    for (int i = 1; i <= 6; ++i)
        Add();
    for (int id : {1, 2, 4, 5})
        m_executor.RemoveRequest(id);
    const ipcam::SRequestExecutorStats s = Stats();
    EXPECT_EQ(s.active, 2u);
    EXPECT_EQ(s.maxActive, 6u);
    EXPECT_EQ(s.inUse, 2u);
    // The ids count from 1 but low and high count from 0. Ids 3 and 6 remain, so the bounds are 2
    // and 5. The maximum of 6 keeps the peak and does not follow the removals.
    EXPECT_EQ(s.low, 2u);
    EXPECT_EQ(s.high, 5u);
    EXPECT_EQ(s.size, 64u);
    for (int id : {3, 6})
        m_executor.RemoveRequest(id);
    // The table does not shrink when it empties. Low goes to the size, 64, and high to 0, so low
    // above high marks a table without occupied slots.
    EXPECT_EQ(Stats().low, 64u);
    EXPECT_EQ(Stats().high, 0u);
}

TEST_F(RequestExecutorTest, RaisingDoneFunctionIsLoggedNotPropagated)
{
    std::vector<std::string> logged;
    m_executor.m_errorLog = [&logged](const char* text) { logged.push_back(text); };
    // The done function runs inside CompleteRequest. An exception leaving it must end there: its
    // text goes to m_errorLog, the result counts as false, and the slot is freed all the same.
    Add([](CURLcode) -> bool { throw std::runtime_error("x"); });
    EXPECT_FALSE(m_executor.CompleteRequest(m_handles.back().get(), CURLE_OK));
    EXPECT_EQ(logged, (std::vector<std::string>{"Error 'x' processing HTTP response."}));
    EXPECT_EQ(Stats().active, 0u);
}

TEST_F(RequestExecutorTest, CompletionOfARemovedTransferCallsNothing)
{
    int calls = 0;
    // This done function would return true, so both the false from CompleteRequest and the call
    // count show that it was not run.
    const int id = Add([&calls](CURLcode) {
        ++calls;
        return true;
    });
    m_executor.RemoveRequest(id);
    // The handle is still alive in m_handles, so the pointer is valid, but no slot refers to it
    // any more.
    EXPECT_FALSE(m_executor.CompleteRequest(m_handles.back().get(), CURLE_OK));
    EXPECT_EQ(calls, 0);
}

TEST_F(RequestExecutorTest, DescriptorsOnlyWhileTransfersAreActive)
{
    CDescriptorSet r, w, e;
    FdZero(&r);
    FdZero(&w);
    FdZero(&e);
    // FdSet returns -1 when there is no descriptor to wait for. The same must hold after a
    // transfer has come and gone, not just for an executor that was never used.
    EXPECT_EQ(m_executor.FdSet(&r, &w, &e), -1);
    const int id = Add();
    m_executor.RemoveRequest(id);
    EXPECT_EQ(m_executor.FdSet(&r, &w, &e), -1);
    EXPECT_FALSE(m_executor.Perform());
}

// Counts the completions the executor posts.
class CountingClock : public ipcam::CManualClockExecutor
{
public:
    // Counts the call and then passes it on, so that it still waits in the base class for
    // RunPosted.
    void Post(const ipcam::PostedCall& call) override
    {
        ++posted;
        ipcam::CManualClockExecutor::Post(call);
    }
    int posted = 0;
};

// The dangerous moment lies between posting a completion and running it. The test stops the loop
// right there, removes the finished request and starts another on the same handle. The old
// completion must then call neither done function.
TEST(RequestExecutorCompletion, PostedCompletionNeverReachesALaterTransferOnTheSameHandle)
{
    GlobalCurlInit();
    testsupport::FakeCam cam;
    ASSERT_TRUE(cam.Start(R"({"routes": [{"path": "/a", "body": "a"}]})", false));
    CountingClock clock;
    CCurlHttpRequestExe executor(&clock);
    CurlHandle handle = ipcam::MakeCurlHandle();
    const std::string url = cam.HttpBase() + "a";
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    // curl_easy_setopt takes variadic arguments, so the lambda has to become a plain function
    // pointer first; the unary plus forces that conversion. The callback discards the body but
    // reports the full size, since a smaller number would make libcurl fail the transfer.
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION,
                     +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; });
    int firstCalls = 0;
    int laterCalls = 0;
    const int id = executor.AddRequest(handle, [&firstCalls](CURLcode) {
        ++firstCalls;
        return false;
    });
    // The deadline uses real time because the sockets are real; the manual clock does not move in
    // this loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop ends as soon as a completion is posted and does not call RunPosted, so the
    // completion is still waiting when the request is removed below.
    while (clock.posted == 0 && std::chrono::steady_clock::now() < deadline)
    {
        executor.Perform();
        CDescriptorSet r, w, e;
        FdZero(&r);
        FdZero(&w);
        FdZero(&e);
        const int maxFd = executor.FdSet(&r, &w, &e);
        timeval tv = {0, 10000};
        // With maxFd at -1 the sets are passed as null, which leaves a plain wait of 10000
        // microseconds, or 10 ms.
        SelectDescriptors(maxFd + 1, maxFd >= 0 ? &r : nullptr, maxFd >= 0 ? &w : nullptr, nullptr, &tv);
    }
    ASSERT_EQ(clock.posted, 1);
    // The owner drops the finished transfer and starts a new one on its handle
    // before the loop runs the posted completion.
    executor.RemoveRequest(id);
    // The new request gets the same id and uses the same handle, so neither of them can tell the
    // two transfers apart when the posted call runs.
    EXPECT_EQ(executor.AddRequest(handle, [&laterCalls](CURLcode) {
        ++laterCalls;
        return true;
    }), id);
    EXPECT_FALSE(clock.RunPosted());
    EXPECT_EQ(firstCalls, 0);
    EXPECT_EQ(laterCalls, 0);
    ipcam::SRequestExecutorStats s;
    executor.GetStatistics(s);
    // The stale completion must not free the slot either: the later transfer is still active.
    EXPECT_EQ(s.active, 1u);
}

TEST(RequestExecutorFactory, CreatedExecutorIsTheOneFound)
{
    GlobalCurlInit();
    {
        // Creating an executor also registers it for FindHttpRequestExecutor. The registration
        // ends with the object, so after this block the lookup throws instead of returning a
        // dangling reference.
        std::unique_ptr<ipcam::IHttpRequestExecutor> executor = ipcam::CreateHttpRequestExecutor("curl");
        EXPECT_EQ(&ipcam::FindHttpRequestExecutor(), executor.get());
    }
    EXPECT_THROW(ipcam::FindHttpRequestExecutor(), std::runtime_error);
}

// The redirect routes form a chain from r1 over r2, r3 and r4 to gone.bin, so the starting point
// chooses the number of redirects: four from r1, three from r2. The chain ends in a 404, which
// proves in the result code that the last hop was reached.
const char kFileScenario[] = R"({
  "routes": [
    {"path": "/rec/file.bin", "auth": {"mode": "digest", "user": "admin", "password": "pw"},
     "body": "0123456789abcdef"},
    {"path": "/rec/gone.bin", "status": 404, "body": "Error [404]"},
    {"path": "/rec/basic.bin", "auth": {"mode": "basic", "user": "admin", "password": "pw"}, "body": "b"},
    {"path": "/rec/moved", "redirect": "/rec/gone.bin"},
    {"path": "/rec/away", "redirect": "http://127.0.0.2:9/rec/gone.bin"},
    {"path": "/rec/r1", "redirect": "/rec/r2"},
    {"path": "/rec/r2", "redirect": "/rec/r3"},
    {"path": "/rec/r3", "redirect": "/rec/r4"},
    {"path": "/rec/r4", "redirect": "/rec/gone.bin"}
  ]})";

class FileTransferTest : public httptest::FakeCamSuite<kFileScenario, false>
{
protected:

    HttpTestLoop m_loop;
};

// One integer carries three kinds of result: 0 for success, the HTTP status for an error reply,
// and libcurl's own code when the transfer itself fails.
TEST_F(FileTransferTest, ResultCodes)
{
    struct SCase
    {
        const char* path;
        bool sinkRefuses;
        int result;
        // Null means that the received bytes are not compared, as for the 404 case; an empty
        // string demands that nothing was stored.
        const char* received;
    };
    const SCase cases[] = {
        {"rec/file.bin", false, 0, "0123456789abcdef"},
        {"rec/gone.bin", false, 404, nullptr},
        {"rec/file.bin", true, CURLE_WRITE_ERROR, ""},
    };
    for (const SCase& c : cases)
    {
        std::string received;
        // -1 stands for no result yet. None of the expected codes is negative, so the wait below
        // can test for it.
        int result = -1;
        ipcam::detail::CCurlHttpFileTransfer transfer(
            s_cam->HttpBase() + c.path, Credentials("admin", "pw"),
            [&received, &c](const char* data, unsigned len) -> unsigned {
                // Taking fewer bytes than offered is how a sink stops the transfer; libcurl
                // reports that as CURLE_WRITE_ERROR.
                if (c.sinkRefuses)
                    return 0;
                received.append(data, len);
                return len;
            },
            [&result](int r) { result = r; }, &m_loop.Clock());
        ASSERT_TRUE(m_loop.RunUntil([&] { return result != -1; })) << c.path;
        EXPECT_EQ(result, c.result) << c.path;
        if (c.received)
        {
            EXPECT_EQ(received, c.received) << c.path;
        }
        // Ids start at 1, so 0 says that the transfer no longer holds a slot once its completion
        // has run.
        EXPECT_EQ(transfer.RequestId(), 0);
    }
}

TEST_F(FileTransferTest, RedirectsStayOnTheHostAndAreFewAndNoLoginGoesOutUnasked)
{
    struct SCase
    {
        const char* path;
        int result;
    };
    const SCase cases[] = {
        {"rec/moved", 404},                          // followed on the same host
        {"rec/away", CURLE_WRITE_ERROR},             // another host: refused before connecting
        {"rec/r2", 404},                             // three redirects
        {"rec/r1", CURLE_TOO_MANY_REDIRECTS},        // four
        {"rec/basic.bin", 0},
    };
    for (const SCase& c : cases)
    {
        int result = -1;
        ipcam::detail::CCurlHttpFileTransfer transfer(s_cam->HttpBase() + c.path, Credentials("admin", "pw"),
                                                      ipcam::detail::CCurlHttpFileTransfer::Sink(),
                                                      [&result](int r) { result = r; }, &m_loop.Clock());
        ASSERT_TRUE(m_loop.RunUntil([&] { return result != -1; })) << c.path;
        EXPECT_EQ(result, c.result) << c.path;
    }
    // Over plain HTTP the password is sent only after the camera asked.
    std::vector<std::string> basic;
    // The camera's log also holds requests of other tests in this suite, so the lines are filtered
    // by path. The two rfind calls locate the last two spaces, which cuts "GET <url> - 401" down
    // to "- 401": the login scheme used and the status.
    for (const std::string& line : s_cam->Log())
        if (line.find("/rec/basic.bin") != std::string::npos)
            basic.push_back(line.substr(line.rfind(' ', line.rfind(' ') - 1) + 1));
    EXPECT_EQ(basic, (std::vector<std::string>{"- 401", "Basic 200"}));
}

const char kTlsScenario[] = R"({"routes": [{"path": "/rec/file.bin", "body": "x"}]})";

class FileTransferTlsTest : public httptest::FakeCamSuite<kTlsScenario, true>
{
protected:
    HttpTestLoop m_loop;
};

// The pin is the constructor's last argument. A key that does not match it ends the transfer with
// libcurl's own code, through the same completion as the other results.
TEST_F(FileTransferTlsTest, APinnedKeyMustMatch)
{
    for (const char* pin : {"", "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})
    {
        int result = -1;
        ipcam::detail::CCurlHttpFileTransfer transfer(s_cam->HttpsBase() + "rec/file.bin", Credentials("", ""),
                                                      ipcam::detail::CCurlHttpFileTransfer::Sink(),
                                                      [&result](int r) { result = r; }, &m_loop.Clock(), pin);
        ASSERT_TRUE(m_loop.RunUntil([&] { return result != -1; })) << pin;
        EXPECT_EQ(result, *pin ? CURLE_SSL_PINNEDPUBKEYNOTMATCH : 0) << pin;
    }
}

TEST_F(FileTransferTest, FullExecutorReports100AfterTenSeconds)
{
    // Sixteen slots are both the initial size and the limit, so the sixteen fillers leave no slot
    // for the transfer. Their handles have no URL, and they stay in place to keep the table full.
    m_loop.Requests().SetLimits(16, 16);
    std::vector<CurlHandle> fillers;
    for (int i = 0; i < 16; ++i)
    {
        fillers.push_back(ipcam::MakeCurlHandle());
        m_loop.Requests().AddRequest(fillers.back(), [](CURLcode) { return false; });
    }
    int result = -1;
    ipcam::detail::CCurlHttpFileTransfer transfer(s_cam->HttpBase() + "rec/file.bin", Credentials("", ""),
                                                  ipcam::detail::CCurlHttpFileTransfer::Sink(),
                                                  [&result](int r) { result = r; }, &m_loop.Clock());
    // The wait for a slot is measured on the executor clock: at 9999 ms nothing has been reported,
    // and one more millisecond completes the ten seconds and gives 100.
    m_loop.AdvanceMs(9999);
    EXPECT_EQ(result, -1);
    m_loop.AdvanceMs(1);
    EXPECT_EQ(result, 100);

    // The scheduler refuses the report as well: it comes on the next pass.
    m_loop.Clock().SetLimits(0, 0);
    int second = -1;
    ipcam::detail::CCurlHttpFileTransfer refused(s_cam->HttpBase() + "rec/file.bin", Credentials("", ""),
                                                 ipcam::detail::CCurlHttpFileTransfer::Sink(),
                                                 [&second](int r) { second = r; }, &m_loop.Clock());
    // No AdvanceMs here: the refused transfer must report without the ten seconds passing on the
    // clock.
    m_loop.RunFor(50);
    m_loop.Clock().SetLimits(0, 1024);
    EXPECT_EQ(second, 100);
}

TEST_F(FileTransferTest, CompletionMayDestroyTheTransfer)
{
    // The usual owner lets go of its transfer when it hears the result; the
    // completion's own state must survive that.
    std::unique_ptr<ipcam::detail::CCurlHttpFileTransfer> transfer;
    std::string seen;
    // The completion holds a copy of this string. At 64 characters it is longer than the usual
    // small-string buffer, so the copy lives on the heap, and reading it after the closure was
    // destroyed would touch freed memory.
    const std::string tag(64, 'r');
    transfer.reset(new ipcam::detail::CCurlHttpFileTransfer(
        s_cam->HttpBase() + "rec/gone.bin", Credentials("", ""), ipcam::detail::CCurlHttpFileTransfer::Sink(),
        [&transfer, &seen, tag](int r) {
            // This destroys the transfer while its completion is still running. The next line
            // still reads tag and the seen reference from the closure, so the caller must keep the
            // closure alive until it returns.
            transfer.reset();
            seen = tag + std::to_string(r);
        },
        &m_loop.Clock()));
    ASSERT_TRUE(m_loop.RunUntil([&] { return !transfer; }));
    EXPECT_EQ(seen, tag + "404");
}

TEST_F(FileTransferTest, DestroyedTransferCallsNoCompletion)
{
    int result = -1;
    {
        ipcam::detail::CCurlHttpFileTransfer transfer(s_cam->HttpBase() + "rec/file.bin", Credentials("admin", "pw"),
                                                      ipcam::detail::CCurlHttpFileTransfer::Sink(),
                                                      [&result](int r) { result = r; }, &m_loop.Clock());
        // An id of at least 1 shows that the transfer held a slot, so the silence afterwards comes
        // from the destructor and not from a transfer that never started.
        EXPECT_GE(transfer.RequestId(), 1);
    }
    // The referenced result outlives the transfer, so a late completion would show up here as a
    // changed value.
    m_loop.RunFor(200);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(m_loop.Requests().FdSet(nullptr, nullptr, nullptr), -1);
}

} // namespace

namespace
{

// A long-lived transfer that has its headers and then nothing: the passes
// that find its socket quiet and libcurl's timer not due do not enter
// libcurl at all; a chunk the camera sends makes its socket ready, and that
// pass moves it on.
TEST(RequestExecutorSockets, LibcurlIsEnteredOnlyForAReadySocketOrItsDueTimer)
{
    GlobalCurlInit();
    testsupport::FakeCam cam;
    ASSERT_TRUE(cam.Start(R"({"routes": [{"path": "/s", "stream": "quiet"}]})", false));
    ipcam::CManualClockExecutor clock;
    CCurlHttpRequestExe executor(&clock);
    CurlHandle handle = ipcam::MakeCurlHandle();
    const std::string url = cam.HttpBase() + "s";
    std::string received;
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION,
                     +[](char* data, size_t size, size_t count, void* out) -> size_t {
                         static_cast<std::string*>(out)->append(data, size * count);
                         return size * count;
                     });
    // Counts header lines. The first one shows that the response has begun, which is the state the
    // quiet passes have to start from.
    int headers = 0;
    curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION,
                     +[](char*, size_t size, size_t count, void* seen) -> size_t {
                         ++*static_cast<int*>(seen);
                         return size * count;
                     });
    ASSERT_EQ(executor.AddRequest(handle, [](CURLcode) { return false; }), 1);
    CDescriptorSet ready[3];
    // One pass of a loop: what the last wait found ready, then the wait.
    auto pass = [&](int waitMs) {
        executor.Perform(&ready[0], &ready[1], &ready[2]);
        for (CDescriptorSet& set : ready)
            FdZero(&set);
        const int highest = executor.FdSet(&ready[0], &ready[1], &ready[2]);
        // A negative timeout means that libcurl has set no timer, so the pass then waits for
        // waitMs at most. The clock is later advanced by this whole value, even if a socket ended
        // the wait early.
        long timeout = executor.GetTimeoutMs();
        if (timeout < 0 || timeout > waitMs)
            timeout = waitMs;
        // On a timeout or an error the sets are cleared, so that the next Perform does not take
        // descriptors that were merely asked about for ready ones.
        if (SelectDescriptors(highest + 1, &ready[0], &ready[1], &ready[2], static_cast<int>(timeout)) <= 0)
            for (CDescriptorSet& set : ready)
                FdZero(&set);
        clock.AdvanceMs(timeout); // the wait as the executor's clock sees it
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (headers == 0 && std::chrono::steady_clock::now() < deadline)
        pass(10);
    ASSERT_GT(headers, 0);
    // The stream is quiet: passes until libcurl's timer is due do not enter it.
    for (int i = 0; i < 5; ++i)
        pass(0);
    const uint64_t entries = executor.LibcurlEntries();
    int quiet = 0;
    // Leaves early if libcurl's timer becomes due, since entering libcurl would then be right. The
    // clock is not advanced inside this loop, so the timer comes no closer, and the check for 20
    // below confirms that the loop did not stop short.
    while (quiet < 20 && executor.GetTimeoutMs() != 0)
    {
        executor.Perform(&ready[0], &ready[1], &ready[2]);
        for (CDescriptorSet& set : ready)
            FdZero(&set);
        const int highest = executor.FdSet(&ready[0], &ready[1], &ready[2]);
        // The quiet transfer must still be watched. Without a descriptor the unchanged entry count
        // would prove nothing.
        ASSERT_GE(highest, 0);
        EXPECT_EQ(SelectDescriptors(highest + 1, &ready[0], &ready[1], &ready[2], 0), 0);
        ++quiet;
    }
    EXPECT_EQ(quiet, 20);
    EXPECT_EQ(executor.LibcurlEntries(), entries);
    // A chunk: its socket becomes ready and the pass after the wait reads it.
    ASSERT_EQ(cam.Push("quiet", "doc\r\n"), 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.find("doc") == std::string::npos && std::chrono::steady_clock::now() < until)
        pass(10);
    EXPECT_NE(received.find("doc"), std::string::npos);
    // Delivering the chunk took at least one entry, which also shows that the counter really
    // moves.
    EXPECT_GT(executor.LibcurlEntries(), entries);
}

} // namespace
