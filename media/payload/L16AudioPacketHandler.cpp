#include "media/payload/L16AudioPacketHandler.h"

#include "media/payload/G711.h"

uint32_t L16AudioPacketHandler::HandlePacket(uint32_t length, uint64_t /*time*/)
{
    uint32_t granted = 0;
    uint8_t* data = TakeWholeUnit(length, granted);
    if (data == nullptr)
        return 0;
    UpdateSamplesPerPacket(granted);
    const uint32_t samples = granted / 2;
    // Sample i is read from bytes 2i and 2i+1 before byte i is written, so
    // the conversion runs in place for any packet size.
    for (uint32_t i = 0; i < samples; ++i)
    {
        const int16_t sample = static_cast<int16_t>(static_cast<uint16_t>((data[2 * i] << 8) | data[2 * i + 1]));
        data[i] = G711LinearToUlaw(sample);
    }
    return samples;
}
