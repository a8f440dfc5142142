/*
 * Converts 16-bit linear samples to A-law or mu-law bytes, and A-law bytes straight to mu-law
 * through a table. The single-sample functions hold the arithmetic and keep no state; the buffer
 * functions apply them in a loop and return the number of bytes written.
 */
#include "media/payload/G711.h"

namespace
{

// Position of the highest set bit, found by counting shifts: 8 gives 3, while 0 and 1 both give 0.
uint32_t Segment(uint32_t value)
{
    uint32_t segment = 0;
    while (value > 1)
    {
        value >>= 1;
        ++segment;
    }
    return segment;
}

// The A-law to mu-law table of G.711 for the magnitude codes 0..127 (sign
// handled apart; both laws keep it in bit 7 after their inversion).
uint8_t AlawMagnitudeToUlaw(uint8_t code)
{
    static const uint8_t kTable[128] = {
        1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,
        24,  25,  26,  27,  28,  29,  30,  31,  32,  32,  33,  33,  34,  34,  35,  35,
        36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  48,  49,  49,
        50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  64,
        65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,
        80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
        96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
        112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};
    return kTable[code & 0x7F];
}

} // namespace

uint8_t G711LinearToAlaw(int16_t sample)
{
    int32_t pcm = sample >> 3;  // 13-bit sample
    uint8_t mask;
    if (pcm >= 0)
    {
        mask = 0xD5;  // sign bit set, even bits inverted
    }
    else
    {
        mask = 0x55;
        // Maps -1 to 0 and -4096 to 4095, so negative samples fit the same segment ends as
        // positive ones.
        pcm = -pcm - 1;
    }
    // Segment ends of the 13-bit magnitude: 0x1F, 0x3F, 0x7F, ... 0xFFF.
    static const int32_t kEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    uint32_t segment = 0;
    while (segment < 8 && pcm > kEnds[segment])
        ++segment;
    if (segment >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    uint8_t code = static_cast<uint8_t>(segment << 4);
    // Segments 0 and 1 share one step size, hence the fixed shift by 1. Sample 1000 gives pcm 125,
    // segment 2 and low bits 15, so code 0x2F, sent as 0xFA.
    if (segment < 2)
        code |= static_cast<uint8_t>((pcm >> 1) & 0x0F);
    else
        code |= static_cast<uint8_t>((pcm >> segment) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

uint8_t G711LinearToUlaw(int16_t sample)
{
    // Widened before negating, so -32768 becomes 32767 without overflow.
    int32_t magnitude = sample >= 0 ? sample : -static_cast<int32_t>(sample) - 1;
    magnitude += 132;
    // The cap keeps the segment at 7 or below; 32767 + 132 would give segment 8 and spill into the
    // sign bit.
    if (magnitude > 0x7F00)
        magnitude = 0x7F00;
    // The bias of 132 puts the leading one at bit 7 or higher, so its position gives the segment.
    // Sample 1000 becomes 1132, segment 3, mantissa 1, code 0x31, sent as 0xCE.
    const uint32_t segment = magnitude < 256 ? 0 : Segment(static_cast<uint32_t>(magnitude) >> 7);
    const uint32_t mantissa = (static_cast<uint32_t>(magnitude) >> (segment + 3)) & 0x0F;
    const uint8_t code = static_cast<uint8_t>((segment << 4) | mantissa);
    return static_cast<uint8_t>(sample >= 0 ? code ^ 0xFF : code ^ 0x7F);
}

uint8_t G711AlawToUlaw(uint8_t alaw)
{
    // Undo A-law's even-bit inversion to get sign and magnitude code; the
    // mu-law byte is the complemented magnitude code with its sign.
    const uint8_t plain = static_cast<uint8_t>(alaw ^ 0x55);
    const bool positive = (plain & 0x80) != 0;
    // For 0xFA, plain is 0xAF and the table maps 47 to 49 (0x31), giving 0xCE, the same byte
    // G711LinearToUlaw makes from sample 1000.
    const uint8_t ulawMagnitude = AlawMagnitudeToUlaw(static_cast<uint8_t>(plain & 0x7F));
    return static_cast<uint8_t>(positive ? (0xFF ^ ulawMagnitude) : (0x7F ^ ulawMagnitude));
}

uint32_t G711LinearToAlawBuffer(uint8_t* dst, const int16_t* src, uint32_t byteCount)
{
    // byteCount counts source bytes, two per sample; an odd last byte is ignored, and dst needs
    // room for half of byteCount.
    const uint32_t samples = byteCount / 2;
    for (uint32_t i = 0; i < samples; ++i)
        dst[i] = G711LinearToAlaw(src[i]);
    return samples;
}

uint32_t G711LinearToUlawBuffer(uint8_t* dst, const int16_t* src, uint32_t byteCount)
{
    const uint32_t samples = byteCount / 2;
    for (uint32_t i = 0; i < samples; ++i)
        dst[i] = G711LinearToUlaw(src[i]);
    return samples;
}

uint32_t G711AlawToUlawBuffer(uint8_t* dst, const uint8_t* src, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        dst[i] = G711AlawToUlaw(src[i]);
    return count;
}
