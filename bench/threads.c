/*
 * threads - the churn workload on several threads at once, each with a
 * live set of its own: the threads start together, and the cost per
 * operation is the wall time over all free+malloc pairs of all threads.
 * With a heap that serialises its calls this cost should stay near one
 * thread's; it grows when the threads fight over locks.
 *
 * usage: threads [threads (8)] [slots per thread (200)] [pairs in all (200000)]
 *                [max size (4096)]
 */
#include <pthread.h>
#include "bench.h"

typedef struct
{
    pthread_t           hThread;
    unsigned            iThread;
    size_t              cSlots;
    uint64_t            cPairs;
    size_t              cbMax;
    pthread_barrier_t  *pBarrier;
    int                 fFailed;
} THREADWORK;

static void *ChurnThread(void *pv)
{
    THREADWORK *pWork = pv;
    bench_rng Rng;
    bench_rng_seed(&Rng, 100 + pWork->iThread);
    unsigned char **apb = calloc(pWork->cSlots, sizeof(*apb));
    if (!apb)
        pWork->fFailed = 1;
    for (size_t i = 0; apb && i < pWork->cSlots; i++)
    {
        size_t cb = bench_skewed_size(&Rng, pWork->cbMax);
        apb[i] = malloc(cb);
        if (!apb[i])
            pWork->fFailed = 1;
        else
            memset(apb[i], (int)i, cb);
    }
    pthread_barrier_wait(pWork->pBarrier);
    for (uint64_t n = 0; apb && !pWork->fFailed && n < pWork->cPairs; n++)
    {
        size_t i = bench_rng_next(&Rng) % pWork->cSlots;
        size_t cb = bench_skewed_size(&Rng, pWork->cbMax);
        free(apb[i]);
        apb[i] = malloc(cb);
        if (!apb[i])
            pWork->fFailed = 1;
        else
            memset(apb[i], (int)n, cb);
    }
    pthread_barrier_wait(pWork->pBarrier);
    for (size_t i = 0; apb && i < pWork->cSlots; i++)
        free(apb[i]);
    free(apb);
    return NULL;
}

int main(int argc, char **argv)
{
    unsigned cThreads = (unsigned)bench_arg(argc, argv, 1, 8);
    size_t cSlots = (size_t)bench_arg(argc, argv, 2, 200);
    uint64_t cPairsAll = bench_arg(argc, argv, 3, 200000);
    size_t cbMax = (size_t)bench_arg(argc, argv, 4, 4096);
    if (!cThreads || cThreads > 256 || !cSlots || cbMax < 1)
        return 2;

    THREADWORK aWork[256];
    pthread_barrier_t Barrier;
    pthread_barrier_init(&Barrier, NULL, cThreads + 1);
    for (unsigned i = 0; i < cThreads; i++)
    {
        aWork[i] = (THREADWORK){ .iThread = i, .cSlots = cSlots, .cPairs = cPairsAll / cThreads,
                                 .cbMax = cbMax, .pBarrier = &Barrier };
        if (pthread_create(&aWork[i].hThread, NULL, ChurnThread, &aWork[i]) != 0)
            bench_fail("threads", "pthread_create", i);
    }
    pthread_barrier_wait(&Barrier);                     /* every live set is filled */
    uint64_t nsStart = bench_now_ns();
    pthread_barrier_wait(&Barrier);                     /* every thread is done */
    uint64_t ns = bench_now_ns() - nsStart;
    int fFailed = 0;
    for (unsigned i = 0; i < cThreads; i++)
    {
        pthread_join(aWork[i].hThread, NULL);
        fFailed |= aWork[i].fFailed;
    }
    pthread_barrier_destroy(&Barrier);
    if (fFailed)
        bench_fail("threads", "malloc", 0);

    uint64_t cPairs = cPairsAll / cThreads * cThreads;
    printf("RESULT threads status=ok threads=%u slots=%zu pairs=%llu ns_per_op=%.1f\n",
           cThreads, cSlots, (unsigned long long)cPairs, cPairs ? (double)ns / (double)cPairs : 0.0);
    return 0;
}
