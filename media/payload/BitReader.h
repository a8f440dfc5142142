#pragma once
// Reads the bits of a NAL unit most significant first, skipping
// emulation-prevention bytes (the 03 of 00 00 03). Bits past the end of the
// data read as 0 and mark the reader as overrun, so a parser can refuse a
// unit that ended before the fields it needs.

#include <cstdint>

class BitReader
{
public:
    BitReader() = default;
    BitReader(const uint8_t* data, uint32_t length) { Init(data, length); }

    void Init(const uint8_t* data, uint32_t length);
    // n up to 32 bits are returned; for larger n the reader advances n bits
    // and returns the low 32 bits.
    uint32_t ReadBits(uint32_t n);
    uint32_t ReadBit();
    // Exp-Golomb ue(v): past the end it reads as 2^32 - 1.
    uint32_t ReadUE();
    int32_t ReadSE();
    void SkipBits(uint32_t n);

    // A bit past the end of the data was asked for.
    bool IsOverrun() const { return m_overrun; }
    // Every bit of the data has been read.
    bool AtEnd() const { return m_bitsLeft == 0 && m_position >= m_length; }

private:
    uint32_t NextByte();
    // Loads the next byte into the current byte; false past the end.
    bool LoadByte();

    uint32_t m_currentByte = 0;
    uint32_t m_bitsLeft = 0;
    uint32_t m_window = 0xFFFFFF;
    uint32_t m_length = 0;
    const uint8_t* m_data = nullptr;
    uint32_t m_position = 0;
    bool m_overrun = false;
};

// Finds the next four-byte start code 00 00 00 01 in remaining bytes of
// buffer. Returns the byte after it (remaining reduced to what follows), or
// null with remaining 0.
const uint8_t* FindNextNalUnit(const uint8_t* buffer, uint32_t& remaining);

// Ceil(Log2(value)) in integers; 0 for a value of 0 or 1.
uint32_t CeilLog2(uint32_t value);
