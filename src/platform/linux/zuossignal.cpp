/*
 * zuossignal.cpp - the fault handler: SIGSEGV and SIGBUS handed to the
 * library's diagnosis, and passed on when it does not mend them.
 *
 * Passing on keeps the program's own arrangements: a handler installed
 * before this one is called with the signal's data; the default action (or
 * ignoring) is put back, and the faulting instruction runs again and
 * faults with nothing in the way, so that the process dies of the original
 * signal and a core dump or a debugger sees the real fault.  A signal that
 * another process sent is no fault and is passed on at once.
 */
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include "zuinternal.h"

ZU_FILE_ID("zuossignal.cpp");

namespace
{

constexpr size_t cbAltStack = 0x10000;
constexpr int    iTrapPageFault = 14;

PFNZUOSFAULT     pfnzuOsFault;
uint32_t         fzuOsFaultInstalled;
struct sigaction asazuOsPrevious[2];        /* SIGSEGV, SIGBUS */

struct sigaction *PreviousOf(int iSignal)
{
    return &asazuOsPrevious[iSignal == SIGBUS];
}

/* The kind of access: only a page fault carries the error code, whose bit
 * 1 is set for a write. */
uint8_t AccessOf(const ucontext_t *pContext)
{
    if (pContext->uc_mcontext.gregs[REG_TRAPNO] == iTrapPageFault)
        return (pContext->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
    return 2;
}

void *InstructionOf(const ucontext_t *pContext)
{
#if defined(__x86_64__)
    return (void *)pContext->uc_mcontext.gregs[REG_RIP];
#else
    return (void *)pContext->uc_mcontext.gregs[REG_EIP];
#endif
}

void FaultSignal(int iSignal, siginfo_t *pInfo, void *pvContext)
{
    ucontext_t *pContext = (ucontext_t *)pvContext;
    ZUBOOL      fFault = pInfo->si_code > 0;            /* raised by the kernel */
    if (fFault && pfnzuOsFault(pInfo->si_addr, AccessOf(pContext), InstructionOf(pContext), pContext))
        return;

    const struct sigaction *pPrevious = PreviousOf(iSignal);
    if ((pPrevious->sa_flags & SA_SIGINFO) && pPrevious->sa_sigaction)
    {
        pPrevious->sa_sigaction(iSignal, pInfo, pvContext);
        return;
    }
    if (!(pPrevious->sa_flags & SA_SIGINFO) && pPrevious->sa_handler != SIG_DFL
        && pPrevious->sa_handler != SIG_IGN)
    {
        pPrevious->sa_handler(iSignal);
        return;
    }
    sigaction(iSignal, pPrevious, NULL);
    if (!fFault)
        raise(iSignal);             /* pending until this handler returns */
}

/* Gives the calling thread an alternate signal stack unless it has one. */
void AltStackEnsure(void)
{
    stack_t Current;
    if (sigaltstack(NULL, &Current) != 0 || !(Current.ss_flags & SS_DISABLE))
        return;
    /* A page without access below it catches an overflow of the stack itself. */
    char *pb = (char *)mmap(NULL, cbAltStack + ZUPAGESIZE, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pb == MAP_FAILED)
        return;
    mprotect(pb, ZUPAGESIZE, PROT_NONE);
    stack_t Stack;
    Stack.ss_sp    = pb + ZUPAGESIZE;
    Stack.ss_size  = cbAltStack;
    Stack.ss_flags = 0;
    if (sigaltstack(&Stack, NULL) != 0)
        munmap(pb, cbAltStack + ZUPAGESIZE);
}

} /* namespace */

ZUBOOL zuOsFaultHandlerInstall(PFNZUOSFAULT pfnFault)
{
    if (!pfnFault || __atomic_exchange_n(&fzuOsFaultInstalled, 1u, __ATOMIC_ACQ_REL))
        return FALSE;
    pfnzuOsFault = pfnFault;
    AltStackEnsure();

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = FaultSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGSEGV, &sa, PreviousOf(SIGSEGV)) == 0
        && sigaction(SIGBUS, &sa, PreviousOf(SIGBUS)) == 0;
}
