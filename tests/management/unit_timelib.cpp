// Time helpers: calendar conversion against known dates and the C library,
// range limits, date texts and zone offsets.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>

#include "timelib_private.h"

namespace {

// Checks the time helpers in three ways: against a table of known dates, against gmtime_r over a
// wide range and at the limits of a tm, and by round trips through fixed time zones. The
// conversion from seconds returns 0 on success; on -1 it must leave the output alone, which the
// tests detect by planting a year beforehand. The zone tests change TZ for the whole process, so
// each one selects its zone before it converts.
constexpr int64_t kLimit = 31622400;

TEST(Timelib, SecondsToCalendarKnownDates)
{
    // Weekdays count from 0 for Sunday and days of the year from 0, so February 29 is 31 + 28 =
    // 59. The row for -1 checks rounding down: it is the last second of the day before the epoch,
    // not a negative time on the first day.
    const struct {
        int64_t seconds;
        int year, month, day, hour, minute, second, weekday, yearDay;
    } cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4, 0},
        {951782400, 2000, 2, 29, 0, 0, 0, 2, 59},
        {951868800, 2000, 3, 1, 0, 0, 0, 3, 60},
        {-1, 1969, 12, 31, 23, 59, 59, 3, 364},
        {2147483647, 2038, 1, 19, 3, 14, 7, 2, 18},
        {4107456000, 2100, 2, 28, 0, 0, 0, 0, 58},   // 2100 is no leap year
        {4107542400, 2100, 3, 1, 0, 0, 0, 1, 59},
        {13574563200, 2400, 2, 29, 0, 0, 0, 2, 59},  // 2400 is one
        {-2203891200, 1900, 3, 1, 0, 0, 0, 4, 59},
        {978307199, 2000, 12, 31, 23, 59, 59, 0, 365},
    };
    for (const auto &c : cases) {
        tm out{};
        ASSERT_EQ(timelib_secs_to_tm(c.seconds, &out), 0) << c.seconds;
        // A tm counts years from 1900 and months from 0, while the table holds calendar values.
        EXPECT_EQ(out.tm_year + 1900, c.year) << c.seconds;
        EXPECT_EQ(out.tm_mon + 1, c.month) << c.seconds;
        EXPECT_EQ(out.tm_mday, c.day) << c.seconds;
        EXPECT_EQ(out.tm_hour, c.hour) << c.seconds;
        EXPECT_EQ(out.tm_min, c.minute) << c.seconds;
        EXPECT_EQ(out.tm_sec, c.second) << c.seconds;
        EXPECT_EQ(out.tm_wday, c.weekday) << c.seconds;
        EXPECT_EQ(out.tm_yday, c.yearDay) << c.seconds;
    }
}

void expectSameAsGmtime(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    tm expected{};
    tm out{};
    // A year the conversion would not produce by chance, so any write to the output on a refused
    // input shows up.
    out.tm_year = -7777;
    // The C library also decides whether a time is representable: where it returns null, the
    // helper must return -1.
    const bool libcOk = gmtime_r(&t, &expected) != nullptr;
    const int result = timelib_secs_to_tm(seconds, &out);
    if (!libcOk) {
        EXPECT_EQ(result, -1) << seconds;
        EXPECT_EQ(out.tm_year, -7777) << "out untouched for " << seconds;
        return;
    }
    ASSERT_EQ(result, 0) << seconds;
    EXPECT_EQ(out.tm_year, expected.tm_year) << seconds;
    EXPECT_EQ(out.tm_mon, expected.tm_mon) << seconds;
    EXPECT_EQ(out.tm_mday, expected.tm_mday) << seconds;
    EXPECT_EQ(out.tm_hour, expected.tm_hour) << seconds;
    EXPECT_EQ(out.tm_min, expected.tm_min) << seconds;
    EXPECT_EQ(out.tm_sec, expected.tm_sec) << seconds;
    EXPECT_EQ(out.tm_wday, expected.tm_wday) << seconds;
    EXPECT_EQ(out.tm_yday, expected.tm_yday) << seconds;
}

// The sweep covers about 2200 years on either side of 1970. Its step is 23345676 seconds, or 270
// days and 17676 seconds, so the time of day shifts from sample to sample as well as the date.
TEST(Timelib, SecondsToCalendarMatchesTheCLibraryOverTheRange)
{
    // A spread of times from far past to far future, including odd offsets.
    for (int64_t s = -70000000000LL; s <= 70000000000LL; s += 7777777 * 3 + 12345)
        expectSameAsGmtime(s);
    // Around the largest and smallest years a tm can hold.
    const int64_t lastSecond = 67768036191676799LL;   // end of year INT_MAX + 1900
    const int64_t firstSecond = -67768040609740800LL; // start of year INT_MIN + 1900
    // The values one second beyond each end must be refused, and those on the ends accepted.
    // firstSecond + 86399 is the last second of the first day.
    for (int64_t s : std::initializer_list<int64_t>{lastSecond - 86400, lastSecond, lastSecond + 1,
                                                     firstSecond - 1, firstSecond,
                                                     firstSecond + 86399})
        expectSameAsGmtime(s);
}

TEST(Timelib, OutOfRangeSecondsAreRefusedLeavingOutUntouched)
{
    // kLimit is 64 bits wide, so the products do not overflow. INT_MAX * kLimit is
    // 67908586878892800, which lies beyond 67768036191676799, the last second whose year still
    // fits.
    for (int64_t seconds : std::initializer_list<int64_t>{INT_MAX * kLimit + 1, INT_MIN * kLimit - 1,
                            // Inside the accepted span, but the year overflows an int.
                            INT_MAX * kLimit, INT_MIN * kLimit, 68000000000000000LL,
                            -68000000000000000LL}) {
        tm out{};
        out.tm_year = 4242;
        EXPECT_EQ(timelib_secs_to_tm(seconds, &out), -1) << seconds;
        EXPECT_EQ(out.tm_year, 4242) << seconds;
    }
}

TEST(Timelib, DateAndTimeTexts)
{
    tm t{};
    ASSERT_EQ(timelib_secs_to_tm(951868799, &t), 0); // 2000-02-29 23:59:59
    char buf[16];
    // Eight characters and the terminator need 9 bytes. A size of 8 is refused instead of cutting
    // the text, and the time text below follows the same rule.
    ASSERT_EQ(timelib_ts_to_date(&t, buf, 9), 0);
    EXPECT_STREQ(buf, "20000229");
    EXPECT_EQ(timelib_ts_to_date(&t, buf, 8), -1);
    ASSERT_EQ(timelib_ts_to_readable_time(&t, buf, 9), 0);
    EXPECT_STREQ(buf, "23:59:59");
    EXPECT_EQ(timelib_ts_to_readable_time(&t, buf, 8), -1);
}

class TimelibZone : public ::testing::Test {
protected:
    void useZone(const char *zone)
    {
        setenv("TZ", zone, 1);
        // Makes the C library read the changed TZ at once; not every conversion function is
        // required to do so by itself.
        tzset();
    }
};

TEST_F(TimelibZone, LocalConversionsUseTheCurrentOffset)
{
    useZone("UTC");
    tm t{};
    // Year 100 and month 2 stand for March 2000, the same moment as 951868800 in the table above.
    t.tm_year = 100;
    t.tm_mon = 2;
    t.tm_mday = 1;
    t.tm_isdst = 0;
    uint32_t seconds = 0;
    ASSERT_EQ(timelib_tm_to_ts(&t, &seconds), 0);
    EXPECT_EQ(seconds, 951868800u);
    EXPECT_EQ(timelib_gmt_to_local(1000), 1000u);

    useZone("QZT-2"); // two hours east of UTC
    // In a POSIX zone text the number is what must be added to local time to reach UTC, so -2 lies
    // east: 1000 + 7200 = 8200.
    EXPECT_EQ(timelib_gmt_to_local(1000), 8200u);
    EXPECT_EQ(timelib_local_to_gmt(8200), 1000u);
    useZone("QZT+3");
    // Three hours west of UTC, 0 - 10800 does not fit an unsigned value and becomes 4294956496.
    EXPECT_EQ(timelib_gmt_to_local(0), 0u - 10800u) << "32-bit wrap";

    tm out{};
    out.tm_year = INT_MAX;
    // INT_MAX months carry over into about 178 million further years on top of the largest
    // tm_year, so the conversion must report failure.
    out.tm_mon = INT_MAX; // beyond any time_t once normalised
    EXPECT_EQ(timelib_tm_to_ts(&out, &seconds), 1);
}

TEST(Timelib, TimeSince1970)
{
    // Taken first and in whole seconds, so the later readings cannot be smaller while the clock
    // runs forward. The upper bound leaves two seconds for a slow run.
    const time_t before = time(nullptr);
    const uint64_t usec = timelib_usecSince1970();
    const int64_t sec = timelib_secSince1970();
    const double dsec = timelib_dsecSince1970();
    EXPECT_GE(static_cast<int64_t>(usec / 1000000), static_cast<int64_t>(before));
    EXPECT_LE(static_cast<int64_t>(usec / 1000000), static_cast<int64_t>(before) + 2);
    // Read after usec, so it may already be in the next second but not in an earlier one.
    EXPECT_GE(sec, static_cast<int64_t>(usec / 1000000));
    EXPECT_NEAR(dsec, static_cast<double>(usec) / 1e6, 2.0);
}

} // namespace
