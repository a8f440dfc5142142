/*
 * Converts between calendar fields, ISO 8601 text and signed 64-bit counts since 1970, and
 * measures intervals on the monotonic clock. Formatting splits nanoseconds into whole seconds and
 * a fraction, turns the seconds into calendar fields and appends padded digits. Parsing runs the
 * other way: a scanner fills plain fields, MakeUtcTimeChecked validates the date and counts
 * seconds, and the zone offset and fraction are applied last under overflow checks. Only the
 * compact local timestamp depends on the platform's mktime and time zone. The functions keep no
 * state between calls; the interval helpers work on a start value that the caller holds.
 */
#include "foundation/util/TimeUtil.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <time.h>

namespace
{
const int64_t kNanosPerSecond = 1000000000;
const int64_t kSecondsPerDay = 86400;

// Every fourth year is a leap year, except centuries not divisible by 400: 2000 is one, 1900 is
// not.
bool IsLeapYear(int64_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// month0 counts from 0 and indexes the table directly, so callers must have checked that it lies
// in 0-11.
int DaysInMonth(int64_t year, int month0)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month0 == 1 && IsLeapYear(year) ? 29 : kDays[month0];
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day)
{
    // The year is made to start in March, so that a leap day is its last day and cannot shift the
    // months before it. January and February therefore count to the year before.
    year -= month <= 2 ? 1 : 0;
    // An era is 400 years, after which the calendar repeats. Subtracting 399 from a negative year
    // makes the truncating division round down, which keeps yoe in 0-399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    // Five months from March on have 153 days (31+30+31+30+31), and the formula spreads them in
    // whole numbers. March gives month index 0; January gives 10, so 1 January is day (153 * 10 +
    // 2) / 5 = 306.
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    // No term for the 400-year leap day is needed: it is the very last day of the era, so no year
    // inside the era starts after it.
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the day number of 1970-01-01 counted from 0000-03-01.
    // For that date era is 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

struct SCivilTime
{
    int64_t year;
    int month; // 1-12
    int day;
    int hour;
    int minute;
    int second;
};

// C++ division truncates toward zero, so the quotient is lowered by one when there is a remainder
// and the signs differ: -1 / 86400 gives 0 and becomes -1.
int64_t FloorDiv(int64_t value, int64_t divisor)
{
    int64_t q = value / divisor;
    if ((value % divisor) != 0 && ((value < 0) != (divisor < 0)))
        --q;
    return q;
}

// The inverse of DaysFromCivil, with the same March-based years and eras. For -1 second, days is
// -1 and rest 86399, which ends as 1969-12-31 23:59:59.
SCivilTime CivilFromSeconds(int64_t seconds)
{
    const int64_t days = FloorDiv(seconds, kSecondsPerDay);
    // Because days was rounded down, rest lies in 0-86399 for negative times too, and the hour,
    // minute and second below cannot be negative.
    const int64_t rest = seconds - days * kSecondsPerDay;
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The leap days passed so far are taken out before dividing by 365. The last term matters only
    // on the final day of an era: doe 146096 gives 145999 / 365 = 399, where without it the result
    // would be 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp is the month counted from March (0-11), found by inverting the 153-day formula; 10 and 11
    // are January and February.
    const int64_t mp = (5 * doy + 2) / 153;
    SCivilTime civil;
    civil.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    civil.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next calendar year, which undoes the shift made in
    // DaysFromCivil.
    civil.year = yoe + era * 400 + (civil.month <= 2 ? 1 : 0);
    civil.hour = static_cast<int>(rest / 3600);
    civil.minute = static_cast<int>(rest / 60 % 60);
    civil.second = static_cast<int>(rest % 60);
    return civil;
}

// Zero-padded decimal, at least `width` digits; no locale involved.
void AppendNumber(std::string& out, uint64_t value, int width)
{
    // The longest 64-bit value has 20 digits, so the buffer suffices. Digits come out lowest first
    // and are copied backwards; 7 with width 2 becomes "07". A value wider than the width is
    // written in full.
    char digits[24];
    int count = 0;
    do
    {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = count; i < width; ++i)
        out += '0';
    while (count > 0)
        out += digits[--count];
}

void AppendYear(std::string& out, int64_t year)
{
    if (year < 0)
    {
        out += '-';
        AppendNumber(out, static_cast<uint64_t>(-year), 4);
    }
    else
        AppendNumber(out, static_cast<uint64_t>(year), 4);
}

void AppendFields(std::string& out, int64_t seconds, bool extended)
{
    const SCivilTime c = CivilFromSeconds(seconds);
    AppendYear(out, c.year);
    if (extended)
        out += '-';
    AppendNumber(out, static_cast<uint64_t>(c.month), 2);
    if (extended)
        out += '-';
    AppendNumber(out, static_cast<uint64_t>(c.day), 2);
    out += 'T';
    AppendNumber(out, static_cast<uint64_t>(c.hour), 2);
    if (extended)
        out += ':';
    AppendNumber(out, static_cast<uint64_t>(c.minute), 2);
    if (extended)
        out += ':';
    AppendNumber(out, static_cast<uint64_t>(c.second), 2);
}

// Wall-clock time, which can jump when the system clock is set; intervals are measured with
// MonotonicMs instead.
int64_t NowNanoseconds()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// ---- ISO 8601 reader -------------------------------------------------------
// A hand-written matcher for exactly this language (whole text):
//   ([0-9]{4}|[0-9]{2}) -? (1[0-2]|0[1-9]) -? (3[01]|0[1-9]|[12][0-9]) [T|_ ]
//   (2[0-3]|[01][0-9]) :? ([0-5][0-9]) :? ([0-5][0-9]) (\.[0-9]+)?
//   (Z | [+-](2[0-3]|[01][0-9]) (:?[0-5][0-9])?)
// It takes linear time and no recursion whatever the length of the text.

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

struct SIsoFields
{
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
    int64_t micros;         // first six fraction digits
    int zoneSign;           // 0 for "Z", +1 or -1
    int zoneHours;
    int zoneMinutes;
};

class CIsoScanner
{
public:
    explicit CIsoScanner(const std::string& text) : m_text(text), m_pos(0) {}

    bool Scan(int yearDigits, SIsoFields& f)
    {
        // Restarting at the beginning lets the same scanner try a second year length after a
        // failed attempt. Fields filled by the failed attempt are overwritten on the way to a
        // match.
        m_pos = 0;
        if (!Number(yearDigits, f.year))
            return false;
        Optional('-');
        if (!TwoDigits(f.month) || !(f.month >= 1 && f.month <= 12))
            return false;
        Optional('-');
        if (!TwoDigits(f.day) || !(f.day >= 1 && f.day <= 31))
            return false;
        if (m_pos >= m_text.size())
            return false;
        const char sep = m_text[m_pos++];
        if (sep != 'T' && sep != '|' && sep != '_' && sep != ' ')
            return false;
        if (!TwoDigits(f.hour) || f.hour > 23)
            return false;
        Optional(':');
        if (!TwoDigits(f.minute) || f.minute > 59)
            return false;
        Optional(':');
        if (!TwoDigits(f.second) || f.second > 59)
            return false;
        f.micros = 0;
        // A point counts as a fraction only when a digit follows. Otherwise it stays unread and is
        // refused below as a zone character.
        if (m_pos + 1 < m_text.size() && m_text[m_pos] == '.' && IsDigit(m_text[m_pos + 1]))
        {
            ++m_pos;
            int count = 0;
            // All fraction digits are consumed but only six are kept, so a long fraction is cut,
            // not rounded, and cannot overflow micros.
            for (; m_pos < m_text.size() && IsDigit(m_text[m_pos]); ++m_pos, ++count)
            {
                if (count < 6)
                    f.micros = f.micros * 10 + (m_text[m_pos] - '0');
            }
            // Shorter fractions are scaled up to microseconds: ".5" is read as 5 and multiplied
            // five times by 10 to give 500000.
            for (; count < 6; ++count)
                f.micros *= 10;
        }
        if (m_pos >= m_text.size())
            return false;
        const char zone = m_text[m_pos++];
        f.zoneHours = 0;
        f.zoneMinutes = 0;
        if (zone == 'Z')
        {
            f.zoneSign = 0;
            // Nothing may follow the zone; trailing characters make the whole text fail.
            return m_pos == m_text.size();
        }
        if (zone != '+' && zone != '-')
            return false;
        f.zoneSign = zone == '+' ? 1 : -1;
        if (!TwoDigits(f.zoneHours) || f.zoneHours > 23)
            return false;
        if (m_pos == m_text.size())
            return true;
        Optional(':');
        return TwoDigits(f.zoneMinutes) && f.zoneMinutes <= 59 && m_pos == m_text.size();
    }

private:
    bool Number(int digits, int& value)
    {
        // m_pos never passes the end of the text, so this unsigned subtraction cannot wrap.
        if (m_text.size() - m_pos < static_cast<std::size_t>(digits))
            return false;
        value = 0;
        for (int i = 0; i < digits; ++i)
        {
            const char c = m_text[m_pos + i];
            if (!IsDigit(c))
                return false;
            value = value * 10 + (c - '0');
        }
        // The position moves only after all digits were accepted.
        m_pos += digits;
        return true;
    }

    bool TwoDigits(int& value) { return Number(2, value); }

    void Optional(char c)
    {
        if (m_pos < m_text.size() && m_text[m_pos] == c)
            ++m_pos;
    }

    // A reference, not a copy: the text must outlive the scanner.
    const std::string& m_text;
    std::size_t m_pos;
};
} // namespace

bool MakeUtcTimeChecked(const struct tm& fields, int64_t& seconds)
{
    if (fields.tm_year < 0)
        return false;
    // Has to come before the day check, because DaysInMonth uses the month as an array index.
    if (fields.tm_mon < 0 || fields.tm_mon > 11)
        return false;
    // Widened before adding 1900, since a tm_year near the top of int would overflow.
    const int64_t year = static_cast<int64_t>(fields.tm_year) + 1900;
    if (fields.tm_mday < 1 || fields.tm_mday > DaysInMonth(year, fields.tm_mon))
        return false;
    if (fields.tm_hour < 0 || fields.tm_hour > 23 || fields.tm_min < 0 || fields.tm_min > 59 ||
        fields.tm_sec < 0 || fields.tm_sec > 59)
        return false;
    const int64_t days = DaysFromCivil(year, fields.tm_mon + 1, fields.tm_mday);
    // Built up from days to hours, minutes and seconds: 1970-01-02 01:00:00 gives (1 * 24 + 1) *
    // 3600 = 90000. `seconds` is written only here, so a refused date leaves it alone.
    seconds = ((days * 24 + fields.tm_hour) * 60 + fields.tm_min) * 60 + fields.tm_sec;
    return true;
}

int64_t MakeUtcTime(const struct tm& fields)
{
    int64_t seconds = 0;
    return MakeUtcTimeChecked(fields, seconds) ? seconds : -1;
}

int64_t MakeUtcTimeFromFields(int year, int month, int day, int hour, int minute, int second)
{
    struct tm fields = {};
    // Computed in 64 bits: a year near INT_MIN must not wrap into range.
    const int64_t tmYear = static_cast<int64_t>(year) - 1900;
    const int64_t tmMon = static_cast<int64_t>(month) - 1;
    // Only year and month need a check here, because they are shifted and narrowed to int;
    // MakeUtcTime checks the remaining fields.
    if (tmYear < 0 || tmYear > INT32_MAX || tmMon < 0 || tmMon > 11)
        return -1;
    fields.tm_year = static_cast<int>(tmYear);
    fields.tm_mon = static_cast<int>(tmMon);
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return MakeUtcTime(fields);
}

std::string FormatIso8601(const SIso8601Options& options)
{
    const int64_t seconds = FloorDiv(options.time, kNanosPerSecond);
    // The remainder has the sign of the time. For -1 ns it is -1 and becomes 999999999, which
    // matches the second -1 given by FloorDiv above.
    int64_t fraction = options.time % kNanosPerSecond; // made 0 .. 10^9 - 1 below
    if (fraction < 0)
        fraction += kNanosPerSecond;
    std::string out;
    out.reserve(32);
    AppendFields(out, seconds, options.extended);
    // Fractions are cut, not rounded, so the text never runs ahead into the next second. Values
    // other than 1 and 2 write no fraction.
    if (options.fraction == 1)
    {
        out += '.';
        AppendNumber(out, static_cast<uint64_t>(fraction / 1000000), 3);
    }
    else if (options.fraction == 2)
    {
        out += '.';
        AppendNumber(out, static_cast<uint64_t>(fraction / 1000), 6);
    }
    if (!options.numericZone)
        out += 'Z';
    else if (options.zoneOffsetMinutes == 0)
        out += "+00:00";
    else
    {
        const bool negative = options.zoneOffsetMinutes < 0;
        // Negated as unsigned, because the lowest int64_t has no positive counterpart. An offset
        // of -330 minutes gives magnitude 330 and the text "-05:30".
        const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(options.zoneOffsetMinutes)
                                            : static_cast<uint64_t>(options.zoneOffsetMinutes);
        out += negative ? '-' : '+';
        AppendNumber(out, magnitude / 60, 2);
        out += ':';
        AppendNumber(out, magnitude % 60, 2);
    }
    return out;
}

std::string FormatIso8601Basic(const int64_t& nanoseconds)
{
    SIso8601Options options;
    options.time = nanoseconds;
    options.extended = false;
    return FormatIso8601(options);
}

std::string FormatTimeText(const int64_t& nanoseconds)
{
    SIso8601Options options;
    options.time = nanoseconds;
    options.extended = true;
    return FormatIso8601(options);
}

std::string FormatIso8601Nanoseconds(const int64_t& nanoseconds)
{
    std::string out;
    out.reserve(32);
    AppendFields(out, FloorDiv(nanoseconds, kNanosPerSecond), true);
    out += ".0000-00:00";
    return out;
}

SIso8601Result ParseIso8601(const std::string& text)
{
    SIso8601Result result;
    SIsoFields f = {};
    CIsoScanner scanner(text);
    // The four-digit year is tried first. "230915T101530Z" then reads as year 2309 with month 15,
    // fails, and matches on the second try as 2023-09-15.
    if (!scanner.Scan(4, f) && !scanner.Scan(2, f))
        return result;

    int year = f.year;
    // Two-digit years are placed in 1970-2069: 69 becomes 2069 and 70 becomes 1970.
    if (year <= 99)
        year += year < 70 ? 2000 : 1900;
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = f.month - 1;
    fields.tm_mday = f.day;
    fields.tm_hour = f.hour;
    fields.tm_min = f.minute;
    fields.tm_sec = f.second;
    int64_t seconds = 0;
    // The scanner accepts days up to 31 in any month; dates such as 30 February are refused here,
    // as are years before 1900.
    if (!MakeUtcTimeChecked(fields, seconds))
        return result;

    // Local time minus the zone's offset is UTC.
    const int64_t offsetSeconds = f.zoneSign * (static_cast<int64_t>(f.zoneHours) * 60 + f.zoneMinutes) * 60;
    int64_t nanos = 0;
    if (__builtin_mul_overflow(seconds - offsetSeconds, kNanosPerSecond, &nanos) ||
        __builtin_add_overflow(nanos, f.micros * 1000, &nanos))
        return result; // beyond what 64-bit nanoseconds hold (before 1677 or after 2262)
    result.nanoseconds = nanos;
    result.ok = true;
    return result;
}

int64_t ParseIso8601Timestamp(const char* text)
{
    // Tested before the call, because building a std::string from a null pointer is undefined.
    if (text != nullptr)
    {
        const SIso8601Result parsed = ParseIso8601(text);
        if (parsed.ok)
            return parsed.nanoseconds;
    }
    throw std::invalid_argument("timestamp not ISO 8601 format");
}

int64_t ParseIso8601Seconds(const char* text)
{
    if (text != nullptr)
    {
        const SIso8601Result parsed = ParseIso8601(text);
        // Rounded down, so a time before 1970 with a fraction belongs to the second that contains
        // it.
        if (parsed.ok)
            return FloorDiv(parsed.nanoseconds, kNanosPerSecond);
    }
    return FloorDiv(NowNanoseconds(), kNanosPerSecond) - 300;
}

int64_t ParseCompactTimestamp(const std::string& text)
{
    // YYYYMMDD_hhmmss
    bool match = text.size() == 15 && text[8] == '_';
    // Checks that all positions but the separator at 8 are digits. The number lambda below relies
    // on this and is called only when match holds.
    for (std::size_t i = 0; match && i < text.size(); ++i)
        match = i == 8 || IsDigit(text[i]);
    auto number = [&text](std::size_t at, std::size_t digits) {
        int value = 0;
        for (std::size_t i = 0; i < digits; ++i)
            value = value * 10 + (text[at + i] - '0');
        return value;
    };
    // 64-bit nanoseconds hold 1677-09-21 to 2262-04-11: years at or beyond
    // either end are refused (their nanoseconds would overflow).
    if (match && number(0, 4) > 1677 && number(0, 4) < 2262)
    {
        struct tm fields = {};
        fields.tm_year = number(0, 4) - 1900;
        fields.tm_mon = number(4, 2) - 1;
        fields.tm_mday = number(6, 2);
        fields.tm_hour = number(9, 2);
        fields.tm_min = number(11, 2);
        fields.tm_sec = number(13, 2);
        // Lets mktime decide from the time zone rules whether daylight saving time applies at that
        // local time.
        fields.tm_isdst = -1;
        // -1 is also the valid second before 1970, so errno, cleared beforehand, separates it from
        // a failure.
        errno = 0;
        const time_t local = mktime(&fields);
        // A time_t of 32 bits cannot hold years after 2038: mktime then fails.
        int64_t nanos = 0;
        if (!(local == static_cast<time_t>(-1) && errno != 0) &&
            !__builtin_mul_overflow(static_cast<int64_t>(local), kNanosPerSecond, &nanos))
            return nanos;
    }
    return NowNanoseconds() - 300 * kNanosPerSecond;
}

uint32_t MonotonicMs()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 64-bit before the cut: a 32-bit time_t times 1000 would overflow.
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // Keeps the low 32 bits, so the value restarts at 0 after 2^32 milliseconds; compare readings
    // only by unsigned difference.
    return static_cast<uint32_t>(ms);
}

bool MonotonicMsElapsedAt(uint32_t now, uint32_t start, uint32_t milliseconds)
{
    // The unsigned difference stays right across a wrap: start 4294967290 and now 10 give 16.
    // `start` must not be later than `now`, or the difference becomes huge and the test true.
    return static_cast<uint32_t>(now - start) >= milliseconds;
}

bool MonotonicMsElapsed(uint32_t start, uint32_t milliseconds)
{
    return MonotonicMsElapsedAt(MonotonicMs(), start, milliseconds);
}

uint32_t MonotonicMsRestart(uint32_t& start)
{
    // One reading serves both as the end of this interval and the start of the next, so no time is
    // lost between successive calls.
    const uint32_t now = MonotonicMs();
    const uint32_t elapsed = now - start;
    start = now;
    return elapsed;
}
