/*
 * Checks the retry policies and the socket monitor built on them against a clock the test moves by
 * hand. The fixture installs a function that returns a global millisecond counter, so advancing
 * that counter is how time passes and no test sleeps. A policy is asked with Check and told of an
 * attempt with MarkAttempt; the answer depends on the time since earlier attempts. The monitor
 * wraps a policy it is given by pointer, takes its limits in seconds, and also tracks opening,
 * data and closing of a connection.
 */
#include "plugin/host/RetryPolicies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace qvServerShared;

namespace
{

uint32_t g_now = 0;
uint32_t TestClock()
{
    return g_now;
}

struct RetryTest : ::testing::Test
{
    void SetUp() override
    {
        // Starts away from zero because GetTimes reports 0 for a time that is not set; an attempt
        // at clock 0 would look the same.
        g_now = 1000;
        SetRetryClock(&TestClock);
    }
    void TearDown() override { SetRetryClock(nullptr); }
};

// Runs a back-off series in which every ready check is followed by an
// attempt; returns the gaps between attempts in seconds.
std::vector<uint32_t> BackOffGaps(uint32_t interval, uint32_t untilMs)
{
    std::unique_ptr<BackOffRetry> retry(CreateBackOffRetry());
    retry->SetInterval(interval);
    std::vector<uint32_t> gaps;
    // The elapsed time is an unsigned difference, so the series may begin at whatever time an
    // earlier one left behind.
    const uint32_t start = g_now;
    uint32_t last = 0;
    bool first = true;
    for (; g_now - start < untilMs; g_now += 1000)
    {
        if (retry->Check() != RetryReady)
            continue;
        // The first ready check has no earlier attempt to measure from, so it only sets the
        // starting point.
        if (!first)
            gaps.push_back((g_now - last) / 1000);
        first = false;
        last = g_now;
        retry->MarkAttempt();
    }
    return gaps;
}

} // namespace

TEST_F(RetryTest, PeriodicRetryWithTimeoutZeroAlwaysGivesUp)
{
    std::unique_ptr<PeriodicRetry> retry(CreatePeriodicRetry(1000, 0));
    EXPECT_EQ(retry->Check(), RetryGiveUp);
    retry->MarkAttempt();
    EXPECT_EQ(retry->Check(), RetryGiveUp);
    g_now += 5000;
    EXPECT_EQ(retry->Check(), RetryGiveUp);
}

TEST_F(RetryTest, PeriodicRetryWaitsItsIntervalUntilTheTimeout)
{
    std::unique_ptr<PeriodicRetry> retry(CreatePeriodicRetry(2000, 10000));
    retry->Restart(); // first = now, no attempt yet
    retry->MarkAttempt();
    const struct
    {
        uint32_t atMs; // since the first attempt
        // No attempt is marked inside the loop, so interval and timeout both count from the same
        // start. Both bounds are inclusive: ready at exactly 2000 ms, given up at exactly 10000
        // ms.
        int expected;
    } steps[] = {{0, RetryNotYet}, {1999, RetryNotYet}, {2000, RetryReady}, {9999, RetryReady}, {10000, RetryGiveUp}};
    const uint32_t start = g_now;
    for (const auto& s : steps)
    {
        g_now = start + s.atMs;
        EXPECT_EQ(retry->Check(), s.expected) << s.atMs;
    }
}

TEST_F(RetryTest, AttemptBookkeeping)
{
    RetryAction retry(100, 200);
    // Seeded with 9 so that the zeros below prove GetTimes wrote all three.
    uint32_t first = 9, last = 9, delay = 9;
    retry.GetTimes(first, last, delay);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(delay, 0u);
    retry.MarkAttempt();
    g_now += 50;
    retry.MarkAttempt(); // first stays
    retry.GetTimes(first, last, delay);
    EXPECT_EQ(first, 1000u);
    EXPECT_EQ(last, 1050u);
    g_now += 10;
    EXPECT_EQ(retry.Restart(), 1060u);
    retry.GetTimes(first, last, delay);
    EXPECT_EQ(first, 1060u);
    EXPECT_EQ(last, 0u);
    retry.Clear();
    retry.GetTimes(first, last, delay);
    EXPECT_EQ(first + last, 0u);
}

TEST_F(RetryTest, BackOffSteps)
{
    // 120 s interval: 15 s for the first 5 minutes, 60 s until the hour is
    // over, then the full 120 s. The delay is chosen at each check, so a
    // gap is governed by the time at which it ends.
    const std::vector<uint32_t> gaps = BackOffGaps(120000, 2 * 3600000);
    uint32_t end = 0;
    int counts[3] = {0, 0, 0};
    for (std::size_t i = 0; i < gaps.size(); ++i)
    {
        // The running sum is the time of the attempt that ends this gap, counted from the first
        // attempt. After 285 s a 15 s gap would end at 300 s, where the 60 s step already applies,
        // so the next one ends at 345 s.
        end += gaps[i];
        const uint32_t expected = end < 300 ? 15u : end < 3600 ? 60u : 120u;
        EXPECT_EQ(gaps[i], expected) << "gap " << i << " ending at " << end << " s";
        ++counts[expected == 15 ? 0 : expected == 60 ? 1 : 2];
    }
    EXPECT_EQ(counts[0], 19); // 15, 30, ... 285
    EXPECT_GT(counts[1], 50);
    EXPECT_GT(counts[2], 20);

    // An interval below the smallest step of 15 s is used unchanged for the whole series.
    for (uint32_t gap : BackOffGaps(10000, 2 * 3600000))
        ASSERT_EQ(gap, 10u);
}

TEST_F(RetryTest, BackOffWithIntervalZeroIsAlwaysReady)
{
    // No interval is set, so this also pins the initial interval to zero.
    std::unique_ptr<BackOffRetry> retry(CreateBackOffRetry());
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(retry->Check(), RetryReady);
        retry->MarkAttempt();
    }
}

TEST_F(RetryTest, ChecksStayRightAcrossTheClockWrap)
{
    g_now = 0xFFFFFF00u;
    std::unique_ptr<PeriodicRetry> retry(CreatePeriodicRetry(512, 100000));
    retry->MarkAttempt();
    g_now = 0x100; // 512 ms later, after the wrap
    EXPECT_EQ(retry->Check(), RetryReady);
    // 511 ms after the attempt, one short of the interval.
    g_now = 0xFF;
    EXPECT_EQ(retry->Check(), RetryNotYet);
}

TEST_F(RetryTest, SocketMonitorTraceAndActivity)
{
    std::unique_ptr<BackOffRetry> retry(CreateBackOffRetry());
    SocketMonitor monitor(retry.get(), "cam", true);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(monitor.ShouldRetry(30));
    EXPECT_EQ(monitor.BeginOpen(), "Socket[cam] Attempting open at 0");
    g_now += 4000;
    EXPECT_FALSE(monitor.ShouldRetry(30)); // 15 s cap in the first minutes
    g_now += 16000;
    // The time in the text is seconds since the first open, 4 + 16, not the clock's own value.
    EXPECT_EQ(monitor.BeginOpen(), "Socket[cam] Attempting open at 20");
    EXPECT_TRUE(monitor.IsActive(5));
    g_now += 5000;
    // Silence of exactly the limit already counts as inactive; with no data seen it is measured
    // from the last open.
    EXPECT_FALSE(monitor.IsActive(5));
    monitor.OnClose();
    monitor.OnClose(); // the closing line only once
    const std::string out = testing::internal::GetCapturedStdout();
    // The texts returned by BeginOpen are absent here: they are handed to the caller, not printed.
    EXPECT_EQ(out, "Socket[cam] retry = READY - FIRST ATTEMPT\n"
                   "Socket[cam] retry = NOT YET, time is 4 of 15, Started 4 ago, Max = 30\n"
                   "Socket[cam] has detected INACTIVITY after 5 S (no data transferred)\n"
                   "Socket[cam] CLOSING with NO DATA TRANSFER\n");
    EXPECT_TRUE(monitor.Closed());
}

TEST_F(RetryTest, SocketMonitorDataKeepsItActiveAndCloseResets)
{
    std::unique_ptr<PeriodicRetry> retry(CreatePeriodicRetry(1000, 60000));
    SocketMonitor monitor(retry.get(), "s", false);
    testing::internal::CaptureStdout();
    monitor.BeginOpen();
    g_now += 9000;
    monitor.OnData();
    g_now += 9000;
    EXPECT_TRUE(monitor.IsActive(10)); // 9 s since the data, 18 s since the open
    g_now += 1000;
    EXPECT_FALSE(monitor.IsActive(10));
    monitor.OnClose(); // data was seen: a reset, which clears the policy
    EXPECT_TRUE(monitor.Closed());
    EXPECT_FALSE(monitor.DataSeen());
    uint32_t first = 1, last = 1, delay = 1;
    retry->GetTimes(first, last, delay);
    EXPECT_EQ(first + last, 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // not verbose
}

TEST_F(RetryTest, HugeMaximumDoesNotWrap)
{
    std::unique_ptr<PeriodicRetry> retry(CreatePeriodicRetry(0, 0xFFFFFFFFu));
    SocketMonitor monitor(retry.get(), "s");
    monitor.BeginOpen();
    // One second lies above the wrapped 704 ms, so a 32-bit product would turn both answers below
    // around.
    g_now += 1000;
    // 4294968 s would wrap to 704 ms when multiplied in 32 bits.
    EXPECT_FALSE(monitor.ShouldRetry(4294968u));
    EXPECT_TRUE(monitor.IsActive(4294968u));
}
