#include "media/live/H264Depacketiser.h"

namespace transport
{

namespace
{
constexpr uint8_t kNalStapA = 24;
constexpr uint8_t kNalFuA = 28;
constexpr uint8_t kNalIdr = 5;

uint32_t UnitFlags(uint8_t nalHeader)
{
    return (nalHeader & 0x1F) == kNalIdr ? static_cast<uint32_t>(kRtpUnitKey) : 0u;
}
} // namespace

bool CH264Depacketiser::Push(const SRtpPayload& payload, CRtpUnitQueue& out)
{
    if (payload.data == nullptr || payload.size == 0)
        return false;
    const uint8_t type = payload.data[0] & 0x1F;
    bool ok = true;
    // Anything but a continuing fragment ends a fragmented unit in progress:
    // its remaining fragments can no longer come in order.
    if (m_fragment.Active() && type != kNalFuA)
    {
        m_fragment.Drop();
        ok = false;
    }
    if (type >= 1 && type <= 23)
    {
        out.Push(payload.data, payload.size, payload.timestamp, UnitFlags(payload.data[0]) | PayloadUnitFlags(payload));
        return ok;
    }
    if (type == kNalStapA)
        return PushStapA(payload, out) && ok;
    if (type == kNalFuA)
        return PushFuA(payload, out);
    // 0, 30, 31 are undefined; STAP-B, MTAP and FU-B belong to the
    // interleaved mode, which is never negotiated here.
    return false;
}

bool CH264Depacketiser::PushStapA(const SRtpPayload& payload, CRtpUnitQueue& out)
{
    // Check the whole aggregate first so that a broken one delivers nothing.
    const uint8_t* p = payload.data + 1;
    uint32_t left = payload.size - 1;
    uint32_t count = 0;
    while (left > 0)
    {
        if (left < 2)
            return false;
        const uint32_t size = (static_cast<uint32_t>(p[0]) << 8) | p[1];
        if (size == 0 || size > left - 2)
            return false;
        const uint8_t inner = p[2] & 0x1F;
        if (inner == 0 || inner > 23)
            return false; // aggregates hold single NAL units only
        p += 2 + size;
        left -= 2 + size;
        ++count;
    }
    if (count == 0)
        return false;
    p = payload.data + 1;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint32_t size = (static_cast<uint32_t>(p[0]) << 8) | p[1];
        const uint32_t flags = UnitFlags(p[2]) | PayloadUnitFlags(payload, i == 0, i + 1 == count);
        out.Push(p + 2, size, payload.timestamp, flags);
        p += 2 + size;
    }
    return true;
}

bool CH264Depacketiser::PushFuA(const SRtpPayload& payload, CRtpUnitQueue& out)
{
    if (payload.size < 3)
    {
        m_fragment.Drop();
        return false;
    }
    const uint8_t indicator = payload.data[0];
    const uint8_t header = payload.data[1];
    const bool start = (header & 0x80) != 0;
    const bool end = (header & 0x40) != 0;
    const uint8_t nal = static_cast<uint8_t>((indicator & 0xE0) | (header & 0x1F));
    bool ok = true;
    if (start)
    {
        if (m_fragment.Active())
            ok = false; // the previous unit never saw its end
        const uint8_t inner = header & 0x1F;
        if (inner == 0 || inner > 23)
        {
            m_fragment.Drop(); // only single NAL unit types can be fragmented
            return false;
        }
        m_fragment.Start(payload.timestamp, UnitFlags(nal) | (payload.lossBefore ? kRtpUnitAfterLoss : 0u));
        if (!m_fragment.Append(&nal, 1))
            return false;
    }
    else
    {
        if (!m_fragment.Active())
            return false; // middle or end without its start
        if (payload.lossBefore || payload.timestamp != m_fragment.Timestamp())
        {
            m_fragment.Drop();
            return false;
        }
    }
    if (!m_fragment.Append(payload.data + 2, payload.size - 2))
        return false;
    if (end)
        m_fragment.Finish(out, payload.marker ? kRtpUnitEndOfFrame : 0u);
    return ok;
}

} // namespace transport
