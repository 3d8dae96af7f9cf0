/*
 * quillockanchor.cpp - creation, destruction and validation of heaps, and
 * the registry of all live heaps with the search for an address's owner.
 */
#include "zuinternal.h"
#include "quillock.h"
#include "quillockops.h"
#include "zuBig/zubigalloc.h"
#include "zuLog/zulog.h"
#include "zuMisc/zumisc.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockanchor.cpp");

PZUAVLPVNODECORE pHeaps;
ZUSHRSEM         zuHeapsLock;

namespace
{

constexpr ZUSIZE cbFirstRegion = 0x100000;          /* a growing heap's first region */
constexpr ZUSIZE cbMaxHeapMin  = 0x10000;           /* smallest maximum size */
constexpr ZUSIZE fHeapFlagsValid = 0xF000 & ~0x4000u;
constexpr ZUSIZE fBigAllocValid  = ZUHEAP_BAF_MASK & ~ZUHEAP_BAF_RESERVE_ONLY;

/* TRUE for the arguments a heap can be created with; the fixed heap's
 * region (its size plus the anchor page) must be a 32-bit size. */
ZUBOOL CreateArgsValid(ZUSIZE fHeapFlags, ZUSIZE fBigAllocFlags, ZUSIZE cbMaxHeapSize)
{
    if ((fBigAllocFlags & ~fBigAllocValid) || (fHeapFlags & ~fHeapFlagsValid))
        return FALSE;
    if (cbMaxHeapSize != 0 && cbMaxHeapSize < cbMaxHeapMin)
        return FALSE;
    if (cbMaxHeapSize % ZUPAGESIZE)
        return FALSE;
    if (fHeapFlags & QUILLOCK_FLAGS_FIXED)
        return cbMaxHeapSize != 0 && cbMaxHeapSize <= UINT32_MAX - ZUPAGESIZE;
    return TRUE;
}

/* The anchor whose registry core is pCore. */
PQUILLOCK AnchorFromCore(PZUAVLPVNODECORE pCore)
{
    return (PQUILLOCK)((char *)pCore - offsetof(struct _Quillock, avlcore));
}

/* Releases everything a heap holds, its lock and finally the first region
 * with the anchor; the heap must be out of the registry. */
void HeapRelease(PQUILLOCK pHeap)
{
    for (PBIGBLOCK pRegion = pHeap->pBigBlock; pRegion; pRegion = pRegion->pNext)
        if (pRegion->fFreeable)
            zuBigFree(pRegion->pv);
    for (PSTRINGBLOCK pBlock = pHeap->pStringBlocks; pBlock;)
    {
        PSTRINGBLOCK pNext = pBlock->pNext;
        zuBigFree(pBlock);
        pBlock = pNext;
    }
    for (PINPOOLBLOCK pPool = pHeap->pINPool; pPool;)
    {
        PINPOOLBLOCK pNext = pPool->pNext;
        zuBigFree(pPool);
        pPool = pNext;
    }
    zuSemMutexDestroy(&pHeap->Lock);
    zuBigFree(pHeap);
}

/* Records the first region of a fresh heap as available space and as its
 * first (not freeable) region; FALSE when no record slot can be had. */
ZUBOOL HeapAddFirstRegion(PQUILLOCK pHeap, ZUSIZE cbInitial)
{
    PINFONODE pIN = INAlloc(pHeap);
    if (!pIN)
        return FALSE;
    pIN->enmType  = enmAvail;
    pIN->enmFlags = 0;
    pIN->pvBlock  = (char *)pHeap + ZUPAGESIZE;
    pIN->cbBlock  = cbInitial - ZUPAGESIZE;
    pIN->avlcore.Key     = pIN->pvBlock;
    pIN->avlcoresize.Key = pIN->cbBlock;
    zuAvlPVIntInsert(&pHeap->pAvail, &pIN->avlcore);
    zuAvlULMIntInsert(&pHeap->pAvailSize, &pIN->avlcoresize);

    PBIGBLOCK pRegion = (PBIGBLOCK)INAlloc(pHeap);
    if (!pRegion)
        return FALSE;
    pRegion->fFreeable   = FALSE;
    pRegion->pv          = pIN->pvBlock;
    pRegion->cb          = pIN->cbBlock;
    pRegion->pNext       = NULL;
    pRegion->avlcore.Key = pRegion->pv;
    pHeap->pBigBlock     = pRegion;
    zuAvlPVIntInsert(&pHeap->pBigBlockTree, &pRegion->avlcore);
    return TRUE;
}

/* After pHeap has left the registry (so no thread can start waiting for its
 * lock): marks it dying, lets go of every hold of the caller and returns once
 * each thread that was waiting for the lock has seen that and let go. */
void WaitForLockWaiters(PQUILLOCK pHeap)
{
    pHeap->fDestroying = TRUE;
    while (zuSemMutexHeldByCaller(&pHeap->Lock))
        zuSemMutexUnLock(&pHeap->Lock);
    for (unsigned cTries = 0; __atomic_load_n(&pHeap->cLockWaiters, __ATOMIC_ACQUIRE) != 0; cTries++)
    {
        if (cTries < 64)
            zuOsYield();
        else
            zuOsSleepMs(1);
    }
}

} /* namespace */

PQUILLOCK QuillockCreate(ZUSIZE fHeapFlags, ZUSIZE fBigAllocFlags, ZUSIZE cbMaxHeapSize,
                         const char *pszFile, int iLine, const char *pszFunction)
{
    if (!CreateArgsValid(fHeapFlags, fBigAllocFlags, cbMaxHeapSize) || !InitGlobals())
        return NULL;

    ZUSIZE cbInitial = (fHeapFlags & QUILLOCK_FLAGS_FIXED) ? cbMaxHeapSize + ZUPAGESIZE : cbFirstRegion;
    PQUILLOCK pHeap = (PQUILLOCK)zuBigAlloc(cbInitial, fBigAllocFlags | ZUHEAP_BAF_RESERVE_ONLY);
    if (!pHeap)
        return NULL;
    if (!zuBigCommit(pHeap, ZUPAGESIZE, TRUE))
    {
        zuBigFree(pHeap);
        return NULL;
    }

    zuMemCpy(pHeap->szSignature, QUILLOCK_SIGNATURE, sizeof(pHeap->szSignature));
    pHeap->fHeapFlags     = fHeapFlags;
    pHeap->fBigAllocFlags = fBigAllocFlags;
    pHeap->cbMaxHeapSize  = cbMaxHeapSize ? cbMaxHeapSize : UINT32_MAX;
    if (zuSemMutexCreate(&pHeap->Lock, (fBigAllocFlags & ZUHEAP_BAF_SHARED) ? TRUE : FALSE) != ZUSEM_NO_ERROR)
    {
        zuBigFree(pHeap);
        return NULL;
    }

    SetLocTime(pHeap, &pHeap->Create, ZUVALIDPSZ(pszFile) && *pszFile ? pszFile : "QuillockCreate",
               iLine, pszFunction);
    if (pHeap->pStringBlocks && HeapAddFirstRegion(pHeap, cbInitial)
        && zuSemSharedLockWrite(&zuHeapsLock) == ZUSEM_NO_ERROR)
    {
        pHeap->avlcore.Key = pHeap;
        zuAvlPVIntInsert(&pHeaps, &pHeap->avlcore);
        zuSemSharedUnLock(&zuHeapsLock);
        return pHeap;
    }
    HeapRelease(pHeap);
    return NULL;
}

ZUBOOL QuillockDestroy(PQUILLOCK pHeap, ZUBOOL fForced, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!QuillockIsValidAnchor(pHeap, FALSE, "QuillockDestroy", pszFile, iLine, pszFunction))
        return FALSE;

    HeapCheckLocked(pHeap, pszFile, iLine, pszFunction);    /* its result does not matter */
    if ((!fForced && pHeap->cCurAllocated != 0)
        || zuSemSharedLockWrite(&zuHeapsLock) != ZUSEM_NO_ERROR)
    {
        zuSemMutexUnLock(&pHeap->Lock);
        return FALSE;
    }
    zuAvlPVIntRemove(&pHeaps, pHeap);
    zuSemSharedUnLock(&zuHeapsLock);
    WaitForLockWaiters(pHeap);
    HeapRelease(pHeap);
    return TRUE;
}

ZUBOOL QuillockLockLiveHeap(PQUILLOCK pHeap)
{
    if (zuSemSharedLockRead(&zuHeapsLock) != ZUSEM_NO_ERROR)
        return FALSE;
    ZUSIZE rc = zuAvlPVIntGet(&pHeaps, pHeap) ? zuSemMutexTryLock(&pHeap->Lock) : ZUSEM_ERROR_INVALID_HANDLE;
    if (rc == ZUSEM_ERROR_SEM_BUSY)
        zuAtomicIncV(&pHeap->cLockWaiters);         /* keeps the anchor until it is let go */
    zuSemSharedUnLock(&zuHeapsLock);
    if (rc != ZUSEM_ERROR_SEM_BUSY)
        return rc == ZUSEM_NO_ERROR;

    /* Wait without the registry: the heap may be destroyed meanwhile, but its
     * destruction waits for this thread's word that it has let go. */
    ZUBOOL fLive = zuSemMutexLock(&pHeap->Lock) == ZUSEM_NO_ERROR;
    if (fLive && pHeap->fDestroying)
    {
        zuSemMutexUnLock(&pHeap->Lock);
        fLive = FALSE;
    }
    zuAtomicDecV(&pHeap->cLockWaiters);             /* a dying heap's last touch */
    return fLive;
}

ZUBOOL QuillockIsValidAnchor(PQUILLOCK pHeap, ZUBOOL fCheckTree, const char *pszHeapFunc,
                             const char *pszFile, int iLine, const char *pszFunction)
{
    (void)fCheckTree;
    if (ZUVALIDPTRRANGE(pHeap, sizeof(*pHeap)) && QuillockLockLiveHeap(pHeap))
    {
        if (zuMemCmp(pHeap->szSignature, QUILLOCK_SIGNATURE, sizeof(pHeap->szSignature)) == 0)
            return TRUE;
        zuSemMutexUnLock(&pHeap->Lock);
    }
    zuLog(hzuLogMod, pszFile, iLine, pszFunction, ZULOG_TYPE_QUILLOCK,
          "%s: Invalid anchor block. pv=%p", pszHeapFunc, pHeap);
    return FALSE;
}

PQUILLOCK QuillockHeapOfAddressLocked(const void *pv)
{
    ZUAVLPVENUMDATA EnumData;
    for (PZUAVLPVNODECORE pCore = zuAvlPVIntBeginEnumTree(&pHeaps, &EnumData, TRUE);
         pCore; pCore = zuAvlPVIntGetNextNode(&EnumData))
    {
        PQUILLOCK pHeap = AnchorFromCore(pCore);
        PBIGBLOCK pRegion = (PBIGBLOCK)zuAvlPVIntGetBestFit(&pHeap->pBigBlockTree, (ZUAVLPVKEY)pv, FALSE);
        if (pRegion && (uintptr_t)pv - (uintptr_t)pRegion->pv < pRegion->cb)
            return pHeap;
    }
    return NULL;
}

PQUILLOCK QuillockFindHeap(const void *pv, const char *pszFile, int iLine, const char *pszFunction)
{
    (void)pszFile, (void)iLine, (void)pszFunction;
    if (zuSemSharedLockRead(&zuHeapsLock) != ZUSEM_NO_ERROR)
        return NULL;
    PQUILLOCK pFound = QuillockHeapOfAddressLocked(pv);
    zuSemSharedUnLock(&zuHeapsLock);
    return pFound;
}
