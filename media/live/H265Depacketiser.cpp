/*
 * Turns H.265 RTP payloads into NAL units for the unit queue. Push sorts payloads by the type in
 * the first header byte: single units go straight out, aggregates are split, and fragments gather
 * in m_fragment until the end bit. That state spans calls, so payloads must come in order. A false
 * result tells of something dropped or refused; the same call may still have delivered units.
 */
#include "media/live/H265Depacketiser.h"

namespace transport
{

namespace
{
constexpr uint8_t kNalAggregate = 48;
constexpr uint8_t kNalFragment = 49;

uint8_t NalType(uint8_t firstHeaderByte)
{
    // The type sits in bits 1 to 6. Example: 0x26 gives 19, a key picture; 0x62 gives 49, a
    // fragment.
    return static_cast<uint8_t>((firstHeaderByte >> 1) & 0x3F);
}

// IRAP pictures (BLA, IDR, CRA and the reserved IRAP types) are key units.
uint32_t UnitFlags(uint8_t nalType)
{
    return (nalType >= 16 && nalType <= 23) ? static_cast<uint32_t>(kRtpUnitKey) : 0u;
}
} // namespace

bool CH265Depacketiser::Push(const SRtpPayload& payload, CRtpUnitQueue& out)
{
    if (payload.data == nullptr || payload.size < 2)
        return false;
    const uint8_t type = NalType(payload.data[0]);
    bool ok = true;
    if (m_fragment.Active() && type != kNalFragment)
    {
        m_fragment.Drop();
        ok = false;
    }
    if (type < kNalAggregate)
    {
        if (payload.size < 3)
            return false; // a header alone is no NAL unit
        out.Push(payload.data, payload.size, payload.timestamp, UnitFlags(type) | PayloadUnitFlags(payload));
        return ok;
    }
    // PushAggregate stands first so that it runs even when an unfinished fragment has already made
    // ok false.
    if (type == kNalAggregate)
        return PushAggregate(payload, out) && ok;
    if (type == kNalFragment)
        return PushFragment(payload, out);
    return false; // PACI (50) and the undefined types 51..63
}

bool CH265Depacketiser::PushAggregate(const SRtpPayload& payload, CRtpUnitQueue& out)
{
    struct SPart
    {
        const uint8_t* data;
        uint32_t size;
    };
    // Every part takes at least 4 bytes, so a packet of up to 64 KiB
    // never has more parts than this.
    constexpr uint32_t kMaxParts = 16384;
    // Parts are gathered and checked before the first is queued, so a broken aggregate delivers
    // nothing. The pointers lead into the payload and serve for this call.
    std::vector<SPart> parts;
    const uint8_t* p = payload.data + 2;
    uint32_t left = payload.size - 2;
    while (left > 0)
    {
        // DONL (2 bytes) before the first unit, DOND (1 byte) before the others.
        const uint32_t don = m_donFields ? (parts.empty() ? 2u : 1u) : 0u;
        if (left < don + 2)
            return false;
        p += don;
        left -= don;
        const uint32_t size = (static_cast<uint32_t>(p[0]) << 8) | p[1];
        // A unit needs its two header bytes. The size tests come first so that p[2] is read inside
        // the payload.
        if (size < 2 || size > left - 2 || parts.size() >= kMaxParts || NalType(p[2]) >= kNalAggregate)
            return false;
        parts.push_back({p + 2, size});
        p += 2 + size;
        left -= 2 + size;
    }
    if (parts.empty())
        return false;
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        const uint32_t flags =
            UnitFlags(NalType(parts[i].data[0])) | PayloadUnitFlags(payload, i == 0, i + 1 == parts.size());
        out.Push(parts[i].data, parts[i].size, payload.timestamp, flags);
    }
    return true;
}

bool CH265Depacketiser::PushFragment(const SRtpPayload& payload, CRtpUnitQueue& out)
{
    if (payload.size < 4)
    {
        m_fragment.Drop();
        return false;
    }
    const uint8_t fuHeader = payload.data[2];
    const bool start = (fuHeader & 0x80) != 0;
    const bool end = (fuHeader & 0x40) != 0;
    const uint8_t type = static_cast<uint8_t>(fuHeader & 0x3F);
    uint32_t skip = 3;
    if (start && m_donFields)
        skip += 2; // DONL of the fragmented unit
    // At least one byte of unit data must follow: with DONL a start needs 6 bytes, other fragments
    // 4.
    if (payload.size <= skip)
    {
        m_fragment.Drop();
        return false;
    }
    bool ok = true;
    if (start)
    {
        // The new unit takes the place of the unfinished one and is still gathered; the false
        // result reports the loss.
        if (m_fragment.Active())
            ok = false;
        if (type >= kNalAggregate)
        {
            m_fragment.Drop(); // aggregates and fragments are not fragmented
            return false;
        }
        // Rebuilds the unit's own header: the first and last bit of byte 0 stay and the type is
        // replaced. Example: 0x62 with type 19 gives 0x26.
        const uint8_t header[2] = {static_cast<uint8_t>((payload.data[0] & 0x81) | (type << 1)), payload.data[1]};
        m_fragment.Start(payload.timestamp, UnitFlags(type) | (payload.lossBefore ? kRtpUnitAfterLoss : 0u));
        if (!m_fragment.Append(header, 2))
            return false;
    }
    else
    {
        if (!m_fragment.Active())
            return false;
        if (payload.lossBefore || payload.timestamp != m_fragment.Timestamp())
        {
            m_fragment.Drop();
            return false;
        }
    }
    if (!m_fragment.Append(payload.data + skip, payload.size - skip))
        return false;
    if (end)
        m_fragment.Finish(out, payload.marker ? kRtpUnitEndOfFrame : 0u);
    return ok;
}

} // namespace transport
