/*
 * Copies one stream's select() descriptors from its own sets into the loop's and remembers each
 * number with the kinds it was added for. Gather empties the own sets through Clear, lets the
 * caller fill them and hands the result to Collect; AnyReady later tests the remembered list
 * against the sets it is given. Clear relies on the list Collect left behind, so the two must stay
 * in step.
 */
#include "device/LoopDescriptors.h"

namespace
{

// The words of an fd_set (glibc names them through __FDS_BITS).
inline __fd_mask* Words(fd_set* set)
{
    return __FDS_BITS(set);
}

inline bool Has(const fd_set* set, int fd)
{
    return set != nullptr && FD_ISSET(fd, set);
}

} // namespace

CLoopDescriptors::CLoopDescriptors()
{
    FD_ZERO(&m_read);
    FD_ZERO(&m_write);
    FD_ZERO(&m_except);
}

void CLoopDescriptors::Clear()
{
    // After an overflow the list lacks some descriptors, so the sets are wiped whole; otherwise
    // clearing the few listed ones is enough.
    if (m_overflow)
    {
        FD_ZERO(&m_read);
        FD_ZERO(&m_write);
        FD_ZERO(&m_except);
    }
    else
    {
        for (int i = 0; i < m_count; ++i)
        {
            FD_CLR(m_fds[i], &m_read);
            FD_CLR(m_fds[i], &m_write);
            FD_CLR(m_fds[i], &m_except);
        }
    }
    m_count = 0;
    m_overflow = false;
}

int CLoopDescriptors::Collect(int highest, fd_set* read, fd_set* write, fd_set* except)
{
    // highest must cover every descriptor added: bits in words beyond it are neither copied nor
    // listed, so the next Clear could leave them set.
    if (highest < 0)
        return -1;
    if (highest >= FD_SETSIZE)
        highest = FD_SETSIZE - 1;
    const int bits = static_cast<int>(8 * sizeof(__fd_mask));
    __fd_mask* r = Words(&m_read);
    __fd_mask* w = Words(&m_write);
    __fd_mask* e = Words(&m_except);
    int top = -1;
    for (int word = 0; word <= highest / bits; ++word)
    {
        unsigned long any = static_cast<unsigned long>(r[word] | w[word] | e[word]);
        while (any != 0)
        {
            // Takes the lowest set bit, then drops it from any. With 64-bit words, bit 6 of word 1
            // is descriptor 70. Descriptors thus come in rising order, and the last one is the
            // highest.
            const int bit = __builtin_ctzl(any);
            any &= any - 1;
            const int fd = word * bits + bit;
            uint8_t kinds = 0;
            if (FD_ISSET(fd, &m_read))
            {
                kinds |= kRead;
                if (read != nullptr)
                    FD_SET(fd, read);
            }
            if (FD_ISSET(fd, &m_write))
            {
                kinds |= kWrite;
                if (write != nullptr)
                    FD_SET(fd, write);
            }
            if (FD_ISSET(fd, &m_except))
            {
                kinds |= kExcept;
                if (except != nullptr)
                    FD_SET(fd, except);
            }
            if (m_count < kMaxTracked)
            {
                m_fds[m_count] = fd;
                m_kinds[m_count] = kinds;
                ++m_count;
            }
            else
            {
                // The descriptor is already in the loop's sets by now; only the list lacks it.
                m_overflow = true;
            }
            top = fd;
        }
    }
    return top;
}

bool CLoopDescriptors::AnyReady(const fd_set* read, const fd_set* write, const fd_set* except) const
{
    if (m_overflow)
        return true;
    for (int i = 0; i < m_count; ++i)
    {
        const int fd = m_fds[i];
        // Only the kinds this stream asked for count, so a bit set for another kind of the same
        // descriptor is ignored.
        if (((m_kinds[i] & kRead) && Has(read, fd)) || ((m_kinds[i] & kWrite) && Has(write, fd)) ||
            ((m_kinds[i] & kExcept) && Has(except, fd)))
            return true;
    }
    return false;
}
