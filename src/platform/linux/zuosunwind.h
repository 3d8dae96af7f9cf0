/*
 * zuosunwind.h - the unwind rules of code addresses, reduced from their
 * modules' call-frame information and cached, for the fast walk of
 * zuosstack.cpp (zuosunwind.cpp).
 */
#ifndef ZUOSUNWIND_H
#define ZUOSUNWIND_H

#include "zuinternal.h"

/* How a frame's CFA (the stack pointer of its caller) is found. */
enum { enmZuCfaSp = 1, enmZuCfaFp, enmZuCfaFpDeref };
/* Where the caller's frame pointer is. */
enum { enmZuFpSame = 0, enmZuFpAtCfa, enmZuFpAtFp };

/* The unwind rule of a code address, for frames whose rules are simple:
 * CFA = SP + offCfa, FP + offCfa, or the word at FP + offCfa
 * (enmCfa); the return address at CFA + offRa, or none when fOutermost
 * (the walk ends there); the caller's frame pointer unchanged, at CFA +
 * offFp or at FP + offFp (enmFp).  FP and SP are the frame's own. */
typedef struct _ZuOsUnwindRule
{
    int32_t     offCfa;
    int16_t     offFp;
    int8_t      offRa;
    uint8_t     enmCfa;
    uint8_t     enmFp;
    uint8_t     fOutermost;
} ZUOSUNWINDRULE;

/* The rule of the frame whose return address (the address just past its
 * call) is uRet: the call-frame information at uRet - 1.  FALSE when the
 * rules there are not simple (another register, an expression, a signal
 * frame, no call-frame information): the caller walks another way.
 * Lock-free, allocates nothing, safe in signal handlers; answers from a
 * cache shared by all threads after the first time. */
ZUBOOL zuOsUnwindRuleOf(uintptr_t uRet, ZUOSUNWINDRULE *pRule);

#endif /* ZUOSUNWIND_H */
