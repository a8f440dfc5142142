#include "media/live/UsageEnvironment.h"

#include <time.h>

#include <vector>

namespace
{
class CSystemClock : public IClock
{
public:
    int64_t MonotonicUs() override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
    int64_t WallUs() override
    {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
};
}  // namespace

IClock& SystemClock()
{
    static CSystemClock clock;
    return clock;
}

FdSetTaskScheduler* FdSetTaskScheduler::createNew(IClock* clock)
{
    return new FdSetTaskScheduler(clock);
}

FdSetTaskScheduler::FdSetTaskScheduler(IClock* clock) : m_clock(clock ? clock : &SystemClock()) {}

FdSetTaskScheduler::~FdSetTaskScheduler()
{
    while (!m_kept.empty())
    {
        std::shared_ptr<void> last = std::move(m_kept.back());
        m_kept.pop_back();
        last.reset();
    }
}

int FdSetTaskScheduler::fdset(fd_set* read, fd_set* write, fd_set* except)
{
    int highest = -1;
    for (const auto& entry : m_sockets)
    {
        const int fd = entry.first;
        if (fd < 0 || fd >= FD_SETSIZE)
            continue;
        bool added = false;
        if ((entry.second.conditions & SOCKET_READABLE) && read)
        {
            FD_SET(fd, read);
            added = true;
        }
        if ((entry.second.conditions & SOCKET_WRITABLE) && write)
        {
            FD_SET(fd, write);
            added = true;
        }
        if ((entry.second.conditions & SOCKET_EXCEPTION) && except)
        {
            FD_SET(fd, except);
            added = true;
        }
        if (added && fd > highest)
            highest = fd;
    }
    return highest;
}

int FdSetTaskScheduler::perform(const fd_set* read, const fd_set* write, const fd_set* except)
{
    int ran = 0;
    // 1. Ready sockets. Take a snapshot: handlers may add or remove sockets.
    std::vector<int> fds;
    fds.reserve(m_sockets.size());
    for (const auto& entry : m_sockets)
        fds.push_back(entry.first);
    for (int fd : fds)
    {
        if (fd < 0 || fd >= FD_SETSIZE)
            continue;
        auto it = m_sockets.find(fd);
        if (it == m_sockets.end())
            continue;
        int mask = 0;
        if ((it->second.conditions & SOCKET_READABLE) && read && FD_ISSET(fd, read))
            mask |= SOCKET_READABLE;
        if ((it->second.conditions & SOCKET_WRITABLE) && write && FD_ISSET(fd, write))
            mask |= SOCKET_WRITABLE;
        if ((it->second.conditions & SOCKET_EXCEPTION) && except && FD_ISSET(fd, except))
            mask |= SOCKET_EXCEPTION;
        if (mask == 0 || it->second.handler == nullptr)
            continue;
        BackgroundHandlerProc* handler = it->second.handler;
        void* clientData = it->second.clientData;
        handler(clientData, mask);
        ++ran;
    }
    // 2. Triggered events.
    for (unsigned i = 0; i < kMaxEventTriggers; ++i)
    {
        if (m_triggers[i].pending && m_triggers[i].handler)
        {
            m_triggers[i].pending = false;
            m_triggers[i].handler(m_triggers[i].clientData);
            ++ran;
        }
    }
    // 3. Due delayed tasks, including zero-delay ones scheduled meanwhile.
    for (int round = 0; round < kMaxTaskRoundsPerStep; ++round)
    {
        const int64_t now = m_clock->MonotonicUs();
        if (m_tasks.empty() || m_tasks.begin()->first.first > now)
            break;
        auto it = m_tasks.begin();
        STask task = it->second;
        m_taskDue.erase(it->first.second);
        m_tasks.erase(it);
        task.proc(task.clientData);
        ++ran;
    }
    // Release what handlers asked to keep, last in first out.
    while (!m_kept.empty())
    {
        std::shared_ptr<void> last = std::move(m_kept.back());
        m_kept.pop_back();
        last.reset();
    }
    return ran;
}

int64_t FdSetTaskScheduler::NextTaskDelayUs()
{
    if (m_tasks.empty())
        return -1;
    const int64_t delay = m_tasks.begin()->first.first - m_clock->MonotonicUs();
    return delay > 0 ? delay : 0;
}

TaskToken FdSetTaskScheduler::scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData)
{
    if (proc == nullptr || m_tasks.size() >= kMaxDelayedTasks)
        return 0;
    if (microseconds < 0)
        microseconds = 0;
    const TaskToken token = m_nextToken++;
    const int64_t due = m_clock->MonotonicUs() + microseconds;
    m_tasks[std::make_pair(due, token)] = STask{proc, clientData};
    m_taskDue[token] = due;
    return token;
}

void FdSetTaskScheduler::unscheduleDelayedTask(TaskToken& token)
{
    if (token == 0)
        return;
    auto it = m_taskDue.find(token);
    if (it != m_taskDue.end())
    {
        m_tasks.erase(std::make_pair(it->second, token));
        m_taskDue.erase(it);
    }
    token = 0;
}

void FdSetTaskScheduler::setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handler,
                                               void* clientData)
{
    if (socketNum < 0)
        return;
    if (conditionSet == 0 || handler == nullptr)
    {
        m_sockets.erase(socketNum);
        return;
    }
    SSocket& s = m_sockets[socketNum];
    s.conditions = conditionSet;
    s.handler = handler;
    s.clientData = clientData;
}

EventTriggerId FdSetTaskScheduler::createEventTrigger(TaskFunc* handler)
{
    if (handler == nullptr)
        return 0;
    for (unsigned i = 0; i < kMaxEventTriggers; ++i)
    {
        if (m_triggers[i].handler == nullptr)
        {
            m_triggers[i].handler = handler;
            m_triggers[i].clientData = nullptr;
            m_triggers[i].pending = false;
            return i + 1;
        }
    }
    return 0;
}

void FdSetTaskScheduler::deleteEventTrigger(EventTriggerId id)
{
    if (id == 0 || id > kMaxEventTriggers)
        return;
    m_triggers[id - 1] = STrigger();
}

void FdSetTaskScheduler::triggerEvent(EventTriggerId id, void* clientData)
{
    if (id == 0 || id > kMaxEventTriggers || m_triggers[id - 1].handler == nullptr)
        return;
    m_triggers[id - 1].clientData = clientData;
    m_triggers[id - 1].pending = true;
}

void Medium::close(Medium* medium)
{
    if (medium == nullptr || medium->m_closing)
        return;
    medium->m_closing = true;
    medium->OnClose();
    if (medium->m_dispatchDepth == 0)
        delete medium;
}

Medium::DispatchGuard::~DispatchGuard()
{
    if (--m_medium.m_dispatchDepth == 0 && m_medium.m_closing)
        delete &m_medium;
}
