/*
 * Looks up a map backwards, by value, so it scans linearly.
 */
#include "events/analytics/MetadataStreamConfig.h"

int FindKeyByValue(const SEngineSourceFilter& filter, int value)
{
    for (const auto& entry : filter.engines)
        if (entry.second == value)
            return entry.first;
    return -1;
}
