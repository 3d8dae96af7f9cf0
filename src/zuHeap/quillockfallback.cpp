/*
 * quillockfallback.cpp - the fallback placement (when it is taken:
 * quillockbudget.cpp).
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

constexpr uint64_t RoundUp(uint64_t cb, uint64_t cbUnit)
{
    return (cb + cbUnit - 1) & ~(cbUnit - 1);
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
            QUILLOCKSUMMARY Sum;
            QuillockSummaryStart(&Sum, pHeap);
            QuillockReportWriteAfterFree(pIN, (intptr_t)off - (intptr_t)((char *)pIN->pvUser - (char *)pIN->pvBlock),
                                 pszFile, iLine, pszFunction, &Sum);
            PatternFill((char *)pIN->pvBlock, pIN->cbBlock);
            zuMemSet(achPaddingPage, QUILLOCK_PAD_BYTE, sizeof(achPaddingPage));
        }
    }
    pIN->enmFlags = enmFallback;
    INInsertAvailIn(pHeap, &pHeap->pFbAvail, &pHeap->pFbAvailSize, pIN);
}
