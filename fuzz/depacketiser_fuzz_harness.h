#pragma once
// Shared driver of the depacketiser fuzz targets. The input is a sequence of
// records [flags: 1 byte][length: 2 bytes, big-endian][payload] (the form
// tools/rtspserver/record_packets.py writes): flags bit 0 the RTP marker,
// bit 1 a loss before the packet, bit 2 a new RTP timestamp. Invariants
// checked for every input: no unit is empty or above the unit bound, and the
// bytes delivered never exceed the payload bytes received plus the header
// bytes the payload format adds per unit (extraPerUnit).

#include <cstdint>
#include <cstdlib>
#include <functional>

#include "media/live/RtpDepacketiser.h"

namespace fuzzsupport
{

inline void RunDepacketiser(transport::IRtpDepacketiser& depacketiser, const uint8_t* data, size_t size,
                            uint64_t extraPerUnit,
                            const std::function<void(const transport::SRtpUnit&)>& check = nullptr)
{
    transport::CRtpUnitQueue queue;
    uint64_t in = 0;
    uint64_t out = 0;
    uint64_t units = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 90000;
    size_t pos = 0;
    while (pos + 3 <= size)
    {
        const uint8_t flags = data[pos];
        size_t length = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
        pos += 3;
        if (length > size - pos)
            length = size - pos;
        if (flags & 4)
            timestamp += 3600;
        if (flags & 2)
            sequence = static_cast<uint16_t>(sequence + 2);
        transport::SRtpPayload payload;
        payload.data = data + pos;
        payload.size = static_cast<uint32_t>(length);
        payload.marker = (flags & 1) != 0;
        payload.lossBefore = (flags & 2) != 0;
        payload.sequence = sequence++;
        payload.timestamp = timestamp;
        if (flags & 8)
            depacketiser.Reset();
        depacketiser.Push(payload, queue);
        in += length;
        pos += length;
        while (!queue.Empty())
        {
            const transport::SRtpUnit& unit = queue.Front();
            if (unit.bytes.empty() || unit.bytes.size() > transport::kRtpMaxUnitBytes)
                abort();
            if (check)
                check(unit);
            out += unit.bytes.size();
            ++units;
            queue.Pop();
        }
        if (out > in + units * extraPerUnit)
            abort();
    }
}

} // namespace fuzzsupport
