/*
 * Turns each frame pulled from the attached source into one RTP packet and hands it to the
 * transport. continuePlaying asks for a frame, AfterFrame sends it and asks again, so the loop
 * sustains itself until the sink is closing or has no source. The channel record is held weakly:
 * once it is gone, frames are still pulled but dropped in Send.
 */
#include "media/live/RtpSink.h"

#include <cstring>

namespace transport
{

TransportRtpSink* TransportRtpSink::createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                              std::weak_ptr<ChannelRecord> record, uint8_t payloadType,
                                              uint32_t clockRate)
{
    return new TransportRtpSink(env, std::move(transport), std::move(record), payloadType, clockRate);
}

TransportRtpSink::TransportRtpSink(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                   std::weak_ptr<ChannelRecord> record, uint8_t payloadType, uint32_t clockRate)
    : MediaSink(env),
      m_transport(std::move(transport)),
      m_record(std::move(record)),
      m_payloadType(payloadType & 0x7F),
      m_clockRate(clockRate ? clockRate : 8000),
      m_frame(kMaxRtpPayload)
{
    // Mixing in the object's address lets two sinks created in the same microsecond start with
    // different SSRCs.
    const int64_t t = env.taskScheduler().Clock().MonotonicUs();
    m_sequence = static_cast<uint16_t>(t);
    m_ssrc = static_cast<uint32_t>(t ^ (t >> 29) ^ reinterpret_cast<uintptr_t>(this));
}

bool TransportRtpSink::continuePlaying()
{
    if (m_source == nullptr)
        return false;
    m_source->getNextFrame(m_frame.data(), kMaxRtpPayload, &TransportRtpSink::AfterFrame, this,
                           &MediaSink::onSourceClosure, this);
    return true;
}

void TransportRtpSink::AfterFrame(void* self, uint32_t size, uint32_t, ext::TimeVal pts, uint32_t, ext::TimeVal,
                                  ext::FrameFlags)
{
    TransportRtpSink* sink = static_cast<TransportRtpSink*>(self);
    if (sink->IsClosing())
        return;
    sink->Send(size, pts);
    sink->continuePlaying();
}

void TransportRtpSink::Send(uint32_t size, ext::TimeVal pts)
{
    std::shared_ptr<ChannelRecord> record = m_record.lock();
    if (!record || !m_transport || size == 0)
        return;
    if (size > kMaxRtpPayload)
        size = kMaxRtpPayload;
    const int64_t us = pts.tv_sec * 1000000 + pts.tv_usec;
    // A pts of 2.5 s at 8000 Hz gives 2500000 * 8000 / 1000000 = 20000. The cast keeps the low 32
    // bits, so the time stamp wraps as RTP expects.
    const uint32_t ts = static_cast<uint32_t>(static_cast<uint64_t>(us) * m_clockRate / 1000000);
    m_packet.resize(12 + size);
    m_packet[0] = 0x80;
    m_packet[1] = static_cast<uint8_t>(0x80 | m_payloadType);
    m_packet[2] = static_cast<uint8_t>(m_sequence >> 8);
    m_packet[3] = static_cast<uint8_t>(m_sequence);
    for (int i = 0; i < 4; ++i)
    {
        m_packet[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        m_packet[8 + i] = static_cast<uint8_t>(m_ssrc >> (24 - 8 * i));
    }
    std::memcpy(m_packet.data() + 12, m_frame.data(), size);
    // The number advances even if SendRtp fails, so the receiver sees the lost packet as a gap;
    // m_packets counts successful sends only.
    ++m_sequence;
    if (m_transport->SendRtp(*record, m_packet.data(), static_cast<uint32_t>(m_packet.size())))
        ++m_packets;
}

}  // namespace transport
