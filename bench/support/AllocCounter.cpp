/*
 * Turns raw allocation and copy counts into the per-unit figures a benchmark shows. Now takes a
 * reading of running totals, and Report expects the difference of two such readings, together with
 * the number of units handled between them.
 */
#include "support/AllocCounter.h"

#include <string>

extern "C" {
int benchcount_available(void);
void benchcount_read(uint64_t* allocations, uint64_t* allocatedBytes, uint64_t* copiedBytes);
}

namespace benchcount
{

bool Available()
{
    return benchcount_available() != 0;
}

SCounts Now()
{
    SCounts c;
    benchcount_read(&c.allocations, &c.allocatedBytes, &c.copiedBytes);
    return c;
}

void Report(benchmark::State& state, const SCounts& counted, uint64_t units, const char* unit, uint64_t mediaBytes)
{
    // Zero units sets no counter at all, which also keeps the divisions below from dividing by
    // zero.
    if (!Available() || units == 0)
        return;
    const double n = static_cast<double>(units);
    state.counters[std::string("allocs_per_") + unit] = static_cast<double>(counted.allocations) / n;
    state.counters[std::string("alloc_bytes_per_") + unit] = static_cast<double>(counted.allocatedBytes) / n;
    if (mediaBytes != 0)
        state.counters["copies_per_byte"] =
            static_cast<double>(counted.copiedBytes) / static_cast<double>(mediaBytes);
}

} // namespace benchcount
