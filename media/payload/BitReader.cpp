/*
 * Walks a NAL unit bit by bit without copying it: ReadBits draws on one loaded byte, LoadByte
 * refills that byte and drops emulation-prevention bytes, and the Exp-Golomb readers build on
 * both. Only a pointer is kept, so the data must outlive the reader. Two free functions find start
 * codes and compute bit widths.
 */
#include "media/payload/BitReader.h"

void BitReader::Init(const uint8_t* data, uint32_t length)
{
    m_data = data;
    m_length = data != nullptr ? length : 0;
    m_position = 0;
    m_bitsLeft = 0;
    m_currentByte = 0;
    // Starts as all ones, so 00 00 03 can match only after two zeros really read from the data.
    m_window = 0xFFFFFF;
    m_overrun = false;
}

uint32_t BitReader::NextByte()
{
    if (m_position >= m_length)
        return 0;
    const uint32_t byte = m_data[m_position++];
    m_window = (byte << 16) | (m_window >> 8);
    return byte;
}

bool BitReader::LoadByte()
{
    if (m_position >= m_length)
    {
        m_overrun = true;
        return false;
    }
    uint32_t byte = NextByte();
    // The newest byte sits on top of the window, so 00 00 03 shows up as 0x030000.
    if (m_window == 0x030000)
    {
        // 00 00 03: the 03 only keeps a start code out of the payload.
        if (m_position >= m_length)
        {
            m_overrun = true;
            return false;
        }
        byte = NextByte();
    }
    m_currentByte = byte;
    m_bitsLeft = 8;
    return true;
}

uint32_t BitReader::ReadBits(uint32_t n)
{
    uint32_t value = 0;
    while (n > 0)
    {
        if (m_bitsLeft == 0 && !LoadByte())
        {
            // Past the end every bit is 0.
            value = n >= 32 ? 0 : value << n;
            return value;
        }
        // Takes no more than the loaded byte still holds: with 3 bits left and n = 5, it takes 3,
        // then 2 from the next byte.
        const uint32_t take = n < m_bitsLeft ? n : m_bitsLeft;
        const uint32_t bits = (m_currentByte >> (m_bitsLeft - take)) & ((1u << take) - 1u);
        value = take >= 32 ? bits : (value << take) | bits;
        m_bitsLeft -= take;
        n -= take;
    }
    return value;
}

uint32_t BitReader::ReadBit()
{
    return ReadBits(1);
}

void BitReader::SkipBits(uint32_t n)
{
    while (n > 32)
    {
        ReadBits(32);
        n -= 32;
    }
    ReadBits(n);
}

uint32_t BitReader::ReadUE()
{
    uint32_t zeros = 0;
    while (ReadBit() == 0)
    {
        if (++zeros == 32 || m_overrun)
        {
            if (m_overrun)
                return 0xFFFFFFFFu;
            break;
        }
    }
    if (zeros == 0)
        return 0;
    // Bits 00101 give zeros = 2, then 01 is read, so the value is 1 + 3 = 4.
    if (zeros < 32)
        return ReadBits(zeros) + ((1u << zeros) - 1u);
    return ReadBits(32) - 1u;
}

int32_t BitReader::ReadSE()
{
    const uint32_t k = ReadUE();
    // Codes 1, 2, 3, 4 become 1, -1, 2, -2; 64 bits keep k + 1 from wrapping.
    const int64_t magnitude = (static_cast<int64_t>(k) + 1) / 2;
    return static_cast<int32_t>((k & 1u) ? magnitude : -magnitude);
}

const uint8_t* FindNextNalUnit(const uint8_t* buffer, uint32_t& remaining)
{
    if (buffer == nullptr || remaining <= 3)
    {
        remaining = 0;
        return nullptr;
    }
    uint32_t window = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < remaining; ++i)
    {
        window = (window << 8) | buffer[i];
        if (i >= 3 && window == 0x00000001u)
        {
            remaining = remaining - 1 - i;
            return buffer + i + 1;
        }
    }
    remaining = 0;
    return nullptr;
}

uint32_t CeilLog2(uint32_t value)
{
    uint32_t bits = 0;
    // A value of 5 gives 3; the 64-bit shift lets bits reach 32 for values above 2^31.
    while (bits < 32 && (static_cast<uint64_t>(1) << bits) < value)
        ++bits;
    return bits;
}
