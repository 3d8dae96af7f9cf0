/*
 * quillockcrtsignal.cpp - the C-library front end's sigaction() and
 * signal(), which libriravider-malloc.so binds the C library's to, so that
 * a program's own SIGSEGV and SIGBUS handlers run after the diagnosis of
 * a fault in a heap's guarded pages instead of replacing it (the platform
 * layer keeps the program's actions and calls its handlers, see
 * zuossignal.cpp).  Neither starts the front end nor allocates: called
 * before the fault handler is installed, or with
 * QUILLOCK_FAULT_HANDLER_DISABLED, they are the C library's.
 */
#include <signal.h>
#include "zuinternal.h"
#include "frontends/quillockwrappers.h"
#include <riravider.h>

ZU_FILE_ID("quillockcrtsignal.cpp");

ZUWRAP_ENTRY int _crt_sigaction(int iSignal, const struct sigaction *pNew, struct sigaction *pOld)
{
    return zuOsSigAction(iSignal, pNew, pOld);
}

ZUWRAP_ENTRY PFNCRTSIGNAL _crt_signal(int iSignal, PFNCRTSIGNAL pfnHandler)
{
    return zuOsSignal(iSignal, pfnHandler);
}
