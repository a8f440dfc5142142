// H.265 handler unit intake: frames are byte-stream units within the 4 MiB
// limit, the first of them a key frame, the handler syncs only on an IRAP
// picture, and the stored sets stay within the id ranges.
#include <cstddef>
#include <cstdint>

#include "fuzz/payload_fuzz_harness.h"
#include "media/payload/H265PacketHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<payloadfuzz::SUnit> units = payloadfuzz::Split(data, size);
    MediaBuffer buffer("   Video Buffer", 0x40000, 0x400000, 1.05f);
    MediaBuffer userData("Userdata Buffer", 256, 0x10000, 256u);
    ipcam::H265PacketHandler handler(&buffer);
    handler.SetUserDataBuffer(&userData);
    bool sawIrap = false;
    for (const payloadfuzz::SUnit& u : units)
    {
        if (u.size >= 3)
        {
            const uint32_t type = (u.data[0] >> 1) & 63;
            sawIrap = sawIrap || (type >= 16 && type <= 21 && (u.data[2] & 0x80) != 0);
        }
    }
    bool first = true;
    payloadfuzz::Feed(handler, buffer, units, [&](const uint8_t* frame, uint32_t n) {
        payloadfuzz::Check(n >= 4 && frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1);
        payloadfuzz::Check(n <= 0x400000);
        // Nothing before the first key picture: the first frame is the key frame.
        payloadfuzz::Check(handler.IsSynced());
        payloadfuzz::Check(!first || handler.GetFrameType() == FrameTypeI);
        first = false;
    });
    payloadfuzz::Check(!handler.IsSynced() || sawIrap);
    payloadfuzz::Check(handler.GetVpsList().size() <= kH265MaxVpsId + 1);
    payloadfuzz::Check(handler.GetSpsList().size() <= kH265MaxSpsId + 1);
    payloadfuzz::Check(handler.GetPpsList().size() <= kH265MaxPpsId + 1);
    return 0;
}
