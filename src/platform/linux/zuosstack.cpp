/*
 * zuosstack.cpp - the walk up a thread's stack, with libgcc's unwinder
 * (libgcc_eh.a, linked into the library with its symbols hidden).
 *
 * The unwinder reads the call-frame information (.eh_frame) of each
 * frame's module, which it finds with the C library's _dl_find_object:
 * that takes no lock and allocates nothing, so a walk may run in the
 * loader's first allocation, in a fork's child and in a signal handler.
 * (The unwinder's only allocation, the sorting of frame tables registered
 * with __register_frame_info, concerns modules that register theirs,
 * which no module built by the system's compilers does.)  The walk from a
 * signal's machine context goes through the handler's frames and the
 * kernel's signal frame, which the unwinder knows from the code of the C
 * library's signal return, up to the frame of the interrupted instruction.
 *
 * A walk of a damaged stack may fault inside the unwinder.  While it runs
 * in a fault's signal handler the thread lets SIGSEGV and SIGBUS in again,
 * and the fault handler (zuossignal.cpp) jumps back out of such a nested
 * fault (zuOsStackWalkFaulted): the walk ends with the frames it had.
 */
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>
#include <unwind.h>
#include "zuinternal.h"
#include "platform/zuosstack.h"

ZU_FILE_ID("zuosstack.cpp");

namespace
{

/* The jump back out of a nested fault of the running walk, or NULL. */
__thread sigjmp_buf *tlspWalkJump __attribute__((tls_model("initial-exec")));

ZUBOOL InRanges(uintptr_t u, const ZUOSRANGE *pa, size_t c)
{
    for (size_t i = 0; i < c; i++)
        if (u - (uintptr_t)pa[i].pv < pa[i].cb)
            return TRUE;
    return FALSE;
}

} /* namespace */

_Unwind_Reason_Code zuOsStackWalkFrame(struct _Unwind_Context *pContext, void *pvWalk)
{
    ZUOSWALK *pWalk = (ZUOSWALK *)pvWalk;
    int       fInsn = 0;
    uintptr_t uIP = _Unwind_GetIPInfo(pContext, &fInsn);
    if (!uIP)
        return _URC_END_OF_STACK;
    if (pWalk->uFirst)
    {
        /* The handler's frames, up to the interrupted one. */
        if (!fInsn || uIP != pWalk->uFirst)
            return _URC_NO_REASON;
        pWalk->uFirst = 0;
    }
    else if (pWalk->cSkip)
    {
        pWalk->cSkip--;
        return _URC_NO_REASON;
    }
    else if (!pWalk->c && InRanges(uIP - 1, pWalk->paOwn, pWalk->cOwn))
        return _URC_NO_REASON;
    pWalk->papv[pWalk->c++] = (void *)(uIP + (fInsn ? 1 : 0));
    return pWalk->c < pWalk->cMax ? _URC_NO_REASON : _URC_END_OF_STACK;
}

namespace
{

/* The interrupted instruction of a signal's machine context. */
uintptr_t InstructionOf(const void *pvUContext)
{
    const ucontext_t *pContext = (const ucontext_t *)pvUContext;
#if defined(__x86_64__)
    return (uintptr_t)pContext->uc_mcontext.gregs[REG_RIP];
#else
    return (uintptr_t)pContext->uc_mcontext.gregs[REG_EIP];
#endif
}

/* The walk from a fault's handler: SIGSEGV and SIGBUS let in, a nested
 * fault jumps back. */
void WalkGuarded(ZUOSWALK *pWalk)
{
    sigjmp_buf Jump;
    sigset_t   Faults, Saved;
    sigemptyset(&Faults);
    sigaddset(&Faults, SIGSEGV);
    sigaddset(&Faults, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &Faults, &Saved);
    if (!sigsetjmp(Jump, 0))
    {
        __atomic_store_n(&tlspWalkJump, &Jump, __ATOMIC_RELAXED);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        _Unwind_Backtrace(zuOsStackWalkFrame, pWalk);
    }
    __atomic_store_n(&tlspWalkJump, (sigjmp_buf *)NULL, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    pthread_sigmask(SIG_SETMASK, &Saved, NULL);
}

} /* namespace */

size_t __attribute__((noinline)) zuOsStackWalk(const void *pvUContext, size_t cSkip, const ZUOSRANGE *paOwn,
                                                size_t cOwn, void **papv, size_t cMax)
{
    if (!cMax)
        return 0;
    /* The first frame the unwinder reports is this function's. */
    ZUOSWALK Walk = { papv, cMax, 0, cSkip + 1, 0, paOwn, cOwn };
    if (!pvUContext)
    {
        _Unwind_Backtrace(zuOsStackWalkFrame, &Walk);
        return Walk.c;
    }
    Walk.cSkip = 0;
    Walk.cOwn = 0;
    Walk.uFirst = InstructionOf(pvUContext);
    WalkGuarded(&Walk);
    if (Walk.uFirst)
    {
        /* The walk never reached the interrupted frame: its instruction. */
        papv[0] = (void *)(Walk.uFirst + 1);
        return 1;
    }
    return Walk.c;
}

void zuOsStackWalkFaulted(void)
{
    sigjmp_buf *pJump = __atomic_load_n(&tlspWalkJump, __ATOMIC_RELAXED);
    if (pJump)
        siglongjmp(*pJump, 1);
}

namespace
{

struct SPAN
{
    uintptr_t uAt;
    ZUOSRANGE Range;
    ZUBOOL    fFound;
    ZUBOOL    fMain;
};

int SpanOfModule(struct dl_phdr_info *pInfo, size_t, void *pvSpan)
{
    SPAN     *pSpan = (SPAN *)pvSpan;
    uintptr_t uLow = UINTPTR_MAX, uHigh = 0;
    for (size_t i = 0; i < pInfo->dlpi_phnum; i++)
    {
        const ElfW(Phdr) *pPhdr = &pInfo->dlpi_phdr[i];
        if (pPhdr->p_type != PT_LOAD)
            continue;
        uintptr_t u = pInfo->dlpi_addr + pPhdr->p_vaddr;
        uLow = u < uLow ? u : uLow;
        uHigh = u + pPhdr->p_memsz > uHigh ? u + pPhdr->p_memsz : uHigh;
    }
    if (pSpan->uAt < uLow || pSpan->uAt >= uHigh)
        return 0;
    pSpan->Range.pv = (const void *)uLow;
    pSpan->Range.cb = uHigh - uLow;
    pSpan->fFound = TRUE;
    pSpan->fMain = !pInfo->dlpi_name || !pInfo->dlpi_name[0];
    return 1;
}

} /* namespace */

ZUBOOL zuOsModuleSpan(const void *pv, ZUOSRANGE *pRange, ZUBOOL *pfMain)
{
    SPAN Span = { (uintptr_t)pv, { NULL, 0 }, FALSE, FALSE };
    dl_iterate_phdr(SpanOfModule, &Span);
    if (!Span.fFound)
        return FALSE;
    *pRange = Span.Range;
    *pfMain = Span.fMain;
    return TRUE;
}
