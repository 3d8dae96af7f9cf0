/*
 * zuatomic.cpp - indivisible operations on 32-bit words.
 *
 * All are sequentially consistent.  The conditional ones read the word,
 * decide, and store with a compare-exchange; when another thread changed the
 * word in between, they decide again on the value it now has.
 */
#include "zumisc.h"

ZU_FILE_ID("zuatomic.cpp");

namespace
{
constexpr int iOrder = __ATOMIC_SEQ_CST;

/* Applies fnNext to the word until it stores: fnNext(uOld, &uNew) returns
 * FALSE to leave the word alone.  Returns whether it stored; *puOld gets the
 * value the decision was made on. */
template <typename Fn>
inline ZUBOOL zuAtomicUpdate(volatile ZUSIZE *pu, ZUSIZE *puOld, Fn fnNext)
{
    ZUSIZE uOld = __atomic_load_n(pu, iOrder);
    ZUSIZE uNew;
    do
    {
        if (!fnNext(uOld, &uNew))
        {
            *puOld = uOld;
            return FALSE;
        }
    } while (!__atomic_compare_exchange_n(pu, &uOld, uNew, false, iOrder, iOrder));
    *puOld = uOld;
    return TRUE;
}
}

ZUSIZE zuAtomicInc(volatile ZUSIZE *pu)
{
    return __atomic_add_fetch(pu, 1u, iOrder);
}

void zuAtomicIncV(volatile ZUSIZE *pu)
{
    __atomic_add_fetch(pu, 1u, iOrder);
}

ZUSIZE zuAtomicIncWrap(volatile ZUSIZE *pu, ZUSIZE uMax)
{
    ZUSIZE uOld;
    ZUSIZE uResult = 0;
    zuAtomicUpdate(pu, &uOld, [&](ZUSIZE u, ZUSIZE *puNew) {
        uResult = u + 1 >= uMax ? 0 : u + 1;
        *puNew = uResult;
        return TRUE;
    });
    return uResult;
}

ZUBOOL zuAtomicIncNotZero(volatile ZUSIZE *pu)
{
    ZUSIZE uOld;
    return zuAtomicUpdate(pu, &uOld, [](ZUSIZE u, ZUSIZE *puNew) {
        *puNew = u + 1;
        return u != 0;
    });
}

ZUSIZE zuAtomicDec(volatile ZUSIZE *pu)
{
    return __atomic_sub_fetch(pu, 1u, iOrder);
}

void zuAtomicDecV(volatile ZUSIZE *pu)
{
    __atomic_sub_fetch(pu, 1u, iOrder);
}

ZUBOOL zuAtomicDecNotZero(volatile ZUSIZE *pu)
{
    ZUSIZE uOld;
    return zuAtomicUpdate(pu, &uOld, [](ZUSIZE u, ZUSIZE *puNew) {
        *puNew = u - 1;
        return u != 0;
    });
}

ZUSIZE zuAtomicSet(volatile ZUSIZE *pu, ZUSIZE u)
{
    ZUSIZE uOld;
    zuAtomicUpdate(pu, &uOld, [u](ZUSIZE uCur, ZUSIZE *puNew) {
        *puNew = u;
        return uCur != u;
    });
    return uOld;
}

ZUBOOL zuAtomicSetEqual(volatile ZUSIZE *pu, ZUSIZE uNew, ZUSIZE uOld)
{
    return __atomic_compare_exchange_n(pu, &uOld, uNew, false, iOrder, iOrder);
}

ZUBOOL zuAtomicSetEqualPtr(void *volatile *ppv, void *pvNew, void *pvOld)
{
    return __atomic_compare_exchange_n(ppv, &pvOld, pvNew, false, iOrder, iOrder);
}

ZUBOOL zuAtomicSetBits(volatile ZUSIZE *pu, ZUSIZE fBits)
{
    ZUSIZE uOld;
    return zuAtomicUpdate(pu, &uOld, [fBits](ZUSIZE u, ZUSIZE *puNew) {
        *puNew = u | fBits;
        return (u & fBits) == 0;
    });
}

ZUBOOL zuAtomicSetBit(volatile ZUSIZE *pu, int iBit)
{
    if (!ZUASSERT(iBit >= 0 && iBit < 32))
        return FALSE;
    const ZUSIZE fBit = (ZUSIZE)1 << iBit;
    return (__atomic_fetch_or(pu, fBit, iOrder) & fBit) == 0;
}

ZUBOOL zuAtomicClearBits(volatile ZUSIZE *pu, ZUSIZE fBits)
{
    ZUSIZE uOld;
    return zuAtomicUpdate(pu, &uOld, [fBits](ZUSIZE u, ZUSIZE *puNew) {
        *puNew = u & ~fBits;
        return (u & fBits) == fBits;
    });
}

ZUSIZE zuAtomicAdd(volatile ZUSIZE *pu, ZUSIZE u)
{
    return __atomic_add_fetch(pu, u, iOrder);
}

void zuAtomicAddV(volatile ZUSIZE *pu, ZUSIZE u)
{
    __atomic_add_fetch(pu, u, iOrder);
}

ZUSIZE zuAtomicSub(volatile ZUSIZE *pu, ZUSIZE u)
{
    return __atomic_sub_fetch(pu, u, iOrder);
}

void zuAtomicSubV(volatile ZUSIZE *pu, ZUSIZE u)
{
    __atomic_sub_fetch(pu, u, iOrder);
}
