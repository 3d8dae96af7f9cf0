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

/* Writes a report at exit to fd (-1: the log). */
void WriteReport(int fd, const char *pszText, ZUSIZE cch)
{
    if (fd == -1)
        zuLogLong(hzuLogMod, szFileId, __LINE__, "_crt_exit", ZULOG_TYPE_QUILLOCK, "%s", pszText);
    else
        zuOsWrite(fd, pszText, cch);
}

/* Reports the leaked block pIN to fd (-1: the log). */
void ReportLeak(const INFONODE *pIN, int fd)
{
    char   szText[QUILLOCK_CCH_LEAK];
    ZUSIZE cch = QuillockFormatLeak(szText, sizeof(szText), pIN);
    WriteReport(fd, szText, cch);
}

/* Writes the text to fd (-1: the log) and to the standard error handle. */
void Tell(int fd, const char *pszText, ZUSIZE cch)
{
    if (fd == -1)
        zuLog(hzuLogMod, szFileId, __LINE__, "_crt_exit", ZULOG_TYPE_QUILLOCK, "%s", pszText);
    zuOsWrite(2, pszText, cch);
}

/* ---- Leaks grouped by allocation stack ------------------------------------------------
 * The leaks of one allocation stack (with QUILLOCK_STACK_DEPTH 0: of one
 * call site) make one group, reported once, the largest first.  The groups
 * live in a page block of their own, sorted without the C heap. */

struct LeakGroup
{
    uint32_t    idStack;            /* the allocation stack; 0: none, pszSite is the key */
    ZUSIZE      cBlocks;
    const char *pszSite;            /* the allocation's call-site text (a heap's interned copy) */
    uint64_t    cb;
    ZUBOOL      fSuppressed;        /* a "leak:" suppression matches */
};

/* The key order: by stack, then by call site. */
int CompareKey(const LeakGroup &G1, const LeakGroup &G2)
{
    if (G1.idStack != G2.idStack)
        return G1.idStack < G2.idStack ? -1 : 1;
    if (G1.idStack)
        return 0;
    return zuStrCmp(G1.pszSite ? G1.pszSite : "", G2.pszSite ? G2.pszSite : "");
}

/* The report order: the most bytes first, then the most blocks, then by key. */
int CompareSize(const LeakGroup &G1, const LeakGroup &G2)
{
    if (G1.cb != G2.cb)
        return G1.cb > G2.cb ? -1 : 1;
    if (G1.cBlocks != G2.cBlocks)
        return G1.cBlocks > G2.cBlocks ? -1 : 1;
    return CompareKey(G1, G2);
}

/* Sorts c groups in place (heap sort: no memory, n log n). */
void SortGroups(LeakGroup *pa, size_t c, int (*pfnCompare)(const LeakGroup &, const LeakGroup &))
{
    auto Sift = [&](size_t i, size_t cHeap)
    {
        for (size_t iChild; (iChild = 2 * i + 1) < cHeap; i = iChild)
        {
            if (iChild + 1 < cHeap && pfnCompare(pa[iChild], pa[iChild + 1]) < 0)
                iChild++;
            if (pfnCompare(pa[i], pa[iChild]) >= 0)
                return;
            LeakGroup Swap = pa[i];
            pa[i] = pa[iChild];
            pa[iChild] = Swap;
        }
    };
    for (size_t i = c / 2; i--;)
        Sift(i, c);
    for (size_t cHeap = c; cHeap > 1; cHeap--)
    {
        LeakGroup Swap = pa[0];
        pa[0] = pa[cHeap - 1];
        pa[cHeap - 1] = Swap;
        Sift(0, cHeap - 1);
    }
}

struct LeakGroups
{
    LeakGroup  *pa;
    size_t      c, cMax;
    size_t      cbMap;

    /* Room for cMax leaks, one group each at first. */
    void Init(size_t cLeaksMax)
    {
        cbMap = (cLeaksMax * sizeof(LeakGroup) + ZUPAGESIZE - 1) & ~(size_t)(ZUPAGESIZE - 1);
        pa    = cbMap <= UINT32_MAX ? (LeakGroup *)zuBigAlloc((ZUSIZE)cbMap, 0) : NULL;
        cMax  = pa ? cbMap / sizeof(LeakGroup) : 0;
        c     = 0;
    }
    void Done()
    {
        if (pa)
            zuBigFree(pa);
    }
    /* Counts the leak pIN in a group of its own (merged later); a leak
     * beyond the room stays in no group. */
    void Add(const INFONODE *pIN)
    {
        if (c >= cMax)
            return;
        uint32_t aidStacks[enmSumStackCount] = {};
        QuillockHistoryStacks(pIN, aidStacks);
        pa[c++] = { aidStacks[enmSumStackAlloc], 1, pIN->Alloc.pszFile, pIN->cbUser, FALSE };
    }
    /* Sorts by key and merges the leaks of one key; then asks the
     * suppressions about each group (no heap lock is held). */
    void Merge()
    {
        SortGroups(pa, c, CompareKey);
        size_t cMerged = 0;
        for (size_t i = 0; i < c; i++)
        {
            if (cMerged && !CompareKey(pa[cMerged - 1], pa[i]))
            {
                pa[cMerged - 1].cb += pa[i].cb;
                pa[cMerged - 1].cBlocks += pa[i].cBlocks;
            }
            else
                pa[cMerged++] = pa[i];
        }
        c = cMerged;
        for (size_t i = 0; i < c; i++)
            pa[i].fSuppressed = zuCrtLeakSuppressed(pa[i].idStack, pa[i].pszSite, pa[i].cBlocks);
    }
    /* TRUE when the leak pIN belongs to a suppressed group (binary search:
     * the groups are in key order until Report). */
    ZUBOOL Suppressed(const INFONODE *pIN) const
    {
        uint32_t aidStacks[enmSumStackCount] = {};
        QuillockHistoryStacks(pIN, aidStacks);
        const LeakGroup Key = { aidStacks[enmSumStackAlloc], 0, pIN->Alloc.pszFile, 0, FALSE };
        size_t iLow = 0, iHigh = c;
        while (iLow < iHigh)
        {
            size_t i = iLow + (iHigh - iLow) / 2;
            int    iCompare = CompareKey(pa[i], Key);
            if (!iCompare)
                return pa[i].fSuppressed;
            if (iCompare < 0)
                iLow = i + 1;
            else
                iHigh = i;
        }
        return FALSE;
    }
    /* Reports every group that is not suppressed to fd (-1: the log), the
 * largest first. */
    void Report(int fd);
};

/* What the leak scan's sweep needs: the loader's module name (NULL: not
 * known, nothing is counted), where the leaks go and whether they do, and
 * the groups: collected (fCollect), or asked which leaks are suppressed. */
struct LeakSweep
{
    const char *pszLoader;
    int         fd;
    ZUBOOL      fReport;
    ZUBOOL      fCollect;
    LeakGroups *pGroups;
};

/* A block the scan did not reach is a leak unless the loader allocated
 * it or a suppression says so; reported when asked for. */
ZUBOOL Unreached(const INFONODE *pIN, void *pvUser)
{
    const LeakSweep *pSweep = (const LeakSweep *)pvUser;
    if (!pSweep->pszLoader || zuWrapCallerTextNames(pIN->Alloc.pszFile, pSweep->pszLoader))
        return FALSE;
    if (pSweep->fCollect)
    {
        pSweep->pGroups->Add(pIN);
        return TRUE;
    }
    if (pSweep->pGroups->Suppressed(pIN))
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
    /* The first scan gathers the groups, which are then merged and put to
     * the suppressions outside the heaps' locks; the second reports the
     * leaks that are not suppressed, then the groups. */
    LeakGroups Groups;
    Groups.Init(QuillockBlocksInUse() + 64);
    LeakSweep Sweep = { pszLoader, fd, FALSE, TRUE, &Groups };
    uint64_t  cbGathered = 0;
    QuillockLeakScan(papCrtHeaps, cHeaps, aCrtRanges, cRanges, Unreached, &Sweep, &cbGathered,
                     "_crt_exit", szFileId, __LINE__, "_crt_exit");
    Groups.Merge();
    Sweep.fReport  = fReport;
    Sweep.fCollect = FALSE;
    ZUSIZE cLeaked = QuillockLeakScan(papCrtHeaps, cHeaps, aCrtRanges, cRanges, Unreached, &Sweep, pcbLeaked,
                                      "_crt_exit", szFileId, __LINE__, "_crt_exit");
    if (fReport && cLeaked)
        Groups.Report(fd);
    Groups.Done();
    return cLeaked;
}

namespace
{

void LeakGroups::Report(int fd)
{
    SortGroups(pa, c, CompareSize);
    ZUFLAGS fKind;
    char   *psz = (char *)zuOsMemReserve(NULL, QUILLOCK_CCH_SUMMARY, FALSE, TRUE, &fKind);
    if (!psz)
        return;
    for (size_t i = 0; i < c; i++)
    {
        const LeakGroup &G = pa[i];
        if (G.fSuppressed)
            continue;
        ZUSIZE cch = QuillockFormatLeakGroup(psz, QUILLOCK_CCH_SUMMARY, G.cb, G.cBlocks);
        ZUSIZE cchStack = G.idStack ? zuCrtReportHooks.pfnStackText(G.idStack, psz + cch, QUILLOCK_CCH_SUMMARY - cch)
                                    : 0;
        if (!cchStack)
            cchStack = zuStrNFormat(psz + cch, QUILLOCK_CCH_SUMMARY - cch, "%s\r\n",
                                    G.pszSite ? G.pszSite : "(no call site)");
        WriteReport(fd, psz, cch + cchStack);
    }
    zuOsMemRelease(psz, QUILLOCK_CCH_SUMMARY);
}

} /* namespace */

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
    int    fd = fCrtLogFile ? -1 : 2;
    if (!fCfgDumpAtExit && !uCfgLeakExitStatus)
    {
        zuCrtSuppressedSummary(fd);
        return iStatus;
    }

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
    zuCrtSuppressedSummary(fd);
    return iResult;
}
