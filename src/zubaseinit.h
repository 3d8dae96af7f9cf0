/*
 * zubaseinit.h - the library's start-up: the loader's initialisation and
 * termination routine, the two start-up levels and their optional hooks.
 *
 * Start-up is a chain of steps, each returning 0 for success; a step runs
 * only while all steps before it succeeded, and the chain's status is that
 * of the first step that failed.  Load order (after the constructor's
 * zuStartCheckAddressSpace):
 *   _DLL_InitTerm -> RiraviDerInit -> ZubaseInit (zuLogInit,
 *   zuHeapDefaultInit, zuStrCaseInit, zuEnvInit) -> zuDbgHeapVACInit ->
 *   zuDbgHeapGCCInit.
 * Everything here runs on the thread that loads the library, before any
 * other code of the library; nothing is torn down when it is freed.
 */
#ifndef ZUBASEINIT_H
#define ZUBASEINIT_H

#include "zuinternal.h"

/* fFlags of _DLL_InitTerm. */
#define ZU_DLL_LOAD     0u      /* the process loads the library */
#define ZU_DLL_FREE     1u      /* the process frees it          */

/* One step of a start-up chain: 0 on success, else its status. */
typedef int32_t (*PFNZUINITSTEP)(void);

/* Runs the cSteps steps in order while each returns 0; 0, or the status of
 * the first step that failed. */
static inline int32_t zuInitChain(const PFNZUINITSTEP *papfnSteps, size_t cSteps)
{
    int32_t rc = 0;
    for (size_t i = 0; i < cSteps && rc == 0; i++)
        rc = papfnSteps[i]();
    return rc;
}

extern "C" {

/* The module's initialisation and termination routine, run by the shared
 * object's constructor with ZU_DLL_LOAD and by its destructor with
 * ZU_DLL_FREE: on load runs RiraviDerInit (whose status is not looked at)
 * and returns 1; on free does nothing and returns 1; any other fFlags
 * returns 0 and does nothing.  hMod is not used. */
ZUSIZE  _DLL_InitTerm(ZUSIZE hMod, ZUSIZE fFlags);

/* Start-up of this debug build: ZubaseInit, then the default heaps of the
 * VisualAge C++ and the GCC front end; 0 or the first failed status. */
int32_t RiraviDerInit(void);

/* Start-up of the support library: the log facility, the two optional
 * hooks, environment access; 0 or the first failed status. */
int32_t ZubaseInit(void);

/* Ends the process with status ZU_EXIT_ADDRESS_SPACE, after a message on
 * the standard error handle that names the remedy, when the calling
 * thread's stack or the library's own image lies above ZU_ADDR_END, where
 * every pointer check fails (an i386 process on a 64-bit kernel without the
 * 3 GB personality): its assertions would fail in turn.  Called first by
 * every start-up (the library's constructor, the C-library front end's),
 * before anything that can assert; allocates and formats nothing. */
#define ZU_EXIT_ADDRESS_SPACE   126
void    zuStartCheckAddressSpace(void);

/* The stand-in for an optional hook that nothing implements: 0. */
int32_t ZubaseInitWeakStub(void);

/* Optional start-up hooks: weak names bound to ZubaseInitWeakStub unless
 * the link contains a definition of their own. */
int32_t zuHeapDefaultInit(void);
int32_t zuStrCaseInit(void);

} /* extern "C" */

#endif /* ZUBASEINIT_H */
