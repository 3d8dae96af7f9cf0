/*
 * quillockexcept.cpp - the diagnosis of an access violation in a debug
 * heap's guarded pages, called from a program's own fault handler, and the
 * repair that commits the faulting page.
 *
 * It runs inside a signal handler on the faulting thread: it allocates
 * nothing and never waits for a lock while it holds another one.
 *  - The owner of the address is found through the heaps' regions, which the
 *    registry lock guards (see quillock.h); the registry is held for reading
 *    from the search to the end of the repair, so the heap cannot go away.
 *  - The heap's mutex is only tried, never waited for, while the registry is
 *    held: a thread that holds that mutex may be waiting for the registry
 *    (a growing or dying heap).  When another thread holds it, the registry
 *    is released and the search starts again a moment later.
 *  - When the faulting thread holds the heap's mutex itself, it was
 *    interrupted inside an operation on that heap, whose records may be
 *    half changed.  The mutex is then left as it is, the trees are read with
 *    every record pointer checked against the heap's record pool and every
 *    path bounded, the texts only from the heap's string blocks, and nothing
 *    is repaired or marked: the fault is reported and passed on.
 */
#include "zuinternal.h"
#include "quillock.h"
#include "quillockreports.h"
#include "quillockfallback.h"
#include "zuBig/zubigalloc.h"
#include "zuStack/zustack.h"

ZU_FILE_ID("quillockexcept.cpp");

namespace
{

constexpr uint32_t cMsBusyRetry  = 1;
/* More pool blocks than any heap can have; ends a walk of a damaged list. */
constexpr unsigned cMaxPoolBlocks = 1u << 20;

constexpr const char szFunction[] = "QuillockException";

/* ---- Holding the heap ------------------------------------------------------------- */

enum HEAPHOLD
{
    enmHoldBusy,            /* another thread holds the mutex */
    enmHoldUnusable,        /* not a created mutex */
    enmHoldTaken,           /* taken now; released with zuSemMutexUnLock */
    enmHoldReentered        /* the faulting thread held it already; left untouched */
};

/* Takes the mutex when that needs no waiting; a hold the faulting thread
 * has already is left as it is (not nested). */
HEAPHOLD HeapHoldTry(PZUMUTEX pSem)
{
    if (zuSemMutexHeldByCaller(pSem))
        return enmHoldReentered;
    switch (zuSemMutexTryLock(pSem))
    {
        case ZUSEM_NO_ERROR:        return enmHoldTaken;
        case ZUSEM_ERROR_SEM_BUSY:  return enmHoldBusy;
        default:                    return enmHoldUnusable;
    }
}

ZUBOOL AddrInRange(uintptr_t u)
{
    return u >= ZU_ADDR_LOWEST && u < ZU_ADDR_END;
}

/* ---- Reading a heap whose records may be half changed ------------------------------- */

/* TRUE when pv is the start of a record slot of the heap's pool. */
ZUBOOL IsPoolSlot(PQUILLOCK pHeap, const void *pv)
{
    const uintptr_t u = (uintptr_t)pv;
    unsigned cBlocks = 0;
    for (PINPOOLBLOCK pPool = pHeap->pINPool; pPool && cBlocks < cMaxPoolBlocks; pPool = pPool->pNext, cBlocks++)
    {
        const uintptr_t uFirst = (uintptr_t)pPool->pvFirstItem;
        const ZUSIZE    cbItem = pPool->cbItem;
        if ((cbItem == sizeof(INFONODE) || cbItem == QUILLOCK_CB_INFONODE_SHORT) && u >= uFirst
            && (u - uFirst) % cbItem == 0 && (u - uFirst) / cbItem < pPool->cItems)
            return TRUE;
    }
    return FALSE;
}

/* The record of the tree whose block holds u, reading only pool slots and
 * no more levels than a tree can have; NULL when none is found that way. */
PINFONODE GuardedFindContaining(PQUILLOCK pHeap, PZUAVLPVNODECORE pNode, uintptr_t u)
{
    PZUAVLPVNODECORE pBest = NULL;
    for (unsigned cLevels = 0; pNode; cLevels++)
    {
        if (cLevels == ZUAVL_MAX_HEIGHT || !IsPoolSlot(pHeap, pNode))
            return NULL;
        if ((uintptr_t)pNode->Key <= u)
        {
            pBest = pNode;
            pNode = pNode->pRight;
        }
        else
            pNode = pNode->pLeft;
    }
    PINFONODE pIN = (PINFONODE)pBest;
    return pIN && u - (uintptr_t)pIN->pvBlock < pIN->cbBlock ? pIN : NULL;
}

/* The quarantined block not in pFree yet (newer than pINFreeTree) whose
 * block holds u, following the quarantine list from its newest entry
 * through pool slots only, no further than the quarantine can reach; NULL
 * when none is found that way. */
PINFONODE GuardedFindPendingFreed(PQUILLOCK pHeap, uintptr_t u)
{
    constexpr unsigned cMaxSteps = 1u << 20;
    const PINFONODE    pStop = pHeap->pINFreeTree;
    unsigned           cSteps = 0;
    for (PINFONODE pIN = pHeap->pINFreeNew; pIN && pIN != pStop && cSteps < cMaxSteps; pIN = pIN->pINNext, cSteps++)
    {
        if (!IsPoolSlot(pHeap, pIN))
            return NULL;
        if (pIN->enmType == enmFreed && u - (uintptr_t)pIN->pvBlock < pIN->cbBlock)
            return pIN;
    }
    return NULL;
}

/* The loose block (a packed block in use in no tree) whose block holds u,
 * following the loose list from its newest entry through pool slots only,
 * as far as GuardedFindPendingFreed goes; NULL when none is found that
 * way. */
PINFONODE GuardedFindLoose(PQUILLOCK pHeap, uintptr_t u)
{
    constexpr unsigned cMaxSteps = 1u << 20;
    unsigned           cSteps = 0;
    for (PINFONODE pIN = pHeap->pINLooseNew; pIN && cSteps < cMaxSteps; pIN = pIN->pINNext, cSteps++)
    {
        if (!IsPoolSlot(pHeap, pIN))
            return NULL;
        if (pIN->enmType == enmUsed && u - (uintptr_t)pIN->pvBlock < pIN->cbBlock)
            return pIN;
    }
    return NULL;
}

/* psz when it is a text of the heap's string blocks, else NULL. */
const char *GuardedString(PQUILLOCK pHeap, const char *psz)
{
    const uintptr_t u = (uintptr_t)psz;
    unsigned cBlocks = 0;
    for (PSTRINGBLOCK pBlock = pHeap->pStringBlocks; pBlock && cBlocks < cMaxPoolBlocks;
         pBlock = pBlock->pNext, cBlocks++)
        if (u >= (uintptr_t)(pBlock + 1) && u < (uintptr_t)pBlock->pvCurrent
            && (uintptr_t)pBlock->pvCurrent <= (uintptr_t)pBlock + QUILLOCK_CB_STRINGBLOCK)
            return psz;
    return NULL;
}

void GuardLocTime(PQUILLOCK pHeap, PLOCTIME pLocTime)
{
    pLocTime->pszFile     = GuardedString(pHeap, pLocTime->pszFile);
    pLocTime->pszFunction = GuardedString(pHeap, pLocTime->pszFunction);
}

/* The record whose block or region holds u: a block in use, a freed block
 * (a packed one found through its slot unless fGuarded) or an available
 * region (blocks made ahead and kept for it among them). */
PINFONODE FindRecord(PQUILLOCK pHeap, uintptr_t u, ZUBOOL fGuarded)
{
    if (!fGuarded)
    {
        INUsedTreeSync(pHeap);
        INFreeTreeSync(pHeap);
        INAvailFlush(pHeap);
    }
    PINFONODE pHeld = fGuarded ? pHeap->pINAvailHeld : NULL;
    if (pHeld && IsPoolSlot(pHeap, pHeld) && u - (uintptr_t)pHeld->pvBlock < pHeld->cbBlock)
        return pHeld;
    for (ZUSIZE i = 0; i < 2 * QUILLOCK_CREADY; i++)     /* blocks made ahead and kept for it */
    {
        ZUBOOL    fKept  = i >= QUILLOCK_CREADY;
        ZUSIZE    iAt    = fKept ? i - QUILLOCK_CREADY : i;
        if (iAt >= (fKept ? pHeap->cINRecycle : pHeap->cINReady))
            continue;
        PINFONODE pAhead = fKept ? pHeap->apINRecycle[iAt] : pHeap->apINReady[iAt];
        if ((!fGuarded || IsPoolSlot(pHeap, pAhead)) && u - (uintptr_t)pAhead->pvBlock < pAhead->cbBlock)
            return pAhead;
    }
    PZUAVLPVNODECORE *const appTrees[] = { &pHeap->pUsed, &pHeap->pFree, &pHeap->pAvail };
    for (PZUAVLPVNODECORE *ppTree : appTrees)
    {
        PINFONODE pIN = fGuarded ? GuardedFindContaining(pHeap, *ppTree, u)
                                 : INFindContaining(ppTree, (const void *)u);
        if (pIN)
            return pIN;
        if (fGuarded && ppTree == &pHeap->pFree && (pIN = GuardedFindPendingFreed(pHeap, u)) != NULL)
            return pIN;
        if (fGuarded && ppTree == &pHeap->pUsed && (pIN = GuardedFindLoose(pHeap, u)) != NULL)
            return pIN;
    }
    return fGuarded ? NULL : FallbackFindFreed(pHeap, (const void *)u);    /* packed freed blocks: in no tree */
}

/* ---- The diagnosis: snapshot, classification, report, repair ---------------------------
 * The snapshot copies the record (its texts checked when the records may be
 * half changed) and looks up the faulting instruction's module, without
 * waiting for the loader's lock, which the interrupted code may hold;
 * QuillockClassifyFault and the report read only the snapshot. */

void TakeSnapshot(QUILLOCKFAULT *pFault, PQUILLOCK pHeap, const INFONODE *pIN, uintptr_t u, ENMACCESS enmAccess,
                  const void *pvIP, ZUBOOL fGuarded, const void *pvUContext)
{
    pFault->Node = *pIN;
    if (fGuarded)
    {
        GuardLocTime(pHeap, &pFault->Node.Alloc);
        GuardLocTime(pHeap, &pFault->Node.ReAlloc);
        GuardLocTime(pHeap, &pFault->Node.Free);
    }
    pFault->uAccess   = u;
    pFault->enmAccess = enmAccess;
    pFault->pvIP      = pvIP;
    pFault->fIPModule = zuOsModuleFromAddressNoWait(pvIP, pFault->szIPModule, sizeof(pFault->szIPModule),
                                                   &pFault->iIPObject, &pFault->uIPOffset);
    pFault->idStack   = pvUContext ? ZuStackCapture(pvUContext, 0) : 0;
}

/* Commits the page of the classified fault in the record pIN and marks what
 * was committed; TRUE when it was. */
ZUBOOL Repair(PQUILLOCK pHeap, PINFONODE pIN, const QUILLOCKFAULT *pFault)
{
    if (!zuBigCommit((void *)(pFault->uAccess & ~(uintptr_t)(ZUPAGESIZE - 1)), ZUPAGESIZE, TRUE))
        return FALSE;
    if (pFault->enmPart == enmFaultEFence)
        pIN->enmFlags |= enmEFCommitted;
    else if (pFault->enmPart == enmFaultTFence)
        pIN->enmFlags |= enmTFCommitted;
    else if (pIN->enmType == enmFreed)
        pIN->enmFlags |= enmFreedCommitted;
    pHeap->cViolationFixes++;
    return TRUE;
}

/* Diagnoses the fault at u in the record pIN of the heap, which the caller
 * holds (fGuarded: held already by the faulting thread, so the records may
 * be half changed and nothing is repaired); TRUE when the page of u was
 * committed. */
ZUBOOL Diagnose(PQUILLOCK pHeap, PINFONODE pIN, uintptr_t u, ENMACCESS enmAccess, void *pvIP, ZUBOOL fGuarded,
                const void *pvUContext)
{
    pHeap->cViolations++;
    QUILLOCKFAULT Fault;
    TakeSnapshot(&Fault, pHeap, pIN, u, enmAccess, pvIP, fGuarded, pvUContext);
    QuillockClassifyFault(&Fault, !fGuarded, fCfgAutofix);
    QUILLOCKSUMMARY Sum;
    QuillockSummaryStart(&Sum, pHeap);
    return QuillockReportFault(&Fault, szFileId, __LINE__, szFunction, &Sum) && Repair(pHeap, pIN, &Fault);
}

/* A fault is also the moment to look at the fences of the heap's packed
 * fallback blocks (quillockfallback.h), which no electric fence guards: a
 * stray write that faulted at last may have gone through them before.
 * Each damaged one is reported as the heap check reports it. */
void CheckFallbackFences(PQUILLOCK pHeap)
{
    INUsedTreeSync(pHeap);
    ZUAVLPVENUMDATA EnumData;
    for (PINFONODE pIN = (PINFONODE)zuAvlPVIntBeginEnumTree(&pHeap->pUsed, &EnumData, TRUE);
         pIN; pIN = (PINFONODE)zuAvlPVIntGetNextNode(&EnumData))
        if (pIN->enmFlags & enmFallback)
            INCheckFences(pHeap, pIN, szFileId, __LINE__, "QuillockException");
}

} /* namespace */

ZUBOOL QuillockException(void *pvAccess, ENMACCESS enmAccess, void *pvIP, void *pvOS)
{
    (void)pvOS;
    return QuillockExceptionEx(pvAccess, enmAccess, pvIP, NULL);
}

ZUBOOL QuillockExceptionEx(void *pvAccess, ENMACCESS enmAccess, void *pvIP, const void *pvUContext)
{
    const uintptr_t u = (uintptr_t)pvAccess;
    if (!AddrInRange(u) || !fReadEnvVars)
        return FALSE;

    for (;;)
    {
        if (zuSemSharedLockRead(&zuHeapsLock) != ZUSEM_NO_ERROR)
            return FALSE;
        PQUILLOCK pHeap = QuillockHeapOfAddressLocked(pvAccess);
        HEAPHOLD enmHold = pHeap ? HeapHoldTry(&pHeap->Lock) : enmHoldUnusable;
        if (enmHold == enmHoldBusy)
        {
            zuSemSharedUnLock(&zuHeapsLock);
            zuOsSleepMs(cMsBusyRetry);
            continue;
        }

        ZUBOOL fProcessed = FALSE;
        if (enmHold != enmHoldUnusable)
        {
            const ZUBOOL fGuarded = enmHold == enmHoldReentered;
            PINFONODE pIN = FindRecord(pHeap, u, fGuarded);
            if (pIN)
                fProcessed = Diagnose(pHeap, pIN, u, enmAccess, pvIP, fGuarded, pvUContext);
            if (pIN && !fGuarded && pHeap->pFb)
                CheckFallbackFences(pHeap);
            if (enmHold == enmHoldTaken)
                zuSemMutexUnLock(&pHeap->Lock);
        }
        zuSemSharedUnLock(&zuHeapsLock);
        return fProcessed;
    }
}
