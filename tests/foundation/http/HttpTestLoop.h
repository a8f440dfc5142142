#pragma once
// A small processing loop for the HTTP tests: a request executor posting to
// a manual-clock delayed executor, driven like the manager's loop. libcurl
// runs on real time; every timed task of ours waits for the test to advance
// the clock.

#include "foundation/http/CurlHttpChannel.h"
#include "foundation/http/CurlRequestExecutor.h"
#include "foundation/sched/ManualClockExecutor.h"
#include "foundation/util/DeviceAddress.h"

#include <curl/curl.h>
#include "foundation/util/DescriptorSet.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace httptest
{

inline void GlobalCurlInit()
{
    static const bool done = (curl_global_init(CURL_GLOBAL_ALL), true);
    (void)done;
}

inline SHttpCredentials Credentials(const std::string& user, const std::string& password)
{
    SHttpCredentials c;
    c.username = user;
    c.password = password;
    return c;
}

class HttpTestLoop
{
public:
    HttpTestLoop() : m_requests((GlobalCurlInit(), &m_clock))
    {
        ipcam::SetHttpRequestExecutor(&m_requests);
    }
    ~HttpTestLoop() { ipcam::SetHttpRequestExecutor(nullptr); }

    // One pass: transfers, posted completions, select (up to waitMs), due tasks.
    void Pass(int waitMs = 10)
    {
        m_requests.Perform();
        m_clock.RunPosted();
        CDescriptorSet r, w, e;
        FdZero(&r);
        FdZero(&w);
        FdZero(&e);
        const int maxFd = m_requests.FdSet(&r, &w, &e);
        timeval tv = {0, waitMs * 1000};
        if (maxFd >= 0)
            SelectDescriptors(maxFd + 1, &r, &w, &e, &tv);
        else
            SelectDescriptors(0, nullptr, nullptr, nullptr, &tv);
        m_clock.RunAllDue();
    }

    // Runs passes until done() holds or timeoutMs of real time passed.
    bool RunUntil(const std::function<bool()>& done, int timeoutMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            Pass();
        }
        return true;
    }

    // Runs passes for a while of real time (lets transfers that should not
    // finish show that they do not).
    void RunFor(int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline)
            Pass();
    }

    // Moves our clock on and runs what became due.
    void AdvanceMs(int64_t ms)
    {
        m_clock.AdvanceMs(ms);
        m_clock.RunAllDue();
    }

    // A channel of the given kind that reports refusals on this loop's clock.
    std::unique_ptr<ipcam::CCurlHttpChannel> Channel(const char* kind, const SHttpCredentials& credentials,
                                                     int authMode = 3, const std::string& options = "")
    {
        ipcam::IHttpChannel* raw = ipcam::CreateHttpChannel(kind, credentials, authMode, options);
        std::unique_ptr<ipcam::CCurlHttpChannel> channel(static_cast<ipcam::CCurlHttpChannel*>(raw));
        channel->SetDelayedExecution(&m_clock);
        return channel;
    }

    ipcam::CManualClockExecutor& Clock() { return m_clock; }
    ipcam::CCurlHttpRequestExe& Requests() { return m_requests; }

private:
    ipcam::CManualClockExecutor m_clock;
    ipcam::CCurlHttpRequestExe m_requests;
};

} // namespace httptest
