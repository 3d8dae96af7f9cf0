/*
 * floor - the system calls a page-guard heap cannot avoid, per operation:
 * making a block's user page accessible (commit), the first write to it
 * (touch: a page fault that brings in a zeroed page), and taking it away
 * again (release: contents discarded, access revoked).  The sum is the
 * floor of one small malloc+free pair.
 *
 * Methods:
 *   guard     guard regions in one read/write mapping: commit removes the
 *             guard marker (madvise MADV_GUARD_REMOVE), release installs it
 *             (MADV_GUARD_INSTALL, which also drops the page);
 *   mprotect  access protection: commit mprotect read/write, release
 *             mprotect no-access plus madvise MADV_DONTNEED (two calls);
 *   mapfresh  access protection released in one call: commit mprotect
 *             read/write, release maps fresh no-access pages over the range
 *             (mmap MAP_FIXED), which drops the contents and the access at
 *             once.
 * As in a heap, a live set of slots (one user page, one fence page each) is
 * committed first, so that the kernel keeps as many mappings as a heap of
 * that many blocks would; each step releases a random slot and commits it
 * again.
 *
 * usage: floor [slots (1000)] [steps (200000)]
 */
#include <errno.h>
#include <sys/mman.h>
#include "bench.h"


#define PAGE 4096u

enum { METHOD_GUARD, METHOD_MPROTECT, METHOD_MAPFRESH, METHOD_COUNT };
static const char *const apszMethod[METHOD_COUNT] = { "guard", "mprotect", "mapfresh" };
static const int fMapFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

static int Commit(int iMethod, char *pb)
{
    if (iMethod == METHOD_GUARD)
        return madvise(pb, PAGE, MADV_GUARD_REMOVE);
    return mprotect(pb, PAGE, PROT_READ | PROT_WRITE);
}

static int Release(int iMethod, char *pb)
{
    switch (iMethod)
    {
        case METHOD_GUARD:
            return madvise(pb, PAGE, MADV_GUARD_INSTALL);
        case METHOD_MPROTECT:
            if (mprotect(pb, PAGE, PROT_NONE) != 0)
                return -1;
            return madvise(pb, PAGE, MADV_DONTNEED);
        default:
            return mmap(pb, PAGE, PROT_NONE, fMapFlags | MAP_FIXED, -1, 0) == pb ? 0 : -1;
    }
}

static void RunMethod(int iMethod, size_t cSlots, uint64_t cSteps, double nsClock)
{
    const char *pszMethod = apszMethod[iMethod];
    size_t cb = cSlots * 2 * PAGE;
    int fProt = iMethod == METHOD_GUARD ? PROT_READ | PROT_WRITE : PROT_NONE;
    char *pbBase = mmap(NULL, cb, fProt, fMapFlags, -1, 0);
    if (pbBase == MAP_FAILED)
    {
        printf("RESULT floor method=%s status=failed what=mmap\n", pszMethod);
        return;
    }
    if (iMethod == METHOD_GUARD && madvise(pbBase, cb, MADV_GUARD_INSTALL) != 0)
    {
        printf("RESULT floor method=%s status=unavailable errno=%d\n", pszMethod, errno);
        munmap(pbBase, cb);
        return;
    }
    for (size_t i = 0; i < cSlots; i++)
    {
        char *pb = pbBase + i * 2 * PAGE;
        if (Commit(iMethod, pb) != 0)
        {
            printf("RESULT floor method=%s status=failed what=commit at=%zu errno=%d\n", pszMethod, i, errno);
            munmap(pbBase, cb);
            return;
        }
        pb[0] = 1;
    }

    bench_rng Rng;
    bench_rng_seed(&Rng, 7);
    uint64_t nsCommit = 0, nsTouch = 0, nsRelease = 0;
    for (uint64_t n = 0; n < cSteps; n++)
    {
        volatile char *pb = pbBase + (bench_rng_next(&Rng) % cSlots) * 2 * PAGE;
        uint64_t ns0 = bench_now_ns();
        int rc = Release(iMethod, (char *)pb);
        uint64_t ns1 = bench_now_ns();
        rc |= Commit(iMethod, (char *)pb);
        uint64_t ns2 = bench_now_ns();
        pb[0] = (char)n;
        uint64_t ns3 = bench_now_ns();
        if (rc != 0)
        {
            printf("RESULT floor method=%s status=failed what=step at=%llu errno=%d\n",
                   pszMethod, (unsigned long long)n, errno);
            munmap(pbBase, cb);
            return;
        }
        nsRelease += ns1 - ns0;
        nsCommit  += ns2 - ns1;
        nsTouch   += ns3 - ns2;
    }
    long cMappings = bench_mappings();
    munmap(pbBase, cb);
    bench_floor_result(pszMethod, cSteps, nsCommit, nsTouch, nsRelease, nsClock, cMappings, -1);
}

int main(int argc, char **argv)
{
    size_t cSlots = (size_t)bench_arg(argc, argv, 1, 1000);
    uint64_t cSteps = bench_arg(argc, argv, 2, 200000);
    if (!cSlots)
        return 2;
    double nsClock = bench_clock_cost();
    for (int i = 0; i < METHOD_COUNT; i++)
        RunMethod(i, cSlots, cSteps, nsClock);
    return 0;
}
