/*
 * zusemmutex.cpp - the recursive mutex.
 *
 * uState is the futex word: 0 free, 1 locked, 2 locked and a thread may be
 * sleeping on it (the unlock then wakes one).  Only the owner writes the
 * owner fields and the count; any thread may read the owner fields, and a
 * thread finds its own ids there only while it holds the mutex.
 */
#include "zusem.h"

ZU_FILE_ID("zusemmutex.cpp");

/* TRUE when pSem is a created mutex; a bad pointer is also reported. */
static inline __attribute__((always_inline)) ZUBOOL zuSemMutexUsable(PZUMUTEX pSem)
{
    if (!ZUASSERT(ZUVALIDPTR(pSem)))
        return FALSE;
    return (__atomic_load_n(&pSem->fFlags, __ATOMIC_ACQUIRE) & ZUSEM_F_CREATED) != 0;
}

/* One more hold when the caller owns it already. */
static ZUBOOL zuSemMutexNest(PZUMUTEX pSem)
{
    if (!zuSemMutexOwnedByCaller(pSem))
        return FALSE;
    pSem->cNest++;
    return TRUE;
}

/* Closes a free mutex: claims it first, so that nobody takes it meanwhile. */
static ZUSIZE zuSemMutexClose(PZUMUTEX pSem)
{
    if (!zuSemMutexClaimFree(pSem))
        return ZUSEM_ERROR_SEM_BUSY;
    __atomic_store_n(&pSem->fFlags, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&pSem->uState, 0u, __ATOMIC_RELEASE);
    return ZUSEM_NO_ERROR;
}

ZUSIZE zuSemMutexCreate(PZUMUTEX pSem, ZUBOOL fShared)
{
    if (!ZUASSERT(ZUVALIDPTR(pSem)))
        return ZUSEM_ERROR_INVALID_HANDLE;
    pSem->uState = 0;
    pSem->uOwnerTid = 0;
    pSem->uOwnerPid = 0;
    pSem->cNest = 0;
    __atomic_store_n(&pSem->fFlags, ZUSEM_F_CREATED | (fShared ? ZUSEM_F_SHARED : 0u),
                     __ATOMIC_RELEASE);
    return ZUSEM_NO_ERROR;
}

ZUSIZE zuSemMutexDestroy(PZUMUTEX pSem)
{
    if (!zuSemMutexUsable(pSem))
        return ZUSEM_ERROR_INVALID_HANDLE;
    ZUSIZE rc = zuSemMutexClose(pSem);
    if (rc == ZUSEM_ERROR_SEM_BUSY && zuSemMutexOwnedByCaller(pSem))
    {
        for (uint32_t c = pSem->cNest; c; c--)
            zuSemMutexUnLock(pSem);
        rc = zuSemMutexClose(pSem);
    }
    return rc;
}

ZUSIZE zuSemMutexLock(PZUMUTEX pSem)
{
    if (!zuSemMutexUsable(pSem))
        return ZUSEM_ERROR_INVALID_HANDLE;
    if (zuSemMutexNest(pSem))
        return ZUSEM_NO_ERROR;
    if (!zuSemMutexClaimFree(pSem))
    {
        /* Contended: mark it 2 so that the unlock wakes a sleeper, and sleep
         * until the exchange finds it free. */
        const ZUBOOL fShared = (__atomic_load_n(&pSem->fFlags, __ATOMIC_RELAXED) & ZUSEM_F_SHARED) != 0;
        while (__atomic_exchange_n(&pSem->uState, 2u, __ATOMIC_ACQUIRE) != 0)
            zuOsWait(&pSem->uState, 2u, fShared);
    }
    zuSemMutexBecomeOwner(pSem);
    return ZUSEM_NO_ERROR;
}

ZUSIZE zuSemMutexTryLockAny(PZUMUTEX pSem)
{
    if (!zuSemMutexUsable(pSem))
        return ZUSEM_ERROR_INVALID_HANDLE;
    /* A free mutex is claimed first: the caller holds none that is free. */
    if (zuSemMutexClaimFree(pSem))
    {
        zuSemMutexBecomeOwner(pSem);
        return ZUSEM_NO_ERROR;
    }
    return zuSemMutexNest(pSem) ? ZUSEM_NO_ERROR : ZUSEM_ERROR_SEM_BUSY;
}

ZUSIZE zuSemMutexUnLockAny(PZUMUTEX pSem)
{
    if (!zuSemMutexUsable(pSem))
        return ZUSEM_ERROR_INVALID_HANDLE;
    if (!zuSemMutexOwnedByCaller(pSem))
        return ZUSEM_ERROR_NOT_OWNER;
    if (--pSem->cNest)
        return ZUSEM_NO_ERROR;
    zuSemMutexRelease(pSem);
    return ZUSEM_NO_ERROR;
}

ZUBOOL zuSemMutexHeldByCaller(PZUMUTEX pSem)
{
    return zuSemMutexUsable(pSem) && zuSemMutexOwnedByCaller(pSem);
}
