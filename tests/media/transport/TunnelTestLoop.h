#pragma once
// A processing loop for the tunnel tests, shaped like the manager's: the
// request executor's transfers and posted completions (on a manual-clock
// delayed executor), then one select over libcurl's sockets, a scheduler
// (the loop's own, or a session's) and the tunnel test peer, then the peer,
// the scheduler's step and the due tasks.

#include "foundation/util/DescriptorSet.h"

#include <chrono>
#include <functional>

#include "foundation/http/HttpTestLoop.h"
#include "media/live/UsageEnvironment.h"
#include "media/rtsp/TessalyRtspCommandHandler.h"
#include "media/transport/TunnelTestPeer.h"

namespace tunneltest
{

class CTunnelLoop
{
public:
    CTunnelLoop() : m_requests((httptest::GlobalCurlInit(), &m_clock))
    {
        ipcam::SetHttpRequestExecutor(&m_requests);
        m_scheduler = FdSetTaskScheduler::createNew();
        m_env = BasicUsageEnvironment::createNew(*m_scheduler);
    }
    ~CTunnelLoop()
    {
        m_env->reclaim();
        delete m_scheduler;
        ipcam::SetHttpRequestExecutor(nullptr);
    }
    CTunnelLoop(const CTunnelLoop&) = delete;
    CTunnelLoop& operator=(const CTunnelLoop&) = delete;

    UsageEnvironment& Env() { return *m_env; }
    FdSetTaskScheduler& Scheduler() { return *m_scheduler; }
    ipcam::CManualClockExecutor& Clock() { return m_clock; }

    // One pass; with a session its scheduler takes the place of the loop's.
    void Pass(CTunnelTestPeer& peer, TessalyRtspCommandHandler* session = nullptr, int waitMs = 5)
    {
        CDescriptorSet r, w, e;
        FdZero(&r);
        FdZero(&w);
        FdZero(&e);
        int highest = session != nullptr ? session->FdSet(&r, &w, &e) : m_scheduler->fdset(&r, &w, &e);
        m_requests.Perform();
        m_clock.RunPosted();
        highest = std::max(highest, m_requests.FdSet(&r, &w, &e));
        highest = std::max(highest, peer.FdSet(&r));
        timeval tv{0, waitMs * 1000};
        if (SelectDescriptors(highest + 1, &r, &w, &e, &tv) < 0)
        {
            FdZero(&r);
            FdZero(&w);
            FdZero(&e);
        }
        peer.Process(&r);
        if (session != nullptr)
            session->Perform(&r, &w, &e);
        else
            m_scheduler->perform(&r, &w, &e);
        m_clock.RunAllDue();
    }

    // Passes until done() holds or timeoutMs of real time went by.
    bool RunUntil(CTunnelTestPeer& peer, const std::function<bool()>& done, TessalyRtspCommandHandler* session = nullptr,
                  int timeoutMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            Pass(peer, session);
        }
        return true;
    }
    // Passes for a while of real time (to show that something does not happen).
    void RunFor(CTunnelTestPeer& peer, int ms, TessalyRtspCommandHandler* session = nullptr)
    {
        RunUntil(peer, [] { return false; }, session, ms);
    }

private:
    ipcam::CManualClockExecutor m_clock;
    ipcam::CCurlHttpRequestExe m_requests;
    FdSetTaskScheduler* m_scheduler = nullptr;
    UsageEnvironment* m_env = nullptr;
};

}  // namespace tunneltest
