#pragma once
// Whole JPEG frames (one JFIF image per call); every frame is a key frame.
// Picture size from the baseline start-of-frame segment.

#include "media/payload/MediaSessionPacketHandler.h"

class JpegPacketHandler : public VideoMediaSessionPacketHandler
{
public:
    explicit JpegPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer);

    uint32_t HandlePacket(uint32_t length, uint64_t time) override;
    uint32_t EstimateBufferSize(uint32_t width, uint32_t height) override;
    EFrameType GetFrameType() const override { return FrameTypeI; }
    EFrameType SliceTypeToFrameType(uint32_t) override { return FrameTypeI; }

private:
    void ReadPictureSize(const uint8_t* data, uint32_t length);
};
