/*
 * Exercises CRtpUnitQueue, a first-in, first-out queue of RTP units that owns their bytes and
 * recycles their storage. The tests push units with a timestamp and flags, either copied from a
 * pointer or moved in as a vector, and then check the front unit, the totals and the refusal
 * count. Storage of popped units is kept for later pushes and for TakeBuffer, so buffer addresses
 * and capacities are part of what is tested.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/live/RtpDepacketiser.h"

namespace
{
using transport::CRtpUnitQueue;

std::vector<uint8_t> Bytes(uint8_t value, std::size_t size)
{
    return std::vector<uint8_t>(size, value);
}

TEST(RtpUnitQueue, KeepsOrderAcrossGrowthAndWrap)
{
    CRtpUnitQueue queue;
    uint32_t pushed = 0;
    uint32_t popped = 0;
    // Fill and drain unevenly so that the ring wraps and grows with units
    // standing at both ends of its storage.
    for (int round = 0; round < 6; ++round)
    {
        // Pushes run 5, 9, 13, 17, 21, 25 and pops 3, 6, 9, 12, 15, 18, so 90 units go in, 63 come
        // out and 27 are left for the totals below.
        for (int i = 0; i < 5 + round * 4; ++i, ++pushed)
        {
            // Length, timestamp, flags and contents all derive from the running number, so a lost
            // or swapped unit shows at the front.
            const std::vector<uint8_t> unit = Bytes(static_cast<uint8_t>(pushed), 1 + pushed % 7);
            ASSERT_TRUE(queue.Push(unit.data(), unit.size(), pushed, pushed & 1));
        }
        for (int i = 0; i < 3 + round * 3; ++i, ++popped)
        {
            ASSERT_FALSE(queue.Empty());
            EXPECT_EQ(queue.Front().rtpTimestamp, popped);
            EXPECT_EQ(queue.Front().flags, popped & 1);
            EXPECT_EQ(queue.Front().bytes, Bytes(static_cast<uint8_t>(popped), 1 + popped % 7));
            queue.Pop();
        }
    }
    EXPECT_EQ(queue.Size(), pushed - popped);
    std::size_t bytes = 0;
    for (uint32_t i = popped; i < pushed; ++i)
        bytes += 1 + i % 7;
    EXPECT_EQ(queue.Bytes(), bytes);
    queue.Clear();
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Bytes(), 0u);
    EXPECT_EQ(queue.Refused(), 0u);
}

TEST(RtpUnitQueue, BoundsRefuseAndCountAndLeaveTheBytesToTheCaller)
{
    CRtpUnitQueue queue(2, 100);
    const std::vector<uint8_t> small = Bytes(1, 40);
    EXPECT_TRUE(queue.Push(small.data(), small.size(), 0, 0));
    std::vector<uint8_t> big = Bytes(2, 61);
    // 40 bytes are held, so 61 more would make 101 against the bound of 100.
    EXPECT_FALSE(queue.Push(std::move(big), 0, 0)) << "past the byte bound";
    EXPECT_EQ(big.size(), 61u) << "a refused unit stays with the caller";
    EXPECT_TRUE(queue.Push(small.data(), small.size(), 0, 0));
    EXPECT_FALSE(queue.Push(small.data(), 1, 0, 0)) << "past the unit bound";
    EXPECT_FALSE(queue.Push(nullptr, 3, 0, 0));
    // Counts the 61-byte unit, the single byte and the null pointer.
    EXPECT_EQ(queue.Refused(), 3u);
    EXPECT_EQ(queue.Size(), 2u);
}

TEST(RtpUnitQueue, PoppedStorageGoesToTheNextUnitsAndAssemblies)
{
    CRtpUnitQueue queue;
    std::vector<uint8_t> assembly = Bytes(7, 50000);
    ASSERT_TRUE(queue.Push(std::move(assembly), 1, 0));
    EXPECT_TRUE(assembly.empty());
    // Remembered to prove that the same allocation comes back, not another of equal size.
    const uint8_t* storage = queue.Front().bytes.data();
    queue.Pop();
    // The next finished assembly gets the popped unit's storage back.
    assembly = Bytes(8, 40000);
    ASSERT_TRUE(queue.Push(std::move(assembly), 2, 0));
    EXPECT_TRUE(assembly.empty());
    EXPECT_GE(assembly.capacity(), 50000u);
    EXPECT_EQ(assembly.data(), storage);
    // A copied unit takes the smallest kept buffer that holds it.
    queue.Pop();
    const std::vector<uint8_t> small = Bytes(9, 100);
    ASSERT_TRUE(queue.Push(small.data(), small.size(), 3, 0));
    EXPECT_EQ(queue.Front().bytes, small);
    EXPECT_GE(queue.Front().bytes.capacity(), 40000u) << "storage reused, not allocated";
    // Nothing is kept beyond the spare count.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(queue.Push(small.data(), small.size(), 4, 0));
    // Six units are released here, more than the queue may keep.
    queue.Clear();
    int kept = 0;
    for (int i = 0; i < 5; ++i)
        kept += queue.TakeBuffer(1).capacity() > 0 ? 1 : 0;
    EXPECT_EQ(kept, static_cast<int>(CRtpUnitQueue::kSpareBuffers));
}

}  // namespace
