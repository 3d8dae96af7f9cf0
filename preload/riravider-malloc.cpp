/*
 * riravider-malloc.cpp - libriravider-malloc.so: the C library's and the
 * C++ runtime's allocation functions bound to the C-library front end of
 * libriravider.so, whose debug heaps then hold every block of the program.
 *
 * Loaded with LD_PRELOAD (or linked), these definitions come before the C
 * library's and the C++ runtime's in the dynamic loader's search, so that
 * the program, the C library itself and every other library allocate here.
 * Each function is one call of its entry point with the same arguments,
 * which the compiler makes a jump, so that the entry point's return address
 * is the caller's (and no frame of this library lies between the program
 * and the exceptions that operator new's entry points throw: std::bad_alloc,
 * a new-handler's).  The object holds no state and no heap of its own: it
 * needs the C library and libriravider.so only (the C++ runtime's types
 * come from its header, nothing of it is linked).
 *
 * sigaction() and signal() are bound to the front end too, so that a
 * program's own SIGSEGV and SIGBUS handlers run after the diagnosis of a
 * fault in the heap's pages rather than in its place.
 *
 * The constructor runs before the program's constructors and main (the
 * front end may have started earlier, on an allocation by the loader or
 * another library); it makes fork safe and asks for the report at exit,
 * which runs after every destructor, with the exit status, and may change
 * that status when the program leaks.
 */
#include <new>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <riravider.h>

#define RIRAVIDER_MALLOC_API extern "C" __attribute__((visibility("default")))

namespace
{

void AtExit(int iStatus, void *)
{
    int iResult = _crt_exit(iStatus);
    if (iResult != iStatus)
    {
        /* The C library would flush its streams after this handler. */
        fflush(NULL);
        _exit(iResult);
    }
}

__attribute__((constructor)) void PreloadInit(void)
{
    _crt_init();
    on_exit(AtExit, NULL);
}

} /* namespace */

/* ---- The C library ------------------------------------------------------------ */

RIRAVIDER_MALLOC_API void *malloc(size_t cb)                        { return _crt_malloc(cb); }
RIRAVIDER_MALLOC_API void free(void *pv)                            { _crt_free(pv); }
RIRAVIDER_MALLOC_API void *calloc(size_t c, size_t cb)              { return _crt_calloc(c, cb); }
RIRAVIDER_MALLOC_API void *realloc(void *pv, size_t cb)             { return _crt_realloc(pv, cb); }
RIRAVIDER_MALLOC_API void *reallocarray(void *pv, size_t c, size_t cb) { return _crt_reallocarray(pv, c, cb); }
RIRAVIDER_MALLOC_API void *memalign(size_t cbAlign, size_t cb)      { return _crt_memalign(cbAlign, cb); }
RIRAVIDER_MALLOC_API int posix_memalign(void **ppv, size_t cbAlign, size_t cb)
{
    return _crt_posix_memalign(ppv, cbAlign, cb);
}
RIRAVIDER_MALLOC_API void *aligned_alloc(size_t cbAlign, size_t cb) { return _crt_aligned_alloc(cbAlign, cb); }
RIRAVIDER_MALLOC_API void *valloc(size_t cb)                        { return _crt_valloc(cb); }
RIRAVIDER_MALLOC_API void *pvalloc(size_t cb)                       { return _crt_pvalloc(cb); }
RIRAVIDER_MALLOC_API size_t malloc_usable_size(void *pv)            { return _crt_malloc_usable_size(pv); }

/* ---- Signals ------------------------------------------------------------------------ */

RIRAVIDER_MALLOC_API int sigaction(int iSignal, const struct sigaction *pNew, struct sigaction *pOld) noexcept
{
    return _crt_sigaction(iSignal, pNew, pOld);
}
RIRAVIDER_MALLOC_API sighandler_t signal(int iSignal, sighandler_t pfnHandler) noexcept
{
    return _crt_signal(iSignal, pfnHandler);
}

/* ---- The C++ runtime ------------------------------------------------------------ */

#define RIRAVIDER_CXX_API __attribute__((visibility("default")))

RIRAVIDER_CXX_API void *operator new(size_t cb)                     { return _crt_new(cb); }
RIRAVIDER_CXX_API void *operator new[](size_t cb)                   { return _crt_new_array(cb); }
RIRAVIDER_CXX_API void *operator new(size_t cb, const std::nothrow_t &) noexcept
{
    return _crt_new_nothrow(cb);
}
RIRAVIDER_CXX_API void *operator new[](size_t cb, const std::nothrow_t &) noexcept
{
    return _crt_new_array_nothrow(cb);
}
RIRAVIDER_CXX_API void *operator new(size_t cb, std::align_val_t a)
{
    return _crt_new_aligned(cb, static_cast<size_t>(a));
}
RIRAVIDER_CXX_API void *operator new[](size_t cb, std::align_val_t a)
{
    return _crt_new_array_aligned(cb, static_cast<size_t>(a));
}
RIRAVIDER_CXX_API void *operator new(size_t cb, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return _crt_new_aligned_nothrow(cb, static_cast<size_t>(a));
}
RIRAVIDER_CXX_API void *operator new[](size_t cb, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return _crt_new_array_aligned_nothrow(cb, static_cast<size_t>(a));
}

RIRAVIDER_CXX_API void operator delete(void *pv) noexcept           { _crt_delete(pv); }
RIRAVIDER_CXX_API void operator delete[](void *pv) noexcept         { _crt_delete_array(pv); }
RIRAVIDER_CXX_API void operator delete(void *pv, const std::nothrow_t &) noexcept   { _crt_delete(pv); }
RIRAVIDER_CXX_API void operator delete[](void *pv, const std::nothrow_t &) noexcept { _crt_delete_array(pv); }
RIRAVIDER_CXX_API void operator delete(void *pv, size_t) noexcept   { _crt_delete(pv); }
RIRAVIDER_CXX_API void operator delete[](void *pv, size_t) noexcept { _crt_delete_array(pv); }
RIRAVIDER_CXX_API void operator delete(void *pv, std::align_val_t a) noexcept
{
    _crt_delete_aligned(pv, static_cast<size_t>(a));
}
RIRAVIDER_CXX_API void operator delete[](void *pv, std::align_val_t a) noexcept
{
    _crt_delete_array_aligned(pv, static_cast<size_t>(a));
}
RIRAVIDER_CXX_API void operator delete(void *pv, size_t, std::align_val_t a) noexcept
{
    _crt_delete_aligned(pv, static_cast<size_t>(a));
}
RIRAVIDER_CXX_API void operator delete[](void *pv, size_t, std::align_val_t a) noexcept
{
    _crt_delete_array_aligned(pv, static_cast<size_t>(a));
}
RIRAVIDER_CXX_API void operator delete(void *pv, std::align_val_t a, const std::nothrow_t &) noexcept
{
    _crt_delete_aligned(pv, static_cast<size_t>(a));
}
RIRAVIDER_CXX_API void operator delete[](void *pv, std::align_val_t a, const std::nothrow_t &) noexcept
{
    _crt_delete_array_aligned(pv, static_cast<size_t>(a));
}
