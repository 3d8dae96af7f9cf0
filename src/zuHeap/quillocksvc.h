/*
 * quillocksvc.h - the heap-wide services of the debug heap core for its
 * front ends: fork protection of all heaps, the count of blocks in use, the
 * leak scan, the totals of a heap and the sliced periodic check.  A front end reaches the registry of
 * heaps and a heap's trees only through these (and the exported
 * operations); each says what it locks.
 */
#ifndef ZUHEAP_QUILLOCKSVC_H
#define ZUHEAP_QUILLOCKSVC_H

#include "quillock.h"

/* ---- Fork protection (quillockanchor.cpp) --------------------------------------
 * For a front end's fork handlers, which call them in this order among their
 * other locks: the heaps' locks come before the registry, the registry before
 * every lock of the log facility and the page blocks.  Heaps shared with
 * forked children (ZUHEAP_BAF_SHARED) keep their lock, which both processes
 * share.  All three run on the forking thread only, with the C library's
 * fork between prepare and the others; they allocate nothing. */

/* Takes the lock of every private heap in ascending address order (at most
 * QUILLOCK_CFORK_HEAPS; any beyond go unlocked), then the registry for
 * writing, again until no heap came meanwhile; takes nothing before the
 * first heap's creation or when the registry cannot be held. */
void QuillockForkPrepare(void);
/* In the parent: gives back what QuillockForkPrepare took. */
void QuillockForkParent(void);
/* In the child: gives the registry back and makes the heap locks the
 * prepare took new (their owner is the parent's thread). */
void QuillockForkChild(void);

#define QUILLOCK_CFORK_HEAPS        1024u

/* ---- Registry queries (quillockanchor.cpp) --------------------------------------- */

/* The blocks in use in all heaps, for a report: holds the registry for
 * reading, reads the heaps' counters without their locks. */
ZUSIZE QuillockBlocksInUse(void);
/* TRUE while no heap has placed a block yet: holds the registry for
 * reading, reads the heaps' counters without their locks; FALSE when the
 * registry cannot be held. */
ZUBOOL QuillockNoBlockYet(void);

/* ---- Leak scan and totals (quillockleaks.cpp) ------------------------------------- */

/* The heaps a leak scan takes at most; NULL entries and those beyond are
 * skipped. */
#define QUILLOCK_CSCAN_HEAPS        64u

/* Told of every block in use that the leak scan found unreached, with the
 * heaps' locks held (it may log, not call the heaps); TRUE when the block
 * counts as a leak. */
typedef ZUBOOL FNQUILLOCKUNREACHED(const INFONODE *pIN, void *pvUser);

/* Marks the blocks in use of the cHeaps heaps papHeaps that the cRanges
 * address ranges paRanges reach, directly or through other reached blocks
 * of these heaps (every aligned word is taken for a pointer; one into a
 * block's user data reaches it), then calls pfnUnreached for each other
 * block in address order, heap by heap; returns how many it counted and
 * adds their bytes to *pcbLeaked.  The heaps are validated (an invalid one
 * is logged under pszHeapFunc with the call site, and skipped) and locked
 * in ascending address order for the scan, so the caller holds no heap
 * lock and gathers the ranges before (never with a heap's lock held). */
ZUSIZE QuillockLeakScan(PQUILLOCK const *papHeaps, size_t cHeaps, const ZUOSRANGE *paRanges, size_t cRanges,
                        FNQUILLOCKUNREACHED *pfnUnreached, void *pvUser, uint64_t *pcbLeaked,
                        const char *pszHeapFunc, const char *pszFile, int iLine, const char *pszFunction);
/* Adds the blocks in use of pHeap, their user bytes and the address space
 * its regions hold to the three totals, under the heap's lock; FALSE, with
 * nothing added, for an invalid heap (logged as QuillockIsValidAnchor does). */
ZUBOOL QuillockHeapTotals(PQUILLOCK pHeap, uint64_t *pcBlocks, uint64_t *pcbInUse, uint64_t *pcbHeld,
                          const char *pszHeapFunc, const char *pszFile, int iLine, const char *pszFunction);

/* ---- Sliced periodic check (quillockcheck.cpp) ------------------------------------ */

/* Makes pHeap's periodic check go in slices of bounded cost from its next
 * counted call on, with a new round from its lowest block then
 * (QuillockPeriodicCheck, quillockops.h), instead of whole every
 * QUILLOCK_HEAPCHECK_INTERVAL calls, and its freed blocks enter the tree of
 * freed blocks only when a diagnosis looks there (INFreeTreeSync,
 * quillock.h); under the heap's lock.  FALSE, nothing
 * changed, for an invalid heap (logged as QuillockIsValidAnchor does). */
ZUBOOL QuillockSetSlicedCheck(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction);

/* ---- Guarded-memory budget (quillockbudget.cpp) ------------------------------------ */

/* Makes pHeap's page blocks count to the budget of guarded memory
 * (QUILLOCK_MAX_GUARDED, quillockbudget.h), past which its new small blocks
 * are packed; under the heap's lock.  FALSE, nothing changed, for an
 * invalid heap (logged as QuillockIsValidAnchor does) or one that holds
 * blocks already. */
ZUBOOL QuillockSetGuardBudget(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction);
/* ---- Report hooks (quillockcheck.cpp) ---------------------------------------------- */

/* Gives pHeap's reports from now on the summary and stacks of pHooks
 * (quillockreports.h; NULL: none), which must live as long as the heap;
 * under the heap's lock.  FALSE, nothing changed, for an invalid heap
 * (logged as QuillockIsValidAnchor does). */
ZUBOOL QuillockSetReportHooks(PQUILLOCK pHeap, const struct _QuillockReportHooks *pHooks, const char *pszFile,
                              int iLine, const char *pszFunction);
/* ---- Light mode (quillockfallback.cpp) -------------------------------------------- */

/* Makes pHeap place its new blocks packed between pattern fences unless a
 * call asks otherwise (fLight; quillockfallback.h), under the heap's lock.
 * FALSE, nothing changed, for an invalid heap (logged as
 * QuillockIsValidAnchor does). */
ZUBOOL QuillockSetLight(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction);

#endif /* ZUHEAP_QUILLOCKSVC_H */
