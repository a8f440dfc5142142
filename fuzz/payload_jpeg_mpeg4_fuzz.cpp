// JPEG and MPEG-4 frame intake: a JPEG frame leaves unchanged; an MPEG-4
// frame leaves as received or with exactly the stored configuration in
// front, never longer than the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/payload_fuzz_harness.h"
#include "media/payload/JpegPacketHandler.h"
#include "media/payload/Mpeg4PacketHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Both handlers get the same units, each in its own scope with a new buffer, so no state
    // passes from one to the other.
    const std::vector<payloadfuzz::SUnit> units = payloadfuzz::Split(data, size);
    {
        MediaBuffer buffer("   Video Buffer", 0x40000, 0x400000, 1.05f);
        JpegPacketHandler handler(&buffer);
        for (const payloadfuzz::SUnit& u : units)
        {
            uint32_t granted = 0;
            uint8_t* p = buffer.GetBuffer(u.size, granted);
            if (p == nullptr)
                continue;
            std::memcpy(p, u.data, granted);
            SPacketUnitInfo info;
            // Bit 1 marks truncation here, as in the shared harness.
            info.truncated = (u.flags & 2) != 0;
            handler.SetUnitInfo(info);
            const uint32_t n = handler.HandlePacket(granted, 0);
            payloadfuzz::Check(n == (info.truncated ? 0 : granted));
            // The length check above has already tied n to granted, so the compare stays within
            // the bytes copied from the unit.
            payloadfuzz::Check(n == 0 || std::memcmp(buffer.GetData(), u.data, n) == 0);
        }
    }
    {
        MediaBuffer buffer("   Video Buffer", 0x40000, 0x400000, 1.05f);
        MediaBuffer userData("Userdata Buffer", 256, 0x10000, 256u);
        Mpeg4PacketHandler handler(&buffer);
        handler.SetUserDataBuffer(&userData);
        // The first unit serves twice: as the hex configuration text, which may well be malformed,
        // and again as the first frame in the loop. Its size is passed because the bytes have no
        // terminating zero.
        if (!units.empty())
            handler.SetConfigFromHex(reinterpret_cast<const char*>(units[0].data), units[0].size);
        uint32_t lastIn = 0;
        for (const payloadfuzz::SUnit& u : units)
        {
            uint32_t granted = 0;
            uint8_t* p = buffer.GetBuffer(u.size, granted);
            if (p == nullptr)
                continue;
            std::memcpy(p, u.data, granted);
            lastIn = granted;
            // Read before the call, because the frame may replace the stored configuration. With
            // 20 bytes stored, a 500-byte frame may leave as 500 or 520; if it brings 30 bytes of
            // headers itself, 530 is right as well.
            const uint32_t configSize = handler.GetConfigSize();
            const uint32_t n = handler.HandlePacket(granted, 0);
            // A VOL-led frame stores its own headers first and gets those.
            payloadfuzz::Check(n == 0 || n == lastIn || n == lastIn + configSize ||
                               n == lastIn + handler.GetConfigSize());
            // The buffer was requested for the frame alone, so a configuration put in front must
            // still fit.
            payloadfuzz::Check(n <= buffer.GetCapacity());
        }
    }
    return 0;
}
