#pragma once
// The door between an RTP source and the payload format of one codec.
//
// The RTP source (RtpSource.h) checks each packet (version, SSRC lock,
// duplicates, reordering, padding, CSRC list, header extension) and hands the
// bare payload to the subsession's depacketiser, in sequence order. The
// depacketiser turns payloads into complete units and pushes them into a
// bounded queue; the source then delivers one unit per getNextFrame from the
// scheduler's step. Presentation times are computed by the source from the
// unit's RTP timestamp (and the RTCP sender-report mapping), so depacketisers
// deal in RTP timestamps only.
//
// What a "unit" is, per codec:
//   H264, H265         one NAL unit, header byte(s) first, no start code
//                      (STAP-A / AP are split, FU-A / FU reassembled; a
//                      fragmented unit with a missing fragment is dropped)
//   JPEG               one complete JFIF image (SOI .. EOI), headers rebuilt
//   MP4V-ES            one frame: payloads concatenated up to the marker
//   MPEG4-GENERIC      one access unit (several per packet are split, a
//                      fragmented one reassembled), ADTS-free raw AAC
//   PCMU, PCMA, G726-32, L16 and anything else: one payload per unit
//
// Limits: a unit is never larger than kRtpMaxUnitBytes; a depacketiser that
// would exceed it drops the partial unit and reports the payload as bad.
// The queue holds at most kRtpQueueMaxUnits units / kRtpQueueMaxBytes bytes;
// past that Push refuses (and counts) the unit.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace transport
{

constexpr uint32_t kRtpMaxUnitBytes = 4u * 1024u * 1024u;
constexpr std::size_t kRtpQueueMaxUnits = 512;
constexpr std::size_t kRtpQueueMaxBytes = 8u * 1024u * 1024u;

// Flags of a delivered unit (bit set; passed on as ext::FrameFlags).
enum ERtpUnitFlags : uint32_t
{
    kRtpUnitEndOfFrame = 0x1,  // last unit of its access unit / frame (RTP marker)
    kRtpUnitAfterLoss = 0x2,   // packets were lost since the previous unit
    kRtpUnitKey = 0x4,         // depacketiser knows this is a key unit (optional)
};

// One RTP payload as the source hands it over. data/size exclude the RTP
// header, CSRC list, extension and padding.
struct SRtpPayload
{
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;   // RTP timestamp of the packet
    bool lossBefore = false;  // one or more packets missing just before this one
};

// The flags a payload gives a unit it carries: the marker ends the frame, a
// loss before the packet is noted. Of several units in one packet (an
// aggregate) only the first follows the loss and only the last ends the frame.
inline uint32_t PayloadUnitFlags(const SRtpPayload& payload, bool firstInPacket = true, bool lastInPacket = true)
{
    uint32_t flags = 0;
    if (lastInPacket && payload.marker)
        flags |= kRtpUnitEndOfFrame;
    if (firstInPacket && payload.lossBefore)
        flags |= kRtpUnitAfterLoss;
    return flags;
}

struct SRtpUnit
{
    std::vector<uint8_t> bytes;
    uint32_t rtpTimestamp = 0;
    uint32_t flags = 0;  // ERtpUnitFlags
};

// Bounded FIFO of complete units. Not thread-safe (one loop thread).
//
// No allocation per unit once warm: the units stand in a ring that grows
// only while more are waiting than ever before, and the storage of a popped
// unit is kept (at most kSpareBuffers of them) for the next unit pushed or
// handed to a depacketiser's assembly (TakeBuffer).
class CRtpUnitQueue
{
public:
    static constexpr std::size_t kSpareBuffers = 2;

    CRtpUnitQueue(std::size_t maxUnits = kRtpQueueMaxUnits, std::size_t maxBytes = kRtpQueueMaxBytes)
        : m_maxUnits(maxUnits), m_maxBytes(maxBytes)
    {
        m_spare.reserve(kSpareBuffers);
    }

    // Copies size bytes in; false (and counted) when full or too large.
    bool Push(const uint8_t* data, std::size_t size, uint32_t rtpTimestamp, uint32_t flags)
    {
        if (size > 0 && data == nullptr)
        {
            ++m_refused;
            return false;
        }
        SRtpUnit* unit = Claim(size);
        if (unit == nullptr)
            return false;
        unit->bytes = TakeBuffer(size);
        unit->bytes.assign(data, data + size);
        Commit(*unit, rtpTimestamp, flags);
        return true;
    }

    // Takes bytes over; bytes is left empty, with the storage of a unit
    // popped earlier when there is one (an assembly goes on in it). When
    // refused (false, counted), bytes is left as it was.
    bool Push(std::vector<uint8_t>&& bytes, uint32_t rtpTimestamp, uint32_t flags)
    {
        SRtpUnit* unit = Claim(bytes.size());
        if (unit == nullptr)
            return false;
        unit->bytes.swap(bytes);
        bytes = TakeBuffer(SIZE_MAX);
        Commit(*unit, rtpTimestamp, flags);
        return true;
    }

    // An empty buffer, with the storage of a popped unit when one is kept:
    // the smallest holding want bytes, else the largest.
    std::vector<uint8_t> TakeBuffer(std::size_t want)
    {
        if (m_spare.empty())
            return std::vector<uint8_t>();
        std::size_t pick = 0;
        for (std::size_t i = 1; i < m_spare.size(); ++i)
        {
            const std::size_t have = m_spare[i].capacity();
            const std::size_t best = m_spare[pick].capacity();
            if (best >= want ? (have >= want && have < best) : have > best)
                pick = i;
        }
        std::vector<uint8_t> buffer = std::move(m_spare[pick]);
        m_spare[pick] = std::move(m_spare.back());
        m_spare.pop_back();
        buffer.clear();
        return buffer;
    }

    bool Empty() const { return m_count == 0; }
    std::size_t Size() const { return m_count; }
    std::size_t Bytes() const { return m_bytes; }
    SRtpUnit& Front() { return m_ring[m_head]; }
    const SRtpUnit& Front() const { return m_ring[m_head]; }
    void Pop() { GiveBack(PopBytes()); }
    // Pops the front unit and hands its bytes out (to be read where they
    // are, then given back).
    std::vector<uint8_t> PopBytes()
    {
        if (m_count == 0)
            return std::vector<uint8_t>();
        std::vector<uint8_t> bytes = std::move(m_ring[m_head].bytes);
        m_ring[m_head].bytes = std::vector<uint8_t>();
        m_bytes -= bytes.size();
        m_head = (m_head + 1) % m_ring.size();
        --m_count;
        return bytes;
    }
    // Storage for later units (kept while fewer than kSpareBuffers are).
    void GiveBack(std::vector<uint8_t>&& bytes)
    {
        if (m_spare.size() < kSpareBuffers && bytes.capacity() > 0)
            m_spare.push_back(std::move(bytes));
    }
    void Clear()
    {
        while (m_count > 0)
            Pop();
        m_head = 0;
    }
    // Units refused because the queue was full or a unit too large.
    uint32_t Refused() const { return m_refused; }

private:
    // The slot for one more unit of size bytes, or null (refused, counted).
    SRtpUnit* Claim(std::size_t size)
    {
        if (size > kRtpMaxUnitBytes || m_count >= m_maxUnits || m_bytes + size > m_maxBytes)
        {
            ++m_refused;
            return nullptr;
        }
        if (m_count == m_ring.size())
            Grow();
        return &m_ring[(m_head + m_count) % m_ring.size()];
    }
    void Commit(SRtpUnit& unit, uint32_t rtpTimestamp, uint32_t flags)
    {
        unit.rtpTimestamp = rtpTimestamp;
        unit.flags = flags;
        m_bytes += unit.bytes.size();
        ++m_count;
    }
    void Grow()
    {
        std::size_t size = m_ring.empty() ? 8 : m_ring.size() * 2;
        if (size > m_maxUnits)
            size = m_maxUnits;
        std::vector<SRtpUnit> ring(size);
        for (std::size_t i = 0; i < m_count; ++i)
            ring[i] = std::move(m_ring[(m_head + i) % m_ring.size()]);
        m_ring.swap(ring);
        m_head = 0;
    }

    std::vector<SRtpUnit> m_ring;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    std::vector<std::vector<uint8_t>> m_spare;
    std::size_t m_bytes = 0;
    std::size_t m_maxUnits;
    std::size_t m_maxBytes;
    uint32_t m_refused = 0;
};

class IRtpDepacketiser
{
public:
    virtual ~IRtpDepacketiser() = default;
    // One payload, in sequence order, duplicates already removed. Pushes every
    // unit this payload completes into out. Returns false when the payload was
    // malformed or a partial unit had to be dropped (the source counts it);
    // never throws, never asserts on payload content.
    virtual bool Push(const SRtpPayload& payload, CRtpUnitQueue& out) = 0;
    // Forget any partial unit (SSRC change, stream restart).
    virtual void Reset() = 0;
};

// What a depacketiser is made from: the subsession's SDP description.
struct SRtpDepacketiserConfig
{
    std::string mediumName;   // "video", "audio", "application"
    std::string codecName;    // upper case, from rtpmap or the static payload type
    uint8_t payloadType = 0;
    uint32_t clockRate = 0;
    uint32_t channels = 1;
    std::map<std::string, std::string> fmtp;  // a=fmtp parameters, keys lower case
};

// Made per codec (implemented in RtpDepacketiserFactory.cpp). Never returns
// null: codecs without a payload format of their own get one payload per unit.
std::unique_ptr<IRtpDepacketiser> CreateRtpDepacketiser(const SRtpDepacketiserConfig& config);

}  // namespace transport
