// The descriptors a stream gathers for the loop's select(): every one its
// session asks for reaches the loop's sets with its conditions, a ready one
// is recognised in the sets select() returns, and the ones of an earlier
// pass do not linger.

#include "device/LoopDescriptors.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// One descriptor as a session would ask for it, with the select() conditions it waits on.
struct SWanted
{
    int fd;
    bool read, write, except;
};

// An fd_set has no defined content until FD_ZERO, so the constructor clears all three before a
// test can read them.
struct CSets
{
    CSets()
    {
        FD_ZERO(&read);
        FD_ZERO(&write);
        FD_ZERO(&except);
    }
    fd_set read, write, except;
};

// Plays the session's part in Gather: it marks its descriptors in the sets it is handed and
// returns the highest one, or -1 when there is none, which is the value a select() caller adds 1
// to.
int Add(const std::vector<SWanted>& wanted, fd_set* r, fd_set* w, fd_set* e)
{
    int highest = -1;
    for (const SWanted& x : wanted)
    {
        if (x.read)
            FD_SET(x.fd, r);
        if (x.write)
            FD_SET(x.fd, w);
        if (x.except)
            FD_SET(x.fd, e);
        highest = std::max(highest, x.fd);
    }
    return highest;
}

// Walks the whole range up to FD_SETSIZE, so a stray bit that a test did not think of is counted
// too.
int Count(const fd_set& set)
{
    int n = 0;
    for (int fd = 0; fd < FD_SETSIZE; ++fd)
        n += FD_ISSET(fd, &set) ? 1 : 0;
    return n;
}

// The descriptors are spread out on purpose: 3, 64 and 130 fall into different words of the bit
// set, and FD_SETSIZE - 1 is the last one a set can hold.
TEST(LoopDescriptors, GatheredIntoTheLoopSetsWithTheirConditions)
{
    const std::vector<SWanted> wanted = {
        {3, true, false, true}, {64, true, true, false}, {130, false, true, false}, {FD_SETSIZE - 1, true, false, false}};
    CLoopDescriptors mine;
    CSets loop;
    FD_SET(7, &loop.read); // another owner's
    const int highest = mine.Gather([&](fd_set* r, fd_set* w, fd_set* e) { return Add(wanted, r, w, e); },
                                    &loop.read, &loop.write, &loop.except);
    EXPECT_EQ(highest, FD_SETSIZE - 1);
    // Counts descriptors, not conditions: the four entries ask for six conditions between them.
    EXPECT_EQ(mine.Count(), 4);
    for (const SWanted& x : wanted)
    {
        EXPECT_EQ(FD_ISSET(x.fd, &loop.read) != 0, x.read) << x.fd;
        EXPECT_EQ(FD_ISSET(x.fd, &loop.write) != 0, x.write) << x.fd;
        EXPECT_EQ(FD_ISSET(x.fd, &loop.except) != 0, x.except) << x.fd;
    }
    EXPECT_TRUE(FD_ISSET(7, &loop.read));
    // Three of the session's own (3, 64 and FD_SETSIZE - 1) plus descriptor 7, which was there
    // before. Gather must add to the loop's sets and not overwrite them.
    EXPECT_EQ(Count(loop.read), 4);
    EXPECT_EQ(Count(loop.write), 2);
    EXPECT_EQ(Count(loop.except), 1);
}

// A descriptor is ready when it is one of the gathered ones and the reported condition is one it
// asked for. Descriptor 5 waits to be read, so finding it in the write set must not count.
TEST(LoopDescriptors, ReadyOnlyForOwnDescriptorsAndTheirConditions)
{
    const std::vector<SWanted> wanted = {{5, true, false, false}, {200, false, true, false}};
    CLoopDescriptors mine;
    CSets loop;
    mine.Gather([&](fd_set* r, fd_set* w, fd_set* e) { return Add(wanted, r, w, e); }, &loop.read, &loop.write,
                &loop.except);
    struct SCase
    {
        const char* name;
        int fd;
        int set; // 0 read, 1 write, 2 except
        bool ready;
    } cases[] = {
        {"own readable", 5, 0, true},
        {"own writable", 200, 1, true},
        {"own, other condition", 5, 1, false},
        {"own, exception not asked for", 200, 2, false},
        {"someone else's", 6, 0, false},
    };
    for (const SCase& c : cases)
    {
        // Fresh sets with a single bit stand for what select() returns, so each row tests one
        // descriptor under one condition.
        CSets ready;
        FD_SET(c.fd, c.set == 0 ? &ready.read : c.set == 1 ? &ready.write : &ready.except);
        EXPECT_EQ(mine.AnyReady(&ready.read, &ready.write, &ready.except), c.ready) << c.name;
    }
    // Null sets stand for a pass without select() results and mean that nothing is ready.
    EXPECT_FALSE(mine.AnyReady(nullptr, nullptr, nullptr));
}

// Gather replaces what the pass before had recorded. The lambdas hold the list by reference, so
// changing "wanted" is enough to change what the session asks for.
TEST(LoopDescriptors, AnEarlierPassLeavesNothingBehind)
{
    CLoopDescriptors mine;
    std::vector<SWanted> wanted = {{10, true, true, true}, {11, true, false, false}};
    {
        CSets loop;
        mine.Gather([&](fd_set* r, fd_set* w, fd_set* e) { return Add(wanted, r, w, e); }, &loop.read, &loop.write,
                    &loop.except);
    }
    // The session closed 10 and 11 and opened 12.
    wanted = {{12, true, false, false}};
    CSets loop;
    EXPECT_EQ(mine.Gather([&](fd_set* r, fd_set* w, fd_set* e) { return Add(wanted, r, w, e); }, &loop.read,
                          &loop.write, &loop.except),
              12);
    // One bit in all three sets together: 12 for reading, with nothing carried over from 10 and
    // 11.
    EXPECT_EQ(Count(loop.read) + Count(loop.write) + Count(loop.except), 1);
    CSets ready;
    // The system hands out closed descriptor numbers again, so 10 and 11 may now belong to someone
    // else and must not wake this stream.
    FD_SET(10, &ready.read);
    FD_SET(11, &ready.read);
    EXPECT_FALSE(mine.AnyReady(&ready.read, &ready.write, &ready.except));
    // No descriptor at all.
    wanted.clear();
    CSets none;
    EXPECT_EQ(mine.Gather([&](fd_set* r, fd_set* w, fd_set* e) { return Add(wanted, r, w, e); }, &none.read,
                          &none.write, &none.except),
              -1);
    EXPECT_EQ(mine.Count(), 0);
}

// Beyond kMaxTracked descriptors the single ones can no longer be told apart. They still reach the
// loop's sets in full, and AnyReady answers true even for empty sets: a needless turn is harmless,
// while a missed descriptor would stall the stream.
TEST(LoopDescriptors, MoreThanTrackedAreAlwaysTakenAsReady)
{
    std::vector<SWanted> wanted;
    for (int fd = 20; fd < 20 + CLoopDescriptors::kMaxTracked + 4; ++fd)
        wanted.push_back({fd, true, false, false});
    CLoopDescriptors mine;
    CSets loop;
    mine.Gather([&](fd_set* r, fd_set* w, fd_set* e) { return Add(wanted, r, w, e); }, &loop.read, &loop.write,
                &loop.except);
    EXPECT_EQ(Count(loop.read), static_cast<int>(wanted.size()));
    CSets nothing;
    EXPECT_TRUE(mine.AnyReady(&nothing.read, &nothing.write, &nothing.except));
    // Back to a few: tracked one by one again, the many are gone.
    wanted.resize(2);
    CSets again;
    mine.Gather([&](fd_set* r, fd_set* w, fd_set* e) { return Add(wanted, r, w, e); }, &again.read, &again.write,
                &again.except);
    EXPECT_EQ(Count(again.read), 2);
    EXPECT_FALSE(mine.AnyReady(&nothing.read, &nothing.write, &nothing.except));
}

} // namespace
