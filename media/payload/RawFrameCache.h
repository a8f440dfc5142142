#pragma once
// A reusable copy of one NAL unit (the unit that starts a picture is copied
// here before the finished frame overwrites the media buffer).

#include <cstdint>
#include <cstdlib>
#include <cstring>

class RawFrameCache
{
public:
    RawFrameCache() = default;
    RawFrameCache(const RawFrameCache&) = delete;
    RawFrameCache& operator=(const RawFrameCache&) = delete;
    virtual ~RawFrameCache() { std::free(m_data); }

    // Copies length bytes; false (cache emptied) when the block cannot grow,
    // or when there is nothing to hold a zero-length unit.
    bool Store(const uint8_t* data, uint32_t length)
    {
        if (length > m_capacity)
        {
            void* block = std::realloc(m_data, length);
            if (block == nullptr)
            {
                std::free(m_data);
                m_data = nullptr;
                m_length = 0;
                m_capacity = 0;
                return false;
            }
            m_data = static_cast<uint8_t*>(block);
            m_capacity = length;
        }
        if (m_data == nullptr)
            return false;
        if (length > 0)
            std::memcpy(m_data, data, length);
        m_length = length;
        return true;
    }
    const uint8_t* Data() const { return m_data; }
    uint32_t Length() const { return m_length; }

private:
    uint8_t* m_data = nullptr;
    uint32_t m_length = 0;
    uint32_t m_capacity = 0;
};
