/*
 * Runs the stream as a cycle: an open task starts the request, the channel's handlers pass header
 * lines and body pieces on, and an end, a silence or a failure that allows a retry schedules the
 * next open. Only one open is meant to be due at a time: m_openTaskId holds a scheduled one,
 * m_openStalled marks one waiting in a posted call, and the handlers check both before scheduling.
 * Arriving lines and pieces push the inactivity timer back. Alongside, a byte budget per loop pass
 * pauses and resumes the transfer. No member is locked, so handlers and tasks must run on the same
 * thread.
 */
#include "foundation/http/MetadataChannel.h"

#include "foundation/http/CurlHttpChannel.h"
#include "foundation/http/IChannelObserver.h"
#include "foundation/sched/DelayedExecutor.h"
#include "foundation/util/DeviceAddress.h"

#include <boost/bind/bind.hpp>

#include <cstring>

namespace ipcam
{

namespace
{

const int64_t kNsPerSecond = 1000000000LL;

} // namespace

// A null executor selects the shared one from GetDelayedExecutor. The scheme is taken as given and
// not derived from the URL, so the caller must keep the two consistent.
CMetadataHttpChannel::CMetadataHttpChannel(const std::string& url, const HttpDataHandler& dataHandler,
                                           const HttpSetupFunction& setupHook, IHttpChannel* http,
                                           IDelayedExecution* executor, IChannelObserver* observer,
                                           int inactivityTimeoutSeconds, int scheme)
    : m_http(http),
      m_executor(executor ? executor : &GetDelayedExecutor()),
      m_observer(observer),
      m_dataHandler(dataHandler),
      m_setupHook(setupHook),
      m_scheme(scheme),
      m_url(url),
      m_inactivityTimeout(inactivityTimeoutSeconds),
      m_requestUrl(url),
      m_openTaskId(-1),
      m_inactivityTaskId(-1),
      m_openStalled(false),
      m_ended(false),
      m_passBytes(0),
      m_passPosted(false),
      m_receivePaused(false)
{
    // Must precede the open: OpenStream arms the timer only if the inactivity task is set.
    SetupInactivity();
    ScheduleFirstOpen("url constructor unable to queue a send request");
}

// Here m_url keeps just the path, so the observer is given the path, while requests use the full
// URL built from the endpoint. The scheme is 2 only when secure is exactly 1, the same test
// BuildStreamUrl makes.
CMetadataHttpChannel::CMetadataHttpChannel(const SHttpEndpoint& endpoint, const std::string& path,
                                           const HttpDataHandler& dataHandler, const HttpSetupFunction& setupHook,
                                           IHttpChannel* http, IDelayedExecution* executor,
                                           IChannelObserver* observer, int inactivityTimeoutSeconds)
    : m_http(http),
      m_executor(executor ? executor : &GetDelayedExecutor()),
      m_observer(observer),
      m_dataHandler(dataHandler),
      m_setupHook(setupHook),
      m_scheme(endpoint.secure == 1 ? 2 : 1),
      m_url(path),
      m_inactivityTimeout(inactivityTimeoutSeconds),
      m_requestUrl(BuildStreamUrl(endpoint, path)),
      m_openTaskId(-1),
      m_inactivityTaskId(-1),
      m_openStalled(false),
      m_ended(false),
      m_passBytes(0),
      m_passPosted(false),
      m_receivePaused(false)
{
    SetupInactivity();
    ScheduleFirstOpen("build url constructor unable to queue a send request");
}

CMetadataHttpChannel::~CMetadataHttpChannel()
{
    // Calls posted by RetryOpen and CountReceived capture this object's bare pointer, so their
    // guard ends before anything else is torn down.
    m_alive.End();
    if (m_openTaskId > 0)
        m_executor->Cancel(m_openTaskId);
    m_openTaskId = -1;
    CancelInactivityTimer();
    // The channel's handlers are bound to this object, so the transfer is cancelled while the
    // members they use still exist. The channel itself is not deleted here.
    if (m_http)
        m_http->Cancel();
    if (m_observer)
        m_observer->OnChannelClosed();
}

std::string CMetadataHttpChannel::BuildStreamUrl(const SHttpEndpoint& endpoint, const std::string& path)
{
    std::string url = endpoint.secure == 1 ? "https://" : "http://";
    url += endpoint.host;
    if (endpoint.port != 0)
    {
        url += ':';
        url += std::to_string(static_cast<unsigned>(endpoint.port));
    }
    url += '/';
    url += path;
    return url;
}

std::string CMetadataHttpChannel::ParseBoundary(const std::vector<std::string>& headerLines)
{
    static const char kKey[] = "boundary=";
    for (const std::string& line : headerLines)
    {
        const size_t at = line.find(kKey);
        if (at == std::string::npos)
            continue;
        // sizeof counts the terminating NUL, so 10 - 1 = 9 characters are skipped. "boundary=abc;
        // x=1" yields "--abc".
        const size_t from = at + sizeof(kKey) - 1;
        size_t to = line.find(';', from);
        if (to == std::string::npos)
            to = line.size();
        return "--" + line.substr(from, to - from);
    }
    return "--boundary";
}

void CMetadataHttpChannel::SetupInactivity()
{
    if (m_inactivityTimeout > 0)
    {
        // A timeout of 4 becomes 10, while 0 or less never gets here and stays as it was given.
        if (m_inactivityTimeout < kMinInactivitySeconds)
            m_inactivityTimeout = kMinInactivitySeconds;
        m_inactivityTask = boost::bind(&CMetadataHttpChannel::OnInactivity, this);
    }
    else
    {
        // An empty task is the mark for "no inactivity check" that OpenStream and
        // ArmInactivityTimer test.
        m_inactivityTask.clear();
    }
}

void CMetadataHttpChannel::Log(const std::string& text)
{
    if (m_observer)
        m_observer->OnChannelLog(text.c_str());
}

void CMetadataHttpChannel::ScheduleFirstOpen(const char* refusalText)
{
    m_openTask = boost::bind(&CMetadataHttpChannel::OpenStream, this);
    m_openTaskId = m_executor->ScheduleNow(m_openTask);
    if (m_openTaskId < 0)
    {
        m_openTaskId = -1;
        Log(refusalText);
        // Set before RetryOpen, whose posted call gives up at once when the flag is down.
        m_openStalled = true;
        RetryOpen(m_executor->Now());
    }
}

void CMetadataHttpChannel::ScheduleOpen(int seconds, const char* refusalText)
{
    m_openTaskId = m_executor->ScheduleAfter(static_cast<int64_t>(seconds) * kNsPerSecond, m_openTask);
    if (m_openTaskId >= 0)
        return;
    m_openTaskId = -1;
    Log(refusalText);
    m_openStalled = true;
    // The due time is absolute, so passes spent waiting for the scheduler do not lengthen the
    // delay.
    RetryOpen(m_executor->Now() + static_cast<int64_t>(seconds) * kNsPerSecond);
}

void CMetadataHttpChannel::RetryOpen(int64_t due)
{
    // Tried again from the next loop pass; the stream never stays closed
    // just because the scheduler was full once.
    m_executor->Post(m_alive.Guard([this, due]() -> bool {
        // OpenStream lowers the flag, so a stream that was opened in the meantime is not opened a
        // second time.
        if (!m_openStalled)
            return false;
        const int64_t now = m_executor->Now();
        if (now >= due)
        {
            m_openStalled = false;
            OpenStream();
            return false;
        }
        // Asks only for the time left: a 15 s delay refused at 100 s is due at 115 s, so a pass at
        // 103 s schedules 12 s. If the scheduler refuses until 115 s, the branch above opens
        // directly.
        m_openTaskId = m_executor->ScheduleAfter(due - now, m_openTask);
        if (m_openTaskId >= 0)
        {
            m_openStalled = false;
            return false;
        }
        m_openTaskId = -1;
        RetryOpen(due);
        return false;
    }));
}

void CMetadataHttpChannel::OpenStream()
{
    Log("attempting to open the metadata stream with the inactivity timeout set to " +
        std::to_string(m_inactivityTask ? m_inactivityTimeout : -1) + " seconds");
    // The task is running now and no longer pending; a stale id would make OnError and OnData skip
    // the next reopen.
    m_openTaskId = -1;
    m_openStalled = false;
    m_ended = false;
    m_passBytes = 0;
    if (m_receivePaused)
    {
        // A pause of the transfer before does not carry over to this one.
        m_receivePaused = false;
        if (m_http)
            m_http->Resume();
    }
    if (m_http)
    {
        // Wiring of the event road: see README, "Roads through the code".
        m_http->StartRequest(
            m_requestUrl, kConnectTimeoutSeconds, 0,
            boost::bind(&CMetadataHttpChannel::SetupTransfer, this, boost::placeholders::_1),
            boost::bind(&CMetadataHttpChannel::OnHeaderLine, this, boost::placeholders::_1, boost::placeholders::_2),
            boost::bind(&CMetadataHttpChannel::OnData, this, boost::placeholders::_1, boost::placeholders::_2),
            boost::bind(&CMetadataHttpChannel::OnError, this, boost::placeholders::_1, boost::placeholders::_2,
                        boost::placeholders::_3));
    }
    // The first check allows 60 s for connecting and the first reply, even if the configured
    // timeout is shorter. The first header line then switches to the configured one.
    ArmInactivityTimer(kFirstCheckSeconds);
}

void CMetadataHttpChannel::SetupTransfer(CURL* handle)
{
    // Makes libcurl open a new connection instead of reusing one from its cache. The caller's hook
    // runs afterwards, so it can override this.
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    if (m_setupHook)
        m_setupHook(handle);
}

void CMetadataHttpChannel::CancelInactivityTimer()
{
    if (m_inactivityTaskId > 0)
        m_executor->Cancel(m_inactivityTaskId);
    m_inactivityTaskId = -1;
}

void CMetadataHttpChannel::ArmInactivityTimer(int seconds)
{
    // Dropping the old check first turns the timer into a deadline that each call moves forward,
    // and keeps two checks from running side by side.
    CancelInactivityTimer();
    if (seconds <= 0 || !m_inactivityTask || m_inactivityTaskId != -1)
        return;
    m_inactivityTaskId = m_executor->ScheduleAfter(static_cast<int64_t>(seconds) * kNsPerSecond, m_inactivityTask);
    if (m_inactivityTaskId <= 0)
    {
        m_inactivityTaskId = -1;
        // Not retried here; the next header line or body piece arms the timer again.
        Log("failed to queue inactivity check");
    }
}

void CMetadataHttpChannel::OnHeaderLine(const char* line, unsigned len)
{
    ArmInactivityTimer(m_inactivityTimeout);
    if (HttpStatusOfLine(line, len) != 0 && m_observer)
        m_observer->OnChannelAlive(m_scheme, m_url);
    // An empty line ends the header block; anything else is collected and returns early.
    if (len >= 2 && !(line[0] == '\r' && line[1] == '\n'))
    {
        // A camera that never ends its header cannot grow the list forever.
        if (m_headerLines.size() < kMaxHeaderLines)
            m_headerLines.push_back(std::string(line, len));
        return;
    }
    std::vector<std::string> lines;
    // Swapping empties the member before the observer runs, so the header block of a following
    // response starts with a fresh list.
    lines.swap(m_headerLines);
    if (m_observer)
        m_observer->OnResponseHeaders(lines, m_url, 0);
}

bool CMetadataHttpChannel::OnData(const char* data, unsigned len)
{
    if (m_http && m_http->IsCompleting())
    {
        // The response ended normally: the camera closed its stream. Reopen
        // it as after a failure, or events would stop silently.
        CancelInactivityTimer();
        m_ended = true;
        Log("metadata stream ended; reopening");
        // Skipped when an open is already scheduled or stalled, so repeated calls at the end lead
        // to one reopen.
        if (m_openTaskId < 0 && !m_openStalled)
            ScheduleOpen(kReopenAfterErrorSeconds, "OnEnd unable to queue a send request");
        // The data handler gets this closing call too, but it neither rearms the timer nor counts
        // against the budget.
        return m_dataHandler(data, len);
    }
    ArmInactivityTimer(m_inactivityTimeout);
    if (m_observer)
        m_observer->OnChannelAlive(m_scheme, m_url);
    CountReceived(len);
    return m_dataHandler(data, len);
}

void CMetadataHttpChannel::CountReceived(unsigned len)
{
    if (!m_passPosted)
    {
        // Posted calls run once per loop pass, after the transfers have
        // been advanced: the pass ends there.
        m_passPosted = true;
        m_executor->Post(m_alive.Guard([this]() -> bool {
            EndPass();
            return false;
        }));
    }
    // With pieces of 16384 bytes, the sums 16384, 32768 and 49152 still leave room for another
    // piece within 65536. The fourth piece brings the sum to 65536 and causes the pause.
    m_passBytes += len;
    // Paused as soon as one more piece might not fit: the piece libcurl
    // keeps while paused is handed over by the resume in EndPass, which runs
    // in this same loop pass, so the pass's share is the budget plus that
    // one piece at most.
    if (m_passBytes + CURL_MAX_WRITE_SIZE > kBytesPerPass && !m_receivePaused && m_http)
    {
        // The piece at hand is taken; libcurl keeps the rest until EndPass.
        m_receivePaused = true;
        m_http->PauseReceive();
    }
}

void CMetadataHttpChannel::EndPass()
{
    m_passPosted = false;
    m_passBytes = 0;
    if (!m_receivePaused)
        return;
    // Lowered before Resume because Resume may call OnData at once, which can post a new EndPass
    // and pause again; lowering it afterwards would wipe out that new pause.
    m_receivePaused = false;
    // May hand over what libcurl kept at once; that counts for the next pass.
    if (m_http)
        m_http->Resume();
}

void CMetadataHttpChannel::OnInactivity()
{
    // This check has fired, so its id is forgotten before anything could try to cancel it.
    m_inactivityTaskId = -1;
    if (m_openTaskId >= 0 || m_openStalled)
    {
        Log("OnInactivity send request already pending");
        return;
    }
    Log("closing metadata stream due to inactivity");
    // Silence has no HTTP reply behind it, so the observer gets a status constant of its own and
    // no body.
    if (m_observer)
        m_observer->OnChannelError(m_scheme, m_url, true, kHttpStatusStreamInactive, nullptr, 0);
    if (m_http)
        m_http->Cancel();
    ScheduleOpen(kReopenAfterInactivitySeconds, "OnInactivity unable to queue a send request");
}

bool CMetadataHttpChannel::OnError(unsigned short code, const char* body, unsigned len)
{
    CancelInactivityTimer();
    // Codes 401 and 490 schedule no further open; every other code leads to one after 15 s.
    const bool willRetry = code != 401 && code != 490;
    if (m_observer)
        m_observer->OnChannelError(m_scheme, m_url, willRetry, code, body, len);
    if (willRetry && m_openTaskId < 0 && !m_openStalled)
        ScheduleOpen(kReopenAfterErrorSeconds, "OnError unable to queue a send request");
    return false;
}

} // namespace ipcam
