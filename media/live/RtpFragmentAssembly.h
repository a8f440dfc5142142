#pragma once
// A unit being put together from several RTP payloads (H.264 FU-A, H.265 FU,
// JPEG fragments, MPEG-4 Visual frames, fragmented AAC access units), with a
// fixed upper bound and a "discard until the next start" state for when a
// fragment went missing.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/live/RtpDepacketiser.h"

namespace transport
{

class CRtpFragmentAssembly
{
public:
    explicit CRtpFragmentAssembly(std::size_t maxBytes = kRtpMaxUnitBytes) : m_maxBytes(maxBytes) {}

    bool Active() const { return m_active; }
    uint32_t Timestamp() const { return m_timestamp; }
    uint32_t Flags() const { return m_flags; }
    std::size_t Size() const { return m_bytes.size(); }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

    // Starts a new unit (a partial one is forgotten; the caller decides
    // whether that counts as a drop).
    void Start(uint32_t timestamp, uint32_t flags)
    {
        m_bytes.clear();
        m_active = true;
        m_timestamp = timestamp;
        m_flags = flags;
    }

    // Appends; false (and the unit dropped) past the bound.
    bool Append(const uint8_t* data, std::size_t size)
    {
        if (!m_active)
            return false;
        if (size > m_maxBytes - m_bytes.size())
        {
            Drop();
            return false;
        }
        m_bytes.insert(m_bytes.end(), data, data + size);
        return true;
    }

    void AddFlags(uint32_t flags) { m_flags |= flags; }

    // Hands the finished unit to out and goes idle.
    void Finish(CRtpUnitQueue& out, uint32_t extraFlags)
    {
        if (!m_active)
            return;
        out.Push(std::move(m_bytes), m_timestamp, m_flags | extraFlags);
        m_bytes.clear();
        m_active = false;
    }

    void Drop()
    {
        m_bytes.clear();
        m_active = false;
    }

private:
    std::vector<uint8_t> m_bytes;
    std::size_t m_maxBytes;
    uint32_t m_timestamp = 0;
    uint32_t m_flags = 0;
    bool m_active = false;
};

} // namespace transport
