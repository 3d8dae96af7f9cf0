/*
 * quillockmisuse.cpp - the search for a block by its user pointer, and the
 * diagnosis of every pointer that is not the user pointer of a block in
 * use: what it points into instead (a block in use, a freed block or an
 * available region of this heap or another one, a loaded module, the
 * calling thread's stack), or that it is no address at all.
 *
 * The pointer itself is never read.  Another heap's trees are read under
 * that heap's lock.  Heap locks that one thread holds at the same time are
 * taken in ascending address order: a thread that holds a heap and needs a
 * heap at a lower address first lets go of its own, takes the lower one and
 * then its own again, so two threads that diagnose each other's pointers
 * never wait for each other.  The other heap's lock is taken through
 * QuillockLockLiveHeap, so a heap destroyed meanwhile is never touched.
 * (The registry lock is the innermost of all, so the owner search under it
 * is free to run while heap locks are held.)
 */
#include "zuinternal.h"
#include "quillockreports.h"
#include "quillockfallback.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockmisuse.cpp");

namespace
{

/* Locks pOther, a heap other than pHeap, whose lock the caller holds, in the
 * order of their addresses (see above): below pHeap, all the caller's holds
 * of pHeap are released first and taken back afterwards.  FALSE, no lock
 * of pOther held, when pOther has been destroyed meanwhile. */
ZUBOOL LockOtherHeap(PQUILLOCK pHeap, PQUILLOCK pOther)
{
    uint32_t cHolds = 0;
    if ((uintptr_t)pOther < (uintptr_t)pHeap)
    {
        cHolds = pHeap->Lock.cNest;                 /* ours: we are the owner */
        for (uint32_t i = 0; i < cHolds; i++)
            zuSemMutexUnLock(&pHeap->Lock);
    }
    const ZUBOOL fLocked = QuillockLockLiveHeap(pOther);
    for (uint32_t i = 0; i < cHolds; i++)
        zuSemMutexLock(&pHeap->Lock);
    return fLocked;
}

/* Copies the data of the block pIN; the texts of its unset records stay
 * empty. */
void DiagnoseBlock(QUILLOCKBADPOINTER *pDiag, uint8_t enmFinding, const INFONODE *pIN)
{
    pDiag->enmFinding = enmFinding;
    pDiag->pvUser  = pIN->pvUser;
    pDiag->cbUser  = pIN->cbUser;
    pDiag->pvBlock = pIN->pvBlock;
    pDiag->cbBlock = pIN->cbBlock;
    if (enmFinding == enmBadInAvail)
        return;
    QuillockHistoryStacks(pIN, pDiag->aidStacks);
    MakeLocTimeStr(&pIN->Alloc, "Alloc", pDiag->szAlloc, sizeof(pDiag->szAlloc));
    if (LocTimeIsSet(&pIN->ReAlloc))
        MakeLocTimeStr(&pIN->ReAlloc, "ReAlloc", pDiag->szReAlloc, sizeof(pDiag->szReAlloc));
    if (enmFinding == enmBadInFreed)
        MakeLocTimeStr(&pIN->Free, "Free", pDiag->szFree, sizeof(pDiag->szFree));
}

/* Classifies pv within the heap pOwner, whose lock the caller holds: TRUE
 * when a block in use, a freed block or an available region holds it. */
ZUBOOL DiagnoseInHeap(QUILLOCKBADPOINTER *pDiag, PQUILLOCK pOwner, const void *pv)
{
    static const struct { PZUAVLPVNODECORE _Quillock::*pTree; uint8_t enmFinding; } aTrees[] =
    {
        { &_Quillock::pUsed, enmBadInUsed },
        { &_Quillock::pFree, enmBadInFreed },
        { &_Quillock::pAvail, enmBadInAvail },
    };
    INUsedTreeSync(pOwner);
    INFreeTreeSync(pOwner);
    INReadyFlush(pOwner);
    INAvailFlush(pOwner);
    for (const auto &Tree : aTrees)
    {
        PINFONODE pIN = INFindContaining(&(pOwner->*Tree.pTree), pv);
        if (pIN)
        {
            DiagnoseBlock(pDiag, Tree.enmFinding, pIN);
            return TRUE;
        }
    }
    PINFONODE pIN = FallbackFindFreed(pOwner, pv);      /* packed freed blocks are in no tree */
    if (pIN)
        DiagnoseBlock(pDiag, enmBadInFreed, pIN);
    return pIN != NULL;
}

/* Classifies an address that no heap's block or region holds. */
void DiagnoseOutside(QUILLOCKBADPOINTER *pDiag, const void *pv)
{
    uintptr_t u = (uintptr_t)pv;
    uintptr_t uStackLow = 0, uStackHigh = 0;
    if (u < ZU_ADDR_LOWEST || u >= ZU_ADDR_END)
        pDiag->enmFinding = enmBadInvalid;
    else if (zuOsModuleFromAddressNoWait(pv, pDiag->szModule, sizeof(pDiag->szModule), &pDiag->iObject, &pDiag->uOffset))
        pDiag->enmFinding = enmBadInModule;
    else if (zuOsStackBounds(&uStackLow, &uStackHigh) && u >= uStackLow && u < uStackHigh)
        pDiag->enmFinding = enmBadOnStack;
    else
        pDiag->enmFinding = enmBadNowhere;
}

} /* namespace */

PINFONODE INFindByUserPtr(PQUILLOCK pHeap, const void *pv, PPZUAVLPVNODECORE ppTree,
                          const char *pszHeapFunc, const char *pszFile, int iLine, const char *pszFunction)
{
    PINFONODE pIN = ppTree == &pHeap->pUsed ? INFindUsed(pHeap, pv)
                  : (PINFONODE)zuAvlPVIntGetBestFit(ppTree, (ZUAVLPVKEY)pv, FALSE);
    if (pIN && pIN->pvUser == pv)
        return pIN;

    pHeap->cBadPointers++;

    QUILLOCKBADPOINTER Diag = {};           /* every field set: none read undefined */
    PQUILLOCK pOwner = QuillockFindHeap(pv, pszFile, iLine, pszFunction);
    Diag.fOtherHeap = pOwner && pOwner != pHeap;
    ZUBOOL    fFound = FALSE;
    if (pOwner == pHeap)
        fFound = DiagnoseInHeap(&Diag, pHeap, pv);
    else if (pOwner && LockOtherHeap(pHeap, pOwner))
    {
        fFound = DiagnoseInHeap(&Diag, pOwner, pv);
        zuSemMutexUnLock(&pOwner->Lock);
    }
    if (!fFound)
        DiagnoseOutside(&Diag, pv);
    QUILLOCKSUMMARY Sum;
    QuillockSummaryStart(&Sum, pHeap);
    QuillockReportBadPointer(&Diag, pszHeapFunc, pv, pszFile, iLine, pszFunction, &Sum);
    return NULL;
}
