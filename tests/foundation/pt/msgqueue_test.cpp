/*
 * Checks a bounded message queue that threads post to and a loop drains. CCountedMessage keeps a
 * count of live messages, so a test can tell a destroyed message from a kept one; CRecordingQueue
 * notes the ids its handler receives and can run a hook or throw in the middle of a drain. The
 * tests also cover destruction with messages waiting and a poster held back at the limit.
 */
#include "foundation/pt/MsgQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

// Shared by all tests here, which compare it with absolute values, so each test must leave it at
// 0. Atomic because a poster thread creates messages while the draining thread destroys them.
std::atomic<int> g_alive{0};

class CCountedMessage : public pt::message
{
public:
    explicit CCountedMessage(int id) : pt::message(id) { ++g_alive; }
    ~CCountedMessage() override { --g_alive; }
};

class CRecordingQueue : public pt::msgqueue
{
public:
    explicit CRecordingQueue(std::size_t limit) : pt::msgqueue(limit) {}
    std::vector<int> m_seen;
    int m_throwOn = -1;
    std::function<void()> m_during;
    std::size_t m_highest = 0;

protected:
    // Records the id before the hook and the throw, so the hook already finds the current message
    // in m_seen and a faulting message is still listed.
    void HandleMessage(pt::message& msg) override
    {
        m_seen.push_back(msg.GetId());
        if (GetCount() > m_highest)
            m_highest = GetCount();
        if (m_during)
            m_during();
        if (msg.GetId() == m_throwOn)
            throw std::runtime_error("handler fault");
    }
};

std::unique_ptr<pt::message> Make(int id)
{
    return std::unique_ptr<pt::message>(new CCountedMessage(id));
}

} // namespace

TEST(MsgQueue, DrainsInPostingOrderAndDestroysEachMessage)
{
    CRecordingQueue queue(10);
    EXPECT_EQ(queue.Post(Make(1)), 1u);
    EXPECT_EQ(queue.Post(Make(2)), 2u);
    EXPECT_EQ(queue.Post(Make(3)), 3u);
    EXPECT_EQ(queue.GetCount(), 3u);
    EXPECT_EQ(queue.ProcessMessages(), 3u);
    EXPECT_EQ(queue.m_seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue.GetCount(), 0u);
    EXPECT_EQ(g_alive.load(), 0);
}

TEST(MsgQueue, MessagesPostedDuringADrainWaitForTheNextOne)
{
    CRecordingQueue queue(10);
    queue.Post(Make(1));
    queue.m_during = [&queue]() {
        // Posts from the first message only; otherwise handling 2 would post another 2 and the
        // queue would not run empty.
        if (queue.m_seen.size() == 1)
            queue.Post(Make(2));
    };
    EXPECT_EQ(queue.ProcessMessages(), 1u);
    EXPECT_EQ(queue.GetCount(), 1u);
    EXPECT_EQ(queue.ProcessMessages(), 1u);
    EXPECT_EQ(queue.m_seen, (std::vector<int>{1, 2}));
}

TEST(MsgQueue, HandlerExceptionDestroysThatMessageAndKeepsTheRest)
{
    CRecordingQueue queue(10);
    queue.m_throwOn = 2;
    for (int id = 1; id <= 4; ++id)
        queue.Post(Make(id));
    EXPECT_THROW(queue.ProcessMessages(), std::runtime_error);
    // Message 1 was handled and 2 was destroyed by its fault, so 3 and 4 remain.
    EXPECT_EQ(queue.GetCount(), 2u);
    EXPECT_EQ(g_alive.load(), 2);
    queue.ProcessMessages();
    EXPECT_EQ(queue.m_seen, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(g_alive.load(), 0);
}

TEST(MsgQueue, DestructionDiscardsWaitingMessages)
{
    {
        CRecordingQueue queue(10);
        queue.Post(Make(1));
        queue.Post(Make(2));
        EXPECT_EQ(g_alive.load(), 2);
    }
    EXPECT_EQ(g_alive.load(), 0);
}

TEST(MsgQueue, PostBlocksAtTheLimitUntilTheLoopTakesMessages)
{
    const std::size_t limit = 5;
    CRecordingQueue queue(limit);
    std::atomic<bool> done{false};
    std::thread poster([&]() {
        for (int id = 0; id < 200; ++id)
            EXPECT_LE(queue.Post(Make(id)), limit);
        done = true;
    });
    // Both conditions are needed: the poster may have finished while up to five messages still
    // wait.
    while (!done.load() || queue.GetCount() != 0)
    {
        EXPECT_LE(queue.GetCount(), limit);
        queue.ProcessMessages();
        std::this_thread::yield();
    }
    poster.join();
    ASSERT_EQ(queue.m_seen.size(), 200u);
    for (int id = 0; id < 200; ++id)
        ASSERT_EQ(queue.m_seen[static_cast<std::size_t>(id)], id);
    EXPECT_LE(queue.m_highest, limit);
}

TEST(MsgQueue, NullMessageIsIgnored)
{
    CRecordingQueue queue(2);
    EXPECT_EQ(queue.Post(nullptr), 0u);
    EXPECT_EQ(queue.ProcessMessages(), 0u);
}
