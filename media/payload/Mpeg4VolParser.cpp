/*
 * Walks the header bit by bit, highest bit first, and keeps only the size and timing fields. Parse
 * clears the results before reading, so a header it leaves early shows zeros for whatever was not
 * reached. Fields must be read or skipped in stream order, since each read moves the one shared
 * position.
 */
#include "media/payload/Mpeg4VolParser.h"

void Mpeg4VolParser::Init(uint32_t length)
{
    m_length = length;
    m_position = 0;
    m_currentByte = 0;
    m_bitsLeft = 0;
}

uint32_t Mpeg4VolParser::NextByte()
{
    if (m_data == nullptr || m_position >= m_length)
        return 0;
    return m_data[m_position++];
}

uint32_t Mpeg4VolParser::ReadBits(uint32_t n)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < n && i < 32; ++i)
    {
        if (m_bitsLeft == 0)
        {
            m_currentByte = NextByte();
            m_bitsLeft = 8;
        }
        --m_bitsLeft;
        value = (value << 1) | ((m_currentByte >> m_bitsLeft) & 1u);
    }
    return value;
}

void Mpeg4VolParser::SkipBits(uint32_t n)
{
    while (n > 0)
    {
        // ReadBits takes at most 32 bits a call, so 79 goes as 32, 32 and 15.
        const uint32_t step = n > 32 ? 32 : n;
        ReadBits(step);
        n -= step;
    }
}

uint32_t Mpeg4VolParser::BitsFor(uint32_t value)
{
    uint32_t bits = 1;
    while (bits < 32 && (value >> bits) != 0)
        ++bits;
    return bits;
}

void Mpeg4VolParser::Parse(const uint8_t* data, uint32_t length)
{
    m_data = data;
    Init(length);
    m_width = m_height = m_timeIncrementResolution = m_fixedVopTimeIncrement = m_timeIncrementBits = 0;
    SkipBits(32);  // start code
    SkipBits(1);   // random_accessible_vol
    if (ReadBits(8) == 18)  // video_object_type_indication: fine granularity scalable
        return;
    uint32_t verid = 0;
    if (ReadBits(1))  // is_object_layer_identifier
    {
        verid = ReadBits(4);
        SkipBits(3);
    }
    if (ReadBits(4) == 15)  // aspect_ratio_info: extended PAR
        SkipBits(16);
    if (ReadBits(1))  // vol_control_parameters
    {
        SkipBits(3);
        if (ReadBits(1))
            SkipBits(79);
    }
    const uint32_t shape = ReadBits(2);
    if (shape == 3 && verid != 1)
        return;
    SkipBits(1);
    m_timeIncrementResolution = ReadBits(16);
    // The increment is stored in as many bits as resolution - 1 needs: for 30000 that is 29999, so
    // 15 bits.
    m_timeIncrementBits = BitsFor(m_timeIncrementResolution > 0 ? m_timeIncrementResolution - 1 : 0);
    SkipBits(1);
    if (ReadBits(1))  // fixed_vop_rate
        m_fixedVopTimeIncrement = ReadBits(m_timeIncrementBits);
    // Only shape 0 goes on to a size; other shapes keep width and height 0 with the time fields
    // set.
    if (shape != 0)
        return;
    SkipBits(1);
    m_width = ReadBits(13);
    SkipBits(1);
    m_height = ReadBits(13);
    SkipBits(1);
}
