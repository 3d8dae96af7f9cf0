/*
 * zubaseinitweakstub.cpp - the empty stand-in for the optional start-up
 * hooks.  Both hook names are weak aliases of the stub: a definition of its
 * own elsewhere in the link takes the name's place.
 */
#include "zuinternal.h"
#include "zubaseinit.h"

ZU_FILE_ID("zubaseinitweakstub.cpp");

int32_t ZubaseInitWeakStub(void)
{
    return 0;
}

int32_t zuHeapDefaultInit(void) __attribute__((weak, alias("ZubaseInitWeakStub")));
int32_t zuStrCaseInit(void) __attribute__((weak, alias("ZubaseInitWeakStub")));
