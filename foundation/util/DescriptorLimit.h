#pragma once
// The process's descriptor limit (the host's: the module never changes
// it), and whether the next descriptors can still be had.

#include <cstdint>

// The soft RLIMIT_NOFILE; 0 when it cannot be read, UINT64_MAX for none.
uint64_t SoftDescriptorLimit();

// The number the count-th of the next count descriptors would get (count
// of at least 1), found by opening and closing them again; -1 when the
// process cannot open that many (its descriptor limit is reached).
int HighestOfNextDescriptors(int count);
