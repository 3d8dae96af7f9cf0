/*
 * quillockfallback.cpp - the packed placement: the fallback past the
 * budgets (when it is taken: quillockbudget.cpp) and light mode.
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

constexpr uint64_t RoundUp(uint64_t cb, uint64_t cbUnit)
{
    return (cb + cbUnit - 1) & ~(cbUnit - 1);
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
    QuillockMemFillLarge(pch, QUILLOCK_PAD_BYTE, cbFence);
    cbFence = FallbackBackFence(pIN, &pch);
    QuillockMemFillLarge(pch, QUILLOCK_PAD_BYTE, cbFence);
    return pIN;
}

void FallbackFill(PINFONODE pIN)
{
    if (fCfgTFEnabled)
        QuillockMemFillLarge(pIN->pvBlock, QUILLOCK_PAD_BYTE, pIN->cbBlock);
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
