/*
 * quillockcrtstart.cpp - the C-library front end's start-up, the walk to
 * its callers, fork handling and the report of the kernel's mapping limit.
 *
 * Start-up.  The first call of any entry point starts the front end, which
 * may happen in the dynamic loader or in another library's constructor
 * before any constructor of this library has run.  One thread does it;
 * threads that come meanwhile wait on the state word.  Nothing on the way
 * allocates: the log file is opened with system calls, the settings are
 * read from the environment in place, the heap lives in page blocks.
 *
 * Callers.  The preload library binds malloc and operator new to the entry
 * points by tail calls, so an entry point's return address is normally the
 * program's.  When it lies in the preload library after all, or in the C++
 * runtime (whose own code allocates through operator new), the walk goes
 * up the frame pointers: each frame must lie in the thread's stack above
 * the last one, and each return address must follow a call instruction in
 * a loaded module.  Where the frames end first, the last address found
 * stands.
 *
 * Fork.  The prepare handler takes every heap's lock (in ascending address
 * order, as the misuse diagnosis does) and then the registry for writing,
 * through the heap core's fork protection (zuHeap/quillocksvc.h), then the
 * log facility's locks (a thread may log or show a message outside any
 * heap's lock), then the page blocks' record lock; the parent gives them
 * back, the child makes the heap locks and the log's new (it is another
 * process and another thread) and gives the others back.  Heaps shared
 * with forked children keep their lock, which both processes share.
 * Before all these it takes the gate of the module lookups
 * (zuCrtModuleGate) for writing: the C library's fork leaves the loader's
 * lock of its module list as it finds it, so a fork while another thread
 * looks an address up would leave the child a lock that nobody gives back.
 * The gate is held for reading around the lookups of the caller text
 * that take the loader's lock, outside every heap lock; a text kept under
 * its module's identity is found without it (the loader's lookup by
 * address takes no lock).
 *
 * Other libraries' fork handlers may allocate.  Prepare handlers run in the
 * reverse order of their registration and the others in order, so one
 * registered before ours (by a constructor that ran first) has its prepare
 * handler run while ours holds every lock, and its parent or child handler
 * before ours gives them back.  The forking thread's own calls of the front
 * end in that window give the locks back for the call (as the parent's or,
 * in the child, as the child's handler would) and take them again, as the
 * prepare handler does, before they return: the fork itself still finds
 * them held, and the call works as any other.  In the child the thread
 * has another id once the process's ids were read again; any call there
 * is the forking thread's.
 */
#include "zuinternal.h"
#include "zubaseinit.h"
#include "frontends/quillockcrtwrappers.h"
#include "zuHeap/quillock.h"
#include "zuHeap/quillockcfg.h"
#include "zuHeap/quillocksvc.h"
#include "zuHeap/quillockreports.h"
#include "zuBig/zubigalloc.h"
#include "zuLog/zulog.h"
#include "zuMisc/zumisc.h"
#include "zuStack/zustack.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockcrtstart.cpp");

ZUWRAPFRONTEND  CRT = { {}, 0, NULL, szFileId };
ZUSIZE          cbCrtAlignment = 16;
ZUBOOL          fCrtLogFile;
volatile ZUSIZE uCrtState;

namespace
{

uint32_t        uCrtStarterTid;
/* Base name of the preload library's module, once it has introduced itself. */
char            szCrtPreload[ZUWRAP_CBMODNAME];
/* Set once szCrtPreload holds the name: from then on what IsPassThrough
 * finds of an address holds as long as the module list's generation. */
uint32_t        fCrtPreloadKnown;
uint32_t        fCrtForkHandlers;
volatile ZUSIZE fCrtMapLimitReported;
volatile ZUSIZE fCrtFenceReported;

constexpr int    cFramesMax     = 16;
/* A failure this close to the mapping limit is put down to it. */
constexpr ZUSIZE cMapsNearLimit = 16;

ZUSHRSEM         zuCrtModuleGate;                  /* see "Fork" above */
ZUBOOL           fCrtModuleGate;                   /* the gate was made */
ZUBOOL           fCrtForkGate;                     /* the gate is held across the fork */
uint32_t         uCrtForkTid, uCrtForkPid;         /* the forking thread, in the parent */

/* ---- Callers ---------------------------------------------------------------- */

/* TRUE when the return address pv is one to look past: in the preload
 * library or in the C++ runtime.  *puOffset gets pv's offset in its
 * segment (0 when it lies in no module). */
ZUBOOL IsPassThrough(const void *pv, uintptr_t *puOffset)
{
    char   szModule[ZUWRAP_CBMODNAME];
    ZUSIZE iObject;
    *puOffset = 0;
    if (!zuOsModuleFromAddress(pv, szModule, sizeof(szModule), &iObject, puOffset))
        return FALSE;
    return (szCrtPreload[0] && zuStrCmp(szModule, szCrtPreload) == 0)
        || zuStrNCmp(szModule, "libstdc++", 9) == 0;
}

/* What IsPassThrough found of the return addresses seen, once the preload
 * library has introduced itself, in a direct-mapped table: an entry holds
 * the address and a check word, the identity of the address's module
 * (zuOsModuleIdentity, lock-free) folded with the address, whose low bits
 * say whether it is one to look past and whether its offset is 7 or more
 * (all FollowsCall needs of it).  A reader takes the entry only when both
 * words match what it computes, so an entry torn by a racing writer, or
 * one of a module unloaded since (whose successor at the same place has
 * another identity), is a miss, and the lookup is made anew.  Addresses in
 * no module are not kept. */
constexpr size_t cPassCache     = 256;
constexpr int    cPassCacheBits = 8;
static_assert(cPassCache == (size_t)1 << cPassCacheBits, "the table's size is a power of two");
constexpr uintptr_t fPassLookPast = 1, fPassOffsetOk = 2, fPassFlags = 3;

struct PassCacheEntry
{
    const void *pv;
    uintptr_t   uCheck;
};

PassCacheEntry aPassCache[cPassCache];

/* The check word of pv in a module of identity uToken, flags clear. */
uintptr_t PassCheck(const void *pv, uint64_t uToken)
{
    uint64_t u = (uToken ^ (uint64_t)(uintptr_t)pv) * 0xBF58476D1CE4E5B9ull;
    return (uintptr_t)(u ^ (u >> 32)) & ~fPassFlags;
}

/* IsPassThrough of pv, from the table where it holds pv, else looked up
 * (and kept when fKnown: the preload library's name is known). */
ZUBOOL IsPassThroughKept(const void *pv, uintptr_t *puOffset, ZUBOOL fKnown)
{
    uint64_t        uToken = fKnown ? zuOsModuleIdentity(pv) : 0;
    if (!uToken)
        return IsPassThrough(pv, puOffset);
    uint64_t        uHash  = (uint64_t)(uintptr_t)pv * 0x9E3779B97F4A7C15ull;
    PassCacheEntry *pEntry = &aPassCache[(size_t)(uHash >> (64 - cPassCacheBits))];
    uintptr_t       uCheck = PassCheck(pv, uToken);
    uintptr_t       uSeen  = __atomic_load_n(&pEntry->uCheck, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&pEntry->pv, __ATOMIC_ACQUIRE) == pv && (uSeen & ~fPassFlags) == uCheck
        && __atomic_load_n(&pEntry->uCheck, __ATOMIC_RELAXED) == uSeen)
    {
        *puOffset = uSeen & fPassOffsetOk ? 7 : 0;
        return !!(uSeen & fPassLookPast);
    }
    ZUBOOL fPast = IsPassThrough(pv, puOffset);
    __atomic_store_n(&pEntry->uCheck, (uintptr_t)0, __ATOMIC_RELAXED);
    __atomic_store_n(&pEntry->pv, pv, __ATOMIC_RELEASE);
    __atomic_store_n(&pEntry->uCheck, uCheck | (fPast ? fPassLookPast : 0) | (*puOffset >= 7 ? fPassOffsetOk : 0),
                     __ATOMIC_RELEASE);
    return fPast;
}

/* TRUE when the code before pv, at least uOffset bytes into its segment,
 * ends with a call instruction: direct (E8 rel32) or indirect (FF /2 with
 * a register, or memory through up to a 32-bit displacement). */
ZUBOOL FollowsCall(const void *pv, uintptr_t uOffset)
{
    if (uOffset < 7)
        return FALSE;
    const uint8_t *pb = (const uint8_t *)pv;
    if (pb[-5] == 0xE8)
        return TRUE;
    static const int aiBack[] = { 2, 3, 6, 7 };
    for (int iBack : aiBack)
        if (pb[-iBack] == 0xFF && (pb[-iBack + 1] & 0x38) == 0x10)
            return TRUE;
    return FALSE;
}

/* The caller to name for the entry point's frame pFrame, whose return
 * address pvRet is one to look past. */
const void *CallerPast(void *const *pFrame, const void *pvRet, ZUBOOL fKnown)
{
    uintptr_t uOffset;
    uintptr_t uLow, uHigh;
    if (!zuOsStackBounds(&uLow, &uHigh) || (uintptr_t)pFrame < uLow || (uintptr_t)pFrame >= uHigh)
        return pvRet;
    for (int i = 0; i < cFramesMax; i++)
    {
        void *const *pNext = (void *const *)pFrame[0];
        uintptr_t    uNext = (uintptr_t)pNext;
        if (uNext <= (uintptr_t)pFrame || uNext % sizeof(void *) || uNext + 2 * sizeof(void *) > uHigh)
            break;
        const void *pvNext = pNext[1];
        ZUBOOL      fPassThrough = IsPassThroughKept(pvNext, &uOffset, fKnown);
        if (!FollowsCall(pvNext, uOffset))
            break;
        pFrame = pNext;
        pvRet = pvNext;
        if (!fPassThrough)
            break;
    }
    return pvRet;
}

/* ---- Fork ------------------------------------------------------------------- */

void ForkPrepare(void)
{
    fCrtForkGate = fCrtModuleGate && zuSemSharedLockWrite(&zuCrtModuleGate) == ZUSEM_NO_ERROR;
    QuillockForkPrepare();
    zulogForkPrepare();
    zuBigForkLock();
    uCrtForkTid = zuOsThreadId();
    uCrtForkPid = zuOsProcessId();
    __atomic_store_n(&fCrtForkHeld, 1u, __ATOMIC_RELEASE);
}

void ForkParent(void)
{
    __atomic_store_n(&fCrtForkHeld, 0u, __ATOMIC_RELAXED);
    zuBigForkUnlock();
    zulogForkParent();
    QuillockForkParent();
    if (fCrtForkGate)
        zuSemSharedUnLock(&zuCrtModuleGate);
}

void ForkChild(void)
{
    __atomic_store_n(&fCrtForkHeld, 0u, __ATOMIC_RELAXED);
    zuOsSignalForkChild();
    ZuStackForkChild();
    zuBigForkUnlock();
    zulogForkChild();
    QuillockForkChild();
    if (fCrtForkGate)
        zuSemSharedUnLock(&zuCrtModuleGate);
}

/* TRUE in the process that forked, FALSE in the child; as the process's
 * id reads now, which the child's own handler of the ids may not have
 * changed yet: the locks are then given back as the parent's, by the ids
 * they were taken with. */
ZUBOOL InForkingProcess(void)
{
    return zuOsProcessId() == uCrtForkPid;
}

/* ---- Faults ------------------------------------------------------------------ */

/* The fault handler's call: the diagnosis with the faulting code's stack. */
ZUBOOL CrtFault(void *pvAccess, uint8_t enmAccess, void *pvIP, void *pvContext)
{
    return QuillockExceptionEx(pvAccess, (ENMACCESS)enmAccess, pvIP, pvContext);
}

/* ---- Heaps of threads ------------------------------------------------------- */

PQUILLOCK volatile apCrtThreadHeaps[ZUCRT_CTHREADHEAPS];

/* A new heap of the front end: checked in slices, in the guarded-memory
 * budget, with the front end's report hooks, packed in light mode. */
void SetUpHeap(PQUILLOCK pHeap, const char *pszFunction)
{
    QuillockSetSlicedCheck(pHeap, szFileId, __LINE__, pszFunction);
    QuillockSetGuardBudget(pHeap, szFileId, __LINE__, pszFunction);
    QuillockSetReportHooks(pHeap, &zuCrtReportHooks, szFileId, __LINE__, pszFunction);
    if (uCfgMode == enmModeLight)
        QuillockSetLight(pHeap, szFileId, __LINE__, pszFunction);
}

/* The calling thread's slot among the thread heaps (by thread number). */
inline uint32_t ThreadHeapIndex(void)
{
    return (zuOsThreadId() - zuOsProcessId()) % ZUCRT_CTHREADHEAPS;
}

/* Makes the heap of slot i (set up as the default heap's), or takes the
 * one a racing thread made first;
 * a slot whose heap cannot be made gets the default heap, so that its
 * threads do not try again at every allocation. */
PQUILLOCK MakeThreadHeap(uint32_t i)
{
    PQUILLOCK pHeap = QuillockCreate(0, 0, 0, szFileId, __LINE__, "zuCrtThreadHeap");
    if (pHeap)
        SetUpHeap(pHeap, "zuCrtThreadHeap");
    PQUILLOCK pNone = NULL;
    if (!__atomic_compare_exchange_n(&apCrtThreadHeaps[i], &pNone, pHeap ? pHeap : CRT.pDefaultHeap, FALSE,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    {
        if (pHeap)
            QuillockDestroy(pHeap, TRUE, szFileId, __LINE__, "zuCrtThreadHeap");
        return pNone;
    }
    if (!pHeap)
        return CRT.pDefaultHeap;
    zuWrapAddHeap(&CRT, pHeap);
    return pHeap;
}

} /* namespace */

ZUBOOL zuCrtIsOwnHeap(PQUILLOCK pHeap)
{
    uint32_t i = ThreadHeapIndex();
    return pHeap && (pHeap == CRT.pDefaultHeap || pHeap == __atomic_load_n(&apCrtThreadHeaps[i], __ATOMIC_RELAXED));
}

PQUILLOCK zuCrtThreadHeap(void)
{
    uint32_t i = ThreadHeapIndex();
    if (!i || !CRT.pDefaultHeap)
        return CRT.pDefaultHeap;
    PQUILLOCK pHeap = __atomic_load_n(&apCrtThreadHeaps[i], __ATOMIC_ACQUIRE);
    return pHeap ? pHeap : MakeThreadHeap(i);
}

volatile uint32_t fCrtForkHeld;

ZUBOOL zuCrtForkPassSlow(void)
{
    if (!__atomic_load_n(&fCrtForkHeld, __ATOMIC_ACQUIRE))
        return FALSE;
    if (!InForkingProcess())
        ForkChild();
    else if (zuOsThreadId() == uCrtForkTid)
        ForkParent();
    else
        return FALSE;                   /* another thread waits as for any fork */
    return TRUE;
}

void zuCrtForkRetake(void)
{
    ForkPrepare();
}

ZUBOOL zuCrtStartSlow(void)
{
    if (zuAtomicSetEqual(&uCrtState, enmCrtStarting, enmCrtUnstarted))
    {
        zuStartCheckAddressSpace();                 /* before anything that can assert */
        __atomic_store_n(&uCrtStarterTid, zuOsThreadId(), __ATOMIC_RELAXED);
        fCrtModuleGate = zuSemSharedCreate(&zuCrtModuleGate, FALSE) == ZUSEM_NO_ERROR;
        fCrtLogFile = zuLogInit() == 0;
        zuLogGiveBackFile();            /* held again at the first report */
        zuCrtSuppressionsLoad();
        if (zuWrapInitDefaultHeap(&CRT, __builtin_return_address(0), "zuCrtStart") == 0)
            SetUpHeap(CRT.pDefaultHeap, "zuCrtStart");
        if (fReadEnvVars)
        {
            QuillockCfgCheck();
            zuCrtGuardInit();
        }
        cbCrtAlignment = cbCfgAlignment ? cbCfgAlignment : cbCrtAlignment;
        ZuStackInit(cCfgStackDepth, cbCfgStackDepotMax);
        if (!fCfgNoFaultHandler)
            zuOsFaultHandlerInstall(CrtFault);
        zuAtomicSet(&uCrtState, enmCrtReady);
        zuOsWake(&uCrtState, INT32_MAX, FALSE);
        return TRUE;
    }
    if (__atomic_load_n(&uCrtState, __ATOMIC_ACQUIRE) == enmCrtStarting
        && __atomic_load_n(&uCrtStarterTid, __ATOMIC_RELAXED) == zuOsThreadId())
        return FALSE;
    while (__atomic_load_n(&uCrtState, __ATOMIC_ACQUIRE) == enmCrtStarting)
        zuOsWait(&uCrtState, enmCrtStarting, FALSE);
    return TRUE;
}

namespace
{

/* Tells the heap (and through it the guard choice, QuillockHintedSite)
 * that pszBuffer now holds the text of the return address pvSite. */
inline void HintSite(const char *pszBuffer, const void *pvSite)
{
    QuillockHintSite(pszBuffer, (uintptr_t)pvSite);
}

/* zuCrtCallerText past the text kept under the module's identity: the
 * caller named (past the addresses to look past), its text kept or made. */
__attribute__((noinline)) char *CallerTextMade(char *pszBuffer, void *const *pFrame, ZUBOOL fKnown)
{
    const void *pvRet = pFrame[1];
    ZUBOOL      fGate = fCrtModuleGate && zuSemSharedLockRead(&zuCrtModuleGate) == ZUSEM_NO_ERROR;
    uintptr_t   uOffset;
    ZUBOOL      fPast    = IsPassThroughKept(pvRet, &uOffset, fKnown);
    const void *pvCaller = fPast ? CallerPast(pFrame, pvRet, fKnown) : pvRet;
    uint64_t    uGeneration;
    /* A caller found past others is any call site's text: kept direct or
     * not, it is the same. */
    if (!fKnown || !zuWrapCallerTextKept(pszBuffer, pvCaller, !fPast, &uGeneration))
        zuWrapCallerTextMake(pszBuffer, pvCaller, fKnown ? uGeneration : 0, !fPast);
    if (fGate)
        zuSemSharedUnLock(&zuCrtModuleGate);
    HintSite(pszBuffer, pvCaller);
    return pszBuffer;
}

} /* namespace */

char *zuCrtCallerText(char *pszBuffer, void *const *pFrame)
{
    /* A return address seen since the preload library introduced itself is
     * known to be the program's (or not).  A text kept under its module's
     * identity is found without any lock, so without the gate. */
    ZUBOOL fKnown = __atomic_load_n(&fCrtPreloadKnown, __ATOMIC_ACQUIRE);
    if (fKnown && zuWrapCallerTextKeptNoLock(pszBuffer, pFrame[1], TRUE))
    {
        HintSite(pszBuffer, pFrame[1]);
        return pszBuffer;
    }
    return CallerTextMade(pszBuffer, pFrame, fKnown);
}

namespace
{

/* Says once, on the standard error handle and in the log, what is wrong. */
void NoteOnce(volatile ZUSIZE *pfReported, const char *pszText, ZUSIZE cch)
{
    if (!zuAtomicSetEqual(pfReported, TRUE, FALSE))
        return;
    zuLog(hzuLogMod, szFileId, __LINE__, szZubaseFunctionName, ZULOG_TYPE_QUILLOCK, "%s", pszText);
    zuOsWrite(2, pszText, cch);
}

} /* namespace */

void zuCrtNoteNoMemory(void)
{
    ZUBOOL fMapsTold  = __atomic_load_n(&fCrtMapLimitReported, __ATOMIC_RELAXED);
    ZUBOOL fFenceTold = cbCfgEFence <= ZUPAGESIZE || __atomic_load_n(&fCrtFenceReported, __ATOMIC_RELAXED);
    char   szText[QUILLOCK_CCH_NOMEMORY];
    ZUSIZE cch, cMaps, cLimit;
    if (fMapsTold && fFenceTold)
        return;
    if (zuOsMapCount(&cMaps, &cLimit) && cMaps + cMapsNearLimit >= cLimit)
    {
        if (fMapsTold)
            return;
        /* The count may pass the limit: the list it is read from holds a
         * line (the vsyscall page) that the kernel does not count. */
        cch = QuillockFormatNoMappings(szText, sizeof(szText), cMaps, cLimit, QuillockBlocksInUse());
        NoteOnce(&fCrtMapLimitReported, szText, cch);
    }
    else if (!fFenceTold)
    {
        cch = QuillockFormatNoFenceSpace(szText, sizeof(szText), cbCfgEFence);
        NoteOnce(&fCrtFenceReported, szText, cch);
    }
}

/* Called by the preload library's constructor (which runs before the
 * program's own constructors and main, outside any allocation): the front
 * end starts unless it has, learns the preload library's module from the
 * return address, and its fork handlers are registered. */
ZUWRAP_ENTRY void _crt_init(void)
{
    zuCrtStart();
    ZUSIZE    iObject;
    uintptr_t uOffset;
    if (!__atomic_load_n(&fCrtPreloadKnown, __ATOMIC_ACQUIRE)
        && zuOsModuleFromAddress(__builtin_return_address(0), szCrtPreload, sizeof(szCrtPreload), &iObject, &uOffset))
    {
        ZuStackSkipModuleOf(__builtin_return_address(0));
        __atomic_store_n(&fCrtPreloadKnown, 1u, __ATOMIC_RELEASE);
    }
    if (!__atomic_exchange_n(&fCrtForkHandlers, 1u, __ATOMIC_ACQ_REL))
        zuOsForkHandlers(ForkPrepare, ForkParent, ForkChild);
}
