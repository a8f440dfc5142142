/*
 * Drives libcurl transfers from an outside wait loop through the socket actions of the multi
 * interface. FdSet and GetTimeoutMs tell the loop what to wait for and how long; Perform then
 * passes ready sockets and a due timer to libcurl. OnSocket and OnTimer run inside libcurl and
 * only note what it wants next. Finished transfers are posted to the delayed executor, so the done
 * functions run outside libcurl. There is no locking: calls and posted functions have to share one
 * thread.
 */
#include "foundation/http/CurlRequestExecutor.h"
#include "foundation/util/DescriptorSet.h"

#include "foundation/http/DescriptorLimitedSockets.h"
#include "foundation/sched/DelayedExecutor.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace ipcam
{

namespace
{

IHttpRequestExecutor* g_installed = nullptr;

} // namespace

CurlHandle MakeCurlHandle()
{
    CURL* raw = curl_easy_init();
    if (!raw)
        throw std::runtime_error("curl_easy_init failed");
    // A socket the process has no descriptor for is refused with a line.
    OpenSocketsWithinLimit(raw);
    try
    {
        return CurlHandle(raw, curl_easy_cleanup);
    }
    catch (...)
    {
        curl_easy_cleanup(raw);
        throw;
    }
}

// Ties membership in the multi handle to the slot's life: the constructor adds the easy handle and
// the destructor removes it. The shared references keep both handles, and a network channel that
// owns its handle, alive until the removal is done.
struct CCurlHttpRequestExe::SRequestSlot
{
    SRequestSlot(const CurlHandle& h, const std::shared_ptr<INetworkChannel>& ch,
                 const MultiHandle& m, const TransferDoneFunction& d, uint64_t s)
        : handle(h), channel(ch), multi(m), done(d), serial(s)
    {
        curl_multi_add_handle(multi.get(), handle.get());
    }
    ~SRequestSlot()
    {
        curl_multi_remove_handle(multi.get(), handle.get());
    }
    SRequestSlot(const SRequestSlot&) = delete;
    SRequestSlot& operator=(const SRequestSlot&) = delete;

    CurlHandle handle;
    std::shared_ptr<INetworkChannel> channel;
    MultiHandle multi;
    TransferDoneFunction done;
    uint64_t serial;
};

CCurlHttpRequestExe::CCurlHttpRequestExe(IDelayedExecution* executor)
    : m_executor(executor ? executor : &GetDelayedExecutor()),
      m_initialSlots(64),
      m_slotLimit(4096),
      m_active(0),
      m_maxActive(0),
      m_nextSerial(1)
{
}

CCurlHttpRequestExe::~CCurlHttpRequestExe()
{
    // Order matters. Posted completions are switched off first, then the slots take their handles
    // out without calling done functions. The callbacks go before the multi handle, because
    // curl_multi_cleanup closes kept connections and could otherwise still report to this object.
    m_alive.End();
    m_slots.clear();
    if (m_multi)
    {
        curl_multi_setopt(m_multi.get(), CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(nullptr));
        curl_multi_setopt(m_multi.get(), CURLMOPT_TIMERFUNCTION, static_cast<curl_multi_timer_callback>(nullptr));
    }
    m_multi.reset();
    if (g_installed == this)
        g_installed = nullptr;
}

int CCurlHttpRequestExe::AddRequest(const CurlHandle& handle, const TransferDoneFunction& done)
{
    return Register(handle, std::shared_ptr<INetworkChannel>(), done);
}

namespace
{

// The slot is gone when this runs, so if it held the last reference the channel has expired and
// the result is dropped. The channel's answer is returned inverted.
bool CompleteNetworkChannel(const std::weak_ptr<INetworkChannel>& weak, CURLcode code)
{
    std::shared_ptr<INetworkChannel> channel = weak.lock();
    if (!channel)
        return false;
    return !channel->OnTransferComplete(boost::any(code));
}

} // namespace

int CCurlHttpRequestExe::AddRequest(const std::shared_ptr<INetworkChannel>& channel)
{
    if (!channel)
        return -1;
    boost::any native = channel->GetNativeHandle();
    // The pointer form of any_cast gives null instead of raising when the value is not a void
    // pointer; the request is then refused with -1.
    void* const* raw = boost::any_cast<void*>(&native);
    if (!raw || !*raw)
        return -1;
    // The channel owns its handle; the slot only refers to it.
    CurlHandle handle(static_cast<CURL*>(*raw), [](CURL*) {});
    std::weak_ptr<INetworkChannel> weak = channel;
    return Register(handle, channel, [weak](CURLcode code) { return CompleteNetworkChannel(weak, code); });
}

// Takes the first free slot and returns its index plus 1, or -1 when the request is not taken. Ids
// are used again once a slot is free, so an owner has to forget its id when the transfer ends.
int CCurlHttpRequestExe::Register(const CurlHandle& handle, const std::shared_ptr<INetworkChannel>& channel,
                                  const TransferDoneFunction& done)
{
    if (!handle)
        return -1;
    if (!m_multi)
    {
        CURLM* multi = curl_multi_init();
        if (!multi)
            return -1;
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CCurlHttpRequestExe::OnSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CCurlHttpRequestExe::OnTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        m_multi = MultiHandle(multi, curl_multi_cleanup);
    }
    if (m_slots.empty() && m_initialSlots != 0)
        m_slots.resize(m_initialSlots);

    size_t index = 0;
    while (index < m_slots.size() && m_slots[index])
        ++index;
    if (index == m_slots.size())
    {
        if (m_slotLimit <= m_slots.size())
            return -1;
        // With a limit of 70 and 64 full slots the table grows by 6; once those are full too, the
        // next request is refused.
        size_t grow = 16;
        if (m_slotLimit - m_slots.size() < grow)
            grow = m_slotLimit - m_slots.size();
        m_slots.resize(m_slots.size() + grow);
    }
    // Adding the handle makes libcurl ask for a timer through OnTimer; the transfer itself starts
    // in a later Perform.
    m_slots[index].reset(new SRequestSlot(handle, channel, m_multi, done, m_nextSerial++));
    ++m_active;
    if (m_active > m_maxActive)
        m_maxActive = m_active;
    return static_cast<int>(index) + 1;
}

// Calls no done function. Ids out of range and empty slots are ignored, so a completed request may
// be removed again as long as its slot has not been given out anew.
void CCurlHttpRequestExe::RemoveRequest(int id)
{
    if (id < 1 || static_cast<size_t>(id) > m_slots.size())
        return;
    std::unique_ptr<SRequestSlot>& slot = m_slots[static_cast<size_t>(id) - 1];
    if (!slot)
        return;
    --m_active;
    slot.reset();
}

int CCurlHttpRequestExe::OnSocket(CURL*, curl_socket_t socket, int what, void* self, void*)
{
    // Nothing may leave a libcurl callback by an exception.
    try
    {
        CCurlHttpRequestExe* executor = static_cast<CCurlHttpRequestExe*>(self);
        if (what == CURL_POLL_REMOVE)
            executor->m_sockets.erase(socket);
        else
            executor->m_sockets[socket] = what;
    }
    catch (...)
    {
    }
    return 0;
}

int CCurlHttpRequestExe::OnTimer(CURLM*, long timeoutMs, void* self)
{
    CCurlHttpRequestExe* executor = static_cast<CCurlHttpRequestExe*>(self);
    if (timeoutMs < 0)
    {
        executor->m_timerSet = false;
        return 0;
    }
    executor->m_timerSet = true;
    // Widened before the multiplication so that a 32-bit long cannot overflow: 3000 ms become
    // 3000000000 ns.
    executor->m_timerDueNs = executor->m_executor->Now() + static_cast<int64_t>(timeoutMs) * 1000000;
    return 0;
}

void CCurlHttpRequestExe::DriveAll()
{
    // Readiness unknown: every socket is handed to libcurl to look at, and
    // its timer runs (the socket interface is never mixed with
    // curl_multi_perform).
    m_ready.assign(m_sockets.begin(), m_sockets.end());
    int running = 0;
    for (const auto& socket : m_ready)
    {
        if (m_sockets.find(socket.first) == m_sockets.end())
            continue;
        curl_multi_socket_action(m_multi.get(), socket.first, 0, &running);
        ++m_entries;
    }
    m_timerSet = false;
    curl_multi_socket_action(m_multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    ++m_entries;
}

// Without sets the readiness is unknown and DriveAll looks at every socket; with sets only the
// marked sockets are touched. The result is false on every path.
bool CCurlHttpRequestExe::Perform(const CDescriptorSet* readSet, const CDescriptorSet* writeSet,
                                  const CDescriptorSet* exceptSet)
{
    if (!m_multi || m_active == 0)
        return false;
    if (readSet == nullptr && writeSet == nullptr && exceptSet == nullptr)
    {
        DriveAll();
        TakeMessages();
        return false;
    }
    // The ready sockets first, listed before libcurl is entered: its socket
    // callback changes the map meanwhile.
    m_ready.clear();
    for (const auto& entry : m_sockets)
    {
        int mask = 0;
        if (FdIsSet(entry.first, readSet))
            mask |= CURL_CSELECT_IN;
        if (FdIsSet(entry.first, writeSet))
            mask |= CURL_CSELECT_OUT;
        if (FdIsSet(entry.first, exceptSet))
            mask |= CURL_CSELECT_ERR;
        if (mask != 0)
            m_ready.emplace_back(entry.first, mask);
    }
    int running = 0;
    bool entered = false;
    for (const auto& ready : m_ready)
    {
        if (m_sockets.find(ready.first) == m_sockets.end())
            continue; // given up by an earlier action of this pass
        curl_multi_socket_action(m_multi.get(), ready.first, ready.second, &running);
        ++m_entries;
        entered = true;
    }
    // The timer comes after the sockets, so data that has arrived is counted before libcurl judges
    // a transfer late.
    if (m_timerSet && m_executor->Now() >= m_timerDueNs)
    {
        m_timerSet = false; // libcurl sets it again from inside the call
        curl_multi_socket_action(m_multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
        ++m_entries;
        entered = true;
    }
    if (entered)
        TakeMessages();
    return false;
}

// Only posts results. A done function may add or remove requests, which must not happen while
// messages are read and slots are walked. Handle, code and serial are copied because the message
// does not outlive the handle's removal.
void CCurlHttpRequestExe::TakeMessages()
{
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_multi.get(), &left))
    {
        if (msg->msg != CURLMSG_DONE)
            continue;
        void* handle = msg->easy_handle;
        const CURLcode code = msg->data.result;
        uint64_t serial = 0;
        for (const std::unique_ptr<SRequestSlot>& slot : m_slots)
        {
            if (slot && slot->handle.get() == handle)
            {
                serial = slot->serial;
                break;
            }
        }
        if (serial == 0)
            continue;
        m_executor->Post(m_alive.Guard(
            [this, handle, serial, code]() -> bool { return CompleteRegistration(handle, serial, code); }));
    }
}

bool CCurlHttpRequestExe::CompleteRequest(void* handle, CURLcode code)
{
    for (size_t i = 0; i < m_slots.size(); ++i)
    {
        if (m_slots[i] && m_slots[i]->handle.get() == handle)
            return FinishSlot(i, code);
    }
    return false;
}

// The serial guards against a handle used again before the posted call ran: posted with 7,
// cancelled and registered as 8, the old result is dropped and the new transfer goes on.
bool CCurlHttpRequestExe::CompleteRegistration(void* handle, uint64_t serial, CURLcode code)
{
    for (size_t i = 0; i < m_slots.size(); ++i)
    {
        if (m_slots[i] && m_slots[i]->handle.get() == handle)
        {
            if (m_slots[i]->serial != serial)
                return false;
            return FinishSlot(i, code);
        }
    }
    return false;
}

bool CCurlHttpRequestExe::FinishSlot(size_t index, CURLcode code)
{
    TransferDoneFunction done;
    try
    {
        // Copied because the slot owns the function and is destroyed before the call.
        done = m_slots[index]->done;
        // The slot is free before the owner hears of the result, so the
        // owner may start its next transfer from the done function.
        m_slots[index].reset();
        --m_active;
        return done(code);
    }
    catch (const std::exception& e)
    {
        if (m_errorLog)
        {
            std::string text = "Error '";
            text += e.what();
            text += "' processing HTTP response.";
            m_errorLog(text.c_str());
        }
        return false;
    }
}

int CCurlHttpRequestExe::FdSet(CDescriptorSet* readSet, CDescriptorSet* writeSet, CDescriptorSet* exceptSet)
{
    (void)exceptSet;
    if (!m_multi || m_active == 0)
        return -1;
    // Stays -1 too when transfers are registered but no socket is open yet; then the timer alone
    // moves them on.
    int highest = -1;
    for (const auto& entry : m_sockets)
    {
        if (entry.second & CURL_POLL_IN)
            FdSetAdd(entry.first, readSet);
        if (entry.second & CURL_POLL_OUT)
            FdSetAdd(entry.first, writeSet);
        if (entry.first > highest)
            highest = entry.first;
    }
    return highest;
}

long CCurlHttpRequestExe::GetTimeoutMs()
{
    if (!m_multi || m_active == 0 || !m_timerSet)
        return -1;
    const int64_t left = m_timerDueNs - m_executor->Now();
    if (left <= 0)
        return 0;
    // Rounds up: 1 ns left gives 1 ms and 1000001 ns give 2. Rounding down would wake the loop
    // before the timer is due, for a pass that does nothing.
    return static_cast<long>((left + 999999) / 1000000);
}

bool CCurlHttpRequestExe::Process()
{
    return Perform();
}

// A first size of 4 becomes 16. It counts only while the table is still empty, and a lower limit
// does not shrink a table that has grown.
void CCurlHttpRequestExe::SetLimits(uint32_t initialSlots, uint32_t maxSlots)
{
    m_initialSlots = initialSlots < 16 ? 16 : initialSlots;
    m_slotLimit = maxSlots;
}

void CCurlHttpRequestExe::GetStatistics(SRequestExecutorStats& out)
{
    out.active = m_active;
    out.maxActive = m_maxActive;
    out.inUse = 0;
    out.size = static_cast<uint32_t>(m_slots.size());
    out.low = out.size;
    out.high = 0;
    for (size_t i = 0; i < m_slots.size(); ++i)
    {
        if (!m_slots[i])
            continue;
        ++out.inUse;
        if (i < out.low)
            out.low = static_cast<uint32_t>(i);
        out.high = static_cast<uint32_t>(i);
    }
    out.limit = m_slotLimit;
}

// The caller owns the executor; the process-wide pointer only refers to it and is cleared by its
// destructor.
std::unique_ptr<IHttpRequestExecutor> CreateHttpRequestExecutor(const char* /*kind*/)
{
    std::unique_ptr<IHttpRequestExecutor> executor(new CCurlHttpRequestExe());
    SetHttpRequestExecutor(executor.get());
    return executor;
}

void SetHttpRequestExecutor(IHttpRequestExecutor* executor)
{
    g_installed = executor;
}

// Null when none is installed or the installed one is of another class, so clean-up code can call
// it late.
CCurlHttpRequestExe* TryFindHttpRequestExecutor()
{
    return dynamic_cast<CCurlHttpRequestExe*>(g_installed);
}

// Raises std::runtime_error when none is installed and std::bad_cast when it is of another class.
CCurlHttpRequestExe& FindHttpRequestExecutor()
{
    if (!g_installed)
        throw std::runtime_error("no HTTP request executor exists");
    return dynamic_cast<CCurlHttpRequestExe&>(*g_installed);
}

} // namespace ipcam
