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

ZU_FILE_ID("quillockcheck.cpp");

namespace
{

/* Number of bytes at the end of the fence of cbFence bytes at pch that
 * still match the pattern (byte k from the end against achPaddingPage[k]):
 * for a fence before the user data, the intact bytes next to it. */
ZUSIZE IntactTail(const char *pch, ZUSIZE cbFence)
{
    ZUSIZE i = 0;
    while (i < cbFence && pch[cbFence - 1 - i] == achPaddingPage[i])
        i++;
    return i;
}

/* Number of bytes at the start of the slack of cbSlack bytes at pch that
 * still match the pattern: the intact bytes next to the user data. */
ZUSIZE IntactHead(const char *pch, ZUSIZE cbSlack)
{
    ZUSIZE i = 0;
    while (i < cbSlack && pch[i] == achPaddingPage[i])
        i++;
    return i;
}

/* What checking the block in use pIN charges to a sliced check. */
uint64_t SliceCharge(const INFONODE *pIN)
{
    char *pch;
    if (pIN->enmFlags & enmTFViolated)
        return QUILLOCK_CB_CHECK_STEP;
    return (uint64_t)INTradFence(pIN, &pch) + INSlackFence(pIN, &pch) + QUILLOCK_CB_CHECK_STEP;
}

/* The first block in use at or above the cursor: the leftmost of the right
 * subtree of the block checked last when that is still in use (and so in
 * the tree) at the cursor and has one, else a look-up from the root. */
PINFONODE SliceNext(PQUILLOCK pHeap)
{
    PINFONODE pLast = pHeap->pINCheckLast;
    if (pLast && pLast->enmType == enmUsed && (char *)pLast->pvBlock + 1 == pHeap->pvCheckCursor
        && pLast->avlcore.pRight)
    {
        PZUAVLPVNODECORE pNode = pLast->avlcore.pRight;
        while (pNode->pLeft)
            pNode = pNode->pLeft;
        return (PINFONODE)pNode;
    }
    return (PINFONODE)zuAvlPVIntGetBestFit(&pHeap->pUsed, pHeap->pvCheckCursor, TRUE);
}

/* The slice of a heap with fSlicedCheck (QuillockPeriodicCheck). */
__attribute__((noinline))   /* keeps QuillockPeriodicCheck's way out light */
void HeapCheckSlice(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction)
{
    const uint64_t cInterval = cCfgHeapCheckInterval;
    pHeap->iCheckCredit += QUILLOCK_CB_CHECK_ROUND;
    while (pHeap->iCheckCredit > 0)
    {
        PINFONODE pIN = SliceNext(pHeap);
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
            pHeap->pINCheckLast  = NULL;
            continue;
        }
        pHeap->iCheckCredit -= (int64_t)(SliceCharge(pIN) * cInterval);
        INCheckFences(pHeap, pIN, pszFile, iLine, pszFunction);
        pHeap->pvCheckCursor = (char *)pIN->pvBlock + 1;
        pHeap->pINCheckLast  = pIN;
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
    ZUBOOL fSlackDamaged = cbSlack && !QuillockMemEqual(pchSlack, achPaddingPage, cbSlack);
    if (!fFenceDamaged && !fSlackDamaged)
        return TRUE;

    if (fFenceDamaged)
        QuillockReportTFViolation(pIN, '-', IntactTail(pchFence, cbFence), pszFile, iLine, pszFunction);
    if (fSlackDamaged)
        QuillockReportTFViolation(pIN, '+', IntactHead(pchSlack, cbSlack), pszFile, iLine, pszFunction);
    pIN->enmFlags |= enmTFViolated;
    pHeap->cViolations += (fFenceDamaged ? 1 : 0) + (fSlackDamaged ? 1 : 0);
    zuMemSet(achPaddingPage, QUILLOCK_PAD_BYTE, sizeof(achPaddingPage));
    return FALSE;
}

ZUBOOL HeapCheckLocked(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!fCfgTFEnabled)
        return TRUE;

    ZUBOOL          fResult = TRUE;
    ZUAVLPVENUMDATA EnumData;
    for (PINFONODE pIN = (PINFONODE)zuAvlPVIntBeginEnumTree(&pHeap->pUsed, &EnumData, TRUE);
         pIN; pIN = (PINFONODE)zuAvlPVIntGetNextNode(&EnumData))
        if (!INCheckFences(pHeap, pIN, pszFile, iLine, pszFunction))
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
    pHeap->pINCheckLast  = NULL;
    zuSemMutexUnLock(&pHeap->Lock);
    return TRUE;
}
