#pragma once
// Reads one MPEG-4 Visual video_object_layer header for the picture size and
// the fixed VOP rate. Bits past the end read as 0.

#include <cstdint>

class Mpeg4VolParser
{
public:
    // data points at the VOL start code (00 00 01 2x).
    void Parse(const uint8_t* data, uint32_t length);

    void Init(uint32_t length);
    uint32_t NextByte();
    uint32_t ReadBits(uint32_t n);
    void SkipBits(uint32_t n);
    static uint32_t BitsFor(uint32_t value);

    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_timeIncrementResolution = 0;
    uint32_t m_fixedVopTimeIncrement = 0;
    uint32_t m_timeIncrementBits = 0;

private:
    const uint8_t* m_data = nullptr;
    uint32_t m_length = 0;
    uint32_t m_position = 0;
    uint32_t m_currentByte = 0;
    uint32_t m_bitsLeft = 0;
};
