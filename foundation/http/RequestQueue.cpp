/*
 * Drives a list of HTTP requests through one device connection. Execute attaches a list, copies
 * the request at its cursor and schedules Send; the transport's callbacks pass through
 * OnRequestSuccess or OnRequestError to the list, which moves its cursor, and then on to Continue
 * or a retry. Once the cursor reaches the end, a completion task asks the channel whether requests
 * were appended meanwhile; if not, the list is detached before its completion function runs. The
 * channel shares ownership of the list, while the list points back with a raw pointer that has to
 * be nulled on detaching.
 */
#include "foundation/http/RequestQueue.h"

#include "foundation/http/CurlHttpChannel.h"
#include "foundation/http/IChannelObserver.h"
#include "foundation/http/RequestBody.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/DeviceAddress.h"
#include "foundation/util/Log.h"

#include <boost/bind/bind.hpp>

#include <cstring>

namespace ipcam
{

namespace
{

const int64_t kNsPerSecond = 1000000000LL;

int SchemeOfUrl(const std::string& url, int fallback)
{
    if (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0)
        return 2;
    if (url.compare(0, 7, "http://") == 0 || url.compare(0, 7, "HTTP://") == 0)
        return 1;
    return fallback;
}

// Without a source the interval is 300 s; a negative value counts as 0.
int64_t SourceSeconds(const boost::function<int()>& source)
{
    const int value = source ? source() : 300;
    return value < 0 ? 0 : value;
}

} // namespace

// ---------------------------------------------------------------------------
// SRetrySchedule

const SRetrySchedule::Steps& SRetrySchedule::DefaultSteps()
{
    // Failing for under 300 s: at most 15 s between attempts; under 3300 s: at most 30 s; after
    // that the source's interval applies alone.
    static const Steps steps = {{300u, 15u}, {3300u, 30u}};
    return steps;
}

SRetrySchedule::SRetrySchedule(const boost::function<int()>& source, uint32_t connectTimeout,
                               uint32_t requestTimeout, const Steps& givenSteps)
    : intervalSource(source),
      connectTimeoutSeconds(connectTimeout),
      requestTimeoutSeconds(requestTimeout),
      steps(givenSteps)
{
}

SRetrySchedule::SRetrySchedule(const boost::function<int()>& source)
    : intervalSource(source), connectTimeoutSeconds(13), requestTimeoutSeconds(60), steps(DefaultSteps())
{
}

// The interval runs from the start of the last attempt, so time spent in that attempt counts: with
// a 15 s interval and an attempt that took 13 s, the delay is 2 s.
int64_t SRetrySchedule::NextDelay(int64_t now, int64_t firstAttempt, int64_t lastAttempt)
{
    const int64_t elapsed = now - firstAttempt;
    const int64_t sinceLast = now - lastAttempt;
    int64_t interval = 0;
    // Compared by value, so configured steps equal to the defaults take this branch too.
    if (steps == DefaultSteps())
    {
        interval = SourceSeconds(intervalSource);
        for (const auto& step : steps)
        {
            if (static_cast<int64_t>(step.first) * kNsPerSecond > elapsed && step.second != 0)
            {
                // A default step can only shorten the source's interval. After 400 s of failure
                // the 300 s step is passed and the 3300 s one applies: a source of 300 gives 30, a
                // source of 10 stays 10.
                interval = std::min<int64_t>(step.second, interval);
                break;
            }
        }
    }
    else
    {
        int64_t base = SourceSeconds(intervalSource);
        if (base < 10)
            base = 10;
        // With no steps the full base is returned; the time since the last attempt is not deducted
        // here.
        if (steps.empty())
            return base * kNsPerSecond;
        // The raise is stored in the steps, so it lasts: if the source later returns less, the
        // steps keep the higher interval.
        for (auto& step : steps)
        {
            if (static_cast<int64_t>(step.second) < base)
                step.second = static_cast<unsigned>(base);
        }
        interval = base;
        for (const auto& step : steps)
        {
            // A threshold of 0 matches whatever the elapsed time, which makes it an open-ended
            // step; steps after it are not reached.
            if (step.first == 0 || static_cast<int64_t>(step.first) * kNsPerSecond > elapsed)
            {
                interval = step.second != 0 ? step.second : base;
                break;
            }
        }
    }
    const int64_t delay = interval * kNsPerSecond - sinceLast;
    return delay < 0 ? 0 : delay;
}

// ---------------------------------------------------------------------------
// CRequestList

CRequestList::CRequestList(const CompletionFunction& completion)
    : m_channel(nullptr),
      m_completion(completion),
      m_cursor(0),
      m_taken(false),
      m_completionTaskId(-1),
      m_completionExecutor(nullptr)
{
}

CRequestList::~CRequestList()
{
    // A pending completion task holds the list, so none is pending here.
}

void CRequestList::Enqueue(const char* url, int skipOnError, const HttpSetupFunction& setup,
                           const ReplyHandler& result, int placement, const RequestErrorHook& error,
                           const boost::shared_ptr<void>& body)
{
    SQueuedRequest request;
    request.url = url ? url : "";
    request.skipOnError = skipOnError;
    request.setup = setup;
    request.result = result;
    request.error = error;
    request.body = body;

    size_t at = m_requests.size();
    // With the cursor at 1 and that request taken, the new one goes to index 2. From a result
    // handler the cursor has already moved to 2 and nothing is taken, so it is index 2 again. Two
    // requests placed this way in a row are sent in reverse order, the later one first.
    if (placement == 0 || placement == 2)
    {
        // The next request sent: at the cursor, or right after the request at
        // the cursor while the channel holds it. (Placing a request before the
        // cursor would leave it unsent.)
        at = m_taken ? m_cursor + 1u : m_cursor;
        if (at > m_requests.size())
            at = m_requests.size();
    }
    m_requests.insert(m_requests.begin() + static_cast<std::ptrdiff_t>(at), request);
    if (at < m_cursor || (at == m_cursor && m_taken))
        ++m_cursor;
}

void CRequestList::QueueGet(const char* url, int skipOnError, const ReplyHandler& result, int placement,
                            const RequestErrorHook& error)
{
    Enqueue(url, skipOnError, &SetupGetRequest, result, placement, error, boost::shared_ptr<void>());
}

void CRequestList::QueuePut(const char* url, const boost::shared_ptr<IPutData>& data, int skipOnError,
                            const ReplyHandler& result, int placement)
{
    // The bound setup function holds a reference to the data, so the data lives as long as the
    // queued request or a copy of its setup.
    HttpSetupFunction setup = boost::bind(&SetupPutRequest, boost::placeholders::_1, data);
    Enqueue(url, skipOnError, setup, result, placement, RequestErrorHook(), boost::shared_ptr<void>());
}

void CRequestList::QueueDelete(const char* url, int skipOnError, const ReplyHandler& result,
                               int placement)
{
    Enqueue(url, skipOnError, &SetupDeleteRequest, result, placement, RequestErrorHook(),
            boost::shared_ptr<void>());
}

void CRequestList::QueuePost(const char* url, int skipOnError, const ReplyHandler& result, int placement,
                             const boost::shared_ptr<SPostHeadersAndBody>& post, const RequestErrorHook& error)
{
    HttpSetupFunction setup = boost::bind(&SetupPostRequest, boost::placeholders::_1, post);
    Enqueue(url, skipOnError, setup, result, placement, error, post);
}

// Needs a pending request: at() throws when the cursor is at the end. Marking the request as taken
// makes Enqueue insert behind it rather than in front.
void CRequestList::GetCurrent(SCurrentRequest& out)
{
    const SQueuedRequest& request = m_requests.at(m_cursor);
    m_taken = true;
    boost::shared_ptr<CRequestList> self = shared_from_this();
    out.url = request.url;
    out.setup = request.setup;
    // The channel gets the list's own methods instead of the caller's handlers, so the cursor
    // moves together with the reply. Binding self keeps the list alive while the copy exists.
    out.result = boost::bind(&CRequestList::OnResult, self, boost::placeholders::_1, boost::placeholders::_2);
    out.error = boost::bind(&CRequestList::OnError, self, boost::placeholders::_1, boost::placeholders::_2,
                            boost::placeholders::_3);
}

bool CRequestList::OnResult(const char* data, unsigned len)
{
    // Copied: the result function may queue requests into this list.
    const ReplyHandler result = m_requests.at(m_cursor).result;
    // Advanced before the handler runs: requests it places next land at the new cursor, and if it
    // throws, this request still counts as done.
    ++m_cursor;
    m_taken = false;
    return result ? result(data, len) : false;
}

// Returns true when the channel is to send again, from wherever the cursor then stands, and false
// when the request was dropped.
bool CRequestList::OnError(unsigned short code, const char* body, unsigned len)
{
    const SQueuedRequest& request = m_requests.at(m_cursor);
    // Hook and flag are copied out first, since the hook may queue requests and an insertion
    // invalidates references into the deque.
    const RequestErrorHook hook = request.error;
    const int skipOnError = request.skipOnError;
    if (hook)
    {
        bool retry = true;
        if (hook(retry, code, body, len) == 0)
        {
            // The cursor stays put and the request stays taken, so the same request is sent again.
            if (retry)
                return true;
            ++m_cursor;
            m_taken = false;
            return false;
        }
    }
    if (skipOnError == 0)
    {
        // The whole list starts over: a failure at index 2 means that requests 0 and 1 are sent
        // once more.
        m_cursor = 0;
        m_taken = false;
        return true;
    }
    ++m_cursor;
    m_taken = false;
    return false;
}

void CRequestList::ScheduleComplete(IDelayedExecution& executor)
{
    if (m_completionTaskId >= 1)
        return;
    // The task owns a reference, so the list survives until Complete has run even if its other
    // owners let go.
    boost::shared_ptr<CRequestList> self = shared_from_this();
    m_completionExecutor = &executor;
    m_completionTaskId = executor.ScheduleAfterMs(0, boost::bind(&CRequestList::Complete, self, true));
    if (m_completionTaskId >= 1)
        return;
    m_completionTaskId = -1;
    LogMessage(LogWarning, "Request list: the scheduler refused its completion; completing on the next pass.");
    executor.Post([self]() -> bool {
        self->Complete(true);
        return false;
    });
}

void CRequestList::Complete(bool ok)
{
    // Cleared first, because a list that goes on needs to schedule another completion at its new
    // end.
    m_completionTaskId = -1;
    if (m_channel)
    {
        CDeviceHttpChannel* channel = m_channel;
        // When the channel goes on with appended requests, the completion function is held back.
        // Otherwise the channel is already detached and no longer busy, so the function may start
        // another list on it. Code 0 reports a list finished on its channel, -1 one without a
        // channel.
        if (channel->OnListComplete(this))
            return;
        if (m_completion)
            m_completion(ok, 0);
        return;
    }
    if (m_completion)
        m_completion(ok, -1);
}

// ---------------------------------------------------------------------------
// CDeviceHttpChannel

CDeviceHttpChannel::CDeviceHttpChannel(const SDeviceAddress& address, const SRetrySchedule& schedule,
                                       IHttpChannel* http, IDelayedExecution* executor,
                                       IChannelObserver* observer)
    : m_busy(0),
      m_http(http),
      m_executor(executor ? executor : &GetDelayedExecutor()),
      m_observer(observer),
      m_httpConfig(address.httpConfig),
      m_host(address.host),
      m_port(address.port),
      m_schedule(schedule),
      m_scheme(address.httpConfig == 1 ? 1 : 2),
      m_provenScheme(0),
      m_firstAttempt(0),
      m_lastAttempt(0),
      m_sendTaskId(-1),
      m_resetTaskId(-1),
      m_stalled(false),
      m_stalledDue(0)
{
}

CDeviceHttpChannel::~CDeviceHttpChannel()
{
    // Posted retries have no task id to cancel; they are guarded by this token instead, so it ends
    // before anything else is torn down.
    m_alive.End();
    // A pending completion task can outlive the channel; with the pointer nulled, Complete no
    // longer calls back into it.
    if (m_list)
        m_list->m_channel = nullptr;
    if (m_busy && m_http)
        m_http->Cancel();
    // Scheduled tasks are bound to a plain this and must not outlive the object.
    if (m_sendTaskId > 0)
        m_executor->Cancel(m_sendTaskId);
    if (m_resetTaskId > 0)
        m_executor->Cancel(m_resetTaskId);
    m_list.reset();
}

std::string CDeviceHttpChannel::BaseUrl() const
{
    std::string url = m_scheme == 1 ? "http://" : "https://";
    url += m_host;
    // Under config 2 the scheme can change between attempts, and the URL relies on the default
    // port of whichever scheme is in use.
    if (m_httpConfig != 2 && m_port != 0)
    {
        url += ':';
        url += std::to_string(static_cast<unsigned>(m_port));
    }
    url += '/';
    return url;
}

int CDeviceHttpChannel::Execute(const boost::shared_ptr<CRequestList>& list)
{
    if (m_busy)
    {
        // A call on a busy channel also gives a refused send another chance; the given list is
        // still turned away.
        if (m_stalled)
            RetryStalled(m_stalledDue);
        return 1;
    }
    if (SendPending())
        return 2;
    if (m_list && m_list->HasPending())
        return 3;
    if (!list || !list->HasPending())
        return 4;
    SetRequestList(list);
    return 0;
}

void CDeviceHttpChannel::SetRequestList(const boost::shared_ptr<CRequestList>& list)
{
    m_current.Clear();
    if (m_list)
        m_list->m_channel = nullptr;
    m_list = list;
    if (!m_list)
        return;
    m_busy = 1;
    m_list->m_channel = this;
    // A list stopped halfway starts again from its first request. One sent to its end does not get
    // here, as Execute answers 4.
    m_list->m_cursor = 0;
    m_list->m_taken = false;
    m_list->GetCurrent(m_current);
    ScheduleSend();
}

void CDeviceHttpChannel::ScheduleSend()
{
    if (SendPending())
        return;
    // Starts the failure clock that NextDelay measures against. Retries leave m_firstAttempt
    // alone, so their steps keep advancing until a new request is sent.
    m_firstAttempt = m_executor->Now();
    m_lastAttempt = m_firstAttempt;
    ScheduleSendTask(0, "send");
}

void CDeviceHttpChannel::SendNext()
{
    m_list->GetCurrent(m_current);
    ScheduleSend();
}

void CDeviceHttpChannel::ScheduleSendTask(int64_t delayNs, const char* what)
{
    m_sendTaskId = m_executor->ScheduleAfter(delayNs, boost::bind(&CDeviceHttpChannel::Send, this));
    if (m_sendTaskId > 0)
        return;
    // Scheduler full: never stop silently.
    LogMessage(LogWarning, "%s: The scheduler refused the request %s of %s; trying again.", m_host.c_str(), what,
               m_current.url.c_str());
    PostStalledRetry(m_executor->Now() + delayNs);
}

void CDeviceHttpChannel::PostStalledRetry(int64_t due)
{
    m_sendTaskId = -1;
    m_stalled = true;
    // The due time is absolute, so repeated refusals do not lengthen the wait.
    m_stalledDue = due;
    m_executor->Post(m_alive.Guard([this, due]() -> bool {
        RetryStalled(due);
        return false;
    }));
}

void CDeviceHttpChannel::RetryStalled(int64_t due)
{
    // Both the posted call and Execute lead here. If one has already got the send going, the flag
    // is down and the other does nothing.
    if (!m_stalled)
        return;
    m_stalled = false;
    const int64_t now = m_executor->Now();
    if (now >= due)
    {
        Send();
        return;
    }
    // Only the rest of the delay is scheduled: 3 s into a 15 s wait, that is 12 s.
    m_sendTaskId = m_executor->ScheduleAfter(due - now, boost::bind(&CDeviceHttpChannel::Send, this));
    if (m_sendTaskId > 0)
        return;
    PostStalledRetry(due);
}

void CDeviceHttpChannel::Send()
{
    // Must be cleared before the request starts: while a send counts as pending, ScheduleSend and
    // ScheduleRetry return without doing anything.
    m_sendTaskId = -1;
    m_stalled = false;
    m_lastAttempt = m_executor->Now();
    if (!m_http)
        return;
    // Built anew on each send, so a scheme switch takes effect on the next attempt.
    const std::string url = BaseUrl() + m_current.url;
    m_http->StartRequest(url, m_schedule.connectTimeoutSeconds, m_schedule.requestTimeoutSeconds, m_current.setup,
                         HttpHeaderLineHandler(),
                         boost::bind(&CDeviceHttpChannel::OnRequestSuccess, this, boost::placeholders::_1,
                                     boost::placeholders::_2),
                         boost::bind(&CDeviceHttpChannel::OnRequestError, this, boost::placeholders::_1,
                                     boost::placeholders::_2, boost::placeholders::_3));
}

void CDeviceHttpChannel::ScheduleRetry()
{
    if (SendPending())
        return;
    const int64_t delay = m_schedule.NextDelay(m_executor->Now(), m_firstAttempt, m_lastAttempt);
    ScheduleSendTask(delay, "retry");
}

void CDeviceHttpChannel::SwitchSchemeAndRetry()
{
    if (SendPending())
        return;
    // A failure on HTTPS is followed by HTTP at once; a failure on HTTP goes back to HTTPS after
    // the retry delay. The two schemes alternate until a reply proves one.
    if (m_scheme == 2)
    {
        m_scheme = 1;
        ScheduleSendTask(0, "resend on HTTP");
    }
    else
    {
        m_scheme = 2;
        ScheduleRetry();
    }
}

bool CDeviceHttpChannel::OnRequestSuccess(const char* data, unsigned len)
{
    // The scheme that carried the reply: that of the effective URL.
    m_provenScheme = SchemeOfUrl(m_http ? m_http->GetLastEffectiveUrl() : std::string(), m_scheme);
    if (m_observer)
        m_observer->OnChannelAlive(m_provenScheme, m_current.url);
    if (!m_list)
        return false;
    bool result = false;
    // A copy, because Stop called from within the handler clears m_current while the handler is
    // still running.
    const boost::function<bool(const char*, unsigned)> handler = m_current.result;
    try
    {
        result = handler ? handler(data, len) : false;
    }
    catch (...)
    {
        // The reply handler failed; the queue still goes on.
        m_current.Clear();
        Continue();
        throw;
    }
    // Cleared before Continue, since OnListComplete reads an empty URL as no request in progress.
    m_current.Clear();
    Continue();
    return result;
}

bool CDeviceHttpChannel::OnRequestError(unsigned short code, const char* body, unsigned len)
{
    // Until a first reply has proven a scheme, a retriable error under config 2 only switches
    // schemes; the list's hook and skipOnError are not consulted.
    if (m_http && m_http->IsRetriableError(code) && m_httpConfig == 2 && m_provenScheme == 0)
    {
        if (m_observer)
            m_observer->OnChannelError(m_scheme, m_current.url, true, code, body, len);
        SwitchSchemeAndRetry();
        return false;
    }
    if (!m_list)
        return false;
    bool retry = true;
    try
    {
        if (m_current.error)
            retry = m_current.error(code, body, len);
    }
    catch (...)
    {
        // The error hook failed; the request is retried on the schedule.
        m_list->GetCurrent(m_current);
        ScheduleRetry();
        throw;
    }
    // Reported before the current request is reloaded, so the observer sees the URL that failed.
    if (m_observer)
        m_observer->OnChannelError(m_scheme, m_current.url, retry, code, body, len);
    if (retry)
    {
        // Reloaded because the list may have moved its cursor back to 0; the old copy would resend
        // the failed request instead of the first.
        m_list->GetCurrent(m_current);
        ScheduleRetry();
        return false;
    }
    m_current.Clear();
    Continue();
    return false;
}

void CDeviceHttpChannel::Continue()
{
    // The reply handler or error hook may have called Stop, which removes the list.
    if (!m_list)
        return;
    if (m_list->HasPending())
    {
        SendNext();
        return;
    }
    // The list stays attached (busy) until its completion has run, so that a
    // request appended meanwhile is still sent.
    m_list->ScheduleComplete(*m_executor);
}

bool CDeviceHttpChannel::OnListComplete(CRequestList* list)
{
    if (list != m_list.get())
        return false;
    if (list->HasPending() && m_current.url.empty() && !SendPending())
    {
        SendNext();
        return true;
    }
    Detach();
    return false;
}

void CDeviceHttpChannel::Detach()
{
    boost::shared_ptr<CRequestList> list;
    // The local reference holds the list until the state below is reset; if it was the last one,
    // the list is destroyed only on return.
    list.swap(m_list);
    if (list)
        list->m_channel = nullptr;
    m_current.Clear();
    m_busy = 0;
}

void CDeviceHttpChannel::ScheduleReset()
{
    // Several calls before the task runs result in a single reset.
    if (m_resetTaskId > 0)
        return;
    const int id = m_executor->ScheduleAfterMs(0, boost::bind(&CDeviceHttpChannel::Reset, this));
    m_resetTaskId = id > 0 ? id : -1;
}

void CDeviceHttpChannel::Reset()
{
    m_resetTaskId = -1;
    if (m_sendTaskId > 0)
        m_executor->Cancel(m_sendTaskId);
    // With no send marked as pending, the error path below is free to schedule a new one.
    m_sendTaskId = -1;
    m_stalled = false;
    if (m_busy && m_http)
        m_http->Cancel();
    // The aborted request is handled as a failure with code 0, so the usual rules decide between
    // retry and drop.
    OnRequestError(0, nullptr, 0);
}

// Drops the list without calling its completion function. A completion task already scheduled
// still runs, finds no channel and reports -1.
void CDeviceHttpChannel::Stop()
{
    if (m_list)
        m_list->m_channel = nullptr;
    m_list.reset();
    if (m_sendTaskId > 0)
        m_executor->Cancel(m_sendTaskId);
    if (m_resetTaskId > 0)
        m_executor->Cancel(m_resetTaskId);
    m_sendTaskId = -1;
    m_resetTaskId = -1;
    // A posted retry cannot be cancelled by id; with the flag down it returns without sending.
    m_stalled = false;
    m_current.Clear();
    // Tested before m_busy is cleared below, otherwise a running transfer would not be cancelled.
    if (m_busy && m_http)
        m_http->Cancel();
    m_busy = 0;
}

} // namespace ipcam
