/*
 * zuossync.cpp - waiting on a word (futex), yielding and sleeping.
 *
 * The semaphores keep their whole state in their own words and use these
 * calls only to sleep until a word changes and to wake its sleepers.  A word
 * in memory shared between processes is waited on without the private flag,
 * so the kernel keys it by its physical page and every process sees it.
 */
#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include "zuinternal.h"

ZU_FILE_ID("zuossync.cpp");

static long zuOsFutex(volatile uint32_t *pu, int iOp, uint32_t uVal, ZUBOOL fShared)
{
    if (!fShared)
        iOp |= FUTEX_PRIVATE_FLAG;
    return syscall(SYS_futex, (uint32_t *)pu, iOp, uVal, (void *)0, (void *)0, 0);
}

void zuOsWait(volatile uint32_t *pu, uint32_t uExpected, ZUBOOL fShared)
{
    zuOsFutex(pu, FUTEX_WAIT, uExpected, fShared);
}

void zuOsWake(volatile uint32_t *pu, int32_t cWake, ZUBOOL fShared)
{
    zuOsFutex(pu, FUTEX_WAKE, (uint32_t)cWake, fShared);
}

void zuOsYield(void)
{
    sched_yield();
}

void zuOsSleepMs(uint32_t cMs)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(cMs / 1000u);
    ts.tv_nsec = (long)(cMs % 1000u) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
        ;
}
