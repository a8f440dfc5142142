/*
 * Reads the soft descriptor limit, and probes which numbers the next descriptors would take by
 * really opening them on /dev/null and closing them all before returning.
 */
#include "foundation/util/DescriptorLimit.h"

#include <sys/resource.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

uint64_t SoftDescriptorLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

int HighestOfNextDescriptors(int count)
{
    if (count < 1)
        count = 1;
    std::vector<int> opened;
    opened.reserve(static_cast<std::size_t>(count));
    int highest = -1;
    const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (first >= 0)
    {
        opened.push_back(first);
        highest = first;
        // Gaps are filled lowest first: with 5, 7 and 8 free and count 3, the result is 8.
        while (static_cast<int>(opened.size()) < count)
        {
            // The lowest free number, as socket() would get it.
            const int next = ::fcntl(first, F_DUPFD_CLOEXEC, 0);
            if (next < 0)
            {
                // Falling short of count is a failure as a whole, but what was opened is still
                // closed below.
                highest = -1;
                break;
            }
            opened.push_back(next);
            if (next > highest)
                highest = next;
        }
    }
    for (int fd : opened)
        ::close(fd);
    return highest;
}
