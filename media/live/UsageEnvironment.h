#pragma once
// Scheduler, usage environment and the base of every media object of the
// RTSP/RTP layer.
//
// FdSetTaskScheduler never waits: the owner (the RTSP session, driven by the
// processing loop's select()) asks it for its descriptors with fdset() and
// then runs one step with perform(). A step:
//   1. runs the handler of every registered socket that is ready in the given
//      sets (each at most once per step),
//   2. runs every triggered event (each at most once),
//   3. runs the delayed tasks that are due; tasks that become due during this
//      (zero-delay tasks scheduled by a handler, e.g. frame delivery) run in
//      the same step, at most kMaxTaskRoundsPerStep rounds.
// Handlers never run from inside the call that scheduled them, so frame
// delivery never recurses.
//
// Times come from an IClock (monotonic microseconds for timers, wall-clock
// microseconds since 1970 for RTP/RTCP time stamps); tests inject their own.
//
// Medium::close(m) is safe from inside m's own callbacks: an object that is
// dispatching (a Medium::DispatchGuard is alive on it) is only marked, its
// OnClose() stops its activity at once and the delete happens when the
// outermost dispatch returns.

#include "foundation/util/DescriptorSet.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The layer's time value: 64-bit seconds and microseconds on every platform
// (the 32-bit target's struct timeval has a 32-bit tv_sec).
namespace ext
{
struct TimeVal
{
    int64_t tv_sec = 0;
    int64_t tv_usec = 0;
};

// Flags handed with every delivered frame (bit set).
typedef uint32_t FrameFlags;
enum EFrameFlag : uint32_t
{
    kFrameEndOfAccessUnit = 0x1,  // RTP marker: last unit of its frame
    kFrameAfterLoss = 0x2,        // RTP packets were lost before this unit
    kFrameKey = 0x4,              // key unit, when the payload format tells
    kFrameRtcpSynced = 0x8,       // presentation time mapped through an RTCP sender report
};
}  // namespace ext

class IClock
{
public:
    virtual ~IClock() = default;
    virtual int64_t MonotonicUs() = 0;  // for timers
    virtual int64_t WallUs() = 0;       // microseconds since 1970
};

// The real clocks (CLOCK_MONOTONIC, CLOCK_REALTIME).
IClock& SystemClock();

typedef void TaskFunc(void* clientData);
typedef void BackgroundHandlerProc(void* clientData, int mask);
typedef uint64_t TaskToken;     // 0: none
typedef uint32_t EventTriggerId;  // 0: none

// Socket condition bits for setBackgroundHandling.
enum : int
{
    SOCKET_READABLE = 1,
    SOCKET_WRITABLE = 2,
    SOCKET_EXCEPTION = 4
};

// The sockets one fdset() added to the sets, with the conditions each was
// added for: lets the owner tell after select(), with a test per socket,
// whether any of its own is ready. More than kMaxListed are not listed one
// by one: AnyReady then always says yes.
class SocketList
{
public:
    static constexpr int kMaxListed = 16;

    void Clear()
    {
        m_count = 0;
        m_overflow = false;
    }
    void Add(int fd, int conditions)
    {
        if (m_count < kMaxListed)
        {
            m_fds[m_count] = fd;
            m_conditions[m_count] = static_cast<uint8_t>(conditions);
            ++m_count;
        }
        else
        {
            m_overflow = true;
        }
    }
    // Whether a listed socket is set in the set of a condition it was added
    // for (null sets count as empty).
    bool AnyReady(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except) const
    {
        return (m_count != 0 || m_overflow) && AnyListedReady(read, write, except);
    }
    int Count() const { return m_count; }

private:
    bool AnyListedReady(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except) const;

    int m_fds[kMaxListed];
    uint8_t m_conditions[kMaxListed];
    int m_count = 0;
    bool m_overflow = false;
};

class TaskScheduler
{
public:
    virtual ~TaskScheduler() = default;
    // Runs proc(clientData) once, microseconds from now (0: this or the next step).
    virtual TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) = 0;
    // Cancels the task (if still pending) and sets token to 0.
    virtual void unscheduleDelayedTask(TaskToken& token) = 0;
    // conditionSet 0 removes the socket.
    virtual void setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handler,
                                       void* clientData) = 0;
    void turnOnBackgroundReadHandling(int socketNum, BackgroundHandlerProc* handler, void* clientData)
    {
        setBackgroundHandling(socketNum, SOCKET_READABLE, handler, clientData);
    }
    void turnOffBackgroundReadHandling(int socketNum) { setBackgroundHandling(socketNum, 0, nullptr, nullptr); }
    void disableBackgroundHandling(int socketNum) { setBackgroundHandling(socketNum, 0, nullptr, nullptr); }
    // Event triggers: at most kMaxEventTriggers at once; 0 when none is free.
    virtual EventTriggerId createEventTrigger(TaskFunc* handler) = 0;
    virtual void deleteEventTrigger(EventTriggerId id) = 0;
    // Marks the trigger; its handler runs in the next step with clientData.
    virtual void triggerEvent(EventTriggerId id, void* clientData = nullptr) = 0;
    virtual IClock& Clock() = 0;
    // Keeps object alive until the current step has finished (or the
    // scheduler is deleted): a handler may drop the last reference to the
    // object that is calling it.
    virtual void KeepUntilStepEnd(std::shared_ptr<void> object) = 0;
};

class FdSetTaskScheduler : public TaskScheduler
{
public:
    static constexpr int kMaxTaskRoundsPerStep = 64;
    static constexpr unsigned kMaxEventTriggers = 32;
    static constexpr std::size_t kMaxDelayedTasks = 4096;

    // clock null: the system clocks. Never returns null.
    static FdSetTaskScheduler* createNew(IClock* clock = nullptr);
    ~FdSetTaskScheduler() override;

    // Adds every registered socket to the sets of its conditions (null sets
    // are skipped), and lists each one added in added (when not null; it is
    // cleared first). Returns the highest descriptor added, or -1 for none.
    int fdset(CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, SocketList* added = nullptr);
    // One step (see the file comment); no wait of its own. Null sets count
    // as empty. Returns the number of handlers and tasks run.
    int perform(const CDescriptorSet* read, const CDescriptorSet* write, const CDescriptorSet* except);
    // Microseconds until the next delayed task is due (0 when one is due now,
    // -1 when none is pending): lets the owner shorten its select() wait.
    int64_t NextTaskDelayUs();
    // The monotonic time (the clock's MonotonicUs) at which the next delayed
    // task is due, kNoTaskDue when none is pending: a stored field, so that
    // an owner that read the clock once can tell whether a step has a task
    // to run without asking the clock again.
    static constexpr int64_t kNoTaskDue = INT64_MAX;
    int64_t NextTaskDueUs() const { return m_nextDueUs; }

    TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData) override;
    void unscheduleDelayedTask(TaskToken& token) override;
    void setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handler,
                               void* clientData) override;
    EventTriggerId createEventTrigger(TaskFunc* handler) override;
    void deleteEventTrigger(EventTriggerId id) override;
    void triggerEvent(EventTriggerId id, void* clientData = nullptr) override;
    IClock& Clock() override { return *m_clock; }
    void KeepUntilStepEnd(std::shared_ptr<void> object) override { m_kept.push_back(std::move(object)); }

    std::size_t PendingTaskCount() const { return m_heap.size(); }

private:
    explicit FdSetTaskScheduler(IClock* clock);

    struct SSocket
    {
        int conditions = 0;
        BackgroundHandlerProc* handler = nullptr;
        void* clientData = nullptr;
        uint64_t addedInStep = 0;  // a socket registered during a step waits for the next one
    };
    // A delayed task in its slot; slots are reused (the token carries the
    // slot's generation, so a stale token cancels nothing).
    struct STaskSlot
    {
        TaskFunc* proc = nullptr;
        void* clientData = nullptr;
        int64_t due = 0;
        uint64_t order = 0;  // keeps the order of equal due times
        uint32_t generation = 0;
        uint32_t heapPos = 0;
        bool live = false;
    };
    struct STrigger
    {
        TaskFunc* handler = nullptr;
        void* clientData = nullptr;
        bool pending = false;
    };

    bool Earlier(uint32_t a, uint32_t b) const
    {
        const STaskSlot& x = m_slots[a];
        const STaskSlot& y = m_slots[b];
        return x.due != y.due ? x.due < y.due : x.order < y.order;
    }
    void HeapSet(std::size_t pos, uint32_t slot)
    {
        m_heap[pos] = slot;
        m_slots[slot].heapPos = static_cast<uint32_t>(pos);
    }
    void SiftUp(std::size_t pos);
    void SiftDown(std::size_t pos);
    // Takes the task out of the heap and frees its slot.
    void RemoveTask(uint32_t slot);
    void StoreNextDue() { m_nextDueUs = m_heap.empty() ? kNoTaskDue : m_slots[m_heap.front()].due; }

    IClock* m_clock;
    std::map<int, SSocket> m_sockets;
    // The registered sockets with their conditions
    // (descriptor, conditions), in descriptor order, as a flat list that
    // fdset() walks instead of the map; made again after any change of the
    // registrations (its storage kept).
    std::vector<std::pair<int, int>> m_registered;
    bool m_registeredValid = false;
    uint64_t m_step = 1;
    // Due tasks: a binary heap of slot numbers over (due, order), with the
    // slots and the free ones kept for reuse (no allocation per task).
    std::vector<STaskSlot> m_slots;
    std::vector<uint32_t> m_freeSlots;
    std::vector<uint32_t> m_heap;
    int64_t m_nextDueUs = kNoTaskDue;
    uint64_t m_nextOrder = 1;
    STrigger m_triggers[kMaxEventTriggers];
    unsigned m_pendingTriggers = 0;
    std::vector<std::shared_ptr<void>> m_kept;
};

class UsageEnvironment
{
public:
    virtual ~UsageEnvironment() = default;
    TaskScheduler& taskScheduler() const { return m_scheduler; }
    // Deletes the environment (the scheduler stays its owner's).
    void reclaim() { delete this; }
    // The text of the last failure of a media operation.
    void setResultMsg(const std::string& text) { m_result = text; }
    const char* getResultMsg() const { return m_result.c_str(); }

protected:
    explicit UsageEnvironment(TaskScheduler& scheduler) : m_scheduler(scheduler) {}

private:
    TaskScheduler& m_scheduler;
    std::string m_result;
};

class BasicUsageEnvironment : public UsageEnvironment
{
public:
    static BasicUsageEnvironment* createNew(TaskScheduler& scheduler) { return new BasicUsageEnvironment(scheduler); }

private:
    explicit BasicUsageEnvironment(TaskScheduler& scheduler) : UsageEnvironment(scheduler) {}
};

class Medium
{
public:
    // Deletes medium (null is fine); deferred while it is dispatching.
    static void close(Medium* medium);
    UsageEnvironment& envir() const { return m_env; }
    bool IsClosing() const { return m_closing; }

    // Held around every callback a medium makes into outside code.
    class DispatchGuard
    {
    public:
        explicit DispatchGuard(Medium& medium) : m_medium(medium) { ++m_medium.m_dispatchDepth; }
        ~DispatchGuard();
        DispatchGuard(const DispatchGuard&) = delete;
        DispatchGuard& operator=(const DispatchGuard&) = delete;

    private:
        Medium& m_medium;
    };

protected:
    explicit Medium(UsageEnvironment& env) : m_env(env) {}
    virtual ~Medium() = default;
    // Stops all activity (sockets, tasks, triggers); run once, by close,
    // before the (possibly deferred) delete.
    virtual void OnClose() {}

private:
    UsageEnvironment& m_env;
    int m_dispatchDepth = 0;
    bool m_closing = false;
};

// Deleter of a std::unique_ptr that owns a medium: closes it through
// Medium::close (deferred while the medium is dispatching).
struct MediumCloser
{
    void operator()(Medium* medium) const { Medium::close(medium); }
};
