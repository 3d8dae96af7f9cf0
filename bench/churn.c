/*
 * churn - a live set of slots, each holding one block, and a long run of
 * random frees and allocations: each step frees the block of a random slot
 * and allocates a new one of a skewed size from 1 to 4,096 bytes, writing
 * every byte.  The cost per free+malloc pair is what a page-guard heap pays
 * the kernel for every block.
 *
 * usage: churn [slots (1000)] [pairs (200000)] [max size (4096)]
 */
#include "bench.h"

int main(int argc, char **argv)
{
    size_t cSlots = (size_t)bench_arg(argc, argv, 1, 1000);
    uint64_t cPairs = bench_arg(argc, argv, 2, 200000);
    size_t cbMax = (size_t)bench_arg(argc, argv, 3, 4096);
    if (!cSlots || cbMax < 1)
        return 2;

    bench_rng Rng;
    bench_rng_seed(&Rng, 1);
    unsigned char **apb = calloc(cSlots, sizeof(*apb));
    if (!apb)
        bench_fail("churn", "slots", 0);
    for (size_t i = 0; i < cSlots; i++)
    {
        size_t cb = bench_skewed_size(&Rng, cbMax);
        apb[i] = malloc(cb);
        if (!apb[i])
            bench_fail("churn", "malloc", i);
        memset(apb[i], (int)i, cb);
    }

    uint64_t nsStart = bench_now_ns();
    for (uint64_t n = 0; n < cPairs; n++)
    {
        size_t i = bench_rng_next(&Rng) % cSlots;
        size_t cb = bench_skewed_size(&Rng, cbMax);
        free(apb[i]);
        apb[i] = malloc(cb);
        if (!apb[i])
            bench_fail("churn", "malloc", n);
        memset(apb[i], (int)n, cb);
    }
    uint64_t ns = bench_now_ns() - nsStart;

    for (size_t i = 0; i < cSlots; i++)
        free(apb[i]);
    free(apb);
    printf("RESULT churn status=ok slots=%zu pairs=%llu ns_per_op=%.1f\n",
           cSlots, (unsigned long long)cPairs, cPairs ? (double)ns / (double)cPairs : 0.0);
    return 0;
}
