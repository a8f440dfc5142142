/*
 * Drives the delayed executor with a clock the tests move by hand, so due times are exact and no
 * test has to sleep. Timed tasks enter through the Schedule calls, run by due time and then by
 * scheduling order, and leave by running or by Cancel, which frees their ids for reuse. Posted
 * calls take a separate path through RunPosted, which ORs their results. The fixture gives each
 * test a fresh executor, a list of task names in run order, and a log sink that catches what is
 * reported about failing tasks.
 */
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/sched/ManualClockExecutor.h"
#include "foundation/sched/ScheduledTaskLimitReached.h"
#include "foundation/util/Log.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using ipcam::CManualClockExecutor;
using ipcam::SDelayedExecutionStats;

namespace
{

struct CapturingSink : ILogSink
{
    std::vector<std::pair<int, std::string>> lines;
    void WriteLog(int level, const char* text, std::size_t length) override
    {
        // Copies exactly the given length, so the kept line outlives the call and does not depend
        // on a terminating zero.
        lines.emplace_back(level, std::string(text, length));
    }
};

// Recorded tasks reach ran through the fixture pointer. ran is destroyed before exec, which is
// harmless only because the executor drops leftover tasks without running them.
struct DelayedExecutorTest : ::testing::Test
{
    CManualClockExecutor exec;
    std::vector<std::string> ran;
    CapturingSink sink;

    void SetUp() override { SetLogSink(&sink); }
    // The sink must be unset here, because the logger would otherwise keep a pointer to a member
    // of a destroyed fixture.
    void TearDown() override { SetLogSink(nullptr); }

    ipcam::DelayedTask Record(const std::string& name)
    {
        return [this, name] { ran.push_back(name); };
    }
    // Reading the statistics also clears the queued, canceled and performed counters. A test that
    // checks several of them must take them from one call, and a second call counts only what
    // happened since the first.
    SDelayedExecutionStats Stats()
    {
        SDelayedExecutionStats s;
        exec.GetStatistics(s);
        return s;
    }
};

} // namespace

TEST_F(DelayedExecutorTest, DefaultLimitRefusesThe1025thTaskUntilOneLeaves)
{
    std::vector<int> ids;
    // The tasks are due in a second and the clock stands still, so all 1024 stay stored and fill
    // the limit.
    for (int i = 0; i < 1024; ++i)
        ids.push_back(exec.ScheduleAfterMs(1000, Record("t")));
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 1024);
    // A full store refuses through all four entry points, even when the task would be due at once.
    EXPECT_EQ(exec.ScheduleAfterMs(0, Record("refused")), -1);
    EXPECT_EQ(exec.ScheduleNow(Record("refused")), -1);
    EXPECT_EQ(exec.ScheduleAfter(0, Record("refused")), -1);
    EXPECT_EQ(exec.ScheduleAt(0, Record("refused")), -1);

    SDelayedExecutionStats s = Stats();
    EXPECT_EQ(s.queued, 1024u); // refusals change no counter
    EXPECT_EQ(s.max, 1024u);
    EXPECT_EQ(s.limit, 1024u);

    // Cancelling id 11 opens the single free place, so the next task must get that very id, and
    // the one after it is refused again.
    exec.Cancel(ids[10]);
    EXPECT_EQ(exec.ScheduleNow(Record("now")), ids[10]);
    EXPECT_EQ(exec.ScheduleNow(Record("refused")), -1);
    exec.RunOneDue(); // "now" is the only due task
    EXPECT_EQ(ran, std::vector<std::string>{"now"});
    // Running "now" freed its place just as a cancel does.
    EXPECT_GT(exec.ScheduleNow(Record("again")), 0);
}

TEST_F(DelayedExecutorTest, FreedIdsAreReusedOldestFirst)
{
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(exec.ScheduleAfterMs(100, Record("t")), i);
    // Freed ids are handed out in the order they were freed, here 3 and then 5; a new number, 7,
    // comes only when none is left.
    exec.Cancel(3);
    exec.Cancel(5);
    EXPECT_EQ(exec.ScheduleAfterMs(100, Record("t")), 3);
    EXPECT_EQ(exec.ScheduleAfterMs(100, Record("t")), 5);
    EXPECT_EQ(exec.ScheduleAfterMs(100, Record("t")), 7);
}

TEST_F(DelayedExecutorTest, DueTimesFollowTheClock)
{
    exec.ScheduleAfterMs(0, Record("ms0"));
    exec.ScheduleAfterMs(5, Record("ms5"));
    exec.ScheduleAfter(3000000, Record("ns3ms"));
    exec.ScheduleAt(exec.Now() + 4000000, Record("at4ms"));
    exec.ScheduleAt(exec.Now() - 1, Record("past"));

    // The clock has not moved: "past" is due one nanosecond ago and "ms0" right now, so both run,
    // the earlier one first although it was scheduled last.
    exec.RunAllDue();
    EXPECT_EQ(ran, (std::vector<std::string>{"past", "ms0"}));
    // One nanosecond short of 3 ms nothing more may run; the next nanosecond makes "ns3ms" due, as
    // a task runs when its due time equals the clock.
    exec.AdvanceNs(3000000 - 1);
    exec.RunAllDue();
    EXPECT_EQ(ran.size(), 2u);
    exec.AdvanceNs(1);
    exec.RunAllDue();
    EXPECT_EQ(ran.back(), "ns3ms");
    // The clock now stands 5 ms after the start, so both remaining tasks are due and run by due
    // time, "at4ms" before the earlier scheduled "ms5".
    exec.AdvanceMs(2);
    exec.RunAllDue();
    EXPECT_EQ(ran, (std::vector<std::string>{"past", "ms0", "ns3ms", "at4ms", "ms5"}));
    EXPECT_FALSE(exec.HasPending());
}

TEST_F(DelayedExecutorTest, NextDueTimeIsTheEarliestStoredTask)
{
    int64_t due = 0;
    EXPECT_FALSE(exec.GetNextDueTime(due));
    const int64_t start = exec.Now();
    int late = exec.ScheduleAfterMs(700, Record("late"));
    exec.ScheduleAfterMs(250, Record("early"));
    ASSERT_TRUE(exec.GetNextDueTime(due));
    EXPECT_EQ(due, start + 250000000);
    exec.AdvanceMs(250);
    exec.RunAllDue();
    ASSERT_TRUE(exec.GetNextDueTime(due));
    // Due times are absolute: the 250 ms that passed do not shift the remaining task, which stays
    // at 700 ms after the start.
    EXPECT_EQ(due, start + 700000000);
    exec.Cancel(late);
    EXPECT_FALSE(exec.GetNextDueTime(due));
}

TEST_F(DelayedExecutorTest, EqualDueTimesRunInSchedulingOrder)
{
    const int64_t due = exec.Now() + 10;
    exec.ScheduleAt(due, Record("a"));
    exec.ScheduleAt(due, Record("b"));
    // Scheduled third but due 5 ns sooner, so it overtakes "a" and "b"; the equal ones keep their
    // order.
    exec.ScheduleAt(due - 5, Record("first"));
    exec.ScheduleAt(due, Record("c"));
    exec.AdvanceNs(10);
    exec.RunAllDue();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "a", "b", "c"}));
}

TEST_F(DelayedExecutorTest, RunOneDueRunsOnlyTheEarliest)
{
    exec.ScheduleNow(Record("a"));
    exec.ScheduleNow(Record("b"));
    exec.ScheduleNow(Record("c"));
    exec.ScheduleAfterMs(1, Record("later"));
    exec.RunOneDue();
    EXPECT_EQ(ran, std::vector<std::string>{"a"});
    exec.RunAllDue();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(exec.HasPending());
}

TEST_F(DelayedExecutorTest, RunOneDueOnEmptyOrNotDueStoreDoesNothing)
{
    exec.RunOneDue();
    exec.ScheduleAfterMs(1, Record("later"));
    exec.RunOneDue();
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(Stats().performed, 0u);
}

// A task added while RunAllDue runs joins that run only when it sorts after
// the running entry and is due by the time read at the start of the run.
TEST_F(DelayedExecutorTest, TaskScheduledDuringRunAllDue)
{
    struct Case
    {
        const char* name;
        int64_t clockStepNs; // clock step during the first task
        bool childRunsInSameCall;
    };
    // The run reads its time once, at 1000000000 ns. With no clock step the child is due at that
    // same time, sorts after its parent and joins the run. With a step of 1 ns it is due at
    // 1000000001 and waits for the next call, which keeps a task that reschedules itself from
    // holding the run for ever while the clock moves on.
    const Case cases[] = {
        {"clock stands still", 0, true},
        {"clock advanced", 1, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CManualClockExecutor e;
        std::vector<std::string> order;
        e.ScheduleNow([&] {
            order.push_back("parent");
            // The step must come before the scheduling, because the child's due time is taken from
            // the moved clock.
            e.AdvanceNs(c.clockStepNs);
            e.ScheduleAfterMs(0, [&] { order.push_back("child"); });
        });
        e.RunAllDue();
        EXPECT_EQ(order.size() == 2, c.childRunsInSameCall);
        e.RunAllDue();
        EXPECT_EQ(order, (std::vector<std::string>{"parent", "child"}));
    }
}

TEST_F(DelayedExecutorTest, TaskAddedBeforeTheRunningPositionWaits)
{
    const int64_t start = exec.Now();
    exec.ScheduleAt(start, [&] {
        ran.push_back("a");
        // Due, but it sorts ahead of the running entry, so this run has
        // already passed its position.
        exec.ScheduleAt(start - 1, Record("early"));
    });
    exec.ScheduleAt(start, Record("b"));
    exec.RunAllDue();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    exec.RunAllDue();
    EXPECT_EQ(ran.back(), "early");
}

TEST_F(DelayedExecutorTest, TaskCancellingItsSuccessorStopsIt)
{
    // Captured by reference, since the id is known only after the cancelling task has been
    // scheduled; it is set before the run starts.
    int victim = 0;
    exec.ScheduleNow([&] {
        ran.push_back("a");
        exec.Cancel(victim);
    });
    victim = exec.ScheduleNow(Record("victim"));
    exec.ScheduleNow(Record("c"));
    exec.RunAllDue();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(Stats().canceled, 1u);
}

TEST_F(DelayedExecutorTest, CancelOfUnknownIdChangesNothing)
{
    const int id = exec.ScheduleNow(Record("a"));
    exec.RunAllDue();
    Stats(); // clear counters
    exec.ScheduleAfterMs(10, Record("kept"));
    // id is 1, so these are 0, -1 and 101, none of them held by a stored task.
    for (int bad : {0, -1, id + 100})
        exec.Cancel(bad);
    // id was freed by the run and reissued to "kept": cancelling an id that
    // already ran therefore needs a fresh one.
    const int ranId = exec.ScheduleNow(Record("b"));
    exec.RunAllDue();
    exec.Cancel(ranId);
    SDelayedExecutionStats s = Stats();
    EXPECT_EQ(s.canceled, 0u);
    // Only "kept" is left; a cancel that hit the wrong entry would show here as 0.
    EXPECT_EQ(s.waiting, 1u);
    EXPECT_TRUE(exec.HasPending());
}

TEST_F(DelayedExecutorTest, StatisticsAreClearedByTheRead)
{
    exec.ScheduleNow(Record("a"));
    exec.ScheduleNow(Record("b"));
    const int c = exec.ScheduleAfterMs(5, Record("c"));
    exec.ScheduleAfterMs(5, Record("d"));
    exec.Cancel(c);
    exec.RunAllDue();

    SDelayedExecutionStats first = Stats();
    EXPECT_EQ(first.waiting, 1u);
    EXPECT_EQ(first.canceled, 1u);
    // All four tasks were stored before the cancel and the run, so the highest fill is 4, although
    // only "d" is still waiting.
    EXPECT_EQ(first.max, 4u);
    EXPECT_EQ(first.limit, 1024u);
    EXPECT_EQ(first.queued, 4u);
    EXPECT_EQ(first.performed, 2u);

    SDelayedExecutionStats second = Stats();
    EXPECT_EQ(second.waiting, 1u);
    EXPECT_EQ(second.canceled, 0u);
    // The highest fill is not reset by the read, unlike the three event counters.
    EXPECT_EQ(second.max, 4u);
    EXPECT_EQ(second.limit, 1024u);
    EXPECT_EQ(second.queued, 0u);
    EXPECT_EQ(second.performed, 0u);
}

TEST_F(DelayedExecutorTest, SetLimitsUsesOnlyTheTaskLimit)
{
    // The first argument has no effect: with 10 as the bound, the eleventh task would already be
    // refused.
    exec.SetLimits(10, 4096);
    EXPECT_EQ(Stats().limit, 4096u);
    for (int i = 0; i < 4096; ++i)
        ASSERT_GT(exec.ScheduleAfterMs(1, Record("t")), 0);
    EXPECT_EQ(exec.ScheduleAfterMs(1, Record("t")), -1);
}

TEST_F(DelayedExecutorTest, LoweredLimitKeepsStoredTasksAndRefusesNewOnes)
{
    for (int i = 0; i < 5; ++i)
        exec.ScheduleNow(Record("t"));
    // Five tasks are stored and stay, though the limit is now 3. Two runs leave 3, which still
    // counts as full; the third leaves 2, so one new task fits and 3 are waiting at the end.
    exec.SetLimits(0, 3);
    EXPECT_EQ(exec.ScheduleNow(Record("x")), -1);
    exec.RunOneDue();
    exec.RunOneDue();
    EXPECT_EQ(exec.ScheduleNow(Record("x")), -1); // 3 stored, limit 3
    exec.RunOneDue();
    EXPECT_GT(exec.ScheduleNow(Record("x")), 0);
    EXPECT_EQ(Stats().waiting, 3u);
}

// A failing task is removed, its id freed and the failure logged; the tasks
// after it still run (otherwise one bad task blocks every later one).
TEST_F(DelayedExecutorTest, ThrowingOrEmptyTaskIsRemovedAndLaterTasksRun)
{
    struct Case
    {
        const char* name;
        ipcam::DelayedTask task;
        const char* logged;
    };
    // The percent signs in the first text must reach the log unchanged, which shows that the
    // exception's message is not used as a format string. A thrown int has no text, so a fixed
    // phrase stands in its place.
    const Case cases[] = {
        {"std exception", [] { throw std::runtime_error("boom %s%n"); }, "boom %s%n"},
        {"other exception", [] { throw 42; }, "unknown exception"},
        {"empty task", ipcam::DelayedTask(), "nothing to run"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CManualClockExecutor e;
        // The sink is shared by the cases while the executor is new for each, so old lines must go
        // for the count of one to hold.
        sink.lines.clear();
        std::vector<std::string> order;
        const int bad = e.ScheduleNow(c.task);
        e.ScheduleNow([&] { order.push_back("after"); });
        e.RunAllDue();
        EXPECT_EQ(order, std::vector<std::string>{"after"});
        EXPECT_FALSE(e.HasPending());
        ASSERT_EQ(sink.lines.size(), 1u);
        EXPECT_EQ(sink.lines[0].first, LogWarning);
        EXPECT_NE(sink.lines[0].second.find(c.logged), std::string::npos) << sink.lines[0].second;
        // Freed ids come back oldest first: the failed task's id is reused.
        EXPECT_EQ(e.ScheduleNow([] {}), bad);
    }
}

TEST_F(DelayedExecutorTest, ThrowingTaskUnderRunOneDueIsNotRetried)
{
    int calls = 0;
    exec.ScheduleNow([&] {
        ++calls;
        throw std::runtime_error("fails");
    });
    exec.ScheduleNow(Record("next"));
    // Three calls for two tasks: the first fails, the second runs "next" and the third finds an
    // empty store. A failed task left in place would be called again each time and "next" would
    // not get its turn.
    exec.RunOneDue();
    exec.RunOneDue();
    exec.RunOneDue();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ran, std::vector<std::string>{"next"});
    EXPECT_EQ(Stats().waiting, 0u);
}

// The task's callable (here owning a shared object) must survive its own
// cancellation; the id is freed exactly once.
TEST_F(DelayedExecutorTest, TaskCancellingItselfIsSafe)
{
    for (bool throwAfter : {false, true})
    {
        SCOPED_TRACE(throwAfter ? "then throws" : "then returns");
        CManualClockExecutor e;
        int self = 0;
        // The closure owns a share of this string, and reading it after the cancel proves that the
        // running callable was not destroyed under itself.
        auto payload = std::make_shared<std::string>("alive");
        std::string seen;
        self = e.ScheduleNow([&e, &self, &seen, payload, throwAfter] {
            e.Cancel(self);
            seen = *payload; // reads captured state after the cancel
            if (throwAfter)
                throw std::runtime_error("after cancel");
        });
        e.ScheduleNow([&seen] { seen += "+next"; });
        e.RunAllDue();
        EXPECT_EQ(seen, "alive+next");
        EXPECT_FALSE(e.HasPending());
        SDelayedExecutionStats s;
        e.GetStatistics(s);
        EXPECT_EQ(s.canceled, 1u);
        // A task that cancels itself counts as canceled and not as performed; the one performed is
        // its successor.
        EXPECT_EQ(s.performed, 1u);
        // Exactly two ids were freed: two new tasks get two distinct ids.
        const int a = e.ScheduleNow([] {});
        // The two tasks had ids 1 and 2, so these come back before the fresh 3. Had the cancel and
        // the end of the run both freed id 1, it would be handed out twice and c would be 2.
        const int b = e.ScheduleNow([] {});
        const int c = e.ScheduleNow([] {});
        EXPECT_EQ(a, self);
        EXPECT_NE(b, a);
        EXPECT_EQ(c, 3);
    }
}

TEST_F(DelayedExecutorTest, NestedRunFromATaskIsIgnored)
{
    exec.ScheduleNow([&] {
        ran.push_back("outer");
        exec.RunAllDue();
        exec.RunOneDue();
    });
    exec.ScheduleNow(Record("second"));
    // Each name must appear once: a nested run that started over from the earliest due entry would
    // call the outer task again from within itself.
    exec.RunAllDue();
    EXPECT_EQ(ran, (std::vector<std::string>{"outer", "second"}));
}

TEST_F(DelayedExecutorTest, RunPostedOrsResultsInPostingOrder)
{
    EXPECT_FALSE(exec.RunPosted());
    std::vector<int> order;
    exec.Post([&] { order.push_back(1); return false; });
    exec.Post([&] { order.push_back(2); return true; });
    exec.Post([&] { order.push_back(3); return false; });
    // The true from the second call must neither stop the third nor be overwritten by its false.
    EXPECT_TRUE(exec.RunPosted());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(exec.RunPosted()); // taken out by the first run

    exec.Post([] { return false; });
    EXPECT_FALSE(exec.RunPosted());
}

TEST_F(DelayedExecutorTest, CallPostedDuringRunPostedWaitsForTheNextRun)
{
    int inner = 0;
    exec.Post([&] {
        // The inner call returns true, so the results of the two runs also tell which of them
        // executed it.
        exec.Post([&] { ++inner; return true; });
        return false;
    });
    EXPECT_FALSE(exec.RunPosted());
    EXPECT_EQ(inner, 0);
    EXPECT_TRUE(exec.RunPosted());
    EXPECT_EQ(inner, 1);
}

// A run started from inside a posted call would run the calls of the outer
// run a second time (or skip them): it does nothing, the calls posted
// meanwhile wait for the next run from outside.
TEST_F(DelayedExecutorTest, RunPostedFromInsideAPostedCallDoesNothing)
{
    int first = 0;
    int later = 0;
    // Starts as true so that only the nested call's own return value can turn it to false.
    bool nested = true;
    exec.Post([&] {
        ++first;
        exec.Post([&] { ++later; return true; });
        nested = exec.RunPosted();
        return false;
    });
    exec.Post([&] { ++first; return false; });
    EXPECT_FALSE(exec.RunPosted());
    EXPECT_FALSE(nested);
    // Each of the two outer calls ran once; a nested run repeating or skipping them would change
    // the sum.
    EXPECT_EQ(first, 2);
    EXPECT_EQ(later, 0);
    EXPECT_TRUE(exec.RunPosted());
    EXPECT_EQ(later, 1);
}

TEST_F(DelayedExecutorTest, FailingPostedCallDoesNotDropTheOthers)
{
    std::vector<int> order;
    exec.Post([&]() -> bool { throw std::runtime_error("completion %x failed"); });
    exec.Post(ipcam::PostedCall());
    exec.Post([&] { order.push_back(3); return true; });
    exec.Post([]() -> bool { throw 7; });
    exec.Post([&] { order.push_back(5); return false; });
    // Of five calls, two throw and one is empty. Each of these three logs a line and adds nothing
    // to the result, which is true because of the third call.
    EXPECT_TRUE(exec.RunPosted());
    EXPECT_EQ(order, (std::vector<int>{3, 5}));
    ASSERT_EQ(sink.lines.size(), 3u);
    EXPECT_NE(sink.lines[0].second.find("completion %x failed"), std::string::npos);
}

TEST_F(DelayedExecutorTest, HugeDelaysDoNotWrapIntoThePast)
{
    // The clock starts at 1000000000 ns, so adding the largest int64_t exceeds the range; a
    // wrapped sum would be negative and the task due at once.
    exec.ScheduleAfter(std::numeric_limits<int64_t>::max(), Record("never"));
    // 4294967295 ms is about 4.29e15 ns, which fits 64 bits but not 32, so the conversion to
    // nanoseconds has to be done in the wider type.
    exec.ScheduleAfterMs(std::numeric_limits<uint32_t>::max(), Record("in 49 days"));
    exec.RunAllDue();
    EXPECT_TRUE(ran.empty());
    exec.AdvanceMs(int64_t(std::numeric_limits<uint32_t>::max()));
    exec.RunAllDue();
    EXPECT_EQ(ran, std::vector<std::string>{"in 49 days"});
}

TEST_F(DelayedExecutorTest, DestructionDropsTasksWithoutRunning)
{
    auto flag = std::make_shared<int>(0);
    {
        CManualClockExecutor e;
        e.ScheduleNow([flag] { *flag = 1; });
        e.Post([flag] { *flag = 2; return true; });
        // One share is held here, one by the scheduled task and one by the posted call. Falling
        // back to 1 after the scope shows that both closures were released, and the value 0 that
        // neither ran.
        EXPECT_EQ(flag.use_count(), 3);
    }
    EXPECT_EQ(*flag, 0);
    EXPECT_EQ(flag.use_count(), 1);
}

TEST(DelayedExecutorClock, RealClockIsMonotonic)
{
    ipcam::CDelayedExecutor e;
    const int64_t a = e.Now();
    const int64_t b = e.Now();
    // Two readings may fall on the same tick, so equality is allowed.
    EXPECT_GT(a, 0);
    EXPECT_LE(a, b);
}

TEST(DelayedExecutorSingleton, OneInstancePerProcess)
{
    EXPECT_EQ(&ipcam::GetDelayedExecutor(), &ipcam::GetDelayedExecutor());
}

TEST(ScheduledTaskLimitReached, CarriesTheRefusedAction)
{
    try
    {
        throw ipcam::ScheduledTaskLimitReached("http channel retry");
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "http channel retry");
    }
}
