/*
 * bench.h - what every workload program shares: a monotonic clock, a small
 * random generator with a fixed seed (every tool sees the same sequence),
 * the skewed size distribution, numeric arguments and the result line.
 *
 * The programs are plain C and use only the C library's allocation
 * interface, so that they measure whatever allocator the loader binds it to
 * (the C library's own, a preloaded one).  Each prints exactly one line
 * beginning "RESULT" with key=value fields, which bench/run.sh reads.
 */
#ifndef BENCH_H
#define BENCH_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

/* Nanoseconds of the monotonic clock. */
static inline uint64_t bench_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* xorshift64*: a fixed seed gives every run and every tool the same stream. */
typedef struct { uint64_t u; } bench_rng;

static inline void bench_rng_seed(bench_rng *p, uint64_t uSeed)
{
    p->u = uSeed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    if (!p->u)
        p->u = 1;
}

static inline uint32_t bench_rng_next(bench_rng *p)
{
    p->u ^= p->u >> 12;
    p->u ^= p->u << 25;
    p->u ^= p->u >> 27;
    return (uint32_t)((p->u * 0x2545F4914F6CDD1Dull) >> 32);
}

/* A size from 1 to cbMax skewed towards small ones: the cube of a uniform
 * fraction, so that half the sizes are below cbMax / 8, a tenth are above
 * cbMax * 0.73, and the mean is about cbMax / 4. */
static inline size_t bench_skewed_size(bench_rng *p, size_t cbMax)
{
    uint64_t u = bench_rng_next(p) & 0xFFFFu;           /* 16-bit fraction */
    uint64_t uCube = (u * u >> 16) * u >> 16;
    return 1 + (size_t)(uCube * (cbMax - 1) >> 16);
}

/* Argument i as an unsigned number (decimal, 0x hexadecimal), or uDefault
 * when it is absent. */
static inline uint64_t bench_arg(int argc, char **argv, int i, uint64_t uDefault)
{
    if (i >= argc)
        return uDefault;
    char *pszEnd;
    unsigned long long u = strtoull(argv[i], &pszEnd, 0);
    if (*pszEnd || pszEnd == argv[i])
    {
        fprintf(stderr, "%s: argument %d is not a number: %s\n", argv[0], i, argv[i]);
        exit(2);
    }
    return u;
}

/* Address space and resident bytes of this process, from /proc/self/statm
 * (read with plain system calls: nothing is allocated). */
static inline void bench_statm(uint64_t *pcbVirtual, uint64_t *pcbResident)
{
    char ach[128];
    ssize_t cch = -1;
    int fd = open("/proc/self/statm", O_RDONLY);
    if (fd >= 0)
    {
        cch = read(fd, ach, sizeof(ach) - 1);
        close(fd);
    }
    unsigned long long cVirt = 0, cRes = 0;
    if (cch > 0)
    {
        ach[cch] = '\0';
        char *psz = ach;
        cVirt = strtoull(psz, &psz, 10);
        cRes  = strtoull(psz, &psz, 10);
    }
    uint64_t cbPage = (uint64_t)sysconf(_SC_PAGESIZE);
    *pcbVirtual  = cVirt * cbPage;
    *pcbResident = cRes * cbPage;
}

/* Number of memory mappings of this process (lines of /proc/self/maps). */
static inline long bench_mappings(void)
{
    char ach[65536];
    long cLines = 0;
    int fd = open("/proc/self/maps", O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t cch;
    while ((cch = read(fd, ach, sizeof(ach))) > 0)
        for (ssize_t i = 0; i < cch; i++)
            cLines += ach[i] == '\n';
    close(fd);
    return cLines;
}

/* The clock's own cost per reading, taken off every timed operation. */
static inline double bench_clock_cost(void)
{
    uint64_t ns = bench_now_ns();
    for (int i = 0; i < 1000; i++)
        (void)bench_now_ns();
    return (double)(bench_now_ns() - ns) / 1001.0;
}

/* floor's and floorvar's result line for one method: the times per step of
 * its operations (nanoseconds in all over cSteps, less the clock's cost),
 * the mappings and, when not negative, the resident kilobytes at the end. */
static inline void bench_floor_result(const char *pszMethod, uint64_t cSteps, uint64_t nsCommit, uint64_t nsTouch,
                                      uint64_t nsRelease, double nsClock, long cMappings, long long cResidentKb)
{
    double c = cSteps ? (double)cSteps : 1.0;
    double dCommit = (double)nsCommit / c - nsClock;
    double dTouch = (double)nsTouch / c - nsClock;
    double dRelease = (double)nsRelease / c - nsClock;
    char achResident[48] = "";
    if (cResidentKb >= 0)
        snprintf(achResident, sizeof(achResident), " resident_kb=%lld", cResidentKb);
    printf("RESULT floor method=%s status=ok steps=%llu commit_ns=%.1f touch_ns=%.1f release_ns=%.1f"
           " mappings=%ld%s ns_per_op=%.1f\n",
           pszMethod, (unsigned long long)cSteps, dCommit, dTouch, dRelease, cMappings, achResident,
           dCommit + dTouch + dRelease);
}

/* madvise advice of kernels newer than the C library's headers may be. */
#ifndef MADV_GUARD_INSTALL
# define MADV_GUARD_INSTALL  102
# define MADV_GUARD_REMOVE   103
#endif
#ifndef MADV_POPULATE_WRITE
# define MADV_POPULATE_WRITE 23
#endif

/* Stops the program after a failed allocation, naming the workload. */
static inline void bench_fail(const char *pszWorkload, const char *pszWhat, uint64_t uAt)
{
    printf("RESULT %s status=failed what=%s at=%llu\n", pszWorkload, pszWhat, (unsigned long long)uAt);
    fflush(stdout);
    exit(1);
}

#endif /* BENCH_H */
