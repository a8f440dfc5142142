#pragma once
// libcurl implementation of the request executor: one multi handle drives
// every registered transfer; finished transfers become posted calls on the
// delayed executor, so their owners hear of the result from the loop, never
// from inside libcurl.

#include "foundation/http/IHttpRequestExecutor.h"
#include "foundation/util/DescriptorSet.h"
#include "foundation/util/LivenessToken.h"

#include <curl/curl.h>

#include <boost/any.hpp>
#include <boost/function.hpp>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace ipcam
{

class IDelayedExecution;

typedef std::shared_ptr<CURL> CurlHandle;
typedef boost::function<bool(CURLcode)> TransferDoneFunction;

// Makes an easy handle under a shared owner (curl_easy_cleanup as deleter).
// Throws std::runtime_error when libcurl cannot make one.
CurlHandle MakeCurlHandle();

// A transfer owner that hands over its handle and result as type-erased values.
class INetworkChannel
{
public:
    virtual ~INetworkChannel() {}
    // A boost::any holding the CURL* (as void*).
    virtual boost::any GetNativeHandle() = 0;
    // Receives the CURLcode wrapped in a boost::any; false means "changed".
    virtual bool OnTransferComplete(const boost::any& code) = 0;
};

class CCurlHttpRequestExe;

// The installed executor, or null when there is none or it is another
// implementation. Never throws (for destructors and cancels).
CCurlHttpRequestExe* TryFindHttpRequestExecutor();

class CCurlHttpRequestExe : public IHttpRequestExecutor
{
public:
    // Posts completions to the given executor (the process-wide one when null).
    explicit CCurlHttpRequestExe(IDelayedExecution* executor = nullptr);
    ~CCurlHttpRequestExe() override;

    CCurlHttpRequestExe(const CCurlHttpRequestExe&) = delete;
    CCurlHttpRequestExe& operator=(const CCurlHttpRequestExe&) = delete;

    // Receives "Error '<what>' processing HTTP response." for a done function
    // that raised; the manager logs it.
    boost::function<void(const char*)> m_errorLog;

    using IHttpRequestExecutor::Perform;
    bool Perform(const CDescriptorSet* readSet, const CDescriptorSet* writeSet,
                 const CDescriptorSet* exceptSet) override;
    int FdSet(CDescriptorSet* readSet, CDescriptorSet* writeSet, CDescriptorSet* exceptSet) override;
    bool Process() override;
    void SetLimits(uint32_t initialSlots, uint32_t maxSlots) override;
    void GetStatistics(SRequestExecutorStats& out) override;
    // libcurl's timer, as its timer callback last set it, while a transfer
    // is active.
    long GetTimeoutMs() override;

    // Registers a transfer; returns its id (slot index + 1) or -1 when the
    // table is full. The same handle must not be registered twice at once.
    int AddRequest(const CurlHandle& handle, const TransferDoneFunction& done);
    int AddRequest(const std::shared_ptr<INetworkChannel>& channel);
    // Forgets a transfer without calling its done function.
    void RemoveRequest(int id);
    // Completes the first registered transfer that holds this handle.
    bool CompleteRequest(void* handle, CURLcode code);

    IDelayedExecution& Executor() const { return *m_executor; }
    // How often Perform has entered libcurl so far.
    uint64_t LibcurlEntries() const { return m_entries; }

private:
    struct SRequestSlot;
    typedef std::shared_ptr<CURLM> MultiHandle;

    int Register(const CurlHandle& handle, const std::shared_ptr<INetworkChannel>& channel,
                 const TransferDoneFunction& done);
    // Completes the transfer of exactly this registration: a completion posted
    // for a transfer that was removed (and whose handle may since carry a new
    // transfer) finds nothing.
    bool CompleteRegistration(void* handle, uint64_t serial, CURLcode code);
    bool FinishSlot(size_t index, CURLcode code);

    // libcurl's socket interface: it tells which sockets it wants watched
    // for what, and when its timer is due; it is entered only for those.
    static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
    static int OnTimer(CURLM* multi, long timeoutMs, void* self);
    void DriveAll();
    void TakeMessages();

    IDelayedExecution* m_executor;
    // Socket -> CURL_POLL_IN, _OUT or _INOUT.
    std::map<curl_socket_t, int> m_sockets;
    std::vector<std::pair<curl_socket_t, int>> m_ready; // kept: no allocation per pass
    bool m_timerSet = false;
    uint64_t m_entries = 0;
    int64_t m_timerDueNs = 0; // the delayed executor's clock
    MultiHandle m_multi;
    std::vector<std::unique_ptr<SRequestSlot>> m_slots;
    uint32_t m_initialSlots;
    uint32_t m_slotLimit;
    uint32_t m_active;
    uint32_t m_maxActive;
    uint64_t m_nextSerial;
    // Posted completions do nothing once the executor is gone.
    CLivenessToken m_alive;
};

} // namespace ipcam
