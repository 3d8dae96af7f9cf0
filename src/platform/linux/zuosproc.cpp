/*
 * zuosproc.cpp - process and thread identity.
 */
#include <sys/syscall.h>
#include <unistd.h>
#include "zuinternal.h"

/* Per-thread cache; initial-exec so that reading it never allocates. */
static __thread uint32_t tlsThreadId __attribute__((tls_model("initial-exec")));

uint32_t zuOsProcessId(void)
{
    return (uint32_t)getpid();
}

uint32_t zuOsThreadId(void)
{
    if (!tlsThreadId)
        tlsThreadId = (uint32_t)syscall(SYS_gettid);
    return tlsThreadId;
}
