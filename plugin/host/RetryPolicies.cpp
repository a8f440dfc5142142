/*
 * Decides when a lost connection may be tried again, and tracks the activity of one socket to feed
 * that decision. BeginOpen stamps an attempt on the policy, OnData records traffic, and OnClose
 * wipes the policy's history only if data has flowed, so a connection that worked starts a fresh
 * series while a fruitless one keeps its history. ShouldRetry sets the interval before it asks
 * Check. A stored time of 0 means none.
 */
#include "plugin/host/RetryPolicies.h"

#include "foundation/util/TimeUtil.h"

#include <atomic>
#include <cstdio>

namespace qvServerShared
{

namespace
{
std::atomic<RetryClockFunction> g_clock{nullptr};

// Seconds times 1000 without wrapping: a huge maximum means "very long".
uint32_t SecondsToMs(uint32_t seconds)
{
    // 4294967 s is the largest value whose product still fits in 32 bits; from 4294968 s on the
    // result is UINT32_MAX.
    return seconds > UINT32_MAX / 1000u ? UINT32_MAX : seconds * 1000u;
}
} // namespace

void SetRetryClock(RetryClockFunction clock)
{
    g_clock.store(clock);
}

uint32_t RetryNow()
{
    // Loaded once, so the null test and the call use the same pointer even if SetRetryClock runs
    // in between.
    RetryClockFunction clock = g_clock.load();
    return clock ? clock() : MonotonicMs();
}

RetryAction::RetryAction(uint32_t interval, uint32_t timeout)
    : m_firstAttempt(0), m_lastAttempt(0), m_interval(interval), m_timeout(timeout), m_currentDelay(0)
{
}

RetryAction::~RetryAction() = default;

int RetryAction::Check()
{
    return MonotonicMsElapsedAt(RetryNow(), m_firstAttempt, m_timeout) ? RetryGiveUp : RetryContinue;
}

void RetryAction::MarkAttempt()
{
    const uint32_t now = RetryNow();
    // Later attempts leave the start of the series alone, because the time-out and the back-off
    // steps are measured from it.
    if (m_firstAttempt == 0)
        m_firstAttempt = now;
    m_lastAttempt = now;
}

// Unlike Clear, this sets the start of the series before any attempt is made.
uint32_t RetryAction::Restart()
{
    const uint32_t now = RetryNow();
    m_lastAttempt = 0;
    m_firstAttempt = now;
    return now;
}

void RetryAction::Clear()
{
    m_firstAttempt = 0;
    m_lastAttempt = 0;
}

void RetryAction::SetInterval(const uint32_t& ms)
{
    m_interval = ms;
}

void RetryAction::GetTimes(uint32_t& first, uint32_t& last, uint32_t& currentDelay) const
{
    first = m_firstAttempt;
    last = m_lastAttempt;
    currentDelay = m_currentDelay;
}

int PeriodicRetry::Check()
{
    // Giving up takes precedence over an attempt that is due.
    const int base = RetryAction::Check();
    if (base != RetryContinue)
        return base;
    return MonotonicMsElapsedAt(RetryNow(), m_lastAttempt, m_interval) ? RetryReady : RetryNotYet;
}

int BackOffRetry::Check()
{
    if (m_lastAttempt == 0)
        return RetryReady; // the first attempt is always due
    const uint32_t now = RetryNow();
    const uint32_t sinceFirst = now - m_firstAttempt;
    uint32_t delay = m_interval;
    // With an interval of 120000 the delay is 15000 at 10 s into the series, 60000 at 10 minutes
    // and 120000 after an hour. An interval of 30000 goes from 15000 straight to 30000 after five
    // minutes, and one of 15000 or less is used as it is.
    if (m_interval > 15000u)
    {
        if (sinceFirst < 300000u)
            delay = 15000u;
        else if (m_interval > 60000u && sinceFirst < 3600000u)
            delay = 60000u;
    }
    m_currentDelay = delay;
    return MonotonicMsElapsedAt(now, m_lastAttempt, delay) ? RetryReady : RetryNotYet;
}

PeriodicRetry* CreatePeriodicRetry(uint32_t interval, uint32_t timeout)
{
    return new PeriodicRetry(interval, timeout);
}

BackOffRetry* CreateBackOffRetry()
{
    return new BackOffRetry();
}

SocketMonitor::SocketMonitor(RetryAction* retry, const char* name, bool verbose)
    : m_openTime(0), m_lastData(0), m_retry(retry), m_dataSeen(false), m_closed(false), m_verbose(verbose),
      m_name(name)
{
}

void SocketMonitor::Trace(const std::string& text) const
{
    if (!m_verbose)
        return;
    std::printf("Socket[%s]%s\n", m_name ? m_name : "", text.c_str());
    std::fflush(stdout);
}

std::string SocketMonitor::BeginOpen()
{
    m_openTime = RetryNow();
    uint32_t first = 0, last = 0, delay = 0;
    if (m_retry)
    {
        // Marked before the times are read, so the first attempt of a series reports 0 and one
        // made 45 s later reports 45.
        m_retry->MarkAttempt();
        m_retry->GetTimes(first, last, delay);
    }
    m_lastData = 0;
    m_closed = false;
    return std::string("Socket[") + (m_name ? m_name : "") + "] Attempting open at " +
           std::to_string((last - first) / 1000u);
}

void SocketMonitor::OnData()
{
    m_lastData = RetryNow();
    m_dataSeen = true;
}

void SocketMonitor::OnClose()
{
    // Without data the attempt times stay, and m_closed keeps a repeated close from being traced
    // again.
    if (m_dataSeen)
        Reset();
    else if (!m_closed)
        Trace(" CLOSING with NO DATA TRANSFER");
    m_closed = true;
}

void SocketMonitor::Reset()
{
    m_openTime = 0;
    m_lastData = 0;
    m_dataSeen = false;
    m_closed = true;
    if (m_retry)
        m_retry->Clear();
}

bool SocketMonitor::ShouldRetry(uint32_t maxSeconds)
{
    if (m_retry == nullptr)
        return false;
    m_retry->SetInterval(SecondsToMs(maxSeconds));
    // RetryNotYet and RetryGiveUp both come out as false.
    const bool ready = m_retry->Check() == RetryReady;
    if (m_verbose)
    {
        uint32_t first = 0, last = 0, delay = 0;
        // Read after Check, since BackOffRetry picks its delay there.
        m_retry->GetTimes(first, last, delay);
        if (last == 0)
        {
            Trace(" retry = READY - FIRST ATTEMPT");
        }
        else
        {
            const uint32_t now = RetryNow();
            Trace(std::string(" retry = ") + (ready ? "READY" : "NOT YET") + ", time is " +
                  std::to_string((now - last) / 1000u) + " of " + std::to_string(delay / 1000u) + ", Started " +
                  std::to_string((now - first) / 1000u) + " ago, Max = " + std::to_string(maxSeconds));
        }
    }
    return ready;
}

bool SocketMonitor::IsActive(uint32_t seconds)
{
    // Until data arrives the open time counts, so a connection that never delivers can also become
    // inactive.
    const uint32_t since = m_lastData != 0 ? m_lastData : m_openTime;
    if (!MonotonicMsElapsedAt(RetryNow(), since, SecondsToMs(seconds)))
        return true;
    if (m_verbose)
        Trace(" has detected INACTIVITY after " + std::to_string(seconds) + " S " +
              (m_dataSeen ? "" : "(no data transferred)"));
    return false;
}

} // namespace qvServerShared
