/*
 * zulogbuffer.cpp - the line slots shared by all threads and the output of
 * finished lines to the log file or the system log.
 *
 * The 64 KB region holds 128 slots of 512 bytes; the first 126 are handed
 * out, each claimed and released by an atomic operation on its own flag, so
 * that lines are formatted in parallel without a lock.  A claimed flag
 * holds the claiming thread's id, so that a forked child can tell the
 * forking thread's slots from those of threads it does not have.  Writes
 * to the log file are serialised by zumtxLogFile, one write call per line,
 * so lines of concurrent events never interleave.
 */
#include "zuinternal.h"
#include "zuLog/zulogint.h"
#include "zuMisc/zumisc.h"
#include "zuString/zustring.h"

ZU_FILE_ID("zulogbuffer.cpp");

static char                 achBuffers[ZULOG_SLOTS * ZULOG_CB_SLOT] __attribute__((aligned(64)));
static volatile ZUSIZE      afBufferInUse[ZULOG_SLOTS_HANDED_OUT];   /* 0 or a thread id */
/* The full length each zuLogFixPrintf1 text wanted, for its report. */
static ZUSIZE               acchWanted[ZULOG_SLOTS_HANDED_OUT];
static const int            aiDist[8] = { 0, 4, 2, 6, 1, 3, 5, 7 };

static ZUBOOL               fCfgLogToFile;      /* FALSE until start-up: the system log */
static char                 szLogFilename[260] = "./Zubase.log";
static int                  hLogFile = -1;
ZUMUTEX                     zumtxLogFile;

static_assert(sizeof(achBuffers) == 0x10000, "the slot region is 64 KB");

/* ---- Slots ------------------------------------------------------------------------ */

int zulogGetBuffer(void)
{
    const ZUSIZE uTid = zuOsThreadId();
    for (;;)
    {
        for (int j = 0; j < (int)ZU_ARRAY_SIZE(aiDist); j++)
            for (int i = aiDist[j]; i < ZULOG_SLOTS_HANDED_OUT; i += 8)
                if (zuAtomicSetEqual(&afBufferInUse[i], uTid, 0))
                    return i;
        zuOsYield();                    /* all taken: wait for one to free */
    }
}

void zulogFreeBuffer(int iBuffer)
{
    ZUBOOL fInRange = iBuffer >= 0 && iBuffer < ZULOG_SLOTS_HANDED_OUT;
    ZULOG_CHECK_TEXT(fInRange && afBufferInUse[iBuffer],
                     "iBuffer < ZUCENTRIES(afBufferInUse) && afBufferInUse[iBuffer]");
    if (fInRange)
        zuAtomicSet(&afBufferInUse[iBuffer], 0);
}

void zulogSlotsForkChild(ZUSIZE uForkTid)
{
    const ZUSIZE uTid = zuOsThreadId();
    for (int i = 0; i < ZULOG_SLOTS_HANDED_OUT; i++)
        if (afBufferInUse[i])
            zuAtomicSet(&afBufferInUse[i], afBufferInUse[i] == uForkTid ? uTid : 0);
}

char *zulogSlot(int iBuffer)
{
    return &achBuffers[(ZUSIZE)iBuffer * ZULOG_CB_SLOT];
}

void zulogSetWanted(int iBuffer, ZUSIZE cchWanted)
{
    acchWanted[iBuffer] = cchWanted;
}

ZUSIZE zulogGetWanted(int iBuffer)
{
    return acchWanted[iBuffer];
}

/* ---- Output ------------------------------------------------------------------------ */

int zulogOutputInit(ZUBOOL fToFile, const char *pszName)
{
    fCfgLogToFile = fToFile;
    if (pszName && zuStrSize(pszName) <= sizeof(szLogFilename) - 3)
        zuStrCpy(szLogFilename, pszName);
    if (!fToFile)
        return 0;

    /* The name, then the name with "-1" ... "-9" appended. */
    char *pchSuffix = zuStrEnd(szLogFilename);
    for (int i = 0; i <= 9 && hLogFile < 0; i++)
    {
        if (i)
        {
            pchSuffix[0] = '-';
            pchSuffix[1] = (char)('0' + i);
            pchSuffix[2] = '\0';
        }
        hLogFile = zuOsLogFileOpen(szLogFilename);
    }
    zuSemMutexCreate(&zumtxLogFile, FALSE);
    return hLogFile >= 0 ? 0 : -1;
}

void zulogBufferPut(ZUFLAGS fFlags, int iBuffer, ZUSIZE cchBuffer)
{
    if (!(fFlags & 0x01))
        return;

    char *pch = zulogSlot(iBuffer);
    for (int i = 0; i < 2 && cchBuffer && (pch[cchBuffer - 1] == '\r' || pch[cchBuffer - 1] == '\n'); i++)
        cchBuffer--;

    if (!fCfgLogToFile)
    {
        zuOsSysLogSend(pch, cchBuffer);
        return;
    }
    if (hLogFile < 0 || zuSemMutexLock(&zumtxLogFile))
        return;
    pch[cchBuffer] = '\r';
    pch[cchBuffer + 1] = '\n';
    zuOsWrite(hLogFile, pch, cchBuffer + 2);
    zuSemMutexUnLock(&zumtxLogFile);
}
