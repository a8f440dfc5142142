/*
 * Accepts a JPEG image already lying in the media buffer, leaves its bytes unchanged and looks in
 * it for the picture size. HandlePacket returns the full length, or 0 when the image is cut or
 * does not fit the buffer.
 */
#include "media/payload/JpegPacketHandler.h"

#include <cstring>

JpegPacketHandler::JpegPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer)
    : VideoMediaSessionPacketHandler(mediaBuffer, CodecJpeg)
{
    m_changed = true;
    m_frameRate = 30;
}

uint32_t JpegPacketHandler::EstimateBufferSize(uint32_t width, uint32_t height)
{
    // Allows 0.3 bytes per pixel but at least 76800: 320x240 would come to 23040 and gets the
    // minimum.
    return EstimateWithFactor(width, height, 0.3, 76800);
}

uint32_t JpegPacketHandler::HandlePacket(uint32_t length, uint64_t time)
{
    const SPacketUnitInfo info = TakeUnitInfo();
    if (m_mediaBuffer == nullptr)
        return 0;
    uint32_t granted = 0;
    uint8_t* data = m_mediaBuffer->GetBuffer(length, granted);
    if (data == nullptr || granted != length)
        return 0;
    if (info.truncated)
        return 0;  // a cut image is not handed over
    m_frameTime = time;
    m_lastCaptureTime = m_captureTime;
    m_synced = true;
    ReadPictureSize(data, length);
    return length;
}

void JpegPacketHandler::ReadPictureSize(const uint8_t* data, uint32_t length)
{
    if (length < 11 || data[0] != 0xFF || data[1] != 0xD8 || std::memcmp(data + 6, "JFIF", 5) != 0)
        return;
    if (length == 12)
        return;
    // The bound keeps data[i + 8] inside the image.
    for (uint32_t i = 10; i + 9 <= length; ++i)
    {
        if (data[i] != 0xFF || data[i + 1] != 0xC0)
            continue;
        // Height comes before width, high byte first: 04 38 07 80 is 1080 by 1920.
        const int32_t height = (data[i + 5] << 8) | data[i + 6];
        const int32_t width = (data[i + 7] << 8) | data[i + 8];
        UpdateFormatValue(m_height, height);
        UpdateFormatValue(m_width, width);
        return;
    }
}
