/*
 * quillockfallback.h - the packed placement of small blocks
 * (quillockfallback.cpp): the fallback past the budgets (when it is taken:
 * quillockbudget.h), and the placement of light mode.
 *
 * Before a commit would run out of memory mappings, and past the budget of
 * guarded memory, new small blocks are packed into pages that are committed
 * already, with pattern fences on both sides of the user data, until the
 * budgets have room again.  In light mode (QUILLOCK_MODE=light, the
 * C-library front end's heaps: fLight) every block the packed placement
 * takes is packed so, at no system call per block.
 *
 * A packed block (enmFallback) of cbBlock bytes at pvBlock:
 *   [pvBlock, pvUser) front fence, QUILLOCK_CB_FB_FENCE pattern bytes (more
 *       for an alignment above 16);
 *   [pvUser, pvUser + cbUser) the user data, pvUser 16-byte aligned;
 *   [pvUser + cbUser, pvBlock + cbBlock) back fence, at least
 *       QUILLOCK_CB_FB_FENCE pattern bytes.
 * The slot holds the block and, before pvBlock, its mark (FBSLOTMARK), by
 * which a block in use is found from its user pointer.
 * INTradFence gives its front fence and INSlackFence its back fence, so the
 * fence checks at free, at resize and in the heap check, and their reports
 * ("-" before the data, "+" after it), treat both like a page block's; a
 * fault diagnosed in the heap checks the fences of all its packed blocks.  A
 * freed packed block is filled with the pattern as a whole and stays so in
 * the quarantine; damage is reported as a write after free by the heap
 * check (the periodic one, the one at exit) or when it leaves.
 */
#ifndef ZUHEAP_QUILLOCKFALLBACK_H
#define ZUHEAP_QUILLOCKFALLBACK_H

#include "quillock.h"
#include "quillockbudget.h"

#define QUILLOCK_CB_FB_FENCE        16u         /* each fence at least; also the grain */
#define QUILLOCK_CB_FB_USER_MAX     4096u       /* largest user size placed in the fallback */
#define QUILLOCK_CB_FB_CHUNK        0x40000u    /* committed at once for fallback blocks */

/* ---- Packed placement; the caller holds the heap's lock ---------------------
 * The fallback past the mapping budget, light mode (fLight) and calls that
 * ask for it (enmPlacePacked) share one allocator of packed blocks, for
 * blocks of up to QUILLOCK_CB_PACKED_MAX bytes (the fallback takes those of
 * up to QUILLOCK_CB_FB_USER_MAX).  A block takes a slot of its size class,
 * whose capacity is its size rounded up to 16 up to 4096 bytes, and to an
 * eighth of its power of two above, plus the two fences: a back fence of
 * 16 bytes and the rounding.  Slots are carved from the newest chunk by
 * bump allocation; a slot that leaves the quarantine goes onto its class's
 * list of available slots with its record, and the class's next block
 * takes the newest of them: every step is constant time, no system call
 * but the commit of a new chunk.  A chunk's rest too small for the slot
 * asked for becomes an available slot of the largest class it holds.
 * Available slots are in no tree.  Larger blocks are placed guarded: their
 * system calls cost little next to their size. */

#define QUILLOCK_CB_PACKED_MAX      0x10000u    /* largest user size packed */
#define QUILLOCK_CFB_SMALL          (4096u / QUILLOCK_CB_FB_FENCE)  /* classes in steps of 16 */
#define QUILLOCK_CFB_CLASSES        (QUILLOCK_CFB_SMALL + 4 * 8)    /* and 8 per power of two to 64 KB */

/* The allocator's state, in the first bytes of the heap's first chunk
 * (pHeap->pFb; NULL before it).  The chunk table finds the chunk of an
 * address in constant time: open addressing over the 64 KB units, each
 * chunk entered once for every unit it touches. */
typedef struct _FbState
{
    PINFONODE           apAvail[QUILLOCK_CFB_CLASSES];  /* available slots by class, newest first (pINNext) */
    char               *pchBump;        /* the uncarved rest of the newest chunk */
    char               *pchBumpEnd;
    PINFONODE           pINChunks;      /* the chunks' records, newest first (pINNext) */
    ZUSIZE              cChunks;        /* chunks committed for packed blocks */
    PINFONODE          *papChunkTable;  /* the chunk table, a page block of its own, or NULL */
    ZUSIZE              cChunkTableBits; /* it has 1 << this entries, at most half used */
    ZUSIZE              cChunkTableUsed; /* entries in use */
} FBSTATE, *PFBSTATE;

/* The mark of a slot, in the QUILLOCK_CB_FB_SLOTMARK bytes before its
 * block (pvBlock): its record, which stays with the slot for good, and
 * that address's complement, written whenever a block is placed in it.  A
 * block in use is found from its user pointer through the mark in constant
 * time (FallbackFindUsed); a mark that is damaged (an underrun past the
 * front fence) or leads to no record of the slot is never followed. */
typedef struct _FbSlotMark
{
    PINFONODE           pIN;
    uintptr_t           uCheck;         /* ~(uintptr_t)pIN */
} FBSLOTMARK;
#define QUILLOCK_CB_FB_SLOTMARK     16u         /* keeps pvBlock 16-byte aligned */
static_assert(sizeof(FBSLOTMARK) <= QUILLOCK_CB_FB_SLOTMARK, "the mark fits its room");

/* A freed packed block is in no tree: the first bytes of its slot (of the
 * front fence) hold its record's address instead of the pattern while it
 * is in the quarantine, which the check of a freed packed block compares
 * too. */
#define QUILLOCK_CB_FB_MARK         sizeof(PINFONODE)

/* The size class of a packed block of cb (1 to QUILLOCK_CB_PACKED_MAX)
 * user bytes, the user bytes its slots hold, and their size. */
static inline ZUSIZE FallbackClass(ZUSIZE cb)
{
    if (cb <= 4096)
        return (cb + QUILLOCK_CB_FB_FENCE - 1) / QUILLOCK_CB_FB_FENCE - 1;
    ZUSIZE iLog = 31 - (ZUSIZE)__builtin_clz(cb - 1);         /* 12 to 15 */
    return QUILLOCK_CFB_SMALL + (iLog - 12) * 8 + (((cb - 1) >> (iLog - 3)) & 7);
}

static inline ZUSIZE FallbackClassCapacity(ZUSIZE iClass)
{
    if (iClass < QUILLOCK_CFB_SMALL)
        return (iClass + 1) * QUILLOCK_CB_FB_FENCE;
    ZUSIZE i = iClass - QUILLOCK_CFB_SMALL;
    return (9 + i % 8) << (9 + i / 8);
}

static inline ZUSIZE FallbackSlotSize(ZUSIZE iClass)
{
    return FallbackClassCapacity(iClass) + 2 * QUILLOCK_CB_FB_FENCE;
}

/* The user bytes a packed block of cb bytes aligned to cbAlign (a power of
 * two) needs of its slot: an alignment above 16 may move the data up to
 * cbAlign - 16 bytes into it. */
static inline uint64_t FallbackSpan(ZUSIZE cb, ZUSIZE cbAlign)
{
    return (uint64_t)cb + (cbAlign > QUILLOCK_CB_FB_FENCE ? cbAlign - QUILLOCK_CB_FB_FENCE : 0);
}

/* TRUE when the packed placement takes a block of cb bytes aligned to
 * cbAlign (a power of two): up to QUILLOCK_CB_PACKED_MAX bytes with the
 * alignment's room, aligned to a page at most. */
static inline ZUBOOL FallbackTakes(ZUSIZE cb, ZUSIZE cbAlign)
{
    return cbAlign <= ZUPAGESIZE && FallbackSpan(cb, cbAlign) <= QUILLOCK_CB_PACKED_MAX;
}

/* A new packed block in use for cb bytes aligned to cbAlign (which
 * FallbackTakes), its user data at the first such address at least 16
 * bytes into its slot, its fences filled and its records cleared, in no
 * tree and not counted (the caller does both as for a page block); its
 * user bytes are as the slot left them (the caller fills or clears them).
 * NULL when no room can be had. */
PINFONODE FallbackPlace(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign);
/* A packed block being freed filled with the pattern as a whole (fences
 * reported damaged already included; not with QUILLOCK_TFENCE_DISABLED),
 * which it holds while it is in the quarantine, and marked with its record
 * (QUILLOCK_CB_FB_MARK). */
void FallbackFill(PINFONODE pIN);
/* The freed packed block of pHeap whose slot holds pv, found through the
 * marks of the slots at and below pv in its chunk, or NULL: for the
 * diagnosis of a bad pointer or a fault.  Every candidate record is
 * checked to be a record slot of the heap's pool before it is read, so a
 * damaged mark is never followed.  The caller holds the heap's lock. */
PINFONODE FallbackFindFreed(PQUILLOCK pHeap, const void *pv);
/* The packed block in use of pHeap whose user pointer is pv, found through
 * the mark of its slot (FBSLOTMARK), or NULL; *pfInChunk tells whether pv
 * is in a chunk of packed blocks at all.  Reads nothing outside the chunk
 * and no record that is not a handed-out slot of the heap's pool.  The
 * caller holds the heap's lock. */
PINFONODE FallbackFindUsed(PQUILLOCK pHeap, const void *pv, ZUBOOL *pfInChunk);
/* Puts the new packed block in use pIN into the heap's loose list (as its
 * newest, enmLoose) instead of pUsed; constant time. */
void FallbackLooseAdd(PQUILLOCK pHeap, PINFONODE pIN);
/* Takes the loose block pIN out of the loose list (the sliced check's
 * cursor moves on when it is there); constant time. */
void FallbackLooseRemove(PQUILLOCK pHeap, PINFONODE pIN);
/* Releases what the packed placement holds outside the heap's regions (the
 * chunk table), for the destruction of the heap. */
void FallbackHeapGone(PQUILLOCK pHeap);
/* A packed block leaving the quarantine: INCheckFreed (quillockops.h), then made
 * available for the next block of its class. */
void FallbackRelease(PQUILLOCK pHeap, PINFONODE pIN, const char *pszFile, int iLine, const char *pszFunction);
/* FallbackFrontFence and FallbackBackFence, the fences of a packed block,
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
