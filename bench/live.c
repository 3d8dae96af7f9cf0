/*
 * live - small blocks allocated and kept until a target count is reached or
 * an allocation fails: the count reached shows how far a tool lets a program
 * grow under the kernel's limit of memory mappings per process.
 *
 * The blocks are allocated in a child process that keeps its progress in a
 * shared page, so that the count reached is known even when the tool under
 * test ends the child (tools that run out of mappings abort).  The result
 * also gives the memory each live block costs: address space and resident
 * bytes of the child, before and after, divided by the count, and the
 * child's number of mappings at the end.
 *
 * With a third argument of 1 the child then frees the blocks in the order
 * they were allocated and reports the time per free apart (free_ns_per_op).
 *
 * usage: live [target count (2000000)] [block size (32)] [free them (0)]
 */
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include "bench.h"

typedef struct
{
    volatile uint64_t   cReached;
    volatile int        fNull;          /* an allocation returned NULL  */
    volatile int        fDone;          /* the child measured the end   */
    uint64_t            cbVirtBefore, cbResBefore;
    uint64_t            cbVirtAfter, cbResAfter;
    long                cMappings;
    uint64_t            ns;
    uint64_t            nsFree;         /* the frees, when asked for */
    volatile int        fFreed;
} LIVESTATE;

static void LiveChild(LIVESTATE *pState, uint64_t cTarget, size_t cb, int fFree)
{
    /* The pointers live outside the heap under test. */
    size_t cbTable = ((size_t)cTarget * sizeof(void *) + 4095) & ~(size_t)4095;
    void **apv = mmap(NULL, cbTable ? cbTable : 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (apv == MAP_FAILED)
        _exit(3);
    free(malloc(cb));                   /* the tool's start-up is not counted */
    bench_statm(&pState->cbVirtBefore, &pState->cbResBefore);
    uint64_t nsStart = bench_now_ns();
    for (uint64_t i = 0; i < cTarget; i++)
    {
        void *pv = malloc(cb);
        if (!pv)
        {
            pState->fNull = 1;
            break;
        }
        memset(pv, (int)i, cb);
        apv[i] = pv;
        pState->cReached = i + 1;
    }
    pState->ns = bench_now_ns() - nsStart;
    bench_statm(&pState->cbVirtAfter, &pState->cbResAfter);
    pState->cMappings = bench_mappings();
    pState->fDone = 1;
    if (fFree)
    {
        nsStart = bench_now_ns();
        for (uint64_t i = 0; i < pState->cReached; i++)
            free(apv[i]);
        pState->nsFree = bench_now_ns() - nsStart;
        pState->fFreed = 1;
    }
    _exit(0);                           /* no leak report, no clean-up */
}

int main(int argc, char **argv)
{
    uint64_t cTarget = bench_arg(argc, argv, 1, 2000000);
    size_t cb = (size_t)bench_arg(argc, argv, 2, 32);
    int fFree = bench_arg(argc, argv, 3, 0) != 0;
    LIVESTATE *pState = mmap(NULL, sizeof(*pState), PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (pState == MAP_FAILED)
        return 3;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return 3;
    if (pid == 0)
        LiveChild(pState, cTarget, cb, fFree);

    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0)
        ;
    char szEnd[64];
    if (WIFSIGNALED(iStatus))
        snprintf(szEnd, sizeof(szEnd), "signal-%d", WTERMSIG(iStatus));
    else if (WEXITSTATUS(iStatus) != 0)
        snprintf(szEnd, sizeof(szEnd), "exit-%d", WEXITSTATUS(iStatus));
    else
        snprintf(szEnd, sizeof(szEnd), pState->fNull ? "null" : "ok");

    uint64_t c = pState->cReached;
    int fMeasured = pState->fDone && c;
    printf("RESULT live status=%s reached=%llu target=%llu size=%zu",
           c == cTarget && !strcmp(szEnd, "ok") ? "ok" : "stopped",
           (unsigned long long)c, (unsigned long long)cTarget, cb);
    printf(" end=%s", szEnd);
    if (fMeasured)
        printf(" ns_per_op=%.1f virt_per_block=%.0f res_per_block=%.0f mappings=%ld",
               (double)pState->ns / (double)c,
               (double)(pState->cbVirtAfter - pState->cbVirtBefore) / (double)c,
               (double)(pState->cbResAfter - pState->cbResBefore) / (double)c,
               pState->cMappings);
    if (fMeasured && pState->fFreed)
        printf(" free_ns_per_op=%.1f", (double)pState->nsFree / (double)c);
    printf("\n");
    return 0;
}
