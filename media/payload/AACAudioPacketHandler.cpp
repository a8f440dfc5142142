#include "media/payload/AACAudioPacketHandler.h"

#include <cstring>

uint32_t AACAudioPacketHandler::HandlePacket(uint32_t length, uint64_t /*time*/)
{
    const SPacketUnitInfo info = TakeUnitInfo();
    // A size the header cannot hold is dropped rather than cut to 13 bits.
    if (m_mediaBuffer == nullptr || info.truncated || length == 0 || length > kMaxUnitBytes)
        return 0;
    uint32_t granted = 0;
    uint8_t* data = m_mediaBuffer->GetBuffer(length + 4, granted);
    if (data == nullptr || granted != length + 4)
        return 0;
    std::memmove(data + 4, data, length);
    const uint32_t auSize = length << 3;  // AU-size in the top 13 bits, AU-index 0
    data[0] = 0x00;
    data[1] = 0x10;
    data[2] = static_cast<uint8_t>(auSize >> 8);
    data[3] = static_cast<uint8_t>(auSize);
    return length + 4;
}
