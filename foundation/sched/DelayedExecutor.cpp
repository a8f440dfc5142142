#include "foundation/sched/DelayedExecutor.h"

#include "foundation/util/Log.h"

#include <time.h>

#include <exception>
#include <limits>

namespace ipcam
{

IDelayedExecution::~IDelayedExecution() = default;

CDelayedExecutor::CDelayedExecutor()
    : m_nextId(1), m_sequence(0), m_stats(), m_running(false), m_runningKey(0, 0),
      m_runningCancelled(false), m_runningPosted(false)
{
    m_stats.limit = kDefaultTaskLimit;
}

// Stored tasks and posted calls are dropped without running.
CDelayedExecutor::~CDelayedExecutor() = default;

void CDelayedExecutor::SetLimits(uint32_t /*first*/, uint32_t taskLimit)
{
    m_stats.limit = taskLimit;
}

int CDelayedExecutor::ScheduleAfterMs(uint32_t milliseconds, const DelayedTask& task)
{
    // Unsigned arithmetic: the sum wraps instead of overflowing a signed value.
    const uint64_t due = static_cast<uint64_t>(Now()) + static_cast<uint64_t>(milliseconds) * 1000000u;
    return Store(static_cast<int64_t>(due), task);
}

int CDelayedExecutor::ScheduleNow(const DelayedTask& task)
{
    return Store(Now(), task);
}

int CDelayedExecutor::ScheduleAfter(int64_t delayNs, const DelayedTask& task)
{
    // Saturate instead of overflowing: a huge delay must not wrap into the past.
    const int64_t now = Now();
    int64_t due;
    if (delayNs > 0 && now > std::numeric_limits<int64_t>::max() - delayNs)
        due = std::numeric_limits<int64_t>::max();
    else if (delayNs < 0 && now < std::numeric_limits<int64_t>::min() - delayNs)
        due = std::numeric_limits<int64_t>::min();
    else
        due = now + delayNs;
    return Store(due, task);
}

int CDelayedExecutor::ScheduleAt(int64_t timeNs, const DelayedTask& task)
{
    return Store(timeNs, task);
}

int CDelayedExecutor::Store(int64_t due, const DelayedTask& task)
{
    if (m_tasks.size() >= m_stats.limit)
        return -1;
    int id;
    if (!m_freeIds.empty())
    {
        id = m_freeIds.front();
        m_freeIds.pop_front();
    }
    else
    {
        id = m_nextId++;
    }
    const TaskKey key(due, m_sequence++);
    STaskEntry entry;
    entry.id = id;
    entry.task = task;
    m_tasks.emplace(key, std::move(entry));
    ++m_stats.queued;
    if (m_tasks.size() > m_stats.max)
        m_stats.max = static_cast<uint32_t>(m_tasks.size());
    return id;
}

void CDelayedExecutor::FreeId(int id)
{
    m_freeIds.push_back(id);
}

CDelayedExecutor::TaskStore::iterator CDelayedExecutor::RunEntry(TaskStore::iterator it)
{
    const TaskKey key = it->first;
    const int id = it->second.id;
    // The callable leaves the entry before it runs, so a task that cancels
    // itself (which removes its entry) does not destroy the running object.
    // (Moved out by construction: swapping into an empty wrapper trips a
    // false maybe-uninitialized warning in optimised sanitizer builds.)
    DelayedTask task(std::move(it->second.task));
    it->second.task.clear();

    m_running = true;
    m_runningKey = key;
    m_runningCancelled = false;
    {
        // Cleared however the block is left (a log sink could throw).
        struct SRunningGuard
        {
            bool& running;
            ~SRunningGuard() { running = false; }
        } guard{m_running};
        // A task that is empty or throws is dropped like a finished one;
        // letting it stay stored would make it fail again on every pass and
        // hold up every task due after it.
        if (task.empty())
        {
            LogMessage(LogWarning, "Scheduled task %d has nothing to run; removed.", id);
        }
        else
        {
            try
            {
                task();
            }
            catch (const std::exception& e)
            {
                LogMessage(LogWarning, "Scheduled task %d failed: %s", id, e.what());
            }
            catch (...)
            {
                LogMessage(LogWarning, "Scheduled task %d failed with an unknown exception.", id);
            }
        }
    }

    if (m_runningCancelled)
    {
        // Cancel already removed the entry and freed its id.
        m_runningCancelled = false;
        return m_tasks.upper_bound(key);
    }
    ++m_stats.performed;
    FreeId(id);
    // The successor is taken after the call: the task may have added or
    // removed entries. `it` is still valid (only Cancel of this very entry
    // removes it, handled above).
    TaskStore::iterator next = std::next(it);
    m_tasks.erase(it);
    return next;
}

void CDelayedExecutor::RunOneDue()
{
    if (m_running) // called from inside a task: the outer run goes on
        return;
    const int64_t now = Now();
    TaskStore::iterator it = m_tasks.begin();
    if (it == m_tasks.end() || it->first.first > now)
        return;
    RunEntry(it);
}

void CDelayedExecutor::RunAllDue()
{
    if (m_running)
        return;
    const int64_t now = Now();
    TaskStore::iterator it = m_tasks.begin();
    while (it != m_tasks.end() && it->first.first <= now)
        it = RunEntry(it);
}

void CDelayedExecutor::Cancel(int id)
{
    for (TaskStore::iterator it = m_tasks.begin(); it != m_tasks.end(); ++it)
    {
        if (it->second.id != id)
            continue;
        if (m_running && it->first == m_runningKey)
            m_runningCancelled = true;
        FreeId(id);
        m_tasks.erase(it);
        ++m_stats.canceled;
        return;
    }
}

int64_t CDelayedExecutor::Now() const
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

void CDelayedExecutor::GetStatistics(SDelayedExecutionStats& out)
{
    out = m_stats;
    out.waiting = static_cast<uint32_t>(m_tasks.size());
    m_stats.canceled = 0;
    m_stats.queued = 0;
    m_stats.performed = 0;
}

bool CDelayedExecutor::HasPending() const
{
    return !m_tasks.empty();
}

void CDelayedExecutor::Post(const PostedCall& call)
{
    m_posted.push_back(call);
}

bool CDelayedExecutor::RunPosted()
{
    // Nothing posted is the common pass: no work at all. The calls run from
    // a second list that keeps its storage, so a pass allocates nothing.
    if (m_posted.empty() || m_runningPosted)
        return false;
    struct SRunGuard
    {
        CDelayedExecutor& self;
        ~SRunGuard()
        {
            self.m_runningPosted = false;
            self.m_calls.clear();
        }
    } guard{*this};
    m_runningPosted = true;
    m_calls.swap(m_posted);
    bool changed = false;
    // Each call is caught on its own: one failing completion must not drop
    // the ones posted after it.
    for (std::size_t i = 0; i < m_calls.size(); ++i)
    {
        if (m_calls[i].empty())
        {
            LogMessage(LogWarning, "Posted call %u has nothing to run; skipped.", static_cast<unsigned>(i));
            continue;
        }
        try
        {
            if (m_calls[i]())
                changed = true;
        }
        catch (const std::exception& e)
        {
            LogMessage(LogWarning, "Posted call failed: %s", e.what());
        }
        catch (...)
        {
            LogMessage(LogWarning, "Posted call failed with an unknown exception.");
        }
    }
    return changed;
}

IDelayedExecution& GetDelayedExecutor()
{
    static CDelayedExecutor executor;
    return executor;
}

bool CDelayedExecutor::GetNextDueTime(int64_t& dueNs) const
{
    if (m_tasks.empty())
        return false;
    dueNs = m_tasks.begin()->first.first;
    return true;
}

} // namespace ipcam
