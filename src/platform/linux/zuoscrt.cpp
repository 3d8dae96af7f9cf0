/*
 * zuoscrt.cpp - services of the C runtime for the C-library front end:
 * the thread's errno, fork handlers and abort (the C++ runtime's are in
 * zuosnew.cpp).
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include "zuinternal.h"

ZU_FILE_ID("zuoscrt.cpp");

static_assert(ZUOS_ENOMEM == ENOMEM && ZUOS_EINVAL == EINVAL, "the errno values of this system");

int zuOsGetErrno(void)
{
    return errno;
}

void zuOsSetErrno(int iErrno)
{
    errno = iErrno;
}

ZUBOOL zuOsForkHandlers(void (*pfnPrepare)(void), void (*pfnParent)(void), void (*pfnChild)(void))
{
    return pthread_atfork(pfnPrepare, pfnParent, pfnChild) == 0;
}

void zuOsAbort(void)
{
    abort();
}
