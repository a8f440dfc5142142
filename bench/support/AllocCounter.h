#pragma once
// Process-wide counters for the benchmarks: heap allocations (malloc, calloc
// and realloc, and through them every operator new) and bytes copied by
// memcpy and memmove. The bench programs interpose these C library calls
// (alloc_counter.c) and pass them on unchanged. Copies the compiler writes
// out inline (small fixed sizes) are not seen, nor is the kernel's copy of
// recv(); a sanitizer build has no counters (Available() is false).

#include <benchmark/benchmark.h>

#include <cstdint>

namespace benchcount
{

struct SCounts
{
    uint64_t allocations = 0;
    uint64_t allocatedBytes = 0;
    uint64_t copiedBytes = 0;
};

bool Available();
SCounts Now();

// What happened between two readings.
inline SCounts operator-(const SCounts& after, const SCounts& before)
{
    SCounts d;
    d.allocations = after.allocations - before.allocations;
    d.allocatedBytes = after.allocatedBytes - before.allocatedBytes;
    d.copiedBytes = after.copiedBytes - before.copiedBytes;
    return d;
}

inline SCounts& operator+=(SCounts& sum, const SCounts& d)
{
    sum.allocations += d.allocations;
    sum.allocatedBytes += d.allocatedBytes;
    sum.copiedBytes += d.copiedBytes;
    return sum;
}

// Sets the counters "allocs_per_<unit>", "alloc_bytes_per_<unit>" and,
// with mediaBytes, "copies_per_byte" (bytes copied per media byte).
void Report(benchmark::State& state, const SCounts& counted, uint64_t units, const char* unit,
            uint64_t mediaBytes = 0);

} // namespace benchcount
