// Time helpers. The calendar conversion counts from 2000-03-01 so that leap
// days fall at the end of each counted year.
#include "timelib_private.h"

#include <climits>
#include <sys/time.h>

namespace {

// Reads the wall clock, splits seconds since 1970 into calendar fields by arithmetic alone,
// formats such fields as text and shifts 32-bit timestamps by the local zone's offset. The split
// works in UTC and keeps no state, whereas mktime and localtime_r bring in the local zone. The
// clock readers start from one microsecond count and divide it.
constexpr int64_t kLeapEpoch = 951868800; // 2000-03-01 00:00:00 UTC
constexpr int64_t kDaysPer400Years = 365 * 400 + 97;
constexpr int64_t kDaysPer100Years = 365 * 100 + 24;
constexpr int64_t kDaysPer4Years = 365 * 4 + 1;
constexpr int64_t kSecondsLimit = 31622400; // a leap year's seconds

// Starting in March puts February last, so its 29 needs no leap test: in a common year the day
// count ends before reaching it.
constexpr int kDaysInMonthFromMarch[] = {31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 31, 29};

int formatTime(const tm *t, char *buf, unsigned int size, const char *format)
{
    return strftime(buf, size, format, t) == 0 ? -1 : 0;
}

long localOffsetNow()
{
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return local.tm_gmtoff;
}

} // namespace

extern "C" {

uint64_t timelib_usecSince1970(void)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000000ull + static_cast<uint64_t>(now.tv_usec);
}

int64_t timelib_secSince1970(void)
{
    return static_cast<int64_t>(timelib_usecSince1970() / 1000000ull);
}

// Nothing calls this yet.
double timelib_dsecSince1970(void)
{
    return static_cast<double>(timelib_usecSince1970()) / 1e6;
}

int timelib_secs_to_tm(int64_t seconds, struct tm *out)
{
    if (seconds < INT_MIN * kSecondsLimit || seconds > INT_MAX * kSecondsLimit)
        return -1;

    const int64_t secs = seconds - kLeapEpoch;
    int64_t days = secs / 86400;
    int64_t remsecs = secs % 86400;
    // Division truncates toward zero, so one second before the epoch gives day 0 and rest -1,
    // corrected here to day -1 and 86399.
    if (remsecs < 0) {
        remsecs += 86400;
        --days;
    }

    int64_t weekday = (3 + days) % 7;
    if (weekday < 0)
        weekday += 7;

    int64_t qcCycles = days / kDaysPer400Years;
    int64_t remdays = days % kDaysPer400Years;
    if (remdays < 0) {
        remdays += kDaysPer400Years;
        --qcCycles;
    }

    // The last day of a 400-year cycle, a 29 February, is day 146096, and 146096 / 36524 gives 4;
    // it belongs to the fourth century, index 3.
    int64_t cCycles = remdays / kDaysPer100Years;
    if (cCycles == 4)
        --cCycles;
    remdays -= cCycles * kDaysPer100Years;

    int64_t qCycles = remdays / kDaysPer4Years;
    if (qCycles == 25)
        --qCycles;
    remdays -= qCycles * kDaysPer4Years;

    int64_t remyears = remdays / 365;
    if (remyears == 4)
        --remyears;
    remdays -= remyears * 365;

    // The year from March 2000 has both cycle counts 0 and is leap; for March 2100 cCycles is 1
    // and qCycles 0, so it is not.
    const int64_t leap = (remyears == 0 && (qCycles != 0 || cCycles == 0)) ? 1 : 0;
    int64_t yday = remdays + 59 + leap;
    if (yday >= 365 + leap)
        yday -= 365 + leap;

    int64_t years = remyears + 4 * qCycles + 100 * cCycles + 400 * qcCycles;

    int months = 0;
    while (kDaysInMonthFromMarch[months] <= remdays) {
        remdays -= kDaysInMonthFromMarch[months];
        ++months;
    }
    // January and February are months 10 and 11 here and belong to the next calendar year: 10
    // becomes -2, and tm_mon 0.
    if (months >= 10) {
        months -= 12;
        ++years;
    }

    // The accepted range reaches years whose tm_year would not fit an int.
    if (years + 100 > INT_MAX || years + 100 < INT_MIN)
        return -1;

    out->tm_year = static_cast<int>(years + 100);
    out->tm_mon = months + 2;
    out->tm_mday = static_cast<int>(remdays + 1);
    out->tm_wday = static_cast<int>(weekday);
    out->tm_yday = static_cast<int>(yday);
    out->tm_hour = static_cast<int>(remsecs / 3600);
    out->tm_min = static_cast<int>(remsecs / 60 % 60);
    out->tm_sec = static_cast<int>(remsecs % 60);
    return 0;
}

int timelib_ts_to_date(const struct tm *t, char *buf, unsigned int size)
{
    return formatTime(t, buf, size, "%Y%m%d");
}

int timelib_ts_to_readable_time(const struct tm *t, char *buf, unsigned int size)
{
    return formatTime(t, buf, size, "%T");
}

// mktime reads the fields as local time and normalises them in place; a result of -1 counts as
// failure and leaves *seconds alone.
int timelib_tm_to_ts(struct tm *t, uint32_t *seconds)
{
    const time_t result = mktime(t);
    if (result == static_cast<time_t>(-1))
        return 1;
    *seconds = static_cast<uint32_t>(result);
    return 0;
}

uint32_t timelib_gmt_to_local(uint32_t seconds)
{
    // A negative offset works through unsigned wraparound: 7200 with an offset of -3600 gives
    // 3600.
    return seconds + static_cast<uint32_t>(localOffsetNow());
}

// Nothing calls this yet.
uint32_t timelib_local_to_gmt(uint32_t seconds)
{
    return seconds - static_cast<uint32_t>(localOffsetNow());
}

} // extern "C"
