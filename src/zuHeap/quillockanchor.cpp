/*
 * quillockanchor.cpp - the registry of all live heaps: its start-up, the
 * entry and exit of a heap, the validation and locking of an anchor, the
 * search for an address's owner and the heap-wide services built on the
 * registry (quillocksvc.h: fork protection, blocks in use).
 */
#include "zuinternal.h"
#include "quillock.h"
#include "quillocksvc.h"
#include "zuLog/zulog.h"
#include "zuMisc/zumisc.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockanchor.cpp");

PZUAVLPVNODECORE pHeaps;
ZUSHRSEM         zuHeapsLock;

namespace
{

/* The once-guard of the registry's start-up: not made, being made by one
 * thread, made (fRegistryReady tells whether zuHeapsLock exists). */
enum { enmRegistryNone = 0, enmRegistryMaking = 1, enmRegistryMade = 2 };
volatile ZUSIZE uRegistryState;
ZUBOOL          fRegistryReady;

/* The fork protection's heaps (in ascending order; NULL: skipped) and the
 * registry again, to compare; fForkRegistry: the registry is held across
 * the fork.  Only the forking thread touches them. */
PQUILLOCK       apForkHeaps[QUILLOCK_CFORK_HEAPS];
size_t          cForkHeaps;
PQUILLOCK       apForkCheck[QUILLOCK_CFORK_HEAPS];
ZUBOOL          fForkRegistry;

/* Grows at every heap's exit from the registry (under its write lock): a
 * heap found registered stays so while the count is the same. */
ZUSIZE cHeapExits;
/* The heap the thread found last as an address's owner, and cHeapExits
 * then: blocks are mostly released in the heap of the thread's own. */
__thread PQUILLOCK tlspHeapFound __attribute__((tls_model("initial-exec")));
__thread ZUSIZE    tlscHeapExitsFound __attribute__((tls_model("initial-exec")));

/* The heap the thread found registered last, and cHeapExits then. */
__thread PQUILLOCK tlspHeapLive __attribute__((tls_model("initial-exec")));
__thread ZUSIZE    tlscHeapExitsLive __attribute__((tls_model("initial-exec")));

/* TRUE when pHeap is a registered heap; the caller holds the registry. */
ZUBOOL HeapRegisteredLocked(PQUILLOCK pHeap)
{
    if (pHeap == tlspHeapLive && tlscHeapExitsLive == cHeapExits)
        return TRUE;
    if (!zuAvlPVIntGet(&pHeaps, pHeap))
        return FALSE;
    tlspHeapLive      = pHeap;
    tlscHeapExitsLive = cHeapExits;
    return TRUE;
}

/* TRUE when one of pHeap's regions holds pv; the caller holds the registry. */
ZUBOOL HeapHoldsLocked(PQUILLOCK pHeap, const void *pv)
{
    PBIGBLOCK pRegion = (PBIGBLOCK)zuAvlPVIntGetBestFit(&pHeap->pBigBlockTree, (ZUAVLPVKEY)pv, FALSE);
    return pRegion && (uintptr_t)pv - (uintptr_t)pRegion->pv < pRegion->cb;
}

/* The anchor whose registry core is pCore. */
PQUILLOCK AnchorFromCore(PZUAVLPVNODECORE pCore)
{
    return (PQUILLOCK)((char *)pCore - offsetof(struct _Quillock, avlcore));
}

/* Calls fn for every registered heap in ascending address order while it
 * returns TRUE; the caller holds the registry. */
template <typename FN>
void ForEachHeapLocked(FN fn)
{
    ZUAVLPVENUMDATA EnumData;
    for (PZUAVLPVNODECORE pCore = zuAvlPVIntBeginEnumTree(&pHeaps, &EnumData, TRUE);
         pCore && fn(AnchorFromCore(pCore)); pCore = zuAvlPVIntGetNextNode(&EnumData))
        ;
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

/* Copies the registry's private heaps (those of this process alone), in
 * ascending order, into apHeaps; their number (at most cMax).  The caller
 * holds the registry. */
size_t ListPrivateHeaps(PQUILLOCK *apHeaps, size_t cMax)
{
    size_t c = 0;
    ForEachHeapLocked([&](PQUILLOCK pHeap) {
        if (!(pHeap->fBigAllocFlags & ZUHEAP_BAF_SHARED))
            apHeaps[c++] = pHeap;
        return c < cMax;
    });
    return c;
}

void UnlockForkHeaps(void)
{
    for (size_t i = cForkHeaps; i-- > 0;)
        if (apForkHeaps[i])
            zuSemMutexUnLock(&apForkHeaps[i]->Lock);
    cForkHeaps = 0;
}

} /* namespace */

ZUBOOL QuillockRegistryInit(void)
{
    if (__atomic_load_n(&uRegistryState, __ATOMIC_ACQUIRE) != enmRegistryMade)
    {
        if (zuAtomicSetEqual(&uRegistryState, enmRegistryMaking, enmRegistryNone))
        {
            pHeaps = NULL;
            fRegistryReady = zuSemSharedCreate(&zuHeapsLock, FALSE) == ZUSEM_NO_ERROR;
            __atomic_store_n(&uRegistryState, enmRegistryMade, __ATOMIC_RELEASE);
            zuOsWake(&uRegistryState, INT32_MAX, FALSE);
        }
        else
            while (__atomic_load_n(&uRegistryState, __ATOMIC_ACQUIRE) == enmRegistryMaking)
                zuOsWait(&uRegistryState, enmRegistryMaking, FALSE);
    }
    return fRegistryReady;
}

ZUBOOL QuillockRegister(PQUILLOCK pHeap)
{
    if (zuSemSharedLockWrite(&zuHeapsLock) != ZUSEM_NO_ERROR)
        return FALSE;
    pHeap->avlcore.Key = pHeap;
    zuAvlPVIntInsert(&pHeaps, &pHeap->avlcore);
    zuSemSharedUnLock(&zuHeapsLock);
    return TRUE;
}

ZUBOOL QuillockUnregister(PQUILLOCK pHeap)
{
    if (zuSemSharedLockWrite(&zuHeapsLock) != ZUSEM_NO_ERROR)
        return FALSE;
    zuAvlPVIntRemove(&pHeaps, pHeap);
    cHeapExits++;
    zuSemSharedUnLock(&zuHeapsLock);
    WaitForLockWaiters(pHeap);
    return TRUE;
}

namespace
{

/* QuillockLockLiveHeap of a heap found held by another thread, its
 * cLockWaiters counted.  Waits without the registry: the heap may be
 * destroyed meanwhile, but its destruction waits for this thread's word
 * that it has let go. */
__attribute__((noinline)) ZUBOOL WaitForLiveHeap(PQUILLOCK pHeap)
{
    ZUBOOL fLive = zuSemMutexLock(&pHeap->Lock) == ZUSEM_NO_ERROR;
    if (fLive && pHeap->fDestroying)
    {
        zuSemMutexUnLock(&pHeap->Lock);
        fLive = FALSE;
    }
    zuAtomicDecV(&pHeap->cLockWaiters);             /* a dying heap's last touch */
    return fLive;
}

/* QuillockLockLiveHeap, inline in the anchor check of every call. */
inline __attribute__((always_inline)) ZUBOOL LockLiveHeap(PQUILLOCK pHeap)
{
    if (zuSemSharedLockRead(&zuHeapsLock) != ZUSEM_NO_ERROR)
        return FALSE;
    ZUSIZE rc = HeapRegisteredLocked(pHeap) ? zuSemMutexTryLock(&pHeap->Lock) : ZUSEM_ERROR_INVALID_HANDLE;
    if (rc == ZUSEM_ERROR_SEM_BUSY)
        zuAtomicIncV(&pHeap->cLockWaiters);         /* keeps the anchor until it is let go */
    zuSemSharedUnLock(&zuHeapsLock);
    return rc == ZUSEM_ERROR_SEM_BUSY ? WaitForLiveHeap(pHeap) : rc == ZUSEM_NO_ERROR;
}

} /* namespace */

ZUBOOL QuillockLockLiveHeap(PQUILLOCK pHeap)
{
    return LockLiveHeap(pHeap);
}

ZUBOOL QuillockIsValidAnchor(PQUILLOCK pHeap, ZUBOOL fCheckTree, const char *pszHeapFunc,
                             const char *pszFile, int iLine, const char *pszFunction)
{
    (void)fCheckTree;
    if (ZUVALIDPTRRANGE(pHeap, sizeof(*pHeap)) && LockLiveHeap(pHeap))
    {
        if (__builtin_memcmp(pHeap->szSignature, QUILLOCK_SIGNATURE, sizeof(pHeap->szSignature)) == 0)
            return TRUE;
        zuSemMutexUnLock(&pHeap->Lock);
    }
    zuLog(hzuLogMod, pszFile, iLine, pszFunction, ZULOG_TYPE_QUILLOCK,
          "%s: Invalid anchor block. pv=%p", pszHeapFunc, pHeap);
    return FALSE;
}

ZUBOOL QuillockIsOwnAnchor(PQUILLOCK pHeap, const char *pszHeapFunc,
                           const char *pszFile, int iLine, const char *pszFunction)
{
    ZUSIZE rc = zuSemMutexTryLock(&pHeap->Lock);
    if (rc == ZUSEM_ERROR_SEM_BUSY)
        rc = zuSemMutexLock(&pHeap->Lock);
    if (rc == ZUSEM_NO_ERROR)
    {
        if (!pHeap->fDestroying
            && __builtin_memcmp(pHeap->szSignature, QUILLOCK_SIGNATURE, sizeof(pHeap->szSignature)) == 0)
            return TRUE;
        zuSemMutexUnLock(&pHeap->Lock);
    }
    zuLog(hzuLogMod, pszFile, iLine, pszFunction, ZULOG_TYPE_QUILLOCK,
          "%s: Invalid anchor block. pv=%p", pszHeapFunc, pHeap);
    return FALSE;
}

PQUILLOCK QuillockHeapOfAddressLocked(const void *pv)
{
    PQUILLOCK pFound = tlspHeapFound;
    if (pFound && tlscHeapExitsFound == cHeapExits && HeapHoldsLocked(pFound, pv))
        return pFound;
    pFound = NULL;
    ForEachHeapLocked([&](PQUILLOCK pHeap) {
        if (HeapHoldsLocked(pHeap, pv))
            pFound = pHeap;
        return pFound == NULL;
    });
    if (pFound)
    {
        tlspHeapFound      = pFound;
        tlscHeapExitsFound = cHeapExits;
    }
    return pFound;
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

/* ---- Services (quillocksvc.h) ---------------------------------------------------- */

ZUSIZE QuillockBlocksInUse(void)
{
    ZUSIZE c = 0;
    if (!__atomic_load_n(&fRegistryReady, __ATOMIC_ACQUIRE) || zuSemSharedLockRead(&zuHeapsLock) != ZUSEM_NO_ERROR)
        return 0;
    ForEachHeapLocked([&](PQUILLOCK pHeap) {
        c += __atomic_load_n(&pHeap->cCurAllocated, __ATOMIC_RELAXED);
        return TRUE;
    });
    zuSemSharedUnLock(&zuHeapsLock);
    return c;
}

ZUBOOL QuillockNoBlockYet(void)
{
    if (!__atomic_load_n(&fRegistryReady, __ATOMIC_ACQUIRE))
        return TRUE;                                /* no heap yet */
    if (zuSemSharedLockRead(&zuHeapsLock) != ZUSEM_NO_ERROR)
        return FALSE;
    ZUBOOL fNone = TRUE;
    ForEachHeapLocked([&](PQUILLOCK pHeap) {
        fNone = __atomic_load_n(&pHeap->cAllocated, __ATOMIC_RELAXED) == 0;
        return fNone;
    });
    zuSemSharedUnLock(&zuHeapsLock);
    return fNone;
}

void QuillockForkPrepare(void)
{
    fForkRegistry = FALSE;
    while (__atomic_load_n(&fRegistryReady, __ATOMIC_ACQUIRE) && zuSemSharedLockRead(&zuHeapsLock) == ZUSEM_NO_ERROR)
    {
        cForkHeaps = ListPrivateHeaps(apForkHeaps, QUILLOCK_CFORK_HEAPS);
        zuSemSharedUnLock(&zuHeapsLock);

        /* The registry is not held meanwhile: a heap's lock comes before it. */
        for (size_t i = 0; i < cForkHeaps; i++)
            if (!QuillockLockLiveHeap(apForkHeaps[i]))
                apForkHeaps[i] = NULL;
        if (zuSemSharedLockWrite(&zuHeapsLock) != ZUSEM_NO_ERROR)
        {
            UnlockForkHeaps();
            break;
        }
        /* Locked heaps cannot go; the fork may go ahead unless one came. */
        size_t cNow = ListPrivateHeaps(apForkCheck, QUILLOCK_CFORK_HEAPS);
        ZUBOOL fSame = cNow == cForkHeaps;
        for (size_t i = 0; fSame && i < cNow; i++)
            fSame = apForkCheck[i] == apForkHeaps[i];
        if (fSame)
        {
            fForkRegistry = TRUE;
            break;
        }
        zuSemSharedUnLock(&zuHeapsLock);
        UnlockForkHeaps();
    }
}

void QuillockForkParent(void)
{
    if (!fForkRegistry)
        return;
    zuSemSharedUnLock(&zuHeapsLock);
    UnlockForkHeaps();
}

void QuillockForkChild(void)
{
    if (!fForkRegistry)
        return;
    zuSemSharedUnLock(&zuHeapsLock);
    /* Held by the parent's thread, which this process does not have. */
    for (size_t i = 0; i < cForkHeaps; i++)
        if (apForkHeaps[i])
            zuSemMutexCreate(&apForkHeaps[i]->Lock, FALSE);
    cForkHeaps = 0;
}
