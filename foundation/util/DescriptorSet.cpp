/*
 * Waits on up to three descriptor sets with a single poll() and writes the ready descriptors back
 * into the same sets. The sets are first flattened into one pollfd list; only after the wait has
 * succeeded are they zeroed and refilled from that list. The timeval overload just converts its
 * time-out and calls the millisecond one.
 */
#include "foundation/util/DescriptorSet.h"

#include <cerrno>
#include <poll.h>
#include <sys/time.h>

namespace
{

uint64_t WordOf(const CDescriptorSet* set, std::size_t index)
{
    return set != nullptr ? set->Word(index) : 0;
}

std::size_t WordsOf(const CDescriptorSet* set)
{
    return set != nullptr ? set->WordCount() : 0;
}

} // namespace

int SelectDescriptors(int nfds, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, int timeoutMs)
{
    // The loop thread's list, kept between calls: no allocation once warm.
    static thread_local std::vector<struct pollfd> entries;
    entries.clear();
    std::size_t words = WordsOf(read);
    if (WordsOf(write) > words)
        words = WordsOf(write);
    if (WordsOf(except) > words)
        words = WordsOf(except);
    for (std::size_t w = 0; w < words; ++w)
    {
        const uint64_t r = WordOf(read, w);
        const uint64_t wr = WordOf(write, w);
        const uint64_t e = WordOf(except, w);
        // The union gives a descriptor one entry even when it is in several sets; its events field
        // remembers which ones asked.
        uint64_t any = r | wr | e;
        while (any != 0)
        {
            const unsigned bit = static_cast<unsigned>(__builtin_ctzll(any));
            any &= any - 1;
            // Word 2, bit 5 is descriptor 133.
            const int fd = static_cast<int>(w * 64u + bit);
            // Bits come out in ascending order, so the rest of this word is past nfds too.
            if (fd >= nfds)
                break;
            const uint64_t mask = uint64_t(1) << bit;
            struct pollfd entry;
            entry.fd = fd;
            entry.events = static_cast<short>(((r & mask) ? POLLIN : 0) | ((wr & mask) ? POLLOUT : 0) |
                                              ((e & mask) ? POLLPRI : 0));
            entry.revents = 0;
            entries.push_back(entry);
        }
    }
    const int result = ::poll(entries.empty() ? nullptr : entries.data(), static_cast<nfds_t>(entries.size()),
                              timeoutMs < 0 ? -1 : timeoutMs);
    if (result < 0)
        return -1;
    for (const struct pollfd& entry : entries)
    {
        // Checked before the sets are zeroed, so a failed call leaves them as the caller filled
        // them.
        if (entry.revents & POLLNVAL)
        {
            errno = EBADF; // as select() refuses a set with a closed descriptor
            return -1;
        }
    }
    FdZero(read);
    FdZero(write);
    FdZero(except);
    if (result == 0)
        return 0;
    int ready = 0;
    for (const struct pollfd& entry : entries)
    {
        const short got = entry.revents;
        if (got == 0)
            continue;
        // A hang-up makes a descriptor readable but not writable; an error makes it both.
        const bool ended = (got & (POLLERR | POLLHUP)) != 0;
        if ((entry.events & POLLIN) && ((got & POLLIN) || ended))
        {
            // No null check is needed: POLLIN is only requested for a bit that came from this set.
            read->Add(entry.fd);
            ++ready;
        }
        if ((entry.events & POLLOUT) && ((got & POLLOUT) || (got & POLLERR)))
        {
            write->Add(entry.fd);
            ++ready;
        }
        if ((entry.events & POLLPRI) && (got & POLLPRI))
        {
            except->Add(entry.fd);
            ++ready;
        }
    }
    return ready;
}

int SelectDescriptors(int nfds, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except,
                      const struct timeval* timeout)
{
    int timeoutMs = -1;
    if (timeout != nullptr)
    {
        // Microseconds round up, so 1500 becomes 2 ms and 1 becomes 1 ms instead of a wait of
        // zero.
        const long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
        // A negative time is raised to 0, since a negative value would mean no limit to the other
        // overload.
        timeoutMs = ms > 2147483647LL ? 2147483647 : static_cast<int>(ms < 0 ? 0 : ms);
    }
    return SelectDescriptors(nfds, read, write, except, timeoutMs);
}
