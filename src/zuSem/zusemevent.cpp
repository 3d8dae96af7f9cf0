/*
 * zusemevent.cpp - the event semaphore.
 *
 * uState is the futex word: bit 0 posted, bit 1 a thread may be sleeping,
 * and the bits above count the posts.  A waiter notes the count when it
 * starts; it is released as soon as the count differs, so a post releases
 * every thread waiting at that moment even if the event is reset again
 * before they run.
 */
#include "zusem.h"

ZU_FILE_ID("zusemevent.cpp");

namespace
{
constexpr uint32_t fPosted  = 0x1u;
constexpr uint32_t fWaiters = 0x2u;
constexpr uint32_t uOnePost = 0x4u;
constexpr uint32_t fmPosts  = ~(fPosted | fWaiters);
}

/* TRUE when pSem is a created event; a bad pointer is also reported. */
static ZUBOOL zuSemEventUsable(PZUEVSEM pSem)
{
    if (!ZUASSERT(ZUVALIDPTR(pSem)))
        return FALSE;
    return (__atomic_load_n(&pSem->fFlags, __ATOMIC_ACQUIRE) & ZUSEM_F_CREATED) != 0;
}

ZUSIZE zuSemEventCreate(PZUEVSEM pSem, ZUBOOL fShared)
{
    if (!ZUASSERT(ZUVALIDPTR(pSem)))
        return ZUSEM_ERROR_INVALID_HANDLE;
    pSem->uState = 0;
    __atomic_store_n(&pSem->fFlags, ZUSEM_F_CREATED | (fShared ? ZUSEM_F_SHARED : 0u),
                     __ATOMIC_RELEASE);
    return ZUSEM_NO_ERROR;
}

ZUSIZE zuSemEventDestroy(PZUEVSEM pSem)
{
    if (!zuSemEventUsable(pSem))
        return ZUSEM_ERROR_INVALID_HANDLE;
    __atomic_store_n(&pSem->fFlags, 0u, __ATOMIC_RELEASE);
    return ZUSEM_NO_ERROR;
}

ZUSIZE zuSemEventPost(PZUEVSEM pSem)
{
    if (!zuSemEventUsable(pSem))
        return ZUSEM_ERROR_INVALID_HANDLE;
    uint32_t uOld = __atomic_load_n(&pSem->uState, __ATOMIC_RELAXED);
    uint32_t uNew;
    do
    {
        if (uOld & fPosted)
            return ZUSEM_NO_ERROR;          /* already posted: that is success */
        uNew = ((uOld & fmPosts) + uOnePost) | fPosted;
    } while (!__atomic_compare_exchange_n(&pSem->uState, &uOld, uNew, true,
                                          __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    if (uOld & fWaiters)
        zuOsWake(&pSem->uState, INT32_MAX, (pSem->fFlags & ZUSEM_F_SHARED) != 0);
    return ZUSEM_NO_ERROR;
}

ZUSIZE zuSemEventWait(PZUEVSEM pSem)
{
    if (!zuSemEventUsable(pSem))
        return ZUSEM_ERROR_INVALID_HANDLE;
    const ZUBOOL fShared = (pSem->fFlags & ZUSEM_F_SHARED) != 0;
    uint32_t uState = __atomic_load_n(&pSem->uState, __ATOMIC_ACQUIRE);
    if (uState & fPosted)
        return ZUSEM_NO_ERROR;
    const uint32_t uPosts = uState & fmPosts;
    for (;;)
    {
        if (!(uState & fWaiters)
            && !__atomic_compare_exchange_n(&pSem->uState, &uState, uState | fWaiters, false,
                                            __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE))
        {
            if ((uState & fmPosts) != uPosts)
                return ZUSEM_NO_ERROR;
            continue;                       /* changed meanwhile: look again */
        }
        zuOsWait(&pSem->uState, uState | fWaiters, fShared);
        uState = __atomic_load_n(&pSem->uState, __ATOMIC_ACQUIRE);
        if ((uState & fmPosts) != uPosts)
            return ZUSEM_NO_ERROR;          /* posted since we began */
    }
}

ZUSIZE zuSemEventReset(PZUEVSEM pSem)
{
    if (!zuSemEventUsable(pSem))
        return ZUSEM_ERROR_INVALID_HANDLE;
    uint32_t uOld = __atomic_load_n(&pSem->uState, __ATOMIC_RELAXED);
    do
    {
        if (!(uOld & fPosted))
            return ZUSEM_ERROR_ALREADY_RESET;
    } while (!__atomic_compare_exchange_n(&pSem->uState, &uOld, uOld & ~fPosted, true,
                                          __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return ZUSEM_NO_ERROR;
}
