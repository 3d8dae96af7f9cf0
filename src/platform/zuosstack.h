/*
 * zuosstack.h - the walk of the calling thread's stack inlined into the
 * function that asks for it (src/platform/linux/zuosstack.cpp has the rest,
 * contract in zuplatform.h, "Stacks").  Apart from zuplatform.h, as the
 * unwinder's header comes with it.
 */
#ifndef ZUOSSTACK_H
#define ZUOSSTACK_H

#include <unwind.h>
#include "platform/zuplatform.h"

/* A walk's state, for zuOsStackWalkFrame. */
typedef struct _zuOsWalk
{
    void            **papv;
    size_t            cMax;
    size_t            c;
    size_t            cSkip;         /* frames still to leave out */
    uintptr_t         uFirst;        /* the interrupted instruction to find, 0: found */
    const ZUOSRANGE  *paOwn;         /* leading frames in these ranges are left out */
    size_t            cOwn;
} ZUOSWALK;

/* The unwinder's callback of every walk: one frame into the walk pvWalk. */
_Unwind_Reason_Code zuOsStackWalkFrame(struct _Unwind_Context *pContext, void *pvWalk);

/* zuOsStackWalk of the calling thread's stack from the function this is
 * inlined into (its own frame first, cSkip frames left out), which costs
 * no frames of its own to walk: the allocation path's walk. */
static inline __attribute__((always_inline)) size_t zuOsStackWalkHere(size_t cSkip, const ZUOSRANGE *paOwn,
                                                                      size_t cOwn, void **papv, size_t cMax)
{
    ZUOSWALK Walk = { papv, cMax, 0, cSkip, 0, paOwn, cOwn };
    if (cMax)
        _Unwind_Backtrace(zuOsStackWalkFrame, &Walk);
    return Walk.c;
}

#endif /* ZUOSSTACK_H */
