/*
 * Carries RTP packets from a transport to the reader of a framed source, and answers the sender
 * with RTCP receiver reports. A packet passes Admit, may wait in the reorder buffer, then goes
 * through Consume, which updates the statistics and fills the unit queue that DeliverWaiting
 * empties. The RTCP instance holds the source as a bare pointer, writes the sender report mapping
 * into it and reads its statistics for the reports, so it has to be told with SourceGone before
 * the source is destroyed.
 */
#include "media/live/RtpSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transport
{

namespace
{
struct SRtpHeader
{
    uint32_t payloadOffset = 0;
    uint32_t payloadSize = 0;
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    bool haveExtension = false;
    uint16_t extensionProfile = 0;
    uint32_t extensionOffset = 0;
    uint32_t extensionSize = 0;
};

uint32_t Be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Microseconds as units of a clock of rate Hz, saturating: whole seconds
// and the rest are converted apart, so no product of a long time and a high
// rate overflows.
int64_t UsToTimestampUnits(int64_t us, uint32_t rate)
{
    // For 2.5 s at 90000 Hz, whole gives 2 * 90000 = 180000 and rest gives 500000 * 90000 /
    // 1000000 = 45000, together 225000. Quotient and remainder both carry the sign of us, so -2.5
    // s gives -225000.
    const int64_t whole = us / 1000000;
    const int64_t rest = us % 1000000;
    int64_t units = 0;
    if (__builtin_mul_overflow(whole, static_cast<int64_t>(rate), &units) ||
        __builtin_add_overflow(units, rest * static_cast<int64_t>(rate) / 1000000, &units))
        return us < 0 ? INT64_MIN : INT64_MAX;
    return units;
}

void PutBe32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Every length from the packet is checked against size before use.
bool ParseHeader(const uint8_t* p, uint32_t size, SRtpHeader& h)
{
    // Twelve bytes is the fixed RTP header; the reads up to p[11] below rely on this check.
    if (size < 12 || (p[0] >> 6) != 2)
        return false;
    const uint32_t csrcCount = p[0] & 0x0F;
    h.marker = (p[1] & 0x80) != 0;
    h.payloadType = p[1] & 0x7F;
    h.sequence = static_cast<uint16_t>((p[2] << 8) | p[3]);
    h.timestamp = Be32(p + 4);
    h.ssrc = Be32(p + 8);
    uint32_t offset = 12 + 4 * csrcCount;
    if (offset > size)
        return false;
    if (p[0] & 0x10)
    {
        if (offset + 4 > size)
            return false;
        h.haveExtension = true;
        h.extensionProfile = static_cast<uint16_t>((p[offset] << 8) | p[offset + 1]);
        const uint32_t words = static_cast<uint32_t>((p[offset + 2] << 8) | p[offset + 3]);
        h.extensionOffset = offset + 4;
        h.extensionSize = words * 4;
        // The word count has 16 bits, so the sum stays far below 2^32 and cannot wrap past the
        // check that follows. The extension fields are already filled in by then, so h may be used
        // only when true is returned.
        offset += 4 + words * 4;
        if (offset > size)
            return false;
    }
    uint32_t end = size;
    if (p[0] & 0x20)
    {
        // The last byte counts the padding including itself, which is why 0 is refused. With size
        // 100, offset 12 and a last byte of 4, the payload is 84 bytes. If the header already
        // fills the packet, end - offset is 0 and every count is refused, so payloadSize cannot go
        // below zero.
        const uint32_t padding = p[size - 1];
        if (padding == 0 || padding > end - offset)
            return false;
        end -= padding;
    }
    h.payloadOffset = offset;
    h.payloadSize = end - offset;
    return true;
}

ext::TimeVal FromUs(int64_t us)
{
    ext::TimeVal t;
    t.tv_sec = us / 1000000;
    t.tv_usec = us % 1000000;
    // Division truncates towards zero, so a negative time needs a borrow to keep tv_usec in
    // 0..999999: -1 us becomes tv_sec -1 and tv_usec 999999.
    if (t.tv_usec < 0)
    {
        t.tv_usec += 1000000;
        --t.tv_sec;
    }
    return t;
}
}  // namespace

bool TransportBufferedPacket::appendData(const uint8_t* data, uint32_t length)
{
    if (length > freeRoom() || (length > 0 && data == nullptr))
        return false;
    // The vector's size is storage and m_tail marks the valid bytes. The storage never shrinks, so
    // a reused packet is usually filled without growing it again.
    if (m_data.size() < m_tail + length)
        m_data.resize(m_tail + length);
    if (length)
        std::memcpy(m_data.data() + m_tail, data, length);
    m_tail += length;
    return true;
}

// ---------------------------------------------------------------- TransportRtpSource

TransportRtpSource* TransportRtpSource::createNew(UsageEnvironment& env, uint8_t payloadType, uint32_t clockRate,
                                                  std::unique_ptr<IRtpDepacketiser> depacketiser, bool datagram)
{
    if (!depacketiser)
        return nullptr;
    return new TransportRtpSource(env, payloadType, clockRate, std::move(depacketiser), datagram);
}

TransportRtpSource::TransportRtpSource(UsageEnvironment& env, uint8_t payloadType, uint32_t clockRate,
                                       std::unique_ptr<IRtpDepacketiser> depacketiser, bool datagram)
    : FramedSource(env),
      m_payloadType(payloadType),
      m_clockRate(clockRate ? clockRate : 90000),
      m_depacketiser(std::move(depacketiser)),
      m_datagram(datagram)
{
}

TransportRtpSource::~TransportRtpSource()
{
    // Both tasks carry a bare pointer to this object, so neither may stay scheduled once it is
    // gone.
    TaskScheduler& s = envir().taskScheduler();
    s.unscheduleDelayedTask(m_reorderTask);
    s.unscheduleDelayedTask(m_deliverTask);
}

void TransportRtpSource::OnClose()
{
    FramedSource::OnClose();
    TaskScheduler& s = envir().taskScheduler();
    s.unscheduleDelayedTask(m_reorderTask);
    s.unscheduleDelayedTask(m_deliverTask);
}

void TransportRtpSource::SetExpectedSsrc(uint32_t ssrc)
{
    // Announcing the SSRC that is already locked must not disturb a running stream, because
    // ResetSequence throws away held packets and the time mapping.
    if (m_haveSsrc && m_ssrc == ssrc)
        return;
    m_haveSsrc = true;
    m_ssrc = ssrc;
    ResetSequence();
}

// Returns the same buffer until PacketReceived takes it back, so a caller that asked for one and
// had nothing to put in it loses none. Returns null when closing, or when all 32 + 16 = 48 buffers
// are in use.
TransportBufferedPacket* TransportRtpSource::GetFreePacket()
{
    if (IsClosing())
        return nullptr;
    if (m_taken)
        return m_taken;
    if (!m_free.empty())
    {
        m_taken = m_free.back();
        m_free.pop_back();
    }
    else if (m_all.size() < kFreePackets + kReorderPackets)
    {
        m_all.push_back(std::make_unique<TransportBufferedPacket>());
        m_taken = m_all.back().get();
    }
    if (m_taken)
        m_taken->reset();
    return m_taken;
}

// Packets are owned by m_all; m_free, m_held and m_taken only point to them. A packet must be in
// just one of those places, or it would be filled again while still waiting.
void TransportRtpSource::Release(TransportBufferedPacket* packet)
{
    if (packet)
        m_free.push_back(packet);
}

// Forgets everything tied to the old numbering and the old RTP clock: held packets go back unread,
// a half-built unit in the depacketiser is discarded, and both time mappings are dropped. With
// m_haveSeq false, the next accepted packet sets the new start. Counters in m_stats run on.
void TransportRtpSource::ResetSequence()
{
    m_haveSeq = false;
    m_cycles = 0;
    m_lossMark = 0;
    for (auto& h : m_held)
        Release(h.packet);
    m_held.clear();
    envir().taskScheduler().unscheduleDelayedTask(m_reorderTask);
    m_depacketiser->Reset();
    m_haveTimeBase = false;
    m_synced = false;
    m_haveTransit = false;
}

// Besides checking, this moves the SSRC lock and the highest sequence number. Header and payload
// type are tested first, so a packet failing either can neither lock an SSRC nor count towards a
// switch.
bool TransportRtpSource::ParseAndAccept(const SPacketView& packet, uint32_t& extSeq)
{
    SRtpHeader h;
    if (!ParseHeader(packet.data, packet.size, h))
    {
        ++m_stats.malformed;
        return false;
    }
    if (h.payloadType != m_payloadType)
    {
        ++m_stats.wrongPayloadType;
        return false;
    }
    if (!m_haveSsrc)
    {
        m_haveSsrc = true;
        m_ssrc = h.ssrc;
    }
    else if (h.ssrc != m_ssrc)
    {
        // A sender that restarted comes back with a new SSRC: switch after a
        // run of packets of that SSRC; stray packets of another stay dropped.
        if (h.ssrc == m_candidateSsrc)
            ++m_candidateCount;
        else
        {
            m_candidateSsrc = h.ssrc;
            m_candidateCount = 1;
        }
        // Seven packets of a new SSRC are dropped; the eighth is accepted, and since ResetSequence
        // clears m_haveSeq, it becomes the first packet of the new numbering below.
        if (m_candidateCount < kSsrcSwitchPackets)
        {
            ++m_stats.foreignSsrc;
            return false;
        }
        m_ssrc = h.ssrc;
        m_candidateCount = 0;
        ++m_stats.ssrcChanges;
        ResetSequence();
    }
    // A packet reaching this line carries the locked SSRC, so it breaks the candidate's run: after
    // seven foreign packets and one of our own, the next foreign one counts as 1 again.
    m_candidateCount = h.ssrc == m_ssrc ? 0 : m_candidateCount;
    if (!m_haveSeq)
    {
        m_haveSeq = true;
        m_maxSeq = h.sequence;
        m_cycles = 0;
        m_stats.baseSeq = h.sequence;
        // For a first sequence number of 0 this wraps to 0xFFFFFFFF, and adding 1 gives 0 again,
        // so the comparisons with m_lastExtSeq + 1 need no special case.
        m_lastExtSeq = static_cast<uint32_t>(h.sequence) - 1;  // the next expected is this one
        extSeq = h.sequence;
        return true;
    }
    // The extended number is the highest one plus the signed 16-bit
    // distance: a late packet from before the first wrap lies behind it too
    // (taken as 65535 ahead, it would have stalled the stream until the wrap).
    const int16_t delta = static_cast<int16_t>(h.sequence - m_maxSeq);
    // With m_maxSeq 65534 and no wrap yet, packet 1 has delta 3 and gets 65537; m_cycles then
    // becomes 65536 and m_maxSeq 1. Packet 65535 arriving after that has delta -2 and gets 65536 +
    // 1 - 2 = 65535, its right place.
    extSeq = m_cycles + m_maxSeq + static_cast<uint32_t>(static_cast<int32_t>(delta));
    if (delta > 0)
    {
        // Ahead by distance but smaller by value means the 16-bit number has wrapped.
        if (h.sequence < m_maxSeq)
            m_cycles += 65536;
        m_maxSeq = h.sequence;
    }
    return true;
}

bool TransportRtpSource::Admit(const SPacketView& packet, uint32_t& extSeq)
{
    if (!ParseAndAccept(packet, extSeq))
        return false;
    // The signed difference keeps the order right even where the 32-bit number wraps. With 100
    // handed on last, 101 gives 0 and passes, while 100 gives -1 and is dropped.
    if (static_cast<int32_t>(extSeq - (m_lastExtSeq + 1)) < 0)
    {
        ++m_stats.duplicates;  // at or before the last one handed on
        return false;
    }
    return true;
}

// Takes the buffer back whatever happens: it is released here or parked in m_held, so the caller
// must not touch it afterwards.
void TransportRtpSource::PacketReceived(TransportBufferedPacket* packet)
{
    if (packet == nullptr)
        return;
    if (packet == m_taken)
        m_taken = nullptr;
    if (IsClosing())
    {
        Release(packet);
        return;
    }
    DispatchGuard guard(*this);
    // Zero means the transport did not stamp the packet. It is stamped before any reordering, so
    // time spent in m_held does not count as jitter.
    if (packet->m_receivedWallUs == 0)
        packet->m_receivedWallUs = envir().taskScheduler().Clock().WallUs();
    if (packet->m_receivedMonotonicUs == 0)
        packet->m_receivedMonotonicUs = envir().taskScheduler().Clock().MonotonicUs();
    uint32_t extSeq = 0;
    if (!Admit(ViewOf(packet), extSeq))
    {
        Release(packet);
        return;
    }
    const uint32_t expected = m_lastExtSeq + 1;
    // A stream transport keeps order, so a gap there is a loss at once and nothing is held. For
    // datagrams, the expected packet may close a gap: if 12 and 13 are held and 11 arrives, all
    // three are consumed in this call.
    if (!m_datagram || extSeq == expected)
    {
        Consume(ViewOf(packet), extSeq, extSeq != expected);
        // Released only after Consume, because the view passed to it points into this buffer.
        Release(packet);
        if (m_datagram)
            ReleaseHeldInOrder(false);
    }
    else
    {
        // The same signed comparison as in Admit keeps m_held sorted across a wrap, so the front
        // is always the oldest packet.
        auto pos = std::lower_bound(m_held.begin(), m_held.end(), extSeq,
                                    [](const SHeld& h, uint32_t s) { return static_cast<int32_t>(h.extSeq - s) < 0; });
        if (pos != m_held.end() && pos->extSeq == extSeq)
        {
            ++m_stats.duplicates;
            Release(packet);
        }
        else
        {
            // The seventeenth held packet gives up the gap at the front. The timer starts with the
            // first packet held and later ones do not restart it, so steady traffic behind a gap
            // cannot prolong the wait.
            m_held.insert(pos, SHeld{extSeq, packet});
            if (m_held.size() > kReorderPackets)
                ReleaseHeldInOrder(true);
            else if (m_reorderTask == 0)
                m_reorderTask =
                    envir().taskScheduler().scheduleDelayedTask(kReorderWaitUs, &TransportRtpSource::ReorderTimeout, this);
        }
    }
    // A timer left running after the buffer emptied would cut short the wait for the next gap.
    if (m_held.empty())
        envir().taskScheduler().unscheduleDelayedTask(m_reorderTask);
    // Delivery comes last because it calls the reader, which may ask for more data or close the
    // source; the sequence state and the reorder buffer are settled by then.
    DeliverWaiting();
}

void TransportRtpSource::StreamPacketReceived(const uint8_t* data, uint32_t length)
{
    if (data == nullptr || IsClosing())
        return;
    if (m_datagram)
    {
        TransportBufferedPacket* packet = GetFreePacket();
        // If the append is refused, the buffer stays in m_taken and the next GetFreePacket returns
        // it.
        if (packet != nullptr && packet->appendData(data, length))
            PacketReceived(packet);
        return;
    }
    DispatchGuard guard(*this);
    IClock& clock = envir().taskScheduler().Clock();
    const SPacketView packet{data, length, clock.WallUs(), clock.MonotonicUs()};
    uint32_t extSeq = 0;
    if (!Admit(packet, extSeq))
        return;
    // Admit has refused everything behind the expected number, so a difference here can only be a
    // gap.
    Consume(packet, extSeq, extSeq != m_lastExtSeq + 1);
    DeliverWaiting();
}

// With force, one gap at the front is given up, followed by the packets that then continue in
// order. With 10 handed on last and 12, 13, 15 held, a forced call consumes 12 with a loss before
// it, then 13, and leaves 15 waiting for 14. Without force, 12 would stay too.
void TransportRtpSource::ReleaseHeldInOrder(bool force)
{
    bool first = force;
    while (!m_held.empty() && !IsClosing())
    {
        // The entry is copied and erased before Consume, which calls out to the extension hook and
        // the depacketiser, so m_held no longer lists a packet that is being used.
        SHeld next = m_held.front();
        const bool inOrder = next.extSeq == m_lastExtSeq + 1;
        if (!inOrder && !first)
            break;
        first = false;
        m_held.erase(m_held.begin());
        if (inOrder)
            ++m_stats.reordered;
        Consume(ViewOf(next.packet), next.extSeq, !inOrder);
        Release(next.packet);
    }
}

void TransportRtpSource::ReorderTimeout(void* self)
{
    TransportRtpSource* s = static_cast<TransportRtpSource*>(self);
    // The task has fired, so its token is cleared before a new one may be stored.
    s->m_reorderTask = 0;
    DispatchGuard guard(*s);
    s->ReleaseHeldInOrder(true);
    // Whatever is still held sits behind a further gap, which gets a full wait of its own.
    if (!s->m_held.empty() && !s->IsClosing())
        s->m_reorderTask =
            s->envir().taskScheduler().scheduleDelayedTask(kReorderWaitUs, &TransportRtpSource::ReorderTimeout, s);
    s->DeliverWaiting();
}

void TransportRtpSource::UpdateJitter(uint32_t rtpTimestamp, int64_t arrivalMonotonicUs)
{
    // RFC 3550 A.8 from consecutive packets: D = arrival distance in time
    // stamp units minus time stamp distance. Arrivals come from the
    // monotonic clock (a step of the wall clock is no transit jitter), and
    // the distance is converted without a product that could overflow.
    if (m_haveTransit)
    {
        int64_t elapsedUs = 0;
        // Saturates in the direction of the true difference, so UsToTimestampUnits still receives
        // a value of the right sign.
        if (__builtin_sub_overflow(arrivalMonotonicUs, m_lastArrivalUs, &elapsedUs))
            elapsedUs = arrivalMonotonicUs < m_lastArrivalUs ? INT64_MIN : INT64_MAX;
        const double arrival = static_cast<double>(UsToTimestampUnits(elapsedUs, m_clockRate));
        // Time stamps wrap at 2^32: their distance is the signed 32-bit one.
        const double sent = static_cast<double>(static_cast<int32_t>(rtpTimestamp - m_lastArrivalTs));
        // At 90000 Hz, arrivals 40 ms apart are 3600 units; with time stamps 3000 apart the
        // deviation is 600, which moves a jitter of 0 to 600 / 16 = 37.5.
        m_stats.jitter += (std::fabs(arrival - sent) - m_stats.jitter) / 16.0;
    }
    m_haveTransit = true;
    m_lastArrivalUs = arrivalMonotonicUs;
    m_lastArrivalTs = rtpTimestamp;
}

// The single point where a packet counts as received, so it must be called in rising extSeq order.
// The packet's bytes are needed only until it returns.
void TransportRtpSource::Consume(const SPacketView& packet, uint32_t extSeq, bool lossBefore)
{
    SRtpHeader h;
    ParseHeader(packet.data, packet.size, h);  // checked in ParseAndAccept
    if (lossBefore)
    {
        // With 100 handed on last and 104 arriving, 104 - 100 - 1 = 3 packets are lost. m_lossMark
        // stays set until a unit is delivered, so the reader learns of the gap even if this
        // payload completes no unit.
        m_stats.packetsLost += extSeq - m_lastExtSeq - 1;
        m_lossMark = 1;
    }
    m_lastExtSeq = extSeq;
    if (static_cast<int32_t>(extSeq - m_stats.extendedHighestSeq) > 0 || m_stats.packetsReceived == 0)
        m_stats.extendedHighestSeq = extSeq;
    ++m_stats.packetsReceived;
    if (!m_haveTimeBase)
    {
        m_haveTimeBase = true;
        m_baseRtpTs = h.timestamp;
        m_baseWallUs = packet.receivedWallUs;
    }
    UpdateJitter(h.timestamp, packet.receivedMonotonicUs);
    // The bytes lie in writable storage of this layer (a packet buffer or a
    // transport's receive buffer), which the hook may touch.
    if (h.haveExtension && m_extensionFunc && h.extensionSize > 0)
        m_extensionFunc(m_extensionClientData, const_cast<uint8_t*>(packet.data) + h.extensionOffset,
                        h.extensionSize, h.extensionProfile);
    SRtpPayload payload;
    payload.data = packet.data + h.payloadOffset;
    payload.size = h.payloadSize;
    payload.marker = h.marker;
    payload.sequence = h.sequence;
    payload.timestamp = h.timestamp;
    payload.lossBefore = lossBefore;
    // Refused is a running count, so the difference around Push is what the full queue turned away
    // for this payload.
    const uint32_t refusedBefore = m_units.Refused();
    if (!m_depacketiser->Push(payload, m_units))
        ++m_stats.malformed;
    m_stats.unitsDropped += m_units.Refused() - refusedBefore;
}

// Schedules a task instead of calling the reader from inside its own request. During a delivery
// nothing is needed, as the loop in DeliverWaiting sees the new request; with an empty queue, the
// next packet triggers delivery.
void TransportRtpSource::doGetNextFrame()
{
    if (m_delivering || m_units.Empty() || m_deliverTask != 0)
        return;
    m_deliverTask = envir().taskScheduler().scheduleDelayedTask(0, &TransportRtpSource::DeliverTask, this);
}

void TransportRtpSource::doStopGettingFrames()
{
    envir().taskScheduler().unscheduleDelayedTask(m_deliverTask);
}

void TransportRtpSource::DeliverTask(void* self)
{
    TransportRtpSource* s = static_cast<TransportRtpSource*>(self);
    s->m_deliverTask = 0;
    DispatchGuard guard(*s);
    s->DeliverWaiting();
}

// Hands over one unit per request. The reader usually asks again from within afterGetting;
// m_delivering turns such nested calls away and this loop serves them, so the stack does not grow
// with the queue. The conditions are tested anew each time because the reader may have stopped or
// closed the source.
void TransportRtpSource::DeliverWaiting()
{
    if (m_delivering)
        return;
    m_delivering = true;
    while (isCurrentlyAwaitingData() && !m_units.Empty() && !IsClosing())
    {
        SRtpUnit& unit = m_units.Front();
        const uint32_t size = static_cast<uint32_t>(unit.bytes.size());
        const uint32_t copied = size < fMaxSize ? size : fMaxSize;
        // Only a unit that fits fMaxSize whole is lent; a longer one is copied and cut. For a unit
        // of 5000 bytes and room for 4096, fFrameSize is 4096 and fNumTruncatedBytes 904.
        const bool lend = m_lendFrames && size <= fMaxSize;
        if (copied && fTo && !lend)
            std::memcpy(fTo, unit.bytes.data(), copied);
        fFrameSize = copied;
        fNumTruncatedBytes = size - copied;
        m_stats.truncatedBytes += fNumTruncatedBytes;
        fPresentationTime = PresentationTime(unit.rtpTimestamp);
        fSourceTime = FromUs(envir().taskScheduler().Clock().WallUs());
        fDurationInMicroseconds = 0;
        ext::FrameFlags flags = 0;
        if (unit.flags & kRtpUnitEndOfFrame)
            flags |= ext::kFrameEndOfAccessUnit;
        if ((unit.flags & kRtpUnitAfterLoss) || m_lossMark)
            flags |= ext::kFrameAfterLoss;
        if (unit.flags & kRtpUnitKey)
            flags |= ext::kFrameKey;
        if (m_synced)
            flags |= ext::kFrameRtcpSynced;
        fFlags = flags;
        m_lossMark = 0;
        // A lent unit leaves the queue first (the consumer may ask for the
        // next one at once) and its storage comes back after the call.
        std::vector<uint8_t> lent = m_units.PopBytes();
        // The pointer holds only during afterGetting, since the storage goes back to the queue
        // right after it. A reader must copy what it wants to keep.
        fLent = lend ? lent.data() : nullptr;
        ++m_stats.unitsDelivered;
        afterGetting(this);
        fLent = nullptr;
        m_units.GiveBack(std::move(lent));
    }
    m_delivering = false;
}

void TransportRtpSource::IncomingSenderReport(uint32_t ssrc, uint32_t ntpSeconds, uint32_t ntpFraction,
                                              uint32_t rtpTimestamp)
{
    // A report of another SSRC describes a different RTP clock and would shift the presentation
    // times. Before an SSRC is locked, any report is taken.
    if (m_haveSsrc && ssrc != m_ssrc)
        return;
    // NTP seconds count from 1900; the unsigned difference stays right past
    // the NTP era roll-over in 2036.
    const uint32_t unixSeconds = ntpSeconds - 2208988800u;
    // The fraction counts 1/2^32 s, so 0x80000000 becomes 500000 us.
    const int64_t us = static_cast<int64_t>(unixSeconds) * 1000000 +
                       static_cast<int64_t>((static_cast<uint64_t>(ntpFraction) * 1000000) >> 32);
    m_srRtpTs = rtpTimestamp;
    m_srWallUs = us;
    m_synced = true;
    // The low 16 bits of the seconds and the high 16 bits of the fraction, the form in which a
    // receiver report echoes the sender report's time.
    m_lastSrNtpMiddle = (ntpSeconds << 16) | (ntpFraction >> 16);
    m_lastSrArrivalUs = envir().taskScheduler().Clock().WallUs();
}

ext::TimeVal TransportRtpSource::PresentationTime(uint32_t rtpTimestamp) const
{
    // The signed distance also covers time stamps before the reference and across the 32-bit wrap:
    // at 90000 Hz, 45000 units after it add 500000 us and 45000 before it subtract as much. The
    // constructor replaces a zero clock rate, so the division is defined.
    int64_t us;
    if (m_synced)
        us = m_srWallUs +
             static_cast<int64_t>(static_cast<int32_t>(rtpTimestamp - m_srRtpTs)) * 1000000 / m_clockRate;
    else if (m_haveTimeBase)
        us = m_baseWallUs +
             static_cast<int64_t>(static_cast<int32_t>(rtpTimestamp - m_baseRtpTs)) * 1000000 / m_clockRate;
    else
        us = envir().taskScheduler().Clock().WallUs();
    return FromUs(us);
}

// ---------------------------------------------------------------- TransportRTCPInstance

TransportRTCPInstance* TransportRTCPInstance::createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                                        std::weak_ptr<ChannelRecord> record,
                                                        TransportRtpSource* source, const std::string& cname)
{
    return new TransportRTCPInstance(env, std::move(transport), std::move(record), source, cname);
}

TransportRTCPInstance::TransportRTCPInstance(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                             std::weak_ptr<ChannelRecord> record, TransportRtpSource* source,
                                             const std::string& cname)
    : Medium(env),
      m_transport(std::move(transport)),
      m_record(std::move(record)),
      m_source(source),
      m_cname(cname.substr(0, 255))
{
    const int64_t t = env.taskScheduler().Clock().MonotonicUs();
    // Setting the lowest bit keeps our own SSRC from being 0.
    m_ownSsrc = static_cast<uint32_t>(t ^ (t >> 32) ^ reinterpret_cast<uintptr_t>(this)) | 1u;
    Schedule();
}

TransportRTCPInstance::~TransportRTCPInstance()
{
    envir().taskScheduler().unscheduleDelayedTask(m_reportTask);
}

void TransportRTCPInstance::OnClose()
{
    // With the timer cancelled and the source forgotten, a later SendReportNow returns without
    // sending.
    envir().taskScheduler().unscheduleDelayedTask(m_reportTask);
    m_source = nullptr;
}

void TransportRTCPInstance::SetSuppressReports(bool suppress)
{
    m_suppress = suppress;
}

void TransportRTCPInstance::Schedule()
{
    m_reportTask = envir().taskScheduler().scheduleDelayedTask(kReportIntervalUs, &TransportRTCPInstance::ReportTask, this);
}

void TransportRTCPInstance::ReportTask(void* self)
{
    TransportRTCPInstance* r = static_cast<TransportRTCPInstance*>(self);
    r->m_reportTask = 0;
    // Suppression skips the sending but not the rescheduling, so reports resume at the next
    // interval once it is lifted.
    if (!r->m_suppress)
        r->SendReportNow();
    r->Schedule();
}

void TransportRTCPInstance::SendReportNow()
{
    std::shared_ptr<ChannelRecord> record = m_record.lock();
    if (!record || !m_transport || !m_source || m_source->Stats().packetsReceived == 0)
        return;
    const std::vector<uint8_t> report = BuildReceiverReport();
    m_transport->SendRtcp(*record, report.data(), static_cast<uint32_t>(report.size()));
}

// Not a pure read: with a report block, each call stores the counts that the next loss fraction is
// measured from. An extra call between two reports shortens the interval the second one covers.
std::vector<uint8_t> TransportRTCPInstance::BuildReceiverReport()
{
    std::vector<uint8_t> out;
    const bool haveBlock = m_source && m_source->HaveSsrc() && m_source->Stats().packetsReceived > 0;
    // RR
    out.push_back(static_cast<uint8_t>(0x80 | (haveBlock ? 1 : 0)));
    out.push_back(201);
    // RTCP lengths are in 32-bit words minus one. Header and SSRC are 2 words, giving 1; the
    // 24-byte block adds 6, giving 7.
    const uint16_t rrWords = haveBlock ? 7 : 1;
    out.push_back(static_cast<uint8_t>(rrWords >> 8));
    out.push_back(static_cast<uint8_t>(rrWords));
    PutBe32(out, m_ownSsrc);
    if (haveBlock)
    {
        const SRtpReceptionStats& st = m_source->Stats();
        // Both ends count, hence the + 1: base 100 and highest 199 make 100 expected, and with 95
        // received, 5 are lost.
        const uint32_t expected = st.extendedHighestSeq - st.baseSeq + 1;
        const int64_t lostTotal = static_cast<int64_t>(expected) - st.packetsReceived;
        const uint32_t expectedInterval = expected - m_expectedPrior;
        const uint32_t receivedInterval = st.packetsReceived - m_receivedPrior;
        m_expectedPrior = expected;
        m_receivedPrior = st.packetsReceived;
        const int64_t lostInterval = static_cast<int64_t>(expectedInterval) - receivedInterval;
        uint8_t fraction = 0;
        // The fraction is in 1/256: 5 lost of 100 expected in the interval gives 1280 / 100 = 12.
        if (expectedInterval != 0 && lostInterval > 0)
            fraction = static_cast<uint8_t>((lostInterval << 8) / expectedInterval);
        // The field is a signed 24-bit number, so the total is clamped to that range; the mask
        // below then keeps the two's complement form, -1 becoming 0xFFFFFF.
        int32_t cumulative = lostTotal > 0x7FFFFF ? 0x7FFFFF : (lostTotal < -0x800000 ? -0x800000 : static_cast<int32_t>(lostTotal));
        PutBe32(out, m_source->SSRC());
        PutBe32(out, (static_cast<uint32_t>(fraction) << 24) | (static_cast<uint32_t>(cumulative) & 0xFFFFFF));
        PutBe32(out, st.extendedHighestSeq);
        PutBe32(out, st.jitter < 4294967295.0 ? static_cast<uint32_t>(st.jitter) : 0xFFFFFFFFu);
        PutBe32(out, m_source->LastSrNtpMiddle());
        uint32_t dlsr = 0;
        // An arrival time of 0 means no sender report has come yet, and the delay stays 0.
        // Otherwise 1.5 s since the report gives 98304.
        if (m_source->LastSrArrivalUs() != 0)
        {
            const int64_t delay = envir().taskScheduler().Clock().WallUs() - m_source->LastSrArrivalUs();
            if (delay > 0)
            {
                // 1/65536 s units; a delay past the field's 18 hours (a wall-clock step) saturates.
                const int64_t units = UsToTimestampUnits(delay, 65536);
                dlsr = units < 0xFFFFFFFFLL ? static_cast<uint32_t>(units) : 0xFFFFFFFFu;
            }
        }
        PutBe32(out, dlsr);
    }
    // SDES with CNAME
    std::vector<uint8_t> sdes;
    PutBe32(sdes, m_ownSsrc);
    sdes.push_back(1);
    // The item length is a single byte, which is why the constructor cuts the name to 255
    // characters.
    sdes.push_back(static_cast<uint8_t>(m_cname.size()));
    sdes.insert(sdes.end(), m_cname.begin(), m_cname.end());
    sdes.push_back(0);
    // The chunk must end on a 32-bit boundary. A 6-byte name makes 4 + 2 + 6 + 1 = 13 bytes,
    // padded to 16.
    while (sdes.size() % 4)
        sdes.push_back(0);
    // The header word is the one the length field leaves out, so the chunk's own word count is
    // already the right value.
    const uint16_t sdesWords = static_cast<uint16_t>(sdes.size() / 4);
    out.push_back(0x81);
    out.push_back(202);
    out.push_back(static_cast<uint8_t>(sdesWords >> 8));
    out.push_back(static_cast<uint8_t>(sdesWords));
    out.insert(out.end(), sdes.begin(), sdes.end());
    return out;
}

// Walks the packets of a compound report by their length fields. The first one with a wrong
// version or a length past the end stops the walk; those before it have already taken effect.
void TransportRTCPInstance::injectReport(const uint8_t* data, uint32_t length, const AddrInfo&)
{
    if (data == nullptr || IsClosing())
        return;
    uint32_t pos = 0;
    while (pos + 4 <= length)
    {
        const uint8_t* p = data + pos;
        if ((p[0] >> 6) != 2)
            return;
        // A length field of 6 means 28 bytes. The result is at least 4, so pos advances on every
        // pass.
        const uint32_t bytes = (((static_cast<uint32_t>(p[2]) << 8) | p[3]) + 1) * 4;
        if (bytes > length - pos)
            return;
        const uint8_t type = p[1];
        // 28 bytes are the header, the SSRC and the 20 bytes of sender information, which covers
        // the reads up to p + 19. A shorter report is skipped without being counted.
        if (type == 200 && bytes >= 28)
        {
            ++m_srCount;
            if (m_source)
                m_source->IncomingSenderReport(Be32(p + 4), Be32(p + 8), Be32(p + 12), Be32(p + 16));
        }
        else if (type == 203)
            ++m_byeCount;
        pos += bytes;
    }
}

}  // namespace transport
