/*
 * quillockplace.cpp - placement of fenced blocks in a heap's address space:
 * best fit from the available regions, growth, the quarantine of freed
 * blocks and the merging of available regions.
 *
 * Layout of a block of cbBlock bytes at pvBlock for cbUser bytes, E being
 * the electric fence (cbCfgEFence, whole pages):
 *   fence after (default): [pvBlock, page of pvUser) never committed,
 *       [page of pvUser, pvUser) traditional fence, the user data, then E
 *       bytes of electric fence up to the block's end;
 *   fence before: E bytes of electric fence, the user data from the page
 *       aligned pvUser, the traditional fence up to the next page boundary,
 *       then pages never committed.
 * cbBlock is E plus the user pages, plus one more (never committed) page on
 * the traditional fence's side when that fence would be 8 bytes or less.
 *
 * Aligned placement (a power of two A): with the fence after, pvUser is the
 * highest multiple of A at which the data still ends before the fence, and
 * the slack between the data and the fence (within the last user page)
 * holds the pattern like the traditional fence; with the fence before,
 * pvUser is the first multiple of A after the fence.  An A above the page
 * size costs up to A - 4096 more bytes of never committed pages.
 *
 * Packed blocks (quillockfallback.cpp) lie between pattern fences in
 * committed chunks of the heap's address space, which the same best fit
 * takes like a block; they are never decommitted.
 */
#include "zuinternal.h"
#include "quillock.h"
#include "zuBig/zubigalloc.h"
#include "zuString/zustring.h"
#include "quillockmem.h"
#include "quillockfallback.h"
#include "quillockops.h"

ZU_FILE_ID("quillockplace.cpp");

namespace
{

constexpr uintptr_t uPageMask   = ZUPAGESIZE - 1;
constexpr ZUSIZE    cbGrowRound = 0x100000;     /* growth regions: whole megabytes */
constexpr ZUSIZE    cbGrowFit   = 0x10000;      /* near the maximum: 64 KB steps   */
constexpr ZUSIZE    cbTFMinRoom = 8;            /* up to this room a spare page is added */
/* Largest block: its growth region, rounded up to megabytes, is a 32-bit size. */
constexpr uint64_t  cbBlockMax  = UINT32_MAX & ~(uint64_t)(cbGrowRound - 1);

constexpr uint64_t RoundUp(uint64_t cb, uint64_t cbUnit)
{
    return (cb + cbUnit - 1) & ~(cbUnit - 1);
}

/* Bytes of the block for cbUser bytes; above cbBlockMax when it cannot be
 * placed.  cbAlign is a power of two; the data with its slack spans
 * cbUser rounded up to it (below a page's alignment with the fence after). */
uint64_t BlockSize(ZUSIZE cbUser, ZUSIZE cbAlign)
{
    uint64_t cbExtra = cbAlign > ZUPAGESIZE ? cbAlign - ZUPAGESIZE : 0;
    uint64_t cbSpan  = fCfgEFenceBefore || cbExtra ? cbUser : RoundUp(cbUser, cbAlign);
    ZUSIZE   cbRoom  = ZUPAGESIZE - (ZUSIZE)(cbSpan & uPageMask);
    return (uint64_t)cbCfgEFence + cbExtra + RoundUp(cbSpan, ZUPAGESIZE)
         + (cbRoom <= cbTFMinRoom ? ZUPAGESIZE : 0);
}

/* Takes the smallest available region of at least cb bytes out of both
 * trees (by address ppAvail, by size ppAvailSize), or NULL. */
PINFONODE AvailTakeBestFit(PPZUAVLPVNODECORE ppAvail, PPZUAVLULMNODECORE ppAvailSize, ZUSIZE cb)
{
    PINFONODE pIN = INFromSizeCore(zuAvlULMIntRemoveBestFit(ppAvailSize, cb, TRUE));
    if (pIN)
        zuAvlPVIntRemove(ppAvail, pIN->pvBlock);
    return pIN;
}

/* Inserts an available record into the address tree (Key set here). */
void AvailInsertByAddr(PPZUAVLPVNODECORE ppAvail, PINFONODE pIN)
{
    pIN->avlcore.Key = pIN->pvBlock;
    zuAvlPVIntInsert(ppAvail, &pIN->avlcore);
}

/* Reserves one more region for a block of cbBlock bytes and makes it
 * available; FALSE, with nothing kept, when that cannot be done. */
ZUBOOL HeapGrow(PQUILLOCK pHeap, ZUSIZE cbBlock)
{
    if (pHeap->fHeapFlags & QUILLOCK_FLAGS_FIXED)
        return FALSE;
    uint64_t cbRegion = RoundUp(cbBlock, cbGrowRound);
    if ((uint64_t)pHeap->cbMaxHeapSize < cbRegion + pHeap->cbCurAllocated)
        cbRegion = RoundUp(cbBlock, cbGrowFit);

    PBIGBLOCK pRegion = (PBIGBLOCK)INAlloc(pHeap);
    if (!pRegion)
        return FALSE;
    pRegion->fFreeable = TRUE;
    pRegion->cb        = (ZUSIZE)cbRegion;
    pRegion->pv        = zuBigAlloc(pRegion->cb, pHeap->fBigAllocFlags | ZUHEAP_BAF_RESERVE_ONLY);
    PINFONODE pIN      = pRegion->pv ? INAlloc(pHeap) : NULL;
    if (!pIN || zuSemSharedLockWrite(&zuHeapsLock) != ZUSEM_NO_ERROR)
    {
        if (pIN)
            INFree(pHeap, pIN);
        if (pRegion->pv)
            zuBigFree(pRegion->pv);
        INFree(pHeap, pRegion);
        return FALSE;
    }
    /* The region tree changes only under the registry lock (the owner search
     * reads it without the heap's lock). */
    pRegion->avlcore.Key = pRegion->pv;
    pRegion->pNext       = pHeap->pBigBlock;
    pHeap->pBigBlock     = pRegion;
    zuAvlPVIntInsert(&pHeap->pBigBlockTree, &pRegion->avlcore);
    zuSemSharedUnLock(&zuHeapsLock);

    pIN->pvBlock = pRegion->pv;
    pIN->cbBlock = pRegion->cb;
    INInsertAvail(pHeap, pIN);
    return TRUE;
}

/* Gives pIN (taken out of the available region it heads) the first cbBlock
 * bytes and makes the rest, when it has at least cbMinRest bytes, a new
 * available region of the same trees; without a record slot for the rest
 * (or with a smaller rest) the block keeps the whole region. */
void AvailSplit(PQUILLOCK pHeap, PPZUAVLPVNODECORE ppAvail, PPZUAVLULMNODECORE ppAvailSize, PINFONODE pIN,
                ZUSIZE cbBlock, ZUSIZE cbMinRest)
{
    if (pIN->cbBlock <= cbBlock || pIN->cbBlock - cbBlock < cbMinRest)
        return;
    PINFONODE pRest = INAlloc(pHeap);
    if (!pRest)
        return;
    pRest->enmType         = enmAvail;
    pRest->enmFlags        = 0;
    pRest->pvBlock         = (char *)pIN->pvBlock + cbBlock;
    pRest->cbBlock         = pIN->cbBlock - cbBlock;
    pRest->avlcoresize.Key = pRest->cbBlock;
    AvailInsertByAddr(ppAvail, pRest);
    zuAvlULMIntInsert(ppAvailSize, &pRest->avlcoresize);
    pIN->cbBlock = cbBlock;
}

/* Makes pIN (in no tree) available: held back as pINAvailHeld when no
 * available region touches it (the one held before is entered first, so
 * that it is among the regions looked at), else entered and merged. */
void AvailHold(PQUILLOCK pHeap, PINFONODE pIN)
{
    INAvailFlush(pHeap);
    PINFONODE pBefore = (PINFONODE)zuAvlPVIntGetBestFit(&pHeap->pAvail, pIN->pvBlock, FALSE);
    if ((pBefore && (char *)pBefore->pvBlock + pBefore->cbBlock == pIN->pvBlock)
        || zuAvlPVIntGet(&pHeap->pAvail, (char *)pIN->pvBlock + pIN->cbBlock))
    {
        INInsertAvail(pHeap, pIN);
        return;
    }
    pIN->enmType         = enmAvail;
    pIN->avlcoresize.Key = pIN->cbBlock;
    pHeap->pINAvailHeld  = pIN;
}

/* TRUE when blocks of cbBlock bytes are the ones the heap makes ahead (one
 * user page and the fence, the C-library front end's heaps, while the
 * kernel can). */
inline ZUBOOL ReadyMakes(PQUILLOCK pHeap, uint64_t cbBlock)
{
    return cbBlock == (uint64_t)cbCfgEFence + ZUPAGESIZE && pHeap->fGuardBudget && !pHeap->fReadyOff;
}

/* TRUE when pIN, a page block out of the quarantine, is kept for the next
 * blocks made ahead (quillock.h, INReadyFlush). */
inline ZUBOOL RecycleKeeps(PQUILLOCK pHeap, const INFONODE *pIN)
{
    return ReadyMakes(pHeap, pIN->cbBlock) && pHeap->cINRecycle < QUILLOCK_CREADY && !QuillockBlocksCostMaps(pHeap);
}

/* The oldest block of the quarantine leaves it and becomes available (a
 * fallback block goes back to its chunk). */
void QuarantineReleaseOldest(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction)
{
    PINFONODE pOld = pHeap->pINFreeOld;
    pHeap->pINFreeOld = pOld->pINPrev;
    if (pHeap->pINFreeOld)
        pHeap->pINFreeOld->pINNext = NULL;
    else
        pHeap->pINFreeNew = NULL;
    if (pHeap->pINCheckFreed == pOld)
        pHeap->pINCheckFreed = pOld->pINPrev;      /* the sliced check goes on with the next newer */
    pOld->pINNext = pOld->pINPrev = NULL;
    pHeap->cbCurFreed -= pOld->cbBlock;
    QuillockBudgetReleased(pHeap, pOld);
    if (pHeap->pINFreeTree)                         /* the oldest is in pFree too, unless packed */
    {
        if (!(pOld->enmFlags & enmFallback))
            zuAvlPVIntRemove(&pHeap->pFree, pOld->pvBlock);
        if (pHeap->pINFreeTree == pOld)
            pHeap->pINFreeTree = NULL;
    }
    if (pOld->enmFlags & enmFallback)
    {
        FallbackRelease(pHeap, pOld, pszFile, iLine, pszFunction);
        /* The next to leave is compared then: its slot and the record
         * after it are fetched meanwhile. */
        if (pHeap->pINFreeOld)
        {
            __builtin_prefetch(pHeap->pINFreeOld->pvBlock);
            __builtin_prefetch(pHeap->pINFreeOld->pINPrev);
        }
    }
    else
    {
        INDecommit(pOld);
        if (RecycleKeeps(pHeap, pOld))
        {
            pOld->enmType = enmAvail;
            pHeap->apINRecycle[pHeap->cINRecycle++] = pOld;
        }
        else if (pHeap->fFreeTreeLazy)
            AvailHold(pHeap, pOld);
        else
            INInsertAvail(pHeap, pOld);
        /* The next to leave, long out of the caches, is fetched meanwhile. */
        __builtin_prefetch(pHeap->pINFreeOld);
    }
}

/* Places the user data of cbUser bytes, aligned to cbAlign, in the block by
 * the configured side of the electric fence. */
void BlockPlace(PINFONODE pIN, ZUSIZE cbUser, ZUSIZE cbAlign)
{
    uintptr_t uAlignMask = (uintptr_t)cbAlign - 1;
    pIN->enmType = enmUsed;
    pIN->cbUser  = cbUser;
    if (fCfgEFenceBefore)
    {
        pIN->enmFlags = enmEFBefore;
        pIN->pvUser   = (void *)(((uintptr_t)pIN->pvBlock + cbCfgEFence + uAlignMask) & ~uAlignMask);
    }
    else
    {
        pIN->enmFlags = enmEFAfter;
        pIN->pvUser   = (void *)(((uintptr_t)pIN->pvBlock + pIN->cbBlock - cbCfgEFence - cbUser) & ~uAlignMask);
    }
    INClearHistory(pIN);
}

/* Pages [uStart, uEnd) rounded outwards, decommitted; failures are ignored. */
void DecommitSpan(uintptr_t uStart, uintptr_t uEnd)
{
    uStart &= ~uPageMask;
    uEnd    = (uEnd + uPageMask) & ~uPageMask;
    if (uEnd > uStart)
        zuBigCommit((void *)uStart, (ZUSIZE)(uEnd - uStart), FALSE);
}

/* The page a block of one user page made ahead commits: the one the user
 * data lands on (BlockPlace) with alignments up to a page. */
uintptr_t ReadyPage(const INFONODE *pIN)
{
    return (uintptr_t)pIN->pvBlock + (fCfgEFenceBefore ? cbCfgEFence : 0);
}

/* Makes up to QUILLOCK_CREADY blocks of cbBlock bytes (one user page and
 * the fence) ahead, committed by two system calls for them all, each with
 * its committed page in pvUser; when the kernel cannot, the heap stops
 * trying. */
__attribute__((noinline)) void ReadyFill(PQUILLOCK pHeap, ZUSIZE cbBlock)
{
    ZUOSRANGE aRanges[QUILLOCK_CREADY];
    PINFONODE apIN[QUILLOCK_CREADY];
    size_t    c = 0;
    while (c < QUILLOCK_CREADY && pHeap->cINRecycle)       /* the kept ones first */
    {
        PINFONODE pIN = pHeap->apINRecycle[--pHeap->cINRecycle];
        if (pIN->cbBlock != cbBlock)
        {
            INInsertAvail(pHeap, pIN);
            continue;
        }
        apIN[c]       = pIN;
        aRanges[c].pv = (void *)ReadyPage(pIN);
        aRanges[c++].cb = ZUPAGESIZE;
    }
    for (; c < QUILLOCK_CREADY && (apIN[c] = INTakeRegion(pHeap, cbBlock)) != NULL; c++)
    {
        aRanges[c].pv = (void *)ReadyPage(apIN[c]);
        aRanges[c].cb = ZUPAGESIZE;
    }
    size_t cDone = c ? zuBigCommitRanges(aRanges, c) : 0;
    for (size_t i = c; i-- > cDone;)
        INInsertAvail(pHeap, apIN[i]);
    /* The first made is taken first: the blocks follow in the address space. */
    for (size_t i = 0; i < cDone; i++)
    {
        apIN[i]->enmType  = enmAvail;
        apIN[i]->enmFlags = 0;
        apIN[i]->pvUser   = const_cast<void *>(aRanges[i].pv);
        pHeap->apINReady[cDone - 1 - i] = apIN[i];
    }
    pHeap->cINReady  = (uint16_t)cDone;
    pHeap->fReadyOff = c && !cDone;
}

/* pIN, placed and committed, gets its fences; returns pIN. */
PINFONODE PageFence(PINFONODE pIN)
{
    char  *pchFence;
    ZUSIZE cbFence = INTradFence(pIN, &pchFence);
    if (fCfgTFEnabled && cbFence)
        QuillockMemFillLarge(pchFence, QUILLOCK_PAD_BYTE, cbFence);     /* achPaddingPage's pattern */
    cbFence = INSlackFence(pIN, &pchFence);
    if (fCfgTFEnabled && cbFence)
        QuillockMemCopy(pchFence, achPaddingPage, cbFence);
    return pIN;
}

/* A new page block in use for cb bytes aligned to cbAlign, committed and
 * fenced, in no tree and not counted; NULL, with everything taken
 * returned, when no room or no pages can be had (*pfCommitFailed tells
 * which). */
PINFONODE PagePlace(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign, ZUBOOL *pfCommitFailed)
{
    *pfCommitFailed = FALSE;
    uint64_t cbBlock64 = BlockSize(cb, cbAlign);
    if (cbBlock64 > cbBlockMax)
        return NULL;
    /* A block of one user page of the C-library front end's heaps: one
     * made ahead, while the kernel can. */
    PINFONODE pIN = NULL;
    if (ReadyMakes(pHeap, cbBlock64))
    {
        if (!pHeap->cINReady)
            ReadyFill(pHeap, (ZUSIZE)cbBlock64);
        if (pHeap->cINReady)
            pIN = pHeap->apINReady[--pHeap->cINReady];
    }
    uintptr_t uReady = pIN ? (uintptr_t)pIN->pvUser : 0;
    if (!pIN && !(pIN = INTakeRegion(pHeap, (ZUSIZE)cbBlock64)))
        return NULL;
    BlockPlace(pIN, cb, cbAlign);

    uintptr_t uStart, uEnd;
    INUserPages(pIN, &uStart, &uEnd);
    if (uReady && uReady == uStart && uEnd - uStart == ZUPAGESIZE)
        return PageFence(pIN);
    if (uReady)
        DecommitSpan(uReady, uReady + ZUPAGESIZE);  /* the fence's side changed meanwhile */
    /* The pages of a block were all decommitted.  When the new user memory
     * is filled, each of them is written at once (a resize and calloc's
     * zeroing write them as well): the pages of a block of more than one
     * are brought in by the commit.  (For a single page the fault costs
     * less than mapping fresh pages.) */
    ZUSIZE cbPages = (ZUSIZE)(uEnd - uStart);
    ZUBOOL fNew = cbPages > ZUPAGESIZE && fCfgPadUser && !(pHeap->fHeapFlags & QUILLOCK_FLAGS_NOFILL);
    if (!(fNew ? zuBigCommitNew((void *)uStart, cbPages) : zuBigCommit((void *)uStart, cbPages, TRUE)))
    {
        DecommitSpan(uStart, uEnd);                 /* a partly made commit */
        INInsertAvail(pHeap, pIN);
        *pfCommitFailed = TRUE;
        return NULL;
    }
    if (QuillockBlocksCostMaps(pHeap))
        QuillockMapsAdd(2);
    return PageFence(pIN);
}

} /* namespace */

void INClearHistory(PINFONODE pIN)
{
    pIN->enmFamily = enmFamilyMalloc;
    pIN->fLeakMark = 0;
    pIN->cReAlloc  = 0;
    pIN->pINNext   = pIN->pINPrev = NULL;
    QuillockMemFill(&pIN->Alloc, 0, sizeof(pIN->Alloc));
    QuillockMemFill(&pIN->ReAlloc, 0, sizeof(pIN->ReAlloc));
    QuillockMemFill(&pIN->Free, 0, sizeof(pIN->Free));
}

PINFONODE INTakeAvail(PQUILLOCK pHeap, PPZUAVLPVNODECORE ppAvail, PPZUAVLULMNODECORE ppAvailSize, ZUSIZE cb,
                      ZUSIZE cbMinRest)
{
    PINFONODE pIN = AvailTakeBestFit(ppAvail, ppAvailSize, cb);
    if (pIN)
        AvailSplit(pHeap, ppAvail, ppAvailSize, pIN, cb, cbMinRest);
    return pIN;
}

PINFONODE INTakeRegion(PQUILLOCK pHeap, ZUSIZE cbBlock)
{
    /* The region held back is the newest available one: of the size asked
     * for, it is what the best fit would take. */
    PINFONODE pHeld = pHeap->pINAvailHeld;
    if (pHeld && pHeld->cbBlock == cbBlock)
    {
        pHeap->pINAvailHeld = NULL;
        return pHeld;
    }
    INAvailFlush(pHeap);
    PINFONODE pIN = INTakeAvail(pHeap, &pHeap->pAvail, &pHeap->pAvailSize, cbBlock, 1);
    if (!pIN && HeapGrow(pHeap, cbBlock))
        pIN = INTakeAvail(pHeap, &pHeap->pAvail, &pHeap->pAvailSize, cbBlock, 1);
    return pIN;
}

PINFONODE QuillockAllocInt(PQUILLOCK pHeap, ZUSIZE cb)
{
    return QuillockAllocAlignedInt(pHeap, cb, 1);
}

PINFONODE QuillockAllocAlignedInt(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign)
{
    return QuillockAllocPlacedInt(pHeap, cb, cbAlign, enmPlaceHeap);
}

PINFONODE QuillockAllocPlacedInt(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign, uint8_t enmPlace)
{
    if (!ZUASSERT(cb >= 1) || !ZUASSERT(cbAlign && !(cbAlign & (cbAlign - 1))))
        return NULL;
    /* Packed when asked for or in light mode; small blocks go to the
     * fallback while the mappings run short, and when a commit fails for
     * want of them. */
    ZUBOOL    fPacked = enmPlace == enmPlacePacked || (enmPlace == enmPlaceHeap && pHeap->fLight);
    PINFONODE pIN = (fPacked && FallbackTakes(cb, cbAlign)) || QuillockFallbackWanted(pHeap, cb, cbAlign, FALSE)
                  ? FallbackPlace(pHeap, cb, cbAlign) : NULL;
    if (!pIN)
    {
        ZUBOOL fCommitFailed;
        pIN = PagePlace(pHeap, cb, cbAlign, &fCommitFailed);
        if (!pIN && fCommitFailed && QuillockFallbackWanted(pHeap, cb, cbAlign, TRUE))
            pIN = FallbackPlace(pHeap, cb, cbAlign);
    }
    if (!pIN)
        return NULL;
    QuillockBudgetPlaced(pHeap, pIN);

    if (pIN->enmFlags & enmFallback)
        FallbackLooseAdd(pHeap, pIN);               /* found through its slot, in no tree */
    else
    {
        pIN->avlcore.Key = pIN->pvBlock;
        zuAvlPVIntInsert(&pHeap->pUsed, &pIN->avlcore);
    }
    pHeap->cbAllocated    += cb;
    pHeap->cbCurAllocated += cb;
    pHeap->cAllocated++;
    pHeap->cCurAllocated++;
    if (pHeap->cbPeekAllocated < pHeap->cbCurAllocated)
        pHeap->cbPeekAllocated = pHeap->cbCurAllocated;
    if (pHeap->cPeekAllocated < pHeap->cCurAllocated)
        pHeap->cPeekAllocated = pHeap->cCurAllocated;
    return pIN;
}

void QuillockFreeInt(PQUILLOCK pHeap, PINFONODE pIN, const char *pszFile, int iLine, const char *pszFunction,
                     uint32_t idStack, PZUAVLSTACK<ZUAVLPVNODECORE> pUsedPath)
{
    /* A damage is found at the latest when its block goes (the reports
     * change no tree: the path stays good). */
    if (fCfgCheckOnFree)
        INCheckFences(pHeap, pIN, pszFile, iLine, pszFunction);
    if (pIN->enmFlags & enmLoose)
        FallbackLooseRemove(pHeap, pIN);
    else if (pUsedPath)
        zuAvlPVIntRemovePath(pUsedPath);
    else
        zuAvlPVIntRemove(&pHeap->pUsed, pIN->pvBlock);
    QuillockBudgetFreed(pHeap, pIN);
    if (pIN->enmFlags & enmFallback)
        FallbackFill(pIN);                          /* found through its slot, in no tree */
    else
    {
        INDecommit(pIN);
        if (QuillockBlocksCostMaps(pHeap))
            QuillockMapsAdd(-2);
    }
    pIN->enmType = enmFreed;
    SetLocTime(pHeap, &pIN->Free, pszFile, iLine, pszFunction, idStack);

    /* The newest entry of the quarantine. */
    pIN->pINNext = pHeap->pINFreeNew;
    pIN->pINPrev = NULL;
    if (pHeap->pINFreeNew)
        pHeap->pINFreeNew->pINPrev = pIN;
    else
        pHeap->pINFreeOld = pIN;
    pHeap->pINFreeNew = pIN;
    if (!pHeap->fFreeTreeLazy)
        INFreeTreeSync(pHeap);

    pHeap->cbCurAllocated -= pIN->cbUser;
    pHeap->cCurAllocated--;
    pHeap->cbCurFreed     += pIN->cbBlock;

    /* The oldest entries leave while the quarantine holds too much. */
    while (pHeap->cbCurFreed > cbCfgMaxFreed && pHeap->pINFreeOld)
        QuarantineReleaseOldest(pHeap, pszFile, iLine, pszFunction);
}

ZUBOOL QuillockQuarantineYield(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign, const char *pszFile, int iLine,
                               const char *pszFunction)
{
    if (!ZUASSERT(cbAlign && !(cbAlign & (cbAlign - 1))) || !QuillockLockLiveHeap(pHeap))
        return FALSE;
    uint64_t cbBlock = BlockSize(cb ? cb : 1, cbAlign);
    INReadyFlush(pHeap);
    INAvailFlush(pHeap);
    /* No region can grow beyond what the heap has reserved. */
    uint64_t cbReserved = 0;
    for (PBIGBLOCK pRegion = pHeap->pBigBlock; pRegion; pRegion = pRegion->pNext)
        cbReserved += pRegion->cb;
    ZUBOOL fFits = FALSE;
    if (cbBlock <= cbBlockMax && cbBlock <= cbReserved)
        while (!(fFits = zuAvlULMIntGetBestFit(&pHeap->pAvailSize, (ZUSIZE)cbBlock, TRUE) != NULL)
               && pHeap->pINFreeOld)
        {
            QuarantineReleaseOldest(pHeap, pszFile, iLine, pszFunction);
            INReadyFlush(pHeap);                    /* a block kept for the next batch is room too */
        }
    zuSemMutexUnLock(&pHeap->Lock);
    return fFits;
}

void INFreeTreeSync(PQUILLOCK pHeap)
{
    /* pINPrev leads to the next newer block; packed blocks are found
     * through their slots instead. */
    for (PINFONODE pIN = pHeap->pINFreeTree ? pHeap->pINFreeTree->pINPrev : pHeap->pINFreeOld; pIN;
         pIN = pIN->pINPrev)
        if (!(pIN->enmFlags & enmFallback))
        {
            pIN->avlcore.Key = pIN->pvBlock;
            zuAvlPVIntInsert(&pHeap->pFree, &pIN->avlcore);
        }
    pHeap->pINFreeTree = pHeap->pINFreeNew;
}

void INReadyFlush(PQUILLOCK pHeap)
{
    while (pHeap->cINReady)
    {
        PINFONODE pIN = pHeap->apINReady[--pHeap->cINReady];
        DecommitSpan((uintptr_t)pIN->pvUser, (uintptr_t)pIN->pvUser + ZUPAGESIZE);
        INInsertAvail(pHeap, pIN);
    }
    while (pHeap->cINRecycle)
        INInsertAvail(pHeap, pHeap->apINRecycle[--pHeap->cINRecycle]);
}

void INAvailFlush(PQUILLOCK pHeap)
{
    PINFONODE pHeld = pHeap->pINAvailHeld;
    if (!pHeld)
        return;
    pHeap->pINAvailHeld = NULL;
    INInsertAvailIn(pHeap, &pHeap->pAvail, &pHeap->pAvailSize, pHeld);
}

void INInsertAvail(PQUILLOCK pHeap, PINFONODE pIN)
{
    INAvailFlush(pHeap);
    INInsertAvailIn(pHeap, &pHeap->pAvail, &pHeap->pAvailSize, pIN);
}

void INInsertAvailIn(PQUILLOCK pHeap, PPZUAVLPVNODECORE ppAvail, PPZUAVLULMNODECORE ppAvailSize, PINFONODE pIN)
{
    /* The region that starts where this one ends joins it. */
    PINFONODE pAfter = (PINFONODE)zuAvlPVIntRemove(ppAvail, (char *)pIN->pvBlock + pIN->cbBlock);
    if (pAfter)
    {
        zuAvlULMIntRemove2(ppAvailSize, &pAfter->avlcoresize);
        pIN->cbBlock += pAfter->cbBlock;
        INFree(pHeap, pAfter);
    }

    /* This one joins the region that ends where it starts, which keeps its
     * place in the address tree. */
    PINFONODE pBefore = (PINFONODE)zuAvlPVIntGetBestFit(ppAvail, pIN->pvBlock, FALSE);
    if (pBefore && (char *)pBefore->pvBlock + pBefore->cbBlock == pIN->pvBlock)
    {
        zuAvlULMIntRemove2(ppAvailSize, &pBefore->avlcoresize);
        pBefore->cbBlock += pIN->cbBlock;
        INFree(pHeap, pIN);
        pIN = pBefore;
    }
    else
        AvailInsertByAddr(ppAvail, pIN);

    pIN->enmType         = enmAvail;
    pIN->avlcoresize.Key = pIN->cbBlock;
    zuAvlULMIntInsert(ppAvailSize, &pIN->avlcoresize);
}

void INDecommit(PINFONODE pIN)
{
    /* Packed blocks lie in pages that stay committed; a freed block keeps
     * nothing committed unless a repair committed it. */
    if ((pIN->enmFlags & enmFallback)
        || (pIN->enmType != enmUsed && !(pIN->enmFlags & (enmEFCommitted | enmTFCommitted | enmFreedCommitted))))
        return;
    uintptr_t uBlock = (uintptr_t)pIN->pvBlock;
    uintptr_t uUser  = (uintptr_t)pIN->pvUser;
    ZUBOOL    fAfter = (pIN->enmFlags & enmEFTypeMask) == enmEFAfter;
    uintptr_t uStart, uEnd;
    INUserPages(pIN, &uStart, &uEnd);

    if (pIN->enmType == enmUsed || (pIN->enmFlags & enmFreedCommitted))
        DecommitSpan(uStart, uEnd);
    if (pIN->enmFlags & enmEFCommitted)
    {
        if (fAfter)
            DecommitSpan(uUser + pIN->cbUser, uBlock + pIN->cbBlock);
        else
            DecommitSpan(uBlock, uUser);
    }
    if (pIN->enmFlags & enmTFCommitted)
    {
        if (fAfter)
            DecommitSpan(uBlock, uStart);
        else
            DecommitSpan(uEnd, uBlock + pIN->cbBlock);
    }
    pIN->enmFlags &= (uint8_t)~(enmEFCommitted | enmTFCommitted | enmFreedCommitted);
}

PINFONODE INFindContaining(PPZUAVLPVNODECORE ppTree, const void *pv)
{
    PINFONODE pIN = (PINFONODE)zuAvlPVIntGetBestFit(ppTree, (ZUAVLPVKEY)pv, FALSE);
    if (pIN && (uintptr_t)pv - (uintptr_t)pIN->pvBlock < pIN->cbBlock)
        return pIN;
    return NULL;
}

namespace
{

/* The loose block whose user pointer is pv, or NULL; when pv is in a packed
 * chunk and no block in use is found through its slot, the loose blocks
 * are entered into pUsed, where the caller looks next. */
PINFONODE FindLoose(PQUILLOCK pHeap, const void *pv)
{
    ZUBOOL    fInChunk;
    PINFONODE pIN = FallbackFindUsed(pHeap, pv, &fInChunk);
    if (pIN && (pIN->enmFlags & enmLoose))
        return pIN;
    if (fInChunk && !pIN)
        INUsedTreeSync(pHeap);
    return NULL;
}

} /* namespace */

PINFONODE INFindUsedPath(PQUILLOCK pHeap, const void *pv, PZUAVLSTACK<ZUAVLPVNODECORE> pPath)
{
    PINFONODE pIN = FindLoose(pHeap, pv);
    if (pIN)
        return pIN;
    pIN = (PINFONODE)zuAvlPVIntGetBestFitPath(&pHeap->pUsed, (ZUAVLPVKEY)pv, pPath);
    return pIN && pIN->pvUser == pv ? pIN : NULL;
}

PINFONODE INFindUsed(PQUILLOCK pHeap, const void *pv)
{
    PINFONODE pIN = FindLoose(pHeap, pv);
    if (pIN)
        return pIN;
    pIN = (PINFONODE)zuAvlPVIntGetBestFit(&pHeap->pUsed, (ZUAVLPVKEY)pv, FALSE);
    return pIN && pIN->pvUser == pv ? pIN : NULL;
}
