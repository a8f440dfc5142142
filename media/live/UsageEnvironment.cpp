/*
 * Runs an event loop in steps that never block, and handles the deferred deletion of media
 * objects. The owner collects descriptors with fdset(), waits in its own select(), and hands the
 * resulting sets to perform(), which runs ready socket handlers, then pending triggers, then due
 * tasks. Handlers may register, cancel or schedule through the same object while a step runs, so
 * the code copies what it needs and updates its state before each call out. Delayed tasks live in
 * reusable slots ordered by a binary heap, whose front also supplies the stored next due time.
 * Nothing here takes a lock.
 */
#include "media/live/UsageEnvironment.h"
#include "foundation/util/DescriptorSet.h"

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
        // The cast comes before the multiplication so that a 32-bit tv_sec cannot overflow.
        // Nanoseconds are cut, not rounded: 2 s and 500000999 ns give 2500000.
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
    // Built on first use and alive until program exit, so a scheduler can keep a plain pointer to
    // it.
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
        // The entry leaves the vector before its object is released, because a destructor may call
        // KeepUntilStepEnd and change m_kept; the loop then picks up the new entry too.
        std::shared_ptr<void> last = std::move(m_kept.back());
        m_kept.pop_back();
        last.reset();
    }
}

bool SocketList::AnyListedReady(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except) const
{
    // Some sockets were not recorded, so the only answer that cannot miss one is yes; perform()
    // still tests every descriptor itself.
    if (m_overflow)
        return true;
    for (int i = 0; i < m_count; ++i)
    {
        const int fd = m_fds[i];
        const int conditions = m_conditions[i];
        if (((conditions & SOCKET_READABLE) && read != nullptr && FdIsSet(fd, read)) ||
            ((conditions & SOCKET_WRITABLE) && write != nullptr && FdIsSet(fd, write)) ||
            ((conditions & SOCKET_EXCEPTION) && except != nullptr && FdIsSet(fd, except)))
            return true;
    }
    return false;
}

namespace
{
// Adds fd to the given sets of its conditions; returns the conditions it
// was added for.
int AddToSets(int fd, int conditions, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except)
{
    // A condition whose set is null is left out of the result, so a socket that got into no set
    // returns 0 and fdset() skips it.
    int addedFor = 0;
    if ((conditions & SOCKET_READABLE) && read)
    {
        FdSetAdd(fd, read);
        addedFor |= SOCKET_READABLE;
    }
    if ((conditions & SOCKET_WRITABLE) && write)
    {
        FdSetAdd(fd, write);
        addedFor |= SOCKET_WRITABLE;
    }
    if ((conditions & SOCKET_EXCEPTION) && except)
    {
        FdSetAdd(fd, except);
        addedFor |= SOCKET_EXCEPTION;
    }
    return addedFor;
}
} // namespace

int FdSetTaskScheduler::fdset(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, SocketList* added)
{
    if (added != nullptr)
        added->Clear();
    // The flat list is rebuilt only after setBackgroundHandling has cleared the flag; calls in
    // between skip the map.
    if (!m_registeredValid)
    {
        m_registered.clear();
        for (const auto& entry : m_sockets)
        {
            const int conditions = entry.second.conditions & (SOCKET_READABLE | SOCKET_WRITABLE | SOCKET_EXCEPTION);
            if (entry.first >= 0 && conditions != 0)
                m_registered.emplace_back(entry.first, conditions);
        }
        m_registeredValid = true;
    }
    int highest = -1;
    for (const auto& socket : m_registered)
    {
        const int addedFor = AddToSets(socket.first, socket.second, read, write, except);
        if (addedFor == 0)
            continue;
        if (added != nullptr)
            added->Add(socket.first, addedFor);
        // The list is in ascending descriptor order, so the last one added is the highest.
        highest = socket.first;
    }
    return highest;
}

int FdSetTaskScheduler::perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except)
{
    int ran = 0;
    // The new number marks sockets registered from here on as belonging to this step. Those
    // registered earlier carry a smaller one and may run.
    const uint64_t step = ++m_step;
    // 1. Ready sockets, in descriptor order, each at most once. A handler may
    // add or remove sockets: after one ran, the walk goes on after its
    // descriptor by a fresh look-up, and sockets registered meanwhile wait
    // for the next step.
    for (auto it = m_sockets.begin(); it != m_sockets.end();)
    {
        const int fd = it->first;
        const SSocket& entry = it->second;
        int mask = 0;
        if (fd >= 0 && entry.handler != nullptr && entry.addedInStep != step)
        {
            if ((entry.conditions & SOCKET_READABLE) && read && FdIsSet(fd, read))
                mask |= SOCKET_READABLE;
            if ((entry.conditions & SOCKET_WRITABLE) && write && FdIsSet(fd, write))
                mask |= SOCKET_WRITABLE;
            if ((entry.conditions & SOCKET_EXCEPTION) && except && FdIsSet(fd, except))
                mask |= SOCKET_EXCEPTION;
        }
        if (mask == 0)
        {
            ++it;
            continue;
        }
        // The handler may erase its own socket, which leaves both entry and the iterator dangling.
        // Only the copied fd is used afterwards, to find the next higher descriptor.
        entry.handler(entry.clientData, mask);
        ++ran;
        it = m_sockets.upper_bound(fd);
    }
    // 2. Triggered events.
    for (unsigned i = 0; i < kMaxEventTriggers && m_pendingTriggers > 0; ++i)
    {
        if (m_triggers[i].pending)
        {
            // Cleared before the call, so a handler can trigger itself again for the next step or
            // delete its trigger without the count dropping twice. A trigger with a higher index
            // set by this handler still runs in this step, a lower one in the next.
            m_triggers[i].pending = false;
            --m_pendingTriggers;
            if (m_triggers[i].handler)
            {
                m_triggers[i].handler(m_triggers[i].clientData);
                ++ran;
            }
        }
    }
    // 3. Due delayed tasks, including zero-delay ones scheduled meanwhile.
    // The clock is read again only when the last reading says "not yet"
    // (time does not go back: what was due then is due now).
    int64_t now = INT64_MIN;
    // The starting value of now forces a clock reading for the first task. The round limit keeps a
    // task that always reschedules itself at zero delay from holding the step forever; what is
    // left stays in the heap.
    for (int round = 0; round < kMaxTaskRoundsPerStep && !m_heap.empty(); ++round)
    {
        const uint32_t slot = m_heap.front();
        if (m_slots[slot].due > now)
        {
            now = m_clock->MonotonicUs();
            if (m_slots[slot].due > now)
                break;
        }
        TaskFunc* proc = m_slots[slot].proc;
        void* clientData = m_slots[slot].clientData;
        // The slot is freed before the call, since proc may schedule tasks, which can reuse the
        // slot or move m_slots. Cancelling its own token from inside proc then does nothing,
        // because the generation has changed.
        RemoveTask(slot);
        proc(clientData);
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
    if (m_nextDueUs == kNoTaskDue)
        return -1;
    const int64_t delay = m_nextDueUs - m_clock->MonotonicUs();
    return delay > 0 ? delay : 0;
}

// Moves later parents down into the gap and writes the slot once at its final place. From position
// 5 the parents are 2 and then 0.
void FdSetTaskScheduler::SiftUp(std::size_t pos)
{
    const uint32_t slot = m_heap[pos];
    while (pos > 0)
    {
        const std::size_t parent = (pos - 1) / 2;
        if (!Earlier(slot, m_heap[parent]))
            break;
        HeapSet(pos, m_heap[parent]);
        pos = parent;
    }
    HeapSet(pos, slot);
}

void FdSetTaskScheduler::SiftDown(std::size_t pos)
{
    const uint32_t slot = m_heap[pos];
    const std::size_t size = m_heap.size();
    for (;;)
    {
        std::size_t child = 2 * pos + 1;
        if (child >= size)
            break;
        // Takes the earlier of the two children, so the one moved up is not later than its new
        // sibling.
        if (child + 1 < size && Earlier(m_heap[child + 1], m_heap[child]))
            ++child;
        if (!Earlier(m_heap[child], slot))
            break;
        HeapSet(pos, m_heap[child]);
        pos = child;
    }
    HeapSet(pos, slot);
}

void FdSetTaskScheduler::RemoveTask(uint32_t slot)
{
    STaskSlot& task = m_slots[slot];
    const std::size_t pos = task.heapPos;
    const uint32_t last = m_heap.back();
    m_heap.pop_back();
    if (last != slot)
    {
        HeapSet(pos, last);
        // The last entry may come from another branch and be earlier than its new parent. With due
        // times 1, 10, 2, 11, 12, 3, removing the 11 puts the 3 below the 10, so it must go up.
        if (pos > 0 && Earlier(last, m_heap[(pos - 1) / 2]))
            SiftUp(pos);
        else
            SiftDown(pos);
    }
    task.live = false;
    task.proc = nullptr;
    task.clientData = nullptr;
    // Makes every token handed out for the old task stale before the slot can be used again.
    ++task.generation;
    m_freeSlots.push_back(slot);
    StoreNextDue();
}

TaskToken FdSetTaskScheduler::scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData)
{
    // The caller gets token 0 and the task will never run.
    if (proc == nullptr || m_heap.size() >= kMaxDelayedTasks)
        return 0;
    if (microseconds < 0)
        microseconds = 0;
    uint32_t slot;
    if (!m_freeSlots.empty())
    {
        slot = m_freeSlots.back();
        m_freeSlots.pop_back();
    }
    else
    {
        slot = static_cast<uint32_t>(m_slots.size());
        m_slots.emplace_back();
        // There are never more free slots than slots, so with this capacity the push_back in
        // RemoveTask does not allocate.
        m_freeSlots.reserve(m_slots.capacity());
    }
    STaskSlot& task = m_slots[slot];
    task.proc = proc;
    task.clientData = clientData;
    task.due = m_clock->MonotonicUs() + microseconds;
    // Tasks with equal due times run in the order they were scheduled.
    task.order = m_nextOrder++;
    task.live = true;
    m_heap.push_back(slot);
    SiftUp(m_heap.size() - 1);
    StoreNextDue();
    // The high half holds the generation, the low half the slot plus one, so no token is 0. Slot 5
    // in generation 2 gives 0x200000006.
    return (static_cast<TaskToken>(task.generation) << 32) | (static_cast<TaskToken>(slot) + 1);
}

void FdSetTaskScheduler::unscheduleDelayedTask(TaskToken& token)
{
    if (token == 0)
        return;
    // A low half of 0 wraps to a huge index, which the size test below rejects.
    const uint64_t index = (token & 0xFFFFFFFFu) - 1;
    const uint32_t generation = static_cast<uint32_t>(token >> 32);
    if (index < m_slots.size() && m_slots[index].live && m_slots[index].generation == generation)
        RemoveTask(static_cast<uint32_t>(index));
    token = 0;
}

void FdSetTaskScheduler::setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handler,
                                               void* clientData)
{
    if (socketNum < 0)
        return;
    m_registeredValid = false;
    if (conditionSet == 0 || handler == nullptr)
    {
        m_sockets.erase(socketNum);
        return;
    }
    auto placed = m_sockets.try_emplace(socketNum);
    SSocket& s = placed.first->second;
    // Only a new entry is stamped. Changing the handler or conditions of a registered socket keeps
    // its old stamp, so it can still run in the current step, whereas removing and adding it again
    // makes it wait.
    if (placed.second)
        s.addedInStep = m_step;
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
        // A null handler is what marks an entry as free. The id is the index plus one, which keeps
        // 0 for none.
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
    // m_pendingTriggers must equal the number of pending entries, as perform() stops looking once
    // it reaches 0.
    if (m_triggers[id - 1].pending)
        --m_pendingTriggers;
    m_triggers[id - 1] = STrigger();
}

void FdSetTaskScheduler::triggerEvent(EventTriggerId id, void* clientData)
{
    if (id == 0 || id > kMaxEventTriggers || m_triggers[id - 1].handler == nullptr)
        return;
    // Triggering again before the handler has run does not queue a second call: it runs once, with
    // the latest clientData.
    m_triggers[id - 1].clientData = clientData;
    if (!m_triggers[id - 1].pending)
        ++m_pendingTriggers;
    m_triggers[id - 1].pending = true;
}

void Medium::close(Medium* medium)
{
    if (medium == nullptr || medium->m_closing)
        return;
    // Set before OnClose so that a nested close of the same medium returns at once instead of
    // stopping or deleting it twice.
    medium->m_closing = true;
    medium->OnClose();
    if (medium->m_dispatchDepth == 0)
        delete medium;
}

Medium::DispatchGuard::~DispatchGuard()
{
    // Only the outermost guard deletes: at depth 2 the inner one just counts down to 1. Code that
    // held the guard must not touch the medium after it ends unless it knows that no close was
    // requested.
    if (--m_medium.m_dispatchDepth == 0 && m_medium.m_closing)
        delete &m_medium;
}
