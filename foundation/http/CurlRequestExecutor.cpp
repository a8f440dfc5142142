#include "foundation/http/CurlRequestExecutor.h"

#include "foundation/http/SelectLimitedSockets.h"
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
    // Every transfer is watched through select().
    OpenSocketsWithinSelect(raw);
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
    m_alive.End();
    m_slots.clear();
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
    void* const* raw = boost::any_cast<void*>(&native);
    if (!raw || !*raw)
        return -1;
    // The channel owns its handle; the slot only refers to it.
    CurlHandle handle(static_cast<CURL*>(*raw), [](CURL*) {});
    std::weak_ptr<INetworkChannel> weak = channel;
    return Register(handle, channel, [weak](CURLcode code) { return CompleteNetworkChannel(weak, code); });
}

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
        size_t grow = 16;
        if (m_slotLimit - m_slots.size() < grow)
            grow = m_slotLimit - m_slots.size();
        m_slots.resize(m_slots.size() + grow);
    }
    m_slots[index].reset(new SRequestSlot(handle, channel, m_multi, done, m_nextSerial++));
    ++m_active;
    if (m_active > m_maxActive)
        m_maxActive = m_active;
    return static_cast<int>(index) + 1;
}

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

bool CCurlHttpRequestExe::Perform()
{
    if (!m_multi || m_active == 0)
        return false;
    int running = 0;
    if (curl_multi_perform(m_multi.get(), &running) != CURLM_OK)
        return false;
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
    return false;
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

int CCurlHttpRequestExe::FdSet(fd_set* readSet, fd_set* writeSet, fd_set* exceptSet)
{
    if (!m_multi || m_active == 0)
        return -1;
    int maxFd = -1;
    if (curl_multi_fdset(m_multi.get(), readSet, writeSet, exceptSet, &maxFd) != CURLM_OK)
        return -1;
    return maxFd;
}

long CCurlHttpRequestExe::GetTimeoutMs()
{
    if (!m_multi || m_active == 0)
        return -1;
    long timeoutMs = -1;
    if (curl_multi_timeout(m_multi.get(), &timeoutMs) != CURLM_OK)
        return -1;
    return timeoutMs;
}

bool CCurlHttpRequestExe::Process()
{
    return Perform();
}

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

CCurlHttpRequestExe* TryFindHttpRequestExecutor()
{
    return dynamic_cast<CCurlHttpRequestExe*>(g_installed);
}

CCurlHttpRequestExe& FindHttpRequestExecutor()
{
    if (!g_installed)
        throw std::runtime_error("no HTTP request executor exists");
    return dynamic_cast<CCurlHttpRequestExe&>(*g_installed);
}

} // namespace ipcam
