/*
 * realloc - buffers grown step by step: every buffer starts at the step
 * size and, round by round, each grows by one step until it reaches the
 * largest size; the bytes each growth adds are written.  A page-guard heap
 * moves the block on every resize, so this measures the copy and the
 * placement of a new block of growing size.
 *
 * usage: realloc [buffers (100)] [largest size (16384)] [step (16)]
 */
#include "bench.h"

int main(int argc, char **argv)
{
    size_t cBufs = (size_t)bench_arg(argc, argv, 1, 100);
    size_t cbLast = (size_t)bench_arg(argc, argv, 2, 16384);
    size_t cbStep = (size_t)bench_arg(argc, argv, 3, 16);
    if (!cBufs || !cbStep || cbLast < cbStep)
        return 2;

    unsigned char **apb = calloc(cBufs, sizeof(*apb));
    if (!apb)
        bench_fail("realloc", "buffers", 0);
    uint64_t cOps = 0;
    uint64_t nsStart = bench_now_ns();
    for (size_t cb = cbStep; cb <= cbLast; cb += cbStep)
        for (size_t i = 0; i < cBufs; i++)
        {
            unsigned char *pb = realloc(apb[i], cb);
            if (!pb)
                bench_fail("realloc", "realloc", cOps);
            memset(pb + cb - cbStep, (int)i, cbStep);
            apb[i] = pb;
            cOps++;
        }
    uint64_t ns = bench_now_ns() - nsStart;

    for (size_t i = 0; i < cBufs; i++)
        if (apb[i][0] != (unsigned char)i || apb[i][cbLast - 1] != (unsigned char)i)
            bench_fail("realloc", "content", i);
    for (size_t i = 0; i < cBufs; i++)
        free(apb[i]);
    free(apb);
    printf("RESULT realloc status=ok buffers=%zu ops=%llu ns_per_op=%.1f\n",
           cBufs, (unsigned long long)cOps, cOps ? (double)ns / (double)cOps : 0.0);
    return 0;
}
