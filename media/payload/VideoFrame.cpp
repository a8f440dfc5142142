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

} // namespace QV
