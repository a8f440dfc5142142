// Audio handler intake: each handler gives at most its input (AAC: plus its
// four header bytes, only for units that fit the 13-bit size), L16 exactly
// half, and nothing for a cut unit.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/payload_fuzz_harness.h"
#include "media/payload/AACAudioPacketHandler.h"
#include "media/payload/G726AudioPacketHandler.h"
#include "media/payload/L16AudioPacketHandler.h"
#include "media/payload/MetadataPacketHandler.h"
#include "media/payload/PcmMuLawAudioPacketHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<payloadfuzz::SUnit> units = payloadfuzz::Split(data, size);
    // One buffer serves all the handlers, which keep a pointer to it; declared first, it is
    // destroyed after them.
    MediaBuffer buffer("   Audio Buffer", 1024, 0x10000, 1.05f);
    // The order matters: the checks below know L16 as index 4 and AAC as index 6, and the 7 in the
    // modulo is the length of this array.
    std::unique_ptr<MediaSessionPacketHandler> handlers[] = {
        std::unique_ptr<MediaSessionPacketHandler>(new G726_16AudioPacketHandler(&buffer)),
        std::unique_ptr<MediaSessionPacketHandler>(new G726_24AudioPacketHandler(&buffer)),
        std::unique_ptr<MediaSessionPacketHandler>(new G726_32AudioPacketHandler(&buffer)),
        std::unique_ptr<MediaSessionPacketHandler>(new G726_40AudioPacketHandler(&buffer)),
        std::unique_ptr<MediaSessionPacketHandler>(new L16AudioPacketHandler(&buffer)),
        std::unique_ptr<MediaSessionPacketHandler>(new PcmMuLawAudioPacketHandler(&buffer, true)),
        std::unique_ptr<MediaSessionPacketHandler>(new AACAudioPacketHandler(&buffer)),
    };
    for (const payloadfuzz::SUnit& u : units)
    {
        // The whole flags byte picks the handler, bit 7 included: 0x84 is 132, and 132 % 7 is 6,
        // so that unit goes to AAC as a truncated one.
        MediaSessionPacketHandler& handler = *handlers[u.flags % 7];
        uint32_t granted = 0;
        uint8_t* p = buffer.GetBuffer(u.size, granted);
        if (p == nullptr)
            continue;
        // From here on granted counts, not u.size: it is what the handler is told and what its
        // result is measured against.
        std::memcpy(p, u.data, granted);
        SPacketUnitInfo info;
        info.truncated = (u.flags & 0x80) != 0;
        handler.SetUnitInfo(info);
        // Truncation is tested first since it overrides the size rules. For whole units, 5 bytes
        // of L16 give 2, and 100 bytes of AAC give 104 or 0.
        const uint32_t n = handler.HandlePacket(granted, 0);
        payloadfuzz::Check(n <= buffer.GetCapacity());
        if (info.truncated)
            payloadfuzz::Check(n == 0);
        else if (u.flags % 7 == 4)
            payloadfuzz::Check(n == granted / 2);
        else if (u.flags % 7 == 6)
            payloadfuzz::Check(n == 0 || (n == granted + 4 && granted <= AACAudioPacketHandler::kMaxUnitBytes));
        else
            payloadfuzz::Check(n == granted);
    }
    return 0;
}
