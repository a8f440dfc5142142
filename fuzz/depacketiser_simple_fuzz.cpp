// One payload per unit (PCMU, PCMA, G726-32, L16): units are the payloads.
#include "depacketiser_fuzz_harness.h"
#include "media/live/SimpleDepacketiser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    transport::CSimpleDepacketiser depacketiser;
    fuzzsupport::RunDepacketiser(depacketiser, data, size, 0);
    return 0;
}
