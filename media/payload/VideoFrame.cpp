/*
 * Builds a frame in one heap block that Append grows to the exact size needed and HandOverTo
 * trades for the media buffer's storage. Blocks pass both ways and end in realloc or free here, so
 * the buffer's storage must come from the malloc family too.
 */
#include "media/payload/VideoFrame.h"

#include <cstdlib>
#include <cstring>

namespace QV
{

MediaFramePtr VideoFrame::Create(EFrameType frameType)
{
    return MediaFramePtr(new VideoFrame(frameType));
}

VideoFrame::~VideoFrame()
{
    std::free(m_data);
}

void VideoFrame::FreeBlock()
{
    std::free(m_data);
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
}

bool VideoFrame::Append(const uint8_t* data, uint32_t length, uint64_t timestamp)
{
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    m_timestamp = timestamp;
    const uint64_t total = static_cast<uint64_t>(m_length) + 4u + length;
    // Going over the limit keeps the units gathered so far, whereas a failed allocation or null
    // data empties the frame.
    if (total > kMaxFrameBytes)
        return false;
    if (m_capacity < total)
    {
        void* block = std::realloc(m_data, static_cast<std::size_t>(total));
        if (block == nullptr)
        {
            FreeBlock();
            return false;
        }
        m_data = static_cast<uint8_t*>(block);
        m_capacity = static_cast<uint32_t>(total);
    }
    if (data == nullptr)
    {
        FreeBlock();
        return false;
    }
    std::memcpy(m_data + m_length, kStartCode, 4);
    if (length > 0)
        std::memcpy(m_data + m_length + 4, data, length);
    m_length = static_cast<uint32_t>(total);
    return true;
}

bool VideoFrame::HandOverTo(QVRTSP::IMediaBuffer& buffer)
{
    if (m_data == nullptr || m_length == 0)
        return false;
    // The buffer keeps at least its present capacity: the block grows to it
    // first (once per block; the blocks then go round between the frames
    // and the buffer).
    const uint32_t needed = buffer.GetCapacity();
    if (m_capacity < needed)
    {
        // A failed realloc leaves the old block valid, so the caller can still copy the frame.
        void* block = std::realloc(m_data, needed);
        if (block == nullptr)
            return false;
        m_data = static_cast<uint8_t*>(block);
        m_capacity = needed;
    }
    uint8_t* block = m_data;
    uint32_t capacity = m_capacity;
    if (!buffer.ExchangeStorage(block, capacity))
        return false;
    m_data = block;
    m_capacity = capacity;
    // The block received is the buffer's old storage, so the frame must count as empty.
    m_length = 0;
    return true;
}

} // namespace QV
