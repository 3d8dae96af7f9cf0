/*
 * riravider.h - the runtime heap front ends of libriravider.so.
 *
 * Programs written against the heap interface of the VisualAge C++ runtime
 * (names beginning vac_) or of the EMX/GCC runtime (names beginning _gcc_)
 * run on debug heaps (quillock.h) through these entry points.  Every entry
 * point that reaches a debug heap tells it where it was called from: its
 * own return address, then the module, the segment (object) number and the
 * offset within the segment of that address, as the caller text
 *     "RetEIP=0x0804a1b3 myprog 0x0001:0x000011b3"
 * which the heap records as the file of the call, with the line -1 (0 for
 * the operation after a lookup of the block's heap) and the entry point's
 * own name as the function (for _gcc__ names without the leading '_').
 * The debugging forms (names with _debug_ or with three underscores after
 * the front end's prefix) pass the caller's own file and line instead.
 *
 * Heaps.  A heap handle is a debug heap (PQUILLOCK), never translated.  Each
 * front end keeps a table of the heaps it created (its default heap and its
 * user heaps, 64 at most); an entry point that names a heap refuses one that
 * is not in its own front end's table: it raises the assertion
 * "Invalid heap anchor block pointer!" and returns its failure value
 * without calling the debug heap.  Blocks are found by address, so a block
 * of either front end, or of a heap made with QuillockCreate, can be
 * resized, freed and measured through the standard functions of either.
 *
 * Sizes.  All sizes and counts are 32-bit (ZUSIZE).  A calloc form whose
 * element count times element size does not fit in 32 bits returns NULL
 * without calling the heap.  vac_malloc(0) returns NULL, while the GCC
 * allocating functions without clearing turn a size of 0 into 1.
 *
 * Entry points that do nothing.  The heap walks, pools and flushes,
 * vac__uclose/_gcc__uclose, vac__walking, vac__chk_if_heap and
 * vac__int_ipmd_heap_check return their fixed value and touch nothing;
 * vac__uaddmem/_gcc__uaddmem only check the handle and add no memory; the
 * callbacks of the walks and of the user heap creation are never called.  vac__uopen and _gcc__uopen raise the
 * assertion "Call is not supported".  The runtime-internal names (the
 * "Runtime internals" groups below: twelve vac_ names and the 24 _gcc__um_
 * names, which share one entry point) exist only so that references
 * resolve: a call raises the assertion "Call is not implemented" and returns
 * the value given.
 *
 * Threads.  Any thread may call any entry point; each debug heap serialises
 * its own operations.  The front ends take no lock: their tables change
 * atomically, the default-heap variables are plain words.
 */
#ifndef RIRAVIDER_H
#define RIRAVIDER_H

#include "quillock.h"

/* Marks the names the shared object exports (its export table is
 * RIRAVIDER.def). */
#define RIRAVIDER_API QUILLOCK_API

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Callback types of the runtimes' interfaces (never called here) ---- */
typedef void *(*PFNQUILLOCKGETMORE)(PQUILLOCK pHeap, ZUSIZE *pcb, int *pfClean);
typedef void  (*PFNQUILLOCKRELEASE)(PQUILLOCK pHeap, void *pv, ZUSIZE cb);
typedef int   (*PFNQUILLOCKEXPAND)(PQUILLOCK pHeap, void *pvBase, ZUSIZE cbOld, ZUSIZE *pcbNew, int *pfClean);
typedef void  (*PFNQUILLOCKSHRINK)(PQUILLOCK pHeap, void *pvBase, ZUSIZE cbOld, ZUSIZE *pcbNew);
typedef int   (*PFNQUILLOCKHEAPWALK)(const void *pv, ZUSIZE cb, int fUsed, int iStatus,
                                     const char *pszFile, ZUSIZE iLine);
typedef int   (*PFNQUILLOCKHEAPWALK2)(const void *pv, ZUSIZE cb, int fUsed, int iStatus,
                                      const char *pszFile, ZUSIZE iLine, void *pvArg);

/* ======================================================================== *
 *  VisualAge C++ front end                                                 *
 * ======================================================================== */

/* Statistics record of vac__ustats: 48 bytes. */
typedef struct vac__HEAPSTATS
{
    ZUSIZE _provided;       /* memory the heap holds                   */
    ZUSIZE _used;           /* user bytes in blocks in use             */
    ZUSIZE _tiled;          /* 1 if the heap was created with 0x2000   */
    ZUSIZE _shared;         /* 1 if the heap was created with 0x4000   */
    ZUSIZE _max_free;       /* size of the largest available region    */
    ZUSIZE _allocs;         /* allocation calls                        */
    ZUSIZE _frees;          /* free calls                              */
    ZUSIZE _pool_minsize;   /* the pool fields are always 0            */
    ZUSIZE _pool_maxsize;
    ZUSIZE _pool_freebytes;
    ZUSIZE _pool_allocs;
    ZUSIZE _pool_frees;
} vac__HEAPSTATS;

/* -- Standard functions on the default heap -- */
/* A block of cb bytes from the default heap; NULL for 0 bytes or when the heap is exhausted. */
RIRAVIDER_API void  *vac_malloc(ZUSIZE cb);
/* A cleared block of cItems * cbItem bytes from the default heap, or NULL. */
RIRAVIDER_API void  *vac_calloc(ZUSIZE cItems, ZUSIZE cbItem);
/* Resizes pv in the heap that owns it (the default heap when none does); the block always moves. */
RIRAVIDER_API void  *vac_realloc(void *pv, ZUSIZE cbNew);
/* Frees pv in the heap that owns it (the default heap when none does, which reports a bad pointer). */
RIRAVIDER_API void   vac_free(void *pv);
/* The user size of block pv, 0 for NULL or a bad pointer. */
RIRAVIDER_API ZUSIZE vac__msize(void *pv);
/* Minimises the default heap (releases nothing); 0. */
RIRAVIDER_API int    vac__heapmin(void);
/* Checks the default heap: 0 when sound, 3 when not. */
RIRAVIDER_API int    vac__heapchk(void);
/* As vac__heapchk; chFill is not used, nothing is filled. */
RIRAVIDER_API int    vac__heapset(unsigned int chFill);
/* Does nothing, never calls pfnCallback; -1. */
RIRAVIDER_API int    vac__heap_walk(PFNQUILLOCKHEAPWALK pfnCallback);

/* -- Debugging forms on the default heap (the caller's file and line) -- */
/* As vac_malloc, recording pszFile and iLine. */
RIRAVIDER_API void  *vac__debug_malloc(ZUSIZE cb, const char *pszFile, int iLine);
/* As vac_calloc, recording pszFile and iLine. */
RIRAVIDER_API void  *vac__debug_calloc(ZUSIZE cItems, ZUSIZE cbItem, const char *pszFile, int iLine);
/* As vac_realloc, recording pszFile and iLine. */
RIRAVIDER_API void  *vac__debug_realloc(void *pv, ZUSIZE cbNew, const char *pszFile, int iLine);
/* As vac_free, recording pszFile and iLine. */
RIRAVIDER_API void   vac__debug_free(void *pv, const char *pszFile, int iLine);
/* As vac__heapmin, recording pszFile and iLine; 0. */
RIRAVIDER_API int    vac__debug_heapmin(const char *pszFile, int iLine);
/* Checks the default heap (damage is reported by the heap). */
RIRAVIDER_API void   vac__heap_check(void);
/* Lists the default heap's blocks in use on standard error, with the first cbDump bytes of each. */
RIRAVIDER_API void   vac__dump_allocated(ZUSIZE cbDump);
/* As vac__dump_allocated, only the blocks new or resized since the last list of the heap. */
RIRAVIDER_API void   vac__dump_allocated_delta(ZUSIZE cbDump);
/* As vac__heap_check, with the caller's file and line. */
RIRAVIDER_API void   vac___heap_check(const char *pszFile, int iLine);
/* As vac__dump_allocated, with the caller's file and line. */
RIRAVIDER_API void   vac___dump_allocated(ZUSIZE cbDump, const char *pszFile, int iLine);
/* As vac__dump_allocated_delta, with the caller's file and line. */
RIRAVIDER_API void   vac___dump_allocated_delta(ZUSIZE cbDump, const char *pszFile, int iLine);

/* -- User-heap functions (pHeap checked against the table unless noted) -- */
/* A block of cb bytes from pHeap; NULL for a refused handle. */
RIRAVIDER_API void  *vac__umalloc(PQUILLOCK pHeap, ZUSIZE cb);
/* A cleared block of cItems * cbItem bytes from pHeap, or NULL. */
RIRAVIDER_API void  *vac__ucalloc(PQUILLOCK pHeap, ZUSIZE cItems, ZUSIZE cbItem);
/* Resizes pv in pHeap; the handle is not checked against the table (the heap checks it). */
RIRAVIDER_API void  *vac__urealloc(PQUILLOCK pHeap, void *pv, ZUSIZE cbNew);
/* Frees pv in pHeap; the handle is not checked against the table (the heap checks it). */
RIRAVIDER_API void   vac__ufree(PQUILLOCK pHeap, void *pv);
/* Minimises pHeap; 0, or -1 for a refused handle. */
RIRAVIDER_API int    vac__uheapmin(PQUILLOCK pHeap);
/* As vac__umalloc, recording pszFile and iLine. */
RIRAVIDER_API void  *vac__debug_umalloc(PQUILLOCK pHeap, ZUSIZE cb, const char *pszFile, int iLine);
/* As vac__ucalloc, recording pszFile and iLine. */
RIRAVIDER_API void  *vac__debug_ucalloc(PQUILLOCK pHeap, ZUSIZE cItems, ZUSIZE cbItem,
                                        const char *pszFile, int iLine);
/* As vac__urealloc, recording pszFile and iLine. */
RIRAVIDER_API void  *vac__debug_urealloc(PQUILLOCK pHeap, void *pv, ZUSIZE cbNew,
                                         const char *pszFile, int iLine);
/* As vac__ufree, recording pszFile and iLine. */
RIRAVIDER_API void   vac__debug_ufree(PQUILLOCK pHeap, void *pv, const char *pszFile, int iLine);
/* As vac__uheapmin, recording pszFile and iLine. */
RIRAVIDER_API int    vac__debug_uheapmin(PQUILLOCK pHeap, const char *pszFile, int iLine);
/* Checks pHeap (nothing for a refused handle). */
RIRAVIDER_API void   vac__uheap_check(PQUILLOCK pHeap);
/* Lists pHeap's blocks in use on standard error (nothing for a refused handle). */
RIRAVIDER_API void   vac__udump_allocated(PQUILLOCK pHeap, ZUSIZE cbDump);
/* As vac__udump_allocated, only the blocks new or resized since the last list. */
RIRAVIDER_API void   vac__udump_allocated_delta(PQUILLOCK pHeap, ZUSIZE cbDump);
/* As vac__uheap_check, with the caller's file and line. */
RIRAVIDER_API void   vac___uheap_check(PQUILLOCK pHeap, const char *pszFile, int iLine);
/* As vac__udump_allocated, with the caller's file and line. */
RIRAVIDER_API void   vac___udump_allocated(PQUILLOCK pHeap, ZUSIZE cbDump, const char *pszFile, int iLine);
/* As vac__udump_allocated_delta, with the caller's file and line. */
RIRAVIDER_API void   vac___udump_allocated_delta(PQUILLOCK pHeap, ZUSIZE cbDump,
                                                 const char *pszFile, int iLine);
/* Checks pHeap: 0 when sound, 3 when not, 2 for a refused handle; chFill is not used. */
RIRAVIDER_API int    vac__uheapset(PQUILLOCK pHeap, unsigned int chFill);
/* Checks pHeap: 0 when sound, 3 when not, 2 for a refused handle. */
RIRAVIDER_API int    vac__uheapchk(PQUILLOCK pHeap);

/* -- Heap management -- */
/* Creates the default heap unless it exists (also at library start-up); 0, or -1 on failure. */
RIRAVIDER_API int    vac__rmem_init(void);
/* Destroys the current default heap with every block in it and leaves none; 0. */
RIRAVIDER_API int    vac__rmem_term(void);
/* A new user heap: fixed at 8 * cbInitBlock bytes (rounded down to pages) without pfnGetmore,
 * growable with it; the initial block is never touched, no callback is called; NULL on failure. */
RIRAVIDER_API PQUILLOCK vac__ucreate(void *pvInitBlock, ZUSIZE cbInitBlock, int fClean, int flMemType,
                                     PFNQUILLOCKGETMORE pfnGetmore, PFNQUILLOCKRELEASE pfnRelease);
/* Destroys pHeap (with blocks in use only if fForce) and takes it out of the table; 0, or -1 for a
 * refused handle. */
RIRAVIDER_API int    vac__udestroy(PQUILLOCK pHeap, int fForce);
/* Adds nothing (the block is not touched); pHeap, or NULL for a refused handle. */
RIRAVIDER_API PQUILLOCK vac__uaddmem(PQUILLOCK pHeap, void *pvBlock, ZUSIZE cbBlock, int fClean);
/* Makes pHeap the default heap; the previous one, or NULL (nothing changed) for a refused handle. */
RIRAVIDER_API PQUILLOCK vac__udefault(PQUILLOCK pHeap);
/* The heap of this front end that owns pv, or NULL (with the assertion for a heap not in the table). */
RIRAVIDER_API PQUILLOCK vac__mheap(void *pv);
/* Not supported: raises the assertion "Call is not supported"; -1. */
RIRAVIDER_API int    vac__uopen(PQUILLOCK pHeap);
/* Does nothing; 0. */
RIRAVIDER_API int    vac__uclose(PQUILLOCK pHeap);
/* Fills *pStats with pHeap's statistics (cleared first); 0, or -1 when none could be had. */
RIRAVIDER_API int    vac__ustats(PQUILLOCK pHeap, vac__HEAPSTATS *pStats);
/* Checks pHeap, never calls pfnCallback; -1. */
RIRAVIDER_API int    vac__uheap_walk(PQUILLOCK pHeap, PFNQUILLOCKHEAPWALK pfnCallback);
/* Does nothing; -1. */
RIRAVIDER_API int    vac__uflush(PQUILLOCK pHeap, ZUSIZE u1);
/* Does nothing; -1. */
RIRAVIDER_API int    vac__upool(PQUILLOCK pHeap, ZUSIZE u1, ZUSIZE u2, ZUSIZE u3, ZUSIZE u4);
/* Does nothing; 1. */
RIRAVIDER_API int    vac__walking(void);
/* The default heap (vac__reg_heap). */
RIRAVIDER_API PQUILLOCK vac__runtime_heap(void);
/* Does nothing; pv. */
RIRAVIDER_API void  *vac__chk_if_heap(void *pv, ZUSIZE u1, ZUSIZE u2);
/* Does nothing; NULL. */
RIRAVIDER_API void  *vac__int_ipmd_heap_check(void);

/* -- Runtime internals: not implemented ("Call is not implemented") -- */
RIRAVIDER_API int    vac__test_dbg_allocated(void *pv);                          /* 0    */
RIRAVIDER_API int    vac__int_uheap_verify(void);                                /* 0    */
RIRAVIDER_API int    vac__int_unlink_item(ZUSIZE u1, ZUSIZE u2, ZUSIZE u3);      /* 0    */
RIRAVIDER_API int    vac__tm_msg_print(ZUSIZE u1, ZUSIZE u2, ZUSIZE u3, ZUSIZE u4); /* 0 */
RIRAVIDER_API void  *vac__int_umalloc(PQUILLOCK pHeap, ZUSIZE cb);               /* NULL */
RIRAVIDER_API void   vac__int_rfree(void *pv);                                   /* -    */
RIRAVIDER_API int    vac__rnode_delete(ZUSIZE u1, ZUSIZE u2, ZUSIZE u3, ZUSIZE u4); /* 0 */
RIRAVIDER_API void  *vac__int_uaddmem(PQUILLOCK pHeap, void *pvBlock, ZUSIZE cbBlock); /* NULL */
RIRAVIDER_API void  *vac_get_reg_mem(ZUSIZE cb);                                 /* NULL */
RIRAVIDER_API void  *vac__reg_allocmem(PQUILLOCK pHeap, ZUSIZE cb);              /* NULL */
RIRAVIDER_API void  *vac__tiled_allocmem(ZUSIZE cb);                             /* NULL */
RIRAVIDER_API void   vac_free_reg_mem(void *pv);                                 /* -    */

/* -- Exported data -- */
/* The default heap: always equal to the front end's default heap. */
extern RIRAVIDER_API PQUILLOCK    vac__reg_heap;
/* Not written or read by the library. */
extern RIRAVIDER_API PQUILLOCK    vac__heapdbg;
/* 65536; not read by the library. */
extern RIRAVIDER_API unsigned int vac__heap_inc;
/* 0; not read by the library. */
extern RIRAVIDER_API unsigned int vac__walk_used;
/* 0; not read by the library. */
extern RIRAVIDER_API unsigned int vac__single_heap;
/* The entry points vac__umalloc, vac__ufree and vac__uheapmin; not read by the library. */
extern RIRAVIDER_API void *(*vac__umalloc_ptr)(PQUILLOCK pHeap, ZUSIZE cb);
extern RIRAVIDER_API void  (*vac__ufree_ptr)(PQUILLOCK pHeap, void *pv);
extern RIRAVIDER_API int   (*vac__uheapmin_ptr)(PQUILLOCK pHeap);
/* TRUE; not read by the library. */
extern RIRAVIDER_API ZUBOOL       fUseQuillockVACWrappers;

/* ======================================================================== *
 *  GCC (EMX) front end                                                      *
 * ======================================================================== */

/* Statistics record of _gcc__ustats: 64 bytes. */
typedef struct _gcc__HEAPSTATS
{
    ZUSIZE _provided;       /* memory the heap holds                   */
    ZUSIZE _used;           /* user bytes in blocks in use             */
    ZUSIZE _tiled;          /* 1 if the heap was created with 0x2000   */
    ZUSIZE _shared;         /* 1 if the heap was created with 0x4000   */
    ZUSIZE _max_free;       /* size of the largest available region    */
    ZUSIZE _segments;       /* the remaining fields are always 0       */
    ZUSIZE _crates;
    ZUSIZE _reserved1, _reserved2, _reserved3, _reserved4, _reserved5,
           _reserved6, _reserved7, _reserved8, _reserved9;
} _gcc__HEAPSTATS;

/* -- Standard functions on the default heap -- */
/* A block of cb bytes (1 for 0) from the default heap, or NULL. */
RIRAVIDER_API void  *_gcc__std_malloc(ZUSIZE cb);
/* A cleared block of cItems * cbItem bytes from the default heap; NULL for 0 bytes. */
RIRAVIDER_API void  *_gcc__std_calloc(ZUSIZE cItems, ZUSIZE cbItem);
/* Resizes pv in the heap that owns it (the default heap when none does); the block always moves. */
RIRAVIDER_API void  *_gcc__std_realloc(void *pv, ZUSIZE cbNew);
/* Resizes in place: a debug block cannot grow or shrink without moving its end away from its
 * electric fence, so this returns pv when cbNew equals the block's size and otherwise NULL,
 * leaving the block unchanged. */
RIRAVIDER_API void  *_gcc__std_expand(void *pv, ZUSIZE cbNew);
/* Frees pv in the heap that owns it (the default heap when none does). */
RIRAVIDER_API void   _gcc__std_free(void *pv);
/* The user size of block pv, 0 for NULL or a bad pointer. */
RIRAVIDER_API ZUSIZE _gcc__msize(void *pv);
/* Minimises the default heap (releases nothing); 0. */
RIRAVIDER_API int    _gcc__heapmin(void);
/* Checks the default heap: 0 when sound, 3 when not. */
RIRAVIDER_API int    _gcc__heapchk(void);
/* As _gcc__heapchk; chFill is not used. */
RIRAVIDER_API int    _gcc__heapset(unsigned int chFill);
/* Does nothing, never calls pfnCallback; -1. */
RIRAVIDER_API int    _gcc__heap_walk(PFNQUILLOCKHEAPWALK pfnCallback);

/* -- User-heap functions (pHeap checked against the table) -- */
/* A block of cb bytes (1 for 0) from pHeap, or NULL. */
RIRAVIDER_API void  *_gcc__umalloc(PQUILLOCK pHeap, ZUSIZE cb);
/* A cleared block of cItems * cbItem bytes from pHeap, or NULL. */
RIRAVIDER_API void  *_gcc__ucalloc(PQUILLOCK pHeap, ZUSIZE cItems, ZUSIZE cbItem);
/* Minimises pHeap; 0, or -1 for a refused handle. */
RIRAVIDER_API int    _gcc__uheapmin(PQUILLOCK pHeap);
/* Checks pHeap: 0 when sound, 3 when not, 2 for a refused handle; chFill is not used. */
RIRAVIDER_API int    _gcc__uheapset(PQUILLOCK pHeap, unsigned int chFill);
/* Checks pHeap: 0 when sound, 3 when not, 2 for a refused handle. */
RIRAVIDER_API int    _gcc__uheapchk(PQUILLOCK pHeap);
/* A new user heap, as vac__ucreate. */
RIRAVIDER_API PQUILLOCK _gcc__ucreate(void *pvInitBlock, ZUSIZE cbInitBlock, int fClean, int flMemType,
                                      PFNQUILLOCKGETMORE pfnGetmore, PFNQUILLOCKRELEASE pfnRelease);
/* A new user heap, as _gcc__ucreate; pfnExpand and pfnShrink are not used either. */
RIRAVIDER_API PQUILLOCK _gcc__ucreate2(void *pvInitBlock, ZUSIZE cbInitBlock, int fClean, int flMemType,
                                       PFNQUILLOCKGETMORE pfnGetmore, PFNQUILLOCKRELEASE pfnRelease,
                                       PFNQUILLOCKEXPAND pfnExpand, PFNQUILLOCKSHRINK pfnShrink);
/* Destroys pHeap, as vac__udestroy; 0, or -1 for a refused handle. */
RIRAVIDER_API int    _gcc__udestroy(PQUILLOCK pHeap, int fForce);
/* Adds nothing (the block is not touched); pHeap, or NULL for a refused handle. */
RIRAVIDER_API PQUILLOCK _gcc__uaddmem(PQUILLOCK pHeap, void *pvBlock, ZUSIZE cbBlock, int fClean);
/* Makes pHeap the default heap (and _gcc__um_regular_heap); the previous default, or NULL. */
RIRAVIDER_API PQUILLOCK _gcc__udefault(PQUILLOCK pHeap);
/* The heap of this front end that owns pv, or NULL (with the assertion for a heap not in the table). */
RIRAVIDER_API PQUILLOCK _gcc__mheap(void *pv);
/* Not supported: raises the assertion "Call is not supported"; -1. */
RIRAVIDER_API int    _gcc__uopen(PQUILLOCK pHeap);
/* Does nothing; 0. */
RIRAVIDER_API int    _gcc__uclose(PQUILLOCK pHeap);
/* Fills *pStats with pHeap's statistics (cleared first); 0, or -1 when none could be had. */
RIRAVIDER_API int    _gcc__ustats(PQUILLOCK pHeap, _gcc__HEAPSTATS *pStats);
/* Checks pHeap, never calls pfnCallback; -1. */
RIRAVIDER_API int    _gcc__uheap_walk(PQUILLOCK pHeap, PFNQUILLOCKHEAPWALK pfnCallback);
/* Checks pHeap, never calls pfnCallback; -1. */
RIRAVIDER_API int    _gcc__uheap_walk2(PQUILLOCK pHeap, PFNQUILLOCKHEAPWALK2 pfnCallback, void *pvArg);
/* 1 for a heap in the table, -1 for a refused handle. */
RIRAVIDER_API int    _gcc__uheap_type(PQUILLOCK pHeap);
/* Makes pHeap the tiled heap; the previous one, or NULL (nothing changed) for a refused handle. */
RIRAVIDER_API PQUILLOCK _gcc__utdefault(PQUILLOCK pHeap);

/* -- Tiled functions (ordinary debug blocks, on _gcc__um_tiled_heap) -- */
/* A block of cb bytes (1 for 0) from the tiled heap, or NULL. */
RIRAVIDER_API void  *_gcc__tmalloc(ZUSIZE cb);
/* A cleared block of cItems * cbItem bytes from the tiled heap, or NULL. */
RIRAVIDER_API void  *_gcc__tcalloc(ZUSIZE cItems, ZUSIZE cbItem);
/* Resizes pv in the heap that owns it (the tiled heap when none does). */
RIRAVIDER_API void  *_gcc__trealloc(void *pv, ZUSIZE cbNew);
/* Frees pv in the heap that owns it (the tiled heap when none does). */
RIRAVIDER_API void   _gcc__tfree(void *pv);
/* Minimises the tiled heap; 0. */
RIRAVIDER_API int    _gcc__theapmin(void);
/* A block of cb bytes (1 for 0) from pHeap, or NULL. */
RIRAVIDER_API void  *_gcc__utmalloc(PQUILLOCK pHeap, ZUSIZE cb);
/* A cleared block of cItems * cbItem bytes from pHeap, or NULL. */
RIRAVIDER_API void  *_gcc__utcalloc(PQUILLOCK pHeap, ZUSIZE cItems, ZUSIZE cbItem);

/* -- Runtime internals: one entry point, not implemented ("Call is not
 *    implemented"); each returns -1 -- */
RIRAVIDER_API int _gcc__um_walk_error(void);
RIRAVIDER_API int _gcc__um_crumb_free_maybe_lock(void);
RIRAVIDER_API int _gcc__um_crumb_alloc(void);
RIRAVIDER_API int _gcc__um_walk_no_lock(void);
RIRAVIDER_API int _gcc__um_addmem_nolock(void);
RIRAVIDER_API int _gcc__um_default_alloc(void);
RIRAVIDER_API int _gcc__um_init_default_tiled_heap(void);
RIRAVIDER_API int _gcc__um_alloc_no_lock(void);
RIRAVIDER_API int _gcc__um_default_expand(void);
RIRAVIDER_API int _gcc__um_default_shrink(void);
RIRAVIDER_API int _gcc__um_default_release(void);
RIRAVIDER_API int _gcc__um_free_maybe_lock(void);
RIRAVIDER_API int _gcc__um_init_default_regular_heap(void);
RIRAVIDER_API int _gcc__um_lump_make_free(void);
RIRAVIDER_API int _gcc__um_lump_link_heap(void);
RIRAVIDER_API int _gcc__um_lump_unlink_heap(void);
RIRAVIDER_API int _gcc__um_realloc(void);
RIRAVIDER_API int _gcc__um_lump_coalesce_free(void);
RIRAVIDER_API int _gcc__um_lump_unlink_bucket(void);
RIRAVIDER_API int _gcc__um_lump_free_maybe_lock(void);
RIRAVIDER_API int _gcc__um_seg_addmem(void);
RIRAVIDER_API int _gcc__um_seg_setmem(void);
RIRAVIDER_API int _gcc__um_find_bucket(void);
RIRAVIDER_API int _gcc__um_lump_alloc(void);

/* -- Exported data -- */
/* The default heap since start-up or the last _gcc__udefault; not read by the library. */
extern RIRAVIDER_API PQUILLOCK _gcc__um_regular_heap;
/* The heap of the tiled functions: the default heap from start-up, changed by _gcc__utdefault. */
extern RIRAVIDER_API PQUILLOCK _gcc__um_tiled_heap;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(vac__HEAPSTATS) == 48, "the VisualAge C++ statistics record is 48 bytes");
static_assert(sizeof(_gcc__HEAPSTATS) == 64, "the GCC statistics record is 64 bytes");
#else
_Static_assert(sizeof(vac__HEAPSTATS) == 48, "the VisualAge C++ statistics record is 48 bytes");
_Static_assert(sizeof(_gcc__HEAPSTATS) == 64, "the GCC statistics record is 64 bytes");
#endif

/* ======================================================================== *
 *  C-library front end                                                     *
 * ======================================================================== *
 * The C library's and the C++ runtime's allocation functions on debug
 * heaps.  libriravider-malloc.so defines malloc, free, calloc, realloc,
 * reallocarray, memalign, posix_memalign, aligned_alloc, valloc, pvalloc,
 * malloc_usable_size and every form of operator new and delete as calls of
 * these entry points, so that a program run with it in LD_PRELOAD (or
 * linked with it) allocates from this library's debug heaps, where every
 * front end and QuillockFindHeap see the blocks.
 *
 * Each keeps its function's contract: a size of 0 gives a unique block that
 * can be freed; sizes beyond the heap's 32 bits and overflowing element
 * counts fail with ENOMEM without touching the heap; memalign and
 * aligned_alloc refuse an alignment that is no power of two with EINVAL,
 * posix_memalign also one that is no multiple of sizeof(void *), returning
 * EINVAL; realloc(p, 0) frees p and returns NULL, as the C library here
 * does; operator new calls the new-handler while allocation fails and
 * aborts the program without one; the nothrow forms return NULL.  User
 * pointers are aligned to QUILLOCK_ALIGNMENT (16 by default) or the
 * alignment asked for, whichever is more, and end at the electric fence as
 * far as the alignment allows; the slack bytes up to it are checked like
 * the traditional fence.
 *
 * Families.  A block remembers whether malloc and its relatives, new, new[]
 * or their aligned forms made it; a release through another family is
 * reported like a bad pointer, with both families named, and the block is
 * released all the same (QUILLOCK_MISMATCH_CHECK_DISABLED turns it off).
 * Blocks of the other front ends count as the malloc family.
 *
 * Calls.  The caller text (see above) is made from the first return
 * address outside the preload library and the C++ runtime, as far as the
 * frame pointers lead; the function is the C or C++ name ("malloc",
 * "operator delete[]").
 *
 * Start-up.  The first call starts the front end, whenever it comes,
 * exactly once; it reads the settings, creates the default heap and,
 * unless QUILLOCK_FAULT_HANDLER_DISABLED, catches SIGSEGV and SIGBUS for
 * QuillockException (a fault it does not mend goes to the program's
 * handler, the one that was there before or one it installs later through
 * sigaction or signal, or ends the process with the signal).  When the process
 * runs into the kernel's limit of memory mappings, that is said once on
 * the standard error handle and in the log.
 */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

RIRAVIDER_API void  *_crt_malloc(size_t cb);
RIRAVIDER_API void   _crt_free(void *pv);
RIRAVIDER_API void  *_crt_calloc(size_t cItems, size_t cbItem);
RIRAVIDER_API void  *_crt_realloc(void *pv, size_t cb);
RIRAVIDER_API void  *_crt_reallocarray(void *pv, size_t cItems, size_t cbItem);
RIRAVIDER_API void  *_crt_memalign(size_t cbAlign, size_t cb);
RIRAVIDER_API int    _crt_posix_memalign(void **ppv, size_t cbAlign, size_t cb);
RIRAVIDER_API void  *_crt_aligned_alloc(size_t cbAlign, size_t cb);
RIRAVIDER_API void  *_crt_valloc(size_t cb);
RIRAVIDER_API void  *_crt_pvalloc(size_t cb);
/* The size the block was asked for (the bytes it may use); 0 for NULL. */
RIRAVIDER_API size_t _crt_malloc_usable_size(void *pv);

/* operator new and new[] (plain, nothrow, aligned) and the matching
 * delete; the sized deletes are the unsized ones.  On failure the throwing
 * forms call the C++ runtime's new-handler while one is set and then throw
 * std::bad_alloc (without a C++ runtime they abort with a message); the
 * nothrow forms call the handler too and return NULL. */
RIRAVIDER_API void  *_crt_new(size_t cb);
RIRAVIDER_API void  *_crt_new_nothrow(size_t cb);
RIRAVIDER_API void  *_crt_new_array(size_t cb);
RIRAVIDER_API void  *_crt_new_array_nothrow(size_t cb);
RIRAVIDER_API void  *_crt_new_aligned(size_t cb, size_t cbAlign);
RIRAVIDER_API void  *_crt_new_aligned_nothrow(size_t cb, size_t cbAlign);
RIRAVIDER_API void  *_crt_new_array_aligned(size_t cb, size_t cbAlign);
RIRAVIDER_API void  *_crt_new_array_aligned_nothrow(size_t cb, size_t cbAlign);
RIRAVIDER_API void   _crt_delete(void *pv);
RIRAVIDER_API void   _crt_delete_array(void *pv);
RIRAVIDER_API void   _crt_delete_aligned(void *pv, size_t cbAlign);
RIRAVIDER_API void   _crt_delete_array_aligned(void *pv, size_t cbAlign);

/* For the preload library's constructor: starts the front end and makes
 * fork safe (every heap's lock and the registry are taken around fork and
 * given back in both processes). */
RIRAVIDER_API void   _crt_init(void);
/* For the preload library at exit, after every destructor, with the exit
 * status: with QUILLOCK_DUMP_AT_EXIT writes the statistics and the blocks
 * still in use of the front end's heaps to the log (a size value: that many
 * bytes of each block shown); with it or QUILLOCK_LEAK_EXIT_STATUS names the
 * leaks (blocks nothing in the modules' data reaches any more) there and on
 * the standard error handle.  Returns the status to end with:
 * QUILLOCK_LEAK_EXIT_STATUS instead of 0 when there are leaks. */
RIRAVIDER_API int    _crt_exit(int iStatus);

/* sigaction() and signal(), as the C library's, for the preload library:
 * once the fault handler is in place, a program's action for SIGSEGV or
 * SIGBUS is recorded and read back as set, and the fault handler stays
 * first: a fault in a heap's guarded pages is diagnosed, then the
 * program's handler runs as it would have run (its mask and flags
 * honoured), and every other fault goes straight to it.  Before the
 * program set an action, the one read back is what was in place when the
 * handler was installed (normally the default). */
struct sigaction;
typedef void (*PFNCRTSIGNAL)(int);
RIRAVIDER_API int    _crt_sigaction(int iSignal, const struct sigaction *pNew, struct sigaction *pOld);
RIRAVIDER_API PFNCRTSIGNAL _crt_signal(int iSignal, PFNCRTSIGNAL pfnHandler);

#ifdef __cplusplus
}
#endif

#endif /* RIRAVIDER_H */
