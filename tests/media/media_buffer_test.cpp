/*
 * Checks how media storage grows, changes hands and is used again. The growth tests ask a
 * MediaBuffer for bytes and compare the capacity it takes with the number it grants. The exchange
 * tests swap blocks, first raw ones and then through a VideoFrame, which gives its bytes to the
 * buffer and goes on with the block it gets in return. The last tests cover a frame's length limit
 * and the pool, which keeps returned frames apart by type.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/payload/FramePool.h"
#include "media/payload/MediaBuffer.h"
#include "media/payload/VideoFrame.h"

namespace
{

struct SGrowCase
{
    const char* name;
    uint32_t initial, maximum;
    float factor;
    uint32_t step;
    uint32_t first;    // request that sets the starting capacity (0: none)
    uint32_t request;
    uint32_t capacity; // expected capacity after request
    // Bytes the caller may write: the request, or the maximum when the request is above it
    // (0x500000 asked, 0x400000 granted). It can be far below the capacity.
    uint32_t granted;
};

TEST(MediaBuffer, GrowthTable)
{
    const SGrowCase cases[] = {
        {"video first request", 0x40000, 0x400000, 1.05f, 0, 0, 1000, 0x40000, 1000},
        {"video grows 5 percent", 0x40000, 0x400000, 1.05f, 0, 1000, 0x50000, 344064, 0x50000},
        {"video grown size above maximum", 0x40000, 0x400000, 1.05f, 0, 0x50000, 0x3D0000, 0x400000, 0x3D0000},
        {"video request above maximum", 0x40000, 0x400000, 1.05f, 0, 0x3D0000, 0x500000, 0x400000, 0x400000},
        {"audio", 1024, 0x10000, 1.05f, 0, 1024, 1025, 1076, 1025},
        {"user data step", 256, 0x10000, 0.0f, 256, 256, 257, 513, 257},
    };
    for (const SGrowCase& c : cases)
    {
        // A nonzero step selects growth by a fixed amount, otherwise the float factor applies.
        // Both start from the request, not from the old capacity: 0x50000 * 1.05 = 344064, 1025 *
        // 1.05 is cut to 1076, and 257 + 256 = 513. A result above the maximum is lowered to it.
        MediaBuffer buffer = c.step ? MediaBuffer("b", c.initial, c.maximum, c.step)
                                    : MediaBuffer("b", c.initial, c.maximum, c.factor);
        uint32_t granted = 0;
        if (c.first)
            buffer.GetBuffer(c.first, granted);
        ASSERT_NE(buffer.GetBuffer(c.request, granted), nullptr) << c.name;
        EXPECT_EQ(buffer.GetCapacity(), c.capacity) << c.name;
        EXPECT_EQ(granted, c.granted) << c.name;
    }
}

TEST(MediaBuffer, ZeroRequestWithoutStorage)
{
    MediaBuffer buffer("   Video Buffer", 0x40000, 0x400000, 1.05f);
    // Preset to a nonzero value, so that 0 afterwards shows the call wrote it.
    uint32_t granted = 7;
    EXPECT_EQ(buffer.GetBuffer(0, granted), nullptr);
    EXPECT_EQ(granted, 0u);
    EXPECT_EQ(buffer.GetData(), nullptr);
}

TEST(MediaBuffer, GrowthKeepsContent)
{
    MediaBuffer buffer("   Audio Buffer", 1024, 0x10000, 1.05f);
    uint32_t granted = 0;
    uint8_t* p = buffer.GetBuffer(1000, granted);
    for (uint32_t i = 0; i < 1000; ++i)
        p[i] = static_cast<uint8_t>(i);
    // 5000 is above the 1024 bytes held so far and forces a growth. The pointer is taken anew
    // because the block may have moved.
    p = buffer.GetBuffer(5000, granted);
    ASSERT_EQ(granted, 5000u);
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_EQ(p[i], static_cast<uint8_t>(i));
    buffer.Release();
    EXPECT_EQ(buffer.GetCapacity(), 0u);
    EXPECT_EQ(buffer.GetData(), nullptr);
}

// A block takes the place of the storage only when the buffer keeps at least
// its capacity and stays within its maximum; the old storage goes back.
TEST(MediaBuffer, ExchangeStorageRules)
{
    struct SCase
    {
        const char* name;
        uint32_t blockCapacity;
        bool exchanged;
    };
    const SCase cases[] = {
        {"smaller than the present capacity", 0x40000 - 1, false},
        {"equal", 0x40000, true},
        {"larger", 0x50000, true},
        {"at the maximum", 0x400000, true},
        {"beyond the maximum", 0x400001, false},
    };
    for (const SCase& c : cases)
    {
        MediaBuffer buffer("   Video Buffer", 0x40000, 0x400000, 1.05f);
        uint8_t* storage = buffer.Reserve(1000);
        // Different first bytes mark the two blocks, so given[0] later shows that the old storage
        // came back with its content.
        storage[0] = 0x5A;
        uint8_t* block = static_cast<uint8_t*>(std::malloc(c.blockCapacity));
        block[0] = 0xA5;
        uint8_t* given = block;
        uint32_t capacity = c.blockCapacity;
        EXPECT_EQ(buffer.ExchangeStorage(given, capacity), c.exchanged) << c.name;
        if (c.exchanged)
        {
            EXPECT_EQ(buffer.GetData(), block) << c.name;
            EXPECT_EQ(buffer.GetCapacity(), c.blockCapacity) << c.name;
            EXPECT_EQ(given, storage) << c.name;
            EXPECT_EQ(capacity, 0x40000u) << c.name;
            EXPECT_EQ(given[0], 0x5A) << c.name;
        }
        else
        {
            EXPECT_EQ(buffer.GetData(), storage) << c.name;
            EXPECT_EQ(given, block) << c.name;
            EXPECT_EQ(capacity, c.blockCapacity) << c.name;
        }
        // After an exchange this is the buffer's old storage, otherwise the test's own block.
        // Either way it is the one the buffer does not own, so both sides must allocate in a way
        // that std::free accepts.
        std::free(given);
    }
    MediaBuffer empty("   Video Buffer", 0x40000, 0x400000, 1.05f);
    uint8_t* none = nullptr;
    uint32_t capacity = 0x40000;
    // A null block is refused even though its stated capacity would be acceptable.
    EXPECT_FALSE(empty.ExchangeStorage(none, capacity));
}

// A frame handed over leaves its bytes at the start of the buffer, grown to
// the buffer's capacity first, and is empty with the buffer's old block.
TEST(VideoFrame, HandOverExchangesWithTheBuffer)
{
    MediaBuffer buffer("   Video Buffer", 0x40000, 0x400000, 1.05f);
    uint8_t* old = buffer.Reserve(1000);
    QV::MediaFramePtr frame = QV::VideoFrame::Create(FrameTypeP);
    EXPECT_FALSE(frame->HandOverTo(buffer));  // nothing to hand over
    const std::vector<uint8_t> unit(300, 0x42);
    ASSERT_TRUE(frame->Append(unit.data(), 300, 7));
    ASSERT_TRUE(frame->HandOverTo(buffer));
    EXPECT_EQ(buffer.GetCapacity(), 0x40000u);
    EXPECT_EQ(0, std::memcmp(buffer.GetData(), "\0\0\0\1", 4));
    // Four start code bytes and 300 unit bytes put the last one at index 303.
    EXPECT_EQ(buffer.GetData()[303], 0x42);
    EXPECT_EQ(frame->GetLength(), 0u);
    EXPECT_EQ(frame->GetData(), old);
    // Handing over resets the length but leaves the timestamp of the last Append.
    EXPECT_EQ(frame->GetTimestamp(), 7u);
    // The frame goes on with the buffer's old block.
    ASSERT_TRUE(frame->Append(unit.data(), 10, 8));
    EXPECT_EQ(frame->GetData(), old);
}

TEST(VideoFrame, AppendWritesStartCodeAndBounds)
{
    QV::MediaFramePtr frame = QV::VideoFrame::Create(FrameTypeI);
    std::vector<uint8_t> unit(100, 0xAB);
    ASSERT_TRUE(frame->Append(unit.data(), 100, 40));
    ASSERT_EQ(frame->GetLength(), 104u);
    EXPECT_EQ(0, std::memcmp(frame->GetData(), "\0\0\0\1", 4));
    EXPECT_EQ(frame->GetTimestamp(), 40u);

    // Exactly 4 MiB fits, one byte more does not and leaves the content.
    std::vector<uint8_t> big(QV::kMaxFrameBytes - 104 - 4, 0x11);
    // 104 bytes are present, and 4 for the start code plus kMaxFrameBytes - 108 fill the frame
    // exactly.
    ASSERT_TRUE(frame->Append(big.data(), static_cast<uint32_t>(big.size()), 80));
    EXPECT_EQ(frame->GetLength(), QV::kMaxFrameBytes);
    frame->Clear();
    ASSERT_TRUE(frame->Append(unit.data(), 100, 1));
    big.push_back(0x11);
    EXPECT_FALSE(frame->Append(big.data(), static_cast<uint32_t>(big.size() + 0), 120));
    EXPECT_EQ(frame->GetLength(), 104u);
    EXPECT_EQ(frame->GetTimestamp(), 120u);  // the time is taken even then
    // Unlike a unit that is too long, a null unit also empties the frame.
    EXPECT_FALSE(frame->Append(nullptr, 5, 1));
    EXPECT_EQ(frame->GetLength(), 0u);
}

TEST(FramePool, ReusesFramesPerTypeFirstInFirstOut)
{
    FramePool pool;
    QV::MediaFramePtr i1 = pool.Take(FrameTypeI);
    const uint8_t unit[3] = {1, 2, 3};
    i1->Append(unit, 3, 0);
    pool.GiveBack(i1);
    QV::MediaFramePtr p = pool.Take(FrameTypeP);
    EXPECT_NE(p, i1);
    QV::MediaFramePtr i2 = pool.Take(FrameTypeI);
    EXPECT_EQ(i2, i1);
    EXPECT_EQ(i2->GetLength(), 0u);  // cleared
    EXPECT_EQ(pool.Count(FrameTypeI), 0u);

    // The frame given back first is taken first.
    QV::MediaFramePtr i3 = pool.Take(FrameTypeI);
    // i1 and i2 are the same frame, so the pool now holds two distinct ones in the order i2, i3.
    pool.GiveBack(i2);
    pool.GiveBack(i3);
    EXPECT_EQ(pool.Count(FrameTypeI), 2u);
    EXPECT_EQ(pool.Take(FrameTypeI), i2);
    EXPECT_EQ(pool.Take(FrameTypeI), i3);
}

} // namespace
