/*
 * zuoscrt.cpp - services of the C runtime for the C-library front end:
 * fork handlers and abort (the thread's errno is read and set inline, in
 * zuplatform.h; the C++ runtime's services are in zuosnew.cpp).
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include "zuinternal.h"

ZU_FILE_ID("zuoscrt.cpp");

static_assert(ZUOS_ENOMEM == ENOMEM && ZUOS_EINVAL == EINVAL, "the errno values of this system");

ZUBOOL zuOsForkHandlers(void (*pfnPrepare)(void), void (*pfnParent)(void), void (*pfnChild)(void))
{
    return pthread_atfork(pfnPrepare, pfnParent, pfnChild) == 0;
}

void zuOsAbort(void)
{
    abort();
}
