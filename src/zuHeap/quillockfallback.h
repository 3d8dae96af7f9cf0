/*
 * quillockfallback.h - the fallback placement of small blocks
 * (quillockfallback.cpp) and, in quillockbudget.h, when it is taken.
 *
 * Before a commit would run out of memory mappings, and past the budget of
 * guarded memory, new small blocks are packed into pages that are committed
 * already, with pattern fences on both sides of the user data, until the
 * budgets have room again.
 *
 * A fallback block (enmFallback) of cbBlock bytes at pvBlock:
 *   [pvBlock, pvUser) front fence, QUILLOCK_CB_FB_FENCE pattern bytes;
 *   [pvUser, pvUser + cbUser) the user data, pvUser 16-byte aligned;
 *   [pvUser + cbUser, pvBlock + cbBlock) back fence, at least
 *       QUILLOCK_CB_FB_FENCE pattern bytes.
 * INTradFence gives its front fence and INSlackFence its back fence, so the
 * fence checks at free, at resize and in the heap check, and their reports
 * ("-" before the data, "+" after it), treat both like a page block's; a
 * fault diagnosed in the heap checks the fences of all its fallback blocks.  A
 * freed fallback block is filled with the pattern as a whole and stays so
 * in the quarantine; damage is reported as a write after free when it
 * leaves.
 */
#ifndef ZUHEAP_QUILLOCKFALLBACK_H
#define ZUHEAP_QUILLOCKFALLBACK_H

#include "quillock.h"
#include "quillockbudget.h"

#define QUILLOCK_CB_FB_FENCE        16u         /* each fence at least; also the grain */
#define QUILLOCK_CB_FB_USER_MAX     4096u       /* largest user size placed in the fallback */
#define QUILLOCK_CB_FB_CHUNK        0x40000u    /* committed at once for fallback blocks */

/* ---- Fallback placement; the caller holds the heap's lock ------------------- */

/* A new fallback block in use for cb bytes (1 to QUILLOCK_CB_FB_USER_MAX),
 * its fences filled and its records cleared, in no tree and not counted
 * (the caller does both as for a page block); NULL when no room can be had. */
PINFONODE FallbackPlace(PQUILLOCK pHeap, ZUSIZE cb);
/* The user data of a fallback block being freed filled with the pattern,
 * so that the whole block holds it while it is in the quarantine. */
void FallbackFill(const INFONODE *pIN);
/* A fallback block leaving the quarantine: reported as written after free
 * when it no longer holds the pattern (at the call site given), then made
 * available for other fallback blocks. */
void FallbackRelease(PQUILLOCK pHeap, PINFONODE pIN, const char *pszFile, int iLine, const char *pszFunction);
/* FallbackFrontFence and FallbackBackFence, the fences of a fallback block,
 * are inline in quillock.h with the rest of the fence geometry. */

/* ---- Available space, shared with the placement (quillockplace.cpp) ----------- */

/* Takes the smallest available region of at least cb bytes out of the pair
 * of trees (by address *ppAvail, by size *ppAvailSize) and splits off its
 * rest as a region of the same trees when that has at least cbMinRest
 * bytes; NULL when none is large enough. */
PINFONODE INTakeAvail(PQUILLOCK pHeap, PPZUAVLPVNODECORE ppAvail, PPZUAVLULMNODECORE ppAvailSize, ZUSIZE cb,
                      ZUSIZE cbMinRest);
/* INTakeAvail of cbBlock bytes of the heap's reserved address space (whole
 * pages), the heap grown when nothing fits; NULL when it cannot grow. */
PINFONODE INTakeRegion(PQUILLOCK pHeap, ZUSIZE cbBlock);
/* A new block's records: malloc family, no call sites, never resized, in
 * no quarantine. */
void INClearHistory(PINFONODE pIN);
/* INInsertAvail into the pair of trees given. */
void INInsertAvailIn(PQUILLOCK pHeap, PPZUAVLPVNODECORE ppAvail, PPZUAVLULMNODECORE ppAvailSize, PINFONODE pIN);

#endif /* ZUHEAP_QUILLOCKFALLBACK_H */
