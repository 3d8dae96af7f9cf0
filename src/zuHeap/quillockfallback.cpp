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
constexpr ZUSIZE cbMark    = QUILLOCK_CB_FB_SLOTMARK;
/* The state takes the first page of the first chunk, so that a stray
 * write below the first block meets the rest of that page, not the state. */
constexpr ZUSIZE cbStatePage = ZUPAGESIZE;
static_assert(sizeof(FBSTATE) <= cbStatePage, "the packed placement's state fits its page");

constexpr uint64_t RoundUp(uint64_t cb, uint64_t cbUnit)
{
    return (cb + cbUnit - 1) & ~(cbUnit - 1);
}

/* ---- The chunk table (FBSTATE) ---- */
constexpr unsigned cUnitShift       = 16;
constexpr ZUSIZE   cChunkTableBits0 = sizeof(void *) == 8 ? 13 : 14;   /* 64 KB */

inline ZUSIZE ChunkHash(uintptr_t uUnit, ZUSIZE cBits)
{
    return (ZUSIZE)((uint32_t)((uint32_t)uUnit * 0x9E3779B1u) >> (32 - cBits));
}

/* Enters the chunk pINChunk into the table of cBits bits at papTable, once
 * for every unit it touches; returns the entries taken. */
ZUSIZE ChunkTablePut(PINFONODE *papTable, ZUSIZE cBits, PINFONODE pINChunk)
{
    const ZUSIZE    fMask  = ((ZUSIZE)1 << cBits) - 1;
    const uintptr_t uFirst = (uintptr_t)pINChunk->pvBlock >> cUnitShift;
    const uintptr_t uLast  = ((uintptr_t)pINChunk->pvBlock + pINChunk->cbBlock - 1) >> cUnitShift;
    for (uintptr_t uUnit = uFirst; uUnit <= uLast; uUnit++)
    {
        ZUSIZE i = ChunkHash(uUnit, cBits);
        while (papTable[i])
            i = (i + 1) & fMask;
        papTable[i] = pINChunk;
    }
    return (ZUSIZE)(uLast - uFirst + 1);
}

/* Enters the new chunk pINChunk (not yet in pFb->pINChunks) into the table,
 * doubled first when it would be more than half full; FALSE when no page
 * block can be had. */
ZUBOOL ChunkTableAdd(PQUILLOCK pHeap, PFBSTATE pFb, PINFONODE pINChunk)
{
    const ZUSIZE cUnits = (ZUSIZE)(QUILLOCK_CB_FB_CHUNK >> cUnitShift) + 1;
    if (!pFb->papChunkTable || (pFb->cChunkTableUsed + cUnits) * 2 > (ZUSIZE)1 << pFb->cChunkTableBits)
    {
        ZUSIZE cBits = pFb->papChunkTable ? pFb->cChunkTableBits + 1 : cChunkTableBits0;
        if (!ZUASSERT(cBits < 32))
            return FALSE;
        PINFONODE *papNew = (PINFONODE *)zuBigAlloc((ZUSIZE)(sizeof(PINFONODE) << cBits), pHeap->fBigAllocFlags);
        if (!papNew)
            return FALSE;
        ZUSIZE cUsed = 0, c = 0;
        for (PINFONODE p = pFb->pINChunks; p && c < pFb->cChunks; p = p->pINNext, c++)
            cUsed += ChunkTablePut(papNew, cBits, p);
        if (pFb->papChunkTable)
            zuBigFree(pFb->papChunkTable);
        pFb->papChunkTable   = papNew;
        pFb->cChunkTableBits = cBits;
        pFb->cChunkTableUsed = cUsed;
    }
    pFb->cChunkTableUsed += ChunkTablePut(pFb->papChunkTable, pFb->cChunkTableBits, pINChunk);
    return TRUE;
}

/* The chunk record whose chunk holds u, or NULL. */
PINFONODE ChunkOf(const FBSTATE *pFb, uintptr_t u)
{
    PINFONODE *papTable = pFb->papChunkTable;
    if (!papTable)
        return NULL;
    const ZUSIZE fMask = ((ZUSIZE)1 << pFb->cChunkTableBits) - 1;
    for (ZUSIZE i = ChunkHash(u >> cUnitShift, pFb->cChunkTableBits);; i = (i + 1) & fMask)
    {
        PINFONODE pINChunk = papTable[i];
        if (!pINChunk || u - (uintptr_t)pINChunk->pvBlock < pINChunk->cbBlock)
            return pINChunk;
    }
}

/* Writes the mark of the slot of pIN. */
inline void SlotMarkWrite(PINFONODE pIN)
{
    FBSLOTMARK Mark = { pIN, ~(uintptr_t)pIN };
    QuillockMemCopy((char *)pIN->pvBlock - cbMark, &Mark, sizeof(Mark));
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
    char  *pch   = (char *)pIN->pvBlock;
    ZUSIZE cb    = pIN->cbBlock;
    PFBSTATE pFb = pHeap->pFb;
    ZUBOOL fCommitted = zuBigCommit(pch, cb, TRUE);
    if (fCommitted && !pFb)
    {
        pFb = (PFBSTATE)pch;                            /* fresh pages: all zero */
        pch += cbStatePage;
        cb  -= cbStatePage;
    }
    /* Every chunk is in the table, which the look-up of blocks in use relies on. */
    if (!fCommitted || !ChunkTableAdd(pHeap, pFb, pIN))
    {
        zuBigCommit(pIN->pvBlock, pIN->cbBlock, FALSE);     /* a partly made commit */
        INInsertAvail(pHeap, pIN);
        return FALSE;
    }
    if (QuillockBlocksCostMaps(pHeap))
        QuillockMapsAdd(2);
    if (!pHeap->pFb)
        pHeap->pFb = pFb;
    else
    {
        ZUSIZE    cbRest = (ZUSIZE)(pFb->pchBumpEnd - pFb->pchBump);
        PINFONODE pINRest = cbRest >= cbMark + FallbackSlotSize(0) ? INAllocShort(pHeap) : NULL;
        if (pINRest)
        {
            /* The largest class that fits: the rest is less than the largest slot. */
            ZUSIZE iClass = FallbackClass(cbRest - cbMark - 2 * cbGrain);
            if (cbMark + FallbackSlotSize(iClass) > cbRest)
                iClass--;
            pINRest->pvBlock = pFb->pchBump + cbMark;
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

/* A new slot for a block of cbBlock bytes (and its mark) carved from the
 * rest of the newest chunk (a new one when it has too little), with a
 * record; NULL when none can be had. */
PINFONODE SlotCarve(PQUILLOCK pHeap, ZUSIZE cbBlock)
{
    PFBSTATE pFb = pHeap->pFb;
    if ((!pFb || (ZUSIZE)(pFb->pchBumpEnd - pFb->pchBump) < cbMark + cbBlock) && !ChunkAdd(pHeap))
        return NULL;
    pFb = pHeap->pFb;
    PINFONODE pIN = INAllocShort(pHeap);
    if (!pIN)
        return NULL;
    pIN->pvBlock  = pFb->pchBump + cbMark;
    pIN->cbBlock  = cbBlock;
    pFb->pchBump += cbMark + cbBlock;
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
    SlotMarkWrite(pIN);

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
    PINFONODE pINChunk = ChunkOf(pFb, u);
    if (!pINChunk)
        return NULL;
    /* The slot holding pv begins at most a largest slot below it. */
    const uintptr_t uChunk = (uintptr_t)pINChunk->pvBlock;
    for (uintptr_t uSlot = u & ~(uintptr_t)(cbGrain - 1);
         uSlot >= uChunk && u - uSlot < FallbackSlotSize(QUILLOCK_CFB_CLASSES - 1); uSlot -= cbGrain)
    {
        PINFONODE pIN;
        QuillockMemCopy(&pIN, (const void *)uSlot, QUILLOCK_CB_FB_MARK);
        if (INIsRecord(pHeap, pIN) && pIN->enmType == enmFreed
            && (pIN->enmFlags & enmFallback) && (uintptr_t)pIN->pvBlock == uSlot && u - uSlot < pIN->cbBlock)
            return pIN;
    }
    return NULL;
}

PINFONODE FallbackFindUsed(PQUILLOCK pHeap, const void *pv, ZUBOOL *pfInChunk)
{
    *pfInChunk = FALSE;
    const PFBSTATE pFb = pHeap->pFb;
    const uintptr_t u = (uintptr_t)pv;
    const PINFONODE pINChunk = pFb ? ChunkOf(pFb, u) : NULL;
    if (!pINChunk)
        return NULL;
    *pfInChunk = TRUE;
    if (u % cbGrain)
        return NULL;
    /* The block of a user pointer begins 16 bytes below it, or up to a
     * page for an alignment above 16: the first valid mark below pv is its
     * slot's. */
    const uintptr_t uLowest = (uintptr_t)pINChunk->pvBlock + cbMark;
    for (uintptr_t uBlock = u - cbGrain; uBlock >= uLowest && u - uBlock <= ZUPAGESIZE; uBlock -= cbGrain)
    {
        FBSLOTMARK Mark;
        QuillockMemCopy(&Mark, (const void *)(uBlock - cbMark), sizeof(Mark));
        if (Mark.uCheck != ~(uintptr_t)Mark.pIN || !INIsRecord(pHeap, Mark.pIN))
            continue;
        PINFONODE pIN = Mark.pIN;
        if ((uintptr_t)pIN->pvBlock != uBlock || !(pIN->enmFlags & enmFallback))
            continue;
        return pIN->enmType == enmUsed && pIN->pvUser == pv ? pIN : NULL;
    }
    return NULL;
}

void FallbackHeapGone(PQUILLOCK pHeap)
{
    if (pHeap->pFb && pHeap->pFb->papChunkTable)
        zuBigFree(pHeap->pFb->papChunkTable);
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
