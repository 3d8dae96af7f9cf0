// Time stamps: their arithmetic, and the local time against the C library's
// for the same instants, in the machine's zone and in others (each in a
// process of its own, since the zone is read once).
#include <gtest/gtest.h>
#include <time.h>
#include <string>
#include <tuple>
#include "zuMisc/zumisc.h"
#include "zutestproc.h"

namespace {

ZUTIME T(unsigned uYear, unsigned uMonth, unsigned uDay,
         unsigned uHour = 0, unsigned uMin = 0, unsigned uSec = 0, unsigned uMicro = 0)
{
    ZUTIME t = {};
    t.Year = uYear;
    t.Month = uMonth;
    t.Day = uDay;
    t.Hour = uHour;
    t.Min = uMin;
    t.Sec = uSec;
    t.Micro = uMicro;
    return t;
}

using Fields = std::tuple<unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned>;

Fields FieldsOf(const ZUTIME &t)
{
    return Fields(t.Year, t.Month, t.Day, t.Hour, t.Min, t.Sec, t.Micro);
}

Fields FieldsOf(const struct tm &tm, unsigned uMicro)
{
    return Fields(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, uMicro);
}

Fields FieldsOf(const ZUOSDATETIME &dt)
{
    return Fields(dt.uYear, dt.uMonth, dt.uDay, dt.uHour, dt.uMin, dt.uSec, dt.uMicro);
}

const long double ldDay = 86400.0L * 1000000;

} // namespace

TEST(TimeSub, BorrowsFieldByField)
{
    const struct { ZUTIME t1, t2, tDiff; } aCases[] =
    {
        // A day across the end of February, leap years and common ones.
        { T(2004, 3, 1), T(2004, 2, 29), T(0, 0, 1) },
        { T(2003, 3, 1), T(2003, 2, 28), T(0, 0, 1) },
        { T(2004, 2, 1), T(2004, 1, 31), T(0, 0, 1) },
        { T(2000, 3, 1), T(2000, 2, 28), T(0, 0, 2) },  // divisible by 400: leap
        { T(1900, 3, 1), T(1900, 2, 28), T(0, 0, 1) },  // divisible by 100: common
        // One microsecond that borrows through every field.
        { T(2005, 1, 1), T(2004, 12, 31, 23, 59, 59, 999999), T(0, 0, 0, 0, 0, 0, 1) },
        // Borrowing a month over the new year; the days of December are added.
        { T(2004, 1, 15, 12), T(2003, 11, 20, 13, 30), T(0, 1, 25, 22, 30) },
        { T(2004, 5, 6, 7, 8, 9, 123456), T(2001, 2, 3, 4, 5, 6, 100000), T(3, 3, 3, 3, 3, 3, 23456) },
    };
    for (const auto &c : aCases)
    {
        ZUTIME tDiff;
        EXPECT_EQ(zuTimeSub(&c.t1, &c.t2, &tDiff), &tDiff);
        EXPECT_EQ(FieldsOf(tDiff), FieldsOf(c.tDiff)) << "from " << testing::PrintToString(FieldsOf(c.t1));
    }

    // The result may overwrite either operand.
    ZUTIME t1 = T(2004, 3, 1), t2 = T(2004, 2, 29);
    zuTimeSub(&t1, &t2, &t1);
    EXPECT_EQ(FieldsOf(t1), FieldsOf(T(0, 0, 1)));
    t1 = T(2004, 3, 1);
    zuTimeSub(&t1, &t2, &t2);
    EXPECT_EQ(FieldsOf(t2), FieldsOf(T(0, 0, 1)));
}

TEST(TimeCompare, FirstDifferingFieldDecides)
{
    const struct { ZUTIME t1, t2; int iResult; } aCases[] =
    {
        { T(2004, 5, 6, 7, 8, 9, 780000), T(2004, 5, 6, 7, 8, 9, 123456), 656544 },
        { T(2004, 5, 6, 7, 8, 9, 123456), T(2004, 5, 6, 7, 8, 9, 780000), -656544 },
        { T(2004, 1, 1), T(2003, 12, 31, 23, 59, 59, 999999), 1 },
        { T(2004, 5, 6, 7, 8, 9), T(2004, 5, 6, 7, 8, 12), -3 },
        { T(2004, 5, 6, 7, 8, 9, 10), T(2004, 5, 6, 7, 8, 9, 10), 0 },
    };
    for (const auto &c : aCases)
        EXPECT_EQ(zuTimeCompare(&c.t1, &c.t2), c.iResult);
}

TEST(TimeToMicroLRD, CountsMicrosecondsSinceYearZero)
{
    ZUTIME t = T(2004, 3, 1);
    EXPECT_EQ(zuTimeToMicroLRD(&t), 732006 * ldDay);
    const struct { ZUTIME tLater, tEarlier; long double ldDiff; } aCases[] =
    {
        { T(2004, 3, 1), T(2004, 2, 28), 2 * ldDay },
        { T(2003, 3, 1), T(2003, 2, 28), ldDay },
        { T(2000, 1, 1), T(1999, 12, 31), ldDay },      // January of a leap year
        { T(2001, 1, 1), T(2000, 1, 1), 366 * ldDay },
        { T(1901, 1, 1), T(1900, 1, 1), 365 * ldDay },
        { T(2004, 5, 6, 7, 8, 9, 123456), T(2004, 5, 6), ((7 * 60 + 8) * 60 + 9) * 1000000.0L + 123456 },
    };
    for (const auto &c : aCases)
        EXPECT_EQ(zuTimeToMicroLRD(&c.tLater) - zuTimeToMicroLRD(&c.tEarlier), c.ldDiff)
            << testing::PrintToString(FieldsOf(c.tLater));
    // An unset stamp (month 0) counts as January of year 0, a leap year.
    t = T(0, 0, 0);
    EXPECT_EQ(zuTimeToMicroLRD(&t), -ldDay);
}

TEST(TimeCurrent, MatchesTheCLibrary)
{
    // Retried until both clock readings fall into the same second.
    for (int iTry = 0; iTry < 100; iTry++)
    {
        struct timespec tsBefore, tsAfter;
        ZUTIME t;
        clock_gettime(CLOCK_REALTIME, &tsBefore);
        ASSERT_EQ(zuTimeGetCurrent(&t), &t);
        clock_gettime(CLOCK_REALTIME, &tsAfter);
        if (tsBefore.tv_sec != tsAfter.tv_sec)
            continue;
        struct tm tm;
        ASSERT_NE(localtime_r(&tsBefore.tv_sec, &tm), nullptr);
        EXPECT_EQ(FieldsOf(t), FieldsOf(tm, t.Micro));
        EXPECT_GE(t.Micro, (unsigned)(tsBefore.tv_nsec / 1000));
        EXPECT_LE(t.Micro, (unsigned)(tsAfter.tv_nsec / 1000));
        return;
    }
    FAIL() << "no two clock readings in the same second";
}

TEST(TimeZone, MatchesTheCLibraryOverTheYears)
{
    auto check = [](int64_t iSec)
    {
        time_t tt = (time_t)iSec;
        struct tm tm;
        ZUOSDATETIME dt;
        zuOsLocalTimeOf(iSec, 0, &dt);
        ASSERT_NE(localtime_r(&tt, &tm), nullptr);
        ASSERT_EQ(FieldsOf(dt), FieldsOf(tm, 0)) << "at " << iSec << " with TZ=" << (getenv("TZ") ?: "(unset)");
    };
    // Weekly from 1970 to the end of 32-bit time, at odd hours ...
    for (int64_t iSec = 0; iSec < 2145916800; iSec += 7 * 86400 + 3601)
        ASSERT_NO_FATAL_FAILURE(check(iSec));
    // ... yearly before 1970 where time_t reaches that far ...
    if (sizeof(time_t) == 8)
    {
        for (int64_t iSec = -5364662400; iSec < 0; iSec += 365 * 86400 + 7200)
            ASSERT_NO_FATAL_FAILURE(check(iSec));
    }
    // ... and every hour of recent years, with the second before it, which
    // is where the offsets change.
    for (int64_t iSec = 1577836800; iSec < 1798761600; iSec += 3600)
    {
        ASSERT_NO_FATAL_FAILURE(check(iSec));
        ASSERT_NO_FATAL_FAILURE(check(iSec - 1));
    }
}

TEST(TimeZone, NamedZonesInChildProcesses)
{
    // Zone files by name, by path and with a colon; fixed POSIX strings
    // that name no file; an empty TZ (UTC).
    const struct { const char *pszTz, *pszFile; } aZones[] =
    {
        { "Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin" },
        { "America/New_York", "/usr/share/zoneinfo/America/New_York" },
        { "UTC", "/usr/share/zoneinfo/UTC" },
        { ":Australia/Lord_Howe", "/usr/share/zoneinfo/Australia/Lord_Howe" },
        { "/usr/share/zoneinfo/Asia/Kolkata", "/usr/share/zoneinfo/Asia/Kolkata" },
        { "EST5", nullptr },
        { "<+0530>-5:30", nullptr },
        { "", nullptr },
    };
    int cRun = 0;
    for (const auto &z : aZones)
    {
        if (z.pszFile && access(z.pszFile, R_OK) != 0)
            continue;
        cRun++;
        EXPECT_EQ(RunSelf("TimeCurrent.*:TimeZone.MatchesTheCLibraryOverTheYears", "TZ", z.pszTz), 0)
            << "TZ=" << z.pszTz;
    }
    if (!cRun)
        GTEST_SKIP() << "no zone files on this machine";
}
