/*
 * Keeps unconsumed stream bytes at the start of one heap block that grows on demand. Used never
 * exceeds capacity, nor capacity the maximum, and the unsigned subtractions in Append rely on
 * both. Append may move the block, so a pointer from Data does not stay valid across it.
 */
#include "media/transport/ByteAccumulator.h"

#include <cstdlib>
#include <cstring>

namespace mem
{

ByteAccumulator::ByteAccumulator(UsageEnvironment* env, uint32_t initialSize, uint32_t maximumSize)
    : m_env(env), m_initial(initialSize < maximumSize ? initialSize : maximumSize), m_maximum(maximumSize)
{
    (void)m_env;
    if (m_initial != 0)
    {
        m_data = static_cast<uint8_t*>(std::malloc(m_initial));
        if (m_data != nullptr)
            m_capacity = m_initial;
    }
}

ByteAccumulator::~ByteAccumulator()
{
    std::free(m_data);
}

bool ByteAccumulator::Append(const uint8_t* data, uint32_t length)
{
    if (length == 0)
        return true;
    if (data == nullptr || length > m_maximum - m_used)
        return false;
    if (length > m_capacity - m_used)
    {
        // 64-bit, so rounding up cannot wrap: 4000 used plus 200 needs 4200 and gives 8192.
        const uint64_t needed = static_cast<uint64_t>(m_used) + length;
        uint64_t size = (needed + kGrowStep - 1) / kGrowStep * kGrowStep;
        // Matters when there is no block yet, after Release or a failed first allocation.
        if (size < m_initial)
            size = m_initial;
        if (size > m_maximum)
            size = m_maximum;
        // Kept apart from m_data because a failed realloc leaves the old block valid and still
        // owned.
        uint8_t* grown = static_cast<uint8_t*>(std::realloc(m_data, static_cast<std::size_t>(size)));
        if (grown == nullptr)
            return false;
        m_data = grown;
        m_capacity = static_cast<uint32_t>(size);
    }
    std::memcpy(m_data + m_used, data, length);
    m_used += length;
    return true;
}

void ByteAccumulator::Consume(uint32_t count)
{
    if (count >= m_used)
    {
        m_used = 0;
        return;
    }
    // The ranges may overlap, which memcpy does not allow.
    std::memmove(m_data, m_data + count, m_used - count);
    m_used -= count;
}

void ByteAccumulator::Release()
{
    std::free(m_data);
    m_data = nullptr;
    m_used = 0;
    m_capacity = 0;
}

} // namespace mem
