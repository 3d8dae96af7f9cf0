/*
 * zuosstack.h - the walk of the calling thread's stack inlined into the
 * function that asks for it (src/platform/linux/zuosstack.cpp has the rest,
 * contract in zuplatform.h, "Stacks"; the rules' cache in
 * linux/zuosunwind.cpp).  Apart from zuplatform.h, as the
 * unwinder's header comes with it.
 */
#ifndef ZUOSSTACK_H
#define ZUOSSTACK_H

#include <unwind.h>
#include "platform/zuplatform.h"

/* A walk's state, for zuOsStackWalkFrame and the fast walk. */
typedef struct _zuOsWalk
{
    uintptr_t         uPC;           /* where the fast walk starts (zuOsStackWalkCaller sets them) */
    uintptr_t         uSP;
    uintptr_t         uFP;
    void            **papv;
    size_t            cMax;
    size_t            c;
    size_t            cSkip;         /* frames still to leave out */
    uintptr_t         uFirst;        /* the interrupted instruction to find, 0: found */
    const ZUOSRANGE  *paOwn;         /* leading frames in these ranges are left out */
    size_t            cOwn;
    ZUBOOL            fLibgcc;       /* in: libgcc's walk only; out: it was libgcc's */
} ZUOSWALK;

/* The unwinder's callback of every walk: one frame into the walk pvWalk. */
_Unwind_Reason_Code zuOsStackWalkFrame(struct _Unwind_Context *pContext, void *pvWalk);

/* The walk of pWalk (papv to cOwn, fLibgcc set) from the caller's frame,
 * as its call saw it (its return address, stack and frame pointer):
 * pWalk->c frames.  The frames' rules come from a cache of the call-frame
 * information (zuosunwind.h); a frame whose rules are not simple (a signal
 * frame, an expression, no call-frame information) has the whole walk
 * made again by libgcc's unwinder, so that the result is always the one
 * libgcc's walk gives. */
extern "C" size_t zuOsStackWalkCaller(ZUOSWALK *pWalk);

/* zuOsStackWalk of the calling thread's stack from the function this is
 * inlined into (its own frame first, cSkip frames left out): the
 * allocation path's walk. */
static inline __attribute__((always_inline)) size_t zuOsStackWalkHere(size_t cSkip, const ZUOSRANGE *paOwn,
                                                                      size_t cOwn, void **papv, size_t cMax)
{
    ZUOSWALK Walk = { 0, 0, 0, papv, cMax, 0, cSkip, 0, paOwn, cOwn, FALSE };
    return cMax ? zuOsStackWalkCaller(&Walk) : 0;
}

#endif /* ZUOSSTACK_H */
