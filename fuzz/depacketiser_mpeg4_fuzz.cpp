// MPEG-4 Visual depacketiser: frames are the joined payloads, nothing added.
#include "depacketiser_fuzz_harness.h"
#include "media/live/Mpeg4VisualDepacketiser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    transport::CMpeg4VisualDepacketiser depacketiser;
    fuzzsupport::RunDepacketiser(depacketiser, data, size, 0);
    return 0;
}
