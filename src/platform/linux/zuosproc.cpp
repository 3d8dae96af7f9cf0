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

/* Per-thread cache; initial-exec so that reading it never allocates.  Read
 * inline by zuOsThreadId and zuOsProcessId (zuplatform.h). */
__thread uint32_t tlszuOsThreadId __attribute__((tls_model("initial-exec")));
uint32_t uzuOsProcessId;
#define tlsThreadId tlszuOsThreadId
#define uCachedProcessId uzuOsProcessId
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

uint32_t zuOsProcessIdRead(void)
{
    zuOsProcSetForkHandler();
    uint32_t uPid = (uint32_t)syscall(SYS_getpid);
    __atomic_store_n(&uCachedProcessId, uPid, __ATOMIC_RELAXED);
    return uPid;
}

uint32_t zuOsThreadIdRead(void)
{
    zuOsProcSetForkHandler();
    tlsThreadId = (uint32_t)syscall(SYS_gettid);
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
