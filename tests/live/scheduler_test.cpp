/*
 * These tests drive a task scheduler by hand: a fake clock supplies the time, and each call to
 * perform is one step of the loop. Test code registers tasks, event triggers or socket handlers
 * with a raw pointer as client data, moves the clock where time matters, calls perform and
 * compares what the callbacks recorded with what was expected. Passing null sets leaves sockets
 * out of a step, so those tests see just tasks, triggers and kept objects. The last tests cover
 * objects whose end is put off, either until a dispatch guard goes out of scope or until the step
 * is over.
 */
#include <gtest/gtest.h>
#include "foundation/util/DescriptorSet.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "live/LiveTestSupport.h"
#include "media/live/UsageEnvironment.h"

namespace
{
using livetest::CFakeClock;

struct STaskLog
{
    std::vector<std::string> ran;
};

// Handed to the scheduler by address, so a task must stay in place until it has run or been
// cancelled. The scheduler pointer may stay null as long as rescheduleZero is 0, since RunNamed
// reads it just for rescheduling.
struct SNamedTask
{
    STaskLog* log;
    std::string name;
    FdSetTaskScheduler* scheduler = nullptr;
    int rescheduleZero = 0;  // schedules itself again with delay 0 this many times
};

// Logs first and reschedules afterwards, lowering the counter before it queues itself again. A
// count of n therefore gives n + 1 runs in total if nothing stops the chain.
void RunNamed(void* data)
{
    SNamedTask* t = static_cast<SNamedTask*>(data);
    t->log->ran.push_back(t->name);
    if (t->rescheduleZero > 0)
    {
        --t->rescheduleZero;
        t->scheduler->scheduleDelayedTask(0, &RunNamed, t);
    }
}

class SchedulerTest : public ::testing::Test
{
protected:
    // Declared before the scheduler, which is given its address: members are destroyed in reverse
    // order, so the clock outlives its user.
    CFakeClock clock;
    std::unique_ptr<FdSetTaskScheduler> scheduler{FdSetTaskScheduler::createNew(&clock)};
    STaskLog log;
};

TEST_F(SchedulerTest, DelayedTasksRunWhenDueInOrder)
{
    SNamedTask late{&log, "late"}, early{&log, "early"}, sameA{&log, "sameA"}, sameB{&log, "sameB"};
    scheduler->scheduleDelayedTask(2000, &RunNamed, &late);
    scheduler->scheduleDelayedTask(1000, &RunNamed, &early);
    scheduler->scheduleDelayedTask(1500, &RunNamed, &sameA);
    scheduler->scheduleDelayedTask(1500, &RunNamed, &sameB);
    // The smallest of 2000, 1000, 1500 and 1500, although it was not the first one scheduled.
    EXPECT_EQ(scheduler->NextTaskDelayUs(), 1000);
    // The stored due time follows the earliest task without a clock read.
    EXPECT_EQ(scheduler->NextTaskDueUs(), clock.mono + 1000);
    scheduler->perform(nullptr, nullptr, nullptr);
    EXPECT_TRUE(log.ran.empty()) << "nothing is due yet";
    // At 1500 the tasks due at 1000 and 1500 are ready together; "late" is due at 2000 and has 500
    // left. The two equal times must keep the order in which they were scheduled.
    clock.Advance(1500);
    scheduler->perform(nullptr, nullptr, nullptr);
    EXPECT_EQ(log.ran, (std::vector<std::string>{"early", "sameA", "sameB"}));
    EXPECT_EQ(scheduler->NextTaskDueUs(), clock.mono + 500);
    clock.Advance(500);
    scheduler->perform(nullptr, nullptr, nullptr);
    EXPECT_EQ(log.ran.back(), "late");
    // With nothing queued the delay is -1, which cannot be mistaken for 0, the answer for a task
    // that is due now.
    EXPECT_EQ(scheduler->NextTaskDelayUs(), -1);
    EXPECT_EQ(scheduler->NextTaskDueUs(), FdSetTaskScheduler::kNoTaskDue);
}

TEST_F(SchedulerTest, UnscheduledTaskNeverRunsAndTokenIsCleared)
{
    SNamedTask t{&log, "t"};
    SNamedTask later{&log, "later"};
    TaskToken laterToken = scheduler->scheduleDelayedTask(5000, &RunNamed, &later);
    // Scheduled second but due first, so cancelling it has to move the stored due time on to the
    // task at 5000.
    TaskToken token = scheduler->scheduleDelayedTask(0, &RunNamed, &t);
    ASSERT_NE(token, 0u);
    EXPECT_EQ(scheduler->NextTaskDueUs(), clock.mono);
    scheduler->unscheduleDelayedTask(token);
    // Cancelling writes 0 back into the caller's variable, which is what lets the second cancel
    // further down do nothing.
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(scheduler->NextTaskDueUs(), clock.mono + 5000) << "the next task's time once the first is cancelled";
    scheduler->unscheduleDelayedTask(laterToken);
    EXPECT_EQ(scheduler->NextTaskDueUs(), FdSetTaskScheduler::kNoTaskDue);
    scheduler->unscheduleDelayedTask(token);  // twice is harmless
    scheduler->perform(nullptr, nullptr, nullptr);
    EXPECT_TRUE(log.ran.empty());
}

TEST_F(SchedulerTest, StaleTokenCancelsNothingAndManyTasksRunInDueOrder)
{
    SNamedTask first{&log, "first"}, second{&log, "second"};
    TaskToken stale = scheduler->scheduleDelayedTask(0, &RunNamed, &first);
    scheduler->perform(nullptr, nullptr, nullptr);
    // The finished task's place is taken by the next one: the old token
    // must not cancel it.
    TaskToken live = scheduler->scheduleDelayedTask(0, &RunNamed, &second);
    EXPECT_NE(live, stale);
    scheduler->unscheduleDelayedTask(stale);
    EXPECT_EQ(scheduler->PendingTaskCount(), 1u);
    scheduler->perform(nullptr, nullptr, nullptr);
    EXPECT_EQ(log.ran, (std::vector<std::string>{"first", "second"}));

    // Scattered due times, some cancelled: the rest run by due time, equal
    // times in the order they were scheduled.
    log.ran.clear();
    std::vector<SNamedTask> tasks;
    tasks.reserve(40);
    std::vector<TaskToken> tokens;
    for (int i = 0; i < 40; ++i)
        tasks.push_back(SNamedTask{&log, std::to_string(i)});
    // Addresses are taken only after the vector has reached its final size, because growth would
    // move the elements. The delays spread over 13 slots of 100: i = 1 gives 7919 % 13 = 2, so
    // 200, and i = 7 gives 100.
    for (int i = 0; i < 40; ++i)
        tokens.push_back(scheduler->scheduleDelayedTask((i * 7919) % 13 * 100, &RunNamed, &tasks[i]));
    for (int i = 0; i < 40; i += 3)
        scheduler->unscheduleDelayedTask(tokens[i]);
    // Going through due slots outside and indices inside yields the required order, ties included.
    // Slot 0 holds 0, 13, 26 and 39; 0 and 39 were cancelled as multiples of 3, which leaves "13"
    // and "26".
    std::vector<std::string> expected;
    for (int due = 0; due < 13; ++due)
        for (int i = 0; i < 40; ++i)
            if (i % 3 != 0 && (i * 7919) % 13 == due)
                expected.push_back(std::to_string(i));
    // Each step runs before the clock moves, so the 13 steps happen at offsets 0 to 1200, and 1200
    // is the latest delay handed out.
    for (int step = 0; step < 13; ++step)
    {
        scheduler->perform(nullptr, nullptr, nullptr);
        clock.Advance(100);
    }
    EXPECT_EQ(log.ran, expected);
    EXPECT_EQ(scheduler->PendingTaskCount(), 0u);
}

TEST_F(SchedulerTest, ZeroDelayTasksScheduledByATaskRunInTheSameStepButBounded)
{
    // One scheduled run plus three reschedules make the four entries expected from a single step.
    SNamedTask chain{&log, "chain", scheduler.get(), 3};
    scheduler->scheduleDelayedTask(0, &RunNamed, &chain);
    scheduler->perform(nullptr, nullptr, nullptr);
    EXPECT_EQ(log.ran.size(), 4u);

    // A task that keeps rescheduling itself cannot hold the step forever.
    log.ran.clear();
    // The count only has to exceed the bound. One task is queued at a time, so each round adds one
    // log entry and the log size equals the number of rounds.
    SNamedTask endless{&log, "endless", scheduler.get(), 1000000};
    scheduler->scheduleDelayedTask(0, &RunNamed, &endless);
    scheduler->perform(nullptr, nullptr, nullptr);
    EXPECT_EQ(log.ran.size(), static_cast<std::size_t>(FdSetTaskScheduler::kMaxTaskRoundsPerStep));
    TaskToken none = 0;
    scheduler->unscheduleDelayedTask(none);
}

TEST_F(SchedulerTest, TriggeredEventRunsOnceInTheNextStepWithItsClientData)
{
    // Static because the callback captures nothing and can still reach it; cleared since its
    // contents would survive a repeated run of the test.
    static std::vector<void*> seen;
    seen.clear();
    const EventTriggerId id = scheduler->createEventTrigger([](void* d) { seen.push_back(d); });
    ASSERT_NE(id, 0u);
    int a = 0, b = 0;
    scheduler->triggerEvent(id, &a);
    scheduler->triggerEvent(id, &b);  // the last client data wins, one run
    EXPECT_TRUE(seen.empty());
    scheduler->perform(nullptr, nullptr, nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], &b);
    scheduler->perform(nullptr, nullptr, nullptr);
    EXPECT_EQ(seen.size(), 1u);
    // A trigger on the deleted id must be ignored, so the count stays at 1.
    scheduler->deleteEventTrigger(id);
    scheduler->triggerEvent(id, &a);
    scheduler->perform(nullptr, nullptr, nullptr);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(SchedulerTest, EventTriggersAreLimited)
{
    std::vector<EventTriggerId> ids;
    for (unsigned i = 0; i < FdSetTaskScheduler::kMaxEventTriggers; ++i)
        ids.push_back(scheduler->createEventTrigger([](void*) {}));
    for (EventTriggerId id : ids)
        EXPECT_NE(id, 0u);
    // The loop has used up each slot of a fresh scheduler, so one more request gets the id 0,
    // which stands for failure.
    EXPECT_EQ(scheduler->createEventTrigger([](void*) {}), 0u);
}

TEST_F(SchedulerTest, FdsetReportsHighestAndPerformRunsOnlyReadySockets)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    static int readyMask;
    readyMask = 0;
    scheduler->setBackgroundHandling(pair[0], SOCKET_READABLE, [](void*, int mask) { readyMask = mask; }, nullptr);
    CDescriptorSet r, w, e;
    FdZero(&r);
    FdZero(&w);
    FdZero(&e);
    // The return value is the highest descriptor added, as select() needs it to work out its first
    // argument; -1 means none was added.
    EXPECT_EQ(scheduler->fdset(&r, &w, &e), pair[0]);
    EXPECT_TRUE(FdIsSet(pair[0], &r));
    EXPECT_FALSE(FdIsSet(pair[0], &w));
    CDescriptorSet none;
    FdZero(&none);
    scheduler->perform(&none, &none, &none);
    EXPECT_EQ(readyMask, 0);
    // Nothing was written to the pair: the set filled by fdset above is passed back as if select()
    // had reported the socket ready.
    scheduler->perform(&r, nullptr, nullptr);
    EXPECT_EQ(readyMask, SOCKET_READABLE);
    scheduler->turnOffBackgroundReadHandling(pair[0]);
    FdZero(&r);
    EXPECT_EQ(scheduler->fdset(&r, &w, &e), -1);
    close(pair[0]);
    close(pair[1]);
}

// Handlers that change the registered sockets while a step walks them.
struct SSocketChanges
{
    FdSetTaskScheduler* scheduler = nullptr;
    // A negative value means no change is wanted. Both fields are requests for one handler call,
    // which resets them.
    int removeFd = -1;
    int addFd = -1;
    std::vector<int> ran;
};
// The client data carries the descriptor number, so the handler finds the shared record through
// this pointer. It must be set before a step can run the handler.
SSocketChanges* g_changes = nullptr;

// Records its descriptor, then carries out the pending removal and addition while perform is still
// going through the sockets. Resetting both requests afterwards keeps later handlers, in this step
// or the next, from repeating them.
void ChangingHandler(void* data, int)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(data));
    g_changes->ran.push_back(fd);
    if (g_changes->removeFd >= 0)
        g_changes->scheduler->turnOffBackgroundReadHandling(g_changes->removeFd);
    if (g_changes->addFd >= 0)
        g_changes->scheduler->turnOnBackgroundReadHandling(g_changes->addFd, &ChangingHandler,
                                                           reinterpret_cast<void*>(static_cast<intptr_t>(g_changes->addFd)));
    g_changes->removeFd = g_changes->addFd = -1;
}

TEST_F(SchedulerTest, HandlersThatChangeSocketsDoNotDisturbTheStep)
{
    int a[2], b[2], c[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
    const int low = std::min({a[0], b[0], c[0]});
    const int high = std::max({a[0], b[0], c[0]});
    // Descriptor numbers come in no promised order, so they are sorted here; with 9, 5 and 7 the
    // sum 21 less 5 and 9 gives 7. The test relies on the lowest one being handled first.
    const int middle = a[0] + b[0] + c[0] - low - high;
    SSocketChanges changes;
    changes.scheduler = scheduler.get();
    g_changes = &changes;
    auto data = [](int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd)); };
    scheduler->turnOnBackgroundReadHandling(low, &ChangingHandler, data(low));
    scheduler->turnOnBackgroundReadHandling(middle, &ChangingHandler, data(middle));
    // All three are marked ready in both steps, so only the registration decides which handlers
    // run.
    CDescriptorSet all;
    FdZero(&all);
    FdSetAdd(low, &all);
    FdSetAdd(middle, &all);
    FdSetAdd(high, &all);
    // The first handler removes the middle socket and adds the highest one:
    // the removed one does not run, the added one waits for the next step.
    changes.removeFd = middle;
    changes.addFd = high;
    scheduler->perform(&all, nullptr, nullptr);
    EXPECT_EQ(changes.ran, (std::vector<int>{low}));
    changes.ran.clear();
    scheduler->perform(&all, nullptr, nullptr);
    EXPECT_EQ(changes.ran, (std::vector<int>{low, high}));
    g_changes = nullptr;
    for (int* p : {a, b, c})
    {
        // Unregistered before closing, so that the scheduler holds no number the system may give
        // out again.
        scheduler->disableBackgroundHandling(p[0]);
        close(p[0]);
        close(p[1]);
    }
}

// A medium that closes itself from inside its own callback.
class CSelfClosing : public Medium
{
public:
    static int alive;
    explicit CSelfClosing(UsageEnvironment& env) : Medium(env) { ++alive; }
    void Callback()
    {
        // While the guard exists, close only marks the object. Deletion comes when the guard
        // leaves scope, so nothing may touch members after that.
        DispatchGuard guard(*this);
        Medium::close(this);
        // Still usable here: the delete waits for the guard.
        touched = IsClosing();
    }
    bool touched = false;
    int closes = 0;

protected:
    // Being protected, it rules out a plain delete or a stack object in the tests; instances end
    // through Medium::close.
    ~CSelfClosing() override { --alive; }
    void OnClose() override { ++closes; }
};
int CSelfClosing::alive = 0;

TEST_F(SchedulerTest, MediumCloseInsideOwnDispatchIsDeferred)
{
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    CSelfClosing* m = new CSelfClosing(*env);
    EXPECT_EQ(CSelfClosing::alive, 1);
    m->Callback();
    EXPECT_EQ(CSelfClosing::alive, 0);
    CSelfClosing* n = new CSelfClosing(*env);
    // No guard is active here, so the object is gone as soon as close returns.
    Medium::close(n);
    EXPECT_EQ(CSelfClosing::alive, 0);
    Medium::close(nullptr);
    env->reclaim();
}

TEST_F(SchedulerTest, KeptObjectsLiveUntilTheStepEnds)
{
    auto object = std::make_shared<int>(5);
    std::weak_ptr<int> watch = object;
    scheduler->KeepUntilStepEnd(object);
    // From here the scheduler holds the only strong reference, and the weak pointer shows when it
    // is dropped.
    object.reset();
    EXPECT_FALSE(watch.expired());
    scheduler->perform(nullptr, nullptr, nullptr);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
