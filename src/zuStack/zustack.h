/*
 * zustack.h - call stacks: their capture and the stack depot that keeps
 * every distinct stack once under a 32-bit id.
 *
 * A stack is a list of code addresses, innermost first.  Every address is
 * the one just past the instruction its frame was executing: a call's
 * return address, or for the innermost frame of a machine context (a
 * fault) the faulting instruction's address plus one; so the instruction
 * of every frame, the one a name and a line belong to, is found at the
 * address minus one.
 *
 * The capture unwinds from the call-frame information (.eh_frame), so it
 * goes through code built without frame pointers.  The depot lives in page
 * blocks of its own, reserved once at QUILLOCK_STACK_DEPOT_MAX bytes and
 * committed as it fills; nothing here takes memory from the C runtime.
 * Reading an id never waits; an insertion holds the depot's spin lock for a
 * copy, and a thread that finds it held by itself (a signal that came in
 * the middle of an insertion) gets id 0 instead of waiting.
 */
#ifndef ZUSTACK_ZUSTACK_H
#define ZUSTACK_ZUSTACK_H

#include "zuinternal.h"
#include "platform/zuosstack.h"

/* A stack's id in the depot; 0 stands for no stack. */
typedef uint32_t ZUSTACKID;

/* The deepest stack the depot keeps (QUILLOCK_STACK_DEPTH at most). */
#define ZUSTACK_DEPTH_MAX       64u
/* The least bound of the depot: smaller settings are taken as this. */
#define ZUSTACK_DEPOT_MIN       0x10000u

/* Sets up capture and depot: cDepth frames per stack (at most
 * ZUSTACK_DEPTH_MAX; 0 turns capture off, then nothing is reserved) and a
 * depot of at most cbDepotMax bytes.  Called once by the C-library front
 * end's start-up, before any other thread can capture; until then every
 * capture gives 0.  Allocates nothing of the C runtime; takes the loader's
 * lock briefly to find the library's own code. */
void      ZuStackInit(unsigned cDepth, ZUSIZE cbDepotMax);

/* Adds the module that holds the code address pv (the preload library) to
 * the code whose frames capture leaves out at the inner end of a stack,
 * as it does the library's own.  Thread-safe; takes the loader's lock. */
void      ZuStackSkipModuleOf(const void *pv);

/* The frames configured by ZuStackInit (0: capture is off). */
unsigned  ZuStackDepth(void);

/* What the inlined capture reads: the depth (published last by
 * ZuStackInit), and the code left out at a stack's inner end. */
extern volatile uint32_t cZuStackDepth;
extern ZUOSRANGE         aZuStackOwn[];
extern volatile uint32_t cZuStackOwn;
/* Stores the c frames papv (1 to ZUSTACK_DEPTH_MAX) in the depot; their id,
 * 0 when they could not be kept.  fFault: a fault's, which never waits for
 * another thread and says nothing when the depot is full. */
ZUSTACKID ZuStackStore(void *const *papv, unsigned c, ZUBOOL fFault);
/* ZuStackCapture of a signal's machine context. */
ZUSTACKID ZuStackCaptureContext(const void *pvUContext);

/* Captures a stack and stores it in the depot; returns its id, 0 when
 * capture is off or the stack could not be had or kept.  pvUContext NULL:
 * the calling thread's stack from the caller of ZuStackCapture outward,
 * cSkip more frames and then the leading frames of the library's own code
 * (and of ZuStackSkipModuleOf's modules) left out.  Otherwise pvUContext is
 * the ucontext_t of a signal the calling thread is handling (a fault): the
 * stack of the interrupted code from its instruction outward, cSkip
 * ignored.  At most ZuStackDepth() frames.  Thread-safe and safe in a
 * signal handler on the thread that got the signal; allocates nothing of
 * the C runtime; never waits for the loader's lock. */
static inline __attribute__((always_inline)) ZUSTACKID ZuStackCapture(const void *pvUContext, unsigned cSkip)
{
    unsigned cDepth = __atomic_load_n(&cZuStackDepth, __ATOMIC_ACQUIRE);
    if (!cDepth)
        return 0;
    if (pvUContext)
        return ZuStackCaptureContext(pvUContext);
    /* Inlined, so that the walk has no frames of its own to go through:
     * from the caller's own frame, as a call would have seen it. */
    void  *apv[ZUSTACK_DEPTH_MAX];
    size_t c = zuOsStackWalkHere(cSkip, aZuStackOwn, __atomic_load_n(&cZuStackOwn, __ATOMIC_ACQUIRE), apv, cDepth);
    return c ? ZuStackStore(apv, (unsigned)c, FALSE) : 0;
}

/* Copies the frames of stack id, innermost first, into papvFrames (at
 * most cMax of them) and returns how many it copied; 0 for id 0 or an id
 * the depot never gave.  Never waits; safe in a signal handler. */
unsigned  ZuStackFrames(ZUSTACKID id, void **papvFrames, unsigned cMax);

/* TRUE when stack id is a fault's (ZuStackCapture of a machine context):
 * its first frame is the faulting instruction plus one. */
ZUBOOL    ZuStackIsFault(ZUSTACKID id);

/* For a fork's child handler: the depot's lock, should another thread of
 * the parent have held it at the fork, is free again (that thread's
 * insertion is lost, the depot stays whole). */
void      ZuStackForkChild(void);

#endif /* ZUSTACK_ZUSTACK_H */
