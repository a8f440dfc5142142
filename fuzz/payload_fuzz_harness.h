#pragma once
// Splits fuzz input into units for the payload handlers: each unit is a
// flags byte (bit 0 marker, bit 1 truncated, bit 2 new picture time), a
// 16-bit big-endian length and that many bytes (cut at the input's end).
// Units are fed the way the receive path feeds them; every handed-over
// frame is checked against the buffer it must lie in.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/payload/MediaBuffer.h"
#include "media/payload/MediaSessionPacketHandler.h"

namespace payloadfuzz
{

struct SUnit
{
    const uint8_t* data;
    uint32_t size;
    uint8_t flags;
};

inline std::vector<SUnit> Split(const uint8_t* data, size_t size)
{
    std::vector<SUnit> units;
    size_t i = 0;
    while (i + 3 <= size && units.size() < 4096)
    {
        const uint8_t flags = data[i];
        uint32_t length = (static_cast<uint32_t>(data[i + 1]) << 8) | data[i + 2];
        i += 3;
        if (length > size - i)
            length = static_cast<uint32_t>(size - i);
        units.push_back(SUnit{data + i, length, flags});
        i += length;
    }
    return units;
}

inline void CheckAt(bool condition, int line)
{
    if (!condition)
    {
        std::fprintf(stderr, "invariant broken at line %d\n", line);
        std::abort();
    }
}
// Check(condition): aborts, naming the line, when an invariant is broken.
#define Check(c) CheckAt((c), __LINE__)

// Feeds every unit; calls onFrame(bytes, length) for what a synced handler
// hands over. Returns the number of frames.
template <typename Handler, typename OnFrame>
uint32_t Feed(Handler& handler, QVRTSP::IMediaBuffer& buffer, const std::vector<SUnit>& units, OnFrame onFrame)
{
    uint32_t frames = 0;
    int64_t unitTime = 0;
    uint64_t time = 0;
    for (const SUnit& unit : units)
    {
        uint32_t granted = 0;
        uint8_t* p = buffer.GetBuffer(unit.size, granted);
        if (p == nullptr)
            continue;
        if (granted > 0)
            std::memcpy(p, unit.data, granted);
        if (unit.flags & 4)
        {
            unitTime += 40000;
            time += 40;
        }
        SPacketUnitInfo info;
        info.endOfFrame = (unit.flags & 1) != 0;
        info.truncated = (unit.flags & 2) != 0;
        info.hasUnitTime = (unit.flags & 8) != 0;
        info.unitTimeUs = unitTime;
        handler.SetUnitInfo(info);
        const uint32_t n = handler.HandlePacket(granted, time);
        Check(n <= buffer.GetCapacity());
        Check(n == 0 || buffer.GetData() != nullptr);
        if (n > 0)
        {
            ++frames;
            onFrame(buffer.GetData(), n);
        }
    }
    return frames;
}

} // namespace payloadfuzz
