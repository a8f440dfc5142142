#pragma once
// One raw AAC access unit per call, delivered behind an RFC 3640 AU-header
// section for a single unit (13-bit AU-size, 3-bit AU-index).

#include "media/payload/MediaSessionPacketHandler.h"

class AACAudioPacketHandler : public AudioMediaSessionPacketHandler
{
public:
    explicit AACAudioPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer)
        : AudioMediaSessionPacketHandler(mediaBuffer, "AAC")
    {
        m_changed = true;
    }
    uint32_t HandlePacket(uint32_t length, uint64_t time) override;

    // Largest unit the 13-bit AU-size can describe.
    static constexpr uint32_t kMaxUnitBytes = 8191;
};
