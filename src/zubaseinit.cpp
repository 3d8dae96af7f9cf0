/*
 * zubaseinit.cpp - start-up of the support library.
 */
#include "zuinternal.h"
#include "zubaseinit.h"
#include "zuEnv/zuenv.h"
#include "zuLog/zulog.h"

ZU_FILE_ID("zubaseinit.cpp");

/* The log facility first, so that every later step can report; the hooks
 * before environment access. */
static const PFNZUINITSTEP apfnZubaseSteps[] =
{
    zuLogInit,
    zuHeapDefaultInit,
    zuStrCaseInit,
    zuEnvInit,
};

int32_t ZubaseInit(void)
{
    return zuInitChain(apfnZubaseSteps, ZU_ARRAY_SIZE(apfnZubaseSteps));
}
