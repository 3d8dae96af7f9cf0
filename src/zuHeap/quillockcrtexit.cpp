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
 * frames and is not looked at; other threads' stacks are not known.
 */
#include "zuinternal.h"
#include "zuHeap/quillockcrtwrappers.h"
#include "zuHeap/quillockops.h"
#include "zuHeap/zubigalloc.h"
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

/* The mark phase: the heap's address bounds and a stack of blocks whose
 * data is still to be scanned. */
struct LeakScan
{
    PQUILLOCK   pHeap;
    uintptr_t   uLow, uHigh;        /* the heap's regions lie within */
    PINFONODE  *papStack;
    size_t      cStack, cStackMax;
};

/* Marks the block whose user data holds the address u, if there is one not
 * marked yet, and puts it on the stack. */
void Reach(LeakScan *pScan, uintptr_t u)
{
    if (u < pScan->uLow || u >= pScan->uHigh)
        return;
    PINFONODE pIN = INFindContaining(&pScan->pHeap->pUsed, (const void *)u);
    if (!pIN || pIN->fLeakMark || u - (uintptr_t)pIN->pvUser >= pIN->cbUser)
        return;
    pIN->fLeakMark = 1;
    if (pScan->cStack < pScan->cStackMax)
        pScan->papStack[pScan->cStack++] = pIN;
}

/* Takes every aligned word of [pv, pv + cb) for a pointer. */
void ScanRange(LeakScan *pScan, const void *pv, size_t cb)
{
    uintptr_t u    = ((uintptr_t)pv + sizeof(uintptr_t) - 1) & ~(uintptr_t)(sizeof(uintptr_t) - 1);
    uintptr_t uEnd = (uintptr_t)pv + cb;
    for (; u + sizeof(uintptr_t) <= uEnd; u += sizeof(uintptr_t))
        Reach(pScan, *(const volatile uintptr_t *)u);
}

/* The lowest and the highest address of the heap's regions. */
void HeapBounds(PQUILLOCK pHeap, uintptr_t *puLow, uintptr_t *puHigh)
{
    *puLow = UINTPTR_MAX;
    *puHigh = 0;
    for (PBIGBLOCK pRegion = pHeap->pBigBlock; pRegion; pRegion = pRegion->pNext)
    {
        uintptr_t uStart = (uintptr_t)pRegion->pv;
        if (uStart < *puLow)
            *puLow = uStart;
        if (uStart + pRegion->cb > *puHigh)
            *puHigh = uStart + pRegion->cb;
    }
}

/* Reports the leaked block pIN to fd (-1: the log). */
void ReportLeak(const INFONODE *pIN, int fd)
{
    char szAlloc[QUILLOCK_CCH_LOCTIME], szReAlloc[QUILLOCK_CCH_LOCTIME];
    MakeHistoryStr(pIN, szAlloc, szReAlloc);
    char   szText[128 + 2 * QUILLOCK_CCH_LOCTIME];
    ZUSIZE cch = zuStrNFormat(szText, sizeof(szText),
                              "Leaked block: pvUser=%p cbUser=%p allocated by %s\r\n%s\r\n%s%s",
                              pIN->pvUser, (void *)(uintptr_t)pIN->cbUser, QuillockFamilyAllocName(pIN->enmFamily),
                              szAlloc, szReAlloc, szReAlloc[0] ? "\r\n" : "");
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

} /* namespace */

ZUSIZE zuCrtLeakScan(PQUILLOCK pHeap, int fd, ZUBOOL fReport, ZUSIZE *pcbLeaked)
{
    /* The modules' data is listed first: the loader's lock is never taken
     * while the heap's is held. */
    size_t cRanges = zuOsWritableSegments(aCrtRanges, cRangesMax);
    if (cRanges > cRangesMax)
        cRanges = cRangesMax;
    if (!QuillockIsValidAnchor(pHeap, FALSE, "_crt_exit", szFileId, __LINE__, "_crt_exit"))
        return 0;

    LeakScan Scan = { pHeap, 0, 0, NULL, 0, 0 };
    HeapBounds(pHeap, &Scan.uLow, &Scan.uHigh);
    size_t cbStack = (((size_t)pHeap->cCurAllocated + 1) * sizeof(PINFONODE) + ZUPAGESIZE - 1) & ~(size_t)(ZUPAGESIZE - 1);
    Scan.papStack  = cbStack <= UINT32_MAX ? (PINFONODE *)zuBigAlloc((ZUSIZE)cbStack, 0) : NULL;
    Scan.cStackMax = Scan.papStack ? cbStack / sizeof(PINFONODE) : 0;

    ZUSIZE          cLeaked = 0;
    ZUAVLPVENUMDATA EnumData;
    if (Scan.papStack)
    {
        for (PINFONODE pIN = (PINFONODE)zuAvlPVIntBeginEnumTree(&pHeap->pUsed, &EnumData, TRUE);
             pIN; pIN = (PINFONODE)zuAvlPVIntGetNextNode(&EnumData))
            pIN->fLeakMark = 0;
        for (size_t i = 0; i < cRanges; i++)
            ScanRange(&Scan, aCrtRanges[i].pv, aCrtRanges[i].cb);
        while (Scan.cStack)
        {
            PINFONODE pIN = Scan.papStack[--Scan.cStack];
            ScanRange(&Scan, pIN->pvUser, pIN->cbUser);
        }
        for (PINFONODE pIN = (PINFONODE)zuAvlPVIntBeginEnumTree(&pHeap->pUsed, &EnumData, TRUE);
             pIN; pIN = (PINFONODE)zuAvlPVIntGetNextNode(&EnumData))
        {
            if (!pIN->fLeakMark)
            {
                cLeaked++;
                *pcbLeaked += pIN->cbUser;
                if (fReport)
                    ReportLeak(pIN, fd);
            }
            pIN->fLeakMark = 0;
        }
        zuBigFree(Scan.papStack);
    }
    zuSemMutexUnLock(&pHeap->Lock);
    return cLeaked;
}

/* Called by the preload library at exit, after every destructor, with the
 * exit status: writes the report QUILLOCK_DUMP_AT_EXIT asks for and finds
 * the leaks; returns the status to end with, which is QUILLOCK_LEAK_EXIT_STATUS
 * instead of 0 when the process leaks. */
ZUWRAP_ENTRY int _crt_exit(int iStatus)
{
    if (uCrtState != enmCrtReady || (!fCfgDumpAtExit && !uCfgLeakExitStatus))
        return iStatus;
    int    fd = fCrtLogFile ? -1 : 2;
    ZUSIZE cbDump = fCfgDumpAtExit ? zuEnvGetSizeValue(zuSettingName(enmSetDumpAtExit), 0) : 0;
    ZUSIZE cLeaked = 0, cbLeaked = 0;
    for (ZUSIZE i = 0; i < ZUWRAP_CHEAPS; i++)
    {
        PQUILLOCK pHeap = CRT.aHeaps[i];
        if (!pHeap)
            continue;
        if (fCfgDumpAtExit)
        {
            QuillockWriteStats(pHeap, fd, szFileId, __LINE__, "_crt_exit");
            QuillockWriteAllocated(pHeap, fd, cbDump, FALSE, szFileId, __LINE__, "_crt_exit");
        }
        cLeaked += zuCrtLeakScan(pHeap, fd, TRUE, &cbLeaked);
    }

    int  iResult = iStatus;
    char szText[256];
    if (cLeaked && uCfgLeakExitStatus && iStatus == 0)
        iResult = uCfgLeakExitStatus > 255 ? 255 : (int)uCfgLeakExitStatus;
    if (cLeaked)
    {
        ZUSIZE cch = zuStrNFormat(szText, sizeof(szText),
                                  "Quillock: %u block%s of %u bytes leaked at exit%s\r\n", cLeaked,
                                  cLeaked == 1 ? "" : "s", cbLeaked,
                                  iResult != iStatus ? " (exit status QUILLOCK_LEAK_EXIT_STATUS)." : ".");
        Tell(fd, szText, cch);
    }
    return iResult;
}
