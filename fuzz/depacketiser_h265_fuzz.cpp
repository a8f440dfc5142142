// H.265 depacketiser: every unit is one NAL unit (two header bytes and more)
// of a non-packetisation type; no more bytes leave than came in.
#include "depacketiser_fuzz_harness.h"
#include "media/live/H265Depacketiser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses whether DONL/DOND fields are present.
    transport::CH265Depacketiser depacketiser((data[0] & 1) != 0);
    fuzzsupport::RunDepacketiser(depacketiser, data + 1, size - 1, 0, [](const transport::SRtpUnit& unit) {
        if (unit.bytes.size() < 2 || ((unit.bytes[0] >> 1) & 0x3F) >= 48)
            abort();
    });
    return 0;
}
