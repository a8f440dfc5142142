// H.264 SPS parsing and the slice-header / parameter-set id readers: an
// accepted SPS has its id in range and a positive rate; reading never
// leaves the data (ASan) and ends fast whatever the counts say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/payload/BitReader.h"
#include "media/payload/H264SpsParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x10000)
        return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    H264SpsParser parser;
    BitReader reader(data, n);
    if (parser.ParseSps(reader))
    {
        if (parser.Fields().seq_parameter_set_id > kH264MaxSpsId || parser.m_frameRate == 0)
            std::abort();
        if (parser.GetWidth() > 0x7FFFFFFFu || parser.GetHeight() > 0x7FFFFFFFu)
            std::abort();
    }
    parser.ParseAccessUnit(data, n);
    uint32_t id = 0;
    if (H264ReadSpsId(data, n, id) && id > kH264MaxSpsId)
        std::abort();
    if (H264ReadPpsId(data, n, id) && id > kH264MaxPpsId)
        std::abort();
    uint32_t remaining = n;
    const uint8_t* unit = FindNextNalUnit(data, remaining);
    while (unit != nullptr)
    {
        if (unit < data || unit + remaining != data + n)
            std::abort();
        unit = FindNextNalUnit(unit, remaining);
    }
    return 0;
}
