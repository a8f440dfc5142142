#pragma once
// Linear 16-bit audio (network byte order) delivered as G.711 mu-law,
// converted in place.

#include "media/payload/MediaSessionPacketHandler.h"

class L16AudioPacketHandler : public AudioMediaSessionPacketHandler
{
public:
    explicit L16AudioPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer)
        : AudioMediaSessionPacketHandler(mediaBuffer, "L16")
    {
    }
    uint32_t HandlePacket(uint32_t length, uint64_t time) override;
};
