/*
 * floorvar - other ways through one small block's life than bench/floor's,
 * on this kernel: what commit, first touch and release cost when the commit
 * also brings the page in, when commits are batched, and when a release
 * keeps the page.  Every method keeps a released page inaccessible the
 * moment the release returns (a use after free faults at the instruction),
 * except "prot-keep", which is measured for comparison only (see below).
 *
 * Methods (slots of one user page and one fence page, as in floor):
 *   guard-fifo       guard regions as floor's guard, but the slot committed
 *                    next is the one released longest ago (a heap's
 *                    quarantine), not the one just released: the baseline
 *                    of the rows below;
 *   guard-populate   commit = MADV_GUARD_REMOVE + MADV_POPULATE_WRITE (two
 *                    calls, the page comes in without a fault);
 *   guard-batch-remove commits made ahead, BATCH slots at a time, by one
 *                    process_madvise call over BATCH ranges (guard removal
 *                    only: the page comes in by the fault at the first touch);
 *   guard-batch      commits made ahead, BATCH slots at a time, by two
 *                    process_madvise calls over BATCH ranges (guard removal,
 *                    then populate); release as guard;
 *   prot-populate    commit = mprotect read/write + MADV_POPULATE_WRITE;
 *                    release as floor's mapfresh;
 *   mapfresh-populate commit = mmap MAP_FIXED|MAP_POPULATE read/write over
 *                    the reserved page (one call); release as mapfresh;
 *   prot-keep        release = mprotect no-access only: the page stays
 *                    resident through the quarantine and the next commit of
 *                    the slot (mprotect read/write) takes no fault.  Every
 *                    quarantined block keeps its page: the resident memory
 *                    of the quarantine is not bounded, so no heap may use
 *                    it as it stands.
 * A live set of slots is committed first; each step releases a random live
 * slot into a FIFO of released slots and commits the oldest released one
 * in its place (the live set plus as many released slots).
 *
 * usage: floorvar [slots (1000)] [steps (200000)] [batch (16)]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include "bench.h"

#define NR_PROCESS_MADVISE  440

#define PAGE 4096u
#define BATCH_MAX 64

enum { M_GUARD_FIFO, M_GUARD_POPULATE, M_GUARD_BATCH_REMOVE, M_GUARD_BATCH, M_PROT_POPULATE, M_MAPFRESH_POPULATE, M_PROT_KEEP,
       M_COUNT };
static const char *const apszMethod[M_COUNT] = {
    "guard-fifo", "guard-populate", "guard-batch-remove", "guard-batch", "prot-populate", "mapfresh-populate", "prot-keep" };
static const int fMapFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
static const int fdSelf = -10000;    /* PIDFD_SELF: this process, in parent and child alike */
static size_t cBatch = 16;

static int IsGuard(int iMethod)
{
    return iMethod <= M_GUARD_BATCH;
}

static long ProcessMadvise(struct iovec *paVec, size_t cVec, int iAdvice)
{
    return syscall(NR_PROCESS_MADVISE, fdSelf, paVec, cVec, iAdvice, 0u);
}

/* One slot made accessible (touched or not). */
static int Commit(int iMethod, char *pb)
{
    switch (iMethod)
    {
        case M_GUARD_FIFO:
        case M_GUARD_BATCH_REMOVE:
        case M_GUARD_BATCH:
            return madvise(pb, PAGE, MADV_GUARD_REMOVE);
        case M_GUARD_POPULATE:
            if (madvise(pb, PAGE, MADV_GUARD_REMOVE) != 0)
                return -1;
            return madvise(pb, PAGE, MADV_POPULATE_WRITE);
        case M_PROT_POPULATE:
            if (mprotect(pb, PAGE, PROT_READ | PROT_WRITE) != 0)
                return -1;
            return madvise(pb, PAGE, MADV_POPULATE_WRITE);
        case M_MAPFRESH_POPULATE:
            return mmap(pb, PAGE, PROT_READ | PROT_WRITE, fMapFlags | MAP_FIXED | MAP_POPULATE, -1, 0) == pb
                 ? 0 : -1;
        default:
            return mprotect(pb, PAGE, PROT_READ | PROT_WRITE);
    }
}

static int Release(int iMethod, char *pb)
{
    if (IsGuard(iMethod))
        return madvise(pb, PAGE, MADV_GUARD_INSTALL);
    if (iMethod == M_PROT_KEEP)
        return mprotect(pb, PAGE, PROT_NONE);
    return mmap(pb, PAGE, PROT_NONE, fMapFlags | MAP_FIXED, -1, 0) == pb ? 0 : -1;
}

/* guard-batch: cVec released slots committed and brought in by two calls. */
static int CommitBatch(char **papb, size_t cVec, int fPopulate)
{
    struct iovec aVec[BATCH_MAX];
    for (size_t i = 0; i < cVec; i++)
    {
        aVec[i].iov_base = papb[i];
        aVec[i].iov_len = PAGE;
    }
    if (ProcessMadvise(aVec, cVec, MADV_GUARD_REMOVE) != (long)(cVec * PAGE))
        return -1;
    return !fPopulate || ProcessMadvise(aVec, cVec, MADV_POPULATE_WRITE) == (long)(cVec * PAGE) ? 0 : -1;
}

static void RunMethod(int iMethod, size_t cSlots, uint64_t cSteps, double nsClock)
{
    const char *pszMethod = apszMethod[iMethod];
    size_t cAll = 2 * cSlots + BATCH_MAX;
    size_t cb = cAll * 2 * PAGE;
    char *pbBase = mmap(NULL, cb, IsGuard(iMethod) ? PROT_READ | PROT_WRITE : PROT_NONE, fMapFlags, -1, 0);
    char **papbLive = calloc(cSlots, sizeof(char *));
    char **papbFifo = calloc(cAll, sizeof(char *));
    if (pbBase == MAP_FAILED || !papbLive || !papbFifo)
    {
        printf("RESULT floor method=%s status=failed what=mmap\n", pszMethod);
        return;
    }
    if (IsGuard(iMethod) && madvise(pbBase, cb, MADV_GUARD_INSTALL) != 0)
    {
        printf("RESULT floor method=%s status=unavailable errno=%d\n", pszMethod, errno);
        goto out;
    }
    if (iMethod == M_GUARD_BATCH || iMethod == M_GUARD_BATCH_REMOVE)
    {
        struct iovec Vec = { pbBase, PAGE };
        if (ProcessMadvise(&Vec, 1, MADV_GUARD_REMOVE) != (long)PAGE
            || ProcessMadvise(&Vec, 1, MADV_GUARD_INSTALL) != (long)PAGE)
        {
            printf("RESULT floor method=%s status=unavailable what=process_madvise errno=%d\n", pszMethod, errno);
            goto out;
        }
    }
    /* The live set, then the released slots in FIFO order (head = oldest). */
    size_t iHead = 0, cFifo = 0;
    for (size_t i = 0; i < cAll; i++)
    {
        char *pb = pbBase + i * 2 * PAGE;
        if (i < cSlots)
        {
            if (Commit(iMethod, pb) != 0)
            {
                printf("RESULT floor method=%s status=failed what=commit errno=%d\n", pszMethod, errno);
                goto out;
            }
            pb[0] = 1;
            papbLive[i] = pb;
        }
        else
            papbFifo[cFifo++] = pb;
    }

    /* guard-batch: slots committed ahead, taken from the top. */
    char *apbReady[BATCH_MAX];
    size_t cReady = 0;
    bench_rng Rng;
    bench_rng_seed(&Rng, 7);
    uint64_t nsCommit = 0, nsTouch = 0, nsRelease = 0;
    for (uint64_t n = 0; n < cSteps; n++)
    {
        size_t i = bench_rng_next(&Rng) % cSlots;
        char *pbOld = papbLive[i];
        uint64_t ns0 = bench_now_ns();
        int rc = Release(iMethod, pbOld);
        uint64_t ns1 = bench_now_ns();
        char *pbNew;
        if (iMethod == M_GUARD_BATCH || iMethod == M_GUARD_BATCH_REMOVE)
        {
            if (!cReady)
            {
                for (; cReady < cBatch; cReady++)
                {
                    apbReady[cReady] = papbFifo[iHead];
                    iHead = (iHead + 1) % cAll;
                    cFifo--;
                }
                rc |= CommitBatch(apbReady, cReady, iMethod == M_GUARD_BATCH);
            }
            pbNew = apbReady[--cReady];
        }
        else
        {
            pbNew = papbFifo[iHead];
            iHead = (iHead + 1) % cAll;
            cFifo--;
            rc |= Commit(iMethod, pbNew);
        }
        uint64_t ns2 = bench_now_ns();
        *(volatile char *)pbNew = (char)n;
        uint64_t ns3 = bench_now_ns();
        papbFifo[(iHead + cFifo++) % cAll] = pbOld;
        papbLive[i] = pbNew;
        if (rc != 0)
        {
            printf("RESULT floor method=%s status=failed what=step at=%llu errno=%d\n",
                   pszMethod, (unsigned long long)n, errno);
            goto out;
        }
        nsRelease += ns1 - ns0;
        nsCommit  += ns2 - ns1;
        nsTouch   += ns3 - ns2;
    }
    {
        uint64_t cbVirt, cbRes;
        bench_statm(&cbVirt, &cbRes);
        bench_floor_result(pszMethod, cSteps, nsCommit, nsTouch, nsRelease, nsClock, bench_mappings(),
                           (long long)(cbRes / 1024));
    }
out:
    munmap(pbBase, cb);
    free(papbLive);
    free(papbFifo);
}

int main(int argc, char **argv)
{
    size_t cSlots = (size_t)bench_arg(argc, argv, 1, 1000);
    uint64_t cSteps = bench_arg(argc, argv, 2, 200000);
    cBatch = (size_t)bench_arg(argc, argv, 3, 16);
    if (!cSlots || !cBatch || cBatch > BATCH_MAX)
        return 2;
    double nsClock = bench_clock_cost();
    for (int i = 0; i < M_COUNT; i++)
        RunMethod(i, cSlots, cSteps, nsClock);
    return 0;
}
