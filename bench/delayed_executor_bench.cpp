// Delayed executor: scheduling and running stay logarithmic in the number of
// stored tasks; cancelling is a linear search by id.

#include "foundation/sched/DelayedExecutor.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace
{

class CBenchExecutor : public ipcam::CDelayedExecutor
{
public:
    int64_t Now() const override { return m_now; }
    int64_t m_now = 1;
};

// Schedule and run one task while `stored` others wait.
void BM_ScheduleAndRunOne(benchmark::State& state)
{
    CBenchExecutor e;
    e.SetLimits(0, 1u << 20);
    const int stored = static_cast<int>(state.range(0));
    for (int i = 0; i < stored; ++i)
        e.ScheduleAfterMs(1000000, [] {});
    int64_t runs = 0;
    for (auto _ : state)
    {
        e.ScheduleNow([&runs] { ++runs; });
        e.RunOneDue();
    }
    benchmark::DoNotOptimize(runs);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ScheduleAndRunOne)->RangeMultiplier(8)->Range(8, 4096)->Complexity(benchmark::oLogN);

// Cancel the most recently stored of `stored` tasks (the worst place for the
// linear search), then store it again.
void BM_CancelLast(benchmark::State& state)
{
    CBenchExecutor e;
    e.SetLimits(0, 1u << 20);
    const int stored = static_cast<int>(state.range(0));
    int last = 0;
    for (int i = 0; i < stored; ++i)
        last = e.ScheduleAfterMs(1000, [] {});
    for (auto _ : state)
    {
        e.Cancel(last);
        last = e.ScheduleAfterMs(1000, [] {});
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CancelLast)->RangeMultiplier(8)->Range(8, 4096)->Complexity(benchmark::oN);

void BM_RunPosted(benchmark::State& state)
{
    CBenchExecutor e;
    const int calls = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        for (int i = 0; i < calls; ++i)
            e.Post([] { return false; });
        benchmark::DoNotOptimize(e.RunPosted());
    }
}
BENCHMARK(BM_RunPosted)->Arg(1)->Arg(64);

} // namespace
