// The back-channel audio source: frames delivered oldest first from the
// scheduler's delivery event, with their durations, truncation and the
// presentation time of each time mode.

#include <gtest/gtest.h>

#include <vector>

#include "live/LiveTestSupport.h"
#include "media/live/UsageEnvironment.h"
#include "media/transport/BackchannelAudioSource.h"

namespace
{

// Drives the audio source through a fake clock and hand-made scheduler steps, so delivery happens
// at known moments. Make builds a source, Enqueue gives it a frame filled with one byte value, Ask
// requests a frame, and Step runs the scheduler once. A frame comes out only when a queued frame,
// a request and a delivery event meet. AfterGetting then appends one SGot to got, which the tests
// compare.
struct SGot
{
    uint32_t size;
    uint32_t truncated;
    uint32_t duration;
    int64_t timeUs;
    uint8_t first;
};

class CBackchannel : public ::testing::Test
{
protected:
    CBackchannel()
    {
        scheduler = FdSetTaskScheduler::createNew(&clock);
        env = BasicUsageEnvironment::createNew(*scheduler);
    }
    // The source goes first, since it was made on env, and env was made on the scheduler; another
    // order would leave one of them using a dead object.
    ~CBackchannel() override
    {
        Medium::close(source);
        env->reclaim();
        delete scheduler;
    }
    void Make(uint32_t timeMode, uint16_t rate = 8000)
    {
        transport::SBackchannelParameters p;
        p.timeMode = timeMode;
        p.sampleRate = rate;
        source = transport::BackchannelAudioSource::createNew(*env, p);
    }
    void Ask(uint32_t maxSize = sizeof buffer)
    {
        source->getNextFrame(buffer, maxSize, &CBackchannel::AfterGetting, this, nullptr, nullptr);
    }
    static void AfterGetting(void* self, uint32_t size, uint32_t truncated, ext::TimeVal time, uint32_t duration,
                             ext::TimeVal, ext::FrameFlags)
    {
        CBackchannel* t = static_cast<CBackchannel*>(self);
        // The first byte of the buffer is the fill value given to Enqueue, so it tells which frame
        // arrived. It is read here because the next request writes to the same buffer.
        t->got.push_back(SGot{size, truncated, duration, time.tv_sec * 1000000 + time.tv_usec, t->buffer[0]});
    }
    void Step() { scheduler->perform(nullptr, nullptr, nullptr); }
    void Enqueue(uint32_t size, uint8_t fill)
    {
        std::vector<uint8_t> data(size, fill);
        source->Enqueue(data.data(), size);
    }

    livetest::CFakeClock clock;
    FdSetTaskScheduler* scheduler = nullptr;
    UsageEnvironment* env = nullptr;
    transport::BackchannelAudioSource* source = nullptr;
    uint8_t buffer[1024] = {};
    std::vector<SGot> got;
};

TEST_F(CBackchannel, FramesGoOldestFirstWithDurationAndTruncation)
{
    Make(1);
    Enqueue(160, 1);
    Enqueue(160, 2);
    Ask();
    EXPECT_TRUE(got.empty());  // never from inside the request
    Step();
    Ask(100);
    Step();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size, 160u);
    EXPECT_EQ(got[0].truncated, 0u);
    // 160 bytes at 8000 one-byte samples a second last 20 ms, so 20000 microseconds.
    EXPECT_EQ(got[0].duration, 20000u);
    EXPECT_EQ(got[0].first, 1);
    EXPECT_EQ(got[1].size, 100u);
    EXPECT_EQ(got[1].truncated, 60u);
    EXPECT_EQ(got[1].first, 2);
    // The 60 bytes that did not fit are dropped with their frame and not kept for a further
    // request.
    EXPECT_EQ(source->QueuedFrames(), 0u);
}

TEST_F(CBackchannel, TimeModeTwoKeepsTheQueueingTimeOthersTakeTheDeliveryTime)
{
    for (uint32_t mode : {2u, 1u})
    {
        SCOPED_TRACE(mode);
        Medium::close(source);
        got.clear();
        Make(mode);
        const int64_t queued = clock.wall;
        Enqueue(80, 7);
        clock.Advance(500000);
        Ask();
        Step();
        ASSERT_EQ(got.size(), 1u);
        // The clock moves between queueing and request, so the two times differ: mode 2 must give
        // the earlier one, mode 1 the later.
        EXPECT_EQ(got[0].timeUs, mode == 2 ? queued : clock.wall);
    }
}

TEST_F(CBackchannel, AQueuedFrameWaitsForARequestAndTheDeliveryEvent)
{
    Make(1);
    Enqueue(40, 3);
    Step();
    EXPECT_TRUE(got.empty());  // nobody asked
    Ask();
    Step();
    ASSERT_EQ(got.size(), 1u);
    // A frame queued while a request waits is delivered at the next step.
    Ask();
    Enqueue(40, 4);
    Step();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first, 4);
    // The session's descriptor step fires the event for waiting frames.
    Enqueue(40, 5);
    Ask();
    source->TriggerDelivery();
    Step();
    EXPECT_EQ(got.size(), 3u);
}

}  // namespace
