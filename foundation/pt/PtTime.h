#pragma once
// Our own small date-time layer in the style of the message-queue library's
// time functions: a datetime is a signed 64-bit count of milliseconds since
// 0001-01-01T00:00:00 on the proleptic Gregorian calendar; -1 is the
// invalid value ("no time"). Nothing here depends on the width of time_t.

#include <cstdint>

namespace pt
{

typedef int64_t datetime;

const datetime invaliddatetime = -1;
// Milliseconds from 0001-01-01 to 1970-01-01 (719162 days).
const datetime unixepoch = INT64_C(62135596800000);
const int64_t msecsperday = INT64_C(86400000);

// The current time; UTC unless `utc` is false, which gives local time.
datetime now(bool utc = true);

// Unix seconds (64-bit) to a datetime.
datetime utodatetime(int64_t unixSeconds);
// A datetime back to Unix seconds (floor); 0 for an invalid datetime.
int64_t datetimetou(datetime value);

// A time of day as a span in milliseconds: hour 0-23, minute and second 0-59,
// msec 0-999; invaliddatetime when a field is out of range.
datetime encodetime(int hour, int minute, int second, int msec = 0);

// True within years 1 to 9999; false for invaliddatetime and anything else.
bool isvalid(datetime value);

// Sleeps at least the given number of milliseconds (interrupted waits resume).
void psleep(unsigned milliseconds);

} // namespace pt
