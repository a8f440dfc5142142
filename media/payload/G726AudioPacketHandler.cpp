/*
 * Turns G.726 code words from RTP packing into most-significant-first packing, in place.
 * HandlePacket takes the unit from the base class, derives bit rate and sample count from the word
 * size, then repacks the granted bytes and returns their count.
 */
#include "media/payload/G726AudioPacketHandler.h"

G726AudioPacketHandler::G726AudioPacketHandler(QVRTSP::IMediaBuffer* mediaBuffer, const std::string& handlerName,
                                               uint32_t bitsPerWord, bool samplesFromGranted)
    : AudioMediaSessionPacketHandler(mediaBuffer, handlerName), m_bitsPerWord(bitsPerWord),
      m_samplesFromGranted(samplesFromGranted)
{
    m_changed = true;
}

void RepackG726(uint8_t* data, uint32_t length, uint32_t bitsPerWord)
{
    // A group holds 8 words (bitsPerWord octets); 2- and 4-bit words fill
    // whole octets, so their group is one octet.
    const uint32_t groupBytes = (bitsPerWord == 2 || bitsPerWord == 4) ? 1 : bitsPerWord;
    const uint32_t words = groupBytes * 8 / bitsPerWord;
    const uint32_t mask = (1u << bitsPerWord) - 1u;
    // A tail shorter than one group keeps its bytes: 7 bytes of 3-bit words are two groups of 3
    // and one byte left as it came.
    for (uint32_t offset = 0; offset + groupBytes <= length; offset += groupBytes)
    {
        uint64_t in = 0;  // little-endian bit string: word i at bits i*b
        for (uint32_t i = 0; i < groupBytes; ++i)
            in |= static_cast<uint64_t>(data[offset + i]) << (8 * i);
        uint64_t out = 0;  // big-endian bit string: word 0 at the top
        for (uint32_t w = 0; w < words; ++w)
        {
            // With 4-bit words the byte 0x21 holds word 0 = 1 and word 1 = 2, so it leaves as
            // 0x12.
            const uint64_t word = (in >> (w * bitsPerWord)) & mask;
            out |= word << ((words - 1 - w) * bitsPerWord);
        }
        for (uint32_t i = 0; i < groupBytes; ++i)
            data[offset + i] = static_cast<uint8_t>(out >> (8 * (groupBytes - 1 - i)));
    }
}

uint32_t G726AudioPacketHandler::HandlePacket(uint32_t length, uint64_t /*time*/)
{
    uint32_t granted = 0;
    uint8_t* data = TakeWholeUnit(length, granted);
    if (data == nullptr)
        return 0;
    m_bitRate = m_bitsPerWord * 8000;
    const uint32_t bytes = m_samplesFromGranted ? granted : length;
    // The product is formed in 64 bits so that it cannot wrap; 160 bytes of 4-bit words make 320
    // samples.
    UpdateSamplesPerPacket(static_cast<uint32_t>(static_cast<uint64_t>(bytes) * 8 / m_bitsPerWord));
    RepackG726(data, granted, m_bitsPerWord);
    return granted;
}
