// MPEG4-GENERIC (AAC) depacketiser under several header layouts: access
// units never exceed their bound and carry only received bytes.
#include "depacketiser_fuzz_harness.h"
#include "media/live/Mpeg4GenericDepacketiser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    transport::SMpeg4GenericConfig config;
    switch (data[0] % 4)
    {
    case 0: // AAC-hbr
        config.sizeLength = 13;
        config.indexLength = 3;
        config.indexDeltaLength = 3;
        break;
    case 1: // AAC-lbr with time stamps and random-access flags
        config.sizeLength = 6;
        config.indexLength = 2;
        config.indexDeltaLength = 2;
        config.ctsDeltaLength = 4;
        config.dtsDeltaLength = 4;
        config.randomAccessIndication = true;
        config.streamStateIndication = 3;
        break;
    case 2: // constant-size units, no headers
        config.constantSize = 1 + (data[0] >> 2);
        break;
    default: // auxiliary data, index only
        config.indexLength = 4;
        config.auxiliaryDataSizeLength = 8;
        break;
    }
    transport::CMpeg4GenericDepacketiser depacketiser(config);
    fuzzsupport::RunDepacketiser(depacketiser, data + 1, size - 1, 0, [](const transport::SRtpUnit& unit) {
        if (unit.bytes.size() > transport::kMpeg4GenericMaxAuBytes)
            abort();
    });
    return 0;
}
