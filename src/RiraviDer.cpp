/*
 * RiraviDer.cpp - the library's start-up: the initialisation and
 * termination routine the shared object's constructor and destructor run,
 * and the start-up of this debug build.
 *
 * The C runtime the library stands on is started by the dynamic loader
 * before any constructor of the library runs and is stopped after the last
 * destructor, and the library has no static constructors or destructors of
 * its own; so loading runs only the library's start-up, and freeing does
 * nothing at all: heaps, the log file and the semaphores end with the
 * process.
 */
#include "zuinternal.h"
#include "zubaseinit.h"
#include "frontends/quillockwrappers.h"

ZU_FILE_ID("RiraviDer.cpp");

static const PFNZUINITSTEP apfnRiraviDerSteps[] =
{
    ZubaseInit,
    zuDbgHeapVACInit,
    zuDbgHeapGCCInit,
};

int32_t RiraviDerInit(void)
{
    return zuInitChain(apfnRiraviDerSteps, ZU_ARRAY_SIZE(apfnRiraviDerSteps));
}

ZUSIZE _DLL_InitTerm(ZUSIZE hMod, ZUSIZE fFlags)
{
    switch (fFlags)
    {
        case ZU_DLL_LOAD:
            /* A failed step leaves the library without what it and the
             * steps after it set up; the load itself succeeds. */
            RiraviDerInit();
            return 1;
        case ZU_DLL_FREE:
            return 1;
        default:
            return 0;
    }
}

__attribute__((constructor)) static void RiraviDerLoad(void)
{
    zuStartCheckAddressSpace();
    _DLL_InitTerm(0, ZU_DLL_LOAD);
}

__attribute__((destructor)) static void RiraviDerFree(void)
{
    _DLL_InitTerm(0, ZU_DLL_FREE);
}
