/*
 * zumisc.h - atomic operations on 32-bit words, register getters and the
 * packed time stamp.
 */
#ifndef ZUMISC_H
#define ZUMISC_H

#include "zuinternal.h"

/* ---- Atomics (zuatomic.cpp): indivisible on the word at pu. ------------- */
ZUSIZE zuAtomicInc(volatile ZUSIZE *pu);                        /* new value */
void   zuAtomicIncV(volatile ZUSIZE *pu);
ZUSIZE zuAtomicIncWrap(volatile ZUSIZE *pu, ZUSIZE uMax);       /* >= uMax -> 0 */
ZUBOOL zuAtomicIncNotZero(volatile ZUSIZE *pu);
ZUSIZE zuAtomicDec(volatile ZUSIZE *pu);                        /* new value */
void   zuAtomicDecV(volatile ZUSIZE *pu);
ZUBOOL zuAtomicDecNotZero(volatile ZUSIZE *pu);
ZUSIZE zuAtomicSet(volatile ZUSIZE *pu, ZUSIZE u);              /* previous value */
ZUBOOL zuAtomicSetEqual(volatile ZUSIZE *pu, ZUSIZE uNew, ZUSIZE uOld);
ZUBOOL zuAtomicSetBits(volatile ZUSIZE *pu, ZUSIZE fBits);
ZUBOOL zuAtomicSetBit(volatile ZUSIZE *pu, int iBit);
ZUBOOL zuAtomicClearBits(volatile ZUSIZE *pu, ZUSIZE fBits);
ZUSIZE zuAtomicAdd(volatile ZUSIZE *pu, ZUSIZE u);              /* new value */
void   zuAtomicAddV(volatile ZUSIZE *pu, ZUSIZE u);
ZUSIZE zuAtomicSub(volatile ZUSIZE *pu, ZUSIZE u);              /* new value */
void   zuAtomicSubV(volatile ZUSIZE *pu, ZUSIZE u);

/* ---- Register getters (zuasmutils.cpp). ---------------------------------
 * Segment selectors zero-extended; zuGetEBP: the caller's frame pointer;
 * zuGetESP: the stack pointer inside the getter; zuGetEIP: the getter's
 * return address (an address inside the caller).  Pointer-sized. */
ZUSIZE    zuGetCS(void);
ZUSIZE    zuGetDS(void);
ZUSIZE    zuGetES(void);
ZUSIZE    zuGetFS(void);
ZUSIZE    zuGetGS(void);
ZUSIZE    zuGetSS(void);
uintptr_t zuGetEBP(void);
uintptr_t zuGetESP(void);
uintptr_t zuGetEIP(void);

/* ---- Time (zutime.cpp) ---------------------------------------------------
 * All thread-safe; none allocates.  A month outside 1-12 (an unset or
 * damaged stamp) counts as the nearest valid one in the day tables. */
/* Stores the local date and time with the clock's microseconds; returns
 * pTime, or NULL when the clock cannot be read. */
PZUTIME     zuTimeGetCurrent(PZUTIME pTime);
/* The difference (first minus second) of the first field that differs,
 * from Year down to Micro; 0 when all are equal. */
int         zuTimeCompare(PCZUTIME pTime1, PCZUTIME pTime2);
/* Stores pTime1 - pTime2 field by field from Micro up with borrows (a
 * borrowed day is the length of the month before pTime1's month); returns
 * pTime, which may be either operand. */
PZUTIME     zuTimeSub(PCZUTIME pTime1, PCZUTIME pTime2, PZUTIME pTime);
/* Microseconds from the start of year 0 (Gregorian calendar) to the stamp. */
long double zuTimeToMicroLRD(PCZUTIME pTime);

#endif /* ZUMISC_H */
