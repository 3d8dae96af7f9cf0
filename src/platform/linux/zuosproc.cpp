/*
 * zuosproc.cpp - process and thread identity, and the end of the process.
 *
 * Both ids are cached: the thread id per thread, the process id per process.
 * A forked child is a new process whose only thread is a new thread, but it
 * starts with copies of the parent's caches; a fork handler, registered
 * before the first id is handed out, clears them in the child so that the
 * child reads its own ids.  (Owner identities of mutexes in shared memory
 * depend on this.)
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "zuinternal.h"

ZU_FILE_ID("zuosproc.cpp");

/* Per-thread cache; initial-exec so that reading it never allocates. */
static __thread uint32_t tlsThreadId __attribute__((tls_model("initial-exec")));
static uint32_t uCachedProcessId;
static uint32_t fForkHandlerSet;

static void zuOsProcForkChild(void)
{
    /* The child has one thread, the one that called fork. */
    tlsThreadId = 0;
    __atomic_store_n(&uCachedProcessId, 0u, __ATOMIC_RELAXED);
}

static void zuOsProcSetForkHandler(void)
{
    if (!__atomic_exchange_n(&fForkHandlerSet, 1u, __ATOMIC_ACQ_REL))
        pthread_atfork((void (*)(void))0, (void (*)(void))0, zuOsProcForkChild);
}

/* Early, so that the child handler runs before those of libraries loaded
 * later (child handlers run in the order they were registered). */
__attribute__((constructor(101))) static void zuOsProcInit(void)
{
    zuOsProcSetForkHandler();
}

uint32_t zuOsProcessId(void)
{
    uint32_t uPid = __atomic_load_n(&uCachedProcessId, __ATOMIC_RELAXED);
    if (!uPid)
    {
        zuOsProcSetForkHandler();
        uPid = (uint32_t)syscall(SYS_getpid);
        __atomic_store_n(&uCachedProcessId, uPid, __ATOMIC_RELAXED);
    }
    return uPid;
}

uint32_t zuOsThreadId(void)
{
    if (!tlsThreadId)
    {
        zuOsProcSetForkHandler();
        tlsThreadId = (uint32_t)syscall(SYS_gettid);
    }
    return tlsThreadId;
}

void zuOsExit(int iStatus)
{
    _exit(iStatus);
}

ZUBOOL zuOsThreadAlive(uint32_t uTid)
{
    return uTid && syscall(SYS_tgkill, (long)zuOsProcessId(), (long)uTid, 0L) == 0;
}
