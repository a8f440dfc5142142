// The clock reading a device's streams share in one phase of a loop pass:
// read once per phase, read again in the next (a reading kept longer would
// hold every deadline back), and never lent from one clock to another.

#include "device/PassClock.h"

#include "foundation/util/TimeUtil.h"
#include "live/LiveTestSupport.h"

#include <gtest/gtest.h>

namespace
{

TEST(PassClock, OneReadingPerPhaseAndClock)
{
    livetest::CFakeClock session;
    livetest::CFakeClock other;
    other.mono = 77000000;
    CPassClock pass;
    pass.NewPhase();
    EXPECT_EQ(pass.MonotonicUs(session), 1000000);
    session.Advance(2500);
    EXPECT_EQ(pass.MonotonicUs(session), 1000000) << "the phase's reading";
    EXPECT_EQ(pass.MonotonicUs(other), 77000000) << "another clock is read itself";
    pass.NewPhase();
    EXPECT_EQ(pass.MonotonicUs(session), 1002500) << "a deadline passed since is seen in the next phase";
}

TEST(PassClock, MillisecondsAreThoseOfTheSystemMonotonicClock)
{
    // The streams compare it with times taken by MonotonicMs().
    CPassClock pass;
    pass.NewPhase();
    const uint32_t before = MonotonicMs();
    const uint32_t reading = pass.MonotonicMs();
    const uint32_t after = MonotonicMs();
    EXPECT_LE(static_cast<uint32_t>(reading - before), static_cast<uint32_t>(after - before));
}

} // namespace
