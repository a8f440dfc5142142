/*
 * Reads the system clock unless a replacement function is installed; both entry points share one
 * function-local static, where an empty function selects the system clock.
 */
#include "events/metadata/MetadataClock.h"

#include <chrono>

namespace
{

std::function<int64_t()>& Clock()
{
    static std::function<int64_t()> clock;
    return clock;
}

} // namespace

int64_t MetadataNowNs()
{
    if (Clock())
        return Clock()();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void SetMetadataClock(std::function<int64_t()> clock)
{
    Clock() = std::move(clock);
}
