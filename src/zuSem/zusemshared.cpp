/*
 * zusemshared.cpp - the readers/writer semaphore.
 *
 * cReaders counts the readers inside, plus ZUSHRSEM_WRITER while a writer
 * holds it; a writer enters only by changing it from 0 to ZUSHRSEM_WRITER,
 * and a reader whose increment finds the writer bit backs out again, so a
 * writer and a reader are never inside together.  hevRead is reset by a
 * writer on its way in (new readers wait) and posted when it leaves;
 * hevWrite is posted whenever the count drops to 0 or a writer leaves.
 *
 * Every change of the count to 0 is followed by a post of hevWrite, also the
 * one made by a reader that backs out (the last reader to leave after a
 * writer may be one that backed out), and a writer resets hevWrite before
 * each attempt rather than after it.  So a writer that fails its attempt
 * sleeps until the count has changed since, and is woken when it may
 * succeed: no wake-up is lost and no stale post keeps it spinning.
 */
#include "zusem.h"
#include "zuMisc/zumisc.h"
#include "zuString/zustring.h"

ZU_FILE_ID("zusemshared.cpp");

ZUSIZE zuSemSharedCreate(PZUSHRSEM pSem, ZUBOOL fShared)
{
    if (!ZUASSERT(ZUVALIDPTR(pSem)))
        return ZUSEM_ERROR_INVALID_HANDLE;
    zuMemZero(pSem, sizeof(*pSem));
    ZUASSERT(!fShared);
    if (fShared)
        pSem->fFlags |= ZUSHRSEM_F_SHARED;

    ZUSIZE rc = zuSemEventCreate(&pSem->hevRead, fShared);
    if (!rc)
    {
        zuSemEventPost(&pSem->hevRead);
        rc = zuSemEventCreate(&pSem->hevWrite, fShared);
        if (!rc)
            return zuSemEventPost(&pSem->hevWrite);
        zuSemEventDestroy(&pSem->hevRead);
    }
    zuMemZero(pSem, sizeof(*pSem));
    return rc;
}

ZUSIZE zuSemSharedDestroy(PZUSHRSEM pSem)
{
    if (!ZUASSERT(ZUVALIDPTR(pSem)))
        return ZUSEM_ERROR_INVALID_HANDLE;
    ZUSIZE rc = zuSemEventDestroy(&pSem->hevRead);
    ZUSIZE rc2 = zuSemEventDestroy(&pSem->hevWrite);
    if (!rc)
        rc = rc2;
    if (!(pSem->fFlags & ZUSHRSEM_F_SHARED))
        zuMemZero(pSem, sizeof(*pSem));
    return rc;
}

ZUSIZE zuSemSharedLockReadWait(PZUSHRSEM pSem)
{
    if (!ZUASSERT(ZUVALIDPTR(pSem)))
        return ZUSEM_ERROR_INVALID_HANDLE;
    /* No writer inside or on its way in (hevRead posted): enter at once.
     * hevWrite needs no reset here, a writer resets it before each attempt;
     * a writer that resets hevRead meanwhile finds the count changed. */
    ZUSIZE c = __atomic_load_n(&pSem->cReaders, __ATOMIC_RELAXED);
    if (c < ZUSHRSEM_WRITER - 1 && zuSemEventIsPosted(&pSem->hevRead)
        && __atomic_compare_exchange_n(&pSem->cReaders, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return ZUSEM_NO_ERROR;
    ZUSIZE rc = zuSemEventWait(&pSem->hevRead);
    if (rc)
        return rc;
    while (zuAtomicInc(&pSem->cReaders) >= ZUSHRSEM_WRITER)
    {
        /* A writer holds it: back out and wait for it to leave. */
        if (zuAtomicDec(&pSem->cReaders) == 0)
            zuSemEventPost(&pSem->hevWrite);
        rc = zuSemEventWait(&pSem->hevRead);
        if (rc)
            return rc;
        /* hevRead may still be posted by a writer that left just before the
         * one now inside came in; do not take the processor from it. */
        zuOsYield();
    }
    zuSemEventReset(&pSem->hevWrite);
    return ZUSEM_NO_ERROR;
}

ZUSIZE zuSemSharedLockWrite(PZUSHRSEM pSem)
{
    if (!ZUASSERT(ZUVALIDPTR(pSem)))
        return ZUSEM_ERROR_INVALID_HANDLE;
    for (;;)
    {
        zuSemEventReset(&pSem->hevRead);
        zuSemEventReset(&pSem->hevWrite);
        if (zuAtomicSetEqual(&pSem->cReaders, ZUSHRSEM_WRITER, 0))
            return ZUSEM_NO_ERROR;
        ZUSIZE rc = zuSemEventWait(&pSem->hevWrite);
        if (rc)
            return rc;
    }
}

ZUSIZE zuSemSharedUnLockAny(PZUSHRSEM pSem)
{
    if (!ZUASSERT(ZUVALIDPTR(pSem)))
        return ZUSEM_ERROR_INVALID_HANDLE;
    ZUSIZE rc = ZUSEM_ERROR_NOT_OWNER;
    ZUSIZE c;
    while ((c = __atomic_load_n(&pSem->cReaders, __ATOMIC_RELAXED)) != 0)
    {
        if (c >= ZUSHRSEM_WRITER)
        {
            /* The writer leaves (readers backing out may still count). */
            if (zuAtomicSetEqual(&pSem->cReaders, c & ~ZUSHRSEM_WRITER, c))
            {
                zuSemEventPost(&pSem->hevWrite);
                zuSemEventPost(&pSem->hevRead);
                return ZUSEM_NO_ERROR;
            }
        }
        else if (__atomic_compare_exchange_n(&pSem->cReaders, &c, c - 1, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        {
            /* A reader leaves; the last one lets a writer in (hevWrite is
             * mostly posted still: no writer reset it since). */
            if (c == 1 && !zuSemEventIsPosted(&pSem->hevWrite))
                zuSemEventPost(&pSem->hevWrite);
            return ZUSEM_NO_ERROR;
        }
    }
    ZUASSERT(!rc);
    return rc;
}
