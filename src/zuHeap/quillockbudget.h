/*
 * quillockbudget.h - when new small blocks go to the fallback placement
 * (quillockfallback.h) instead of pages of their own: the mapping budget
 * and the guarded-memory budget (quillockbudget.cpp).
 *
 * Mappings.  With access protection every block in use costs the kernel two
 * memory mappings (its committed pages, and the reserved pages after them
 * that become a mapping of their own), and Linux caps a process's mappings
 * (vm.max_map_count); guard regions cost none.  The heaps keep a
 * process-wide estimate of the mappings their layout costs.
 *
 * Guarded memory.  The pages (cbBlock, fences included) that the page
 * blocks of heaps with fGuardBudget (the C-library front end's) hold in use
 * and in the quarantine, counted process-wide as blocks come and go, are
 * held to QUILLOCK_MAX_GUARDED bytes (0: no budget).
 *
 * Past either budget, new small blocks are packed; each switch, on and off,
 * is logged once and written as one line on the standard error handle.  A
 * switch ends only when the demand falls below three quarters of the mark
 * it began at, the packed blocks in use counted as the guarded blocks they
 * stand for (two mappings, or the pages of a guarded block of up to a page):
 * packing a program's blocks lowers what the guarded ones cost, never its
 * demand, so that a program whose blocks stay near a limit sees one switch,
 * not one at every turnover of its blocks.
 */
#ifndef ZUHEAP_QUILLOCKBUDGET_H
#define ZUHEAP_QUILLOCKBUDGET_H

#include "quillock.h"

/* TRUE when the heap's blocks cost memory mappings of their own (its pages
 * are kept from access by protection, not by guard regions). */
static inline ZUBOOL QuillockBlocksCostMaps(PQUILLOCK pHeap)
{
    return !zuOsMemGuardRegions((pHeap->fBigAllocFlags & ZUHEAP_BAF_SHARED) != 0);
}
/* Adds iDelta to the estimate of the mappings the heaps' layout costs. */
void QuillockMapsAdd(int iDelta);
/* TRUE when a new block of cb bytes aligned to cbAlign of pHeap goes to the
 * fallback placement: the fallback is on, the block is small, and either
 * the heap's blocks cost mappings and the estimate (corrected by the
 * process's real count when it reaches the budget) leaves no room for a
 * guarded one, or the heap has fGuardBudget and the guarded memory is at
 * its budget.  fCommitFailed tells that a commit of it just failed: the
 * real count is read and the fallback taken when it is near the limit.
 * Thread-safe, allocates nothing. */
ZUBOOL QuillockFallbackWanted(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign, ZUBOOL fCommitFailed);

/* ---- Counters of the blocks; the caller holds the heap's lock ---------------- */

extern volatile ZUSIZE cQuillockGuardPages;     /* the cGuardPages of all heaps */
extern volatile ZUSIZE cQuillockPackedInUse;    /* the cPackedInUse of all heaps */

/* pIN, placed in pHeap, is in use now.  The packed blocks of a heap in
 * light mode stand for no guarded block: they are not counted. */
inline void QuillockBudgetPlaced(PQUILLOCK pHeap, const INFONODE *pIN)
{
    if (pIN->enmFlags & enmFallback)
    {
        if (pHeap->fLight)
            return;
        pHeap->cPackedInUse++;
        __atomic_add_fetch(&cQuillockPackedInUse, 1, __ATOMIC_RELAXED);
    }
    else if (pHeap->fGuardBudget)
    {
        pHeap->cGuardPages += pIN->cbBlock / ZUPAGESIZE;
        __atomic_add_fetch(&cQuillockGuardPages, pIN->cbBlock / ZUPAGESIZE, __ATOMIC_RELAXED);
    }
}

/* pIN, in use, goes to the quarantine (a page block keeps its pages). */
inline void QuillockBudgetFreed(PQUILLOCK pHeap, const INFONODE *pIN)
{
    if ((pIN->enmFlags & enmFallback) && !pHeap->fLight)
    {
        pHeap->cPackedInUse--;
        __atomic_sub_fetch(&cQuillockPackedInUse, 1, __ATOMIC_RELAXED);
    }
}

/* pIN leaves the quarantine. */
inline void QuillockBudgetReleased(PQUILLOCK pHeap, const INFONODE *pIN)
{
    if (!(pIN->enmFlags & enmFallback) && pHeap->fGuardBudget)
    {
        pHeap->cGuardPages -= pIN->cbBlock / ZUPAGESIZE;
        __atomic_sub_fetch(&cQuillockGuardPages, pIN->cbBlock / ZUPAGESIZE, __ATOMIC_RELAXED);
    }
}

/* pHeap is being destroyed with whatever it holds. */
void QuillockBudgetHeapGone(PQUILLOCK pHeap);

#endif /* ZUHEAP_QUILLOCKBUDGET_H */
