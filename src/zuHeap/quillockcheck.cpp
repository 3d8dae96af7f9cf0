/*
 * quillockcheck.cpp - the heap consistency check: the traditional fence of
 * every block in use is compared with the pattern it was filled with.
 *
 * A damaged fence is reported once: logged, shown with the offer to break
 * into the debugger, counted in cViolations and marked on the block, which
 * every later check skips.  The damaged bytes stay as they are; only the
 * shared pattern source is refilled.  Electric fences fault when touched
 * and freed blocks are decommitted, so neither needs a check.
 *
 * The slack between an aligned block's data and its electric fence holds
 * the pattern too and is checked the same way; its offset counts the intact
 * bytes after the data ("+"), as the traditional fence's counts those
 * before it ("-").  A block's fences are also checked when it is freed or
 * resized away (INCheckFences, unless QUILLOCK_CHECK_ON_FREE_DISABLED).
 *
 * Packed blocks (quillockfallback.h) have no electric fence and stay
 * committed when freed: the check also compares every packed block of the
 * quarantine with the pattern it was filled with, and reports a write
 * after free (INCheckFreed).
 *
 * The periodic check (QuillockPeriodicCheck) is whole every interval, or,
 * for a heap with fSlicedCheck, a slice of bounded cost at every counted
 * call, with the same reports.
 */
#include "zuinternal.h"
#include "quillockreports.h"
#include "zuString/zustring.h"
#include "quillockmem.h"
#include "quillockops.h"
#include "quillocksvc.h"
#include "quillockfallback.h"

ZU_FILE_ID("quillockcheck.cpp");

namespace
{

/* Number of bytes at the end of the fence of cbFence bytes at pch that
 * still hold the pattern byte: for a fence before the user data, the
 * intact bytes next to it.  (A packed block's fences may be longer than
 * achPaddingPage.) */
ZUSIZE IntactTail(const char *pch, ZUSIZE cbFence)
{
    ZUSIZE i = 0;
    while (i < cbFence && pch[cbFence - 1 - i] == (char)QUILLOCK_PAD_BYTE)
        i++;
    return i;
}

/* Number of bytes at the start of the slack of cbSlack bytes at pch that
 * still match the pattern: the intact bytes next to the user data. */
ZUSIZE IntactHead(const char *pch, ZUSIZE cbSlack)
{
    ZUSIZE i = 0;
    while (i < cbSlack && pch[i] == (char)QUILLOCK_PAD_BYTE)
        i++;
    return i;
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

/* What a sliced check of pHeap charges for the step to a block. */
uint64_t SliceStep(const QUILLOCK *pHeap)
{
    return pHeap->fLight ? QUILLOCK_CB_CHECK_STEP_LIGHT : QUILLOCK_CB_CHECK_STEP;
}

/* What checking the block in use pIN charges to a sliced check. */
uint64_t SliceCharge(const QUILLOCK *pHeap, const INFONODE *pIN)
{
    char *pch;
    if (pIN->enmFlags & enmTFViolated)
        return SliceStep(pHeap);
    return (uint64_t)INTradFence(pIN, &pch) + INSlackFence(pIN, &pch) + SliceStep(pHeap);
}

/* Checks the freed block pIN if it is packed (INCheckFreed); what
 * that charges to a sliced check. */
uint64_t CheckFreed(PQUILLOCK pHeap, PINFONODE pIN, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!(pIN->enmFlags & enmFallback))
        return SliceStep(pHeap);
    INCheckFreed(pHeap, pIN, pszFile, iLine, pszFunction);
    return (uint64_t)pIN->cbBlock + SliceStep(pHeap);
}

/* The first block in use at or above the cursor: the leftmost of the right
 * subtree of the block checked last when that is still in use in the tree
 * (not placed again as a loose block) at the cursor and has one, else a
 * look-up from the root. */
PINFONODE SliceNext(PQUILLOCK pHeap)
{
    PINFONODE pLast = pHeap->pINCheckLast;
    if (pLast && pLast->enmType == enmUsed && !(pLast->enmFlags & enmLoose)
        && (char *)pLast->pvBlock + 1 == pHeap->pvCheckCursor && pLast->avlcore.pRight)
    {
        PZUAVLPVNODECORE pNode = pLast->avlcore.pRight;
        while (pNode->pLeft)
            pNode = pNode->pLeft;
        return (PINFONODE)pNode;
    }
    return (PINFONODE)zuAvlPVIntGetBestFit(&pHeap->pUsed, pHeap->pvCheckCursor, TRUE);
}

/* The slice of a heap with fSlicedCheck (QuillockPeriodicCheck): a round
 * goes through the blocks in use in pUsed in address order, then, when the
 * heap has packed blocks, through the loose ones from the oldest and
 * through the quarantine from its oldest block (each cursor moves on when
 * its block leaves the list; loose blocks entered into pUsed meanwhile are
 * checked in the next round). */
__attribute__((noinline))   /* keeps QuillockPeriodicCheck's way out light */
void HeapCheckSlice(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction)
{
    const uint64_t cInterval = cCfgHeapCheckInterval;
    pHeap->iCheckCredit += pHeap->fLight ? QUILLOCK_CB_CHECK_ROUND_LIGHT : QUILLOCK_CB_CHECK_ROUND;
    while (pHeap->iCheckCredit > 0)
    {
        PINFONODE pIN = pHeap->fCheckFreed ? pHeap->pINCheckFreed
                      : pHeap->fCheckLoose ? pHeap->pINCheckLoose : SliceNext(pHeap);
        if (!pIN && !pHeap->fCheckFreed && !pHeap->fCheckLoose && pHeap->pFb)
        {
            pHeap->fCheckLoose   = TRUE;
            pHeap->pINCheckLoose = pHeap->pINLooseOld;
            pHeap->pINCheckLast  = NULL;
            continue;
        }
        if (!pIN && pHeap->fCheckLoose)
        {
            pHeap->fCheckLoose   = FALSE;
            pHeap->pINCheckLoose = NULL;
            pHeap->fCheckFreed   = TRUE;
            pHeap->pINCheckFreed = pHeap->pINFreeOld;
            continue;
        }
        if (!pIN)
        {
            /* The round is through; the next begins an interval after it
             * did, which is never within this call: no block is checked
             * twice by one call. */
            if ((ZUSIZE)(pHeap->cCalls - pHeap->cCallsRound) < cInterval)
            {
                pHeap->iCheckCredit = 0;
                break;
            }
            pHeap->cCallsRound   = pHeap->cCalls;
            pHeap->pvCheckCursor = NULL;
            pHeap->fCheckFreed   = FALSE;
            pHeap->pINCheckFreed = NULL;
            pHeap->pINCheckLast  = NULL;
            continue;
        }
        uint64_t cCharge;
        if (pHeap->fCheckFreed)
        {
            pHeap->pINCheckFreed = pIN->pINPrev;
            cCharge = CheckFreed(pHeap, pIN, pszFile, iLine, pszFunction);
        }
        else if (pHeap->fCheckLoose)
        {
            pHeap->pINCheckLoose = pIN->pINPrev;
            cCharge = SliceCharge(pHeap, pIN);
            INCheckFences(pHeap, pIN, pszFile, iLine, pszFunction);
        }
        else
        {
            cCharge = SliceCharge(pHeap, pIN);
            INCheckFences(pHeap, pIN, pszFile, iLine, pszFunction);
            pHeap->pvCheckCursor = (char *)pIN->pvBlock + 1;
            pHeap->pINCheckLast  = pIN;
        }
        pHeap->iCheckCredit -= (int64_t)(cCharge * cInterval);
    }
}

} /* namespace */

ZUBOOL INCheckFences(PQUILLOCK pHeap, PINFONODE pIN, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!fCfgTFEnabled || (pIN->enmFlags & enmTFViolated))
        return TRUE;
    char  *pchFence, *pchSlack;
    ZUSIZE cbFence = INTradFence(pIN, &pchFence);
    ZUSIZE cbSlack = INSlackFence(pIN, &pchSlack);
    ZUBOOL fFenceDamaged = cbFence && !QuillockMemIsFill(pchFence, QUILLOCK_PAD_BYTE, cbFence);
    ZUBOOL fSlackDamaged = cbSlack && !QuillockMemIsFill(pchSlack, QUILLOCK_PAD_BYTE, cbSlack);
    if (!fFenceDamaged && !fSlackDamaged)
        return TRUE;

    QUILLOCKSUMMARY Sum;
    if (fFenceDamaged)
    {
        QuillockSummaryStart(&Sum, pHeap);
        QuillockReportTFViolation(pIN, '-', IntactTail(pchFence, cbFence), pszFile, iLine, pszFunction, &Sum);
    }
    if (fSlackDamaged)
    {
        QuillockSummaryStart(&Sum, pHeap);
        QuillockReportTFViolation(pIN, '+', IntactHead(pchSlack, cbSlack), pszFile, iLine, pszFunction, &Sum);
    }
    pIN->enmFlags |= enmTFViolated;
    pHeap->cViolations += (fFenceDamaged ? 1 : 0) + (fSlackDamaged ? 1 : 0);
    zuMemSet(achPaddingPage, QUILLOCK_PAD_BYTE, sizeof(achPaddingPage));
    return FALSE;
}

ZUBOOL INCheckFreed(PQUILLOCK pHeap, PINFONODE pIN, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!fCfgTFEnabled)
        return TRUE;
    /* The mark first, then the pattern. */
    const char *pch = (const char *)pIN->pvBlock;
    ZUSIZE      off = 0;
    while (off < QUILLOCK_CB_FB_MARK && pch[off] == ((const char *)&pIN)[off])
        off++;
    if (off == QUILLOCK_CB_FB_MARK)
        off += PatternFirstDamaged(pch + off, pIN->cbBlock - off);
    if (off == pIN->cbBlock)
        return TRUE;
    pHeap->cViolations++;
    QUILLOCKSUMMARY Sum;
    QuillockSummaryStart(&Sum, pHeap);
    QuillockReportWriteAfterFree(pIN, (intptr_t)off - (intptr_t)((char *)pIN->pvUser - (char *)pIN->pvBlock),
                                 pszFile, iLine, pszFunction, &Sum);
    QuillockMemFill(pIN->pvBlock, QUILLOCK_PAD_BYTE, pIN->cbBlock);
    QuillockMemCopy(pIN->pvBlock, &pIN, QUILLOCK_CB_FB_MARK);
    zuMemSet(achPaddingPage, QUILLOCK_PAD_BYTE, sizeof(achPaddingPage));
    return FALSE;
}

ZUBOOL HeapCheckLocked(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!fCfgTFEnabled)
        return TRUE;

    INUsedTreeSync(pHeap);
    ZUBOOL          fResult = TRUE;
    ZUAVLPVENUMDATA EnumData;
    for (PINFONODE pIN = (PINFONODE)zuAvlPVIntBeginEnumTree(&pHeap->pUsed, &EnumData, TRUE);
         pIN; pIN = (PINFONODE)zuAvlPVIntGetNextNode(&EnumData))
        if (!INCheckFences(pHeap, pIN, pszFile, iLine, pszFunction))
            fResult = FALSE;
    for (PINFONODE pIN = pHeap->pFb ? pHeap->pINFreeOld : NULL; pIN; pIN = pIN->pINPrev)
        if ((pIN->enmFlags & enmFallback) && !INCheckFreed(pHeap, pIN, pszFile, iLine, pszFunction))
            fResult = FALSE;
    return fResult;
}

ZUBOOL QuillockHeapCheckInt(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction)
{
    /* Callers inside the library hold the lock already (it nests); a caller
     * outside gets the heap validated and locked. */
    if (!QuillockIsValidAnchor(pHeap, FALSE, "QuillockHeapCheckInt", pszFile, iLine, pszFunction))
        return FALSE;
    ZUBOOL fResult = HeapCheckLocked(pHeap, pszFile, iLine, pszFunction);
    zuSemMutexUnLock(&pHeap->Lock);
    return fResult;
}

void QuillockPeriodicCheck(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!pHeap->fSlicedCheck)
    {
        if (QuillockCountCall(pHeap))
            HeapCheckLocked(pHeap, pszFile, iLine, pszFunction);
        return;
    }
    pHeap->cCalls++;
    if (cCfgHeapCheckInterval != 0 && fCfgTFEnabled)
        HeapCheckSlice(pHeap, pszFile, iLine, pszFunction);
}

ZUBOOL QuillockSetSlicedCheck(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!QuillockIsValidAnchor(pHeap, FALSE, "QuillockSetSlicedCheck", pszFile, iLine, pszFunction))
        return FALSE;
    pHeap->fSlicedCheck  = TRUE;
    pHeap->fFreeTreeLazy = TRUE;
    pHeap->cCallsRound   = pHeap->cCalls;
    pHeap->pvCheckCursor = NULL;
    pHeap->fCheckFreed   = FALSE;
    pHeap->pINCheckFreed = NULL;
    pHeap->pINCheckLast  = NULL;
    pHeap->fCheckLoose   = FALSE;
    pHeap->pINCheckLoose = NULL;
    zuSemMutexUnLock(&pHeap->Lock);
    return TRUE;
}

ZUBOOL QuillockSetReportHooks(PQUILLOCK pHeap, const struct _QuillockReportHooks *pHooks, const char *pszFile,
                              int iLine, const char *pszFunction)
{
    if (!QuillockIsValidAnchor(pHeap, FALSE, "QuillockSetReportHooks", pszFile, iLine, pszFunction))
        return FALSE;
    pHeap->pReportHooks = pHooks;
    zuSemMutexUnLock(&pHeap->Lock);
    return TRUE;
}
