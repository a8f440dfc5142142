/*
 * Reports each metadata unit as a finished frame of the same length, leaving its bytes alone and
 * clearing the unit information it ignores.
 */
#pragma once
// Metadata documents pass through unchanged.

#include "media/payload/MediaSessionPacketHandler.h"

class MetadataPacketHandler : public MediaSessionPacketHandler
{
public:
    explicit MetadataPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer)
        : MediaSessionPacketHandler(mediaBuffer, CodecMetadata)
    {
    }
    uint32_t HandlePacket(uint32_t length, uint64_t) override
    {
        TakeUnitInfo();
        return length;
    }
    void Reset() override {}
};
