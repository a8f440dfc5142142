// The numbers the next descriptors would get: the lowest free ones, holes
// first, found without keeping any of them open.

#include "foundation/util/DescriptorLimit.h"
#include "foundation/util/DescriptorSet.h"

#include "support/DescriptorFiller.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace
{

TEST(DescriptorLimit, NextDescriptorsAreTheLowestFreeNumbers)
{
    const int lowest = HighestOfNextDescriptors(1);
    ASSERT_GE(lowest, 0);
    // Ten taken, two of them given back: the holes come first.
    std::vector<int> taken;
    for (int i = 0; i < 10; ++i)
        taken.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(taken.front(), lowest);
    ::close(taken[3]);
    ::close(taken[6]);
    EXPECT_EQ(HighestOfNextDescriptors(1), taken[3]);
    EXPECT_EQ(HighestOfNextDescriptors(2), taken[6]);
    EXPECT_EQ(HighestOfNextDescriptors(3), taken[9] + 1);
    EXPECT_EQ(HighestOfNextDescriptors(0), taken[3]); // at least one
    // Nothing stays open.
    EXPECT_EQ(::open("/dev/null", O_RDONLY | O_CLOEXEC), taken[3]);
    ::close(taken[3]);
    for (int fd : taken)
        ::close(fd);
}

TEST(DescriptorSet, HoldsAnyNumberAndZeroesWhatItHeld)
{
    CDescriptorSet set;
    for (int fd : {0, 63, 64, FD_SETSIZE - 1, FD_SETSIZE, 5000})
        FdSetAdd(fd, &set);
    FdSetAdd(-1, &set); // ignored
    for (int fd : {0, 63, 64, FD_SETSIZE - 1, FD_SETSIZE, 5000})
        EXPECT_TRUE(FdIsSet(fd, &set)) << fd;
    for (int fd : {-1, 1, 62, 65, FD_SETSIZE + 1, 4999, 5001, 100000})
        EXPECT_FALSE(FdIsSet(fd, &set)) << fd;
    FdClear(FD_SETSIZE, &set);
    EXPECT_FALSE(FdIsSet(FD_SETSIZE, &set));
    EXPECT_TRUE(FdIsSet(5000, &set));
    FdZero(&set);
    EXPECT_EQ(set.WordCount(), 0u);
    EXPECT_FALSE(FdIsSet(5000, &set));
    EXPECT_FALSE(FdIsSet(0, nullptr));
}

// What select() would say, for descriptors on both sides of FD_SETSIZE.
TEST(DescriptorSet, SelectReportsWhatIsReadyAsSelectDoes)
{
    testsupport::CDescriptorFiller filler;
    const bool high = filler.Fill(FD_SETSIZE + 50);
    int quiet[2];
    int ready[2];
    int ended[2];
    ASSERT_EQ(pipe(quiet), 0);
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(ended), 0);
    if (high)
    {
        EXPECT_GT(quiet[0], FD_SETSIZE);
    }
    ASSERT_EQ(write(ready[1], "x", 1), 1);
    ::close(ended[1]); // its reader is at its end: readable
    CDescriptorSet read;
    CDescriptorSet writeSet;
    for (int fd : {quiet[0], ready[0], ended[0]})
        FdSetAdd(fd, &read);
    FdSetAdd(quiet[1], &writeSet);
    const int nfds = std::max({quiet[0], quiet[1], ready[0], ended[0]}) + 1;
    EXPECT_EQ(SelectDescriptors(nfds, &read, &writeSet, nullptr, 1000), 3);
    EXPECT_FALSE(FdIsSet(quiet[0], &read));
    EXPECT_TRUE(FdIsSet(ready[0], &read));
    EXPECT_TRUE(FdIsSet(ended[0], &read));
    EXPECT_TRUE(FdIsSet(quiet[1], &writeSet));

    // Nothing ready: 0 after the time-out, the sets emptied.
    FdZero(&read);
    FdSetAdd(quiet[0], &read);
    EXPECT_EQ(SelectDescriptors(quiet[0] + 1, &read, nullptr, nullptr, 0), 0);
    EXPECT_FALSE(FdIsSet(quiet[0], &read));

    // A closed descriptor in a set fails the call, as select() does.
    const int closed = quiet[0];
    ::close(quiet[0]);
    FdSetAdd(closed, &read);
    errno = 0;
    EXPECT_EQ(SelectDescriptors(closed + 1, &read, nullptr, nullptr, 0), -1);
    EXPECT_EQ(errno, EBADF);
    for (int fd : {quiet[1], ready[0], ready[1], ended[0]})
        ::close(fd);
    if (!high)
        GTEST_SKIP() << "checked below FD_SETSIZE only: the descriptor limit cannot be raised above it";
}

} // namespace
