/*
 * zuosmodule.cpp - which loaded module an address belongs to.
 *
 * The loader's list of modules is walked with dl_iterate_phdr, which hands
 * out each module's program headers under the loader's lock and allocates
 * nothing; only the headers are read, never the address asked about.  A
 * module's objects are its loadable segments, numbered from 1 in the order
 * of its program headers.  The main program has no name in that list; its
 * name is taken from its executable's path, read once at start-up.
 *
 * The segments of all modules, the modules' paths and load biases are kept
 * in a cache, sorted by address, so that a lookup is a binary search instead of
 * a walk.  The cache is written only inside dl_iterate_phdr's callbacks,
 * so the loader's lock orders its builders as it guards the list itself.
 * Each walk hands out the loader's counts of modules ever loaded and
 * unloaded (dlpi_adds, dlpi_subs); their sum grows with every change of
 * the list and is the cache's generation.  A lookup asks the first module
 * only: when the generation is the cache's, the cache answers; otherwise a
 * nested walk (the loader's lock is recursive) builds the cache anew.  A
 * list too large for the cache leaves it incomplete: an address the cache
 * does not hold is then looked for by the plain walk.
 *
 * Reports and the fault handler must not wait for the loader's lock: the
 * code they interrupted, or a thread that waits for a heap they hold, may
 * hold it.  So the cache has two copies: a build fills the one not in use
 * and then publishes it, and a lookup without the lock reads the published
 * copy under its sequence number (odd while the copy is rewritten), the
 * list as the last lookup with the lock saw it.  The first build is made
 * at start-up.
 */
#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include "zuinternal.h"

ZU_FILE_ID("zuosmodule.cpp");

namespace
{

/* The executable's path, read before main runs (empty when that failed;
 * see zuOsModuleInit). */
char achExePath[4096];

/* ---- Names ------------------------------------------------------------------ */

/* What follows the last '/' of pszPath. */
const char *BaseName(const char *pszPath)
{
    const char *pszBase = pszPath;
    for (const char *pch = pszPath; *pch; pch++)
        if (*pch == '/')
            pszBase = pch + 1;
    return pszBase;
}

/* Copies at most cchName - 1 characters of pszText (cchText of them, or
 * up to its NUL when cchText is SIZE_MAX) and a NUL. */
void CopyName(char *pszName, size_t cchName, const char *pszText, size_t cchText = SIZE_MAX)
{
    if (!cchName)
        return;
    size_t cch = 0;
    if (cchText != SIZE_MAX)
    {
        cch = cchText < cchName - 1 ? cchText : cchName - 1;
        __builtin_memcpy(pszName, pszText, cch);
    }
    else
        for (; cch + 1 < cchName && pszText[cch]; cch++)
            pszName[cch] = pszText[cch];
    pszName[cch] = '\0';
}

/* Calls fnUse with the path of the module pInfo: its file's, or the main
 * program's executable's (read now when start-up did not). */
template <typename FN>
void WithPath(const struct dl_phdr_info *pInfo, FN fnUse)
{
    if (pInfo->dlpi_name && *pInfo->dlpi_name)
        fnUse(pInfo->dlpi_name);
    else if (achExePath[0])
        fnUse(achExePath);
    else
    {
        char achPath[sizeof(achExePath)];
        if (!zuOsExecutablePath(achPath, sizeof(achPath)))
            achPath[0] = '\0';
        fnUse(achPath);
    }
}

/* The generation of the module list that a walk hands out (see above);
 * 0 when the loader does not tell. */
uint64_t GenerationOf(const struct dl_phdr_info *pInfo, size_t cbInfo)
{
    if (cbInfo < offsetof(struct dl_phdr_info, dlpi_subs) + sizeof(pInfo->dlpi_subs))
        return 0;
    return (uint64_t)pInfo->dlpi_adds + (uint64_t)pInfo->dlpi_subs;
}

/* Calls fnSegment(iObject, uStart, cb) for the loadable segments of the
 * module pInfo, numbered from 1, until it returns TRUE; TRUE when it did. */
template <typename FN>
ZUBOOL ForEachSegment(const struct dl_phdr_info *pInfo, FN fnSegment)
{
    ZUSIZE iObject = 0;
    for (size_t i = 0; i < pInfo->dlpi_phnum; i++)
    {
        const ElfW(Phdr) *pPhdr = &pInfo->dlpi_phdr[i];
        if (pPhdr->p_type != PT_LOAD)
            continue;
        iObject++;
        if (fnSegment(iObject, (uintptr_t)pInfo->dlpi_addr + (uintptr_t)pPhdr->p_vaddr, (uintptr_t)pPhdr->p_memsz))
            return TRUE;
    }
    return FALSE;
}

/* ---- The cache -------------------------------------------------------------- */

constexpr size_t cCacheSegmentsMax = 1024;
constexpr size_t cbCacheNames      = 65536;

struct CacheSegment
{
    uintptr_t   uStart;
    uintptr_t   cb;
    uintptr_t   uBias;          /* the module's load bias */
    uint32_t    offName;        /* the module's base name in achNames */
    uint16_t    cchName;        /* its length */
    uint16_t    iObject;
    uint16_t    cchDir;         /* the characters of its path before offName */
};

struct ModuleCache
{
    uint64_t     uGeneration;   /* of the list it holds; 0 while it holds none */
    ZUBOOL       fComplete;     /* every module's segments are in it */
    size_t       cSegments;
    size_t       cbNames;
    CacheSegment aSegments[cCacheSegmentsMax];  /* by start */
    char         achNames[cbCacheNames];        /* paths, each with its NUL */
};

/* The two copies (see above): lookups read aCaches[iCachePublished]. */
ModuleCache aCaches[2];
uint32_t    iCachePublished;
uint32_t    auCacheSeq[2];      /* odd while the copy is rewritten */
ZUBOOL      fCacheBuilding;     /* a build is under way (in this thread: the lock is held) */

/* Enters the module pInfo's loadable segments and its name into the cache
 * pvCache; a module that does not fit makes it incomplete. */
int CacheAddModule(struct dl_phdr_info *pInfo, size_t cbInfo, void *pvCache)
{
    ModuleCache &Cache = *(ModuleCache *)pvCache;
    size_t cLoad = 0;
    ForEachSegment(pInfo, [&](ZUSIZE, uintptr_t, uintptr_t cb) { cLoad += cb != 0; return FALSE; });
    if (!cLoad)
        return 0;
    size_t offPath = Cache.cbNames, cchDir = 0;
    WithPath(pInfo, [&](const char *pszPath) {
        size_t cb = 1;
        while (pszPath[cb - 1])
            cb++;
        if (Cache.cbNames + cb > cbCacheNames || cb > UINT16_MAX)
            return;
        for (size_t i = 0; i < cb; i++)
            Cache.achNames[offPath + i] = pszPath[i];
        Cache.cbNames += cb;
        cchDir = (size_t)(BaseName(pszPath) - pszPath);
    });
    if (Cache.cbNames == offPath || Cache.cSegments + cLoad > cCacheSegmentsMax)
    {
        Cache.cbNames = offPath;
        Cache.fComplete = FALSE;
        return 0;
    }
    uint16_t cchName = (uint16_t)(Cache.cbNames - offPath - 1 - cchDir);
    ForEachSegment(pInfo, [&](ZUSIZE iObject, uintptr_t uStart, uintptr_t cb) {
        if (!cb)
            return FALSE;
        /* Kept sorted by start: segments of a process never overlap. */
        CacheSegment Seg = { uStart, cb, (uintptr_t)pInfo->dlpi_addr, (uint32_t)(offPath + cchDir), cchName,
                             (uint16_t)iObject, (uint16_t)cchDir };
        size_t j = Cache.cSegments++;
        for (; j > 0 && Cache.aSegments[j - 1].uStart > Seg.uStart; j--)
            Cache.aSegments[j] = Cache.aSegments[j - 1];
        Cache.aSegments[j] = Seg;
        return FALSE;
    });
    return 0;
}

/* The published copy; only while the loader's lock is held is it stable. */
const ModuleCache &Published(void)
{
    return aCaches[__atomic_load_n(&iCachePublished, __ATOMIC_ACQUIRE)];
}

/* Builds the cache of the list of generation uGeneration into the copy
 * not in use and publishes it; the caller is inside a walk.  A lookup from
 * a signal handler that interrupted the build reads the other copy, or,
 * with the lock, walks the list. */
void CacheBuild(uint64_t uGeneration)
{
    fCacheBuilding = TRUE;
    uint32_t     iTarget = 1 - __atomic_load_n(&iCachePublished, __ATOMIC_RELAXED);
    ModuleCache &Cache = aCaches[iTarget];
    uint32_t     uSeq = __atomic_load_n(&auCacheSeq[iTarget], __ATOMIC_RELAXED);
    __atomic_store_n(&auCacheSeq[iTarget], uSeq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    Cache.uGeneration = 0;
    Cache.fComplete = TRUE;
    Cache.cSegments = 0;
    Cache.cbNames = 0;
    dl_iterate_phdr(CacheAddModule, &Cache);
    Cache.uGeneration = uGeneration;
    __atomic_store_n(&auCacheSeq[iTarget], uSeq + 2, __ATOMIC_RELEASE);
    __atomic_store_n(&iCachePublished, iTarget, __ATOMIC_RELEASE);
    fCacheBuilding = FALSE;
}

/* The segment of the cache holding uAddr, or NULL.  Every index is kept
 * in bounds, so that a copy read while it is rewritten is read safely
 * (its sequence number then tells that the result is void). */
const CacheSegment *CacheFind(const ModuleCache &Cache, uintptr_t uAddr)
{
    size_t cSegments = __atomic_load_n(&Cache.cSegments, __ATOMIC_RELAXED);
    size_t iLow = 0, iHigh = cSegments < cCacheSegmentsMax ? cSegments : cCacheSegmentsMax;
    while (iLow < iHigh)                            /* the first segment starting above uAddr */
    {
        size_t iMid = iLow + (iHigh - iLow) / 2;
        if (Cache.aSegments[iMid].uStart <= uAddr)
            iLow = iMid + 1;
        else
            iHigh = iMid;
    }
    if (!iLow)
        return NULL;
    const CacheSegment *pSeg = &Cache.aSegments[iLow - 1];
    return uAddr - pSeg->uStart < pSeg->cb && pSeg->offName + (size_t)pSeg->cchName < cbCacheNames
               && pSeg->cchDir <= pSeg->offName ? pSeg : NULL;
}

/* Builds the first cache: at start-up nothing can hold the loader's lock
 * and wait for this thread. */
int CacheFirstBuild(struct dl_phdr_info *pInfo, size_t cbInfo, void *)
{
    uint64_t uGeneration = GenerationOf(pInfo, cbInfo);
    if (uGeneration)
        CacheBuild(uGeneration);
    return 1;
}

__attribute__((constructor)) void zuOsModuleInit(void)
{
    if (!zuOsExecutablePath(achExePath, sizeof(achExePath)))
        achExePath[0] = '\0';
    dl_iterate_phdr(CacheFirstBuild, NULL);
}

/* ---- Lookups ---------------------------------------------------------------- */

struct ModuleQuery
{
    uintptr_t   uAddr;
    char       *pszName;
    size_t      cchName;
    ZUSIZE      iObject;
    uintptr_t   uOffset;
    ZUBOOL      fAsked;         /* the cache was asked, at the first module */
    ZUBOOL      fFound;
};

/* The first module: the cache answers unless it is incomplete and holds
 * no segment of the address.  After it, and when the loader gives no
 * generation, each module's segments are searched. */
int FindSegment(struct dl_phdr_info *pInfo, size_t cbInfo, void *pvQuery)
{
    ModuleQuery *pQuery = (ModuleQuery *)pvQuery;
    if (!pQuery->fAsked)
    {
        pQuery->fAsked = TRUE;
        uint64_t uGeneration = GenerationOf(pInfo, cbInfo);
        if (uGeneration && !fCacheBuilding && Published().uGeneration != uGeneration)
            CacheBuild(uGeneration);
        const ModuleCache &Cache = Published();
        if (uGeneration && !fCacheBuilding && Cache.uGeneration == uGeneration)
        {
            const CacheSegment *pSeg = CacheFind(Cache, pQuery->uAddr);
            if (pSeg)
            {
                CopyName(pQuery->pszName, pQuery->cchName, &Cache.achNames[pSeg->offName], pSeg->cchName);
                pQuery->iObject = pSeg->iObject;
                pQuery->uOffset = pQuery->uAddr - pSeg->uStart;
                pQuery->fFound  = TRUE;
                return 1;
            }
            if (Cache.fComplete)
                return 1;
        }
    }

    pQuery->fFound = ForEachSegment(pInfo, [&](ZUSIZE iObject, uintptr_t uStart, uintptr_t cb) {
        if (pQuery->uAddr - uStart >= cb)
            return FALSE;
        WithPath(pInfo, [&](const char *pszPath) { CopyName(pQuery->pszName, pQuery->cchName, BaseName(pszPath)); });
        pQuery->iObject = iObject;
        pQuery->uOffset = pQuery->uAddr - uStart;
        return TRUE;
    });
    return pQuery->fFound ? 1 : 0;
}

int ReadGeneration(struct dl_phdr_info *pInfo, size_t cbInfo, void *pvGeneration)
{
    *(uint64_t *)pvGeneration = GenerationOf(pInfo, cbInfo);
    return 1;
}

} /* namespace */

ZUBOOL zuOsModuleFromAddress(const void *pv, char *pszName, size_t cchName, ZUSIZE *piObject, uintptr_t *puOffset)
{
    /* The name is copied under the loader's lock, and only when found. */
    ModuleQuery Query = { (uintptr_t)pv, pszName, cchName, 0, 0, FALSE, FALSE };
    dl_iterate_phdr(FindSegment, &Query);
    if (!Query.fFound)
        return FALSE;
    *piObject = Query.iObject;
    *puOffset = Query.uOffset;
    return TRUE;
}

namespace
{

/* Looks uAddr up in the published copy without the loader's lock: stores
 * the segment in *pSeg and the module's path (fPath) or base name in the
 * cchName bytes at pszName; FALSE when the copy holds no segment of it. */
ZUBOOL PublishedFind(uintptr_t uAddr, CacheSegment *pSeg, char *pszName, size_t cchName, ZUBOOL fPath)
{
    /* A copy rewritten meanwhile is read again; a builder rewrites only the
     * copy not published, so a few tries find one at rest. */
    for (int iTry = 0; iTry < 8; iTry++)
    {
        uint32_t i = __atomic_load_n(&iCachePublished, __ATOMIC_ACQUIRE);
        uint32_t uSeq = __atomic_load_n(&auCacheSeq[i], __ATOMIC_ACQUIRE);
        if (uSeq & 1)
            continue;
        const ModuleCache  &Cache = aCaches[i];
        const CacheSegment *pFound = CacheFind(Cache, uAddr);
        CacheSegment        Seg = pFound ? *pFound : CacheSegment{};
        char                achName[4096];
        if (pFound)
        {
            size_t off = fPath ? Seg.offName - Seg.cchDir : Seg.offName;
            CopyName(achName, sizeof(achName), &Cache.achNames[off], (size_t)Seg.cchName + (fPath ? Seg.cchDir : 0));
        }
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&auCacheSeq[i], __ATOMIC_RELAXED) != uSeq)
            continue;
        if (!pFound)
            return FALSE;
        CopyName(pszName, cchName, achName);
        *pSeg = Seg;
        return TRUE;
    }
    return FALSE;
}

} /* namespace */

ZUBOOL zuOsModuleFromAddressNoWait(const void *pv, char *pszName, size_t cchName, ZUSIZE *piObject,
                                   uintptr_t *puOffset)
{
    CacheSegment Seg;
    if (!PublishedFind((uintptr_t)pv, &Seg, pszName, cchName, FALSE))
        return FALSE;
    *piObject = Seg.iObject;
    *puOffset = (uintptr_t)pv - Seg.uStart;
    return TRUE;
}

ZUBOOL zuOsModulePathNoWait(const void *pv, char *pszPath, size_t cchPath, uintptr_t *puBias)
{
    CacheSegment Seg;
    if (!PublishedFind((uintptr_t)pv, &Seg, pszPath, cchPath, TRUE))
        return FALSE;
    *puBias = Seg.uBias;
    return TRUE;
}

uint64_t zuOsModuleIdentity(const void *pv)
{
    /* The loader's lock-free lookup by address: the module's record and
     * the bounds of its mapping, which a module loaded later at the same
     * place would have to share all of (and whose text would then be the
     * same file's as well, as the record is the loader's own). */
    struct dl_find_object Found;
    if (_dl_find_object(const_cast<void *>(pv), &Found) != 0)
        return 0;
    uint64_t h = ((uint64_t)(uintptr_t)Found.dlfo_link_map * 0x9E3779B97F4A7C15ull)
               ^ ((uint64_t)(uintptr_t)Found.dlfo_map_start * 0xBF58476D1CE4E5B9ull)
               ^ ((uint64_t)(uintptr_t)Found.dlfo_map_end * 0x94D049BB133111EBull)
               ^ (uint64_t)(uintptr_t)Found.dlfo_eh_frame;
    return h | (1ull << 63);
}

uint64_t zuOsModuleGeneration(void)
{
    uint64_t uGeneration = 0;
    dl_iterate_phdr(ReadGeneration, &uGeneration);
    return uGeneration;
}

const char *zuOsLoaderName(void)
{
    static char     szName[64];
    static uint32_t fKnown;
    if (!__atomic_load_n(&fKnown, __ATOMIC_ACQUIRE))
    {
        char      szFound[sizeof(szName)] = "";
        ZUSIZE    iObject;
        uintptr_t uOffset;
        uintptr_t uBase = (uintptr_t)getauxval(AT_BASE);
        if (!uBase || !zuOsModuleFromAddress((const void *)uBase, szFound, sizeof(szFound), &iObject, &uOffset))
            szFound[0] = '\0';
        /* Racing threads find the same name. */
        __builtin_memcpy(szName, szFound, sizeof(szName));
        __atomic_store_n(&fKnown, 1u, __ATOMIC_RELEASE);
    }
    return szName;
}
