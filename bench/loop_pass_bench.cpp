// One pass of the processing loop (ipManager::PollOnce) with N real camera
// devices (device, input, stream contexts, RTSP sessions) whose HTTP API is
// canned (support/BenchCamera.h):
//   BM_LoopPassIdle/N       N cameras online, no stream turned on: no socket
//                           of theirs, nothing due;
//   BM_LoopPassStreaming/N  N cameras each playing one 1080p stream over
//                           interleaved TCP from a loopback RTSP server; per
//                           pass one camera's connection carries a P frame.
// Time and heap allocations are those of the pass alone (the server is
// driven between passes). What a pass should cost is the work that is
// there: the idle cameras a few comparisons each, the one frame its road.

#include "support/AllocCounter.h"
#include "support/LoopRig.h"
#include "support/Measured.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace
{

using namespace benchrig;

void ReportPasses(benchmark::State& state, const benchcount::SCounts& counted, uint64_t passes, int devices)
{
    state.SetItemsProcessed(static_cast<int64_t>(passes));
    state.SetComplexityN(devices);
    benchcount::Report(state, counted, passes, "pass");
    state.counters["descriptions_per_pass"] =
        static_cast<double>(g_descriptions) / static_cast<double>(passes > 0 ? passes : 1);
}

void BM_LoopPassIdle(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    SLoopRig rig(devices, false);
    if (!rig.Ready(state, 0))
        return;
    benchcount::SCounts counted;
    uint64_t passes = 0;
    uint64_t waitMs = 0;
    g_descriptions = 0;
    auto pass = [&rig] { rig.manager->PollOnce(); };
    for (auto _ : state)
    {
        const benchcount::SCounts before = benchcount::Now();
        benchmeasure::Run(pass);
        counted += benchcount::Now() - before;
        waitMs += rig.plugin.m_lastTimeoutMs;
        ++passes;
    }
    ReportPasses(state, counted, passes, devices);
    // The time-out the idle passes asked select() for: a whole second when
    // nothing is due (the benchmark's select() itself never waits).
    state.counters["wait_ms"] = static_cast<double>(waitMs) / static_cast<double>(passes > 0 ? passes : 1);
}
BENCHMARK(BM_LoopPassIdle)->Arg(8)->Arg(32)->Arg(128)->Arg(255)->Complexity(benchmark::oN);

void BM_LoopPassStreaming(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    SLoopRig rig(devices, true);
    if (!rig.Ready(state, static_cast<std::size_t>(devices)))
        return;
    // The key frame first on every connection, so that P frames are taken.
    benchstream::SStreamShape shape;
    shape.frames = 2;
    const std::vector<benchstream::SFrame> gop = benchstream::MakeGop(shape);
    std::vector<benchstream::SWireFrame> key(static_cast<std::size_t>(devices), benchstream::ToWire(gop[0], true));
    std::vector<benchstream::SWireFrame> other(static_cast<std::size_t>(devices), benchstream::ToWire(gop[1], true));
    std::vector<uint16_t> sequence(static_cast<std::size_t>(devices), 1);
    std::vector<uint32_t> timestamp(static_cast<std::size_t>(devices), 0);
    for (std::size_t i = 0; i < key.size(); ++i)
    {
        benchstream::Stamp(key[i], sequence[i], timestamp[i]);
        timestamp[i] += 3600;
        rig.peer.Queue(i, &key[i].bytes);
    }
    // Every stream connected (its first frame changes the description).
    rig.Settle(static_cast<std::size_t>(devices));
    benchcount::SCounts counted;
    uint64_t passes = 0;
    std::size_t next = 0;
    g_descriptions = 0;
    auto pass = [&rig] { rig.manager->PollOnce(); };
    for (auto _ : state)
    {
        if (rig.peer.Sent(next))
        {
            benchstream::Stamp(other[next], sequence[next], timestamp[next]);
            timestamp[next] += 3600;
            rig.peer.Queue(next, &other[next].bytes);
        }
        next = (next + 1) % other.size();
        rig.peer.Pump();
        const benchcount::SCounts before = benchcount::Now();
        const auto t0 = std::chrono::steady_clock::now();
        benchmeasure::Run(pass);
        const auto t1 = std::chrono::steady_clock::now();
        counted += benchcount::Now() - before;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        ++passes;
    }
    ReportPasses(state, counted, passes, devices);
}
BENCHMARK(BM_LoopPassStreaming)->Arg(8)->Arg(32)->Arg(128)->Arg(255)->UseManualTime()->Complexity(benchmark::oN);

} // namespace
