/*
 * zutime.cpp - the packed local time stamp and its arithmetic.
 */
#include "zumisc.h"
#include "zuLog/zulog.h"

ZU_FILE_ID("zutime.cpp");

/* Days before month 1..12 in a common year. */
static const int32_t aDaysIntoYear[12] =
    { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334 };
/* Lengths of December, January, ..., November in a common year: entry
 * m - 1 is the length of the month before month m. */
static const int32_t aDaysInMonthStartingDescember[12] =
    { 31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30 };

static bool zuTimeIsLeapYear(uint32_t uYear)
{
    return (uYear % 4 == 0 && uYear % 100 != 0) || uYear % 400 == 0;
}

/* Index of a month into the day tables; a month outside 1..12 (an unset or
 * damaged stamp) counts as the nearest valid one. */
static uint32_t zuTimeMonthIndex(uint32_t uMonth)
{
    return uMonth < 1 ? 0 : uMonth > 12 ? 11 : uMonth - 1;
}

PZUTIME zuTimeGetCurrent(PZUTIME pTime)
{
    zuLogEntry(hzuLogMod, szFileId, __LINE__, szZubaseFunctionName, "PZUTIME pTime", TRUE, pTime);
    if (!zuTimeGetCurrentUntraced(pTime))
    {
        zuLogExit(hzuLogMod, szFileId, __LINE__, szZubaseFunctionName, "PZUTIME", (PZUTIME)NULL);
        return NULL;
    }
    return pTime;
}

/* The packed stamp of a date and time. */
static void zuTimePack(const ZUOSDATETIME *pdt, PZUTIME pTime)
{
    pTime->Year = pdt->uYear;
    pTime->Month = pdt->uMonth;
    pTime->Day = pdt->uDay;
    pTime->Hour = pdt->uHour;
    pTime->Min = pdt->uMin;
    pTime->Sec = pdt->uSec;
    pTime->Micro = pdt->uMicro;
}

/* Each thread's last second, packed (Micro 0): the heap stamps every
 * operation, most of them within the second before.  A signal handler that
 * interrupts an update (fBusy) works without it. */
typedef struct _zuTimeSecond
{
    int64_t  iSec;
    ZUTIME   Time;
    uint32_t fValid, fBusy;
} ZUTIMESECOND;
static __thread ZUTIMESECOND tlsSecond __attribute__((tls_model("initial-exec")));

PZUTIME zuTimeGetCurrentUntraced(PZUTIME pTime)
{
    int64_t  iSec;
    uint32_t uMicro;
    if (!zuOsClockNow(&iSec, &uMicro))
        return NULL;
    ZUOSDATETIME dt;
    if (tlsSecond.fBusy)
    {
        zuOsLocalTimeOf(iSec, uMicro, &dt);
        zuTimePack(&dt, pTime);
        return pTime;
    }
    tlsSecond.fBusy = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (!tlsSecond.fValid || tlsSecond.iSec != iSec)
    {
        zuOsLocalTimeOf(iSec, 0, &dt);
        zuTimePack(&dt, &tlsSecond.Time);
        tlsSecond.iSec   = iSec;
        tlsSecond.fValid = 1;
    }
    *pTime = tlsSecond.Time;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    tlsSecond.fBusy = 0;
    pTime->Micro = uMicro;
    return pTime;
}

int zuTimeCompare(PCZUTIME pTime1, PCZUTIME pTime2)
{
    const int aiDiff[] =
    {
        (int)pTime1->Year  - (int)pTime2->Year,
        (int)pTime1->Month - (int)pTime2->Month,
        (int)pTime1->Day   - (int)pTime2->Day,
        (int)pTime1->Hour  - (int)pTime2->Hour,
        (int)pTime1->Min   - (int)pTime2->Min,
        (int)pTime1->Sec   - (int)pTime2->Sec,
        (int)pTime1->Micro - (int)pTime2->Micro,
    };
    for (int iDiff : aiDiff)
        if (iDiff)
            return iDiff;
    return 0;
}

PZUTIME zuTimeSub(PCZUTIME pTime1, PCZUTIME pTime2, PZUTIME pTime)
{
    int iBorrow = 0;
    /* One field's difference less the borrow, brought into [0, iModulus). */
    auto fieldSub = [&iBorrow](int iValue1, int iValue2, int iModulus)
    {
        int iDiff = iValue1 - iValue2 - iBorrow;
        iBorrow = iDiff < 0;
        return iBorrow ? iDiff + iModulus : iDiff;
    };
    uint32_t iPrevMonth = zuTimeMonthIndex(pTime1->Month);
    int cDaysPrevMonth = aDaysInMonthStartingDescember[iPrevMonth]
                       + (iPrevMonth == 2 && zuTimeIsLeapYear(pTime1->Year));

    /* Every difference is computed before the first store: pTime may be
     * pTime1 or pTime2. */
    int iMicro = fieldSub(pTime1->Micro, pTime2->Micro, 1000000);
    int iSec   = fieldSub(pTime1->Sec,   pTime2->Sec,   60);
    int iMin   = fieldSub(pTime1->Min,   pTime2->Min,   60);
    int iHour  = fieldSub(pTime1->Hour,  pTime2->Hour,  24);
    int iDay   = fieldSub(pTime1->Day,   pTime2->Day,   cDaysPrevMonth);
    int iMonth = fieldSub(pTime1->Month, pTime2->Month, 12);
    int iYear  = (int)pTime1->Year - (int)pTime2->Year - iBorrow;
    pTime->Micro = (uint32_t)iMicro;
    pTime->Sec   = (uint32_t)iSec;
    pTime->Min   = (uint32_t)iMin;
    pTime->Hour  = (uint32_t)iHour;
    pTime->Day   = (uint32_t)iDay;
    pTime->Month = (uint32_t)iMonth;
    pTime->Year  = (uint32_t)iYear;
    return pTime;
}

long double zuTimeToMicroLRD(PCZUTIME pTime)
{
    int64_t iYear = (int64_t)pTime->Year;
    int64_t cDays = 365 * iYear + iYear / 4 - iYear / 100 + iYear / 400
                  + aDaysIntoYear[zuTimeMonthIndex(pTime->Month)] + (int64_t)pTime->Day;
    if (zuTimeIsLeapYear((uint32_t)iYear) && pTime->Month <= 2)
        cDays--;                                        /* year 0, all zero: -1 */
    int64_t cSecsOfDay = ((int64_t)pTime->Hour * 60 + (int64_t)pTime->Min) * 60 + (int64_t)pTime->Sec;
    return (long double)((cDays * 86400 + cSecsOfDay) * 1000000 + (int64_t)pTime->Micro);
}
