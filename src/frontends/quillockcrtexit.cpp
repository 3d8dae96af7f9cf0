/*
 * quillockcrtexit.cpp - the C-library front end's report at exit: the
 * statistics and the blocks still in use of each of its heaps, the leaks
 * among them, and the exit status of a process that leaks.
 *
 * A leak is a block in use that the program can no longer reach.  At exit
 * the C runtime still holds blocks of its own (stdio buffers, the C++
 * runtime's emergency pool, ...), which its data points to; so the blocks
 * reachable from the loaded modules' data (data and bss), directly or
 * through other reachable blocks, are not leaks.  Every aligned word is
 * taken for a pointer, one into a block's user data (not only to its
 * start) reaches it.  The exit path's stack holds only the runtime's
 * frames and is not looked at; other threads' stacks are not known.  The
 * blocks the dynamic loader allocated (the thread-local storage of each
 * thread, which the C library keeps with the stacks of finished threads to
 * use them again) are the runtime's and no leaks either.
 */
#include "zuinternal.h"
#include "frontends/quillockcrtwrappers.h"
#include "zuHeap/quillockops.h"
#include "zuHeap/quillocksvc.h"
#include "zuHeap/quillockreports.h"
#include "zuBig/zubigalloc.h"
#include "zuEnv/zuenv.h"
#include "zuLog/zulog.h"
#include "zuString/zustring.h"
#include "zusettings.h"

ZU_FILE_ID("quillockcrtexit.cpp");

namespace
{

/* Writable segments of the loaded modules that are scanned at most. */
constexpr size_t cRangesMax = 1024;
ZUOSRANGE        aCrtRanges[cRangesMax];

/* Reports the leaked block pIN to fd (-1: the log). */
void ReportLeak(const INFONODE *pIN, int fd)
{
    char   szText[QUILLOCK_CCH_LEAK];
    ZUSIZE cch = QuillockFormatLeak(szText, sizeof(szText), pIN);
    if (fd == -1)
        zuLogLong(hzuLogMod, szFileId, __LINE__, "_crt_exit", ZULOG_TYPE_QUILLOCK, "%s", szText);
    else
        zuOsWrite(fd, szText, cch);
}

/* Writes the text to fd (-1: the log) and to the standard error handle. */
void Tell(int fd, const char *pszText, ZUSIZE cch)
{
    if (fd == -1)
        zuLog(hzuLogMod, szFileId, __LINE__, "_crt_exit", ZULOG_TYPE_QUILLOCK, "%s", pszText);
    zuOsWrite(2, pszText, cch);
}

/* What the leak scan's sweep needs: the loader's module name (NULL: not
 * known, nothing is counted), where the leaks go and whether they do. */
struct LeakSweep
{
    const char *pszLoader;
    int         fd;
    ZUBOOL      fReport;
};

/* A block the scan did not reach is a leak unless the loader allocated
 * it; reported when asked for. */
ZUBOOL Unreached(const INFONODE *pIN, void *pvUser)
{
    const LeakSweep *pSweep = (const LeakSweep *)pvUser;
    if (!pSweep->pszLoader || zuWrapCallerTextNames(pIN->Alloc.pszFile, pSweep->pszLoader))
        return FALSE;
    if (pSweep->fReport)
        ReportLeak(pIN, pSweep->fd);
    return TRUE;
}

} /* namespace */

ZUSIZE zuCrtLeakScan(PQUILLOCK const *papCrtHeaps, size_t cHeaps, int fd, ZUBOOL fReport, uint64_t *pcbLeaked)
{
    /* The modules' data and the loader's name are learnt first: the
     * loader's lock is never taken while a heap's is held. */
    const char *pszLoader = zuOsLoaderName();
    size_t cRanges = zuOsWritableSegments(aCrtRanges, cRangesMax);
    if (cRanges > cRangesMax)
        cRanges = cRangesMax;

    static_assert(ZUWRAP_CHEAPS <= QUILLOCK_CSCAN_HEAPS, "the scan takes every heap of a front end");
    LeakSweep Sweep = { pszLoader, fd, fReport };
    return QuillockLeakScan(papCrtHeaps, cHeaps, aCrtRanges, cRanges, Unreached, &Sweep, pcbLeaked,
                            "_crt_exit", szFileId, __LINE__, "_crt_exit");
}

namespace
{

/* Checks the fences of every block in use of the heaps, as a free would:
 * damage the program did not free is found all the same. */
void CheckHeaps(PQUILLOCK const *papCrtHeaps, size_t cHeaps)
{
    for (size_t i = 0; i < cHeaps; i++)
        if (papCrtHeaps[i])
            QuillockHeapCheckInt(papCrtHeaps[i], szFileId, __LINE__, "_crt_exit");
}

/* Sends the line at exit that sums up the heaps in 64 bits (their own
 * counters are 32-bit and wrap past 4 GB): the blocks in use, their bytes
 * and the address space the heaps hold. */
void WriteTotals(PQUILLOCK const *papCrtHeaps, size_t cHeaps, int fd)
{
    uint64_t cBlocks = 0, cbInUse = 0, cbHeld = 0;
    ZUSIZE   cValid = 0;
    for (size_t i = 0; i < cHeaps; i++)
    {
        if (papCrtHeaps[i] && QuillockHeapTotals(papCrtHeaps[i], &cBlocks, &cbInUse, &cbHeld,
                                              "_crt_exit", szFileId, __LINE__, "_crt_exit"))
            cValid++;
    }
    char   szText[QUILLOCK_CCH_EXITTOTALS];
    ZUSIZE cch = QuillockFormatExitTotals(szText, sizeof(szText), cBlocks, cbInUse, cValid, cbHeld);
    if (fd == -1)
        zuLog(hzuLogMod, szFileId, __LINE__, "_crt_exit", ZULOG_TYPE_QUILLOCK, "%s", szText);
    else
        zuOsWrite(fd, szText, cch);
}

} /* namespace */

/* Called by the preload library at exit, after every destructor, with the
 * exit status: checks the fences of every block in use, writes the report
 * QUILLOCK_DUMP_AT_EXIT asks for and finds the leaks; returns the status to
 * end with, which is QUILLOCK_LEAK_EXIT_STATUS instead of 0 when the process
 * leaks. */
ZUWRAP_ENTRY int _crt_exit(int iStatus)
{
    if (__atomic_load_n(&uCrtState, __ATOMIC_ACQUIRE) != enmCrtReady)
        return iStatus;
    PQUILLOCK apCrtHeaps[ZUWRAP_CHEAPS];
    for (ZUSIZE i = 0; i < ZUWRAP_CHEAPS; i++)
        apCrtHeaps[i] = CRT.aHeaps[i];
    CheckHeaps(apCrtHeaps, ZUWRAP_CHEAPS);
    if (!fCfgDumpAtExit && !uCfgLeakExitStatus)
        return iStatus;

    int    fd = fCrtLogFile ? -1 : 2;
    ZUSIZE cbDump = fCfgDumpAtExit ? zuEnvGetSizeValue(zuSettingName(enmSetDumpAtExit), 0) : 0;
    if (fCfgDumpAtExit)
    {
        for (ZUSIZE i = 0; i < ZUWRAP_CHEAPS; i++)
        {
            if (!apCrtHeaps[i])
                continue;
            QuillockWriteStats(apCrtHeaps[i], fd, szFileId, __LINE__, "_crt_exit");
            QuillockWriteAllocatedEx(apCrtHeaps[i], fd, cbDump, FALSE, TRUE, szFileId, __LINE__, "_crt_exit");
        }
        WriteTotals(apCrtHeaps, ZUWRAP_CHEAPS, fd);
    }
    uint64_t cbLeaked = 0;
    ZUSIZE   cLeaked = zuCrtLeakScan(apCrtHeaps, ZUWRAP_CHEAPS, fd, TRUE, &cbLeaked);

    int  iResult = iStatus;
    char szText[QUILLOCK_CCH_LEAKSUMMARY];
    if (cLeaked && uCfgLeakExitStatus && iStatus == 0)
        iResult = uCfgLeakExitStatus > 255 ? 255 : (int)uCfgLeakExitStatus;
    if (cLeaked)
    {
        ZUSIZE cch = QuillockFormatLeakSummary(szText, sizeof(szText), cLeaked, cbLeaked, iResult != iStatus);
        Tell(fd, szText, cch);
    }
    return iResult;
}
