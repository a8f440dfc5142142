#pragma once
// The per-camera request queue: CRequestList holds a camera's named requests
// in order; CDeviceHttpChannel runs one list at a time on one IHttpChannel,
// strictly one request after the other, switching between HTTPS and HTTP and
// retrying on its SRetrySchedule. Everything runs on the loop thread; every
// send is a delayed-executor task, never a call from inside a reply handler.

#include "foundation/http/IHttpChannel.h"
#include "foundation/http/ReplyHandler.h"
#include "foundation/util/LivenessToken.h"

#include <curl/curl.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <deque>
#include <memory>
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

struct SDeviceAddress;

namespace ipcam
{

class IChannelObserver;
class IDelayedExecution;
class IPutData;
struct SPostHeadersAndBody;
class CDeviceHttpChannel;

// Result of an error hook: 0 means the hook decided through its retry
// argument; anything else leaves the decision to the request's skipOnError.
typedef int OverrideResult;

typedef boost::function<OverrideResult(bool& retry, unsigned short code, const char* body, unsigned len)>
    RequestErrorHook;

struct SQueuedRequest
{
    std::string url;       // below the camera's base URL, no leading '/'
    int skipOnError;       // 0: a failure restarts the list; else: drop the request
    HttpSetupFunction setup;
    ReplyHandler result;
    RequestErrorHook error;
    boost::shared_ptr<void> body; // kept alive while queued
};

// The channel's copy of the request being sent.
struct SCurrentRequest
{
    std::string url;
    HttpSetupFunction setup;
    ReplyHandler result;
    boost::function<bool(unsigned short, const char*, unsigned)> error;

    void Clear()
    {
        url.clear();
        setup.clear();
        result.clear();
        error.clear();
    }
};

// Per-request time-outs and the retry steps: (threshold: seconds the request
// has been failing, retry interval in seconds).
struct SRetrySchedule
{
    typedef std::vector<std::pair<unsigned, unsigned>> Steps;

    SRetrySchedule(const boost::function<int()>& intervalSource, uint32_t connectTimeoutSeconds,
                   uint32_t requestTimeoutSeconds, const Steps& steps);
    // 13 s, 60 s and the default steps.
    explicit SRetrySchedule(const boost::function<int()>& intervalSource);

    // Delay before the next attempt, in nanoseconds. May raise the steps'
    // intervals to the base interval (configured steps only).
    int64_t NextDelay(int64_t now, int64_t firstAttempt, int64_t lastAttempt);

    static const Steps& DefaultSteps();

    boost::function<int()> intervalSource; // seconds
    uint32_t connectTimeoutSeconds;
    uint32_t requestTimeoutSeconds;
    Steps steps;
};

class CRequestList : public boost::enable_shared_from_this<CRequestList>
{
public:
    typedef boost::function<void(bool ok, int code)> CompletionFunction;

    explicit CRequestList(const CompletionFunction& completion);
    ~CRequestList();

    CRequestList(const CRequestList&) = delete;
    CRequestList& operator=(const CRequestList&) = delete;

    // placement 0 and 2: the request is the next one sent after the current
    // exchange; any other value appends.
    void Enqueue(const char* url, int skipOnError, const HttpSetupFunction& setup,
                 const ReplyHandler& result, int placement, const RequestErrorHook& error,
                 const boost::shared_ptr<void>& body);
    void QueueGet(const char* url, int skipOnError, const ReplyHandler& result, int placement,
                  const RequestErrorHook& error = RequestErrorHook());
    void QueuePut(const char* url, const boost::shared_ptr<IPutData>& data, int skipOnError,
                  const ReplyHandler& result, int placement);
    void QueueDelete(const char* url, int skipOnError, const ReplyHandler& result, int placement);
    void QueuePost(const char* url, int skipOnError, const ReplyHandler& result, int placement,
                   const boost::shared_ptr<SPostHeadersAndBody>& post,
                   const RequestErrorHook& error = RequestErrorHook());

    bool HasPending() const { return m_cursor < m_requests.size(); }
    size_t Size() const { return m_requests.size(); }
    uint32_t Cursor() const { return m_cursor; }

    // Channel side.
    void GetCurrent(SCurrentRequest& out);
    bool OnResult(const char* data, unsigned len);
    bool OnError(unsigned short code, const char* body, unsigned len);
    void Complete(bool ok);
    // Schedules Complete(true) at 0 ms unless it is pending.
    void ScheduleComplete(IDelayedExecution& executor);

private:
    friend class CDeviceHttpChannel;

    CDeviceHttpChannel* m_channel;
    CompletionFunction m_completion;
    std::deque<SQueuedRequest> m_requests;
    uint32_t m_cursor;
    bool m_taken;
    int m_completionTaskId;
    IDelayedExecution* m_completionExecutor;
    CLivenessToken m_alive;
};

class CDeviceHttpChannel
{
public:
    CDeviceHttpChannel(const SDeviceAddress& address, const SRetrySchedule& schedule, IHttpChannel* http,
                       IDelayedExecution* executor, IChannelObserver* observer);
    ~CDeviceHttpChannel();

    CDeviceHttpChannel(const CDeviceHttpChannel&) = delete;
    CDeviceHttpChannel& operator=(const CDeviceHttpChannel&) = delete;

    // 0 started; 1 busy; 2 a send or retry is pending; 3 the attached list
    // still has unsent requests; 4 the given list has nothing to send.
    int Execute(const boost::shared_ptr<CRequestList>& list);

    void ScheduleReset();
    void Reset();
    void Stop();

    // Base URL: scheme, host, ":port" (unless HttpConfig 2 or port 0), "/".
    std::string BaseUrl() const;

    bool IsBusy() const { return m_busy != 0; }
    int Scheme() const { return m_scheme; }
    int ProvenScheme() const { return m_provenScheme; }
    const SRetrySchedule& Schedule() const { return m_schedule; }
    IDelayedExecution& Executor() const { return *m_executor; }

private:
    friend class CRequestList;

    void SetRequestList(const boost::shared_ptr<CRequestList>& list);
    bool SendPending() const { return m_sendTaskId > 0 || m_stalled; }
    void ScheduleSend();
    void SendNext();
    void Send();
    void ScheduleRetry();
    void SwitchSchemeAndRetry();
    // Schedules Send after delayNs; a refusal of the scheduler is logged and
    // the send is tried again from the next loop pass.
    void ScheduleSendTask(int64_t delayNs, const char* what);
    void RetryStalled(int64_t due);
    // The send task could not be scheduled: try again from the next pass.
    void PostStalledRetry(int64_t due);
    bool OnRequestSuccess(const char* data, unsigned len);
    bool OnRequestError(unsigned short code, const char* body, unsigned len);
    // After a request was answered or dropped.
    void Continue();
    // From the list's Complete: true when the list goes on (requests were
    // appended after its last one was handled).
    bool OnListComplete(CRequestList* list);
    void Detach();

    uint8_t m_busy;
    IHttpChannel* m_http;
    IDelayedExecution* m_executor;
    IChannelObserver* m_observer;
    int m_httpConfig;
    std::string m_host;
    uint16_t m_port;
    SRetrySchedule m_schedule;
    int m_scheme;
    int m_provenScheme;
    int64_t m_firstAttempt;
    int64_t m_lastAttempt;
    int m_sendTaskId;
    int m_resetTaskId;
    SCurrentRequest m_current;
    boost::shared_ptr<CRequestList> m_list;

    bool m_stalled;
    int64_t m_stalledDue;
    CLivenessToken m_alive;
};

} // namespace ipcam
