#pragma once
// The descriptors one stream adds to the loop's select() sets, gathered in
// sets of its own first: the stream then knows which descriptors are its
// own, so that after select() it can tell with a few tests whether any of
// them is ready (and its session's step can be left out when none is).

#include <sys/select.h>

#include <cstdint>

class CLoopDescriptors
{
public:
    // More than this many descriptors are not tracked one by one: AnyReady
    // then always says yes.
    static constexpr int kMaxTracked = 16;

    CLoopDescriptors();

    // Lets add fill the own sets (it returns the highest descriptor it
    // added, or -1), then adds the same descriptors to the loop's sets.
    // Returns the highest descriptor, or -1 when none.
    template <class AddFunction> int Gather(AddFunction add, fd_set* read, fd_set* write, fd_set* except)
    {
        Clear();
        const int highest = add(&m_read, &m_write, &m_except);
        return Collect(highest, read, write, except);
    }

    // Whether a descriptor of the last Gather is set in any of the sets.
    bool AnyReady(const fd_set* read, const fd_set* write, const fd_set* except) const;
    int Count() const { return m_count; }

private:
    enum : uint8_t
    {
        kRead = 1,
        kWrite = 2,
        kExcept = 4
    };
    void Clear();
    int Collect(int highest, fd_set* read, fd_set* write, fd_set* except);

    fd_set m_read;
    fd_set m_write;
    fd_set m_except;
    int m_fds[kMaxTracked];
    uint8_t m_kinds[kMaxTracked];
    int m_count = 0;
    bool m_overflow = false;
};
