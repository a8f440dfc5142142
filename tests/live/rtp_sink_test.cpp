/*
 * Plays a queue of frames through the RTP sink and checks the packets that reach a capturing
 * transport. The sink asks the source for a frame, the source delivers it from a scheduler task,
 * and the sink passes one packet to SendInterleaved on the record's RTP channel. The scheduler
 * must therefore run once per frame before the captured packets are checked.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "live/LiveTestSupport.h"
#include "media/live/RtpSink.h"

namespace
{
using namespace transport;

class CCapture : public BaseTransport
{
public:
    explicit CCapture(UsageEnvironment& env) : BaseTransport(env, Authenticator(), nullptr, nullptr, nullptr) {}
    bool SendInterleaved(const uint8_t* data, uint32_t length, uint8_t channel) override
    {
        // The bytes are copied, so the test can look at them after the call has returned.
        frames.emplace_back(data, data + length);
        channels.push_back(channel);
        return true;
    }
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> channels;
};

// Hands out a queue of frames, one per request, from a zero-delay task.
class CQueueSource : public FramedSource
{
public:
    explicit CQueueSource(UsageEnvironment& env) : FramedSource(env) {}
    std::vector<std::vector<uint8_t>> queue;

protected:
    void doGetNextFrame() override
    {
        // With an empty queue nothing is scheduled and the request stays open, which ends the
        // playing after the last frame.
        if (!queue.empty())
            m_task = envir().taskScheduler().scheduleDelayedTask(0, &CQueueSource::Deliver, this);
    }
    static void Deliver(void* self)
    {
        CQueueSource* s = static_cast<CQueueSource*>(self);
        // Cleared before afterGetting, because the sink may ask again from inside it. That stores
        // a new token, which a later reset would lose, and the destructor could not cancel the
        // task.
        s->m_task = 0;
        std::vector<uint8_t> f = s->queue.front();
        s->queue.erase(s->queue.begin());
        // At most fMaxSize bytes are written to fTo, and the rest is reported as truncated. 3000
        // bytes into room for 1000 would give 1000 and 2000.
        const uint32_t n = f.size() < s->fMaxSize ? static_cast<uint32_t>(f.size()) : s->fMaxSize;
        std::copy(f.begin(), f.begin() + n, s->fTo);
        s->fFrameSize = n;
        s->fNumTruncatedBytes = static_cast<uint32_t>(f.size()) - n;
        s->fPresentationTime.tv_sec = 1;
        // Must come last: the request it may trigger works on the same members.
        afterGetting(s);
    }
    // A delivery still waiting would otherwise run on a deleted source.
    ~CQueueSource() override { envir().taskScheduler().unscheduleDelayedTask(m_task); }
    TaskToken m_task = 0;
};

TEST(RtpSink, EachFrameBecomesOneRtpPacketOnTheRtpChannel)
{
    livetest::CFakeClock clock;
    std::unique_ptr<FdSetTaskScheduler> scheduler{FdSetTaskScheduler::createNew(&clock)};
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    auto transport = std::make_shared<CCapture>(*env);
    auto record = std::make_shared<ChannelRecord>();
    record->m_rtpChannel = 4;
    record->m_rtcpChannel = 5;
    TransportRtpSink* sink = TransportRtpSink::createNew(*env, transport, record, 0, 8000);
    CQueueSource* source = new CQueueSource(*env);
    source->queue = {std::vector<uint8_t>(160, 0x55), std::vector<uint8_t>(3000, 0x66)};
    ASSERT_TRUE(sink->startPlaying(*source, nullptr, nullptr));
    // One run delivers one frame. The request for the second frame is made during the first
    // delivery, so its task needs another run.
    scheduler->perform(nullptr, nullptr, nullptr);
    scheduler->perform(nullptr, nullptr, nullptr);
    ASSERT_EQ(transport->frames.size(), 2u);
    EXPECT_EQ(transport->channels[0], 4);
    EXPECT_EQ(transport->frames[0].size(), 12u + 160u);
    // 0x80 is version 2 with no padding, extension or CSRC.
    EXPECT_EQ(transport->frames[0][0], 0x80);
    EXPECT_EQ(transport->frames[0][1], 0x80) << "marker, payload type 0";
    EXPECT_EQ(transport->frames[1].size(), 12u + TransportRtpSink::kMaxRtpPayload) << "cut to the payload limit";
    const uint16_t s0 = static_cast<uint16_t>((transport->frames[0][2] << 8) | transport->frames[0][3]);
    const uint16_t s1 = static_cast<uint16_t>((transport->frames[1][2] << 8) | transport->frames[1][3]);
    // The cast lets 65535 be followed by 0, as the first number is not fixed here.
    EXPECT_EQ(static_cast<uint16_t>(s0 + 1), s1);
    EXPECT_EQ(sink->PacketsSent(), 2u);
    // The sink goes first, while the source it plays from still exists.
    Medium::close(sink);
    Medium::close(source);
    env->reclaim();
}

}  // namespace
