/*
 * zuostime.cpp - the local date and time.
 *
 * The clock is CLOCK_REALTIME, with its microseconds.  The local zone's
 * offset from UTC comes from a compiled zone file (TZif, versions 1 to 3),
 * read once with open/read into a static buffer by the first caller while
 * the others wait, so that no call ever allocates:
 * - TZ unset: /etc/localtime; TZ set but empty: UTC;
 * - otherwise TZ, without a leading ':', names the file: a path when it
 *   starts with '/', else a name under /usr/share/zoneinfo;
 * - when no such file can be read and TZ has no ':', TZ itself is taken as
 *   a POSIX zone string, if it states a fixed offset ("EST5", "<+0530>-5:30").
 * The offset at an instant is that of the last transition at or before it;
 * before the first transition the file's first type holds.  After the last
 * transition the file's closing zone string holds when it states a fixed
 * offset, else the last transition's type goes on (daylight-saving rules in
 * that string are not evaluated).  Leap-second tables are not applied.
 * Anything unreadable or malformed means UTC.
 */
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#include "zuinternal.h"

#define ZUZONE_FILE_MAX     0x10000u    /* larger than any zone file */
#define ZUZONE_PATH_MAX     512u

typedef struct _zuZone
{
    const uint8_t  *pbTimes;            /* transition times, big-endian      */
    const uint8_t  *pbTypeIdx;          /* a type index per transition       */
    const uint8_t  *pbTypes;            /* 6-byte records: offset, dst, name */
    uint32_t        cTimes;
    uint32_t        cTypes;             /* 0: iFixed holds at every instant  */
    uint32_t        cbTime;             /* 4 (version 1) or 8                */
    ZUBOOL          fFixedTail;         /* iFixed holds after the last one   */
    int32_t         iFixed;
} ZUZONE;

enum { ZUZONE_UNREAD = 0, ZUZONE_READING = 1, ZUZONE_READY = 2 };

static uint8_t            abZoneFile[ZUZONE_FILE_MAX];
static ZUZONE             zuZone;
static volatile uint32_t  enmZoneState;

static uint32_t zuZoneBE32(const uint8_t *pb)
{
    return (uint32_t)pb[0] << 24 | (uint32_t)pb[1] << 16 | (uint32_t)pb[2] << 8 | pb[3];
}

static int64_t zuZoneTimeAt(uint32_t i)
{
    const uint8_t *pb = zuZone.pbTimes + (size_t)i * zuZone.cbTime;
    if (zuZone.cbTime == 4)
        return (int32_t)zuZoneBE32(pb);
    return (int64_t)((uint64_t)zuZoneBE32(pb) << 32 | zuZoneBE32(pb + 4));
}

static int32_t zuZoneTypeOffset(uint32_t iType)
{
    return (int32_t)zuZoneBE32(zuZone.pbTypes + (size_t)iType * 6);
}

/* Reads the file into the buffer; its size, or 0 when unreadable or too large. */
static size_t zuZoneReadFile(const char *pszPath)
{
    int fd = open(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t cb = 0;
    for (;;)
    {
        ssize_t cbNow = read(fd, abZoneFile + cb, sizeof(abZoneFile) - cb);
        if (cbNow <= 0 || (cb += (size_t)cbNow) == sizeof(abZoneFile))
        {
            if (cbNow < 0 || cb == sizeof(abZoneFile))
                cb = 0;
            break;
        }
    }
    close(fd);
    return cb;
}

/* Parses a POSIX zone string that states a fixed offset ("UTC0", "EST5",
 * "<-03>3", "IST-5:30"), [psz, pszEnd); FALSE for anything else, daylight
 * saving rules included. */
static ZUBOOL zuZoneParseFixed(const char *psz, const char *pszEnd, int32_t *piOffset)
{
    const char *pszName = psz;
    if (psz < pszEnd && *psz == '<')
    {
        while (psz < pszEnd && *psz != '>')
            psz++;
        if (psz++ == pszEnd)
            return FALSE;
    }
    else
        while (psz < pszEnd && ((*psz | 0x20) >= 'a' && (*psz | 0x20) <= 'z'))
            psz++;
    if (psz == pszName || psz == pszEnd)
        return FALSE;
    int iSign = 1;
    if (*psz == '+' || *psz == '-')
        iSign = *psz++ == '-' ? -1 : 1;
    int32_t iSecs = 0;
    for (int iPart = 0, iScale = 3600; iPart < 3; iPart++, iScale /= 60)
    {
        if (psz == pszEnd || *psz < '0' || *psz > '9')
            return FALSE;
        int32_t iValue = 0;
        while (psz < pszEnd && *psz >= '0' && *psz <= '9' && iValue < 1000)
            iValue = iValue * 10 + (*psz++ - '0');
        iSecs += iValue * iScale;
        if (psz == pszEnd || *psz != ':')
            break;
        psz++;
    }
    if (psz != pszEnd || iSecs > 25 * 3600)
        return FALSE;
    *piOffset = -iSign * iSecs;                         /* POSIX counts west */
    return TRUE;
}

/* Parses a TZif file of cb bytes in the buffer into zuZone; FALSE when malformed. */
static ZUBOOL zuZoneParseFile(size_t cb)
{
    const uint8_t *pb = abZoneFile, *pbEnd = abZoneFile + cb;
    ZUBOOL fVersion2 = FALSE;
    for (int iPass = 0; iPass < 2; iPass++)
    {
        if (pbEnd - pb < 44 || zuZoneBE32(pb) != 0x545A6966u)     /* "TZif" */
            return FALSE;
        if (iPass == 0)
            fVersion2 = pb[4] >= '2';
        uint32_t acCounts[6];                           /* isut, isstd, leap, time, type, char */
        for (size_t i = 0; i < 6; i++)
            if ((acCounts[i] = zuZoneBE32(pb + 20 + 4 * i)) > ZUZONE_FILE_MAX)
                return FALSE;
        size_t cbTime = fVersion2 && iPass == 1 ? 8 : 4;
        pb += 44;
        size_t cbData = acCounts[3] * (cbTime + 1) + (size_t)acCounts[4] * 6 + acCounts[5]
                      + acCounts[2] * (cbTime + 4) + acCounts[1] + acCounts[0];
        if ((size_t)(pbEnd - pb) < cbData)
            return FALSE;
        if (iPass == 1 || !fVersion2)
        {
            if (!acCounts[4])
                return FALSE;
            zuZone.pbTimes = pb;
            zuZone.pbTypeIdx = pb + acCounts[3] * cbTime;
            zuZone.pbTypes = zuZone.pbTypeIdx + acCounts[3];
            zuZone.cTimes = acCounts[3];
            zuZone.cTypes = acCounts[4];
            zuZone.cbTime = (uint32_t)cbTime;
            for (uint32_t i = 0; i < zuZone.cTimes; i++)
                if (zuZone.pbTypeIdx[i] >= zuZone.cTypes)
                    return FALSE;
        }
        pb += cbData;
        if (!fVersion2)
            return TRUE;
    }
    /* The closing zone string: "\n" string "\n". */
    if (pb < pbEnd && *pb == '\n')
    {
        const uint8_t *pbTail = ++pb;
        while (pb < pbEnd && *pb != '\n')
            pb++;
        if (pb < pbEnd)
            zuZone.fFixedTail = zuZoneParseFixed((const char *)pbTail, (const char *)pb, &zuZone.iFixed);
    }
    return TRUE;
}

static void zuZoneLoad(void)
{
    const char *pszTz = zuOsEnvPeek("TZ");
    if (pszTz && !*pszTz)
        return;                                         /* UTC */
    const char *pszName = pszTz ? pszTz + (*pszTz == ':') : "/etc/localtime";
    char szPath[ZUZONE_PATH_MAX];
    static const char szZoneDir[] = "/usr/share/zoneinfo/";
    size_t cch = 0;
    if (*pszName != '/')
        for (; szZoneDir[cch]; cch++)
            szPath[cch] = szZoneDir[cch];
    for (const char *psz = pszName; *psz && cch < sizeof(szPath) - 1; psz++)
        szPath[cch++] = *psz;
    szPath[cch] = '\0';

    size_t cb = cch < sizeof(szPath) - 1 ? zuZoneReadFile(szPath) : 0;
    if (cb && zuZoneParseFile(cb))
        return;
    ZUZONE zoneUtc = {};
    zuZone = zoneUtc;
    if (pszTz && *pszTz != ':')
    {
        const char *pszEnd = pszTz;
        while (*pszEnd)
            pszEnd++;
        if (!zuZoneParseFixed(pszTz, pszEnd, &zuZone.iFixed))
            zuZone.iFixed = 0;
    }
}

/* The zone, read by the first caller; the others wait until it is ready. */
static void zuZoneEnsure(void)
{
    if (__atomic_load_n(&enmZoneState, __ATOMIC_ACQUIRE) == ZUZONE_READY)
        return;
    uint32_t enmOld = ZUZONE_UNREAD;
    if (__atomic_compare_exchange_n(&enmZoneState, &enmOld, ZUZONE_READING, false,
                                    __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE))
    {
        zuZoneLoad();
        __atomic_store_n(&enmZoneState, ZUZONE_READY, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&enmZoneState, __ATOMIC_ACQUIRE) != ZUZONE_READY)
        sched_yield();
}

/* Seconds to add to UTC for local time at the instant iSec. */
static int32_t zuZoneOffset(int64_t iSec)
{
    zuZoneEnsure();
    if (!zuZone.cTypes)
        return zuZone.iFixed;
    if (!zuZone.cTimes || iSec < zuZoneTimeAt(0))
        return zuZoneTypeOffset(0);
    if (zuZone.fFixedTail && iSec >= zuZoneTimeAt(zuZone.cTimes - 1))
        return zuZone.iFixed;
    uint32_t iLow = 0, iHigh = zuZone.cTimes;          /* time[iLow] <= iSec < time[iHigh] */
    while (iHigh - iLow > 1)
    {
        uint32_t iMid = iLow + (iHigh - iLow) / 2;
        if (zuZoneTimeAt(iMid) <= iSec)
            iLow = iMid;
        else
            iHigh = iMid;
    }
    return zuZoneTypeOffset(zuZone.pbTypeIdx[iLow]);
}

void zuOsLocalTimeOf(int64_t iSec, uint32_t uMicro, ZUOSDATETIME *pdt)
{
    int64_t iLocal = iSec + zuZoneOffset(iSec);
    int64_t iDays = (iLocal >= 0 ? iLocal : iLocal - 86399) / 86400;
    uint32_t uSecOfDay = (uint32_t)(iLocal - iDays * 86400);

    /* Civil date of a day count since 1970-01-01, in 400-year eras from 0000-03-01. */
    int64_t iFrom0 = iDays + 719468;
    int64_t iEra = (iFrom0 >= 0 ? iFrom0 : iFrom0 - 146096) / 146097;
    uint32_t uDayOfEra = (uint32_t)(iFrom0 - iEra * 146097);
    uint32_t uYearOfEra = (uDayOfEra - uDayOfEra / 1460 + uDayOfEra / 36524 - uDayOfEra / 146096) / 365;
    uint32_t uDayOfYear = uDayOfEra - (365 * uYearOfEra + uYearOfEra / 4 - uYearOfEra / 100);
    uint32_t uMonthFromMarch = (5 * uDayOfYear + 2) / 153;
    pdt->uDay = uDayOfYear - (153 * uMonthFromMarch + 2) / 5 + 1;
    pdt->uMonth = uMonthFromMarch < 10 ? uMonthFromMarch + 3 : uMonthFromMarch - 9;
    pdt->uYear = (uint32_t)(iEra * 400 + uYearOfEra + (pdt->uMonth <= 2));
    pdt->uHour = uSecOfDay / 3600;
    pdt->uMin = uSecOfDay / 60 % 60;
    pdt->uSec = uSecOfDay % 60;
    pdt->uMicro = uMicro;
}

ZUBOOL zuOsClockNow(int64_t *piSec, uint32_t *puMicro)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return FALSE;
    *piSec   = (int64_t)ts.tv_sec;
    *puMicro = (uint32_t)(ts.tv_nsec / 1000);
    return TRUE;
}

/* Each thread's last second and its local date and time: the heap stamps
 * every operation, most of them within the second before.  A signal
 * handler that interrupts an update (fBusy) works without the cache. */
typedef struct _zuOsClockCache
{
    int64_t      iSec;
    ZUOSDATETIME dt;
    uint32_t     fValid, fBusy;
} ZUOSCLOCKCACHE;
static __thread ZUOSCLOCKCACHE tlsClock __attribute__((tls_model("initial-exec")));

ZUBOOL zuOsLocalTime(ZUOSDATETIME *pdt)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return FALSE;
    uint32_t uMicro = (uint32_t)(ts.tv_nsec / 1000);
    if (tlsClock.fBusy)
    {
        zuOsLocalTimeOf((int64_t)ts.tv_sec, uMicro, pdt);
        return TRUE;
    }
    tlsClock.fBusy = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (!tlsClock.fValid || tlsClock.iSec != (int64_t)ts.tv_sec)
    {
        zuOsLocalTimeOf((int64_t)ts.tv_sec, 0, &tlsClock.dt);
        tlsClock.iSec = (int64_t)ts.tv_sec;
        tlsClock.fValid = 1;
    }
    *pdt = tlsClock.dt;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    tlsClock.fBusy = 0;
    pdt->uMicro = uMicro;
    return TRUE;
}
