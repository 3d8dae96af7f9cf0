/*
 * quillockfallback.cpp - the mapping budget and the fallback placement.
 *
 * Budget.  The estimate starts at the process's real number of mappings,
 * read when the first heap asks, and follows the heaps' own layout: two
 * mappings per committed block of a heap that keeps its pages from access
 * by protection (QuillockMapsAdd from the placement).  The limit is
 * "QUILLOCK_MAX_MAPPINGS", or the kernel's (vm.max_map_count).  An eighth
 * of it stays for the program and for the page blocks the heaps take in
 * any case (records, strings, regions, fallback chunks): when the estimate
 * reaches the rest, the real count is read once (the kernel merges
 * neighbouring mappings, so the estimate errs high) and taken as the new
 * estimate; the fallback starts unless a sixteenth of the limit is left
 * below that mark.  It ends when the estimate falls a quarter of the limit
 * below the mark, so that the two switches do not chase each other.
 *
 * Placement.  Fallback blocks are carved by best fit from chunks of
 * QUILLOCK_CB_FB_CHUNK bytes taken from the heap's address space like a
 * block and committed whole, kept in the heap's own pair of trees of
 * available fallback space (pFbAvail by address, pFbAvailSize by size),
 * merged when neighbours come back.  Chunks are never given back before
 * the heap is destroyed.
 */
#include "zuinternal.h"
#include "quillockfallback.h"
#include "quillockmem.h"
#include "quillockreports.h"
#include "zuBig/zubigalloc.h"
#include "zuLog/zulog.h"
#include "zuMisc/zumisc.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockfallback.cpp");

namespace
{

constexpr ZUSIZE cbGrain   = QUILLOCK_CB_FB_FENCE;
constexpr ZUSIZE cbMinSlot = 3 * cbGrain;       /* the smallest fallback block */
constexpr ZUSIZE cMapsMin  = 64;                /* the smallest limit taken */

enum { enmBudgetUnread = 0, enmBudgetReading = 1, enmBudgetRead = 2 };

volatile ZUSIZE  uBudgetState;
ZUSIZE           cMapsLimit;                    /* the limit the budget keeps to */
volatile ZUSIZE  cMapsEstimate;                 /* mappings of the process, as estimated */
volatile ZUSIZE  fFallbackOn;                   /* new small blocks go to the fallback */
volatile ZUSIZE  fRecounting;                   /* one thread reads the real count at a time */

constexpr uint64_t RoundUp(uint64_t cb, uint64_t cbUnit)
{
    return (cb + cbUnit - 1) & ~(cbUnit - 1);
}

/* Reads the limit and the real count once per process; TRUE when the
 * budget is known (FALSE: /proc cannot be read, the fallback never starts). */
ZUBOOL BudgetInit(void)
{
    if (__atomic_load_n(&uBudgetState, __ATOMIC_ACQUIRE) == enmBudgetRead)
        return cMapsLimit != 0;
    if (zuAtomicSetEqual(&uBudgetState, enmBudgetReading, enmBudgetUnread))
    {
        ZUSIZE cMaps = 0, cLimit = 0;
        if (zuOsMapCount(&cMaps, &cLimit))
        {
            if (cbCfgMaxMappings)
                cLimit = cbCfgMaxMappings;
            cMapsLimit = cLimit < cMapsMin ? cMapsMin : cLimit;
            cMapsEstimate = cMaps;
        }
        __atomic_store_n(&uBudgetState, enmBudgetRead, __ATOMIC_RELEASE);
        zuOsWake(&uBudgetState, INT32_MAX, FALSE);
    }
    else
        while (__atomic_load_n(&uBudgetState, __ATOMIC_ACQUIRE) == enmBudgetReading)
            zuOsWait(&uBudgetState, enmBudgetReading, FALSE);
    return cMapsLimit != 0;
}

ZUSIZE HighMark(void) { return cMapsLimit - cMapsLimit / 8; }
ZUSIZE LowMark(void)  { return HighMark() - cMapsLimit / 4; }

/* Takes the process's real count as the estimate, unless another thread is
 * at it (then the estimate stands). */
void Recount(void)
{
    if (!zuAtomicSetEqual(&fRecounting, TRUE, FALSE))
        return;
    ZUSIZE cMaps, cLimit;
    if (zuOsMapCount(&cMaps, &cLimit))
        __atomic_store_n(&cMapsEstimate, cMaps, __ATOMIC_RELAXED);
    __atomic_store_n(&fRecounting, FALSE, __ATOMIC_RELEASE);
}

/* Turns the fallback on or off; the thread that does it tells it. */
void Switch(ZUBOOL fOn)
{
    if (!zuAtomicSetEqual(&fFallbackOn, fOn, !fOn))
        return;
    QuillockReportFallbackSwitch(fOn, __atomic_load_n(&cMapsEstimate, __ATOMIC_RELAXED), cMapsLimit,
                                 QUILLOCK_CB_FB_USER_MAX, szFileId, __LINE__, szZubaseFunctionName);
}

/* The bytes of the fallback block for cb user bytes. */
ZUSIZE SlotSize(ZUSIZE cb)
{
    return (ZUSIZE)(cbGrain + RoundUp(cb, cbGrain) + cbGrain);
}

/* Commits one more chunk of the heap's address space as available
 * fallback space; FALSE when none can be had. */
ZUBOOL ChunkAdd(PQUILLOCK pHeap)
{
    PINFONODE pIN = INTakeRegion(pHeap, QUILLOCK_CB_FB_CHUNK);
    if (!pIN)
        return FALSE;
    if (!zuBigCommit(pIN->pvBlock, pIN->cbBlock, TRUE))
    {
        zuBigCommit(pIN->pvBlock, pIN->cbBlock, FALSE);     /* a partly made commit */
        INInsertAvail(pHeap, pIN);
        return FALSE;
    }
    if (QuillockBlocksCostMaps(pHeap))
        QuillockMapsAdd(2);
    pIN->enmFlags = enmFallback;
    INInsertAvailIn(pHeap, &pHeap->pFbAvail, &pHeap->pFbAvailSize, pIN);
    pHeap->cFbChunks++;
    return TRUE;
}

/* Copies the pattern into [pch, pch + cb), which may be longer than its
 * source. */
void PatternFill(char *pch, ZUSIZE cb)
{
    for (ZUSIZE cbPiece; cb; pch += cbPiece, cb -= cbPiece)
    {
        cbPiece = cb < ZUPAGESIZE ? cb : ZUPAGESIZE;
        QuillockMemCopy(pch, achPaddingPage, cbPiece);
    }
}

/* Offset of the first byte of [pch, pch + cb) that is not the pattern, or
 * cb when all are. */
ZUSIZE PatternFirstDamaged(const char *pch, ZUSIZE cb)
{
    for (ZUSIZE off = 0; off < cb; off += ZUPAGESIZE)
    {
        ZUSIZE cbPiece = cb - off < ZUPAGESIZE ? cb - off : ZUPAGESIZE;
        if (QuillockMemEqual(pch + off, achPaddingPage, cbPiece))
            continue;
        for (ZUSIZE i = 0; i < cbPiece; i++)
            if (pch[off + i] != achPaddingPage[i])
                return off + i;
    }
    return cb;
}

} /* namespace */

/* ---- Budget ------------------------------------------------------------------- */

ZUBOOL QuillockBlocksCostMaps(PQUILLOCK pHeap)
{
    return !zuOsMemGuardRegions((pHeap->fBigAllocFlags & ZUHEAP_BAF_SHARED) != 0);
}

void QuillockMapsAdd(int iDelta)
{
    __atomic_add_fetch(&cMapsEstimate, (ZUSIZE)iDelta, __ATOMIC_RELAXED);
}

ZUBOOL QuillockFallbackWanted(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign, ZUBOOL fCommitFailed)
{
    if (!fCfgFallback || cb > QUILLOCK_CB_FB_USER_MAX || cbAlign > cbGrain
        || !QuillockBlocksCostMaps(pHeap) || !BudgetInit())
        return FALSE;
    if (fCommitFailed)
    {
        Recount();
        if (__atomic_load_n(&cMapsEstimate, __ATOMIC_RELAXED) + cMapsLimit / 16 < HighMark())
            return FALSE;                       /* not for want of mappings */
        Switch(TRUE);
        return TRUE;
    }

    ZUSIZE cMaps = __atomic_load_n(&cMapsEstimate, __ATOMIC_RELAXED);
    if (__atomic_load_n(&fFallbackOn, __ATOMIC_RELAXED))
    {
        if (cMaps + 2 > LowMark())
            return TRUE;
        Switch(FALSE);
        return FALSE;
    }
    if (cMaps + 2 <= HighMark())
        return FALSE;
    Recount();
    if (__atomic_load_n(&cMapsEstimate, __ATOMIC_RELAXED) + 2 + cMapsLimit / 16 <= HighMark())
        return FALSE;
    Switch(TRUE);
    return TRUE;
}

/* ---- Placement ------------------------------------------------------------------ */

PINFONODE FallbackPlace(PQUILLOCK pHeap, ZUSIZE cb)
{
    if (!ZUASSERT(cb >= 1 && cb <= QUILLOCK_CB_FB_USER_MAX))
        return NULL;
    ZUSIZE    cbSlot = SlotSize(cb);
    PINFONODE pIN = INTakeAvail(pHeap, &pHeap->pFbAvail, &pHeap->pFbAvailSize, cbSlot, cbMinSlot);
    if (!pIN && ChunkAdd(pHeap))
        pIN = INTakeAvail(pHeap, &pHeap->pFbAvail, &pHeap->pFbAvailSize, cbSlot, cbMinSlot);
    if (!pIN)
        return NULL;

    pIN->enmType   = enmUsed;
    pIN->enmFlags  = enmFallback;
    pIN->pvUser    = (char *)pIN->pvBlock + cbGrain;
    pIN->cbUser    = cb;
    INClearHistory(pIN);

    char  *pch;
    ZUSIZE cbFence = FallbackFrontFence(pIN, &pch);
    PatternFill(pch, cbFence);
    cbFence = FallbackBackFence(pIN, &pch);
    PatternFill(pch, cbFence);
    QuillockMemFill(pIN->pvUser, 0, cb);        /* fresh memory reads as zero */
    return pIN;
}

void FallbackFill(const INFONODE *pIN)
{
    PatternFill((char *)pIN->pvUser, pIN->cbUser);
}

void FallbackRelease(PQUILLOCK pHeap, PINFONODE pIN, const char *pszFile, int iLine, const char *pszFunction)
{
    if (fCfgTFEnabled)
    {
        ZUSIZE off = PatternFirstDamaged((const char *)pIN->pvBlock, pIN->cbBlock);
        if (off < pIN->cbBlock)
        {
            pHeap->cViolations++;
            QuillockReportWriteAfterFree(pIN, (intptr_t)off - (intptr_t)((char *)pIN->pvUser - (char *)pIN->pvBlock),
                                 pszFile, iLine, pszFunction, QuillockNotesPlacement(pHeap));
            PatternFill((char *)pIN->pvBlock, pIN->cbBlock);
            zuMemSet(achPaddingPage, QUILLOCK_PAD_BYTE, sizeof(achPaddingPage));
        }
    }
    pIN->enmFlags = enmFallback;
    INInsertAvailIn(pHeap, &pHeap->pFbAvail, &pHeap->pFbAvailSize, pIN);
}
