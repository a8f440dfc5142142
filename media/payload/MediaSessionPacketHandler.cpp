/*
 * Holds the steps shared by the concrete handlers: resetting stream state, copying user data,
 * estimating buffer sizes and fetching complete audio units. Audio handlers call TakeWholeUnit
 * first and go on only with a non-null pointer.
 */
#include "media/payload/MediaSessionPacketHandler.h"

#include <algorithm>
#include <cstring>

void VideoMediaSessionPacketHandler::Reset()
{
    m_frameType = FrameTypeNone;
    m_synced = false;
    m_width = -1;
    m_height = -1;
    m_frameRate = -1;
}

bool VideoMediaSessionPacketHandler::CopyUserData(const uint8_t* data, uint32_t length)
{
    if (m_userDataBuffer == nullptr || data == nullptr)
        return false;
    uint32_t granted = 0;
    uint8_t* target = m_userDataBuffer->GetBuffer(length, granted);
    if (target == nullptr || granted == 0)
        return false;
    // Copies no more than was granted, so long user data is cut and still reported as success.
    std::memmove(target, data, std::min(length, granted));
    m_userData = true;
    return true;
}

uint32_t VideoMediaSessionPacketHandler::EstimateWithFactor(uint32_t width, uint32_t height, double factor,
                                                            uint32_t minimum)
{
    const uint32_t pixels = width * height;  // 32-bit product, as the session sizes it
    const double bytes = static_cast<double>(pixels) * factor;
    // The clamp comes first because converting a double beyond the 32-bit range is undefined.
    const uint32_t estimate = bytes >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
    return std::max(estimate, minimum);
}

void AudioMediaSessionPacketHandler::Reset()
{
    m_bitRate = 0;
    m_sampleRate = 8000;
    m_samplesPerPacket = 1024;
    m_channelCount = 1;
}

void AudioMediaSessionPacketHandler::UpdateSamplesPerPacket(uint32_t samples)
{
    const uint32_t distance = samples > m_samplesPerPacket ? samples - m_samplesPerPacket : m_samplesPerPacket - samples;
    // Small variations are tolerated: going from 160 to 168 is no change, 160 to 169 is. The
    // stored value moves every time, so the next comparison is with the latest packet.
    if (distance > 8)
        m_changed = true;
    m_samplesPerPacket = samples;
}

// Test the pointer, not granted, which can equal length even when a cut unit returns null.
uint8_t* AudioMediaSessionPacketHandler::TakeWholeUnit(uint32_t length, uint32_t& granted)
{
    const SPacketUnitInfo info = TakeUnitInfo();
    granted = 0;
    if (m_mediaBuffer == nullptr)
        return nullptr;
    uint8_t* data = m_mediaBuffer->GetBuffer(length, granted);
    // A cut unit would play as noise: it is not delivered.
    if (data == nullptr || info.truncated || granted != length)
        return nullptr;
    return data;
}
