/*
 * quillockbudget.cpp - the mapping budget and the guarded-memory budget:
 * when new small blocks go to the fallback placement.
 *
 * Mappings.  The estimate starts at the process's real number of mappings,
 * read when the first heap asks, and follows the heaps' own layout: two
 * mappings per committed block of a heap that keeps its pages from access
 * by protection (QuillockMapsAdd from the placement).  The limit is
 * "QUILLOCK_MAX_MAPPINGS", or the kernel's (vm.max_map_count).  An eighth
 * of it stays for the program and for the page blocks the heaps take in
 * any case (records, strings, regions, fallback chunks): when the estimate
 * reaches the rest (the high mark), the real count is read once (the kernel
 * merges neighbouring mappings, so the estimate errs high) and taken as the
 * new estimate; the fallback starts unless a sixteenth of the limit is left
 * below the mark.  It ends when the estimate and two mappings for every
 * packed block in use fall below three quarters of the mark.
 *
 * Guarded memory.  The pages of the heaps with fGuardBudget (counted by
 * the placement, quillockbudget.h) against "QUILLOCK_MAX_GUARDED": the
 * fallback starts when a small guarded block would not fit in it, and ends
 * when those pages and the pages a guarded block of up to a page holds for
 * every packed block in use fall below three quarters of it.
 *
 * Notes.  Each switch of either budget is logged; the first four are shown
 * on the standard error handle as well, and a fifth brings one line that
 * says the later ones are only logged, so that a program whose needs swing
 * across a limit again and again sees a few lines, never hundreds.
 */
#include "zuinternal.h"
#include "quillockbudget.h"
#include "quillockfallback.h"
#include "quillockreports.h"
#include "zuMisc/zumisc.h"

ZU_FILE_ID("quillockbudget.cpp");

volatile ZUSIZE cQuillockGuardPages;
volatile ZUSIZE cQuillockPackedInUse;

namespace
{

constexpr ZUSIZE cMapsMin = 64;                 /* the smallest limit taken */

enum { enmBudgetUnread = 0, enmBudgetReading = 1, enmBudgetRead = 2 };

volatile ZUSIZE  uBudgetState;
ZUSIZE           cMapsLimit;                    /* the limit the budget keeps to */
volatile ZUSIZE  cMapsEstimate;                 /* mappings of the process, as estimated */
volatile ZUSIZE  fFallbackOn;                   /* new small blocks go to the fallback */
volatile ZUSIZE  fRecounting;                   /* one thread reads the real count at a time */
volatile ZUSIZE  fGuardFallbackOn;              /* the same for the guarded-memory budget */
volatile ZUSIZE  cSwitches;                     /* switches of both budgets so far */

/* The switches whose notes are shown on the standard error handle too. */
constexpr ZUSIZE cSwitchesShown = 4;

/* Reads the limit and the real count once per process; TRUE when the
 * budget is known (FALSE: /proc cannot be read, the fallback never starts). */
ZUBOOL BudgetInit(void)
{
    if (__atomic_load_n(&uBudgetState, __ATOMIC_ACQUIRE) == enmBudgetRead)
        return cMapsLimit != 0;
    if (zuAtomicSetEqual(&uBudgetState, enmBudgetReading, enmBudgetUnread))
    {
        ZUSIZE cMaps = 0, cLimit = 0;
        if (zuOsMapCount(&cMaps, &cLimit))
        {
            if (cbCfgMaxMappings)
                cLimit = cbCfgMaxMappings;
            cMapsLimit = cLimit < cMapsMin ? cMapsMin : cLimit;
            cMapsEstimate = cMaps;
        }
        __atomic_store_n(&uBudgetState, enmBudgetRead, __ATOMIC_RELEASE);
        zuOsWake(&uBudgetState, INT32_MAX, FALSE);
    }
    else
        while (__atomic_load_n(&uBudgetState, __ATOMIC_ACQUIRE) == enmBudgetReading)
            zuOsWait(&uBudgetState, enmBudgetReading, FALSE);
    return cMapsLimit != 0;
}

ZUSIZE HighMark(void) { return cMapsLimit - cMapsLimit / 8; }
ZUSIZE LowMark(void)  { return HighMark() - HighMark() / 4; }

/* Three quarters of a limit: where a switch ends. */
uint64_t ThreeQuarters(uint64_t u) { return u - u / 4; }

/* Takes the process's real count as the estimate, unless another thread is
 * at it (then the estimate stands). */
void Recount(void)
{
    if (!zuAtomicSetEqual(&fRecounting, TRUE, FALSE))
        return;
    ZUSIZE cMaps, cLimit;
    if (zuOsMapCount(&cMaps, &cLimit))
        __atomic_store_n(&cMapsEstimate, cMaps, __ATOMIC_RELAXED);
    __atomic_store_n(&fRecounting, FALSE, __ATOMIC_RELEASE);
}

/* Counts a switch of either budget; TRUE when its note is shown as well as
 * logged: the first cSwitchesShown are, the next one brings the line that
 * says so, and later ones are only logged. */
ZUBOOL ShowSwitch(void)
{
    ZUSIZE i = __atomic_add_fetch(&cSwitches, 1, __ATOMIC_RELAXED);
    if (i == cSwitchesShown + 1)
        QuillockReportSwitchesLogged(szFileId, __LINE__, szZubaseFunctionName);
    return i <= cSwitchesShown;
}

/* Turns the fallback for mappings on or off; the thread that does it tells it. */
void Switch(ZUBOOL fOn)
{
    if (!zuAtomicSetEqual(&fFallbackOn, fOn, !fOn))
        return;
    QuillockReportFallbackSwitch(fOn, __atomic_load_n(&cMapsEstimate, __ATOMIC_RELAXED), cMapsLimit,
                                 QUILLOCK_CB_FB_USER_MAX, ShowSwitch(), szFileId, __LINE__, szZubaseFunctionName);
}

/* The mapping budget's part of QuillockFallbackWanted for a small block of
 * a heap whose blocks cost mappings. */
__attribute__((noinline)) ZUBOOL MapsWanted(ZUBOOL fCommitFailed)
{
    if (!BudgetInit())
        return FALSE;
    if (fCommitFailed)
    {
        Recount();
        if (__atomic_load_n(&cMapsEstimate, __ATOMIC_RELAXED) + cMapsLimit / 16 < HighMark())
            return FALSE;                       /* not for want of mappings */
        Switch(TRUE);
        return TRUE;
    }

    ZUSIZE cMaps = __atomic_load_n(&cMapsEstimate, __ATOMIC_RELAXED);
    if (__atomic_load_n(&fFallbackOn, __ATOMIC_RELAXED))
    {
        uint64_t cDemand = (uint64_t)cMaps + 2 + 2 * (uint64_t)__atomic_load_n(&cQuillockPackedInUse, __ATOMIC_RELAXED);
        if (cDemand > LowMark())
            return TRUE;
        Switch(FALSE);
        return FALSE;
    }
    if (cMaps + 2 <= HighMark())
        return FALSE;
    Recount();
    if (__atomic_load_n(&cMapsEstimate, __ATOMIC_RELAXED) + 2 + cMapsLimit / 16 <= HighMark())
        return FALSE;
    Switch(TRUE);
    return TRUE;
}

/* KB for a count of pages, at most the largest ZUSIZE. */
ZUSIZE PagesToKB(uint64_t cPages)
{
    uint64_t cKB = cPages * (ZUPAGESIZE / 1024);
    return cKB > UINT32_MAX ? UINT32_MAX : (ZUSIZE)cKB;
}

/* GuardWanted past its quick answer: the budget is near, or the fallback
 * for it is on. */
__attribute__((noinline)) ZUBOOL GuardDecide(ZUSIZE cPages, ZUSIZE cLimit, ZUSIZE cPerBlock)
{
    if (__atomic_load_n(&fGuardFallbackOn, __ATOMIC_RELAXED))
    {
        uint64_t cDemand = (uint64_t)cPages + cPerBlock
                         + (uint64_t)cPerBlock * __atomic_load_n(&cQuillockPackedInUse, __ATOMIC_RELAXED);
        if (cDemand > ThreeQuarters(cLimit))
            return TRUE;
        if (zuAtomicSetEqual(&fGuardFallbackOn, FALSE, TRUE))
            QuillockReportGuardSwitch(FALSE, PagesToKB(cDemand), PagesToKB(cLimit), QUILLOCK_CB_FB_USER_MAX,
                                      ShowSwitch(), szFileId, __LINE__, szZubaseFunctionName);
        return FALSE;
    }
    if ((uint64_t)cPages + cPerBlock <= cLimit)
        return FALSE;
    if (zuAtomicSetEqual(&fGuardFallbackOn, TRUE, FALSE))
        QuillockReportGuardSwitch(TRUE, PagesToKB(cPages), PagesToKB(cLimit), QUILLOCK_CB_FB_USER_MAX,
                                  ShowSwitch(), szFileId, __LINE__, szZubaseFunctionName);
    return TRUE;
}

/* The guarded-memory budget's part of QuillockFallbackWanted for a small
 * block of a heap with fGuardBudget; the pages a guarded block of up to a
 * page holds stand for the new block. */
inline ZUBOOL GuardWanted(void)
{
    ZUSIZE cLimit    = cbCfgMaxGuarded / ZUPAGESIZE;
    ZUSIZE cPages    = __atomic_load_n(&cQuillockGuardPages, __ATOMIC_RELAXED);
    ZUSIZE cPerBlock = 1 + cbCfgEFence / ZUPAGESIZE;
    if (!cLimit || ((uint64_t)cPages + cPerBlock <= cLimit && !__atomic_load_n(&fGuardFallbackOn, __ATOMIC_RELAXED)))
        return FALSE;
    return GuardDecide(cPages, cLimit, cPerBlock);
}

} /* namespace */

void QuillockMapsAdd(int iDelta)
{
    __atomic_add_fetch(&cMapsEstimate, (ZUSIZE)iDelta, __ATOMIC_RELAXED);
}

ZUBOOL QuillockFallbackWanted(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign, ZUBOOL fCommitFailed)
{
    if (!fCfgFallback || cb > QUILLOCK_CB_FB_USER_MAX || cbAlign > QUILLOCK_CB_FB_FENCE)
        return FALSE;
    /* Both budgets are asked, so that each switch ends when its demand falls. */
    ZUBOOL fMaps  = QuillockBlocksCostMaps(pHeap) && MapsWanted(fCommitFailed);
    ZUBOOL fGuard = !fCommitFailed && pHeap->fGuardBudget && GuardWanted();
    return fMaps || fGuard;
}

void QuillockBudgetHeapGone(PQUILLOCK pHeap)
{
    __atomic_sub_fetch(&cQuillockGuardPages, pHeap->cGuardPages, __ATOMIC_RELAXED);
    __atomic_sub_fetch(&cQuillockPackedInUse, pHeap->cPackedInUse, __ATOMIC_RELAXED);
    pHeap->cGuardPages = pHeap->cPackedInUse = 0;
}

ZUBOOL QuillockSetGuardBudget(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!QuillockIsValidAnchor(pHeap, FALSE, "QuillockSetGuardBudget", pszFile, iLine, pszFunction))
        return FALSE;
    /* Blocks placed before would leave uncounted pages. */
    ZUBOOL fEmpty = !pHeap->pUsed && !pHeap->pINLooseNew && !pHeap->pFree;
    if (fEmpty)
        pHeap->fGuardBudget = TRUE;
    zuSemMutexUnLock(&pHeap->Lock);
    return fEmpty;
}
