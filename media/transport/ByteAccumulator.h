#pragma once
// A growable byte buffer for a byte stream that is consumed from the front:
// bytes are appended behind the used ones, and what a parser consumed is
// removed by moving the rest to the start.

#include <cstdint>

class UsageEnvironment;

namespace mem
{

class ByteAccumulator
{
public:
    // Growth: to the size needed, rounded up to kGrowStep, never beyond
    // maximum. The initial allocation happens at construction; when it fails
    // the first Append allocates.
    static constexpr uint32_t kGrowStep = 4096;

    ByteAccumulator(UsageEnvironment* env, uint32_t initialSize, uint32_t maximumSize);
    virtual ~ByteAccumulator();
    ByteAccumulator(const ByteAccumulator&) = delete;
    ByteAccumulator& operator=(const ByteAccumulator&) = delete;

    // Appends length bytes. False, with nothing appended and the buffer as it
    // was, when used + length would exceed the maximum or memory ran out.
    bool Append(const uint8_t* data, uint32_t length);
    // Removes the first count bytes (all when count >= used).
    void Consume(uint32_t count);
    // Frees the data; used and capacity become 0.
    void Release();
    void Clear() { m_used = 0; }

    const uint8_t* Data() const { return m_data; }
    uint32_t Used() const { return m_used; }
    uint32_t Capacity() const { return m_capacity; }
    uint32_t Maximum() const { return m_maximum; }
    uint32_t FreeRoom() const { return m_capacity - m_used; }
    // Room left before the maximum.
    uint32_t RoomToMaximum() const { return m_maximum - m_used; }

private:
    UsageEnvironment* m_env;
    uint8_t* m_data = nullptr;
    uint32_t m_initial;
    uint32_t m_maximum;
    uint32_t m_used = 0;
    uint32_t m_capacity = 0;
};

} // namespace mem
