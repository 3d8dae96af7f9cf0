/*
 * zuosstack.cpp - the walk up a thread's stack: the allocation path's fast
 * walk by cached unwind rules (zuosunwind.cpp), and libgcc's unwinder
 * (libgcc_eh.a, linked into the library with its symbols hidden) for the
 * walks those rules cannot follow and from a fault's machine context.
 *
 * The fast walk steps from the caller's return address, stack and frame
 * pointer by each frame's rule; when a frame's rule is not simple it
 * starts over with libgcc's walk, so both give the same frames.  It reads
 * only words of the stack between a frame's stack pointer and the top of
 * the thread's stack (StackTop), and a CFA that does not grow outward, or
 * lies far out, ends it.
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
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>
#include <unwind.h>
#include "zuinternal.h"
#include "platform/zuosstack.h"
#include "platform/linux/zuosunwind.h"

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

namespace
{

/* Takes the frame uIP (fInsn: its instruction, else a return address)
 * into the walk; FALSE when the walk is complete. */
ZUBOOL Take(ZUOSWALK *pWalk, uintptr_t uIP, int fInsn)
{
    if (pWalk->uFirst)
    {
        /* The handler's frames, up to the interrupted one. */
        if (!fInsn || uIP != pWalk->uFirst)
            return TRUE;
        pWalk->uFirst = 0;
    }
    else if (pWalk->cSkip)
    {
        pWalk->cSkip--;
        return TRUE;
    }
    else if (!pWalk->c && InRanges(uIP - 1, pWalk->paOwn, pWalk->cOwn))
        return TRUE;
    pWalk->papv[pWalk->c++] = (void *)(uIP + (fInsn ? 1 : 0));
    return pWalk->c < pWalk->cMax;
}

/* The largest frame the fast walk believes in, and a word's alignment. */
constexpr uintptr_t cbFrameMax = 0x4000000;
constexpr uintptr_t fWordMask  = sizeof(uintptr_t) - 1;

uintptr_t Word(uintptr_t u)
{
    return *(const uintptr_t *)u;
}

} /* namespace */

/* The initial stack pointer of the main thread (the loader's). */
extern "C" void *__libc_stack_end;

namespace
{

/* The top of the stack that uSP is on, all of [uSP, top) mapped; 0 when
 * not known.  A thread of the C library has its descriptor (the thread
 * pointer) at the top of its stack, its own or one the program gave it;
 * the main thread's descriptor lies below its stack, whose top is above
 * the loader's __libc_stack_end (the page of it, and the arguments and
 * environment above it, are mapped). */
uintptr_t StackTop(uintptr_t uSP)
{
    const uintptr_t uSelf = (uintptr_t)pthread_self();
    if (uSP < uSelf)
        return uSelf;
    const uintptr_t uMain = ((uintptr_t)__libc_stack_end | 0xfff) + 1;
    return uSP < uMain ? uMain : 0;
}

/* Whether the word at uAt lies in [uSP, uTop), aligned. */
ZUBOOL OnStack(uintptr_t uAt, uintptr_t uSP, uintptr_t uTop)
{
    return uAt >= uSP && uAt < uTop && uTop - uAt >= sizeof(uintptr_t) && !(uAt & fWordMask);
}

/* The fast walk from pWalk's uPC, uSP, uFP by the cached rules; FALSE when
 * a frame's rules are not simple, or the stack's top is not known (pWalk
 * then holds part of the walk).  Every word it reads lies between the
 * frame's stack pointer and the stack's top. */
ZUBOOL WalkByRules(ZUOSWALK *pWalk)
{
    uintptr_t        uPC = pWalk->uPC, uSP = pWalk->uSP, uFP = pWalk->uFP;
    const uintptr_t  uTop = StackTop(uSP);
    ZUOSUNWINDMODULE Module = { 0, 0, NULL, 0 };
    if (!uTop)
        return FALSE;
    while (uPC)
    {
        ZUOSUNWINDRULE Rule;
        if (!zuOsUnwindRuleOf(uPC, &Module, &Rule))
            return FALSE;
        if (!Take(pWalk, uPC, 0) || Rule.fOutermost)
            return TRUE;
        /* The frame's CFA, which must lie outward of its stack pointer by
         * a sane amount, its words on the stack: a stack that makes no
         * sense ends the walk. */
        uintptr_t uCfa;
        if (Rule.enmCfa == enmZuCfaSp)
            uCfa = uSP + (intptr_t)Rule.offCfa;
        else if (Rule.enmCfa == enmZuCfaFp)
            uCfa = uFP + (intptr_t)Rule.offCfa;
        else
        {
            uintptr_t uAt = uFP + (intptr_t)Rule.offCfa;
            if (!OnStack(uAt, uSP, uTop))
                return TRUE;
            uCfa = Word(uAt);
        }
        if (uCfa < uSP + sizeof(uintptr_t) || uCfa - uSP >= cbFrameMax || (uCfa & fWordMask))
            return TRUE;
        uintptr_t uRaAt = uCfa + (intptr_t)Rule.offRa;
        uintptr_t uFpAt = Rule.enmFp == enmZuFpAtCfa ? uCfa + (intptr_t)Rule.offFp
                        : Rule.enmFp == enmZuFpAtFp  ? uFP + (intptr_t)Rule.offFp : 0;
        if (!OnStack(uRaAt, uSP, uTop) || (uFpAt && !OnStack(uFpAt, uSP, uTop)))
            return TRUE;
        uPC = Word(uRaAt);
        uFP = uFpAt ? Word(uFpAt) : uFP;
        uSP = uCfa;
    }
    return TRUE;
}

} /* namespace */

/* zuOsStackWalkCaller: the caller's return address, stack pointer (past
 * the return address) and frame pointer into the walk, then on to
 * zuOsStackWalkFrom with the caller's return address still on the stack,
 * as if the caller had called it. */
#if defined(__x86_64__)
__asm__(".text\n.globl zuOsStackWalkCaller\n.hidden zuOsStackWalkCaller\n"
        ".type zuOsStackWalkCaller,@function\nzuOsStackWalkCaller:\n"
        ".cfi_startproc\n"
        "    movq (%rsp), %rax\n"
        "    movq %rax, 0(%rdi)\n"
        "    leaq 8(%rsp), %rax\n"
        "    movq %rax, 8(%rdi)\n"
        "    movq %rbp, 16(%rdi)\n"
        "    jmp zuOsStackWalkFrom\n"
        ".cfi_endproc\n.size zuOsStackWalkCaller,.-zuOsStackWalkCaller\n");
#else
__asm__(".text\n.globl zuOsStackWalkCaller\n.hidden zuOsStackWalkCaller\n"
        ".type zuOsStackWalkCaller,@function\nzuOsStackWalkCaller:\n"
        ".cfi_startproc\n"
        "    movl 4(%esp), %eax\n"
        "    movl (%esp), %ecx\n"
        "    movl %ecx, 0(%eax)\n"
        "    leal 4(%esp), %ecx\n"
        "    movl %ecx, 4(%eax)\n"
        "    movl %ebp, 8(%eax)\n"
        "    jmp zuOsStackWalkFrom\n"
        ".cfi_endproc\n.size zuOsStackWalkCaller,.-zuOsStackWalkCaller\n");
#endif

/* The rest of zuOsStackWalkCaller, entered with its caller's return
 * address as its own. */
extern "C" __attribute__((used, noinline)) size_t zuOsStackWalkFrom(ZUOSWALK *pWalk)
{
    const size_t cSkip = pWalk->cSkip;
    if (!pWalk->fLibgcc && WalkByRules(pWalk))
        return pWalk->c;
    /* Again with libgcc's unwinder, whose first frame is this function's. */
    pWalk->c = 0;
    pWalk->cSkip = cSkip + 1;
    pWalk->fLibgcc = TRUE;
    _Unwind_Backtrace(zuOsStackWalkFrame, pWalk);
    return pWalk->c;
}

_Unwind_Reason_Code zuOsStackWalkFrame(struct _Unwind_Context *pContext, void *pvWalk)
{
    int       fInsn = 0;
    uintptr_t uIP = _Unwind_GetIPInfo(pContext, &fInsn);
    if (!uIP)
        return _URC_END_OF_STACK;
    return Take((ZUOSWALK *)pvWalk, uIP, fInsn) ? _URC_NO_REASON : _URC_END_OF_STACK;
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
    ZUOSWALK Walk = { 0, 0, 0, papv, cMax, 0, cSkip + 1, 0, paOwn, cOwn, TRUE };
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
