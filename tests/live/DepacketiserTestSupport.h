/*
 * Lets a depacketiser test state its packets as brace lists and compare plain vectors. Feed
 * numbers the packets, pushes them in order and empties the queue after each push, so units keep
 * their delivery order.
 */
#pragma once
// Feeds payloads to a depacketiser and collects what it delivers.

#include <cstdint>
#include <vector>

#include "media/live/RtpDepacketiser.h"

namespace livetest
{

typedef std::vector<uint8_t> Bytes;

// Tests fill this by position, so the order of the fields is part of its use.
struct SFed
{
    Bytes payload;
    bool marker = false;
    uint32_t timestamp = 1000;
    bool lossBefore = false;
};

struct SFeedResult
{
    std::vector<transport::SRtpUnit> units;
    int refused = 0; // payloads Push answered false
};

inline SFeedResult Feed(transport::IRtpDepacketiser& depacketiser, const std::vector<SFed>& packets)
{
    SFeedResult result;
    transport::CRtpUnitQueue queue;
    // Numbering restarts at 100 in every call, so a gap is signalled by lossBefore and not by the
    // numbers.
    uint16_t sequence = 100;
    for (const SFed& p : packets)
    {
        transport::SRtpPayload payload;
        payload.data = p.payload.empty() ? nullptr : p.payload.data();
        payload.size = static_cast<uint32_t>(p.payload.size());
        payload.marker = p.marker;
        payload.timestamp = p.timestamp;
        payload.lossBefore = p.lossBefore;
        payload.sequence = sequence++;
        if (!depacketiser.Push(payload, queue))
            ++result.refused;
        // Drained even after a refusal, since units may have been queued before it.
        while (!queue.Empty())
        {
            result.units.push_back(queue.Front());
            queue.Pop();
        }
    }
    return result;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Filled(std::size_t size, uint8_t value)
{
    return Bytes(size, value);
}

} // namespace livetest
