/*
 * zuosmem.cpp - page mappings: reserve, commit, decommit and release.
 *
 * Every mapping is anonymous and reserves no swap (MAP_NORESERVE).  Its
 * reserved pages are kept from access in one of two ways, chosen once per
 * kind of memory (private, shared) at the first use of that kind:
 *
 * - guard regions, where the kernel offers them (madvise MADV_GUARD_INSTALL
 *   and MADV_GUARD_REMOVE): the mapping is read/write as a whole, reserved
 *   pages carry guard markers, commit removes them and decommit installs
 *   them again, which drops the contents.  A block therefore never splits
 *   its mapping, and the kernel's count of mappings does not grow with the
 *   number of blocks;
 * - access protection elsewhere: reserved pages are PROT_NONE, commit makes
 *   them read/write, decommit discards the contents and revokes access (for
 *   private memory in one call, by mapping fresh no-access pages over them).
 *
 * Shared memory keeps its pages in its backing object until they are
 * punched out (MADV_REMOVE); private memory loses them to MADV_DONTNEED or
 * to the guard markers.
 */
#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include "zuinternal.h"
#include "zusettings.h"

#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL  102
#endif
#ifndef MADV_GUARD_REMOVE
#define MADV_GUARD_REMOVE   103
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#ifndef SYS_process_madvise
#define SYS_process_madvise 440         /* the same on every architecture */
#endif
#define ZUOS_PIDFD_SELF     (-10000)    /* the calling thread's process, also after a fork */
#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

const char *zuOsEnvPeek(const char *pszName)
{
    for (char *const *ppsz = zuOsEnvironment(); ppsz && *ppsz; ppsz++)
    {
        const char *psz = *ppsz, *pszWanted = pszName;
        while (*pszWanted && *psz == *pszWanted)
            psz++, pszWanted++;
        if (!*pszWanted && (*psz == '=' || !*psz))
            return *psz ? psz + 1 : psz;
    }
    return NULL;
}

/* How reserved pages of each kind are kept from access: index fShared
 * (ZUOSMEM_MODE_..., zuplatform.h, where zuOsMemGuardRegions reads it). */
enum { ZUOSMEM_UNDECIDED = ZUOSMEM_MODE_UNDECIDED, ZUOSMEM_USE_GUARDS = ZUOSMEM_MODE_GUARDS,
       ZUOSMEM_USE_PROTECTION = ZUOSMEM_MODE_PROTECTION };
volatile uint32_t azuOsMemKindMode[2];
#define aenmKindMode azuOsMemKindMode

static int zuOsMemMapFlags(ZUBOOL fShared)
{
    return (fShared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS | MAP_NORESERVE;
}

/* Whether the kernel installs and removes guard markers in a page of the kind. */
static ZUBOOL zuOsMemProbeGuards(ZUBOOL fShared)
{
    void *pv = mmap(NULL, ZUPAGESIZE, PROT_READ | PROT_WRITE, zuOsMemMapFlags(fShared), -1, 0);
    if (pv == MAP_FAILED)
        return FALSE;
    ZUBOOL fOk = madvise(pv, ZUPAGESIZE, MADV_GUARD_INSTALL) == 0
              && madvise(pv, ZUPAGESIZE, MADV_GUARD_REMOVE) == 0;
    munmap(pv, ZUPAGESIZE);
    return fOk;
}

/* Decides a kind's mode once; a racing thread's decision is the same or wins. */
static uint32_t zuOsMemDecide(ZUBOOL fShared, uint32_t enmMode)
{
    uint32_t enmOld = ZUOSMEM_UNDECIDED;
    if (__atomic_compare_exchange_n(&aenmKindMode[fShared], &enmOld, enmMode, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return enmMode;
    return enmOld;
}

static uint32_t zuOsMemMode(ZUBOOL fShared)
{
    uint32_t enmMode = __atomic_load_n(&aenmKindMode[fShared], __ATOMIC_ACQUIRE);
    if (enmMode != ZUOSMEM_UNDECIDED)
        return enmMode;
    ZUBOOL fGuards = !zuOsEnvPeek(zuSettingName(enmSetNoGuardRegions)) && zuOsMemProbeGuards(fShared);
    return zuOsMemDecide(fShared, fGuards ? ZUOSMEM_USE_GUARDS : ZUOSMEM_USE_PROTECTION);
}

ZUBOOL zuOsMemGuardRegionsDecide(ZUBOOL fShared)
{
    return zuOsMemMode(!!fShared) == ZUOSMEM_USE_GUARDS;
}

void zuOsMemForceProtection(void)
{
    zuOsMemDecide(FALSE, ZUOSMEM_USE_PROTECTION);
    zuOsMemDecide(TRUE, ZUOSMEM_USE_PROTECTION);
}

void *zuOsMemReserve(void *pvAt, size_t cb, ZUBOOL fShared, ZUBOOL fCommit, ZUFLAGS *pfKind)
{
    fShared = !!fShared;
    ZUFLAGS fKind = (fShared ? ZUOSMEM_SHARED : 0)
                  | (zuOsMemMode(fShared) == ZUOSMEM_USE_GUARDS ? ZUOSMEM_GUARD : 0);
    int fProt = fCommit || (fKind & ZUOSMEM_GUARD) ? PROT_READ | PROT_WRITE : PROT_NONE;
    int fFlags = zuOsMemMapFlags(fShared) | (pvAt ? MAP_FIXED_NOREPLACE : 0);
    void *pv = mmap(pvAt, cb, fProt, fFlags, -1, 0);
    if (pv == MAP_FAILED)
        return NULL;
    /* Kernels before 4.17 take MAP_FIXED_NOREPLACE as a mere hint. */
    if ((pvAt && pv != pvAt)
        || (!fCommit && (fKind & ZUOSMEM_GUARD) && madvise(pv, cb, MADV_GUARD_INSTALL) != 0))
    {
        munmap(pv, cb);
        return NULL;
    }
    *pfKind = fKind;
    return pv;
}

ZUBOOL zuOsMemRelease(void *pv, size_t cb)
{
    return munmap(pv, cb) == 0;
}

ZUBOOL zuOsMemCommit(void *pv, size_t cb, ZUFLAGS fKind)
{
    if (fKind & ZUOSMEM_GUARD)
        return madvise(pv, cb, MADV_GUARD_REMOVE) == 0;
    return mprotect(pv, cb, PROT_READ | PROT_WRITE) == 0;
}

ZUBOOL zuOsMemCommitNew(void *pv, size_t cb, ZUFLAGS fKind)
{
    if (fKind & (ZUOSMEM_GUARD | ZUOSMEM_SHARED))
        return zuOsMemCommit(pv, cb, fKind);
    int fFlags = zuOsMemMapFlags(FALSE) | MAP_FIXED;
    if (mmap(pv, cb, PROT_READ | PROT_WRITE, fFlags | MAP_POPULATE, -1, 0) == pv)
        return TRUE;
    /* A kernel may have taken the old pages away before failing: the range
     * is reserved again (this fails harmlessly where they are still there). */
    (void)mmap(pv, cb, PROT_NONE, zuOsMemMapFlags(FALSE) | MAP_FIXED_NOREPLACE, -1, 0);
    return FALSE;
}

/* Frees the backing pages of shared memory, so that a later commit reads
 * zeros here and in every process that maps it.  The kernel punches only
 * through writable mappings: pages without access are opened first. */
static ZUBOOL zuOsMemPunchShared(void *pv, size_t cb)
{
    if (madvise(pv, cb, MADV_REMOVE) == 0)
        return TRUE;
    return errno == EACCES
        && mprotect(pv, cb, PROT_READ | PROT_WRITE) == 0
        && madvise(pv, cb, MADV_REMOVE) == 0;
}

ZUBOOL zuOsMemDecommit(void *pv, size_t cb, ZUFLAGS fKind)
{
    if ((fKind & ZUOSMEM_SHARED) && !zuOsMemPunchShared(pv, cb))
        return FALSE;
    if (fKind & ZUOSMEM_GUARD)
        return madvise(pv, cb, MADV_GUARD_INSTALL) == 0;
    if (fKind & ZUOSMEM_SHARED)
        return mprotect(pv, cb, PROT_NONE) == 0;
    /* Fresh no-access pages mapped over the range drop the contents and
     * the access in one call; they merge with reserved neighbours as the
     * pages of the reservation did. */
    return mmap(pv, cb, PROT_NONE, zuOsMemMapFlags(FALSE) | MAP_FIXED, -1, 0) == pv;
}

static_assert(sizeof(ZUOSRANGE) == sizeof(struct iovec)
              && offsetof(ZUOSRANGE, pv) == offsetof(struct iovec, iov_base)
              && offsetof(ZUOSRANGE, cb) == offsetof(struct iovec, iov_len), "ZUOSRANGE is an iovec");

/* TRUE once the kernel refused to advise the process itself on ranges. */
static volatile uint32_t fzuOsMemNoRanges;

static long zuOsMemAdviseRanges(const ZUOSRANGE *paRanges, size_t cRanges, int iAdvice)
{
    return syscall(SYS_process_madvise, ZUOS_PIDFD_SELF, paRanges, cRanges, iAdvice, 0u);
}

size_t zuOsMemCommitRanges(const ZUOSRANGE *paRanges, size_t cRanges, ZUFLAGS fKind)
{
    if ((fKind & (ZUOSMEM_GUARD | ZUOSMEM_SHARED)) != ZUOSMEM_GUARD || !cRanges
        || __atomic_load_n(&fzuOsMemNoRanges, __ATOMIC_RELAXED))
        return 0;
    size_t cb = 0;
    for (size_t i = 0; i < cRanges; i++)
        cb += paRanges[i].cb;
    long cbDone = zuOsMemAdviseRanges(paRanges, cRanges, MADV_GUARD_REMOVE);
    if (cbDone < 0)
    {
        /* No such call, no PIDFD_SELF, the advice not taken this way, a filter. */
        if (errno != ENOMEM && errno != EAGAIN && errno != EINTR)
            __atomic_store_n(&fzuOsMemNoRanges, TRUE, __ATOMIC_RELAXED);
        return 0;
    }
    /* The ranges are advised in order: a range done in part is reserved again. */
    size_t cDone = 0;
    for (size_t cbLeft = (size_t)cbDone; cDone < cRanges && cbLeft >= paRanges[cDone].cb; cDone++)
        cbLeft -= paRanges[cDone].cb;
    if ((size_t)cbDone < cb)
    {
        size_t cbPart = (size_t)cbDone;
        for (size_t i = 0; i < cDone; i++)
            cbPart -= paRanges[i].cb;
        if (cbPart && madvise(const_cast<void *>(paRanges[cDone].pv), cbPart, MADV_GUARD_INSTALL) != 0)
            return cDone;                   /* cannot happen: the range stays as it is */
    }
    if (cDone)
        (void)zuOsMemAdviseRanges(paRanges, cDone, MADV_POPULATE_WRITE);      /* else at the first touch */
    return cDone;
}
