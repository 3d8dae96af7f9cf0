/*
 * quillockcrtguard.cpp - the C-library front end's choice of the blocks
 * that get guarded placement whatever the heap's mode: sampled blocks,
 * blocks of chosen sizes, blocks of chosen modules, and the first block of
 * every call site.
 *
 * Sample.  Each thread draws from a generator of its own (a splitmix64
 * sequence in thread-local storage, no lock), seeded from
 * QUILLOCK_GUARD_SEED and the thread's number counted from the process's
 * first thread, or from the clock when the seed is not set; an allocation
 * is guarded when its draw falls into the first 1/N of the range.  Every
 * allocation draws while the sample is on, whatever else chooses it, so the
 * same seed gives the same choices for the same sequence of allocations.
 *
 * Call sites.  A call site is the return address that the caller text
 * names ("RetEIP=..."): the program's call of malloc or new, past the
 * preload library and the C++ runtime.  The sites seen are kept in a table
 * of ZUCRT_CGUARDSITES entries in the library's own zeroed data (no heap),
 * by open addressing: a site takes an empty entry with one compare and
 * swap, and the thread that took it makes the first allocation of the
 * site.  With it the entry keeps whether the site's module matches
 * QUILLOCK_GUARD_MODULES, looked up once (from the module cache the caller
 * text's lookup has just brought up to date, without the loader's lock;
 * the caller text's name where the cache does not hold the module).
 * Sites that find no entry within ZUCRT_CGUARDPROBES probes count as seen
 * and have their module looked up at every call.  A site is known by its
 * address for the run: a library unloaded and another loaded in its place
 * keep the verdicts of the first.
 *
 * The choice is made in light mode only: in guarded mode every block that
 * the heap can guard is guarded already (past the mapping budget, the
 * fallback packs small blocks whatever the call asks for).  The settings
 * are read, and malformed texts named, in both.
 *
 * Nothing here locks, allocates or calls the C library.
 */
#include "zuinternal.h"
#include "frontends/quillockcrtwrappers.h"
#include "zuHeap/quillock.h"
#include "zuHeap/quillockops.h"
#include "zusettings.h"
#include "zuEnv/zuenv.h"
#include "zuEnv/zuenvsize.h"
#include "zuLog/zulog.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockcrtguard.cpp");

ZUBOOL fCrtGuardAny;

namespace
{

/* The settings, fixed at start-up (zuCrtGuardInit). */
ZUSIZE   cGuardSample;                         /* 1 in this many; 0: off */
uint64_t uGuardSeed;
ZUBOOL   fGuardSizes;
ZUSIZE   cbGuardLo, cbGuardHi;
char     szGuardModules[ZUENV_CCHNAMELIST];     /* the patterns; "" : off */
ZUBOOL   fGuardFirst;

/* ---- The generator -------------------------------------------------------- */

__thread uint64_t tlsuGuardRandom __attribute__((tls_model("initial-exec")));
__thread ZUBOOL   tlsfGuardSeeded __attribute__((tls_model("initial-exec")));

constexpr uint64_t uGolden = 0x9E3779B97F4A7C15ull;

uint64_t Mix(uint64_t u)
{
    u = (u ^ (u >> 30)) * 0xBF58476D1CE4E5B9ull;
    u = (u ^ (u >> 27)) * 0x94D049BB133111EBull;
    return u ^ (u >> 31);
}

/* TRUE for one draw in cGuardSample. */
ZUBOOL SampleDraw(void)
{
    if (!tlsfGuardSeeded)
    {
        tlsuGuardRandom = Mix(uGuardSeed + uGolden * (zuOsThreadId() - zuOsProcessId()));
        tlsfGuardSeeded = TRUE;
    }
    uint64_t u = Mix(tlsuGuardRandom += uGolden);
    return ((u >> 32) * cGuardSample) >> 32 == 0;
}

/* ---- Module patterns -------------------------------------------------------- */

} /* namespace */

ZUBOOL zuCrtGlobMatch(const char *pch, const char *pchEnd, const char *pszName)
{
    const char *pchStar = NULL, *pszAfterStar = NULL;
    while (*pszName)
    {
        if (pch < pchEnd && *pch == '*')
        {
            pchStar = pch++;
            pszAfterStar = pszName;
        }
        else if (pch < pchEnd && (*pch == '?' || *pch == *pszName))
            pch++, pszName++;
        else if (pchStar)
        {
            pch = pchStar + 1;
            pszName = ++pszAfterStar;
        }
        else
            return FALSE;
    }
    while (pch < pchEnd && *pch == '*')
        pch++;
    return pch == pchEnd;
}

namespace
{

/* TRUE when the module holding pvSite, whose caller text is pszCaller,
 * matches one of the patterns.  The module cache names it in full; should
 * it not hold the module (a list too long for it), the caller text's name
 * stands, which may be cut. */
ZUBOOL ModuleChosen(const void *pvSite, const char *pszCaller)
{
    char      szModule[256];
    ZUSIZE    iObject;
    uintptr_t uOffset;
    if (!zuOsModuleFromAddressNoWait(pvSite, szModule, sizeof(szModule), &iObject, &uOffset))
    {
        /* "RetEIP=<address> <module> 0x<object>:<offset>" */
        const char *pch = pszCaller;
        while (*pch && *pch != ' ')
            pch++;
        ZUSIZE cch = 0;
        for (pch += *pch == ' '; pch[cch] && pch[cch] != ' ' && cch < sizeof(szModule) - 1; cch++)
            szModule[cch] = pch[cch];
        szModule[cch] = '\0';
        if (!cch)
            return FALSE;
    }
    for (const char *pch = szGuardModules; *pch;)
    {
        const char *pchEnd = pch;
        while (*pchEnd && *pchEnd != ',')
            pchEnd++;
        if (zuCrtGlobMatch(pch, pchEnd, szModule))
            return TRUE;
        pch = *pchEnd ? pchEnd + 1 : pchEnd;
    }
    return FALSE;
}

/* ---- Call sites ----------------------------------------------------------------- */

enum
{
    enmSiteUnknown  = 0,                /* the module is not looked at yet */
    enmSiteOther    = 1,                /* the module is none of QUILLOCK_GUARD_MODULES */
    enmSiteModule   = 2                 /* it is one of them */
};

struct GuardSite
{
    const void *pvSite;                 /* NULL: empty */
    uint32_t    enmModule;              /* enmSite... */
};

GuardSite aGuardSites[ZUCRT_CGUARDSITES];

/* The return address the caller text names, or NULL; read from the
 * thread's hint when the text is the one it is for. */
const void *SiteOf(const char *pszCaller)
{
    static const char szPrefix[] = "RetEIP=0x";
    if (!pszCaller)
        return NULL;
    if (uintptr_t uSite = QuillockHintedSite(pszCaller))
        return (const void *)uSite;
    for (size_t i = 0; i < sizeof(szPrefix) - 1; i++)     /* stops at the text's end */
        if (pszCaller[i] != szPrefix[i])
            return NULL;
    uintptr_t u = 0;
    for (const char *pch = pszCaller + sizeof(szPrefix) - 1; *pch && *pch != ' '; pch++)
    {
        char chLower = (char)(*pch | 0x20);
        if (*pch >= '0' && *pch <= '9')
            u = u * 16 + (uintptr_t)(*pch - '0');
        else if (chLower >= 'a' && chLower <= 'f')
            u = u * 16 + (uintptr_t)(chLower - 'a' + 10);
        else
            return NULL;
    }
    return (const void *)u;
}

/* The entry of pvSite, taken when it had none (*pfFirst: by this call);
 * NULL when the site's probes find neither. */
GuardSite *SiteEntry(const void *pvSite, ZUBOOL *pfFirst)
{
    *pfFirst = FALSE;
    uint64_t u = (uint64_t)(uintptr_t)pvSite * uGolden;
    size_t   i = (size_t)(u >> 40);
    for (unsigned iProbe = 0; iProbe < ZUCRT_CGUARDPROBES; iProbe++, i++)
    {
        GuardSite  *pSite = &aGuardSites[i % ZUCRT_CGUARDSITES];
        const void *pvSeen = __atomic_load_n(&pSite->pvSite, __ATOMIC_ACQUIRE);
        if (!pvSeen)
        {
            if (__atomic_compare_exchange_n(&pSite->pvSite, &pvSeen, pvSite, FALSE, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE))
            {
                *pfFirst = TRUE;
                return pSite;
            }
        }
        if (pvSeen == pvSite)
            return pSite;
    }
    return NULL;
}

/* TRUE when the site's module is chosen, asked once per entry. */
ZUBOOL SiteModuleChosen(GuardSite *pSite, const void *pvSite, const char *pszCaller)
{
    uint32_t enmModule = pSite ? __atomic_load_n(&pSite->enmModule, __ATOMIC_RELAXED) : (uint32_t)enmSiteUnknown;
    if (enmModule == enmSiteUnknown)
    {
        enmModule = ModuleChosen(pvSite, pszCaller) ? enmSiteModule : enmSiteOther;
        if (pSite)
            __atomic_store_n(&pSite->enmModule, enmModule, __ATOMIC_RELAXED);
    }
    return enmModule == enmSiteModule;
}

/* Says that the text of the setting enmId is not what it must be, and that
 * it is ignored. */
void NoteIgnored(ZUSETTINGID enmId, const char *pszValue, const char *pszWhat)
{
    char   szText[ZUENV_CCHNAMELIST + 256];
    ZUSIZE cch = zuStrNFormat(szText, sizeof(szText), "Quillock: %s=%s is no %s: the setting is ignored.\r\n",
                              zuSettingName(enmId), pszValue, pszWhat);
    zuLog(hzuLogMod, szFileId, __LINE__, "zuCrtGuardInit", ZULOG_TYPE_QUILLOCK, "%s", szText);
    zuOsWrite(2, szText, cch);
}

} /* namespace */

void zuCrtGuardInit(void)
{
    cGuardSample = cCfgGuardSample;
    uGuardSeed   = zuEnvIsSet(zuSettingName(enmSetGuardSeed)) ? uCfgGuardSeed
                                                                : __builtin_ia32_rdtsc() ^ zuOsProcessId();
    fGuardFirst  = fCfgGuardFirst;

    const char *pszSizes = zuEnvGet(zuSettingName(enmSetGuardSizes));
    fGuardSizes = pszSizes && zuEnvParseSizeRange(pszSizes, &cbGuardLo, &cbGuardHi);
    if (pszSizes && !fGuardSizes)
        NoteIgnored(enmSetGuardSizes, pszSizes, "range of sizes LO-HI (two sizes, LO at most HI)");

    const char *pszModules = zuEnvGet(zuSettingName(enmSetGuardModules));
    szGuardModules[0] = '\0';
    if (pszModules && zuEnvIsNameList(pszModules))
        zuStrNCpy(szGuardModules, pszModules, sizeof(szGuardModules) - 1);
    else if (pszModules)
        NoteIgnored(enmSetGuardModules, pszModules, "list of module names separated by commas, none empty");

    /* In guarded mode every block the heap can guard is guarded already. */
    fCrtGuardAny = uCfgMode == enmModeLight && (cGuardSample || fGuardSizes || szGuardModules[0] || fGuardFirst);
}

uint8_t zuCrtGuardChoose(const char *pszCaller, ZUSIZE cb)
{
    ZUBOOL fGuard = cGuardSample && SampleDraw();
    fGuard |= fGuardSizes && cb >= cbGuardLo && cb <= cbGuardHi;
    const void *pvSite = fGuardFirst || szGuardModules[0] ? SiteOf(pszCaller) : NULL;
    if (pvSite)
    {
        /* The site is entered whatever chose the block: its first block is
         * this one. */
        ZUBOOL     fFirst;
        GuardSite *pSite = SiteEntry(pvSite, &fFirst);
        fGuard |= fGuardFirst && fFirst;
        fGuard = fGuard || (szGuardModules[0] && SiteModuleChosen(pSite, pvSite, pszCaller));
    }
    return fGuard ? enmPlaceGuarded : enmPlaceHeap;
}
