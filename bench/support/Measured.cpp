/*
 * Counts calls of benchmark bodies in a plain integer, which suits one thread at a time, and
 * reports it from a static destructor.
 */
#include "support/Measured.h"

#include <cstdio>

namespace benchmeasure
{

namespace
{

uint64_t g_calls = 0;

struct SReport
{
    ~SReport()
    {
        if (g_calls != 0)
            std::fprintf(stderr, "measured calls: %llu\n", static_cast<unsigned long long>(g_calls));
    }
} g_report;

} // namespace

__attribute__((noinline)) void Run(void (*body)(void*), void* context)
{
    ++g_calls;
    body(context);
}

uint64_t Calls()
{
    return g_calls;
}

} // namespace benchmeasure
