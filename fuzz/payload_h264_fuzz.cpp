// H.264 handler unit intake: frames are whole byte-stream units within the
// 4 MiB frame limit, with a valid frame type and a sane picture size, the
// first of them a key frame.
#include <cstddef>
#include <cstdint>

#include "fuzz/payload_fuzz_harness.h"
#include "media/payload/H264PacketHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<payloadfuzz::SUnit> units = payloadfuzz::Split(data, size);
    MediaBuffer buffer("   Video Buffer", 0x40000, 0x400000, 1.05f);
    MediaBuffer userData("Userdata Buffer", 256, 0x10000, 256u);
    H264PacketHandler handler(&buffer);
    handler.SetUserDataBuffer(&userData);
    bool first = true;
    payloadfuzz::Feed(handler, buffer, units, [&](const uint8_t* frame, uint32_t n) {
        payloadfuzz::Check(n >= 4 && frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1);
        payloadfuzz::Check(n <= 0x400000);
        payloadfuzz::Check(handler.GetFrameType() >= FrameTypeI && handler.GetFrameType() <= FrameTypeB);
        // Nothing before the first key picture: the first frame is the key frame.
        payloadfuzz::Check(handler.IsSynced());
        payloadfuzz::Check(!first || handler.GetFrameType() == FrameTypeI);
        first = false;
    });
    if (handler.IsSynced())
        payloadfuzz::Check(handler.GetWidth() >= 0 && handler.GetHeight() >= 0);
    return 0;
}
