/*
 * QuillockGCCWrappers.cpp - the EMX/GCC runtime's heap interface on debug
 * heaps: the _gcc__ entry points, the runtime's heap-manager names and the
 * front end's data.
 *
 * Every entry point passes its name without the export's leading '_' as
 * the function of its debug heap calls ("gcc__std_malloc"), its caller
 * text with the line -1 (0 for the operation after the lookup of a block's
 * heap).  The allocating functions without clearing turn a size of 0 into
 * 1.  The standard functions work on the default heap, the tiled ones on
 * _gcc__um_tiled_heap (ordinary debug blocks: nothing is tiled).
 */
#include "zuinternal.h"
#include "frontends/quillockwrappers.h"

ZU_FILE_ID("QuillockGCCWrappers.cpp");

/* The function text of an entry point: its name without the leading '_'. */
#define szGCCFunctionName (szZubaseFunctionName + 1)

/* The front end's heap table and default heap. */
static ZUWRAPFRONTEND GCC = { {}, 0, NULL, szFileId };

/* ---- Data ------------------------------------------------------------------ */
PQUILLOCK _gcc__um_regular_heap = NULL;
PQUILLOCK _gcc__um_tiled_heap   = NULL;
/* Not read by the library. */
ZUBOOL fUseQuillockGCCWrappers = TRUE;

/* The size the allocating functions without clearing ask for. */
static inline ZUSIZE atLeastOne(ZUSIZE cb)
{
    return cb ? cb : 1;
}

int32_t zuDbgHeapGCCInit(void)
{
    if (GCC.pDefaultHeap)
        return 0;
    int32_t rc = zuWrapInitDefaultHeap(&GCC, __builtin_return_address(0), __func__);
    _gcc__um_tiled_heap   = GCC.pDefaultHeap;
    _gcc__um_regular_heap = GCC.pDefaultHeap;
    return rc;
}

/* ---- The entry points shared with the VisualAge C++ front end --------------------
 * The standard functions, the user-heap functions and the heap management of
 * the same shape in both: _gcc__std_malloc, _gcc__msize, ..., _gcc__ustats. */
#define ZUWRAP_FE               GCC
#define ZUWRAP_FE_NAME(name)    _gcc_##name
#define ZUWRAP_FE_STD(name)     _gcc__std_##name
#define ZUWRAP_FE_FUNCTION      szGCCFunctionName
#define ZUWRAP_FE_SIZE(cb)      atLeastOne(cb)
#define ZUWRAP_FE_REGULAR_HEAP  _gcc__um_regular_heap
#include "frontends/quillockwrapentries.inc"

/* ---- Standard functions of this front end ------------------------------------- */

/* A debug block's user data ends at its electric fence, so it can change
 * its size only by moving: the resize in place succeeds only when there is
 * nothing to change. */
ZUWRAP_ENTRY void *_gcc__std_expand(void *pv, ZUSIZE cbNew)
{
    ZUWRAP_CALLER_TEXT(szGCCINT2);
    ZUSIZE cb = zuWrapMSize(GCC.pDefaultHeap, pv, szGCCINT2, -1, 0, szGCCFunctionName);
    return cb && cb == cbNew ? pv : NULL;
}

/* ---- User-heap functions of this front end ----------------------------------- */

ZUWRAP_ENTRY PQUILLOCK _gcc__ucreate2(void *pvInitBlock, ZUSIZE cbInitBlock, int fClean, int flMemType,
                                      PFNQUILLOCKGETMORE pfnGetmore, PFNQUILLOCKRELEASE pfnRelease,
                                      PFNQUILLOCKEXPAND pfnExpand, PFNQUILLOCKSHRINK pfnShrink)
{
    ZUWRAP_CALLER_TEXT(szGCCINT2);
    return zuWrapCreateHeap(&GCC, cbInitBlock, pfnGetmore != NULL, szGCCINT2, szGCCFunctionName);
}

int _gcc__uheap_walk2(PQUILLOCK pHeap, PFNQUILLOCKHEAPWALK2 pfnCallback, void *pvArg)
{
    zuWrapValidateHeap(&GCC, pHeap);
    return -1;
}

int _gcc__uheap_type(PQUILLOCK pHeap)
{
    return zuWrapValidateHeap(&GCC, pHeap) ? 1 : -1;
}

PQUILLOCK _gcc__utdefault(PQUILLOCK pHeap)
{
    if (!zuWrapValidateHeap(&GCC, pHeap))
        return NULL;
    PQUILLOCK pOld = _gcc__um_tiled_heap;
    _gcc__um_tiled_heap = pHeap;
    return pOld;
}

/* ---- Tiled functions ------------------------------------------------------------- */

ZUWRAP_ENTRY void *_gcc__tmalloc(ZUSIZE cb)
{
    ZUWRAP_CALLER_TEXT(szGCCINT2);
    return QuillockAlloc(_gcc__um_tiled_heap, atLeastOne(cb), szGCCINT2, -1, szGCCFunctionName);
}

ZUWRAP_ENTRY void *_gcc__tcalloc(ZUSIZE cItems, ZUSIZE cbItem)
{
    ZUWRAP_CALLER_TEXT(szGCCINT2);
    return zuWrapCalloc(_gcc__um_tiled_heap, cItems, cbItem, szGCCINT2, -1, szGCCFunctionName);
}

ZUWRAP_ENTRY void *_gcc__trealloc(void *pv, ZUSIZE cbNew)
{
    ZUWRAP_CALLER_TEXT(szGCCINT2);
    return zuWrapReAlloc(_gcc__um_tiled_heap, pv, cbNew, szGCCINT2, -1, 0, szGCCFunctionName);
}

ZUWRAP_ENTRY void _gcc__tfree(void *pv)
{
    ZUWRAP_CALLER_TEXT(szGCCINT2);
    zuWrapFree(_gcc__um_tiled_heap, pv, szGCCINT2, -1, 0, szGCCFunctionName);
}

ZUWRAP_ENTRY int _gcc__theapmin(void)
{
    ZUWRAP_CALLER_TEXT(szGCCINT2);
    QuillockHeapMin(_gcc__um_tiled_heap, szGCCINT2, -1, szGCCFunctionName);
    return 0;
}

ZUWRAP_ENTRY void *_gcc__utmalloc(PQUILLOCK pHeap, ZUSIZE cb)
{
    if (!zuWrapValidateHeap(&GCC, pHeap))
        return NULL;
    ZUWRAP_CALLER_TEXT(szGCCINT2);
    return QuillockAlloc(pHeap, atLeastOne(cb), szGCCINT2, -1, szGCCFunctionName);
}

ZUWRAP_ENTRY void *_gcc__utcalloc(PQUILLOCK pHeap, ZUSIZE cItems, ZUSIZE cbItem)
{
    if (!zuWrapValidateHeap(&GCC, pHeap))
        return NULL;
    ZUWRAP_CALLER_TEXT(szGCCINT2);
    return zuWrapCalloc(pHeap, cItems, cbItem, szGCCINT2, -1, szGCCFunctionName);
}

/* ---- The runtime's heap-manager internals ----------------------------------------
 * One entry point behind 24 names, which exist only so that references
 * resolve. */
extern "C" int gcc__um_internal(void)
{
    zuWrapNotImplemented(&GCC, __func__);
    return -1;
}

#define GCC_UM_NAME(name) int name(void) __attribute__((alias("gcc__um_internal")))
GCC_UM_NAME(_gcc__um_walk_error);
GCC_UM_NAME(_gcc__um_crumb_free_maybe_lock);
GCC_UM_NAME(_gcc__um_crumb_alloc);
GCC_UM_NAME(_gcc__um_walk_no_lock);
GCC_UM_NAME(_gcc__um_addmem_nolock);
GCC_UM_NAME(_gcc__um_default_alloc);
GCC_UM_NAME(_gcc__um_init_default_tiled_heap);
GCC_UM_NAME(_gcc__um_alloc_no_lock);
GCC_UM_NAME(_gcc__um_default_expand);
GCC_UM_NAME(_gcc__um_default_shrink);
GCC_UM_NAME(_gcc__um_default_release);
GCC_UM_NAME(_gcc__um_free_maybe_lock);
GCC_UM_NAME(_gcc__um_init_default_regular_heap);
GCC_UM_NAME(_gcc__um_lump_make_free);
GCC_UM_NAME(_gcc__um_lump_link_heap);
GCC_UM_NAME(_gcc__um_lump_unlink_heap);
GCC_UM_NAME(_gcc__um_realloc);
GCC_UM_NAME(_gcc__um_lump_coalesce_free);
GCC_UM_NAME(_gcc__um_lump_unlink_bucket);
GCC_UM_NAME(_gcc__um_lump_free_maybe_lock);
GCC_UM_NAME(_gcc__um_seg_addmem);
GCC_UM_NAME(_gcc__um_seg_setmem);
GCC_UM_NAME(_gcc__um_find_bucket);
GCC_UM_NAME(_gcc__um_lump_alloc);
