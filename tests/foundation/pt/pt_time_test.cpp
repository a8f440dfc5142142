/*
 * Checks millisecond datetimes counted from 0001-01-01: conversion from and to Unix seconds,
 * encoding a time of day, and the range that counts as valid. Input outside the range must give
 * invaliddatetime, not a wrapped number. The remaining tests hold the real clock against
 * system_clock and call a sleep of zero.
 */
#include "foundation/pt/PtTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace
{
int64_t UnixMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TEST(PtTime, UnixSecondsToDatetime)
{
    EXPECT_EQ(pt::unixepoch, pt::utodatetime(0));
    // 719162 days lie between 0001-01-01 and 1970-01-01, and 719162 * 86400000 ms is this number.
    EXPECT_EQ(INT64_C(62135596800000), pt::utodatetime(0));
    EXPECT_EQ(pt::unixepoch + INT64_C(1694772930000), pt::utodatetime(INT64_C(1694772930)));
    // Past 2038, where a 32-bit time_t would wrap.
    EXPECT_EQ(pt::unixepoch + INT64_C(4102444800000), pt::utodatetime(INT64_C(4102444800)));
    EXPECT_EQ(0, pt::utodatetime(-INT64_C(62135596800))); // 0001-01-01
    // One second earlier than the lowest datetime would be -1000 ms, which is out of range.
    EXPECT_EQ(pt::invaliddatetime, pt::utodatetime(-INT64_C(62135596801)));
    EXPECT_EQ(pt::invaliddatetime, pt::utodatetime(INT64_MAX));
    EXPECT_EQ(pt::invaliddatetime, pt::utodatetime(INT64_MIN));
    // The 999 ms are dropped, not rounded up to the next second.
    EXPECT_EQ(INT64_C(1694772930), pt::datetimetou(pt::utodatetime(INT64_C(1694772930)) + 999));
    // Rounds down: -1 ms belongs to second -1, where a division truncating toward zero would give
    // 0.
    EXPECT_EQ(-1, pt::datetimetou(pt::unixepoch - 1));
}

TEST(PtTime, EncodeTimeOfDay)
{
    EXPECT_EQ(0, pt::encodetime(0, 0, 0, 0));
    EXPECT_EQ(250, pt::encodetime(0, 0, 0, 250));
    EXPECT_EQ(INT64_C(86399999), pt::encodetime(23, 59, 59, 999));
    // 1 * 3600000 + 2 * 60000 + 3 * 1000 + 4 = 3723004.
    EXPECT_EQ(INT64_C(3723004), pt::encodetime(1, 2, 3, 4));
    EXPECT_EQ(pt::invaliddatetime, pt::encodetime(24, 0, 0, 0));
    EXPECT_EQ(pt::invaliddatetime, pt::encodetime(0, 60, 0, 0));
    EXPECT_EQ(pt::invaliddatetime, pt::encodetime(0, 0, 60, 0));
    // An overlong field is refused, not carried into the next second.
    EXPECT_EQ(pt::invaliddatetime, pt::encodetime(0, 0, 0, 1000));
    EXPECT_EQ(pt::invaliddatetime, pt::encodetime(0, 0, 0, -1));
}

// The record-action end time: the date of Time plus the Milliseconds.
TEST(PtTime, ActionEndTimeOrdersWithNow)
{
    const pt::datetime end = pt::utodatetime(INT64_C(1694772930)) + pt::encodetime(0, 0, 0, 500);
    const pt::datetime later = pt::utodatetime(INT64_C(1694772930)) + pt::encodetime(0, 0, 0, 501);
    EXPECT_TRUE(pt::isvalid(end));
    EXPECT_LT(end, later);
}

TEST(PtTime, Validity)
{
    EXPECT_FALSE(pt::isvalid(pt::invaliddatetime));
    EXPECT_FALSE(pt::isvalid(INT64_MIN));
    EXPECT_TRUE(pt::isvalid(0));
    EXPECT_TRUE(pt::isvalid(INT64_C(3652059) * pt::msecsperday - 1)); // 9999-12-31T23:59:59.999
    EXPECT_FALSE(pt::isvalid(INT64_C(3652059) * pt::msecsperday));
}

TEST(PtTime, NowIsUtcMilliseconds)
{
    // Two readings of the system clock enclose the one under test, so no tolerance is needed.
    const int64_t before = UnixMs();
    const pt::datetime now = pt::now();
    const int64_t after = UnixMs();
    ASSERT_TRUE(pt::isvalid(now));
    EXPECT_GE(now - pt::unixepoch, before);
    EXPECT_LE(now - pt::unixepoch, after);
    EXPECT_TRUE(pt::isvalid(pt::now(false)));
}

TEST(PtTime, SleepOfZeroReturns)
{
    pt::psleep(0);
    SUCCEED();
}
} // namespace
