/*
 * Converts between Unix seconds and datetimes, which count milliseconds from 0001-01-01, and reads
 * the clock and sleeps. Results out of range come back as invaliddatetime.
 */
#include "foundation/pt/PtTime.h"

#include <cerrno>
#include <time.h>

namespace pt
{
namespace
{
// 0001-01-01 to 10000-01-01: the span of valid datetimes.
const datetime kEndOfTime = INT64_C(3652059) * msecsperday;

// Rounds towards minus infinity, where C++ division truncates: -1 / 1000 gives 0, corrected to -1.
// One millisecond before 1970 thus falls in second -1.
int64_t FloorDiv(int64_t value, int64_t divisor)
{
    int64_t q = value / divisor;
    if (value % divisor != 0 && (value < 0) != (divisor < 0))
        --q;
    return q;
}
} // namespace

datetime now(bool utc)
{
    struct timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    datetime value = utodatetime(static_cast<int64_t>(ts.tv_sec));
    if (!isvalid(value))
        return invaliddatetime;
    value += ts.tv_nsec / 1000000;
    if (!utc)
    {
        struct tm local = {};
        const time_t seconds = ts.tv_sec;
        // The zone offset is added to the value itself, so a local datetime passed to datetimetou
        // is off by that offset.
        if (localtime_r(&seconds, &local) != nullptr)
            value += static_cast<int64_t>(local.tm_gmtoff) * 1000;
    }
    return value;
}

datetime utodatetime(int64_t unixSeconds)
{
    // Only seconds that land within years 1 to 9999.
    const int64_t lowest = -unixepoch / 1000;
    const int64_t highest = (kEndOfTime - unixepoch) / 1000;
    if (unixSeconds < lowest || unixSeconds >= highest)
        return invaliddatetime;
    return unixSeconds * 1000 + unixepoch;
}

int64_t datetimetou(datetime value)
{
    // An invalid value gives 0, the same as the Unix epoch itself.
    if (!isvalid(value))
        return 0;
    return FloorDiv(value - unixepoch, 1000);
}

datetime encodetime(int hour, int minute, int second, int msec)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
        msec > 999)
        return invaliddatetime;
    // 01:02:03.004 becomes ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004.
    return ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + msec;
}

bool isvalid(datetime value)
{
    return value >= 0 && value < kEndOfTime;
}

void psleep(unsigned milliseconds)
{
    struct timespec wait;
    wait.tv_sec = static_cast<time_t>(milliseconds / 1000u);
    wait.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    struct timespec left = {};
    // A signal cuts the sleep short; the loop then sleeps only for the time left.
    while (nanosleep(&wait, &left) != 0 && errno == EINTR)
        wait = left;
}

} // namespace pt
