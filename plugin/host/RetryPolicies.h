#pragma once
// Reconnect policies: when is the next connection attempt due? All times are
// 32-bit MonotonicMs readings; the arithmetic on them is unsigned 32-bit and
// stays right across one wrap of the counter.

#include <cstdint>
#include <string>

namespace qvServerShared
{

// Results of RetryAction::Check.
enum ERetryCheck
{
    RetryContinue = 0, // base policy: time-out still ahead
    RetryReady = 1,    // attempt now
    RetryNotYet = 2,
    RetryGiveUp = 3
};

// The clock the policies and the socket monitor read; MonotonicMs unless a
// test installs its own. nullptr restores MonotonicMs.
typedef uint32_t (*RetryClockFunction)();
void SetRetryClock(RetryClockFunction clock);
uint32_t RetryNow();

class RetryAction
{
public:
    RetryAction(uint32_t interval, uint32_t timeout);
    // RetryGiveUp once `timeout` ms have passed since the first attempt,
    // else RetryContinue.
    virtual int Check();
    virtual ~RetryAction();

    // firstAttempt = now when there is none yet; lastAttempt = now.
    void MarkAttempt();
    // Starts a new series: lastAttempt = 0, firstAttempt = now; returns now.
    uint32_t Restart();
    // Forgets every attempt.
    void Clear();
    void SetInterval(const uint32_t& ms);
    void GetTimes(uint32_t& first, uint32_t& last, uint32_t& currentDelay) const;

protected:
    uint32_t m_firstAttempt; // 0 when none
    uint32_t m_lastAttempt;  // 0 when none
    uint32_t m_interval;
    uint32_t m_timeout;
    uint32_t m_currentDelay; // chosen by BackOffRetry at its last check
};

// Attempts every `interval` ms until the base time-out gives up.
class PeriodicRetry : public RetryAction
{
public:
    PeriodicRetry(uint32_t interval, uint32_t timeout) : RetryAction(interval, timeout) {}
    int Check() override;
};

// Never gives up; waits at most 15 s between attempts during the first five
// minutes of a series, at most 60 s until the first hour is over, and the
// full interval after that.
class BackOffRetry : public RetryAction
{
public:
    BackOffRetry() : RetryAction(0, 0) {}
    int Check() override;
};

// The caller owns the returned policy.
PeriodicRetry* CreatePeriodicRetry(uint32_t interval, uint32_t timeout);
BackOffRetry* CreateBackOffRetry();

// Combines a retry policy with activity tracking of one socket. With
// verbose set, trace lines ("Socket[name] ...") go to standard output.
class SocketMonitor
{
public:
    // retry is owned elsewhere and must outlive the monitor.
    SocketMonitor(RetryAction* retry, const char* name, bool verbose = false);

    // Marks an open attempt; returns "Socket[name] Attempting open at N"
    // (N: whole seconds since the first attempt of the series).
    std::string BeginOpen();
    void OnData();
    void OnClose();
    // Sets the policy's interval to maxSeconds and asks it; true when ready.
    bool ShouldRetry(uint32_t maxSeconds);
    // True while fewer than `seconds` have passed since data last moved
    // (or since the open attempt when none has).
    bool IsActive(uint32_t seconds);
    void Reset();

    bool DataSeen() const { return m_dataSeen; }
    bool Closed() const { return m_closed; }

private:
    void Trace(const std::string& text) const;

    uint32_t m_openTime;
    uint32_t m_lastData;
    RetryAction* m_retry;
    bool m_dataSeen;
    bool m_closed;
    bool m_verbose;
    const char* m_name;
};

} // namespace qvServerShared
