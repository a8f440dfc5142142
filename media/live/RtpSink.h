#pragma once
// The sending side of a back-channel subsession ("audio_sendonly"): every
// frame its source delivers goes out as one RTP packet (marker set, time
// stamp from the frame's presentation time at the subsession's clock rate)
// through the subsession's transport channels. Frames above kMaxRtpPayload
// bytes are cut to it.

#include <memory>
#include <vector>

#include "media/live/FramedSource.h"
#include "media/live/Transport.h"

namespace transport
{

class TransportRtpSink : public MediaSink
{
public:
    static constexpr uint32_t kMaxRtpPayload = 1400;
    static TransportRtpSink* createNew(UsageEnvironment& env, std::shared_ptr<ITransport> transport,
                                       std::weak_ptr<ChannelRecord> record, uint8_t payloadType, uint32_t clockRate);
    uint32_t PacketsSent() const { return m_packets; }

protected:
    TransportRtpSink(UsageEnvironment& env, std::shared_ptr<ITransport> transport, std::weak_ptr<ChannelRecord> record,
                     uint8_t payloadType, uint32_t clockRate);
    bool continuePlaying() override;

private:
    static void AfterFrame(void* self, uint32_t size, uint32_t truncated, ext::TimeVal pts, uint32_t duration,
                           ext::TimeVal sourceTime, ext::FrameFlags flags);
    void Send(uint32_t size, ext::TimeVal pts);

    std::shared_ptr<ITransport> m_transport;
    std::weak_ptr<ChannelRecord> m_record;
    uint8_t m_payloadType;
    uint32_t m_clockRate;
    uint16_t m_sequence;
    uint32_t m_ssrc;
    uint32_t m_packets = 0;
    std::vector<uint8_t> m_frame;
    std::vector<uint8_t> m_packet;
};

}  // namespace transport
