/*
 * zuoschild.cpp - helper processes: a program run beside the process and
 * spoken to over a stream socket (the external symbolizer).
 *
 * The helper is made with clone(CLONE_VM | CLONE_VFORK) on a stack of pages
 * of our own, the way posix_spawn makes a child but without its file
 * actions, which may allocate: the parent waits until it has called execve
 * or ended.  It is not the process's child but its grandchild: an
 * intermediate child, whose exit signal is 0, starts it and ends at once,
 * and is reaped at once; so the program gets no SIGCHLD and its wait()
 * never sees the helper (execve would make a child's exit signal SIGCHLD
 * again).  Orphaned, the helper is reaped by init (or the program's
 * subreaper).  While they share the process's memory every signal is
 * blocked, so that no handler of the program runs in them; the helper sets
 * every action to the default before unblocking them.  Both run on the
 * calling thread's thread-local storage: they make system calls only, and
 * clone is called as __clone, which no sanitizer's runtime stands in for.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "zuinternal.h"

ZU_FILE_ID("zuoschild.cpp");

/* The C library's clone under the name no sanitizer's runtime interposes:
 * its stand-in for clone runs in the child, on the thread's state that
 * the child shares with its parent, and leaves that state changed. */
extern "C" int __clone(int (*pfn)(void *), void *pvStack, int fFlags, void *pvArg, ...);

namespace
{

constexpr size_t cbPage       = 4096;
constexpr size_t cbChildStack = 65536;

struct ChildArgs
{
    const char        *pszPath;
    char *const       *papszArgs;
    char *const       *papszEnv;
    int                fdChild;
    uint8_t           *pbHelperStack;   /* the top of the helper's stack */
    int                pidHelper;       /* set by the intermediate child */
};

/* The kernel's record of rt_sigaction. */
struct KernelSigAction
{
    void          (*pfnHandler)(int);
    unsigned long   fFlags;
    void          (*pfnRestorer)(void);
    uint64_t        uMask;
};

/* Runs in the helper, on its own stack, in the parent's memory and with
 * its thread's thread-local storage: system calls only (no function of
 * the C library, which a sanitizer's runtime may stand in for), no state
 * of the parent changed. */
int HelperMain(void *pvArgs)
{
    const ChildArgs *pArgs = (const ChildArgs *)pvArgs;
    KernelSigAction  Default = { SIG_DFL, 0, NULL, 0 };
    for (long iSignal = 1; iSignal <= 64; iSignal++)
        syscall(SYS_rt_sigaction, iSignal, &Default, NULL, sizeof(Default.uMask));
    if (syscall(SYS_dup2, (long)pArgs->fdChild, 0L) < 0 || syscall(SYS_dup2, (long)pArgs->fdChild, 1L) < 0)
        syscall(SYS_exit, 127L);
    long fdNull = syscall(SYS_openat, (long)AT_FDCWD, "/dev/null", (long)O_WRONLY);
    if (fdNull < 0 || (fdNull != 2 && syscall(SYS_dup2, fdNull, 2L) < 0))
        syscall(SYS_exit, 127L);
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
    {
        uint64_t auLimit[2];
        long fdEnd = syscall(SYS_prlimit64, 0L, (long)RLIMIT_NOFILE, NULL, auLimit) == 0 && auLimit[0] < 65536
                         ? (long)auLimit[0] : 65536L;
        for (long fd = 3; fd < fdEnd; fd++)
            syscall(SYS_close, fd);
    }
    uint64_t uNone = 0;
    syscall(SYS_rt_sigprocmask, (long)SIG_SETMASK, &uNone, NULL, sizeof(uNone));
    syscall(SYS_execve, pArgs->pszPath, pArgs->papszArgs, pArgs->papszEnv);
    syscall(SYS_exit, 127L);
    return 127;
}

/* Runs in the intermediate child: starts the helper and ends. */
int IntermediateMain(void *pvArgs)
{
    ChildArgs *pArgs = (ChildArgs *)pvArgs;
    pArgs->pidHelper = __clone(HelperMain, pArgs->pbHelperStack, CLONE_VM | CLONE_VFORK, pArgs);
    syscall(SYS_exit, 0L);
    return 0;
}

/* TRUE when fd is open on the file (uDev, uIno). */
ZUBOOL SameFile(int fd, uint64_t uDev, uint64_t uIno)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && (uint64_t)st.st_dev == uDev && (uint64_t)st.st_ino == uIno;
}

/* Waits until fd is ready for iEvents or the time at uEndMs has come;
 * TRUE when ready (or ended: the next call then says so). */
ZUBOOL WaitReady(int fd, short iEvents, uint64_t uEndMs)
{
    for (;;)
    {
        uint64_t uNow = zuOsMonotonicMs();
        if (uNow >= uEndMs)
            return FALSE;
        struct pollfd Poll = { fd, iEvents, 0 };
        int rc = poll(&Poll, 1, (int)(uEndMs - uNow < 60000 ? uEndMs - uNow : 60000));
        if (rc > 0)
            return TRUE;
        if (rc < 0 && zuOsGetErrno() != EINTR)
            return FALSE;
    }
}

} /* namespace */

uint64_t zuOsMonotonicMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

ZUBOOL zuOsChildStart(const char *pszPath, const char *const *papszArgs, PZUOSCHILD pChild)
{
    pChild->pid = 0;
    pChild->fd = -1;
    int aFds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aFds) != 0)
        return FALSE;
    int fdOwn = zuOsFdHigh(aFds[0]);
    int fdChild = zuOsFdHigh(aFds[1]);          /* never 0 or 1, which dup2 would keep close-on-exec */

    /* The child's stack and its environment: the process's without LD_PRELOAD. */
    char *const *papszEnv = zuOsEnvironment();
    size_t cEnv = 0;
    while (papszEnv && papszEnv[cEnv])
        cEnv++;
    size_t  cbEnv = ((cEnv + 1) * sizeof(char *) + cbPage - 1) & ~(size_t)(cbPage - 1);
    ZUFLAGS fKind;
    uint8_t *pbPages = (uint8_t *)zuOsMemReserve(NULL, 2 * cbChildStack + cbEnv, FALSE, TRUE, &fKind);
    ZUBOOL  fStarted = FALSE;
    if (pbPages)
    {
        char **papszChildEnv = (char **)(pbPages + 2 * cbChildStack);
        size_t c = 0;
        for (size_t i = 0; i < cEnv; i++)
            if (__builtin_strncmp(papszEnv[i], "LD_PRELOAD=", 11) != 0)
                papszChildEnv[c++] = papszEnv[i];
        papszChildEnv[c] = NULL;
        ChildArgs Args = { pszPath, (char *const *)papszArgs, papszChildEnv, fdChild, pbPages + 2 * cbChildStack, -1 };
        sigset_t All, Old;
        sigfillset(&All);
        pthread_sigmask(SIG_SETMASK, &All, &Old);
        int iErrno = zuOsGetErrno();
        int pid = __clone(IntermediateMain, pbPages + cbChildStack, CLONE_VM | CLONE_VFORK, &Args);
        if (pid > 0)
            while (waitpid(pid, NULL, __WALL) < 0 && zuOsGetErrno() == EINTR)
                ;
        zuOsSetErrno(iErrno);
        pthread_sigmask(SIG_SETMASK, &Old, NULL);
        zuOsMemRelease(pbPages, 2 * cbChildStack + cbEnv);
        if (pid > 0 && Args.pidHelper > 0)
        {
            pChild->pid = Args.pidHelper;
            fStarted = TRUE;
        }
    }
    close(fdChild);
    struct stat st;
    if (!fStarted || fstat(fdOwn, &st) != 0)
    {
        close(fdOwn);
        if (fStarted)
            kill(pChild->pid, SIGKILL);
        pChild->pid = 0;
        return FALSE;
    }
    pChild->fd = fdOwn;
    pChild->uDev = (uint64_t)st.st_dev;
    pChild->uIno = (uint64_t)st.st_ino;
    pChild->uPidOwner = zuOsProcessId();
    return TRUE;
}

ZUBOOL zuOsChildUsable(PZUOSCHILD pChild)
{
    return pChild->pid > 0 && pChild->uPidOwner == zuOsProcessId() && SameFile(pChild->fd, pChild->uDev, pChild->uIno);
}

ZUBOOL zuOsChildWrite(PZUOSCHILD pChild, const void *pv, size_t cb, uint32_t cMs)
{
    uint64_t uEnd = zuOsMonotonicMs() + cMs;
    const uint8_t *pb = (const uint8_t *)pv;
    while (cb)
    {
        ssize_t cbDone = send(pChild->fd, pb, cb, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (cbDone > 0)
        {
            pb += cbDone;
            cb -= (size_t)cbDone;
            continue;
        }
        int iErrno = cbDone < 0 ? zuOsGetErrno() : 0;
        if (iErrno == EINTR)
            continue;
        if ((iErrno != EAGAIN && iErrno != EWOULDBLOCK) || !WaitReady(pChild->fd, POLLOUT, uEnd))
            return FALSE;
    }
    return TRUE;
}

size_t zuOsChildRead(PZUOSCHILD pChild, void *pv, size_t cb, uint32_t cMs)
{
    uint64_t uEnd = zuOsMonotonicMs() + cMs;
    for (;;)
    {
        ssize_t cbDone = recv(pChild->fd, pv, cb, MSG_DONTWAIT);
        if (cbDone >= 0)
            return (size_t)cbDone;
        int iErrno = zuOsGetErrno();
        if (iErrno == EINTR)
            continue;
        if ((iErrno != EAGAIN && iErrno != EWOULDBLOCK) || !WaitReady(pChild->fd, POLLIN, uEnd))
            return 0;
    }
}

void zuOsChildEnd(PZUOSCHILD pChild)
{
    ZUBOOL fOwn = pChild->uPidOwner == zuOsProcessId();
    if (pChild->fd >= 0 && SameFile(pChild->fd, pChild->uDev, pChild->uIno))
        close(pChild->fd);                      /* in a forked child too: the parent's socket */
    if (fOwn && pChild->pid > 0)
        kill(pChild->pid, SIGKILL);
    pChild->pid = 0;
    pChild->fd = -1;
}
