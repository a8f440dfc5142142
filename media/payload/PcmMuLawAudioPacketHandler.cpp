/*
 * Takes a wholly received unit, converts it if it is A-law, and counts one sample per byte, so
 * length and sample count agree.
 */
#include "media/payload/PcmMuLawAudioPacketHandler.h"

#include "media/payload/G711.h"

uint32_t PcmMuLawAudioPacketHandler::HandlePacket(uint32_t length, uint64_t /*time*/)
{
    uint32_t granted = 0;
    uint8_t* data = TakeWholeUnit(length, granted);
    if (data == nullptr)
        return 0;
    if (m_alaw)
        G711AlawToUlawBuffer(data, data, granted);
    UpdateSamplesPerPacket(granted);
    return granted;
}
