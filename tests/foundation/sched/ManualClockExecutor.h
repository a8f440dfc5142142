#pragma once
// A delayed executor whose clock the test drives. Usable by any test program
// (include "foundation/sched/ManualClockExecutor.h" through c3_testsupport).

#include "foundation/sched/DelayedExecutor.h"

#include <cstdint>

namespace ipcam
{

class CManualClockExecutor : public CDelayedExecutor
{
public:
    explicit CManualClockExecutor(int64_t startNs = 1000000000) : m_now(startNs) {}

    int64_t Now() const override { return m_now; }

    void SetNow(int64_t ns) { m_now = ns; }
    void AdvanceMs(int64_t ms) { m_now += ms * 1000000; }
    void AdvanceNs(int64_t ns) { m_now += ns; }

private:
    int64_t m_now;
};

} // namespace ipcam
