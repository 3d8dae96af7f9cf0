/*
 * zuossignal.cpp - the fault handler: SIGSEGV and SIGBUS handed to the
 * library's diagnosis, then to the program's own handler as it would have
 * run without this one.
 *
 * The program's actions.  Once the handler is in place, the program's own
 * sigaction() and signal() for the two signals (the C-library front end's
 * _crt_sigaction and _crt_signal) do not replace it: they record the
 * program's action, which is what later calls read back, and keep this
 * handler in place (with the program's SA_RESTART).  Before the program
 * set one, its action is the one in place when the handler was installed.
 * The records are written under a spin lock taken with every signal
 * blocked (a handler of the same thread cannot wait for it), and read by
 * the handler under a sequence number; nothing here allocates.  The real
 * calls go to __sigaction, which no preloaded sigaction() interposes.
 *
 * A fault.  A fault raised by the kernel goes to the diagnosis first; when
 * that mends it (the page is committed) the instruction runs again.
 * Otherwise, and for a signal that a process sent, the program's action
 * follows: its handler is called as the kernel would call it (with
 * SA_SIGINFO its three arguments, the signal mask of the interrupted code
 * plus its sa_mask and, unless SA_NODEFER, the signal; SA_RESETHAND resets
 * the action first), and whatever it does to the context stands.  When the
 * action is the default after the handler returned, the default is put in
 * place so that the repeated fault ends the process without a second
 * report; a handler that returns without mending the fault meets it again
 * at once, and that is not reported again either.  An ignored signal that a process sent is ignored.  The default
 * action (or ignoring, which the kernel turns into the default for a
 * fault) is put in place, and the faulting instruction runs again and
 * faults with nothing in the way, so that the process dies of the
 * original signal and a core dump or a debugger sees the real fault; a
 * sent signal is sent again.  errno is kept for the interrupted code.
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include "zuinternal.h"

ZU_FILE_ID("zuossignal.cpp");

/* The C library's sigaction and signal under names that no preloaded
 * sigaction() or signal() takes. */
extern "C" int __sigaction(int iSignal, const struct sigaction *pNew, struct sigaction *pOld);
extern "C" PFNZUOSSIGNAL bsd_signal(int iSignal, PFNZUOSSIGNAL pfnHandler) noexcept;

namespace
{

constexpr size_t cbAltStack = 0x10000;
constexpr int    iTrapPageFault = 14;

PFNZUOSFAULT     pfnzuOsFault;
uint32_t         fzuOsFaultInstalled;        /* the handler is (being) installed */
volatile uint32_t fzuOsActionsLocked;        /* the writers' spin lock */

/* The program's action of SIGSEGV and SIGBUS, and its sequence number (odd
 * while it is written). */
struct ProgramAction
{
    volatile uint32_t uSeq;
    struct sigaction  Action;
};
ProgramAction aProgram[2];

ProgramAction &ProgramOf(int iSignal)
{
    return aProgram[iSignal == SIGBUS];
}

ZUBOOL IsCaught(int iSignal)
{
    return iSignal == SIGSEGV || iSignal == SIGBUS;
}

/* TRUE for an action that calls a handler (sa_handler and sa_sigaction
 * share their place; the kernel reads either value alike). */
ZUBOOL IsHandler(const struct sigaction &Action)
{
    return Action.sa_handler != SIG_DFL && Action.sa_handler != SIG_IGN;
}

/* ---- The records ---------------------------------------------------------------- */

/* Holds the writers' lock with every signal of the thread blocked. */
struct ActionsLock
{
    sigset_t Saved;
    ActionsLock()
    {
        sigset_t All;
        sigfillset(&All);
        sigprocmask(SIG_SETMASK, &All, &Saved);
        while (__atomic_exchange_n(&fzuOsActionsLocked, 1u, __ATOMIC_ACQUIRE))
            __builtin_ia32_pause();
    }
    ~ActionsLock()
    {
        __atomic_store_n(&fzuOsActionsLocked, 0u, __ATOMIC_RELEASE);
        sigprocmask(SIG_SETMASK, &Saved, NULL);
    }
    ActionsLock(const ActionsLock &) = delete;
    ActionsLock &operator=(const ActionsLock &) = delete;
};

/* Records the program's action; the caller holds the lock. */
void ProgramSet(int iSignal, const struct sigaction &Action)
{
    ProgramAction &Program = ProgramOf(iSignal);
    __atomic_store_n(&Program.uSeq, Program.uSeq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    Program.Action = Action;
    /* As the kernel keeps it: these two are never blocked. */
    sigdelset(&Program.Action.sa_mask, SIGKILL);
    sigdelset(&Program.Action.sa_mask, SIGSTOP);
    __atomic_store_n(&Program.uSeq, Program.uSeq + 1, __ATOMIC_RELEASE);
}

/* The program's action, read without the lock. */
struct sigaction ProgramGet(int iSignal)
{
    ProgramAction   &Program = ProgramOf(iSignal);
    struct sigaction Action;
    for (;;)
    {
        uint32_t uSeq = __atomic_load_n(&Program.uSeq, __ATOMIC_ACQUIRE);
        if (uSeq & 1)
            continue;
        memcpy(&Action, (const void *)&Program.Action, sizeof(Action));
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&Program.uSeq, __ATOMIC_RELAXED) == uSeq)
            return Action;
    }
}

/* ---- The handler ---------------------------------------------------------------- */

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

void FaultSignal(int iSignal, siginfo_t *pInfo, void *pvContext);

/* This handler's action for the program's: SA_RESTART is the program's. */
struct sigaction OwnAction(const struct sigaction &Program)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = FaultSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | (Program.sa_flags & SA_RESTART);
    sigemptyset(&sa.sa_mask);
    return sa;
}

/* Puts the program's action itself in place (the default or ignoring). */
void PassOn(int iSignal, const struct sigaction &Program)
{
    ActionsLock Lock;
    __sigaction(iSignal, &Program, NULL);
}

/* Calls the program's handler as the kernel would have called it. */
void RunProgramHandler(int iSignal, const struct sigaction &Program, siginfo_t *pInfo, ucontext_t *pContext)
{
    if (Program.sa_flags & SA_RESETHAND)
    {
        /* As the kernel resets it: the handler only. */
        ActionsLock Lock;
        struct sigaction Reset = Program;
        Reset.sa_handler = SIG_DFL;
        ProgramSet(iSignal, Reset);
    }
    sigset_t Mask, Saved;
    sigorset(&Mask, &pContext->uc_sigmask, &Program.sa_mask);
    if (Program.sa_flags & SA_NODEFER)
        sigdelset(&Mask, iSignal);
    else
        sigaddset(&Mask, iSignal);
    sigprocmask(SIG_SETMASK, &Mask, &Saved);
    if (Program.sa_flags & SA_SIGINFO)
        Program.sa_sigaction(iSignal, pInfo, pContext);
    else
        Program.sa_handler(iSignal);
    sigprocmask(SIG_SETMASK, &Saved, NULL);
}

/* The last fault of the thread that went to the program's handler, which
 * returned; the same fault at once again is not diagnosed again. */
__thread const void *tlspvHandedAddress __attribute__((tls_model("initial-exec")));
__thread const void *tlspvHandedIP __attribute__((tls_model("initial-exec")));

void FaultSignal(int iSignal, siginfo_t *pInfo, void *pvContext)
{
    zuOsStackWalkFaulted();                             /* a fault of the walk of a fault's stack */
    const int   iErrno = errno;
    ucontext_t *pContext = (ucontext_t *)pvContext;
    void       *pvIP = InstructionOf(pContext);
    ZUBOOL      fFault = pInfo->si_code > 0;            /* raised by the kernel */
    ZUBOOL      fAgain = fFault && pInfo->si_addr == tlspvHandedAddress && pvIP == tlspvHandedIP;
    tlspvHandedAddress = tlspvHandedIP = NULL;
    ZUBOOL      fMended = fFault && !fAgain && pfnzuOsFault(pInfo->si_addr, AccessOf(pContext), pvIP, pContext);
    errno = iErrno;
    if (fMended)
        return;

    struct sigaction Program = ProgramGet(iSignal);
    if (IsHandler(Program))
    {
        RunProgramHandler(iSignal, Program, pInfo, pContext);
        if (fFault)
        {
            tlspvHandedAddress = pInfo->si_addr;
            tlspvHandedIP = pvIP;
        }
        Program = ProgramGet(iSignal);
        if (fFault && Program.sa_handler == SIG_DFL)
            PassOn(iSignal, Program);
        return;
    }
    if (!fFault && Program.sa_handler == SIG_IGN)
        return;
    PassOn(iSignal, Program);
    if (!fFault)
        raise(iSignal);             /* pending until this handler returns */
    errno = iErrno;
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
    if (!pfnFault || __atomic_load_n(&fzuOsFaultInstalled, __ATOMIC_ACQUIRE))
        return FALSE;
    pfnzuOsFault = pfnFault;
    AltStackEnsure();

    ActionsLock Lock;
    if (__atomic_load_n(&fzuOsFaultInstalled, __ATOMIC_RELAXED))
        return FALSE;
    ZUBOOL fInstalled = TRUE;
    static const int aiSignals[] = { SIGSEGV, SIGBUS };
    for (int iSignal : aiSignals)
    {
        struct sigaction Previous;
        if (__sigaction(iSignal, NULL, &Previous) != 0)
            return FALSE;
        ProgramSet(iSignal, Previous);
        struct sigaction Own = OwnAction(Previous);
        fInstalled = __sigaction(iSignal, &Own, NULL) == 0 && fInstalled;
    }
    __atomic_store_n(&fzuOsFaultInstalled, 1u, __ATOMIC_RELEASE);
    return fInstalled;
}

int zuOsSigAction(int iSignal, const struct sigaction *pNew, struct sigaction *pOld)
{
    if (!IsCaught(iSignal) || !__atomic_load_n(&fzuOsFaultInstalled, __ATOMIC_ACQUIRE))
        return __sigaction(iSignal, pNew, pOld);
    /* The program's records are copied outside the lock: a bad pointer
     * faults as in the C library's sigaction. */
    struct sigaction New, Old;
    if (pNew)
        New = *pNew;
    {
        ActionsLock Lock;
        Old = ProgramGet(iSignal);
        if (pNew)
        {
            struct sigaction Own = OwnAction(New);
            if (__sigaction(iSignal, &Own, NULL) != 0)
                return -1;
            ProgramSet(iSignal, New);
        }
    }
    if (pOld)
        *pOld = Old;
    return 0;
}

void zuOsSignalForkChild(void)
{
    /* The child's only thread held neither: another thread did. */
    __atomic_store_n(&fzuOsActionsLocked, 0u, __ATOMIC_RELAXED);
    for (ProgramAction &Program : aProgram)
        Program.uSeq = Program.uSeq & ~1u;
}

PFNZUOSSIGNAL zuOsSignal(int iSignal, PFNZUOSSIGNAL pfnHandler)
{
    if (!IsCaught(iSignal) || !__atomic_load_n(&fzuOsFaultInstalled, __ATOMIC_ACQUIRE))
        return bsd_signal(iSignal, pfnHandler);
    /* What the C library's signal() asks for: its own signal blocked while
     * the handler runs, interrupted calls restarted. */
    struct sigaction New, Old;
    memset(&New, 0, sizeof(New));
    New.sa_handler = pfnHandler;
    sigemptyset(&New.sa_mask);
    sigaddset(&New.sa_mask, iSignal);
    New.sa_flags = SA_RESTART;
    if (zuOsSigAction(iSignal, &New, &Old) != 0)
        return SIG_ERR;
    return Old.sa_handler;
}
