/*
 * quillock.h - exported interface of the debug heap.
 *
 * A debug heap gives every block pages of its own: the user data touches an
 * electric fence (address space that faults on any access), the rest of its
 * page is a traditional fence of pattern bytes, and freed blocks stay
 * inaccessible in a quarantine for a while.  Every operation on a heap takes
 * the heap first and the caller's source position (file or NULL, line,
 * function or NULL) last; the heap records it.
 */
#ifndef QUILLOCK_H
#define QUILLOCK_H

#include "zubase.h"

/* Marks the functions the shared object exports. */
#if defined(__GNUC__)
#define QUILLOCK_API __attribute__((visibility("default")))
#else
#define QUILLOCK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A debug heap (its anchor); also the heap handle of the runtime front ends. */
typedef struct _Quillock QUILLOCK, *PQUILLOCK;

/* ---- Creation flags (fHeapFlags) -------------------------------------------
 * Bits 0x1000-0x8000 only; 0x2000 is accepted and merely kept, 0x4000 and
 * every bit outside 0xF000 make creation fail. */
#define QUILLOCK_FLAGS_FIXED        0x1000u /* one region of cbMaxHeapSize bytes, never grows */
#define QUILLOCK_FLAGS_NOFILL       0x8000u /* new user memory is not filled with 0x75        */

/* Page-block flags for fBigAllocFlags: ZUHEAP_BAF_SHARED, _HIGHMEM, _TILED
 * and _GIVEABLE (zubase.h); any other bit makes creation fail.  With
 * ZUHEAP_BAF_SHARED the heap's memory and lock are shared with forked
 * children. */

/* Creates a heap: fHeapFlags of QUILLOCK_FLAGS_..., fBigAllocFlags of
 * ZUHEAP_BAF_..., cbMaxHeapSize 0 (no maximum) or a multiple of 4096 of at
 * least 0x10000 (required with QUILLOCK_FLAGS_FIXED); NULL for any other
 * argument, or when memory cannot be had, with nothing left behind.  The
 * first creation of the process reads the QUILLOCK_... settings. */
QUILLOCK_API PQUILLOCK QuillockCreate(ZUSIZE fHeapFlags, ZUSIZE fBigAllocFlags, ZUSIZE cbMaxHeapSize,
                                      const char *pszFile, int iLine, const char *pszFunction);

/* Destroys the heap and releases all its memory; a heap with blocks in use
 * is destroyed only when fForced, otherwise the result is FALSE and the heap
 * stays usable.  FALSE also for an invalid heap (logged). */
QUILLOCK_API ZUBOOL QuillockDestroy(PQUILLOCK pHeap, ZUBOOL fForced,
                                    const char *pszFile, int iLine, const char *pszFunction);

/* The live heap whose reserved address space contains pv (any address; it
 * is never read), or NULL; the anchor page itself belongs to no heap.  The
 * heap is returned unlocked. */
QUILLOCK_API PQUILLOCK QuillockFindHeap(const void *pv,
                                        const char *pszFile, int iLine, const char *pszFunction);

/* ---- Block operations and the heap check ------------------------------------
 * Each locks the heap for its whole run and counts itself in the heap's
 * statistics.  Every 100th call (QUILLOCK_HEAPCHECK_INTERVAL) of allocate,
 * resize, free, size query or minimise first checks the heap.  A pointer
 * that is not the user pointer of a block in use of the heap is logged with
 * what it points at and shown in a message that offers to break into the
 * debugger; the operation then does nothing further.  An invalid heap is
 * logged and gets the failure result. */

/* A new block of cb bytes (filled with 0x75 unless the heap has
 * QUILLOCK_FLAGS_NOFILL or QUILLOCK_PADUSER_DISABLED is set); NULL for cb 0
 * or when no memory can be had. */
QUILLOCK_API void *QuillockAlloc(PQUILLOCK pHeap, ZUSIZE cb,
                                 const char *pszFile, int iLine, const char *pszFunction);

/* Moves the block pv (NULL: none) to a new block of cb bytes: copies the
 * smaller of both sizes, fills growth with 0x75 (unless the heap has
 * QUILLOCK_FLAGS_NOFILL; all of a block made from NULL always), keeps the
 * first allocation's record and frees the old block, which is inaccessible
 * afterwards.  cb 0 frees pv and returns NULL; NULL also for a bad pointer
 * or when no memory can be had, with the old block unchanged. */
QUILLOCK_API void *QuillockReAlloc(PQUILLOCK pHeap, void *pv, ZUSIZE cb,
                                   const char *pszFile, int iLine, const char *pszFunction);

/* Frees the block pv into the quarantine, where any access faults; NULL is
 * ignored. */
QUILLOCK_API void QuillockFree(PQUILLOCK pHeap, void *pv,
                               const char *pszFile, int iLine, const char *pszFunction);

/* The size the block pv was asked for; 0 for NULL or a bad pointer. */
QUILLOCK_API ZUSIZE QuillockMSize(PQUILLOCK pHeap, void *pv,
                                  const char *pszFile, int iLine, const char *pszFunction);

/* Checks the traditional fence of every block in use (QuillockHeapCheckInt);
 * TRUE when no new damage was found.  Not counted for the periodic check. */
QUILLOCK_API ZUBOOL QuillockHeapCheck(PQUILLOCK pHeap,
                                      const char *pszFile, int iLine, const char *pszFunction);

/* Counts the call; the heap keeps all its address space until destroyed. */
QUILLOCK_API void QuillockHeapMin(PQUILLOCK pHeap,
                                  const char *pszFile, int iLine, const char *pszFunction);

/* The heap check itself: compares the traditional fences of the blocks in
 * use, in address order, with the pattern; each newly damaged block is
 * logged, shown (breaking unless the answer is Yes) and counted once, and
 * skipped by every later check.  TRUE when no new damage was found (always
 * with QUILLOCK_TFENCE_DISABLED); FALSE for an invalid heap. */
QUILLOCK_API ZUBOOL QuillockHeapCheckInt(PQUILLOCK pHeap,
                                         const char *pszFile, int iLine, const char *pszFunction);

/* ---- Statistics, reports and the access-violation diagnosis ----------------
 * The reports write to a file descriptor with write(), or to the log when
 * fd is -1 (events of the debug heap's type).  Report lines end in "\r\n"
 * and show numbers as "0x" and at least 8 lowercase hexadecimal digits. */

/* A snapshot of a heap's counters, filled into the caller's memory.  The
 * strings are the heap's own copies and stay valid until it is destroyed. */
typedef struct _QuillockStats
{
    char        szHeading[128];     /* "Heap Summary (Quillock v0.0.1 by Tellamir)" */
    ZUTIME      StatsTime;          /* when the snapshot was taken */
    ZUSIZE      iStatsLine;         /* the caller's line, file and function (or NULL) */
    const char *pszStatsFile;
    const char *pszStatsFunction;
    ZUSIZE      fHeapFlags;         /* creation flags */
    ZUTIME      CreateTime;         /* where and when the heap was created */
    ZUSIZE      iCreateLine;
    const char *pszCreateFile;
    const char *pszCreateFunction;
    ZUSIZE      cAlloc;             /* calls of each operation */
    ZUSIZE      cReAlloc;
    ZUSIZE      cFree;
    ZUSIZE      cMSize;
    ZUSIZE      cHeapMin;
    ZUSIZE      cHeapCheck;
    ZUSIZE      cbAllocated;        /* user bytes and blocks ever allocated */
    ZUSIZE      cAllocated;
    ZUSIZE      cbPeekAllocated;    /* the highest values of the two below */
    ZUSIZE      cPeekAllocated;
    ZUSIZE      cbCurAllocated;     /* user bytes and blocks in use now */
    ZUSIZE      cCurAllocated;
    ZUSIZE      cbCurFreed;         /* block bytes held in the quarantine */
    ZUSIZE      cbMaxRequest;       /* the largest size asked for */
    ZUSIZE      cViolations;        /* fence violations found */
    ZUSIZE      cViolationFixes;    /* of them repaired by committing a page */
    ZUSIZE      cBadPointers;       /* pointers that were no block in use */
    ZUSIZE      cCalls;             /* calls counted for the periodic check */
    ZUSIZE      cbTotalMemoryUsed;  /* anchor page, regions, string and pool blocks */
    ZUSIZE      cbMaxAvailBlock;    /* the largest available region, 0 when none */
} QUILLOCKSTATS, *PQUILLOCKSTATS;

/* Kind of a faulting access. */
typedef uint8_t ENMACCESS;
enum
{
    enmRead     = 0,
    enmWrite    = 1,
    enmUnknown  = 2
};

/* Fills *pStats with the heap's counters; FALSE (logged, *pStats untouched)
 * for an invalid heap or a bad pStats. */
QUILLOCK_API ZUBOOL QuillockGetStats(PQUILLOCK pHeap, PQUILLOCKSTATS pStats,
                                     const char *pszFile, int iLine, const char *pszFunction);

/* Writes the heap's summary: a heading, the call site of this call and of
 * the heap's creation, then one row per counter. */
QUILLOCK_API void QuillockWriteStats(PQUILLOCK pHeap, int fd,
                                     const char *pszFile, int iLine, const char *pszFunction);

/* Lists the blocks in use in address order, with their sizes, flags, the
 * call sites that allocated and last resized them and a dump of their first
 * cbDump bytes; with fDelta only the blocks allocated or resized since the
 * previous list of this heap.  Counted for the periodic check. */
QUILLOCK_API void QuillockWriteAllocated(PQUILLOCK pHeap, int fd, ZUSIZE cbDump, ZUBOOL fDelta,
                                         const char *pszFile, int iLine, const char *pszFunction);

/* Diagnoses a fault at pvAccess (an enmAccess access by the instruction at
 * pvIP; pvOS is not used) that lies in a block or region of a debug heap:
 * logs and shows the block, its call sites and which part was touched, and
 * when the user or QUILLOCK_AUTOFIX_ENABLED asks for it commits the page.
 * TRUE when the page was committed and the instruction may run again; FALSE
 * otherwise, also for an address no heap holds (nothing logged).  Meant for
 * a program's own SIGSEGV/SIGBUS handler (see docs/fault-handler.md); the
 * library installs none.  Allocates nothing. */
QUILLOCK_API ZUBOOL QuillockException(void *pvAccess, ENMACCESS enmAccess, void *pvIP, void *pvOS);

#ifdef __cplusplus
}
#endif

#endif /* QUILLOCK_H */
