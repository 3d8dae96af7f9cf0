/*
 * quillockcrtwrappers.cpp - the C library's and the C++ runtime's
 * allocation interface on debug heaps: the _crt_ entry points to which
 * libriravider-malloc.so binds malloc, free, ..., operator new and delete.
 *
 * Every entry point keeps its function's contract.  Sizes that do not fit
 * the heap's 32-bit sizes, and element counts whose product overflows,
 * fail with ENOMEM before the heap is asked; a size of 0 gets a block of 1
 * byte, unique and freeable; a failed allocation sets ENOMEM, a successful
 * one leaves errno alone.  User pointers are aligned to cbCrtAlignment
 * (QUILLOCK_ALIGNMENT) or the alignment asked for, whichever is larger.
 *
 * Each block remembers its family (malloc, new, new[] and the aligned
 * forms); the release checks it.  Blocks are released in their own heap,
 * whichever front end made it.  The function text given to the heap is the
 * name of the C or C++ function, the caller text its caller's (line -1; 0
 * for the operation after the lookup of a block's heap).  Every
 * allocation, resize and release captures its call stack (QUILLOCK_STACK_
 * DEPTH frames, none at 0) before it takes any lock, and the block's
 * record keeps the id.
 */
#include "zuinternal.h"
#include "frontends/quillockcrtwrappers.h"
#include "zuHeap/quillockreports.h"
#include "zuLog/zulog.h"
#include "zuStack/zustack.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockcrtwrappers.cpp");

namespace
{

constexpr uint64_t cbHeapMax = UINT32_MAX;

ZUBOOL IsPowerOfTwo(size_t cb)
{
    return cb && !(cb & (cb - 1));
}

/* The alignment for a request of cbAlign (a power of two, or 0 for none):
 * at least the front end's, which is known once it has started. */
ZUSIZE AlignFor(ZUSIZE cbAlign)
{
    return cbAlign > cbCrtAlignment ? cbAlign : cbCrtAlignment;
}

/* The result of an allocation that may have failed: a block leaves errno
 * as it was before (iErrno); a failure sets ENOMEM, after a look at the
 * mapping limit when the system was out of memory. */
void *Outcome(void *pv, int iErrno)
{
    if (pv)
        zuOsSetErrno(iErrno);
    else
    {
        if (zuOsGetErrno() == ZUOS_ENOMEM)
            zuCrtNoteNoMemory();
        zuOsSetErrno(ZUOS_ENOMEM);
    }
    return pv;
}

void *Fail(int iErrno)
{
    zuOsSetErrno(iErrno);
    return NULL;
}

/* The heap's view of the calling entry point's call: its stack. */
QUILLOCKCALL CallHere(void)
{
    QUILLOCKCALL Call = {};
    Call.idStack = ZuStackCapture(NULL, 0);
    return Call;
}

/* An allocation that failed in the thread's heap pHeap for want of memory
 * (errno ENOMEM), tried again in each heap of the front end, the thread's
 * first, once the oldest blocks of that heap's quarantine have made room
 * for it: freed blocks keep address space, which a process under a limit
 * may have no more of.  Only here does a block go to another heap than the
 * thread's.  NULL with errno ENOMEM when no heap has room. */
void *AllocateInRoomMade(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign, uint8_t enmFamily, ZUBOOL fZeroed,
                         const char *pszCaller, const char *pszFunction, const QUILLOCKCALL *pCall)
{
    QUILLOCKCALL CallOther = *pCall;
    CallOther.fOwnHeap = FALSE;                 /* another thread's heap, looked up */
    for (ZUSIZE i = 0; i <= ZUWRAP_CHEAPS; i++)
    {
        PQUILLOCK pTry = i ? CRT.aHeaps[i - 1] : pHeap;
        if (!pTry || (i && pTry == pHeap) || !QuillockQuarantineYield(pTry, cb, cbAlign, pszCaller, -1, pszFunction))
            continue;
        void *pv = QuillockAllocEx(pTry, cb, cbAlign, enmFamily, fZeroed, pszCaller, -1, pszFunction,
                                   i ? &CallOther : pCall);
        if (pv)
            return pv;
    }
    zuOsSetErrno(ZUOS_ENOMEM);
    return NULL;
}

/* A new block of cb bytes (0: 1) of the family, aligned to cbAlign (a
 * power of two, 0 for none) or the front end's alignment; cleared with
 * fZeroed. */
void *Allocate(uint64_t cb, ZUSIZE cbAlign, uint8_t enmFamily, const char *pszCaller, const char *pszFunction,
               ZUBOOL fZeroed = FALSE)
{
    if (cb > cbHeapMax || !zuCrtStart())
        return Fail(ZUOS_ENOMEM);
    int iErrno = zuOsGetErrno();
    zuOsSetErrno(0);
    PQUILLOCK    pHeap    = zuCrtThreadHeap();
    const ZUSIZE cbBlock  = cb ? (ZUSIZE)cb : 1;
    const ZUSIZE cbAlignTo = AlignFor(cbAlign);
    QUILLOCKCALL Call = CallHere();
    Call.enmPlace = zuCrtGuardPlace(pszCaller, cbBlock);
    Call.fOwnHeap = pHeap != NULL;
    void *pv = QuillockAllocEx(pHeap, cbBlock, cbAlignTo, enmFamily, fZeroed, pszCaller, -1, pszFunction, &Call);
    if (!pv && zuOsGetErrno() == ZUOS_ENOMEM)
        pv = AllocateInRoomMade(pHeap, cbBlock, cbAlignTo, enmFamily, fZeroed, pszCaller, pszFunction, &Call);
    return Outcome(pv, iErrno);
}

/* An aligned allocation of the malloc family, the alignment checked as
 * memalign and aligned_alloc check it. */
void *AllocateAligned(size_t cbAlign, size_t cb, const char *pszCaller, const char *pszFunction)
{
    if (!IsPowerOfTwo(cbAlign))
        return Fail(ZUOS_EINVAL);
    if (cbAlign > cbHeapMax)
        return Fail(ZUOS_ENOMEM);
    return Allocate(cb, (ZUSIZE)cbAlign, enmFamilyMalloc, pszCaller, pszFunction);
}

/* Releases pv through the family; NULL does nothing. */
void Release(void *pv, uint8_t enmFamily, const char *pszCaller, const char *pszFunction)
{
    if (!pv || !zuCrtStart())
        return;
    QUILLOCKCALL Call = CallHere();
    PQUILLOCK pHeap = zuWrapOwner(CRT.pDefaultHeap, pv, pszCaller, -1, pszFunction);
    Call.fOwnHeap = zuCrtIsOwnHeap(pHeap);
    QuillockFreeEx(pHeap, pv, enmFamily, pszCaller, 0, pszFunction, &Call);
}

/* realloc's work, cb already known to fit. */
void *Resize(void *pv, uint64_t cb, const char *pszCaller, const char *pszFunction)
{
    if (!pv)
        return Allocate(cb, 0, enmFamilyMalloc, pszCaller, pszFunction);
    if (cb > cbHeapMax || !zuCrtStart())
        return Fail(ZUOS_ENOMEM);
    int iErrno = zuOsGetErrno();
    zuOsSetErrno(0);
    QUILLOCKCALL Call = CallHere();
    PQUILLOCK pHeap = zuWrapOwner(CRT.pDefaultHeap, pv, pszCaller, -1, pszFunction);
    Call.fOwnHeap = zuCrtIsOwnHeap(pHeap);
    Call.enmPlace = cb ? zuCrtGuardPlace(pszCaller, (ZUSIZE)cb) : (uint8_t)enmPlaceHeap;
    void *pvNew = QuillockReAllocEx(pHeap, pv, (ZUSIZE)cb, AlignFor(0), enmFamilyMalloc, pszCaller, 0, pszFunction,
                                    &Call);
    /* A block stays in its heap: room is made there only (as in
     * AllocateInRoomMade). */
    if (!pvNew && cb && zuOsGetErrno() == ZUOS_ENOMEM
        && QuillockQuarantineYield(pHeap, (ZUSIZE)cb, AlignFor(0), pszCaller, 0, pszFunction))
        pvNew = QuillockReAllocEx(pHeap, pv, (ZUSIZE)cb, AlignFor(0), enmFamilyMalloc, pszCaller, 0, pszFunction,
                                  &Call);
    if (!cb)
    {
        /* Freed, as the C library here does: NULL, errno as it was. */
        zuOsSetErrno(iErrno);
        return NULL;
    }
    return Outcome(pvNew, iErrno);
}

/* The product of two counts, or more than cbHeapMax when it overflows. */
uint64_t Product(size_t c, size_t cb)
{
    uint64_t u;
    return __builtin_mul_overflow((uint64_t)c, (uint64_t)cb, &u) ? UINT64_MAX : u;
}

/* operator new, as the C++ standard has it: the allocation is tried again
 * and again while it fails and a new-handler is set, which is called in
 * between; without one, std::bad_alloc is thrown by the C++ runtime.  What
 * a handler throws, and the bad_alloc, pass through this frame and the
 * entry point's (this file has unwind tables; no lock is held here).  The
 * failure is logged with the size as asked.  A program without the C++
 * runtime (a C program calling _crt_new) cannot catch: it is aborted, with
 * the message on the standard error handle too. */
void *AllocateOrThrow(size_t cb, ZUSIZE cbAlign, uint8_t enmFamily, const char *pszCaller, const char *pszFunction)
{
    for (;;)
    {
        void *pv = Allocate(cb, cbAlign, enmFamily, pszCaller, pszFunction);
        if (pv)
            return pv;
        PFNZUOSNEWHANDLER pfnHandler = zuOsNewHandler();
        if (!pfnHandler)
            break;
        pfnHandler();
    }
    ZUBOOL fThrow = zuOsCanThrowBadAlloc();
    char   szText[QUILLOCK_CCH_NEWFAILURE];
    ZUSIZE cch = QuillockFormatNewFailure(szText, sizeof(szText), pszFunction, cb, fThrow);
    zuLog(hzuLogMod, pszCaller, -1, pszFunction, ZULOG_TYPE_QUILLOCK, "%s", szText);
    if (fThrow)
        zuOsThrowBadAlloc();
    zuOsWrite(2, szText, cch);
    zuOsAbort();
}

/* The nothrow operator new, as the C++ standard has it: the throwing form
 * in a try block, NULL (ENOMEM) for its exception.  So the new-handler is
 * called in between the tries while one is set; one that throws ends them. */
void *AllocateOrNull(size_t cb, ZUSIZE cbAlign, uint8_t enmFamily, const char *pszCaller, const char *pszFunction)
{
    for (;;)
    {
        void *pv = Allocate(cb, cbAlign, enmFamily, pszCaller, pszFunction);
        if (pv)
            return pv;
        if (!zuOsCallNewHandler())
            return Fail(ZUOS_ENOMEM);
    }
}

/* The alignment of an aligned operator new: a power of two, else the next
 * one up. */
ZUSIZE NewAlignment(size_t cbAlign)
{
    size_t cb = 1;
    while (cb < cbAlign && cb <= cbHeapMax / 2)
        cb <<= 1;
    return (ZUSIZE)cb;
}

} /* namespace */

/* ---- The C library ---------------------------------------------------------- */

ZUWRAP_ENTRY void *_crt_malloc(size_t cb)
{
    ZUCRT_CALLER_TEXT(szCaller);
    return Allocate(cb, 0, enmFamilyMalloc, szCaller, "malloc");
}

ZUWRAP_ENTRY void _crt_free(void *pv)
{
    if (!pv)
        return;
    ZUCRT_CALLER_TEXT(szCaller);
    Release(pv, enmFamilyMalloc, szCaller, "free");
}

ZUWRAP_ENTRY void *_crt_calloc(size_t cItems, size_t cbItem)
{
    ZUCRT_CALLER_TEXT(szCaller);
    uint64_t cb = Product(cItems, cbItem);
    return Allocate(cb, 0, enmFamilyMalloc, szCaller, "calloc", TRUE);
}

ZUWRAP_ENTRY void *_crt_realloc(void *pv, size_t cb)
{
    ZUCRT_CALLER_TEXT(szCaller);
    return Resize(pv, cb, szCaller, "realloc");
}

ZUWRAP_ENTRY void *_crt_reallocarray(void *pv, size_t cItems, size_t cbItem)
{
    ZUCRT_CALLER_TEXT(szCaller);
    uint64_t cb = Product(cItems, cbItem);
    if (cb > cbHeapMax)
        return Fail(ZUOS_ENOMEM);
    return Resize(pv, cb, szCaller, "reallocarray");
}

ZUWRAP_ENTRY void *_crt_memalign(size_t cbAlign, size_t cb)
{
    ZUCRT_CALLER_TEXT(szCaller);
    return AllocateAligned(cbAlign, cb, szCaller, "memalign");
}

ZUWRAP_ENTRY void *_crt_aligned_alloc(size_t cbAlign, size_t cb)
{
    ZUCRT_CALLER_TEXT(szCaller);
    return AllocateAligned(cbAlign, cb, szCaller, "aligned_alloc");
}

ZUWRAP_ENTRY int _crt_posix_memalign(void **ppv, size_t cbAlign, size_t cb)
{
    ZUCRT_CALLER_TEXT(szCaller);
    if (!IsPowerOfTwo(cbAlign) || cbAlign % sizeof(void *))
        return ZUOS_EINVAL;
    int iErrno = zuOsGetErrno();
    void *pv = AllocateAligned(cbAlign, cb, szCaller, "posix_memalign");
    /* The result is the status; errno and *ppv are left alone on failure. */
    zuOsSetErrno(iErrno);
    if (!pv)
        return ZUOS_ENOMEM;
    *ppv = pv;
    return 0;
}

ZUWRAP_ENTRY void *_crt_valloc(size_t cb)
{
    ZUCRT_CALLER_TEXT(szCaller);
    return Allocate(cb, ZUPAGESIZE, enmFamilyMalloc, szCaller, "valloc");
}

ZUWRAP_ENTRY void *_crt_pvalloc(size_t cb)
{
    ZUCRT_CALLER_TEXT(szCaller);
    if (cb > cbHeapMax)
        return Fail(ZUOS_ENOMEM);
    uint64_t cbPages = cb ? ((uint64_t)cb + ZUPAGESIZE - 1) & ~(uint64_t)(ZUPAGESIZE - 1) : ZUPAGESIZE;
    return Allocate(cbPages, ZUPAGESIZE, enmFamilyMalloc, szCaller, "pvalloc");
}

ZUWRAP_ENTRY size_t _crt_malloc_usable_size(void *pv)
{
    if (!pv || !zuCrtStart())
        return 0;
    ZUCRT_CALLER_TEXT(szCaller);
    PQUILLOCK pHeap = zuWrapOwner(CRT.pDefaultHeap, pv, szCaller, -1, "malloc_usable_size");
    return QuillockMSize(pHeap, pv, szCaller, 0, "malloc_usable_size");
}

/* ---- The C++ runtime ----------------------------------------------------------- */

ZUWRAP_ENTRY void *_crt_new(size_t cb)
{
    ZUCRT_CALLER_TEXT(szCaller);
    return AllocateOrThrow(cb, 0, enmFamilyNew, szCaller, "operator new");
}

ZUWRAP_ENTRY void *_crt_new_nothrow(size_t cb)
{
    ZUCRT_CALLER_TEXT(szCaller);
    return AllocateOrNull(cb, 0, enmFamilyNew, szCaller, "operator new");
}

ZUWRAP_ENTRY void *_crt_new_array(size_t cb)
{
    ZUCRT_CALLER_TEXT(szCaller);
    return AllocateOrThrow(cb, 0, enmFamilyNewArray, szCaller, "operator new[]");
}

ZUWRAP_ENTRY void *_crt_new_array_nothrow(size_t cb)
{
    ZUCRT_CALLER_TEXT(szCaller);
    return AllocateOrNull(cb, 0, enmFamilyNewArray, szCaller, "operator new[]");
}

ZUWRAP_ENTRY void *_crt_new_aligned(size_t cb, size_t cbAlign)
{
    ZUCRT_CALLER_TEXT(szCaller);
    return AllocateOrThrow(cb, NewAlignment(cbAlign), enmFamilyNewAligned, szCaller, "operator new (aligned)");
}

ZUWRAP_ENTRY void *_crt_new_aligned_nothrow(size_t cb, size_t cbAlign)
{
    ZUCRT_CALLER_TEXT(szCaller);
    return AllocateOrNull(cb, NewAlignment(cbAlign), enmFamilyNewAligned, szCaller, "operator new (aligned)");
}

ZUWRAP_ENTRY void *_crt_new_array_aligned(size_t cb, size_t cbAlign)
{
    ZUCRT_CALLER_TEXT(szCaller);
    return AllocateOrThrow(cb, NewAlignment(cbAlign), enmFamilyNewArrayAligned, szCaller,
                           "operator new[] (aligned)");
}

ZUWRAP_ENTRY void *_crt_new_array_aligned_nothrow(size_t cb, size_t cbAlign)
{
    ZUCRT_CALLER_TEXT(szCaller);
    return AllocateOrNull(cb, NewAlignment(cbAlign), enmFamilyNewArrayAligned, szCaller,
                          "operator new[] (aligned)");
}

ZUWRAP_ENTRY void _crt_delete(void *pv)
{
    if (!pv)
        return;
    ZUCRT_CALLER_TEXT(szCaller);
    Release(pv, enmFamilyNew, szCaller, "operator delete");
}

ZUWRAP_ENTRY void _crt_delete_array(void *pv)
{
    if (!pv)
        return;
    ZUCRT_CALLER_TEXT(szCaller);
    Release(pv, enmFamilyNewArray, szCaller, "operator delete[]");
}

ZUWRAP_ENTRY void _crt_delete_aligned(void *pv, size_t cbAlign)
{
    if (!pv)
        return;
    ZUCRT_CALLER_TEXT(szCaller);
    Release(pv, enmFamilyNewAligned, szCaller, "operator delete (aligned)");
}

ZUWRAP_ENTRY void _crt_delete_array_aligned(void *pv, size_t cbAlign)
{
    if (!pv)
        return;
    ZUCRT_CALLER_TEXT(szCaller);
    Release(pv, enmFamilyNewArrayAligned, szCaller, "operator delete[] (aligned)");
}
