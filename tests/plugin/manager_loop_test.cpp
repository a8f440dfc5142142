#include "ManagerTestKit.h"
#include "foundation/util/DescriptorSet.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <future>

using namespace c3test;

namespace
{

const int64_t kMs = 1000000;

class ManagerLoop : public ::testing::Test
{
protected:
    ManagerLoop() : rig(dir.File("corvane3.xml"))
    {
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe");
    }
    ~ManagerLoop() override
    {
        rig.manager.reset();
        close(fds[0]);
        close(fds[1]);
    }
    // One device through a host document.
    CTestDevice* AddDevice(uint32_t number)
    {
        rig.Configure("<Orvedo Delta=\"1\"><Devices ID=\"4587520\"><Device Number=\"" + std::to_string(number) +
                      "\" ipAddress=\"10.0.0." + std::to_string(number) + "\"/></Devices></Orvedo>");
        return rig.Device(number);
    }
    int Count(const std::vector<int>& ran, int id)
    {
        int n = 0;
        for (int r : ran)
            n += r == id ? 1 : 0;
        return n;
    }

    CTempDir dir;
    SManagerRig rig;
    int fds[2];
};

} // namespace

TEST_F(ManagerLoop, WithoutDescriptorsAPassSleepsASecondAndNeverSelects)
{
    rig.manager->PollOnce();
    EXPECT_EQ(rig.plugin.m_selects, 0);
    EXPECT_EQ(rig.sleeps, std::vector<uint32_t>{1000});
}

TEST_F(ManagerLoop, WithoutDescriptorsDueTasksRunAtOnce)
{
    std::vector<int> ran;
    rig.executor.ScheduleNow([&ran]() { ran.push_back(1); });
    rig.executor.ScheduleNow([&ran]() { ran.push_back(2); });
    rig.manager->PollOnce();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_TRUE(rig.sleeps.empty());
    EXPECT_EQ(rig.plugin.m_selects, 0);
}

TEST_F(ManagerLoop, WithoutDescriptorsAnUndueTaskIsAwaitedWithoutSpinning)
{
    bool ran = false;
    rig.executor.ScheduleAfterMs(500, [&ran]() { ran = true; });
    int passes = 0;
    while (!ran && passes < 1000)
    {
        rig.manager->PollOnce();
        ++passes;
    }
    EXPECT_TRUE(ran);
    ASSERT_FALSE(rig.sleeps.empty());
    uint64_t slept = 0;
    for (uint32_t ms : rig.sleeps)
    {
        EXPECT_GT(ms, 0u); // never a pass without a pause
        EXPECT_LE(ms, 500u);
        slept += ms;
    }
    EXPECT_GE(slept, 500u);
    EXPECT_LE(slept, 520u);
    // One sleep until the task is due, then the pass that runs it.
    EXPECT_EQ(rig.sleeps, std::vector<uint32_t>{500});
    EXPECT_EQ(passes, 2);
}

TEST_F(ManagerLoop, WithoutDescriptorsAPassSleepsUntilTheNextDueTaskAtMostASecond)
{
    struct SCase
    {
        const char* what;
        int64_t dueInNs;               // from the first pass; -1: no task
        std::vector<uint32_t> sleeps;  // until the task has run
    };
    const SCase cases[] = {
        {"no task", -1, {1000}},
        {"due now", 0, {}},
        {"due in 500 ms", 500 * kMs, {500}},
        {"due in 1.5 ms: rounded up", 1500000, {2}},
        {"due in 2.5 s: a second at a time", 2500 * kMs, {1000, 1000, 500}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CTempDir caseDir;
        SManagerRig idle(caseDir.File("corvane3.xml"));
        bool ran = false;
        if (c.dueInNs >= 0)
            idle.executor.ScheduleAfter(c.dueInNs, [&ran]() { ran = true; });
        for (int pass = 0; pass < 10 && !ran; ++pass)
        {
            idle.manager->PollOnce();
            if (c.dueInNs < 0)
                break;
        }
        EXPECT_EQ(ran, c.dueInNs >= 0);
        EXPECT_EQ(idle.sleeps, c.sleeps);
        EXPECT_EQ(idle.plugin.m_selects, 0);
    }
}

TEST_F(ManagerLoop, WithoutDescriptorsATaskAddedByARunTaskIsAwaitedNotSkipped)
{
    // The first task stores the next one 300 ms later; the pass that ran it
    // does not sleep, the next pass sleeps exactly until the new task.
    bool second = false;
    rig.executor.ScheduleNow([this, &second]() {
        rig.executor.ScheduleAfterMs(300, [&second]() { second = true; });
    });
    rig.manager->PollOnce();
    EXPECT_TRUE(rig.sleeps.empty());
    rig.manager->PollOnce();
    EXPECT_EQ(rig.sleeps, std::vector<uint32_t>{300});
    EXPECT_FALSE(second);
    rig.manager->PollOnce();
    EXPECT_TRUE(second);
}

TEST_F(ManagerLoop, SelectReturningZeroAfterAWaitRunsEveryDueTask)
{
    rig.plugin.m_fd = fds[0];
    int result = 1;
    rig.plugin.m_select = [&](int nfds, CDescriptorSet* read, CDescriptorSet*, CDescriptorSet*) {
        EXPECT_EQ(nfds, std::max(fds[0], rig.manager->WakeFd()) + 1);
        EXPECT_TRUE(FdIsSet(fds[0], read));
        rig.executor.Advance(static_cast<int64_t>(rig.plugin.m_timeouts.back()) * kMs);
        return result;
    };
    rig.manager->PollOnce(); // activity: a full run, which sets the last full-run time
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i)
        rig.executor.ScheduleAfterMs(5, [&ran, i]() { ran.push_back(i); });
    result = 0; // the 5 ms wait ends idle
    rig.manager->PollOnce();
    EXPECT_EQ(rig.plugin.m_timeouts.back(), 5u);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

// Tasks already due make the wait 0; when it finds nothing ready that is no
// idle wait: one task per pass, as under socket activity, until the second
// since the last full run is over.
TEST_F(ManagerLoop, AWaitOfZeroThatFindsNothingReadyRunsOneDueTask)
{
    rig.plugin.m_fd = fds[0];
    int result = 1;
    rig.plugin.m_select = [&](int, CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) {
        rig.executor.Advance(1 * kMs);
        return result;
    };
    rig.manager->PollOnce(); // a full run at t1
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i)
        rig.executor.ScheduleNow([&ran, i]() { ran.push_back(i); });
    result = 0;
    rig.manager->PollOnce();
    EXPECT_EQ(rig.plugin.m_timeouts.back(), 0u);
    EXPECT_EQ(ran, (std::vector<int>{0}));
    rig.manager->PollOnce();
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    rig.executor.Advance(1000 * kMs);
    rig.manager->PollOnce(); // a second on: all that are due
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST_F(ManagerLoop, ConstantActivityRunsOneTaskPerPassAndAllOncePerSecond)
{
    rig.plugin.m_fd = fds[0];
    rig.plugin.m_select = [&](int, CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) {
        rig.executor.Advance(10 * kMs);
        return 1;
    };
    rig.manager->PollOnce(); // first pass: full run at t1
    int ran = 0;
    for (int i = 0; i < 500; ++i)
        rig.executor.ScheduleNow([&ran]() { ++ran; });
    for (int pass = 0; pass < 10; ++pass)
        rig.manager->PollOnce();
    EXPECT_EQ(ran, 10);
    // 100 passes of 10 ms: the second since the last full run is over.
    for (int pass = 0; pass < 90; ++pass)
        rig.manager->PollOnce();
    EXPECT_EQ(ran, 500);
}

TEST_F(ManagerLoop, ExceptionInADeviceIsLoggedAndTheLoopGoesOn)
{
    CTestDevice* device = AddDevice(3);
    ASSERT_NE(device, nullptr);
    device->m_throwInPerform = 1;
    rig.plugin.m_fd = fds[0];
    rig.plugin.m_select = [&](int, CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) {
        if (rig.plugin.m_selects == 3)
            rig.manager->Stop();
        return 0;
    };
    rig.manager->Run();
    EXPECT_EQ(rig.plugin.m_selects, 3);
    EXPECT_EQ(device->m_performs, 3);
    EXPECT_EQ(device->m_ticks, 2); // the failed pass ends before its ticks
    EXPECT_TRUE(rig.host.HasLog("Error 'device fault' in the I/O service loop. Attempting to continue processing.",
                                LogWarning));
}

TEST_F(ManagerLoop, ExceptionInAMessageIsLoggedAndTheLoopGoesOn)
{
    static const std::string bad = "<Orvedo Delta=\"1\"><Analytics ID=\"4587520\"><Device Number=\"1\">"
                                   "<Input Number=\"0\"><Rule ID=\"1\"><OSD ID=\"1\" BackgroundOpacity=\"1\" "
                                   "BackgroundColor=\"1\" BorderOpacity=\"1\"/></Rule></Input></Device>"
                                   "</Analytics></Orvedo>";
    rig.manager->Post(std::unique_ptr<pt::message>(
        new Msg(MsgConfiguration, bad.data(), static_cast<uint32_t>(bad.size()), 0)));
    rig.plugin.m_fd = fds[0];
    rig.plugin.m_select = [&](int, CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) {
        if (rig.plugin.m_selects == 2)
            rig.manager->Stop();
        return 0;
    };
    rig.manager->Run();
    EXPECT_EQ(rig.plugin.m_selects, 2);
    EXPECT_TRUE(rig.host.HasLog(
        "Error 'Invalid analytic rule OSD elemet' in the I/O service loop. Attempting to continue processing.",
        LogWarning));
    EXPECT_EQ(rig.host.WithCommand(HostCommandBufferConsumed).size(), 1u);
}

TEST_F(ManagerLoop, StopDuringSelectEndsRunAfterThatPass)
{
    rig.plugin.m_fd = fds[0];
    rig.plugin.m_select = [&](int, CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) {
        rig.manager->Stop();
        return 0;
    };
    rig.manager->Run();
    EXPECT_EQ(rig.plugin.m_selects, 1);
    EXPECT_TRUE(rig.manager->IsStopped());
    rig.manager->Run(); // a stopped manager stays stopped
    EXPECT_EQ(rig.plugin.m_selects, 1);
}

TEST_F(ManagerLoop, CloseFromAnotherThreadEndsABlockingRead)
{
    rig.plugin.m_fd = fds[0]; // never readable
    std::atomic<bool> waiting{false};
    rig.plugin.m_select = [&waiting](int nfds, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except) {
        waiting = true;
        struct timeval timeout = {30, 0}; // only the wake can end it in time
        return SelectDescriptors(nfds, read, write, except, &timeout);
    };
    std::future<void> reader = std::async(std::launch::async, [this]() { rig.manager->Run(); });
    while (!waiting.load())
        std::this_thread::yield();
    rig.manager->Stop(); // while the Read thread waits in select()
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    reader.get();
    EXPECT_EQ(rig.plugin.m_selects, 1); // the wait it interrupted was the last
}

TEST_F(ManagerLoop, StatisticsAfterSixtySecondsWithoutDevices)
{
    rig.plugin.m_fd = fds[0];
    rig.plugin.m_select = [&](int, CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) {
        if (rig.plugin.m_selects == 1)
            rig.executor.Advance(61000 * kMs);
        else
            rig.manager->Stop();
        return 0;
    };
    rig.manager->Run();
    auto lines = rig.host.Logs(LogRoutine);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Schedule queue - 0 performed, 0 queued, 0 waiting, 0 canceled, 0 max, 1024 limit.",
                         "Network request queue - 0 active, 0 max active, 0 in use, 0 low, 0 high, 64 size, "
                         "4096 limit."}));
    EXPECT_FALSE(rig.host.HasLog("The processing loop"));
}

TEST_F(ManagerLoop, StatisticsRepeatOnlyOnChangeOrHourly)
{
    rig.plugin.m_fd = fds[0];
    int passes = 0;
    rig.plugin.m_select = [&](int, CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) {
        ++passes;
        rig.executor.Advance(61000 * kMs);
        if (passes == 4)
            rig.manager->Stop();
        return 0;
    };
    rig.manager->Run();
    // Passes 2..4 are statistics passes; nothing changed after the first.
    EXPECT_EQ(rig.host.Logs(LogRoutine).size(), 2u);

    rig.host.Clear();
    SManagerRig hourly(dir.File("hourly.xml"));
    hourly.plugin.m_fd = fds[0];
    passes = 0;
    hourly.plugin.m_select = [&](int, CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) {
        ++passes;
        hourly.executor.Advance(passes == 1 ? 61000 * kMs : 3600000 * kMs);
        if (passes == 3)
            hourly.manager->Stop();
        return 0;
    };
    hourly.manager->Run();
    // First line pair at pass 2, the hourly repeat at pass 3.
    EXPECT_EQ(hourly.host.Logs(LogRoutine).size(), 4u);
}

TEST_F(ManagerLoop, TimingLinesOnceADeviceExists)
{
    CTestDevice* device = AddDevice(1);
    ASSERT_NE(device, nullptr);
    rig.host.Clear();
    rig.plugin.m_fd = fds[0];
    rig.plugin.m_select = [&](int, CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) {
        switch (rig.plugin.m_selects)
        {
        case 1:
            rig.executor.Advance(61000 * kMs); // waiting does not count as work
            break;
        case 2:
            rig.executor.ScheduleNow([this]() { rig.executor.Advance(40 * kMs); }); // a long pass
            rig.executor.Advance(61000 * kMs);
            break;
        default:
            rig.manager->Stop();
        }
        return 0;
    };
    rig.manager->Run();
    auto info = rig.host.Logs(LogInfo);
    ASSERT_EQ(info.size(), 2u);
    // Pass 2 is the first statistics pass and the long one; pass 3 the next.
    EXPECT_EQ(info[0], "The processing loop has taken too long 1 times. The longest time was 40ms for 2 passes.");
    EXPECT_EQ(info[1], "The processing loop performed 1 passes and took 0ms to process the data.");
}

// A device without a socket (its camera unreachable): every pass sleeps, and
// the sleep is waiting as a select() time-out is. Only a task that really
// runs long makes a pass too long.
TEST_F(ManagerLoop, SleepWithoutDescriptorsIsWaitingNotWork)
{
    struct SCase
    {
        int64_t taskMs; // a task due 20.5 s in that runs this long; 0: none
        const char* line;
    } cases[] = {
        {0, "The processing loop performed 61 passes and took 0ms to process the data."},
        // 21 passes up to 30 s, the task's pass, 41 after it up to 70.55 s
        {50, "The processing loop has taken too long 1 times. The longest time was 50ms for 63 passes."},
    };
    for (const auto& c : cases)
    {
        SManagerRig idle(dir.File("idle" + std::to_string(c.taskMs) + ".xml"));
        idle.Configure("<Orvedo Delta=\"1\"><Devices ID=\"4587520\"><Device Number=\"1\" ipAddress=\"10.0.0.1\"/>"
                       "</Devices></Orvedo>");
        ASSERT_NE(idle.Device(1), nullptr);
        idle.host.Clear();
        if (c.taskMs != 0)
            idle.executor.ScheduleAfterMs(20500, [&idle, &c]() { idle.executor.Advance(c.taskMs * kMs); });
        const int64_t start = idle.executor.Now();
        // Stop in the first pass that began 60 s on: the statistics pass.
        idle.afterSleep = [&](uint32_t ms) {
            if (idle.executor.Now() - ms * kMs >= start + 60000 * kMs)
                idle.manager->Stop();
        };
        idle.manager->Run();
        EXPECT_EQ(idle.plugin.m_selects, 0);
        EXPECT_EQ(idle.host.Logs(LogInfo), std::vector<std::string>{c.line}) << c.taskMs;
    }
}

// The loop's sets hold any descriptor number: a ready one above FD_SETSIZE
// is watched and handed to its device like any other.
TEST_F(ManagerLoop, DescriptorAboveFdSetSizeIsWatched)
{
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int high = FD_SETSIZE + 100;
    if (limit.rlim_cur <= static_cast<rlim_t>(high))
    {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= static_cast<rlim_t>(high))
            GTEST_SKIP() << "the descriptor limit (hard " << limit.rlim_max << ") is below " << high + 1;
        limit.rlim_cur = static_cast<rlim_t>(high + 1);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ASSERT_EQ(dup2(fds[0], high), high);
    CTestDevice* device = AddDevice(2);
    ASSERT_NE(device, nullptr);
    device->m_fd = high;
    rig.plugin.m_select = [](int nfds, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except) {
        return SelectDescriptors(nfds, read, write, except, 0);
    };
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    rig.manager->PollOnce();
    close(high);
    EXPECT_EQ(rig.plugin.m_selects, 1);
    EXPECT_TRUE(device->m_sawReady);
}

TEST_F(ManagerLoop, ChangedDeviceSendsOneDescriptionPerPass)
{
    CTestDevice* first = AddDevice(1);
    CTestDevice* second = AddDevice(2);
    first->m_performChanges = true;
    second->m_performChanges = true;
    rig.plugin.m_fd = fds[0];
    rig.host.Clear();
    rig.manager->PollOnce();
    EXPECT_EQ(rig.host.Descriptions(), 1u);
    EXPECT_EQ(first->m_lastTick, rig.wallMs);
}

TEST_F(ManagerLoop, ExecutorLimitsFollowTheDeviceCount)
{
    rig.Configure("<Orvedo Delta=\"1\"><Devices ID=\"4587520\"><Device Number=\"1\" ipAddress=\"a\"/>"
                  "<Device Number=\"2\" ipAddress=\"b\"/><Device Number=\"3\" ipAddress=\"c\"/></Devices></Orvedo>");
    using Limits = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(rig.executor.m_limitCalls, (Limits{{6, 4096}}));
    EXPECT_EQ(*rig.requestLimits, (Limits{{6, 4096}}));
    rig.Configure("<Orvedo Delta=\"1\"><Devices ID=\"4587520\"><Device Number=\"2\" ipAddress=\"\"/></Devices></Orvedo>");
    EXPECT_EQ(rig.executor.m_limitCalls, (Limits{{6, 4096}, {4, 4096}}));
    rig.Configure("<Orvedo Delta=\"1\"><Devices ID=\"4587520\"><Device Number=\"1\" ipAddress=\"x\"/></Devices></Orvedo>");
    EXPECT_EQ(rig.executor.m_limitCalls.size(), 2u); // same count: unchanged
}

// The wait of a pass: until the next stored task is due (rounded up to whole
// milliseconds), or libcurl's shorter wish, never above a second. The same
// rule on both roads: select() with descriptors, the wake descriptor without.
TEST_F(ManagerLoop, WaitLastsUntilTheNextDueTaskOrLibcurlsWishAtMostASecond)
{
    struct SCase
    {
        const char* what;
        int64_t dueInNs; // -1: no task
        long curlMs;     // the executor's wish; -1: none
        uint32_t waitMs;
    };
    const SCase cases[] = {
        {"task due now", 0, -1, 0},
        {"task due in 300 ms", 300 * kMs, -1, 300},
        {"task due in 0.4 ms: rounded up", 400000, -1, 1},
        {"nothing stored", -1, -1, 1000},
        {"task in 2.5 s: a second", 2500 * kMs, -1, 1000},
        {"libcurl's shorter wish wins", 300 * kMs, 40, 40},
        {"libcurl's wish of 0", -1, 0, 0},
        {"a task due sooner than libcurl's wish", 30 * kMs, 200, 30},
        {"libcurl's wish above a second", -1, 5000, 1000},
    };
    for (const bool withDescriptor : {true, false})
    {
        for (const SCase& c : cases)
        {
            SCOPED_TRACE(std::string(c.what) + (withDescriptor ? ", select()" : ", no descriptor"));
            CTempDir caseDir;
            SManagerRig pass(caseDir.File("corvane3.xml"));
            if (withDescriptor)
                pass.plugin.m_fd = fds[0];
            pass.requestExecutor->m_timeoutMs = c.curlMs;
            bool ran = false;
            if (c.dueInNs >= 0)
                pass.executor.ScheduleAfter(c.dueInNs, [&ran]() { ran = true; });
            EXPECT_EQ(pass.manager->WaitTimeoutMs(), c.waitMs);
            pass.manager->PollOnce();
            if (withDescriptor)
            {
                EXPECT_EQ(pass.plugin.m_timeouts, std::vector<uint32_t>{c.waitMs});
            }
            else if (c.dueInNs == 0)
            {
                EXPECT_TRUE(pass.sleeps.empty()); // due work runs instead of a wait
                EXPECT_TRUE(ran);
            }
            else
            {
                EXPECT_EQ(pass.sleeps, std::vector<uint32_t>{c.waitMs});
            }
        }
    }
}

// A pass that raises before its timed tasks run leaves them due; the passes
// after it wait the longest time instead of spinning on them.
TEST_F(ManagerLoop, AfterAFailedPassTheWaitIsNotCutShortByDueTasks)
{
    CTestDevice* device = AddDevice(3);
    ASSERT_NE(device, nullptr);
    device->m_throwInPerform = 1000;
    int ran = 0;
    rig.executor.ScheduleNow([&ran]() { ++ran; });
    rig.plugin.m_fd = fds[0];
    rig.plugin.m_select = [&](int, CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) {
        if (rig.plugin.m_selects == 3)
            rig.manager->Stop();
        return 0;
    };
    rig.manager->Run();
    EXPECT_EQ(rig.plugin.m_timeouts, (std::vector<uint32_t>{0, 1000, 1000}));
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(rig.host.HasLog("Error 'device fault' in the I/O service loop.", LogWarning));
}

// Idle, a pass waits the whole second: a minute is 60 passes, no more.
TEST_F(ManagerLoop, IdlePassesWaitTheWholeSecond)
{
    ASSERT_NE(AddDevice(1), nullptr);
    rig.host.Clear();
    rig.plugin.m_fd = fds[0];
    const int64_t start = rig.executor.Now();
    rig.plugin.m_select = [&](int, CDescriptorSet*, CDescriptorSet*, CDescriptorSet*) {
        if (rig.executor.Now() >= start + 60000 * kMs)
            rig.manager->Stop();
        else
            rig.executor.Advance(static_cast<int64_t>(rig.plugin.m_timeouts.back()) * kMs);
        return 0;
    };
    rig.manager->Run();
    // Passes begin at 0, 1, ... 60 s; the one at 60 s reports.
    EXPECT_EQ(rig.host.Logs(LogInfo),
              std::vector<std::string>{"The processing loop performed 61 passes and took 0ms to process the data."});
}

// A host message queued from another thread while the loop waits on an idle
// socket: the wait returns with the wake descriptor ready and the message is
// handled in that same pass.
TEST_F(ManagerLoop, AMessagePostedDuringTheWaitIsHandledInThePassItWoke)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    rig.plugin.m_fd = pair[0]; // an open socket nothing is sent on
    std::promise<void> waiting;
    bool wakeReady = false;
    const int wake = rig.manager->WakeFd();
    rig.plugin.m_select = [&](int nfds, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except) {
        waiting.set_value();
        struct timeval timeout = {30, 0};
        int result = SelectDescriptors(nfds, read, write, except, &timeout);
        wakeReady = result > 0 && FdIsSet(wake, read);
        return result;
    };
    static const std::string config = "<Orvedo Delta=\"1\"><Devices ID=\"4587520\"><Device Number=\"3\" "
                                      "ipAddress=\"10.0.0.3\"/></Devices></Orvedo>";
    std::future<void> poster = std::async(std::launch::async, [&]() {
        waiting.get_future().wait();
        rig.manager->Post(std::unique_ptr<pt::message>(
            new Msg(MsgConfiguration, config.data(), static_cast<uint32_t>(config.size()), 0)));
    });
    rig.manager->PollOnce();
    poster.get();
    EXPECT_TRUE(wakeReady);
    EXPECT_NE(rig.Device(3), nullptr);
    EXPECT_EQ(rig.host.WithCommand(HostCommandBufferConsumed).size(), 1u);
    close(pair[0]);
    close(pair[1]);
}

// The process's descriptor limit is the host's: below what the configured
// cameras need, the manager says so once, with both numbers, and changes
// nothing.
TEST_F(ManagerLoop, ADescriptorLimitBelowTheCamerasNeedIsToldOnce)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit lowered = saved;
    lowered.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto devices = [](int from, int to) {
        std::string xml = "<Orvedo Delta=\"1\"><Devices ID=\"4587520\">";
        for (int n = from; n <= to; ++n)
            xml += "<Device Number=\"" + std::to_string(n) + "\" ipAddress=\"10.0.1." + std::to_string(n) + "\"/>";
        return xml + "</Devices></Orvedo>";
    };
    rig.Configure(devices(1, 10)); // 32 + 10 x 4 = 72: within 100
    const std::string line = "The process's descriptor limit is 100, below the 152 descriptors 30 cameras need at the "
                             "least; camera connections and streams beyond it are refused and tried again later.";
    EXPECT_FALSE(rig.host.HasLog("descriptor limit"));
    rig.Configure(devices(11, 30));
    rig.Configure(devices(31, 40));
    struct rlimit after;
    getrlimit(RLIMIT_NOFILE, &after);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(rig.host.Logs(LogSevere), std::vector<std::string>{line});
    EXPECT_EQ(after.rlim_cur, 100u); // the module left the limit alone
}
