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

#ifdef __cplusplus
}
#endif

#endif /* QUILLOCK_H */
