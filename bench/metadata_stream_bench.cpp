// A camera whose event stream (or continuous metadata stream) sends one
// document that never closes: each measured call parses one 16 KB chunk of
// it, with the carry-over store holding about KEPT KB of the document
// already (at 512 the store is at its bound and overflows on every chunk,
// picking up again at a later start tag, as a hostile camera makes it).
//   BM_NeverClosingDocument/FORM/KEPT  FORM 0 event stream, 1 continuous
// The instructions per call stay flat as KEPT grows: the work a chunk costs
// follows its own bytes, not the kept tail.

#include "support/AllocCounter.h"
#include "support/Measured.h"

#include "events/metadata/ContinuousMetadataParser.h"
#include "events/metadata/MetadataClock.h"
#include "events/metadata/MetadataStreamParser.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace
{

const std::size_t kChunk = 16 * 1024;

// The never-closing document's text from byte offset on, length bytes:
// an opening followed by ever more nested start tags, no closing tag and no
// line end.
std::string DocumentBytes(int form, uint64_t offset, std::size_t length)
{
    static const std::string eventUnit = "<NotificationMessage UTCTime=\"2023-11-14T22:13:20Z\"><Health state=\"on\">";
    static const std::string frameUnit = "<Frame Time=\"2023-11-14T22:13:20Z\"><Objects InputStream=\"s1\"><Object Id=\"7\">";
    const std::string& unit = form == 0 ? eventUnit : frameUnit;
    std::string out;
    out.reserve(length);
    for (uint64_t at = offset; out.size() < length; ++at)
        out += unit[static_cast<std::size_t>(at % unit.size())];
    return out;
}

struct SFeeder
{
    explicit SFeeder(int f) : form(f) {}

    int Feed(const std::string& chunk)
    {
        const unsigned length = static_cast<unsigned>(chunk.size());
        offset += chunk.size();
        if (form == 0)
        {
            SMetadataEventState state(1, nullptr);
            return ParseMetadataStream(state, chunk.data(), length, buffer, SAnalyticInputKey(0, 1, 0x46, 0), false);
        }
        SContinuousMetadataState state(1, nullptr);
        return ParseContinuousMetadata(state, chunk.data(), length, buffer, descriptions,
                                       SAnalyticInputKey(0, 1, 0x46, 0));
    }

    // Starts the document again and feeds it until about kept bytes are kept.
    void Refill(std::size_t kept)
    {
        buffer.Reset();
        offset = 0;
        while (offset < kept)
            Feed(DocumentBytes(form, offset, kChunk));
    }

    int form;
    uint64_t offset = 0;
    MetadataCarryOverBuffer buffer;
    std::vector<SMetadataStreamDescription> descriptions;
};

void BM_NeverClosingDocument(benchmark::State& state)
{
    SetMetadataClock([] { return 1700000000LL * 1000000000LL; });
    const int form = static_cast<int>(state.range(0));
    const std::size_t kept = static_cast<std::size_t>(state.range(1)) * 1024;
    SFeeder feeder(form);
    feeder.Refill(kept);
    benchcount::SCounts counted;
    uint64_t n = 0;
    std::size_t keptSum = 0;
    std::string chunk;
    int result = 0;
    auto body = [&] { result = feeder.Feed(chunk); };
    for (auto _ : state)
    {
        // Below the bound the tail grows by a chunk per call: start over
        // (unmeasured) once it has grown 64 KB past the size asked for.
        if (feeder.buffer.Size() > kept + 64 * 1024 && feeder.buffer.Size() + kChunk < MetadataCarryOverBuffer::kCapacityLimit)
            feeder.Refill(kept);
        chunk = DocumentBytes(form, feeder.offset, kChunk);
        const benchcount::SCounts before = benchcount::Now();
        benchmeasure::Run(body);
        counted += benchcount::Now() - before;
        keptSum += feeder.buffer.Size();
        ++n;
    }
    if (result != MetadataParseIncomplete && result != MetadataParseOverflow)
        state.SkipWithError("the document was not kept");
    state.counters["kept_bytes"] = n > 0 ? static_cast<double>(keptSum / n) : 0.0;
    benchcount::Report(state, counted, n, "chunk");
}
BENCHMARK(BM_NeverClosingDocument)
    ->ArgsProduct({{0, 1}, {0, 128, 512}})
    ->Unit(benchmark::kMicrosecond);

} // namespace
