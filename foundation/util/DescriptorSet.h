#pragma once
// The loop's descriptor sets: like fd_set, but for any descriptor number
// (fd_set holds only those below FD_SETSIZE, 1024, and FD_SET beyond it
// writes past the set). A set grows to the highest descriptor added and
// keeps its storage when zeroed, so a pass allocates nothing once warm.
// SelectDescriptors waits on such sets with poll().

#include <cstddef>
#include <cstdint>
#include <vector>

struct timeval;
struct pollfd;

class CDescriptorSet
{
public:
    void Add(int fd)
    {
        if (fd < 0)
            return;
        const std::size_t word = static_cast<std::size_t>(fd) / 64u;
        if (word >= m_words.size())
            m_words.resize(word + 1, 0);
        m_words[word] |= Bit(fd);
        if (word + 1 > m_used)
            m_used = word + 1;
    }
    void Remove(int fd)
    {
        if (fd < 0)
            return;
        const std::size_t word = static_cast<std::size_t>(fd) / 64u;
        if (word < m_used)
            m_words[word] &= ~Bit(fd);
    }
    bool Contains(int fd) const
    {
        if (fd < 0)
            return false;
        const std::size_t word = static_cast<std::size_t>(fd) / 64u;
        return word < m_used && (m_words[word] & Bit(fd)) != 0;
    }
    void Zero()
    {
        for (std::size_t i = 0; i < m_used; ++i)
            m_words[i] = 0;
        m_used = 0;
    }
    // Words in use (64 descriptors each) and their bits, for walking the set.
    std::size_t WordCount() const { return m_used; }
    uint64_t Word(std::size_t index) const { return index < m_used ? m_words[index] : 0; }

private:
    static uint64_t Bit(int fd) { return uint64_t(1) << (static_cast<unsigned>(fd) % 64u); }

    std::vector<uint64_t> m_words;
    std::size_t m_used = 0;
};

// The fd_set macros' counterparts; a null set is ignored (not set, never
// contains).
inline void FdSetAdd(int fd, CDescriptorSet* set)
{
    if (set != nullptr)
        set->Add(fd);
}
inline void FdClear(int fd, CDescriptorSet* set)
{
    if (set != nullptr)
        set->Remove(fd);
}
inline bool FdIsSet(int fd, const CDescriptorSet* set)
{
    return set != nullptr && set->Contains(fd);
}
inline void FdZero(CDescriptorSet* set)
{
    if (set != nullptr)
        set->Zero();
}

// select() on descriptor sets of any size, through poll(): waits for the
// descriptors below nfds in the sets, at most timeoutMs (negative: no
// limit), and leaves in each set only its ready descriptors. Returns the
// number of ready (descriptor, set) pairs as select() does, 0 on time-out,
// -1 with errno on failure (EBADF when a descriptor in the sets is not
// open, as select() fails). A descriptor at its end or in error counts as
// readable, and as writable when it was asked for.
int SelectDescriptors(int nfds, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except, int timeoutMs);
// The same with select()'s time-out form (null: no limit).
int SelectDescriptors(int nfds, CDescriptorSet* read, CDescriptorSet* write, CDescriptorSet* except,
                      const struct timeval* timeout);
