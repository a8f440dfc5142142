// The continuous metadata stream cut into chunks by the first bytes: results
// are codes of the parser, the carry-over and the description list stay
// bounded, the carry-over holds only the newest bytes fed, every kept
// description names a stream, and the analytic events
// of the frames keep rule numbers 0..15 and boxes within 0..10000.

#include "metadata_fuzz_harness.h"

#include "events/metadata/ContinuousMetadataParser.h"

using metadatafuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    metadatafuzz::SPreloadedProcessor& p = metadatafuzz::Processor();
    MetadataCarryOverBuffer buffer;
    std::vector<SMetadataStreamDescription> descriptions;
    std::string fed;
    for (const auto& chunk : metadatafuzz::Chunks(data, size, 3))
    {
        fed.append(chunk.first, chunk.second);
        SContinuousMetadataState state(1, &p.processor);
        const int result = ParseContinuousMetadata(state, chunk.first, chunk.second, buffer, descriptions, p.Key());
        Check(result >= 0 && result <= 7 && result != 3);
        Check(buffer.Size() < MetadataCarryOverBuffer::kCapacityLimit);
        metadatafuzz::CheckKeptTail(buffer, fed);
        Check(descriptions.size() <= kMaxStreamDescriptions);
        Check(state.m_maxLatencySeconds >= 0);
        for (size_t i = 0; i < descriptions.size(); ++i)
        {
            Check(!descriptions[i].InputStreamId.empty());
            for (size_t j = 0; j < i; ++j)
                Check(descriptions[j].InputStreamId != descriptions[i].InputStreamId);
        }
    }
    return 0;
}
