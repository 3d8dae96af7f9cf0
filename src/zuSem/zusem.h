/*
 * zusem.h - recursive mutex, event and readers/writer semaphores.
 *
 * Each semaphore is a small record that holds its whole state (futex words),
 * so it works in memory shared between processes when created shared.
 * Every operation returns 0 or one of the status codes below; an operation
 * on a record that is not a created semaphore (or a bad pointer) returns
 * ZUSEM_ERROR_INVALID_HANDLE.
 */
#ifndef ZUSEM_H
#define ZUSEM_H

#include "zuinternal.h"

/* Status codes (the numbering the library's callers know). */
#define ZUSEM_NO_ERROR                  0u
#define ZUSEM_ERROR_NOT_OWNER           288u
#define ZUSEM_ERROR_ALREADY_POSTED      298u
#define ZUSEM_ERROR_TOO_MANY_POSTS      299u
#define ZUSEM_ERROR_ALREADY_RESET       300u
#define ZUSEM_ERROR_SEM_BUSY            301u
#define ZUSEM_ERROR_CROSSES_OBJECT      32798u   /* 0x801E */
#define ZUSEM_ERROR_INVALID_HANDLE      6u

/* fFlags of the mutex and the event. */
#define ZUSEM_F_SHARED                  0x01u    /* futex words shared between processes */
#define ZUSEM_F_CREATED                 0x02u    /* created and not yet destroyed */

/* Recursive mutex.  The owner is a thread of a process: both ids are kept,
 * so a mutex in shared memory tells the threads of forked processes apart. */
typedef struct _zuMutex
{
    volatile uint32_t uState;       /* 0 free, 1 locked, 2 locked with waiters */
    volatile uint32_t uOwnerTid;    /* owning thread, 0 when free              */
    volatile uint32_t uOwnerPid;    /* owning process, 0 when free             */
    uint32_t          cNest;        /* owner's lock count (owner only)         */
    volatile uint32_t fFlags;       /* ZUSEM_F_...                             */
} ZUMUTEX, *PZUMUTEX;

/* Event semaphore.  uState: bit 0 posted, bit 1 a thread may be sleeping,
 * bits 2-31 count the posts, so that a post releases every thread waiting
 * at that moment even when the event is reset again before they run. */
typedef struct _zuEvSem
{
    volatile uint32_t uState;
    volatile uint32_t fFlags;       /* ZUSEM_F_... */
} ZUEVSEM, *PZUEVSEM;

/* Readers/writer semaphore: two events and a counter. */
typedef struct _ZUSHRSEM
{
    ZUSIZE          fFlags;         /* bit 0: created shared between processes */
    volatile ZUSIZE cReaders;       /* readers, + 0x10000000 while a writer holds it */
    ZUEVSEM         hevRead;        /* posted while readers may enter */
    ZUEVSEM         hevWrite;       /* posted while a writer may enter */
} ZUSHRSEM, *PZUSHRSEM;

#define ZUSHRSEM_WRITER 0x10000000u
#define ZUSHRSEM_F_SHARED 0x01u

static_assert(sizeof(ZUMUTEX) == 20 && sizeof(ZUEVSEM) == 8 && sizeof(ZUSHRSEM) == 24,
              "semaphore records have one layout on every build");

/* ---- Mutex (zusemmutex.cpp) ---------------------------------------------- */
/* Makes *pSem a free mutex, usable across processes when fShared and the
 * record lies in shared memory. */
ZUSIZE zuSemMutexCreate(PZUMUTEX pSem, ZUBOOL fShared);
/* Closes the mutex: 301 (busy) while another thread holds it; holds of the
 * calling thread are all released first. */
ZUSIZE zuSemMutexDestroy(PZUMUTEX pSem);
/* Waits without time limit; the owner may lock again (the count nests). */
ZUSIZE zuSemMutexLock(PZUMUTEX pSem);
/* Marks a free mutex locked; FALSE when it is not free. */
static inline ZUBOOL zuSemMutexClaimFree(PZUMUTEX pSem)
{
    uint32_t uFree = 0;
    return __atomic_compare_exchange_n(&pSem->uState, &uFree, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
/* After a claim: the caller's first hold. */
static inline void zuSemMutexBecomeOwner(PZUMUTEX pSem)
{
    __atomic_store_n(&pSem->uOwnerPid, zuOsProcessId(), __ATOMIC_RELAXED);
    __atomic_store_n(&pSem->uOwnerTid, zuOsThreadId(), __ATOMIC_RELAXED);
    pSem->cNest = 1;
}
/* Locks without waiting: 0 when the caller now holds it (again), 301 (busy)
 * when another thread holds it.  Touches only the record's words, so it
 * may be called from a signal handler.  A free created mutex is claimed
 * inline, anything else (a nested hold, a busy or bad one) out of line. */
ZUSIZE zuSemMutexTryLockAny(PZUMUTEX pSem);
static inline ZUSIZE zuSemMutexTryLock(PZUMUTEX pSem)
{
    if (ZUVALIDPTR(pSem) && (__atomic_load_n(&pSem->fFlags, __ATOMIC_ACQUIRE) & ZUSEM_F_CREATED)
        && zuSemMutexClaimFree(pSem))
    {
        zuSemMutexBecomeOwner(pSem);
        return ZUSEM_NO_ERROR;
    }
    return zuSemMutexTryLockAny(pSem);
}
/* TRUE when the calling thread owns the mutex (its own ids are there). */
static inline __attribute__((always_inline)) ZUBOOL zuSemMutexOwnedByCaller(PZUMUTEX pSem)
{
    return __atomic_load_n(&pSem->uOwnerTid, __ATOMIC_RELAXED) == zuOsThreadId()
        && __atomic_load_n(&pSem->uOwnerPid, __ATOMIC_RELAXED) == zuOsProcessId();
}
/* Gives up the owner's last hold (cNest already 0).  Once released, the
 * mutex may be destroyed by the next owner: nothing of it is read after the
 * release (the wake needs only its address). */
static inline void zuSemMutexRelease(PZUMUTEX pSem)
{
    const ZUBOOL fShared = (__atomic_load_n(&pSem->fFlags, __ATOMIC_RELAXED) & ZUSEM_F_SHARED) != 0;
    __atomic_store_n(&pSem->uOwnerTid, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&pSem->uOwnerPid, 0u, __ATOMIC_RELAXED);
    if (__atomic_fetch_sub(&pSem->uState, 1u, __ATOMIC_RELEASE) != 1)
    {
        __atomic_store_n(&pSem->uState, 0u, __ATOMIC_RELEASE);
        zuOsWake(&pSem->uState, 1, fShared);
    }
}
/* Releases one hold of the caller; 288 (not owner) when it holds none.
 * The owner's last hold of a created mutex is given up inline. */
ZUSIZE zuSemMutexUnLockAny(PZUMUTEX pSem);
static inline ZUSIZE zuSemMutexUnLock(PZUMUTEX pSem)
{
    if (ZUVALIDPTR(pSem) && (__atomic_load_n(&pSem->fFlags, __ATOMIC_ACQUIRE) & ZUSEM_F_CREATED)
        && zuSemMutexOwnedByCaller(pSem) && pSem->cNest == 1)
    {
        pSem->cNest = 0;
        zuSemMutexRelease(pSem);
        return ZUSEM_NO_ERROR;
    }
    return zuSemMutexUnLockAny(pSem);
}
/* TRUE when the calling thread holds the created mutex (FALSE for a bad
 * pointer, reported).  Reads the record's words and changes none, so it may
 * be called from a signal handler. */
ZUBOOL zuSemMutexHeldByCaller(PZUMUTEX pSem);

/* ---- Event (zusemevent.cpp) ---------------------------------------------- */
/* Makes *pSem an event in the reset state, shared between processes when
 * fShared. */
ZUSIZE zuSemEventCreate(PZUEVSEM pSem, ZUBOOL fShared);
/* Closes the event. */
ZUSIZE zuSemEventDestroy(PZUEVSEM pSem);
/* Posts the event and releases every waiter; posting a posted event
 * succeeds. */
ZUSIZE zuSemEventPost(PZUEVSEM pSem);
/* Returns once the event is posted, or has been posted since the call began;
 * no time limit. */
ZUSIZE zuSemEventWait(PZUEVSEM pSem);
/* Resets the event; 300 (already reset) when it was not posted. */
ZUSIZE zuSemEventReset(PZUEVSEM pSem);
/* TRUE when pSem is a created event posted at this moment (bit 0 of its
 * futex word, zusemevent.cpp). */
static inline ZUBOOL zuSemEventIsPosted(const ZUEVSEM *pSem)
{
    return (__atomic_load_n(&pSem->fFlags, __ATOMIC_ACQUIRE) & ZUSEM_F_CREATED)
        && (__atomic_load_n(&pSem->uState, __ATOMIC_ACQUIRE) & 1u);
}

/* ---- Readers/writer (zusemshared.cpp) ----------------------------------------
 * Many readers or one writer; a waiting writer keeps new readers out.  Holds
 * do not nest: a holder that locks again may wait for ever. */
/* Makes *pSem a free semaphore; meant for one process (asserts !fShared). */
ZUSIZE zuSemSharedCreate(PZUSHRSEM pSem, ZUBOOL fShared);
/* Destroys both events; the first failure is returned. */
ZUSIZE zuSemSharedDestroy(PZUSHRSEM pSem);
/* Waits until no writer holds or waits for the semaphore, then holds it for
 * reading. */
ZUSIZE zuSemSharedLockReadWait(PZUSHRSEM pSem);
static inline ZUSIZE zuSemSharedLockRead(PZUSHRSEM pSem)
{
    /* No writer inside or on its way in (hevRead posted): enter at once
     * (zusemshared.cpp says why that is enough); else, and for a bad
     * pointer, the full path. */
    if (ZUVALIDPTR(pSem))
    {
        ZUSIZE c = __atomic_load_n(&pSem->cReaders, __ATOMIC_RELAXED);
        if (c < ZUSHRSEM_WRITER - 1 && zuSemEventIsPosted(&pSem->hevRead)
            && __atomic_compare_exchange_n(&pSem->cReaders, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return ZUSEM_NO_ERROR;
    }
    return zuSemSharedLockReadWait(pSem);
}
/* Waits until nobody else holds it, then holds it for writing. */
ZUSIZE zuSemSharedLockWrite(PZUSHRSEM pSem);
/* Releases a read or the write hold; 288 (not owner) when nobody holds it. */
ZUSIZE zuSemSharedUnLockAny(PZUSHRSEM pSem);
static inline ZUSIZE zuSemSharedUnLock(PZUSHRSEM pSem)
{
    /* A reader leaves while no writer holds it; the last one lets a writer
     * in.  Anything else, and a bad pointer, takes the full path. */
    if (ZUVALIDPTR(pSem))
    {
        ZUSIZE c = __atomic_load_n(&pSem->cReaders, __ATOMIC_RELAXED);
        if (c != 0 && c < ZUSHRSEM_WRITER
            && __atomic_compare_exchange_n(&pSem->cReaders, &c, c - 1, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        {
            if (c == 1 && !zuSemEventIsPosted(&pSem->hevWrite))
                zuSemEventPost(&pSem->hevWrite);
            return ZUSEM_NO_ERROR;
        }
    }
    return zuSemSharedUnLockAny(pSem);
}

#endif /* ZUSEM_H */
