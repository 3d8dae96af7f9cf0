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
 * Placement.  Packed blocks are carved from chunks of QUILLOCK_CB_FB_CHUNK
 * bytes taken from the heap's address space like a block and committed
 * whole, and come back to the lists of their size classes
 * (quillockfallback.h).  Chunks are never given back before the heap is
 * destroyed.
 */
#include "zuinternal.h"
#include "quillockfallback.h"
#include "quillockmem.h"
#include "quillockreports.h"
#include "quillocksvc.h"
#include "quillockops.h"
#include "zuBig/zubigalloc.h"
#include "zuLog/zulog.h"
#include "zuMisc/zumisc.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockfallback.cpp");

namespace
{

constexpr ZUSIZE cbGrain   = QUILLOCK_CB_FB_FENCE;
/* The state takes the first page of the first chunk, so that a stray
 * write below the first block meets the rest of that page, not the state. */
constexpr ZUSIZE cbStatePage = ZUPAGESIZE;
static_assert(sizeof(FBSTATE) <= cbStatePage, "the packed placement's state fits its page");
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

/* The slot pIN (its pvBlock and cbBlock set, a size of a class) made
 * available for the next block of its class. */
void SlotMakeAvail(PFBSTATE pFb, PINFONODE pIN)
{
    ZUSIZE iClass = FallbackClass(pIN->cbBlock - 2 * cbGrain);
    pIN->enmType  = enmAvail;
    pIN->enmFlags = enmFallback;
    pIN->pINNext  = pFb->apAvail[iClass];
    pFb->apAvail[iClass] = pIN;
}

/* Commits one more chunk of the heap's address space for packed blocks as
 * the rest to carve from; the rest of the chunk before becomes an
 * available slot when it holds one.  The first chunk begins with the
 * allocator's state in a page of its own.  FALSE when no chunk can be had. */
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
    char  *pch   = (char *)pIN->pvBlock;
    ZUSIZE cb    = pIN->cbBlock;
    PFBSTATE pFb = pHeap->pFb;
    if (!pFb)
    {
        pFb = pHeap->pFb = (PFBSTATE)pch;               /* fresh pages: all zero */
        pch += cbStatePage;
        cb  -= cbStatePage;
    }
    else
    {
        ZUSIZE    cbRest = (ZUSIZE)(pFb->pchBumpEnd - pFb->pchBump);
        PINFONODE pINRest = cbRest >= FallbackSlotSize(0) ? INAlloc(pHeap) : NULL;
        if (pINRest)
        {
            /* The largest class that fits: the rest is less than the largest slot. */
            ZUSIZE iClass = FallbackClass(cbRest - 2 * cbGrain);
            if (FallbackSlotSize(iClass) > cbRest)
                iClass--;
            pINRest->pvBlock = pFb->pchBump;
            pINRest->cbBlock = FallbackSlotSize(iClass);
            SlotMakeAvail(pFb, pINRest);
        }
    }
    /* The chunk's record stays, in no tree, for the search of freed blocks. */
    pIN->enmType    = enmAvail;
    pIN->enmFlags   = enmFallback;
    pIN->pINNext    = pFb->pINChunks;
    pFb->pINChunks  = pIN;
    pFb->pchBump    = pch;
    pFb->pchBumpEnd = pch + cb;
    pFb->cChunks++;
    return TRUE;
}

/* TRUE when pv is a record slot of the heap's pool that is handed out
 * (never reads *pv). */
ZUBOOL IsRecordSlot(PQUILLOCK pHeap, const void *pv)
{
    const uintptr_t u = (uintptr_t)pv;
    ZUSIZE c = 0;
    for (PINPOOLBLOCK pPool = pHeap->pINPool; pPool && c < pHeap->cINPools; pPool = pPool->pNext, c++)
    {
        const uintptr_t uFirst = (uintptr_t)pPool->pvFirstItem;
        if (u < uFirst || u - uFirst >= (uintptr_t)pPool->cItems * pPool->cbItem)
            continue;
        ZUSIZE i = (ZUSIZE)((u - uFirst) / pPool->cbItem);
        return (u - uFirst) % pPool->cbItem == 0 && ((pPool->pvBitmap[i / 32] >> (i % 32)) & 1);
    }
    return FALSE;
}

/* A new slot of cbSlot bytes carved from the rest of the newest chunk (a
 * new one when it has too little), with a record; NULL when none can be
 * had. */
PINFONODE SlotCarve(PQUILLOCK pHeap, ZUSIZE cbSlot)
{
    PFBSTATE pFb = pHeap->pFb;
    if ((!pFb || (ZUSIZE)(pFb->pchBumpEnd - pFb->pchBump) < cbSlot) && !ChunkAdd(pHeap))
        return NULL;
    pFb = pHeap->pFb;
    PINFONODE pIN = INAlloc(pHeap);
    if (!pIN)
        return NULL;
    pIN->pvBlock  = pFb->pchBump;
    pIN->cbBlock  = cbSlot;
    pFb->pchBump += cbSlot;
    return pIN;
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
    if (!fCfgFallback || cb > QUILLOCK_CB_FB_USER_MAX || cbAlign > cbGrain || !QuillockBlocksCostMaps(pHeap)
        || !BudgetInit())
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

PINFONODE FallbackPlace(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign)
{
    if (!ZUASSERT(cb >= 1 && FallbackTakes(cb, cbAlign)))
        return NULL;
    ZUSIZE    iClass = FallbackClass((ZUSIZE)FallbackSpan(cb, cbAlign));
    PFBSTATE  pFb    = pHeap->pFb;
    PINFONODE pIN    = pFb ? pFb->apAvail[iClass] : NULL;
    if (pIN)
        pFb->apAvail[iClass] = pIN->pINNext;
    else if (!(pIN = SlotCarve(pHeap, FallbackSlotSize(iClass))))
        return NULL;

    pIN->enmType   = enmUsed;
    pIN->enmFlags  = enmFallback;
    const uintptr_t uAlignMask = cbAlign > cbGrain ? cbAlign - 1 : cbGrain - 1;
    pIN->pvUser    = (void *)(((uintptr_t)pIN->pvBlock + cbGrain + uAlignMask) & ~uAlignMask);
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

void FallbackFill(PINFONODE pIN)
{
    if (fCfgTFEnabled)
        PatternFill((char *)pIN->pvBlock, pIN->cbBlock);
    QuillockMemCopy(pIN->pvBlock, &pIN, QUILLOCK_CB_FB_MARK);
}

PINFONODE FallbackFindFreed(PQUILLOCK pHeap, const void *pv)
{
    PFBSTATE pFb = pHeap->pFb;
    if (!pFb)
        return NULL;
    const uintptr_t u = (uintptr_t)pv;
    PINFONODE pINChunk = pFb->pINChunks;
    for (ZUSIZE c = 0; pINChunk && c < pFb->cChunks; pINChunk = pINChunk->pINNext, c++)
        if (u - (uintptr_t)pINChunk->pvBlock < pINChunk->cbBlock)
            break;
    if (!pINChunk)
        return NULL;
    /* The slot holding pv begins at most a largest slot below it. */
    const uintptr_t uChunk = (uintptr_t)pINChunk->pvBlock;
    for (uintptr_t uSlot = u & ~(uintptr_t)(cbGrain - 1);
         uSlot >= uChunk && u - uSlot < FallbackSlotSize(QUILLOCK_CFB_CLASSES - 1); uSlot -= cbGrain)
    {
        PINFONODE pIN;
        QuillockMemCopy(&pIN, (const void *)uSlot, QUILLOCK_CB_FB_MARK);
        if ((uintptr_t)pIN % alignof(INFONODE) == 0 && IsRecordSlot(pHeap, pIN) && pIN->enmType == enmFreed
            && (pIN->enmFlags & enmFallback) && (uintptr_t)pIN->pvBlock == uSlot && u - uSlot < pIN->cbBlock)
            return pIN;
    }
    return NULL;
}

void FallbackRelease(PQUILLOCK pHeap, PINFONODE pIN, const char *pszFile, int iLine, const char *pszFunction)
{
    INCheckFreed(pHeap, pIN, pszFile, iLine, pszFunction);
    SlotMakeAvail(pHeap->pFb, pIN);
}

/* ---- Light mode ------------------------------------------------------------------- */

ZUBOOL QuillockSetLight(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!QuillockIsValidAnchor(pHeap, FALSE, "QuillockSetLight", pszFile, iLine, pszFunction))
        return FALSE;
    pHeap->fLight = TRUE;
    zuSemMutexUnLock(&pHeap->Lock);
    return TRUE;
}
