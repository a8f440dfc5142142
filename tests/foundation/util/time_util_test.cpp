/*
 * Checks conversion between calendar text and 64-bit nanoseconds since 1970, in UTC and in local
 * time, and the wrapping millisecond clock. Most expected values are built from one reference
 * second times kNs, plus or minus a fraction or zone offset. The edges matter most: times before
 * 1970, after 2038 and at the ends of the 64-bit range must be exact or refused, not wrapped.
 * Readers that fall back to five minutes ago are checked against clock readings taken before and
 * after the call. Tests of local time change TZ for the whole process and rely on their fixture to
 * restore it.
 */
#include "foundation/util/TimeUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

namespace
{
// Nanoseconds in a second. It is 64 bits wide so that products such as k20230915T101530 * kNs are
// computed without overflow.
const int64_t kNs = 1000000000;
const int64_t k20230915T101530 = INT64_C(1694772930); // 2023-09-15T10:15:30Z

// Whole seconds since 1970, used to bracket calls whose result depends on the current time.
int64_t NowSeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Fields are taken as written, with the full year and months from 1. Out-of-range fields are
// refused with -1 rather than carried over, so April 31 does not become May 1. 2000 is a leap year
// because 400 divides it, while 2100 is not. The INT32_MIN rows would overflow an int if the year
// or month were adjusted before its range check.
TEST(MakeUtcTime, FieldTable)
{
    const struct
    {
        int y, mo, d, h, mi, s;
        int64_t expected;
    } cases[] = {
        {2024, 2, 29, 0, 0, 0, INT64_C(1709164800)},
        {2023, 2, 29, 0, 0, 0, -1},
        {2023, 9, 15, 10, 15, 30, k20230915T101530},
        {2023, 9, 15, 10, 15, 60, -1}, // no leap second
        {1970, 1, 1, 0, 0, 0, 0},
        {2000, 2, 29, 0, 0, 0, INT64_C(951782400)},
        {2100, 2, 29, 0, 0, 0, -1},
        {2023, 4, 31, 0, 0, 0, -1},
        {2023, 0, 1, 0, 0, 0, -1},
        {2023, 13, 1, 0, 0, 0, -1},
        {2023, 1, 0, 0, 0, 0, -1},
        {2023, 1, 1, 24, 0, 0, -1},
        {2023, 1, 1, 0, -1, 0, -1},
        {1899, 12, 31, 23, 59, 59, -1},
        // Past 2038: 64-bit seconds, whatever the width of time_t.
        {2040, 1, 1, 0, 0, 0, INT64_C(2208988800)},
        {9999, 12, 31, 23, 59, 59, INT64_C(253402300799)},
        {1950, 6, 1, 12, 0, 0, INT64_C(-618062400)},
        {INT32_MIN, 1, 1, 0, 0, 0, -1},
        {2023, INT32_MIN, 1, 0, 0, 0, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, MakeUtcTimeFromFields(c.y, c.mo, c.d, c.h, c.mi, c.s))
            << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
}

// The value -1 is also a real time, one second before 1970, so only the bool can tell success from
// failure. struct tm counts years from 1900 and months from 0, hence 69 and 11.
TEST(MakeUtcTime, CheckedFormTellsLastSecondOf1969FromFailure)
{
    struct tm fields = {};
    fields.tm_year = 69;
    fields.tm_mon = 11;
    fields.tm_mday = 31;
    fields.tm_hour = 23;
    fields.tm_min = 59;
    fields.tm_sec = 59;
    int64_t seconds = 0;
    ASSERT_TRUE(MakeUtcTimeChecked(fields, seconds));
    EXPECT_EQ(-1, seconds);
    // timegm would carry day 32 into January; the checked form must refuse it.
    fields.tm_mday = 32;
    EXPECT_FALSE(MakeUtcTimeChecked(fields, seconds));
}

// The formatters take nanoseconds, although some expected texts show whole seconds. INT64_MIN lies
// about 9223372036.85 s before 1970, and rounding down gives second 43 where cutting towards zero
// would give 44.
TEST(FormatIso8601, Forms)
{
    EXPECT_EQ("19700101T000000Z", FormatIso8601Basic(0));
    EXPECT_EQ("1970-01-01T00:00:01Z", FormatTimeText(1500000000));
    EXPECT_EQ("20230915T101530Z", FormatIso8601Basic(k20230915T101530 * kNs));
    EXPECT_EQ("2023-09-15T10:15:30.0000-00:00", FormatIso8601Nanoseconds(k20230915T101530 * kNs + 999));
    // After 2038 (32-bit time_t on the target) and at the ends of the range.
    EXPECT_EQ("2040-01-01T00:00:00Z", FormatTimeText(INT64_C(2208988800) * kNs));
    EXPECT_EQ("2262-04-11T23:47:16Z", FormatTimeText(INT64_MAX));
    EXPECT_EQ("1677-09-21T00:12:43Z", FormatTimeText(INT64_MIN));
}

// Fraction 0 prints none, 1 prints three digits and 2 prints six. Digits are cut, not rounded:
// 123456789 ns ends in .123456.
TEST(FormatIso8601, FractionsAndZones)
{
    SIso8601Options o;
    o.time = k20230915T101530 * kNs + 123456789;
    o.fraction = 1;
    EXPECT_EQ("2023-09-15T10:15:30.123Z", FormatIso8601(o));
    o.fraction = 2;
    EXPECT_EQ("2023-09-15T10:15:30.123456Z", FormatIso8601(o));
    o.extended = false;
    o.time = k20230915T101530 * kNs + 1000;
    EXPECT_EQ("20230915T101530.000001Z", FormatIso8601(o));
    o.fraction = 0;
    o.extended = true;
    o.numericZone = true;
    // The offset changes only the suffix; the clock fields stay the same. Hours are not limited to
    // two digits, so 6000 minutes print as +100:00. INT64_MIN has no positive counterpart in 64
    // bits, so its size must be worked out without negating it as int64_t: 9223372036854775808 is
    // 153722867280912930 hours and 8 minutes.
    const struct
    {
        int64_t minutes;
        const char* tail;
    } zones[] = {{0, "+00:00"}, {-90, "-01:30"}, {90, "+01:30"}, {600, "+10:00"}, {-5, "-00:05"},
                 {6000, "+100:00"}, {INT64_MIN, "-153722867280912930:08"}};
    for (const auto& z : zones)
    {
        o.zoneOffsetMinutes = z.minutes;
        EXPECT_EQ(std::string("2023-09-15T10:15:30") + z.tail, FormatIso8601(o)) << z.minutes;
    }
}

// Times before 1970 split with floor division: the fraction is never negative.
TEST(FormatIso8601, NegativeTimesUseFloorDivision)
{
    // -1 ns splits into second -1 plus 999999999 ns, hence 59.999999. In the same way -1.5 s
    // becomes second -2 plus half a second.
    SIso8601Options o;
    o.time = -1;
    o.fraction = 2;
    EXPECT_EQ("1969-12-31T23:59:59.999999Z", FormatIso8601(o));
    o.time = -1500000000;
    o.fraction = 1;
    EXPECT_EQ("1969-12-31T23:59:58.500Z", FormatIso8601(o));
    EXPECT_EQ("19691231T235959Z", FormatIso8601Basic(-1));
}

// One text for ParseIso8601; the nanoseconds matter only when ok is true.
struct SParseCase
{
    const char* text;
    bool ok;
    int64_t nanoseconds;
};

class ParseIso8601Table : public ::testing::TestWithParam<SParseCase>
{
};

// On a mismatch of ok only that is reported, since the time would then mean nothing.
TEST_P(ParseIso8601Table, ReadsOrRefuses)
{
    const SParseCase& c = GetParam();
    const SIso8601Result r = ParseIso8601(c.text);
    EXPECT_EQ(c.ok, r.ok);
    if (c.ok && r.ok)
    {
        EXPECT_EQ(c.nanoseconds, r.nanoseconds);
    }
}

// The reference second in nanoseconds, on which most rows below are built.
const int64_t kBase = k20230915T101530 * kNs;

// A zone offset is subtracted to reach UTC, so +02:00 lowers the result by 7200 s and -0130 raises
// it by 5400 s. Each date or time separator may be left out by itself. Fraction digits after the
// sixth are dropped, not rounded. A year of 70 means 1970 and 69 means 2069. The last row ends 807
// ns below the 64-bit maximum.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseIso8601Table,
    ::testing::Values(
        SParseCase{"2023-09-15T10:15:30Z", true, kBase}, SParseCase{"20230915T101530Z", true, kBase},
        SParseCase{"2023-09-15 10:15:30.5+02:00", true, kBase - 7200 * kNs + 500000000},
        SParseCase{"230915_101530-0130", true, kBase + 5400 * kNs},
        SParseCase{"2023-09-15|10:15:30Z", true, kBase}, SParseCase{"2023-0915T10:1530Z", true, kBase},
        SParseCase{"2023-09-15T10:15:30+02", true, kBase - 7200 * kNs},
        SParseCase{"2023-09-15T10:15:30+0200", true, kBase - 7200 * kNs},
        SParseCase{"2023-09-15T10:15:30-23:59", true, kBase + (23 * 60 + 59) * 60 * kNs},
        // Fractions are read as digits: .0157 is 15700 microseconds exactly.
        SParseCase{"2023-09-15T10:15:30.0157Z", true, kBase + 15700000},
        SParseCase{"2023-09-15T10:15:30.5Z", true, kBase + 500000000},
        SParseCase{"2023-09-15T10:15:30.05Z", true, kBase + 50000000},
        SParseCase{"2023-09-15T10:15:30.29Z", true, kBase + 290000000},
        SParseCase{"2023-09-15T10:15:30.123Z", true, kBase + 123000000},
        SParseCase{"2023-09-15T10:15:30.1234567Z", true, kBase + 123456000},
        SParseCase{"2023-09-15T10:15:30.999999999Z", true, kBase + 999999000},
        SParseCase{"2023-09-15T10:15:30.000001Z", true, kBase + 1000},
        // Two-digit years and years up to 99 map into 1970-2069.
        SParseCase{"700101T000000Z", true, 0}, SParseCase{"690101T000000Z", true, INT64_C(3124224000) * kNs},
        SParseCase{"0050-01-01T00:00:00Z", true, INT64_C(2524608000) * kNs},
        SParseCase{"2024-02-29T00:00:00Z", true, INT64_C(1709164800) * kNs},
        // Before 1970: the last second of 1969 is a time, not a failure.
        SParseCase{"1969-12-31T23:59:59Z", true, -kNs},
        SParseCase{"1900-01-01T00:00:00Z", true, INT64_C(-2208988800) * kNs},
        // Past 2038 and up to the end of 64-bit nanoseconds.
        SParseCase{"2040-01-01T00:00:00Z", true, INT64_C(2208988800) * kNs},
        SParseCase{"2262-04-11T23:47:16.854775Z", true, INT64_C(9223372036854775000)}));

// A zone is required, must be complete and stays below 24:00, and nothing may stand before or
// after the text. The last row fits 64 bits until its offset of -01:00 adds an hour, so the range
// has to be checked after the offset is applied.
INSTANTIATE_TEST_SUITE_P(
    Refused, ParseIso8601Table,
    ::testing::Values(SParseCase{"2023-09-15T10:15:30", false, 0}, SParseCase{"2023-09-15T10:15:30Z ", false, 0},
                      SParseCase{" 2023-09-15T10:15:30Z", false, 0}, SParseCase{"2023-02-30T00:00:00Z", false, 0},
                      SParseCase{"2023-02-29T00:00:00Z", false, 0}, SParseCase{"2023-04-31T00:00:00Z", false, 0},
                      SParseCase{"2023-13-01T00:00:00Z", false, 0}, SParseCase{"2023-00-01T00:00:00Z", false, 0},
                      SParseCase{"2023-01-00T00:00:00Z", false, 0}, SParseCase{"2023-01-32T00:00:00Z", false, 0},
                      SParseCase{"2023-09-15T24:00:00Z", false, 0}, SParseCase{"2023-09-15T10:60:00Z", false, 0},
                      SParseCase{"2023-09-15T10:15:60Z", false, 0}, SParseCase{"2023-09-15X10:15:30Z", false, 0},
                      SParseCase{"2023-09-1510:15:30Z", false, 0}, SParseCase{"2023-09-15T10:15:30.Z", false, 0},
                      SParseCase{"2023-09-15T10:15:30+24:00", false, 0},
                      SParseCase{"2023-09-15T10:15:30+02:60", false, 0},
                      SParseCase{"2023-09-15T10:15:30+02:", false, 0}, SParseCase{"2023-09-15T10:15:30+2", false, 0},
                      SParseCase{"2023-09-15T10:15:30+020", false, 0}, SParseCase{"2023-09-15T10:15:30z", false, 0},
                      SParseCase{"2023-09-15T10:15:30ZZ", false, 0}, SParseCase{"202-09-15T10:15:30Z", false, 0},
                      SParseCase{"2023--09-15T10:15:30Z", false, 0}, SParseCase{"2023-09-15T10::15:30Z", false, 0},
                      SParseCase{"", false, 0}, SParseCase{"Z", false, 0},
                      SParseCase{"1899-12-31T23:59:59Z", false, 0},
                      // Beyond 64-bit nanoseconds: refused, not wrapped.
                      SParseCase{"2262-04-11T23:47:17Z", false, 0}, SParseCase{"9999-12-31T23:59:59Z", false, 0},
                      SParseCase{"2262-04-11T23:47:16.854775-01:00", false, 0}));

// Both texts are 21 bytes long including the NUL. A reader that stopped at the NUL would accept
// the first one as complete.
TEST(ParseIso8601, EmbeddedNulIsRefused)
{
    EXPECT_FALSE(ParseIso8601(std::string("2023-09-15T10:15:30Z\0", 21)).ok);
    EXPECT_FALSE(ParseIso8601(std::string("2023-09-15T10:15:30\0Z", 21)).ok);
}

// Only the first six of about a million digits count, giving 777777 microseconds, but the rest
// must still be checked as digits up to the Z.
TEST(ParseIso8601, LongFractionIsReadInLinearTime)
{
    std::string text = "2023-09-15T10:15:30.";
    text.append(1 << 20, '7');
    text += 'Z';
    const SIso8601Result r = ParseIso8601(text);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(kBase + 777777000, r.nanoseconds);
}

TEST(ParseIso8601, FormattedTimesReadBack)
{
    // All of these are whole microseconds, because fraction 2 prints six digits and anything finer
    // would be lost before reading back.
    const int64_t times[] = {0, kBase + 123456000, -kNs, INT64_C(-2208988800) * kNs,
                             INT64_C(2208988800) * kNs + 999999000};
    for (const int64_t t : times)
    {
        SIso8601Options o;
        o.time = t;
        o.fraction = 2;
        // Both the form with separators and the one without must be readable.
        for (const bool extended : {true, false})
        {
            o.extended = extended;
            const std::string text = FormatIso8601(o);
            const SIso8601Result r = ParseIso8601(text);
            ASSERT_TRUE(r.ok) << text;
            EXPECT_EQ(t, r.nanoseconds) << text;
        }
    }
}

// Null must be reported like bad text, by the same exception type with the exact message. Any
// other exception type would escape the handler and fail the test.
TEST(ParseIso8601Timestamp, ThrowsForNullAndBadText)
{
    for (const char* text : {static_cast<const char*>(nullptr), "2023-09-15T10:15:30", "garbage"})
    {
        try
        {
            ParseIso8601Timestamp(text);
            ADD_FAILURE() << "no exception for " << (text ? text : "(null)");
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ("timestamp not ISO 8601 format", e.what());
        }
    }
    EXPECT_EQ(kBase, ParseIso8601Timestamp("2023-09-15T10:15:30Z"));
}

// The fraction is dropped by rounding down: half a second before 1970 is second -1, not 0.
// Unreadable or null text gives the current time minus 300 s.
TEST(ParseIso8601Seconds, ReadsOrFallsBackToFiveMinutesAgo)
{
    EXPECT_EQ(k20230915T101530, ParseIso8601Seconds("2023-09-15T10:15:30.9Z"));
    EXPECT_EQ(-1, ParseIso8601Seconds("1969-12-31T23:59:59.5Z"));
    for (const char* text : {static_cast<const char*>(nullptr), "bad"})
    {
        // The clock may tick during the call, so the fallback is checked against a reading on
        // either side and not for equality.
        const int64_t before = NowSeconds();
        const int64_t value = ParseIso8601Seconds(text);
        const int64_t after = NowSeconds();
        EXPECT_GE(value, before - 300);
        EXPECT_LE(value, after - 300);
    }
}

// Local-time reading under a fixed TZ, restored afterwards.
class CompactTimestamp : public ::testing::Test
{
protected:
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (m_hadTz)
            m_tz = tz;
    }
    void TearDown() override
    {
        if (m_hadTz)
            setenv("TZ", m_tz.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps its own copy of the zone rules; tzset makes it read the restored TZ.
        tzset();
    }
    // Sets the zone for the whole process; it has to come before the call that converts local
    // time.
    void UseZone(const char* zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }

    // Tells an unset TZ from an empty one, since an empty value is also a setting and must be
    // restored as such.
    bool m_hadTz = false;
    std::string m_tz;
};

// POSIX TZ offsets count westwards, so "XST-1" is ahead of UTC and the same clock text means a
// moment 3600 s earlier.
TEST_F(CompactTimestamp, ReadsLocalTime)
{
    UseZone("UTC0");
    EXPECT_EQ(kBase, ParseCompactTimestamp("20230915_101530"));
    UseZone("XST-1"); // one hour east of UTC, no daylight saving
    EXPECT_EQ(kBase - 3600 * kNs, ParseCompactTimestamp("20230915_101530"));
}

// Where time_t has 32 bits the local-time conversion cannot reach 2040 and the
// reader falls back; it never returns a wrapped time.
TEST_F(CompactTimestamp, After2038IsExactOrFallsBack)
{
    UseZone("UTC0");
    const int64_t before = NowSeconds();
    const int64_t value = ParseCompactTimestamp("20400101_000000");
    const int64_t after = NowSeconds();
    if (sizeof(time_t) >= 8)
        EXPECT_EQ(INT64_C(2208988800) * kNs, value);
    else
    {
        // The window is one second wider on each side than the 300 s fallback, to absorb the cut
        // to whole seconds.
        EXPECT_GE(value / kNs, before - 301);
        EXPECT_LE(value / kNs, after - 299);
    }
}

// 64-bit nanoseconds run from September 1677 to April 2262, so 1678 and 2261 are the first and
// last years that fit completely. These are the outermost seconds of those two years.
TEST_F(CompactTimestamp, LastAndFirstYearsThatFitAreRead)
{
    UseZone("UTC0");
    if (sizeof(time_t) < 8)
        GTEST_SKIP() << "a 32-bit time_t reaches neither end";
    EXPECT_EQ(INT64_C(9214646399) * kNs, ParseCompactTimestamp("22611231_235959"));
    EXPECT_EQ(INT64_C(-9214560000) * kNs, ParseCompactTimestamp("16780101_000000"));
}

// The first five texts have the wrong shape: dashes in the date, a T instead of the underscore,
// one digit too few or too many, or nothing. The year limit works by whole years, so
// 22620101_000000 falls back although that moment would still fit 64 bits.
TEST_F(CompactTimestamp, FallsBackToFiveMinutesAgo)
{
    UseZone("UTC0");
    // The last five: years whose nanoseconds overflowed 64 bits (at or after
    // 2262, at or before 1677) gave wrapped times instead of the fallback.
    for (const char* text : {"2023-09-15_101530", "20230915T101530", "20230915_10153", "20230915_1015301", "",
                             "22620101_000000", "22620411_235959", "99991231_235959", "16771231_235959",
                             "00000101_000000"})
    {
        const int64_t before = NowSeconds();
        const int64_t value = ParseCompactTimestamp(text) / kNs;
        const int64_t after = NowSeconds();
        EXPECT_GE(value, before - 301) << text;
        EXPECT_LE(value, after - 299) << text;
    }
}

// Elapsed time is the unsigned 32-bit difference, which stays right across one wrap. From
// 0xFFFFFF00 to 256 it is 256 + 256 = 512 ms, so 512 has elapsed and 513 has not. An interval of 0
// has elapsed at once.
TEST(Monotonic, ElapsedAcrossTheWrap)
{
    const uint32_t start = 0xFFFFFFFFu - 255u; // 256 below the wrap point
    EXPECT_TRUE(MonotonicMsElapsedAt(256, start, 512));
    EXPECT_FALSE(MonotonicMsElapsedAt(256, start, 513));
    EXPECT_FALSE(MonotonicMsElapsedAt(start + 100, start, 512));
    EXPECT_TRUE(MonotonicMsElapsedAt(start, start, 0));
}

// 0xFFFFFFFF ms is about 49.7 days, so it cannot have passed between two adjacent calls.
TEST(Monotonic, ClockAndRestart)
{
    uint32_t start = MonotonicMs();
    EXPECT_TRUE(MonotonicMsElapsed(start, 0));
    EXPECT_FALSE(MonotonicMsElapsed(MonotonicMs(), 0xFFFFFFFFu));
    const uint32_t before = start;
    // The restart moves start to the current reading and returns the time since the old one, so no
    // interval is lost between the two steps. The old value is kept in before to check the
    // difference.
    const uint32_t elapsed = MonotonicMsRestart(start);
    EXPECT_EQ(static_cast<uint32_t>(start - before), elapsed);
}
} // namespace
