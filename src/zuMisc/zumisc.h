/*
 * zumisc.h - atomic operations on 32-bit words, register getters and the
 * packed time stamp.
 */
#ifndef ZUMISC_H
#define ZUMISC_H

#include "zuinternal.h"

/* ---- Atomics (zuatomic.cpp) ---------------------------------------------
 * Each is indivisible on the word at pu and sequentially consistent; the
 * conditional ones decide again when another thread changes the word
 * between their test and their store.  None allocates or blocks. */
ZUSIZE zuAtomicInc(volatile ZUSIZE *pu);                        /* +1; new value */
void   zuAtomicIncV(volatile ZUSIZE *pu);                       /* +1 */
/* +1, and a result of uMax or more becomes 0; returns the stored value. */
ZUSIZE zuAtomicIncWrap(volatile ZUSIZE *pu, ZUSIZE uMax);
ZUBOOL zuAtomicIncNotZero(volatile ZUSIZE *pu);                 /* +1 unless 0; TRUE if done */
ZUSIZE zuAtomicDec(volatile ZUSIZE *pu);                        /* -1; new value */
void   zuAtomicDecV(volatile ZUSIZE *pu);                       /* -1 */
ZUBOOL zuAtomicDecNotZero(volatile ZUSIZE *pu);                 /* -1 unless 0; TRUE if done */
/* Stores u (nothing is written when the word already equals u); returns
 * the previous value. */
ZUSIZE zuAtomicSet(volatile ZUSIZE *pu, ZUSIZE u);
/* Stores uNew if the word equals uOld; TRUE if stored. */
ZUBOOL zuAtomicSetEqual(volatile ZUSIZE *pu, ZUSIZE uNew, ZUSIZE uOld);
/* The same for a pointer-sized slot (tables of pointers on every build). */
ZUBOOL zuAtomicSetEqualPtr(void *volatile *ppv, void *pvNew, void *pvOld);
/* Sets all of fBits if none of them is set; TRUE if set. */
ZUBOOL zuAtomicSetBits(volatile ZUSIZE *pu, ZUSIZE fBits);
/* Sets bit iBit (0-31); TRUE if it was clear. */
ZUBOOL zuAtomicSetBit(volatile ZUSIZE *pu, int iBit);
/* Clears all of fBits if all of them are set; TRUE if cleared. */
ZUBOOL zuAtomicClearBits(volatile ZUSIZE *pu, ZUSIZE fBits);
ZUSIZE zuAtomicAdd(volatile ZUSIZE *pu, ZUSIZE u);              /* +u; new value */
void   zuAtomicAddV(volatile ZUSIZE *pu, ZUSIZE u);             /* +u */
ZUSIZE zuAtomicSub(volatile ZUSIZE *pu, ZUSIZE u);              /* -u; new value */
void   zuAtomicSubV(volatile ZUSIZE *pu, ZUSIZE u);             /* -u */

/* ---- Register getters (zuasmutils.cpp) ------------------------------------
 * Out-of-line assembly (never inlined) that touches no register but the
 * result.  The segment getters return the selector zero-extended. */
ZUSIZE    zuGetCS(void);
ZUSIZE    zuGetDS(void);
ZUSIZE    zuGetES(void);
ZUSIZE    zuGetFS(void);
ZUSIZE    zuGetGS(void);
ZUSIZE    zuGetSS(void);
/* The frame pointer register as the caller left it: the caller's frame
 * (its __builtin_frame_address(0)), with the saved frame pointer at it and
 * the caller's return address one word above, provided the caller keeps a
 * frame pointer.  A caller marked ZU_KEEP_FRAME_POINTER keeps one whatever
 * the build's options; so does one that calls __builtin_frame_address(0). */
uintptr_t zuGetEBP(void);
/* The stack pointer inside the getter: the slot that holds its return
 * address, one word below the caller's stack pointer at the call. */
uintptr_t zuGetESP(void);
/* The getter's return address: an address inside the caller, just after
 * the call. */
uintptr_t zuGetEIP(void);

/* For a function that hands zuGetEBP's value on as its frame. */
#define ZU_KEEP_FRAME_POINTER __attribute__((noinline, optimize("no-omit-frame-pointer")))

/* ---- Time (zutime.cpp) ---------------------------------------------------
 * All thread-safe; none allocates.  A month outside 1-12 (an unset or
 * damaged stamp) counts as the nearest valid one in the day tables. */
/* Stores the local date and time with the clock's microseconds; returns
 * pTime, or NULL when the clock cannot be read. */
PZUTIME     zuTimeGetCurrent(PZUTIME pTime);
/* zuTimeGetCurrent without its entry event, for the heap's time stamps: the
 * library's own log module has the call tracing events off, so the event
 * is never written there, and this spares the look at the log's flags. */
PZUTIME     zuTimeGetCurrentUntraced(PZUTIME pTime);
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
