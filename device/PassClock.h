#pragma once
// One reading of the monotonic clock per phase of a loop pass, shared by a
// device's streams: each compares its deadlines (the session's next task,
// the data time-out, a late heartbeat) with it instead of reading the clock
// itself. The device starts a new phase at the start of its FdSet, Perform
// and Tick; the first stream that asks in a phase reads the clock. A phase
// is short (one device's part of a pass), so a deadline that passes within
// it is seen in the next pass, as one that passes just after it would be.

#include "media/live/UsageEnvironment.h"

#include <cstdint>

class CPassClock
{
public:
    void NewPhase() { m_clock = nullptr; }
    // clock's MonotonicUs as first read in this phase.
    int64_t MonotonicUs(IClock& clock)
    {
        if (m_clock != &clock)
        {
            m_nowUs = clock.MonotonicUs();
            m_clock = &clock;
        }
        return m_nowUs;
    }
    // The system clock's reading in the milliseconds of MonotonicMs()
    // (foundation/util/TimeUtil.h), which wrap at 32 bits.
    uint32_t MonotonicMs() { return static_cast<uint32_t>(MonotonicUs(SystemClock()) / 1000); }

private:
    IClock* m_clock = nullptr;
    int64_t m_nowUs = 0;
};
