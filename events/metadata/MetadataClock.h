#pragma once
// The wall clock of the metadata side: message ages, frame times that the
// camera left out and the times of the analytic events made without a camera
// time. Tests install their own clock; everything runs on the loop thread.

#include <cstdint>
#include <functional>

// Nanoseconds since 1970 UTC.
int64_t MetadataNowNs();
// Empty function: the system clock again.
void SetMetadataClock(std::function<int64_t()> clock);
