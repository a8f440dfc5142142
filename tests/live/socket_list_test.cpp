// The sockets a session's scheduler lists while it adds them to the loop's
// select() sets: every registered one reaches the loop's sets with its
// conditions, a ready one is recognised in the sets select() returns, and
// the ones of an earlier pass do not linger.

#include "media/live/UsageEnvironment.h"
#include "foundation/util/DescriptorSet.h"

#include "live/LiveTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{

struct SWanted
{
    int fd;
    bool read, write, except;
};

struct CSets
{
    CSets()
    {
        FdZero(&read);
        FdZero(&write);
        FdZero(&except);
    }
    CDescriptorSet read, write, except;
};

void Ignore(void*, int) {}

int Count(const CDescriptorSet& set)
{
    int n = 0;
    for (int fd = 0; fd < FD_SETSIZE; ++fd)
        n += FdIsSet(fd, &set) ? 1 : 0;
    return n;
}

class SocketListTest : public ::testing::Test
{
protected:
    // Registers exactly wanted (the descriptors are numbers only: the
    // scheduler never touches them outside a step).
    void Register(const std::vector<SWanted>& wanted)
    {
        for (int fd : registered)
            scheduler->setBackgroundHandling(fd, 0, nullptr, nullptr);
        registered.clear();
        for (const SWanted& x : wanted)
        {
            const int conditions = (x.read ? SOCKET_READABLE : 0) | (x.write ? SOCKET_WRITABLE : 0) |
                                   (x.except ? SOCKET_EXCEPTION : 0);
            scheduler->setBackgroundHandling(x.fd, conditions, &Ignore, nullptr);
            registered.push_back(x.fd);
        }
    }

    livetest::CFakeClock clock;
    std::unique_ptr<FdSetTaskScheduler> scheduler{FdSetTaskScheduler::createNew(&clock)};
    std::vector<int> registered;
    SocketList mine;
};

TEST_F(SocketListTest, ListedAsAddedToTheLoopSetsWithTheirConditions)
{
    const std::vector<SWanted> wanted = {
        {3, true, false, true}, {64, true, true, false}, {130, false, true, false}, {FD_SETSIZE - 1, true, false, false}};
    Register(wanted);
    CSets loop;
    FdSetAdd(7, &loop.read); // another owner's
    EXPECT_EQ(scheduler->fdset(&loop.read, &loop.write, &loop.except, &mine), FD_SETSIZE - 1);
    EXPECT_EQ(mine.Count(), 4);
    for (const SWanted& x : wanted)
    {
        EXPECT_EQ(FdIsSet(x.fd, &loop.read) != 0, x.read) << x.fd;
        EXPECT_EQ(FdIsSet(x.fd, &loop.write) != 0, x.write) << x.fd;
        EXPECT_EQ(FdIsSet(x.fd, &loop.except) != 0, x.except) << x.fd;
    }
    EXPECT_TRUE(FdIsSet(7, &loop.read));
    EXPECT_EQ(Count(loop.read), 4);
    EXPECT_EQ(Count(loop.write), 2);
    EXPECT_EQ(Count(loop.except), 1);

    // A condition whose set is not given is neither added nor listed.
    CSets readOnly;
    scheduler->fdset(&readOnly.read, nullptr, nullptr, &mine);
    EXPECT_EQ(mine.Count(), 3);
    CSets written;
    FdSetAdd(130, &written.write);
    EXPECT_FALSE(mine.AnyReady(&written.read, &written.write, &written.except));
}

TEST_F(SocketListTest, ReadyOnlyForOwnDescriptorsAndTheirConditions)
{
    Register({{5, true, false, false}, {200, false, true, false}});
    CSets loop;
    scheduler->fdset(&loop.read, &loop.write, &loop.except, &mine);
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
        CSets ready;
        FdSetAdd(c.fd, c.set == 0 ? &ready.read : c.set == 1 ? &ready.write : &ready.except);
        EXPECT_EQ(mine.AnyReady(&ready.read, &ready.write, &ready.except), c.ready) << c.name;
    }
    EXPECT_FALSE(mine.AnyReady(nullptr, nullptr, nullptr));
}

TEST_F(SocketListTest, AnEarlierPassLeavesNothingBehind)
{
    Register({{10, true, true, true}, {11, true, false, false}});
    {
        CSets loop;
        scheduler->fdset(&loop.read, &loop.write, &loop.except, &mine);
    }
    // The session closed 10 and 11 and opened 12.
    Register({{12, true, false, false}});
    CSets loop;
    EXPECT_EQ(scheduler->fdset(&loop.read, &loop.write, &loop.except, &mine), 12);
    EXPECT_EQ(Count(loop.read) + Count(loop.write) + Count(loop.except), 1);
    CSets ready;
    FdSetAdd(10, &ready.read);
    FdSetAdd(11, &ready.read);
    EXPECT_FALSE(mine.AnyReady(&ready.read, &ready.write, &ready.except));
    // 12 is now watched for writing instead: only that reaches the sets.
    Register({{12, false, true, false}});
    CSets turned;
    scheduler->fdset(&turned.read, &turned.write, &turned.except, &mine);
    EXPECT_FALSE(FdIsSet(12, &turned.read));
    EXPECT_TRUE(FdIsSet(12, &turned.write));
    CSets writable;
    FdSetAdd(12, &writable.write);
    EXPECT_TRUE(mine.AnyReady(&writable.read, &writable.write, &writable.except));
    // No descriptor at all.
    Register({});
    CSets none;
    EXPECT_EQ(scheduler->fdset(&none.read, &none.write, &none.except, &mine), -1);
    EXPECT_EQ(mine.Count(), 0);
    EXPECT_FALSE(mine.AnyReady(&ready.read, &ready.write, &ready.except));
}

TEST_F(SocketListTest, MoreThanListedAreAlwaysTakenAsReady)
{
    std::vector<SWanted> wanted;
    for (int fd = 20; fd < 20 + SocketList::kMaxListed + 4; ++fd)
        wanted.push_back({fd, true, false, false});
    Register(wanted);
    CSets loop;
    scheduler->fdset(&loop.read, &loop.write, &loop.except, &mine);
    EXPECT_EQ(Count(loop.read), static_cast<int>(wanted.size()));
    CSets nothing;
    EXPECT_TRUE(mine.AnyReady(&nothing.read, &nothing.write, &nothing.except));
    // Back to a few: listed one by one again, the many are gone.
    wanted.resize(2);
    Register(wanted);
    CSets again;
    scheduler->fdset(&again.read, &again.write, &again.except, &mine);
    EXPECT_EQ(Count(again.read), 2);
    EXPECT_FALSE(mine.AnyReady(&nothing.read, &nothing.write, &nothing.except));
}

} // namespace
