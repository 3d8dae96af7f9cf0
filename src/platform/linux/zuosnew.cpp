/*
 * zuosnew.cpp - the C++ runtime's part in operator new, for the C-library
 * front end: the new-handler, a call of it that catches what it throws,
 * and std::bad_alloc thrown the runtime's own way.
 *
 * The library does not link the C++ runtime.  These functions reach it
 * through weak references, which a program that uses C++ has loaded and
 * any other program lacks (they are then NULL and never called).  This
 * file alone is built with exceptions (and the runtime's personality
 * routine referenced weakly too), for the catch of zuOsCallNewHandler;
 * the front end's own frames, which exceptions pass through, have unwind
 * tables.
 */
#include "zuinternal.h"

ZU_FILE_ID("zuosnew.cpp");

/* std::get_new_handler() and std::__throw_bad_alloc() of the C++ runtime,
 * and what a catch takes of it. */
extern "C" PFNZUOSNEWHANDLER zuOsCxxGetNewHandler(void) noexcept
    __asm__("_ZSt15get_new_handlerv") __attribute__((weak));
extern "C" void zuOsCxxThrowBadAlloc(void) __asm__("_ZSt17__throw_bad_allocv") __attribute__((weak, noreturn));
extern "C" void *__cxa_begin_catch(void *) noexcept __attribute__((weak));
extern "C" void __cxa_end_catch(void) __attribute__((weak));
__asm__(".weak __gxx_personality_v0");

PFNZUOSNEWHANDLER zuOsNewHandler(void)
{
    return zuOsCxxGetNewHandler ? zuOsCxxGetNewHandler() : NULL;
}

ZUBOOL zuOsCallNewHandler(void)
{
    PFNZUOSNEWHANDLER pfnHandler = zuOsNewHandler();
    if (!pfnHandler)
        return FALSE;
    try
    {
        pfnHandler();
    }
    catch (...)
    {
        return FALSE;
    }
    return TRUE;
}

ZUBOOL zuOsCanThrowBadAlloc(void)
{
    return zuOsCxxThrowBadAlloc != NULL;
}

void zuOsThrowBadAlloc(void)
{
    zuOsCxxThrowBadAlloc();
}
