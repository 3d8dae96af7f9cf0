/*
 * bench/capture.cpp - the cost of one capture of the allocation path's
 * walk (zuOsStackWalkHere): the fast walk by cached unwind rules against
 * libgcc's, through a chain of frames built without frame pointers, at
 * depths 1 to 64, median of 9 rounds (docs/stacks.md).
 * usage: bench_capture [captures per round]
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <algorithm>
#include "zustackchain.h"

namespace
{

struct ROUND
{
    size_t   cDepth;
    ZUBOOL   fLibgcc;
    unsigned cCaptures;
    size_t   cFrames;
    ZUBOOL   fFast;
};

void *Leaf(void *pv)
{
    ROUND *pRound = (ROUND *)pv;
    void  *apv[64];
    for (unsigned i = 0; i < pRound->cCaptures; i++)
    {
        ZUOSWALK Walk = { 0, 0, 0, apv, pRound->cDepth, 0, 0, 0, NULL, 0, pRound->fLibgcc };
        pRound->cFrames = zuOsStackWalkCaller(&Walk);
        pRound->fFast = !Walk.fLibgcc;
    }
    return NULL;
}

double NsPerCapture(ROUND *pRound)
{
    double ad[9];
    for (double &d : ad)
    {
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        StackBranch(Leaf, pRound, 0x5A5A5A5Au, 40);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        d = ((double)(t1.tv_sec - t0.tv_sec) * 1e9 + (double)(t1.tv_nsec - t0.tv_nsec)) / pRound->cCaptures;
    }
    std::sort(ad, ad + 9);
    return ad[4];
}

} // namespace

int main(int argc, char **argv)
{
    unsigned cCaptures = argc > 1 ? (unsigned)atoi(argv[1]) : 20000;
    printf("| frames | fast walk, ns | libgcc's walk, ns | ratio |\n|---:|---:|---:|---:|\n");
    for (size_t cDepth : { 1, 2, 4, 8, 16, 32, 64 })
    {
        ROUND Fast = { cDepth, FALSE, cCaptures, 0, FALSE }, Libgcc = { cDepth, TRUE, cCaptures, 0, FALSE };
        double dFast = NsPerCapture(&Fast), dLibgcc = NsPerCapture(&Libgcc);
        printf("| %zu | %.0f%s | %.0f | %.1fx |\n", Fast.cFrames, dFast, Fast.fFast ? "" : " (fell back)", dLibgcc,
               dLibgcc / dFast);
    }
    return 0;
}
