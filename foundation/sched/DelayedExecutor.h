#pragma once
// The module's only timer and deferred-call queue. Timed tasks are stored by
// due time (steady clock, nanoseconds) and run by the processing loop on the
// Read thread; posted calls are run once per loop pass and report through
// their bool result whether anything the host sees changed.
//
// Single-threaded: every call runs on the loop thread (or on the Open thread
// before Read starts). Task ids are small recycled integers, always >= 1;
// -1 means the task was refused because the task limit is reached.
//
// A task or posted call that throws, or is empty, is logged and dropped (a
// task's id is freed); the run goes on with the next one. A task may cancel
// itself: its entry goes at once, the running callable stays alive until it
// returns. Run operations called from inside a task do nothing.

#include <boost/function.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace ipcam
{

// Counters handed out by IDelayedExecution::GetStatistics.
struct SDelayedExecutionStats
{
    uint32_t waiting;   // tasks stored at the moment of the read
    uint32_t canceled;  // tasks cancelled since the last read
    uint32_t max;       // highest number of stored tasks ever seen
    uint32_t limit;     // task limit in force
    uint32_t queued;    // tasks stored since the last read
    uint32_t performed; // tasks run since the last read
};

typedef boost::function<void()> DelayedTask;
typedef boost::function<bool()> PostedCall;

class IDelayedExecution
{
public:
    // Sets the task limit to taskLimit; the first argument is ignored.
    virtual void SetLimits(uint32_t first, uint32_t taskLimit) = 0;
    // Due at Now() + milliseconds. Returns the task id, or -1 when refused.
    virtual int ScheduleAfterMs(uint32_t milliseconds, const DelayedTask& task) = 0;
    // Due at Now().
    virtual int ScheduleNow(const DelayedTask& task) = 0;
    // Due at Now() + delayNs.
    virtual int ScheduleAfter(int64_t delayNs, const DelayedTask& task) = 0;
    // Due at the given steady-clock time in nanoseconds.
    virtual int ScheduleAt(int64_t timeNs, const DelayedTask& task) = 0;
    // Runs at most one due task (the earliest).
    virtual void RunOneDue() = 0;
    // Runs every task due at the moment of the call.
    virtual void RunAllDue() = 0;
    // Removes the task with that id without running it; unknown ids are ignored.
    virtual void Cancel(int id) = 0;
    // Current steady-clock time in nanoseconds. Every schedule and run
    // operation reads the time through here; tests override it.
    virtual int64_t Now() const = 0;
    // Copies the counters (waiting = stored tasks now), then clears
    // canceled, queued and performed.
    virtual void GetStatistics(SDelayedExecutionStats& out) = 0;
    // At least one task is stored.
    virtual bool HasPending() const = 0;
    // Appends a call to the posted calls.
    virtual void Post(const PostedCall& call) = 0;
    // Runs the calls posted so far, in posting order; returns the OR of
    // their results. Calls posted meanwhile wait for the next run, and so
    // do all when it is called from inside a posted call.
    virtual bool RunPosted() = 0;
    // Due time (steady clock, ns) of the earliest stored task; false when
    // nothing is stored. The loop sleeps until then when it has no sockets.
    virtual bool GetNextDueTime(int64_t& dueNs) const = 0;

    virtual ~IDelayedExecution();
};

class CDelayedExecutor : public IDelayedExecution
{
public:
    static constexpr uint32_t kDefaultTaskLimit = 1024;

    CDelayedExecutor();
    ~CDelayedExecutor() override;

    CDelayedExecutor(const CDelayedExecutor&) = delete;
    CDelayedExecutor& operator=(const CDelayedExecutor&) = delete;

    void SetLimits(uint32_t first, uint32_t taskLimit) override;
    int ScheduleAfterMs(uint32_t milliseconds, const DelayedTask& task) override;
    int ScheduleNow(const DelayedTask& task) override;
    int ScheduleAfter(int64_t delayNs, const DelayedTask& task) override;
    int ScheduleAt(int64_t timeNs, const DelayedTask& task) override;
    void RunOneDue() override;
    void RunAllDue() override;
    void Cancel(int id) override;
    // CLOCK_MONOTONIC.
    int64_t Now() const override;
    void GetStatistics(SDelayedExecutionStats& out) override;
    bool HasPending() const override;
    void Post(const PostedCall& call) override;
    bool RunPosted() override;
    bool GetNextDueTime(int64_t& dueNs) const override;

private:
    // (due time, sequence): equal due times keep their scheduling order.
    typedef std::pair<int64_t, uint64_t> TaskKey;
    struct STaskEntry
    {
        int id;
        DelayedTask task;
    };
    typedef std::multimap<TaskKey, STaskEntry> TaskStore;

    int Store(int64_t due, const DelayedTask& task);
    // Runs the entry at it; returns the successor in store order, taking
    // into account what the task added or removed.
    TaskStore::iterator RunEntry(TaskStore::iterator it);
    void FreeId(int id);

    TaskStore m_tasks;
    int m_nextId;
    std::deque<int> m_freeIds;
    uint64_t m_sequence;
    SDelayedExecutionStats m_stats;
    std::vector<PostedCall> m_posted;
    // The calls of the run under way (kept empty, with its storage, between
    // runs) and whether one is under way.
    std::vector<PostedCall> m_calls;

    // The entry whose task is running, so that a task cancelling itself
    // only marks it; the entry is removed once the task returns.
    bool m_running;
    TaskKey m_runningKey;
    bool m_runningCancelled;
    bool m_runningPosted;
};

// The one executor of the process, created on first use.
IDelayedExecution& GetDelayedExecutor();

} // namespace ipcam
