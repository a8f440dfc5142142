/*
 * Provides one malloc-based block that grows on request and shrinks only through Release.
 * GetBuffer picks the new capacity from the initial size, a growth factor or a fixed step, capped
 * by the maximum, and reports how much the caller may use. Growth can move the block, so callers
 * must take the returned pointer and drop older ones.
 */
#include "media/payload/MediaBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

MediaBuffer::MediaBuffer(const std::string& name, uint32_t initialSize, uint32_t maximumSize, float growthFactor)
    : m_name(name), m_initialSize(initialSize), m_maximumSize(maximumSize), m_growthFactor(growthFactor),
      m_growthStep(0)
{
}

MediaBuffer::MediaBuffer(const std::string& name, uint32_t initialSize, uint32_t maximumSize, uint32_t growthStep)
    : m_name(name), m_initialSize(initialSize), m_maximumSize(maximumSize), m_growthFactor(0.0f),
      m_growthStep(growthStep)
{
}

MediaBuffer::~MediaBuffer()
{
    std::free(m_storage);
}

static uint32_t TruncateToU32(float value)
{
    // Written as a negation so that NaN also gives 0. The upper test avoids a cast of an
    // out-of-range float, which is undefined.
    if (!(value > 0.0f))
        return 0;
    if (value >= 4294967040.0f)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(value);
}

uint8_t* MediaBuffer::GetBuffer(uint32_t request, uint32_t& granted)
{
    if (request <= m_capacity)
    {
        granted = request;
        return m_storage;
    }
    uint32_t grown;
    if (m_growthFactor > 0.0f)
        grown = TruncateToU32(static_cast<float>(request) * m_growthFactor);
    else
        grown = TruncateToU32(static_cast<float>(static_cast<uint64_t>(request) + m_growthStep));

    uint32_t capacity;
    if (request <= m_initialSize)
        capacity = m_initialSize;
    else if (grown <= m_maximumSize)
        capacity = grown;
    else
        capacity = m_maximumSize;

    if (capacity > m_capacity)
    {
        // Growth keeps the content: handlers grow the buffer under a unit
        // they still have to read.
        void* block = std::realloc(m_storage, capacity);
        // When realloc fails the old block remains valid and is kept; granted then falls to its
        // capacity.
        if (block != nullptr)
        {
            m_storage = static_cast<uint8_t*>(block);
            m_capacity = capacity;
        }
    }
    granted = std::min(std::min(m_maximumSize, request), m_capacity);
    return m_storage;
}

uint8_t* MediaBuffer::Reserve(uint32_t request)
{
    uint32_t granted = 0;
    return GetBuffer(request, granted);
}

void MediaBuffer::Release()
{
    std::free(m_storage);
    m_storage = nullptr;
    // Without this, the next small request would be granted on a null block.
    m_capacity = 0;
}

bool MediaBuffer::ExchangeStorage(uint8_t*& block, uint32_t& capacity)
{
    if (block == nullptr || capacity < m_capacity || capacity > m_maximumSize)
        return false;
    // The caller now owns the former block and must free it; it is null if nothing had been
    // allocated.
    std::swap(m_storage, block);
    std::swap(m_capacity, capacity);
    return true;
}
