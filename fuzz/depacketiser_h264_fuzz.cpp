// H.264 depacketiser: every unit is one NAL unit of a single-NAL type, and
// no more bytes leave than came in (FU-A and STAP-A only remove headers).
#include "depacketiser_fuzz_harness.h"
#include "media/live/H264Depacketiser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    transport::CH264Depacketiser depacketiser;
    fuzzsupport::RunDepacketiser(depacketiser, data, size, 0, [](const transport::SRtpUnit& unit) {
        const uint8_t type = unit.bytes[0] & 0x1F;
        if (type == 0 || type > 23)
            abort();
    });
    return 0;
}
