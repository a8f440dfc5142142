// H.265 VPS/SPS/PPS parsing and slice segment headers: accepted sets have
// ids in range and consistent picture sizes; a slice header read after them
// gives a valid slice type. The first input byte picks which parser runs on
// which part, so one input can carry a parameter set and a slice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/payload/H265ParameterSetParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 0x10000)
        return 0;
    H265ParameterSetParser parser;
    const uint32_t split = data[0] % (size - 1) + 1;
    const uint8_t* first = data + 1;
    const uint32_t firstSize = split;  // 1 .. size - 1
    for (int pass = 0; pass < 2; ++pass)
    {
        const int32_t vps = parser.ParseVps(first, firstSize);
        const int32_t sps = parser.ParseSps(first, firstSize);
        const int32_t pps = parser.ParsePps(first, firstSize);
        if (vps > static_cast<int32_t>(kH265MaxVpsId) || sps > static_cast<int32_t>(kH265MaxSpsId) ||
            pps > static_cast<int32_t>(kH265MaxPpsId))
            std::abort();
        if (sps >= 0)
        {
            const H265SpsRecord* record = parser.GetSps(static_cast<uint32_t>(sps));
            if (record == nullptr || record->sizes.CtbSizeY < 8 || record->sizes.CtbSizeY > 64 ||
                record->sizes.PicWidthInCtbsY * record->sizes.CtbSizeY < record->pic_width_in_luma_samples)
                std::abort();
        }
        if (parser.m_frameRate == 0)
            std::abort();
    }
    const uint8_t* rest = data + 1 + firstSize;
    const uint32_t restSize = static_cast<uint32_t>(size - 1 - firstSize);
    H265SliceHeader header;
    for (uint32_t type : {1u, 19u})
        if (parser.ParseSliceSegmentHeader(rest, restSize, type, header) && header.slice_type > 2)
            std::abort();
    return 0;
}
