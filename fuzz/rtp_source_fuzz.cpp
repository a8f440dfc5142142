// RTP packets and RTCP reports into one RTP source and its RTCP instance:
// header checks (version, padding, CSRC list, extension), the SSRC lock and
// its switch, sequence extension, duplicates, the reorder buffer of
// datagram transports with its wait, sender reports and the receiver
// reports built from what arrived.
//
// Input: a first byte of settings (bit 0 datagram transport, bits 1-2 the
// clock rate, bit 3 an SSRC given by SETUP, bit 4 a small frame buffer),
// then records [kind: 1 byte][length: 2 bytes, big-endian][bytes]:
//   kind 0  an RTP packet     kind 1  a compound RTCP packet
//   kind 2  time passes (the first two bytes: milliseconds), the scheduler
//           runs its due tasks (the reorder wait, receiver reports)
//   kind 3  the wall clock steps by the first four bytes' seconds
//
// Invariants: each payload handed to the depacketiser lies inside its packet
// and leaves at least the 12-byte header out; between resets its sequence
// numbers rise; a delivered frame fits the buffer and, with its truncated
// bytes, is the unit; presentation-time microseconds are in range; the
// counters never pass the packets given; the jitter is finite and not
// negative; every receiver report is a well-formed compound packet (RR with
// at most one block, then SDES; lengths matching).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "media/live/RtpSource.h"
#include "media/live/Transport.h"
#include "media/live/UsageEnvironment.h"

namespace
{

using fuzzsupport::FuzzClock;
using fuzzsupport::Check;

uint32_t Be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Every payload pushed is checked (ASan checks that it lies in the source's
// packet buffer).
class CheckingDepacketiser : public transport::IRtpDepacketiser
{
public:
    bool Push(const transport::SRtpPayload& p, transport::CRtpUnitQueue& out) override
    {
        Check(p.size == 0 || p.data != nullptr, "payload without data");
        Check(p.size <= transport::TransportBufferedPacket::kBufferSize - 12, "payload longer than a packet");
        if (m_haveSequence)
            Check(static_cast<int16_t>(p.sequence - m_lastSequence) > 0, "payload sequence does not rise",
                  std::to_string(m_lastSequence) + " -> " + std::to_string(p.sequence));
        m_haveSequence = true;
        m_lastSequence = p.sequence;
        ++pushed;
        if (p.size == 0)
            return false;
        return out.Push(p.data, p.size, p.timestamp,
                        (p.marker ? transport::kRtpUnitEndOfFrame : 0u) |
                            (p.lossBefore ? transport::kRtpUnitAfterLoss : 0u));
    }
    void Reset() override { m_haveSequence = false; }
    uint64_t pushed = 0;

private:
    bool m_haveSequence = false;
    uint16_t m_lastSequence = 0;
};

// Receives the RTCP instance's reports.
class ReportTransport : public transport::BaseTransport
{
public:
    explicit ReportTransport(UsageEnvironment& env)
        : BaseTransport(env, Authenticator(), nullptr, nullptr, nullptr)
    {
    }
    bool SendRtcp(const transport::ChannelRecord&, const uint8_t* data, uint32_t length) override
    {
        CheckReport(std::vector<uint8_t>(data, data + length));
        ++reports;
        return true;
    }
    static void CheckReport(const std::vector<uint8_t>& r)
    {
        Check(r.size() >= 8 && r.size() % 4 == 0, "receiver report size");
        std::size_t pos = 0;
        int packets = 0;
        while (pos < r.size())
        {
            Check(pos + 4 <= r.size() && (r[pos] >> 6) == 2, "RTCP version");
            const std::size_t bytes = ((static_cast<std::size_t>(r[pos + 2]) << 8 | r[pos + 3]) + 1) * 4;
            Check(pos + bytes <= r.size(), "RTCP length");
            const uint8_t type = r[pos + 1];
            Check(packets != 0 || type == 201, "receiver report first");
            if (type == 201)
            {
                const unsigned blocks = r[pos] & 0x1F;
                Check(bytes == 8 + 24 * blocks && blocks <= 1, "RR length and block count");
            }
            pos += bytes;
            ++packets;
        }
        Check(packets == 2, "RR and SDES");
    }
    unsigned reports = 0;
};

struct SReceiver
{
    std::vector<uint8_t> buffer;
    uint64_t frames = 0;
    transport::TransportRtpSource* source = nullptr;
    static void After(void* self, uint32_t size, uint32_t truncated, ext::TimeVal pts, uint32_t, ext::TimeVal,
                      ext::FrameFlags)
    {
        SReceiver* r = static_cast<SReceiver*>(self);
        Check(size <= r->buffer.size(), "frame beyond the buffer");
        Check(truncated == 0 || size == r->buffer.size(), "truncated frame that did not fill the buffer");
        Check(pts.tv_usec >= 0 && pts.tv_usec < 1000000, "presentation-time microseconds");
        ++r->frames;
        r->Request();
    }
    void Request() { source->getNextFrame(buffer.data(), static_cast<uint32_t>(buffer.size()), &After, this, nullptr, nullptr); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t settings = data[0];
    static const uint32_t kRates[] = {90000, 8000, 10000000, 1};
    FuzzClock clock;
    std::unique_ptr<FdSetTaskScheduler> scheduler(FdSetTaskScheduler::createNew(&clock));
    UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    {
        auto depacketiser = std::make_unique<CheckingDepacketiser>();
        CheckingDepacketiser* checker = depacketiser.get();
        SReceiver receiver;
        receiver.buffer.assign(settings & 0x10 ? 64 : 4096, 0);
        receiver.source = transport::TransportRtpSource::createNew(*env, 96, kRates[(settings >> 1) & 3],
                                                                   std::move(depacketiser), (settings & 1) != 0);
        if (settings & 8)
            receiver.source->SetExpectedSsrc(0x11223344);
        auto transport = std::make_shared<ReportTransport>(*env);
        auto record = std::make_shared<transport::ChannelRecord>();
        transport::TransportRTCPInstance* rtcp =
            transport::TransportRTCPInstance::createNew(*env, transport, record, receiver.source, "fuzz");
        receiver.Request();

        uint32_t packets = 0;
        std::size_t pos = 1;
        while (pos + 3 <= size)
        {
            const uint8_t kind = data[pos] & 3;
            std::size_t length = (static_cast<std::size_t>(data[pos + 1]) << 8) | data[pos + 2];
            pos += 3;
            if (length > size - pos)
                length = size - pos;
            const uint8_t* bytes = data + pos;
            pos += length;
            switch (kind)
            {
            case 0:
            {
                transport::TransportBufferedPacket* packet = receiver.source->GetFreePacket();
                Check(packet != nullptr, "no free packet");
                packet->reset();
                if (packet->appendData(bytes, static_cast<uint32_t>(length)))
                {
                    ++packets;
                    receiver.source->PacketReceived(packet);
                }
                break;
            }
            case 1: rtcp->injectReport(bytes, static_cast<uint32_t>(length), transport::AddrInfo()); break;
            case 2:
            {
                const int64_t ms = length >= 2 ? (bytes[0] << 8 | bytes[1]) : 1;
                clock.AdvanceUs(ms * 1000);
                scheduler->perform(nullptr, nullptr, nullptr);
                break;
            }
            default:
                if (length >= 4)
                    clock.wall += static_cast<int64_t>(static_cast<int32_t>(Be32(bytes))) * 1000000;
                break;
            }
            const transport::SRtpReceptionStats& st = receiver.source->Stats();
            Check(st.packetsReceived <= packets, "accepted more packets than given");
            Check(st.duplicates + st.malformed + st.foreignSsrc + st.wrongPayloadType <= packets,
                  "dropped more packets than given");
            Check(std::isfinite(st.jitter) && st.jitter >= 0, "jitter", std::to_string(st.jitter));
            Check(checker->pushed <= packets, "more payloads than packets");
            ReportTransport::CheckReport(rtcp->BuildReceiverReport());
        }
        // The reorder wait gives up what it holds.
        clock.AdvanceUs(10000000);
        scheduler->perform(nullptr, nullptr, nullptr);
        Medium::close(rtcp);
        Medium::close(receiver.source);
        scheduler->perform(nullptr, nullptr, nullptr);
    }
    env->reclaim();
    return 0;
}
