#pragma once
// RTP reception: packet buffers, the RTP source of a subsession and its RTCP
// instance.
//
// TransportRtpSource checks each packet and feeds the payload to the
// subsession's depacketiser (RtpDepacketiser.h):
//   - version must be 2; padding (last byte = count), CSRC list and header
//     extension are bounded against the packet length and stripped; the
//     extension goes to the extension-data function when one is set;
//   - payload type must be the subsession's (others are dropped, counted);
//   - SSRC lock: the first packet's SSRC (or the SETUP reply's ssrc=) is
//     locked; packets of another SSRC are dropped unless kSsrcSwitchPackets
//     of them arrive in a row (a restarted sender), which resets sequence
//     state, depacketiser and RTCP mapping;
//   - sequence numbers are extended over wrap; a packet at or before the last
//     one handed on is dropped (duplicate or too late);
//   - datagram transports only: a packet ahead of the next expected one waits
//     in a reorder buffer of kReorderPackets; the gap is given up when the
//     buffer is full or after kReorderWaitUs, and the next payload is marked
//     lossBefore.
// Presentation times: before any RTCP sender report, the wall-clock time of
// the first packet plus the RTP time-stamp distance; from the first sender
// report on, the report's NTP time plus the distance to its RTP time stamp
// (frames then carry ext::kFrameRtcpSynced and hasBeenSynchronizedUsingRTCP
// is true).

#include <cstdint>
#include <memory>
#include <vector>

#include "media/live/FramedSource.h"
#include "media/live/RtpDepacketiser.h"
#include "media/live/Transport.h"

namespace transport
{

class TransportRTCPInstance;

// One received packet. Storage grows on demand up to kBufferSize.
class TransportBufferedPacket
{
public:
    static constexpr uint32_t kBufferSize = 65536;
    TransportBufferedPacket() { m_data.reserve(kReceiveArea); }
    void reset()
    {
        m_tail = 0;
        m_receivedWallUs = 0;
        m_receivedMonotonicUs = 0;
    }
    // False (nothing appended) when length does not fit the free room.
    bool appendData(const uint8_t* data, uint32_t length);
    // Receiving in place: the storage the packet has now (at least
    // kReceiveArea bytes), to be filled from the start, then Received(n)
    // with the bytes written there.
    static constexpr uint32_t kReceiveArea = 2048;
    uint8_t* ReceiveArea(uint32_t& room)
    {
        if (m_data.size() < kReceiveArea)
            m_data.resize(kReceiveArea);
        reset();
        room = static_cast<uint32_t>(m_data.size());
        return m_data.data();
    }
    void Received(uint32_t length) { m_tail = length < m_data.size() ? length : static_cast<uint32_t>(m_data.size()); }
    const uint8_t* data() const { return m_data.data(); }
    uint8_t* data() { return m_data.data(); }
    uint32_t dataSize() const { return m_tail; }
    uint32_t bufferSize() const { return kBufferSize; }
    uint32_t tail() const { return m_tail; }
    uint32_t freeRoom() const { return kBufferSize - m_tail; }
    int64_t m_receivedWallUs = 0;       // 0: stamped when handed back
    int64_t m_receivedMonotonicUs = 0;  // 0: stamped when handed back

private:
    std::vector<uint8_t> m_data;
    uint32_t m_tail = 0;
};

struct SRtpReceptionStats
{
    uint32_t packetsReceived = 0;  // accepted packets
    uint32_t packetsLost = 0;      // given-up sequence numbers
    uint32_t duplicates = 0;       // dropped as duplicate or too late
    uint32_t reordered = 0;        // arrived out of order and put back in order
    uint32_t malformed = 0;        // bad header, lengths, or refused by the depacketiser
    uint32_t foreignSsrc = 0;      // dropped for another SSRC
    uint32_t wrongPayloadType = 0;
    uint32_t ssrcChanges = 0;
    uint32_t unitsDelivered = 0;
    uint32_t unitsDropped = 0;     // queue full
    uint64_t truncatedBytes = 0;   // bytes cut because the caller's buffer was too small
    uint32_t extendedHighestSeq = 0;
    uint32_t baseSeq = 0;
    double jitter = 0;             // RFC 3550 A.8, timestamp units (arrivals on the monotonic clock)
};

class TransportRtpSource : public FramedSource
{
public:
    static constexpr int kSsrcSwitchPackets = 8;
    static constexpr std::size_t kReorderPackets = 16;
    static constexpr int64_t kReorderWaitUs = 100000;
    static constexpr std::size_t kFreePackets = 32;

    // datagram: packets may arrive out of order (UDP).
    static TransportRtpSource* createNew(UsageEnvironment& env, uint8_t payloadType, uint32_t clockRate,
                                         std::unique_ptr<IRtpDepacketiser> depacketiser, bool datagram);

    // A buffer to fill (the one not handed back last time, if any).
    TransportBufferedPacket* GetFreePacket();
    // The filled buffer: checked, ordered, depacketised; units delivered.
    void PacketReceived(TransportBufferedPacket* packet);
    // A packet of an in-order stream transport (an interleaved '$' frame),
    // read where it lies: it is depacketised before this returns, so it is
    // not copied. A datagram source (which may have to hold it for
    // reordering) copies it into one of its buffers.
    void StreamPacketReceived(const uint8_t* data, uint32_t length);

    bool hasBeenSynchronizedUsingRTCP() const { return m_synced; }
    uint32_t SSRC() const { return m_ssrc; }
    bool HaveSsrc() const { return m_haveSsrc; }
    void SetExpectedSsrc(uint32_t ssrc);
    uint32_t ClockRate() const { return m_clockRate; }
    uint8_t PayloadType() const { return m_payloadType; }
    const SRtpReceptionStats& Stats() const { return m_stats; }
    std::size_t QueuedUnits() const { return m_units.Size(); }

    // From the RTCP instance: a sender report of ssrc.
    void IncomingSenderReport(uint32_t ssrc, uint32_t ntpSeconds, uint32_t ntpFraction, uint32_t rtpTimestamp);
    // The middle 32 bits of the last sender report's NTP time and its arrival (for RRs).
    uint32_t LastSrNtpMiddle() const { return m_lastSrNtpMiddle; }
    int64_t LastSrArrivalUs() const { return m_lastSrArrivalUs; }
    // Presentation time of an RTP time stamp (see the file comment).
    ext::TimeVal PresentationTime(uint32_t rtpTimestamp) const;

protected:
    TransportRtpSource(UsageEnvironment& env, uint8_t payloadType, uint32_t clockRate,
                       std::unique_ptr<IRtpDepacketiser> depacketiser, bool datagram);
    ~TransportRtpSource() override;
    void doGetNextFrame() override;
    void doStopGettingFrames() override;
    void OnClose() override;

private:
    // A packet's bytes and arrival times, wherever they are stored.
    struct SPacketView
    {
        const uint8_t* data;
        uint32_t size;
        int64_t receivedWallUs;
        int64_t receivedMonotonicUs;
    };
    static SPacketView ViewOf(const TransportBufferedPacket* packet)
    {
        return SPacketView{packet->data(), packet->dataSize(), packet->m_receivedWallUs, packet->m_receivedMonotonicUs};
    }
    struct SHeld
    {
        uint32_t extSeq;
        TransportBufferedPacket* packet;
    };
    static void DeliverTask(void* self);
    static void ReorderTimeout(void* self);
    bool ParseAndAccept(const SPacketView& packet, uint32_t& extSeq);
    // ParseAndAccept and the duplicate check: false when the packet is dropped.
    bool Admit(const SPacketView& packet, uint32_t& extSeq);
    void Consume(const SPacketView& packet, uint32_t extSeq, bool lossBefore);
    void ReleaseHeldInOrder(bool force);
    void Release(TransportBufferedPacket* packet);
    void DeliverWaiting();
    void ResetSequence();
    void UpdateJitter(uint32_t rtpTimestamp, int64_t arrivalMonotonicUs);

    uint8_t m_payloadType;
    uint32_t m_clockRate;
    std::unique_ptr<IRtpDepacketiser> m_depacketiser;
    bool m_datagram;
    CRtpUnitQueue m_units;

    std::vector<std::unique_ptr<TransportBufferedPacket>> m_all;
    std::vector<TransportBufferedPacket*> m_free;
    TransportBufferedPacket* m_taken = nullptr;
    std::vector<SHeld> m_held;  // reorder buffer, sorted by extSeq
    TaskToken m_reorderTask = 0;
    TaskToken m_deliverTask = 0;
    bool m_delivering = false;

    bool m_haveSsrc = false;
    uint32_t m_ssrc = 0;
    uint32_t m_candidateSsrc = 0;
    int m_candidateCount = 0;
    bool m_haveSeq = false;
    uint32_t m_lastExtSeq = 0;  // last handed to the depacketiser
    uint32_t m_cycles = 0;
    uint16_t m_maxSeq = 0;

    // time mapping
    bool m_haveTimeBase = false;
    uint32_t m_baseRtpTs = 0;
    int64_t m_baseWallUs = 0;
    bool m_synced = false;
    uint32_t m_srRtpTs = 0;
    int64_t m_srWallUs = 0;
    uint32_t m_lastSrNtpMiddle = 0;
    int64_t m_lastSrArrivalUs = 0;
    // jitter: the previous packet's arrival and time stamp
    bool m_haveTransit = false;
    int64_t m_lastArrivalUs = 0;
    uint32_t m_lastArrivalTs = 0;

    SRtpReceptionStats m_stats;
    uint32_t m_lossMark = 0;  // lossBefore pending for the next unit
};

// RTCP of one subsession: takes sender reports (from its UDP socket or
// injected from an interleaved frame) and sends receiver reports every
// kReportIntervalUs while reports are not suppressed.
class TransportRTCPInstance : public Medium
{
public:
    static constexpr int64_t kReportIntervalUs = 5000000;

    static TransportRTCPInstance* createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                            std::weak_ptr<ChannelRecord> record, TransportRtpSource* source,
                                            const std::string& cname);
    // One received compound RTCP packet. from is informational (the
    // transport already checked the sender).
    void injectReport(const uint8_t* data, uint32_t length, const AddrInfo& from);
    // true: send no receiver reports.
    void SetSuppressReports(bool suppress);
    bool ReportsSuppressed() const { return m_suppress; }
    void SourceGone() { m_source = nullptr; }
    uint32_t SenderReportsReceived() const { return m_srCount; }
    uint32_t ByeReceived() const { return m_byeCount; }
    // Builds the receiver report + SDES we would send now (for tests).
    std::vector<uint8_t> BuildReceiverReport();
    void SendReportNow();

protected:
    TransportRTCPInstance(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                          std::weak_ptr<ChannelRecord> record, TransportRtpSource* source, const std::string& cname);
    ~TransportRTCPInstance() override;
    void OnClose() override;

private:
    static void ReportTask(void* self);
    void Schedule();

    std::shared_ptr<ITransport> m_transport;
    std::weak_ptr<ChannelRecord> m_record;
    TransportRtpSource* m_source;
    std::string m_cname;
    uint32_t m_ownSsrc;
    bool m_suppress = false;
    TaskToken m_reportTask = 0;
    uint32_t m_srCount = 0;
    uint32_t m_byeCount = 0;
    uint32_t m_expectedPrior = 0;
    uint32_t m_receivedPrior = 0;
};

}  // namespace transport
