// JPEG depacketiser: every unit is a whole image (SOI first, EOI last, the
// JFIF APP0 in place) and adds at most the rebuilt headers to the payload.
#include "depacketiser_fuzz_harness.h"
#include "media/live/JpegDepacketiser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    transport::CJpegDepacketiser depacketiser;
    fuzzsupport::RunDepacketiser(depacketiser, data, size, transport::kJpegHeaderMaxBytes,
                                 [](const transport::SRtpUnit& unit) {
                                     const std::vector<uint8_t>& b = unit.bytes;
                                     if (b.size() < 12 || b[0] != 0xFF || b[1] != 0xD8 || b[6] != 'J' ||
                                         b[10] != 0 || b[b.size() - 2] != 0xFF || b[b.size() - 1] != 0xD9)
                                         abort();
                                 });
    return 0;
}
