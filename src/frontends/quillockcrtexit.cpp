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

/* A heap being scanned and the bounds its regions lie within. */
struct LeakHeap
{
    PQUILLOCK   pHeap;
    uintptr_t   uLow, uHigh;
};

/* The mark phase: the heaps and a stack of blocks whose data is still to
 * be scanned. */
struct LeakScan
{
    LeakHeap    aHeaps[ZUWRAP_CHEAPS];
    size_t      cHeaps;
    uintptr_t   uLow, uHigh;        /* every heap's regions lie within */
    PINFONODE  *papStack;
    size_t      cStack, cStackMax;
};

/* Marks the block whose user data holds the address u, if there is one not
 * marked yet, and puts it on the stack. */
void Reach(LeakScan *pScan, uintptr_t u)
{
    if (u < pScan->uLow || u >= pScan->uHigh)
        return;
    for (size_t i = 0; i < pScan->cHeaps; i++)
    {
        const LeakHeap *pLH = &pScan->aHeaps[i];
        if (u < pLH->uLow || u >= pLH->uHigh)
            continue;
        PINFONODE pIN = INFindContaining(&pLH->pHeap->pUsed, (const void *)u);
        if (!pIN)
            continue;
        if (pIN->fLeakMark || u - (uintptr_t)pIN->pvUser >= pIN->cbUser)
            return;
        pIN->fLeakMark = 1;
        if (pScan->cStack < pScan->cStackMax)
            pScan->papStack[pScan->cStack++] = pIN;
        return;
    }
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
                              pIN->pvUser, (void *)(uintptr_t)pIN->cbUser,
                              QuillockBlockAllocName(pIN),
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


/* Clears the marks of the blocks in use of pHeap; with pszLoader (the
 * loader's module name), counts (and with fReport reports) those that were
 * not marked first and not allocated by the loader. */
ZUSIZE SweepHeap(PQUILLOCK pHeap, const char *pszLoader, int fd, ZUBOOL fReport, uint64_t *pcbLeaked)
{
    ZUSIZE          cLeaked = 0;
    ZUAVLPVENUMDATA EnumData;
    for (PINFONODE pIN = (PINFONODE)zuAvlPVIntBeginEnumTree(&pHeap->pUsed, &EnumData, TRUE);
         pIN; pIN = (PINFONODE)zuAvlPVIntGetNextNode(&EnumData))
    {
        if (pszLoader && !pIN->fLeakMark && !zuWrapCallerTextNames(pIN->Alloc.pszFile, pszLoader))
        {
            cLeaked++;
            *pcbLeaked += pIN->cbUser;
            if (fReport)
                ReportLeak(pIN, fd);
        }
        pIN->fLeakMark = 0;
    }
    return cLeaked;
}

} /* namespace */

ZUSIZE zuCrtLeakScan(PQUILLOCK const *papHeaps, size_t cHeaps, int fd, ZUBOOL fReport, uint64_t *pcbLeaked)
{
    /* The modules' data and the loader's name are learnt first: the
     * loader's lock is never taken while a heap's is held. */
    const char *pszLoader = zuOsLoaderName();
    size_t cRanges = zuOsWritableSegments(aCrtRanges, cRangesMax);
    if (cRanges > cRangesMax)
        cRanges = cRangesMax;

    /* The heaps in ascending address order, each validated and locked. */
    LeakScan Scan;
    Scan.cHeaps = 0;
    Scan.uLow   = UINTPTR_MAX;
    Scan.uHigh  = 0;
    for (size_t i = 0; i < cHeaps && i < ZUWRAP_CHEAPS; i++)
    {
        if (!papHeaps[i])
            continue;
        size_t k = Scan.cHeaps++;
        for (; k && Scan.aHeaps[k - 1].pHeap > papHeaps[i]; k--)
            Scan.aHeaps[k] = Scan.aHeaps[k - 1];
        Scan.aHeaps[k].pHeap = papHeaps[i];
    }
    size_t cBlocks = 1, cValid = 0;
    for (size_t i = 0; i < Scan.cHeaps; i++)
    {
        LeakHeap *pLH = &Scan.aHeaps[i];
        if (!QuillockIsValidAnchor(pLH->pHeap, FALSE, "_crt_exit", szFileId, __LINE__, "_crt_exit"))
            continue;
        Scan.aHeaps[cValid] = *pLH;
        pLH = &Scan.aHeaps[cValid++];
        HeapBounds(pLH->pHeap, &pLH->uLow, &pLH->uHigh);
        if (pLH->uLow < Scan.uLow)
            Scan.uLow = pLH->uLow;
        if (pLH->uHigh > Scan.uHigh)
            Scan.uHigh = pLH->uHigh;
        cBlocks += pLH->pHeap->cCurAllocated;
    }
    Scan.cHeaps = cValid;

    size_t cbStack = (cBlocks * sizeof(PINFONODE) + ZUPAGESIZE - 1) & ~(size_t)(ZUPAGESIZE - 1);
    Scan.papStack  = cbStack <= UINT32_MAX ? (PINFONODE *)zuBigAlloc((ZUSIZE)cbStack, 0) : NULL;
    Scan.cStackMax = Scan.papStack ? cbStack / sizeof(PINFONODE) : 0;
    Scan.cStack    = 0;

    ZUSIZE cLeaked = 0;
    if (Scan.papStack)
    {
        for (size_t i = 0; i < Scan.cHeaps; i++)
            SweepHeap(Scan.aHeaps[i].pHeap, NULL, fd, FALSE, pcbLeaked);
        for (size_t i = 0; i < cRanges; i++)
            ScanRange(&Scan, aCrtRanges[i].pv, aCrtRanges[i].cb);
        while (Scan.cStack)
        {
            PINFONODE pIN = Scan.papStack[--Scan.cStack];
            ScanRange(&Scan, pIN->pvUser, pIN->cbUser);
        }
        for (size_t i = 0; i < Scan.cHeaps; i++)
            cLeaked += SweepHeap(Scan.aHeaps[i].pHeap, pszLoader, fd, fReport, pcbLeaked);
        zuBigFree(Scan.papStack);
    }
    for (size_t i = Scan.cHeaps; i--; )
        zuSemMutexUnLock(&Scan.aHeaps[i].pHeap->Lock);
    return cLeaked;
}

namespace
{

/* Checks the fences of every block in use of the heaps, as a free would:
 * damage the program did not free is found all the same. */
void CheckHeaps(PQUILLOCK const *papHeaps, size_t cHeaps)
{
    for (size_t i = 0; i < cHeaps; i++)
        if (papHeaps[i])
            QuillockHeapCheckInt(papHeaps[i], szFileId, __LINE__, "_crt_exit");
}

/* Sends the line at exit that sums up the heaps in 64 bits (their own
 * counters are 32-bit and wrap past 4 GB): the blocks in use, their bytes
 * and the address space the heaps hold. */
void WriteTotals(PQUILLOCK const *papHeaps, size_t cHeaps, int fd)
{
    uint64_t cBlocks = 0, cbInUse = 0, cbHeld = 0;
    ZUSIZE   cValid = 0;
    for (size_t i = 0; i < cHeaps; i++)
    {
        PQUILLOCK pHeap = papHeaps[i];
        if (!pHeap || !QuillockIsValidAnchor(pHeap, FALSE, "_crt_exit", szFileId, __LINE__, "_crt_exit"))
            continue;
        cValid++;
        ZUAVLPVENUMDATA EnumData;
        for (PINFONODE pIN = (PINFONODE)zuAvlPVIntBeginEnumTree(&pHeap->pUsed, &EnumData, TRUE);
             pIN; pIN = (PINFONODE)zuAvlPVIntGetNextNode(&EnumData))
        {
            cBlocks++;
            cbInUse += pIN->cbUser;
        }
        for (PBIGBLOCK pRegion = pHeap->pBigBlock; pRegion; pRegion = pRegion->pNext)
            cbHeld += pRegion->cb;
        zuSemMutexUnLock(&pHeap->Lock);
    }
    char   szText[256];
    ZUSIZE cch = zuStrNFormat(szText, sizeof(szText),
                              "Quillock: at exit %llu block%s of %llu bytes %s in use in %u heap%s, "
                              "which hold%s %llu bytes of address space.\r\n",
                              (unsigned long long)cBlocks, cBlocks == 1 ? "" : "s", (unsigned long long)cbInUse,
                              cBlocks == 1 ? "is" : "are", cValid, cValid == 1 ? "" : "s", cValid == 1 ? "s" : "",
                              (unsigned long long)cbHeld);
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
    PQUILLOCK apHeaps[ZUWRAP_CHEAPS];
    for (ZUSIZE i = 0; i < ZUWRAP_CHEAPS; i++)
        apHeaps[i] = CRT.aHeaps[i];
    CheckHeaps(apHeaps, ZUWRAP_CHEAPS);
    if (!fCfgDumpAtExit && !uCfgLeakExitStatus)
        return iStatus;

    int    fd = fCrtLogFile ? -1 : 2;
    ZUSIZE cbDump = fCfgDumpAtExit ? zuEnvGetSizeValue(zuSettingName(enmSetDumpAtExit), 0) : 0;
    if (fCfgDumpAtExit)
    {
        for (ZUSIZE i = 0; i < ZUWRAP_CHEAPS; i++)
        {
            if (!apHeaps[i])
                continue;
            QuillockWriteStats(apHeaps[i], fd, szFileId, __LINE__, "_crt_exit");
            QuillockWriteAllocatedEx(apHeaps[i], fd, cbDump, FALSE, TRUE, szFileId, __LINE__, "_crt_exit");
        }
        WriteTotals(apHeaps, ZUWRAP_CHEAPS, fd);
    }
    uint64_t cbLeaked = 0;
    ZUSIZE   cLeaked = zuCrtLeakScan(apHeaps, ZUWRAP_CHEAPS, fd, TRUE, &cbLeaked);

    int  iResult = iStatus;
    char szText[256];
    if (cLeaked && uCfgLeakExitStatus && iStatus == 0)
        iResult = uCfgLeakExitStatus > 255 ? 255 : (int)uCfgLeakExitStatus;
    if (cLeaked)
    {
        ZUSIZE cch = zuStrNFormat(szText, sizeof(szText),
                                  "Quillock: %u block%s of %llu bytes leaked at exit%s\r\n", cLeaked,
                                  cLeaked == 1 ? "" : "s", (unsigned long long)cbLeaked,
                                  iResult != iStatus ? " (exit status QUILLOCK_LEAK_EXIT_STATUS)." : ".");
        Tell(fd, szText, cch);
    }
    return iResult;
}
