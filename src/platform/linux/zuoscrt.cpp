/*
 * zuoscrt.cpp - services of the C and C++ runtimes for the C-library front
 * end: the thread's errno, fork handlers, the C++ runtime's new-handler and
 * abort.
 *
 * The library does not link the C++ runtime.  Its new-handler is asked for
 * through a weak reference to std::get_new_handler, which a program that
 * uses C++ has loaded and any other program lacks.
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include "zuinternal.h"

ZU_FILE_ID("zuoscrt.cpp");

static_assert(ZUOS_ENOMEM == ENOMEM && ZUOS_EINVAL == EINVAL, "the errno values of this system");

/* std::get_new_handler() of the C++ runtime, when one is loaded. */
extern "C" PFNZUOSNEWHANDLER zuOsCxxGetNewHandler(void) noexcept
    __asm__("_ZSt15get_new_handlerv") __attribute__((weak));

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

PFNZUOSNEWHANDLER zuOsNewHandler(void)
{
    return zuOsCxxGetNewHandler ? zuOsCxxGetNewHandler() : NULL;
}

void zuOsAbort(void)
{
    abort();
}
