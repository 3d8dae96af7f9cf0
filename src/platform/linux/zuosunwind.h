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

/* The module a walk is in: the one the loader has mapped at [uStart,
 * uEnd) now, its call-frame information's header pvEhFrame, and uTag, a
 * tag of this load of it (never 0; uEnd 0: no module yet).  The tag folds
 * the loader's record of the module, its bounds, its header and its build
 * id, so that a module loaded where an unloaded one was has another tag
 * unless it is the same file. */
typedef struct _ZuOsUnwindModule
{
    uintptr_t   uStart;
    uintptr_t   uEnd;
    const void *pvEhFrame;
    uint32_t    uTag;
} ZUOSUNWINDMODULE;

/* The rule of the frame whose return address (the address just past its
 * call) is uRet: the call-frame information at uRet - 1.  FALSE when the
 * rules there are not simple (another register, an expression, a signal
 * frame, no call-frame information): the caller walks another way.
 * *pModule is the walk's module, brought to uRet's (from the loader, once
 * per module boundary); a cached rule is taken only when it was made for
 * that load of the module, so rules never outlive their module.
 * Lock-free, allocates nothing, safe in signal handlers; answers from a
 * cache shared by all threads after the first time. */
ZUBOOL zuOsUnwindRuleOf(uintptr_t uRet, ZUOSUNWINDMODULE *pModule, ZUOSUNWINDRULE *pRule);

#endif /* ZUOSUNWIND_H */
