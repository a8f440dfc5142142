// The device description with N real camera devices (set up through the
// canned camera API, stream 0 off):
//   BM_DescriptionWhole/N     the whole document built and printed for the
//                             host and for the file (what every description
//                             cost before parts were kept);
//   BM_DescriptionOneChange/N one device changed: its part built again, the
//                             others' kept, both texts put together.
// The file write itself is left out of both.

#include "support/AllocCounter.h"
#include "support/LoopRig.h"
#include "support/Measured.h"

#include "plugin/DescriptionDocuments.h"
#include "plugin/DescriptionParts.h"
#include "plugin/XmlFileStore.h"

#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include <string>
#include <vector>

namespace
{

using namespace benchrig;

std::vector<ipDevice*> Table(ipManager& manager)
{
    std::vector<ipDevice*> table(255, nullptr);
    for (uint32_t n = 1; n <= 255; ++n)
        table[n - 1] = manager.GetDevice(n);
    return table;
}

void BM_DescriptionWhole(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    SLoopRig rig(devices, false);
    if (!rig.Ready(state, 0))
        return;
    std::vector<ipDevice*> table = Table(*rig.manager);
    std::size_t bytes = 0;
    benchcount::SCounts counted;
    uint64_t n = 0;
    auto body = [&] {
        TiXmlDocument document;
        BuildDevicesDocument(document, rig.plugin, table.data(), table.size());
        std::string host;
        host << document;
        const std::string file = PrintXmlFileText(document);
        bytes = host.size() + file.size();
    };
    for (auto _ : state)
    {
        const benchcount::SCounts before = benchcount::Now();
        benchmeasure::Run(body);
        counted += benchcount::Now() - before;
        ++n;
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
    benchcount::Report(state, counted, n, "description");
}
BENCHMARK(BM_DescriptionWhole)->Arg(8)->Arg(32)->Arg(128)->Arg(255)->Unit(benchmark::kMicrosecond);

void BM_DescriptionOneChange(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    SLoopRig rig(devices, false);
    if (!rig.Ready(state, 0))
        return;
    std::vector<ipDevice*> table = Table(*rig.manager);
    CDescriptionParts parts;
    std::string host;
    std::string file;
    parts.Compose(rig.plugin, table.data(), table.size(), host, file);
    benchcount::SCounts counted;
    uint64_t n = 0;
    int next = 0;
    auto body = [&] { parts.Compose(rig.plugin, table.data(), table.size(), host, file); };
    for (auto _ : state)
    {
        static_cast<CDevice*>(table[static_cast<std::size_t>(next)])->MarkDescriptionChanged();
        next = (next + 1) % devices;
        const benchcount::SCounts before = benchcount::Now();
        benchmeasure::Run(body);
        counted += benchcount::Now() - before;
        ++n;
    }
    if (parts.LastBuilt() != 1)
        state.SkipWithError("more than the changed part was built");
    state.counters["text_bytes"] = static_cast<double>(host.size() + file.size());
    benchcount::Report(state, counted, n, "description");
}
BENCHMARK(BM_DescriptionOneChange)->Arg(8)->Arg(32)->Arg(128)->Arg(255)->Unit(benchmark::kMicrosecond);

} // namespace
