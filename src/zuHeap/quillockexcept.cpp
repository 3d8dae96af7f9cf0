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
#include "quillockops.h"
#include "zuBig/zubigalloc.h"
#include "zuLog/zulog.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockexcept.cpp");

namespace
{

constexpr ZUSIZE   cchLocText    = QUILLOCK_CCH_LOCTIME;
constexpr ZUSIZE   cchLocRender  = QUILLOCK_CCH_LOCTIME - 3;    /* room for "\r\n" */
constexpr ZUSIZE   cbOSInfo      = 80;
constexpr ZUSIZE   cbModuleName  = 24;
constexpr uint32_t cMsBusyRetry  = 1;
/* More pool blocks than any heap can have; ends a walk of a damaged list. */
constexpr unsigned cMaxPoolBlocks = 1u << 20;

constexpr const char szFunction[] = "QuillockException";

const char *AccessWord(ENMACCESS enmAccess)
{
    return enmAccess == enmRead ? "read" : enmAccess == enmWrite ? "write" : "unknown";
}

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
        if (pPool->cbItem == sizeof(INFONODE) && u >= uFirst && (u - uFirst) % sizeof(INFONODE) == 0
            && (u - uFirst) / sizeof(INFONODE) < pPool->cItems)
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

/* The record whose block or region holds u: a block in use, a freed block or
 * an available region. */
PINFONODE FindRecord(PQUILLOCK pHeap, uintptr_t u, ZUBOOL fGuarded)
{
    PZUAVLPVNODECORE *const appTrees[] = { &pHeap->pUsed, &pHeap->pFree, &pHeap->pAvail };
    for (PZUAVLPVNODECORE *ppTree : appTrees)
    {
        PINFONODE pIN = fGuarded ? GuardedFindContaining(pHeap, *ppTree, u)
                                 : INFindContaining(ppTree, (const void *)u);
        if (pIN)
            return pIN;
    }
    return NULL;
}

/* ---- The diagnosis ------------------------------------------------------------------- */

/* Renders a call site for the box, ended by "\r\n"; left empty when unset. */
void RenderLocTime(const LOCTIME *pLocTime, const char *pszDesc, char *psz)
{
    ZUSIZE cch = MakeLocTimeStr(pLocTime, pszDesc, psz, cchLocRender);
    zuStrNFormat(psz + cch, cchLocText - cch, "\r\n");
}

/* "EIP is in <module> 0x<object>:0x<offset>\r\n", or empty when no module
 * holds the address.  The module is looked up without waiting for the
 * loader's lock, which the interrupted code may hold. */
void DescribeIP(const void *pvIP, char *pszOSInfo)
{
    char szModule[cbModuleName];
    ZUSIZE iObject = 0;
    uintptr_t uOffset = 0;
    pszOSInfo[0] = '\0';
    if (zuOsModuleFromAddressNoWait(pvIP, szModule, sizeof(szModule), &iObject, &uOffset))
        zuStrNFormat(pszOSInfo, cbOSInfo, "EIP is in %s 0x%04x:0x%08x\r\n", szModule, iObject, (ZUSIZE)uOffset);
}

/* Diagnoses the fault at u in the record pIN of the heap, which the caller
 * holds; repairs it when asked and fMayRepair.  TRUE when the page of u was
 * committed. */
ZUBOOL Diagnose(PQUILLOCK pHeap, PINFONODE pIN, uintptr_t u, ENMACCESS enmAccess, void *pvIP, ZUBOOL fMayRepair)
{
    const char *pszAccess = AccessWord(enmAccess);
    pHeap->cViolations++;

    /* Everything below is read from a copy; only the repair writes the record. */
    INFONODE Node = *pIN;
    if (!fMayRepair)
    {
        GuardLocTime(pHeap, &Node.Alloc);
        GuardLocTime(pHeap, &Node.ReAlloc);
        GuardLocTime(pHeap, &Node.Free);
    }
    char szLocAlloc[cchLocText] = "", szLocReAlloc[cchLocText] = "", szLocFree[cchLocText] = "";
    ZUBOOL fUserAccess = FALSE, fEFAccess = FALSE, fTFAccess = FALSE, fFixable = FALSE, fFixIt = FALSE;
    const uintptr_t uUser = (uintptr_t)Node.pvUser;
    if (Node.enmType == enmFreed)
        RenderLocTime(&Node.Free, "Free:\t", szLocFree);
    if (Node.enmType == enmUsed || Node.enmType == enmFreed)
    {
        RenderLocTime(&Node.Alloc, "Alloc:\t", szLocAlloc);
        if (Node.ReAlloc.Time.Year != 0)
            RenderLocTime(&Node.ReAlloc, "ReAlloc:\t", szLocReAlloc);
        fUserAccess = u >= uUser && u - uUser < Node.cbUser;
        if ((Node.enmFlags & enmEFTypeMask) == enmEFBefore)
            fEFAccess = u < uUser;
        else
            fEFAccess = u - uUser >= Node.cbUser && u >= uUser;
        fTFAccess = !fUserAccess && !fEFAccess;
        fFixable  = fMayRepair;
        fFixIt    = fMayRepair && fCfgAutofix;
    }

    char szOSInfo[cbOSInfo];
    DescribeIP(pvIP, szOSInfo);

    const void *pvAccess = (const void *)u;
    const char *pszState;
    switch (Node.enmType)
    {
        case enmUsed:
        case enmFreed:
            pszState = Node.enmType == enmUsed ? "in use" : "freed";
            zuLog(hzuLogMod, szFileId, __LINE__, szFunction, ZULOG_TYPE_QUILLOCK,
                  Node.enmType == enmUsed
                      ? "Attempted %s access at %p from %p.\r\nThis is within an used block: pvBlock=%p cbBlock=%p pvUser=%p cbUser=%p"
                      : "Attempted %s access at %p from %p.\r\nThis is within a freed block: pvBlock=%p cbBlock=%p pvUser=%p cbUser=%p",
                  pszAccess, pvAccess, pvIP, Node.pvBlock, (void *)(uintptr_t)Node.cbBlock, Node.pvUser,
                  (void *)(uintptr_t)Node.cbUser);
            break;
        case enmAvail:
            pszState = "available (pvUser/cbUser bogus)";
            zuLog(hzuLogMod, szFileId, __LINE__, szFunction, ZULOG_TYPE_QUILLOCK,
                  "Attempted %s access at %p from %p.\r\nThis is within an available block: pvBlock=%p cbBlock=%p",
                  pszAccess, pvAccess, pvIP, Node.pvBlock, (void *)(uintptr_t)Node.cbBlock);
            break;
        default:
            pszState = "available (pvUser/cbUser bogus)";
            zuLog(hzuLogMod, szFileId, __LINE__, szFunction, ZULOG_TYPE_QUILLOCK,
                  "Invalid node type! enmType=%d.", (int)Node.enmType);
            break;
    }

    const ZUBOOL fAsk = fFixable && !fFixIt;
    int iAnswer = zuLogFatalMessage(fAsk ? ZULOGMSG_NO : ZULOGMSG_OK, "Quillock - EF Violation!",
                                    fAsk ? "Press 'YES' to try fix the violation by committing the page."
                                         : "Press 'OK' to crash.",
                                    szFileId, __LINE__, szFunction,
                                    "Violation at %p. Attempted %s access.\r\nIP=%p\r\n%s\r\nThe heap block is %s.\r\n"
                                    "pvUser=%p  cbUser=%p\r\npvBlock=%p  cbBlock=%p\r\n%s%s%s%s",
                                    pvAccess, pszAccess, pvIP, szOSInfo, pszState,
                                    Node.pvUser, (void *)(uintptr_t)Node.cbUser,
                                    Node.pvBlock, (void *)(uintptr_t)Node.cbBlock,
                                    szLocAlloc, szLocReAlloc, szLocFree,
                                    fUserAccess ? "Accessed User Data.\r\n"
                                    : fEFAccess ? "Accessed Electric Fence.\r\n"
                                    : fTFAccess ? "Accessed Traditional Fence.\r\n"
                                    : "opps!");
    if (fAsk && iAnswer == ZULOGMSG_YES)
        fFixIt = TRUE;
    if (!fFixIt || !zuBigCommit((void *)(u & ~(uintptr_t)(ZUPAGESIZE - 1)), ZUPAGESIZE, TRUE))
        return FALSE;

    if (fEFAccess)
        pIN->enmFlags |= enmEFCommitted;
    else if (fTFAccess)
        pIN->enmFlags |= enmTFCommitted;
    else if (pIN->enmType == enmFreed)
        pIN->enmFlags |= enmFreedCommitted;
    pHeap->cViolationFixes++;
    return TRUE;
}

/* A fault is also the moment to look at the fences of the heap's packed
 * fallback blocks (quillockfallback.h), which no electric fence guards: a
 * stray write that faulted at last may have gone through them before.
 * Each damaged one is reported as the heap check reports it. */
void CheckFallbackFences(PQUILLOCK pHeap)
{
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
                fProcessed = Diagnose(pHeap, pIN, u, enmAccess, pvIP, !fGuarded);
            if (pIN && !fGuarded && pHeap->cFbChunks)
                CheckFallbackFences(pHeap);
            if (enmHold == enmHoldTaken)
                zuSemMutexUnLock(&pHeap->Lock);
        }
        zuSemSharedUnLock(&zuHeapsLock);
        return fProcessed;
    }
}
