#pragma once
// select() watches descriptors below FD_SETSIZE only. These helpers let a
// caller find out, before it opens sockets, whether they would still be
// numbered below that limit (the kernel hands out the lowest free numbers).

#include <sys/select.h>

// The number of descriptors select() can watch.
constexpr int kSelectDescriptorLimit = FD_SETSIZE;

// The number the count-th of the next count descriptors would get (count
// of at least 1), found by opening and closing them again; -1 when the
// process cannot open that many (its descriptor limit is reached).
int HighestOfNextDescriptors(int count);
