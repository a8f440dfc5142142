#pragma once
// Calendar conversion, ISO 8601 text and the millisecond monotonic clock.
//
// Absolute times are signed 64-bit nanoseconds since 1970-01-01T00:00:00 UTC;
// calendar conversions work in signed 64-bit seconds and never go through the
// platform's time_t (32 bits on the ARM target). Negative times split into
// seconds and fraction with floor division (-1 ns is 23:59:59.999999999 of
// 1969-12-31).

#include <cstdint>
#include <ctime>
#include <string>

struct SIso8601Options
{
    int64_t time = 0;               // nanoseconds since 1970 UTC
    bool extended = true;           // "2023-09-15T10:15:30" rather than "20230915T101530"
    bool numericZone = false;       // false: "Z"; true: "+hh:mm" from zoneOffsetMinutes
    int64_t zoneOffsetMinutes = 0;
    uint32_t fraction = 0;          // 0 none, 1 milliseconds, 2 microseconds
};

struct SIso8601Result
{
    int64_t nanoseconds = 0;
    bool ok = false;
};

// Seconds since 1970 UTC of a broken-down UTC time, or -1 when a field is out
// of range (year before 1900, month outside 0-11, day outside the month,
// hour/minute/second outside 0-23/0-59; no leap second). tm_wday, tm_yday and
// tm_isdst are ignored. Years 1900 to 1969 give negative seconds, so -1 is
// also 1969-12-31T23:59:59: use MakeUtcTimeChecked to tell the two apart.
int64_t MakeUtcTime(const struct tm& fields);
// month 1-12.
int64_t MakeUtcTimeFromFields(int year, int month, int day, int hour, int minute, int second);
// The validating conversion behind MakeUtcTime: false for a bad field.
bool MakeUtcTimeChecked(const struct tm& fields, int64_t& seconds);

std::string FormatIso8601(const SIso8601Options& options);
// "20230915T101530Z"
std::string FormatIso8601Basic(const int64_t& nanoseconds);
// "2023-09-15T10:15:30Z"
std::string FormatTimeText(const int64_t& nanoseconds);
// "2023-09-15T10:15:30.0000-00:00" (the fixed tail is part of the format).
std::string FormatIso8601Nanoseconds(const int64_t& nanoseconds);

// Reads the whole text as ISO 8601 date and time with a mandatory zone
// (basic or extended, 'T', '|', '_' or ' ' between date and time, two- or
// four-digit year, optional fraction) and converts it to UTC. ok is false
// for text that does not match, a date that does not exist, or a time that
// does not fit 64-bit nanoseconds. Never throws.
SIso8601Result ParseIso8601(const std::string& text);
// As ParseIso8601; throws std::invalid_argument("timestamp not ISO 8601
// format") for a null or unreadable text.
int64_t ParseIso8601Timestamp(const char* text);
// Seconds of the parsed text; a null or unreadable text gives the current
// time minus 300 seconds.
int64_t ParseIso8601Seconds(const char* text);
// "YYYYMMDD_hhmmss" as local time, in nanoseconds; the current time minus 300
// seconds when it does not read.
int64_t ParseCompactTimestamp(const std::string& text);

// Milliseconds of the monotonic clock, cut to 32 bits (wraps after ~49.7
// days; all arithmetic on these values is unsigned 32-bit).
uint32_t MonotonicMs();
// True when at least `milliseconds` passed since `start`; right across one wrap.
bool MonotonicMsElapsed(uint32_t start, uint32_t milliseconds);
// The same test against a given reading of the clock.
bool MonotonicMsElapsedAt(uint32_t now, uint32_t start, uint32_t milliseconds);
// Milliseconds since `start`; `start` becomes the current reading.
uint32_t MonotonicMsRestart(uint32_t& start);
