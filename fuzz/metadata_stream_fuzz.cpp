// The camera's event stream in its three forms, cut into chunks by the first
// bytes, through the parser with the carry-over store and a processor that
// holds rules of every kind: results are codes 0 to 7, states and input
// numbers stay in range, the carry-over and the input-state map stay
// bounded, the carry-over holds only the newest bytes fed, every analytic
// event keeps rule numbers 0..15 and boxes within 0..10000, and the store's
// index answers every search as a plain search of the same text does.

#include "metadata_fuzz_harness.h"

#include "events/metadata/MetadataStreamParser.h"

using metadatafuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    metadatafuzz::SPreloadedProcessor& p = metadatafuzz::Processor();
    const int mode = data[0] % 3;
    const bool heartbeat = (data[0] & 4) != 0;
    MetadataCarryOverBuffer buffer;
    const auto chunks = metadatafuzz::Chunks(data, size, 4);
    std::string fed;
    for (const auto& chunk : chunks)
    {
        fed.append(chunk.first, chunk.second);
        SMetadataEventState state(1, (data[0] & 8) ? nullptr : &p.processor);
        int result = 0;
        if (mode == 0)
            result = ParseMetadataStream(state, chunk.first, chunk.second, buffer, p.Key(), heartbeat);
        else if (mode == 1)
            result = ParseMetadataFrames(state, chunk.first, chunk.second, buffer, p.Key(), heartbeat);
        else
            result = ParseAlarmText(state, chunk.first, chunk.second, buffer);
        Check(result >= 0 && result <= 7 && result != 5 && result != 6);
        Check(buffer.Size() < MetadataCarryOverBuffer::kCapacityLimit);
        metadatafuzz::CheckKeptTail(buffer, fed);
        Check(state.m_motionState >= 0 && state.m_motionState <= 2);
        Check(state.m_inputStates.size() <= SMetadataEventState::kMaxInputStates);
        Check(state.m_maxLatencySeconds >= 0);
        for (const auto& input : state.m_inputStates)
            Check(input.second >= 0 && input.second <= 4);
        if (!heartbeat)
            Check(!state.m_heartbeat);
    }
    metadatafuzz::CheckStoreIndex(chunks, data, size);
    return 0;
}
