/*
 * Drives the RTP source and the RTCP instance with built packets, a fake clock and a depacketiser
 * that records what reaches it. A packet is checked, put in order and handed to the depacketiser,
 * and the resulting units go out one per getNextFrame request. The fixture's callback stores each
 * frame and normally asks for the next at once, so packets flow as soon as they are fed. Waits and
 * queued deliveries need the clock moved or the scheduler run. The tests read the log, the frames
 * and the counters to tell a reordered, lost, repeated or foreign packet from a good one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "live/LiveTestSupport.h"
#include "media/live/RtpSource.h"

namespace
{
using namespace transport;
using livetest::BuildRtp;
using livetest::SRtpSpec;

// One delivery as the callback saw it. The bytes are a copy, because the buffer is reused for the
// next frame.
struct SFrame
{
    uint32_t size;
    uint32_t truncated;
    ext::TimeVal pts;
    ext::FrameFlags flags;
    std::vector<uint8_t> bytes;
};

class RtpSourceTest : public ::testing::Test
{
protected:
    // Creates the source and places the first request, so a fed packet can be delivered at once.
    // It overwrites the source pointer, so a test that calls it again closes the old source first.
    void Make(bool datagram, uint32_t bufferSize = 1500, uint32_t clockRate = 90000)
    {
        m_bufferSize = bufferSize;
        m_buffer.assign(bufferSize, 0);
        source = TransportRtpSource::createNew(
            *env, 96, clockRate, std::make_unique<livetest::CRecordingDepacketiser>(log), datagram);
        Request();
    }
    ~RtpSourceTest() override
    {
        Medium::close(source);
        env->reclaim();
    }
    void Request()
    {
        source->getNextFrame(m_buffer.data(), m_bufferSize, &RtpSourceTest::After, this, nullptr, nullptr);
    }
    // Records the frame, then requests the next unless the test has cleared rerequest.
    static void After(void* self, uint32_t size, uint32_t truncated, ext::TimeVal pts, uint32_t, ext::TimeVal,
                      ext::FrameFlags flags)
    {
        RtpSourceTest* t = static_cast<RtpSourceTest*>(self);
        // The counter is still 1 while Request() runs below, so a source that delivered from
        // inside getNextFrame would show up as depth 2.
        ++t->depth;
        EXPECT_EQ(t->depth, 1) << "delivery must never recurse";
        const uint8_t* lent = t->source->LentFrame();
        t->lentFrames.push_back(lent != nullptr);
        // A lent frame lies in the source's memory and m_buffer is untouched, so the bytes must be
        // taken from the lent pointer while the callback runs.
        t->frames.push_back(SFrame{size, truncated, pts, flags,
                                   lent != nullptr ? std::vector<uint8_t>(lent, lent + size)
                                                   : std::vector<uint8_t>(t->m_buffer.begin(), t->m_buffer.begin() + size)});
        if (t->rerequest)
            t->Request();
        --t->depth;
    }
    void Feed(const SRtpSpec& spec) { Feed(BuildRtp(spec)); }
    void Feed(const std::vector<uint8_t>& bytes)
    {
        // Takes the path of a network read: borrow a packet from the source, fill it, hand it
        // back.
        TransportBufferedPacket* p = source->GetFreePacket();
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(p->appendData(bytes.data(), static_cast<uint32_t>(bytes.size())));
        source->PacketReceived(p);
    }
    void FeedSeqs(const std::vector<int>& seqs, uint32_t ssrc = 0x11223344)
    {
        for (int s : seqs)
        {
            SRtpSpec spec;
            spec.seq = static_cast<uint16_t>(s);
            spec.ssrc = ssrc;
            // The timestamp follows the sequence number at 3000 ticks a step, 1/30 s at 90 kHz, so
            // a reordered packet keeps the time it was sent with.
            spec.ts = static_cast<uint32_t>(s) * 3000;
            Feed(spec);
        }
    }

    // Declared before the scheduler, which holds a pointer to it, and so destroyed after it.
    livetest::CFakeClock clock;
    std::unique_ptr<FdSetTaskScheduler> scheduler{FdSetTaskScheduler::createNew(&clock)};
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    std::shared_ptr<livetest::SDepacketiserLog> log = std::make_shared<livetest::SDepacketiserLog>();
    TransportRtpSource* source = nullptr;
    std::vector<SFrame> frames;
    std::vector<bool> lentFrames;
    bool rerequest = true;
    int depth = 0;
    uint32_t m_bufferSize = 0;
    std::vector<uint8_t> m_buffer;
};

TEST_F(RtpSourceTest, SequenceWrapIsInOrder)
{
    Make(true);
    FeedSeqs({65533, 65534, 65535, 0, 1});
    EXPECT_EQ(log->sequences, (std::vector<uint16_t>{65533, 65534, 65535, 0, 1}));
    EXPECT_EQ(source->Stats().packetsLost, 0u);
    // One wrap adds 65536 to the last sequence number, 1.
    EXPECT_EQ(source->Stats().extendedHighestSeq, 65536u + 1);
    EXPECT_EQ(frames.size(), 5u);
}

// One row: the sequence numbers fed, those the depacketiser must see, and the two counters. With
// datagram set, packets may be held to restore their order; without it they go on as they arrive.
struct SOrderCase
{
    const char* name;
    bool datagram;
    std::vector<int> in;
    std::vector<uint16_t> out;
    uint32_t duplicates;
    uint32_t lost;
};

TEST_F(RtpSourceTest, ReorderAndDuplicateTable)
{
    // A packet that comes too late is counted as a duplicate, even if it was not seen before. In
    // the "given up" row the clock does not move, so the gap at 2 is abandoned because of the
    // packets held behind it; 2 then counts once as lost and once as a duplicate.
    const SOrderCase cases[] = {
        {"udp swap", true, {1, 3, 2, 4}, {1, 2, 3, 4}, 0, 0},
        {"udp duplicate", true, {1, 2, 2, 3}, {1, 2, 3}, 1, 0},
        {"udp duplicate while held", true, {1, 3, 3, 2}, {1, 2, 3}, 1, 0},
        {"udp late after given up", true, {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 2},
         {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 1, 1},
        {"udp swap across wrap", true, {65534, 0, 65535, 1}, {65534, 65535, 0, 1}, 0, 0},
        // Late packets from before the first one, across the wrap: they were
        // taken as 65530 ahead, and the stream stalled until the wrap.
        {"udp late from before the first wrap", true, {5, 6, 65535, 7}, {5, 6, 7}, 1, 0},
        {"tcp late from before the first wrap", false, {2, 65534, 3}, {2, 3}, 1, 0},
        {"tcp in order only", false, {1, 3, 2, 4}, {1, 3, 4}, 1, 1},
        {"tcp duplicate", false, {5, 5, 6}, {5, 6}, 1, 0},
    };
    for (const SOrderCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The source from the previous row must go before Make replaces the pointer.
        if (source)
            Medium::close(source);
        // Replaced before Make, which hands the log to the new depacketiser.
        log = std::make_shared<livetest::SDepacketiserLog>();
        frames.clear();
        Make(c.datagram);
        FeedSeqs(c.in);
        EXPECT_EQ(log->sequences, c.out);
        EXPECT_EQ(source->Stats().duplicates, c.duplicates);
        EXPECT_EQ(source->Stats().packetsLost, c.lost);
    }
}

TEST_F(RtpSourceTest, GapIsGivenUpAfterTheReorderWaitAndMarkedAsLoss)
{
    Make(true);
    // 11 is missing, so 12 and 13 are held back and 10 alone goes through.
    FeedSeqs({10, 12, 13});
    EXPECT_EQ(log->sequences, (std::vector<uint16_t>{10}));
    // The wait is kept by a scheduler task, so moving the clock has no effect until perform runs.
    clock.Advance(TransportRtpSource::kReorderWaitUs);
    scheduler->perform(nullptr, nullptr, nullptr);
    EXPECT_EQ(log->sequences, (std::vector<uint16_t>{10, 12, 13}));
    // The loss is marked on the first packet after the gap and not on those that follow it.
    EXPECT_EQ(log->lossBefore, (std::vector<bool>{false, true, false}));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[1].flags & ext::kFrameAfterLoss);
    EXPECT_FALSE(frames[2].flags & ext::kFrameAfterLoss);
    EXPECT_EQ(source->Stats().packetsLost, 1u);
}

TEST_F(RtpSourceTest, ForeignSsrcIsDroppedUntilItPersists)
{
    Make(true);
    FeedSeqs({100, 101});
    FeedSeqs({5000}, 0x99999999);  // a stray packet of another sender
    // The return of the known sender shows that one stray packet did not move the lock.
    FeedSeqs({102});
    EXPECT_EQ(log->sequences, (std::vector<uint16_t>{100, 101, 102}));
    EXPECT_EQ(source->Stats().foreignSsrc, 1u);
    // The sender restarted: a run of the new SSRC takes over.
    std::vector<int> run;
    // Exactly as many packets as a switch takes, so the last one at the latest must be accepted.
    for (int i = 0; i < TransportRtpSource::kSsrcSwitchPackets; ++i)
        run.push_back(7000 + i);
    FeedSeqs(run, 0x55555555);
    EXPECT_EQ(source->SSRC(), 0x55555555u);
    EXPECT_EQ(source->Stats().ssrcChanges, 1u);
    EXPECT_EQ(log->resets, 1) << "the depacketiser forgets partial units of the old sender";
    EXPECT_EQ(log->sequences.back(), 7000 + TransportRtpSource::kSsrcSwitchPackets - 1);
}

TEST_F(RtpSourceTest, SetupSsrcLocksBeforeTheFirstPacket)
{
    Make(false);
    source->SetExpectedSsrc(0xABCDEF01);
    // These carry the default SSRC, which is not the expected one. Without the lock the first
    // packet would have set the SSRC.
    FeedSeqs({1, 2});
    EXPECT_TRUE(log->sequences.empty());
    FeedSeqs({1}, 0xABCDEF01);
    EXPECT_EQ(log->sequences.size(), 1u);
}

TEST_F(RtpSourceTest, HeaderFieldsAreStrippedAndBounded)
{
    Make(false);
    // Static because the lambda is passed as a plain function pointer and cannot capture.
    static std::vector<uint8_t> extension;
    static uint16_t profile;
    source->setExtensionDataFunc(
        [](void*, uint8_t* data, uint32_t size, uint16_t p) -> uint32_t {
            extension.assign(data, data + size);
            profile = p;
            return size;
        },
        nullptr);
    // A valid packet with all optional parts: two CSRCs (8 bytes), an extension of one word behind
    // its 4-byte header, and 3 bytes of padding. Just the four payload bytes may remain.
    SRtpSpec s;
    s.seq = 1;
    s.csrcCount = 2;
    s.extWords = 1;
    s.padding = 3;
    s.payload = {1, 2, 3, 4};
    Feed(s);
    ASSERT_EQ(log->payloads.size(), 1u);
    EXPECT_EQ(log->payloads[0], (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(extension, (std::vector<uint8_t>{0xE0, 0xE0, 0xE0, 0xE0}));
    EXPECT_EQ(profile, 0xBEDE);

    // Lengths that point past the packet, a wrong version, a short header.
    std::vector<std::vector<uint8_t>> bad;
    SRtpSpec csrc;
    csrc.seq = 2;
    csrc.payload = {};
    auto p = BuildRtp(csrc);
    // 15 CSRCs would take 60 bytes, but the packet ends after the fixed 12.
    p[0] |= 0x0F;  // 15 CSRCs, none present
    bad.push_back(p);
    auto e = BuildRtp(csrc);
    e[0] |= 0x10;  // extension flag without extension
    bad.push_back(e);
    SRtpSpec ext2;
    ext2.seq = 2;
    ext2.extWords = 1;
    auto x = BuildRtp(ext2);
    // Without CSRCs the extension header starts at byte 12 and its length is in bytes 14 and 15.
    // 0xFFFF words are 262140 bytes.
    x[14] = 0xFF;  // extension length far beyond the packet
    x[15] = 0xFF;
    bad.push_back(x);
    SRtpSpec pad;
    pad.seq = 2;
    pad.padding = 2;
    auto y = BuildRtp(pad);
    // The last byte of a padded packet gives the padding length.
    y.back() = 200;  // padding longer than the payload
    bad.push_back(y);
    auto v = BuildRtp(csrc);
    v[0] = 0x40;  // version 1
    bad.push_back(v);
    // One byte short of the fixed header.
    bad.push_back(std::vector<uint8_t>(11, 0x80));
    for (const auto& b : bad)
        Feed(b);
    // One count for each bad packet, and below, no new payload in the log.
    EXPECT_EQ(source->Stats().malformed, bad.size());
    EXPECT_EQ(log->payloads.size(), 1u);
    SRtpSpec other;
    other.seq = 3;
    // The source was made for payload type 96. Such a packet is well formed, so it has a counter
    // of its own.
    other.pt = 97;
    Feed(other);
    EXPECT_EQ(source->Stats().wrongPayloadType, 1u);
}

TEST_F(RtpSourceTest, TruncatedUnitReportsTheCutBytes)
{
    // The buffer holds 4 of the 10 payload bytes, so 6 are cut and reported.
    Make(false, 4);
    SRtpSpec s;
    s.seq = 1;
    s.payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Feed(s);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size, 4u);
    EXPECT_EQ(frames[0].truncated, 6u);
    EXPECT_EQ(frames[0].bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(source->Stats().truncatedBytes, 6u);
}

TEST_F(RtpSourceTest, QueuedUnitsWaitForTheNextRequestAndComeFromTheScheduler)
{
    Make(false);
    // The request made by Make is still open and serves packet 1. Without another, 2 and 3 stay
    // queued.
    rerequest = false;
    FeedSeqs({1, 2, 3});
    EXPECT_EQ(frames.size(), 1u) << "one unit per request";
    EXPECT_EQ(source->QueuedUnits(), 2u);
    // Units are waiting, yet the request just schedules a delivery. Otherwise a callback that asks
    // again would nest once per queued unit.
    Request();
    EXPECT_EQ(frames.size(), 1u) << "never delivered from inside getNextFrame";
    scheduler->perform(nullptr, nullptr, nullptr);
    EXPECT_EQ(frames.size(), 2u);
}

TEST_F(RtpSourceTest, SenderReportMapsPresentationTime)
{
    Make(false);
    SRtpSpec s;
    s.seq = 1;
    s.ts = 90000;
    Feed(s);
    ASSERT_EQ(frames.size(), 1u);
    // Until a sender report arrives, times are a local guess and the frame must not claim to be
    // synchronised.
    EXPECT_FALSE(source->hasBeenSynchronizedUsingRTCP());
    EXPECT_FALSE(frames[0].flags & ext::kFrameRtcpSynced);
    // Before RTCP: arrival wall clock of the first packet.
    EXPECT_EQ(frames[0].pts.tv_sec, clock.wall / 1000000);

    // SR: RTP 180000 is NTP 3913056000.5 (2024-01-01 00:00:00.5 UTC).
    const uint32_t ntpSeconds = 3913056000u;
    // The fraction 0x80000000 is half a second. NTP counts from 1900, so 2208988800 is taken off:
    // 3913056000 becomes 1704067200.
    source->IncomingSenderReport(0x11223344, ntpSeconds, 0x80000000u, 180000);
    EXPECT_TRUE(source->hasBeenSynchronizedUsingRTCP());
    s.seq = 2;
    // 45000 ticks at 90 kHz are 0.5 s, which added to the report's .5 gives exactly 1704067201.
    s.ts = 180000 + 45000;  // half a second later
    Feed(s);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].pts.tv_sec, 1704067201);
    EXPECT_EQ(frames[1].pts.tv_usec, 0);
    EXPECT_TRUE(frames[1].flags & ext::kFrameRtcpSynced);
    // A time stamp before the report's maps backwards.
    const ext::TimeVal before = source->PresentationTime(180000 - 90000);
    // 90000 ticks back is one second: 1704067200.5 becomes 1704067199.5. Treating the difference
    // as unsigned would give a time far ahead instead.
    EXPECT_EQ(before.tv_sec, 1704067199);
    EXPECT_EQ(before.tv_usec, 500000);
    // A report of another SSRC changes nothing.
    source->IncomingSenderReport(0x1, ntpSeconds + 100, 0, 0);
    EXPECT_EQ(source->PresentationTime(180000).tv_sec, 1704067200);
}

TEST_F(RtpSourceTest, CloseFromInsideTheFrameCallbackIsSafe)
{
    Make(false);
    // Static, since the callback is a lambda without captures.
    static TransportRtpSource* closing;
    closing = source;
    // Make has already placed a request with the usual callback. It is withdrawn so that the
    // closing one can take its place.
    source->stopGettingFrames();
    source->getNextFrame(
        m_buffer.data(), m_bufferSize,
        [](void*, uint32_t, uint32_t, ext::TimeVal, uint32_t, ext::TimeVal, ext::FrameFlags) {
            Medium::close(closing);
        },
        this, nullptr, nullptr);
    // One packet, because the source is gone once its frame has been delivered.
    FeedSeqs({1});
    // Keeps the destructor of the fixture from closing it a second time.
    source = nullptr;  // already gone
    SUCCEED();
}

// The fault: the jitter estimate multiplied wall-clock microseconds since the
// first packet by the clock rate and overflowed, after one NTP step from
// 1970 at 90 kHz or after about ten days at the highest rate an SDP may
// give. A steady sender must keep a jitter of zero through both.
TEST_F(RtpSourceTest, JitterOfASteadySenderStaysZeroThroughAClockStepAndDaysAtTheHighestRate)
{
    // A row gives the clock rate, the time between packets and their number. 9504 packets 100 s
    // apart are 950400 s, or eleven days; stepAt -1 means no clock step.
    struct SCase
    {
        const char* name;
        uint32_t rate;
        int64_t gapUs;
        int packets;
        int stepAt;  // the wall clock jumps from 1970 to 2023 before this packet
    } cases[] = {
        {"NTP step at 90 kHz", 90000, 40000, 50, 20},
        {"eleven days at 10 MHz", 10000000, 100000000, 9504, -1},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (source != nullptr)
            Medium::close(source);
        frames.clear();
        clock.wall = 0;
        Make(false, 1500, c.rate);
        // The gap in RTP ticks: 40 ms at 90 kHz gives 3600, and 100 s at 10 MHz gives 1000000000,
        // which still fits 32 bits.
        const uint32_t tsStep = static_cast<uint32_t>(c.gapUs / 1000 * c.rate / 1000);
        double worst = 0;
        for (int i = 0; i < c.packets; ++i)
        {
            if (i == c.stepAt)
                clock.wall += INT64_C(1700000000) * 1000000;
            SRtpSpec spec;
            spec.seq = static_cast<uint16_t>(i);
            // Wraps modulo 2^32, as RTP timestamps do. In the second row this happens from the
            // fifth packet on.
            spec.ts = static_cast<uint32_t>(i) * tsStep;
            Feed(spec);
            // The worst value is kept because jitter is a running average: a spike would have
            // faded by the end.
            worst = std::max(worst, source->Stats().jitter);
            clock.Advance(c.gapUs);
        }
        EXPECT_EQ(source->Stats().packetsReceived, static_cast<uint32_t>(c.packets));
        // Not compared with exact zero, which leaves room for rounding to whole ticks.
        EXPECT_LT(worst, 1.0);
    }
}

TEST(RtcpInstance, ReceiverReportCarriesLossAndSenderReportEcho)
{
    livetest::CFakeClock clock;
    std::unique_ptr<FdSetTaskScheduler> scheduler{FdSetTaskScheduler::createNew(&clock)};
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    auto log = std::make_shared<livetest::SDepacketiserLog>();
    TransportRtpSource* source =
        TransportRtpSource::createNew(*env, 96, 90000, std::make_unique<livetest::CRecordingDepacketiser>(log), false);
    auto record = std::make_shared<ChannelRecord>();
    TransportRTCPInstance* rtcp = TransportRTCPInstance::createNew(*env, nullptr, record, source, "cam");
    // 3 is left out: four packets expected, three received. The source does not reorder here, so
    // the gap counts as lost at once.
    for (int seq : {1, 2, 4})
    {
        SRtpSpec s;
        s.seq = static_cast<uint16_t>(seq);
        TransportBufferedPacket* p = source->GetFreePacket();
        auto bytes = BuildRtp(s);
        p->appendData(bytes.data(), static_cast<uint32_t>(bytes.size()));
        source->PacketReceived(p);
    }
    // An SR inside a compound packet, followed by SDES and a truncated block.
    std::vector<uint8_t> sr = {0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44, 0xE9, 0x3C, 0x7F, 0x80, 0x12, 0x34, 0x56, 0x78,
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // A valid SDES block in between, so the parser has to step over it by its length before it
    // meets the truncated one.
    std::vector<uint8_t> sdes = {0x81, 202, 0, 1, 0x11, 0x22, 0x33, 0x44};
    std::vector<uint8_t> packet = sr;
    packet.insert(packet.end(), sdes.begin(), sdes.end());
    packet.insert(packet.end(), {0x80, 203, 0, 9});  // claims 40 bytes, has 4
    rtcp->injectReport(packet.data(), static_cast<uint32_t>(packet.size()), AddrInfo());
    EXPECT_EQ(rtcp->SenderReportsReceived(), 1u);
    EXPECT_EQ(rtcp->ByeReceived(), 0u) << "a block past the end is not read";
    clock.Advance(500000);  // 0.5 s since the SR
    const std::vector<uint8_t> rr = rtcp->BuildReceiverReport();
    // 8 bytes of header and sender SSRC, then one report block of 24.
    ASSERT_GE(rr.size(), 32u);
    // Version 2 with a report count of 1; 201 is the receiver report.
    EXPECT_EQ(rr[0], 0x81);
    EXPECT_EQ(rr[1], 201);
    const uint8_t* block = rr.data() + 8;
    EXPECT_EQ(block[0], 0x11);  // source SSRC
    EXPECT_EQ(block[4], 64) << "1 of 4 lost: fraction 64/256";
    // The cumulative count takes bytes 5 to 7, so this is its lowest byte.
    EXPECT_EQ(block[7], 1) << "cumulative lost";
    EXPECT_EQ(block[11], 4) << "extended highest sequence";
    // The report had E93C7F80 seconds and fraction 12345678. The low half of the first and the
    // high half of the second make 7F801234.
    EXPECT_EQ((block[16] << 24) | (block[17] << 16) | (block[18] << 8) | block[19], 0x7F801234) << "LSR: middle 32 bits of the NTP time";
    // DLSR counts in 1/65536 s, so half a second is 32768.
    EXPECT_EQ((block[20] << 24) | (block[21] << 16) | (block[22] << 8) | block[23], 32768) << "DLSR 0.5 s";
    // The RTCP instance was given the source pointer, so it is closed first.
    Medium::close(rtcp);
    Medium::close(source);
    env->reclaim();
}

TEST_F(RtpSourceTest, StreamPacketsAreReadWhereTheyLieAndUnitsLentWhenTheyFit)
{
    // Room for 8 bytes: the 3-byte payload fits, the 10-byte one does not.
    Make(false, 8);
    source->setLendFrames(true);
    const std::vector<uint8_t> small{1, 2, 3};
    const std::vector<uint8_t> large{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    uint16_t seq = 1;
    for (const std::vector<uint8_t>* payload : {&small, &large, &small})
    {
        SRtpSpec spec;
        spec.seq = seq++;
        spec.payload = *payload;
        const std::vector<uint8_t> packet = BuildRtp(spec);
        // The packet is a local vector that dies at the end of this pass, so the source must be
        // finished with it when the call returns.
        source->StreamPacketReceived(packet.data(), static_cast<uint32_t>(packet.size()));
    }
    // Stream packets go on without one of the source's buffers, in order.
    EXPECT_EQ(log->sequences, (std::vector<uint16_t>{1, 2, 3}));
    ASSERT_EQ(frames.size(), 3u);
    // A unit that fits the caller's buffer is lent (the buffer stays as it
    // was); one that does not is copied and cut as without lending.
    EXPECT_EQ(lentFrames, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(frames[0].bytes, small);
    EXPECT_EQ(frames[0].truncated, 0u);
    EXPECT_EQ(frames[1].bytes, std::vector<uint8_t>(large.begin(), large.begin() + 8));
    EXPECT_EQ(frames[1].truncated, 2u);
    EXPECT_EQ(frames[2].bytes, small);
    // The third unit was lent, so it has not overwritten what the second left in the buffer.
    EXPECT_EQ(m_buffer, std::vector<uint8_t>(large.begin(), large.begin() + 8)) << "only the cut unit was copied";
    EXPECT_EQ(source->LentFrame(), nullptr) << "lent only during the call";

    // A datagram source, which may hold packets back, keeps a copy of its own.
    Medium::close(source);
    frames.clear();
    lentFrames.clear();
    // The log is shared with the next source, so its earlier entries would mix with the new ones.
    log->sequences.clear();
    Make(true, 8);
    // 13 arrives before 12 and has to be held over one pass of the loop.
    for (uint16_t s : {11, 13, 12})
    {
        SRtpSpec spec;
        spec.seq = s;
        std::vector<uint8_t> packet = BuildRtp(spec);
        source->StreamPacketReceived(packet.data(), static_cast<uint32_t>(packet.size()));
        // Wipes the bytes just passed in. 13 is still held at that point, so a source that kept a
        // pointer into them would go on with zeros.
        std::fill(packet.begin(), packet.end(), 0);
    }
    EXPECT_EQ(log->sequences, (std::vector<uint16_t>{11, 12, 13}));
}

}  // namespace
