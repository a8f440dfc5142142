// The numbers the next descriptors would get: the lowest free ones, holes
// first, found without keeping any of them open.

#include "foundation/util/SelectLimit.h"

#include "support/DescriptorFiller.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace
{

TEST(SelectLimit, NextDescriptorsAreTheLowestFreeNumbers)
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

TEST(SelectLimit, NextDescriptorsAgainstTheSelectLimit)
{
    testsupport::CDescriptorFiller filler;
    if (!filler.Fill(2))
        GTEST_SKIP() << "the descriptor limit cannot be raised above FD_SETSIZE";
    EXPECT_EQ(HighestOfNextDescriptors(2), kSelectDescriptorLimit - 1);
    EXPECT_EQ(HighestOfNextDescriptors(3), kSelectDescriptorLimit);
}

} // namespace
