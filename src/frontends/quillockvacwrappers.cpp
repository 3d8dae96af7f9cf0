/*
 * quillockvacwrappers.cpp - the VisualAge C++ runtime's heap interface on
 * debug heaps: the vac_ entry points and their data.
 *
 * Every entry point passes its own name as the function of its debug heap
 * calls; the ordinary ones pass their caller text with the line -1 (0 for
 * the operation after the lookup of a block's heap), the debugging forms
 * the caller's file and line.
 */
#include "zuinternal.h"
#include "frontends/quillockwrappers.h"

// Turns calls made under the vac_ names into debug heap calls, with VAC as the shared record of
// the known heaps and the default one. The ZUWRAP_FE macros shape the entry points drawn from the
// shared include; the others are written out here. Calls without a heap handle use the default
// heap that vac__rmem_init makes and vac__rmem_term ends, though resize and free first look for
// the block's real owner. User-heap calls that allocate, trim, check or dump first look the handle
// up in VAC's table. The internals at the end raise an assertion and do no heap work.
ZU_FILE_ID("quillockvacwrappers.cpp");

/* The front end's heap table and default heap. */
static ZUWRAPFRONTEND VAC = { {}, 0, NULL, szFileId };

/* ---- Exported data ------------------------------------------------------- */
PQUILLOCK    vac__reg_heap    = NULL;
PQUILLOCK    vac__heapdbg     = NULL;
unsigned int vac__heap_inc    = 65536;
unsigned int vac__walk_used   = 0;
unsigned int vac__single_heap = 0;
// The three pointers start at the plain entry points, so a call through one takes the same path as
// a direct call unless another function is stored here.
void *(*vac__umalloc_ptr)(PQUILLOCK pHeap, ZUSIZE cb) = vac__umalloc;
void  (*vac__ufree_ptr)(PQUILLOCK pHeap, void *pv)    = vac__ufree;
int   (*vac__uheapmin_ptr)(PQUILLOCK pHeap)           = vac__uheapmin;
ZUBOOL       fUseQuillockVACWrappers = TRUE;

/* ---- The entry points shared with the GCC front end ----------------------------
 * The standard functions, the user-heap functions and the heap management of
 * the same shape in both: vac_malloc, vac__msize, ..., vac__ustats. */
#define ZUWRAP_FE               VAC
// Both name macros give the same prefix here, so standard and user-heap functions alike come out
// as vac_ names.
#define ZUWRAP_FE_NAME(name)    vac_##name
#define ZUWRAP_FE_STD(name)     vac_##name
// Expands inside each generated function, so reports carry that entry point's own name.
#define ZUWRAP_FE_FUNCTION      __func__
#define ZUWRAP_FE_SIZE(cb)      (cb)
#define ZUWRAP_FE_REGULAR_HEAP  vac__reg_heap
#include "frontends/quillockwrapentries.inc"

/* ---- Debugging forms on the default heap ------------------------------------ */

void *vac__debug_malloc(ZUSIZE cb, const char *pszFile, int iLine)
{
    return QuillockAlloc(VAC.pDefaultHeap, cb, pszFile, iLine, __func__);
}

void *vac__debug_calloc(ZUSIZE cItems, ZUSIZE cbItem, const char *pszFile, int iLine)
{
    // The product is formed in 64 bits and anything above 0xFFFFFFFF gives NULL without an
    // allocation: 65536 items of 65536 bytes make 0x100000000 and are refused, while 65536 of
    // 65535 go on to the heap. A block that is obtained is zeroed.
    return zuWrapCalloc(VAC.pDefaultHeap, cItems, cbItem, pszFile, iLine, __func__);
}

void *vac__debug_realloc(void *pv, ZUSIZE cbNew, const char *pszFile, int iLine)
{
    // The default heap is only the fallback for a block whose owner is not found; a block of a
    // user heap is resized in that heap. The line is passed twice, once for the owner lookup and
    // once for the resize.
    return zuWrapReAlloc(VAC.pDefaultHeap, pv, cbNew, pszFile, iLine, iLine, __func__);
}

void vac__debug_free(void *pv, const char *pszFile, int iLine)
{
    zuWrapFree(VAC.pDefaultHeap, pv, pszFile, iLine, iLine, __func__);
}

int vac__debug_heapmin(const char *pszFile, int iLine)
{
    QuillockHeapMin(VAC.pDefaultHeap, pszFile, iLine, __func__);
    // The result is fixed: nothing the trim does is passed back to the caller.
    return 0;
}

ZUWRAP_ENTRY void vac__heap_check(void)
{
    ZUWRAP_CALLER_TEXT(szVACINT2);
    QuillockHeapCheck(VAC.pDefaultHeap, szVACINT2, -1, __func__);
}

ZUWRAP_ENTRY void vac__dump_allocated(ZUSIZE cbDump)
{
    ZUWRAP_CALLER_TEXT(szVACINT2);
    QuillockWriteAllocated(VAC.pDefaultHeap, 2, cbDump, FALSE, szVACINT2, -1, __func__);
}

ZUWRAP_ENTRY void vac__dump_allocated_delta(ZUSIZE cbDump)
{
    ZUWRAP_CALLER_TEXT(szVACINT2);
    // TRUE selects the delta form; otherwise the call equals the one in vac__dump_allocated.
    QuillockWriteAllocated(VAC.pDefaultHeap, 2, cbDump, TRUE, szVACINT2, -1, __func__);
}

// Three underscores after vac mark the form that takes the caller's file and line; the form with
// two builds a caller text instead.
void vac___heap_check(const char *pszFile, int iLine)
{
    QuillockHeapCheck(VAC.pDefaultHeap, pszFile, iLine, __func__);
}

void vac___dump_allocated(ZUSIZE cbDump, const char *pszFile, int iLine)
{
    QuillockWriteAllocated(VAC.pDefaultHeap, 2, cbDump, FALSE, pszFile, iLine, __func__);
}

void vac___dump_allocated_delta(ZUSIZE cbDump, const char *pszFile, int iLine)
{
    QuillockWriteAllocated(VAC.pDefaultHeap, 2, cbDump, TRUE, pszFile, iLine, __func__);
}

/* ---- User-heap functions of this front end ------------------------------------ */

/* The named heap's resize and free go to the heap unchecked: its own
 * anchor check reports a bad handle. */
ZUWRAP_ENTRY void *vac__urealloc(PQUILLOCK pHeap, void *pv, ZUSIZE cbNew)
{
    ZUWRAP_CALLER_TEXT(szVACINT2);
    // No owner lookup here, unlike vac__debug_realloc: the heap named by the caller gets the
    // request even when the block came from another one.
    return QuillockReAlloc(pHeap, pv, cbNew, szVACINT2, -1, __func__);
}

ZUWRAP_ENTRY void vac__ufree(PQUILLOCK pHeap, void *pv)
{
    ZUWRAP_CALLER_TEXT(szVACINT2);
    QuillockFree(pHeap, pv, szVACINT2, -1, __func__);
}

void *vac__debug_umalloc(PQUILLOCK pHeap, ZUSIZE cb, const char *pszFile, int iLine)
{
    // The check compares the handle with VAC's table entries and does not read the heap itself. A
    // handle that is not in the table, such as that of a destroyed heap, raises an assertion and
    // the caller gets NULL.
    if (!zuWrapValidateHeap(&VAC, pHeap))
        return NULL;
    return QuillockAlloc(pHeap, cb, pszFile, iLine, __func__);
}

void *vac__debug_ucalloc(PQUILLOCK pHeap, ZUSIZE cItems, ZUSIZE cbItem, const char *pszFile, int iLine)
{
    if (!zuWrapValidateHeap(&VAC, pHeap))
        return NULL;
    return zuWrapCalloc(pHeap, cItems, cbItem, pszFile, iLine, __func__);
}

void *vac__debug_urealloc(PQUILLOCK pHeap, void *pv, ZUSIZE cbNew, const char *pszFile, int iLine)
{
    return QuillockReAlloc(pHeap, pv, cbNew, pszFile, iLine, __func__);
}

void vac__debug_ufree(PQUILLOCK pHeap, void *pv, const char *pszFile, int iLine)
{
    QuillockFree(pHeap, pv, pszFile, iLine, __func__);
}

int vac__debug_uheapmin(PQUILLOCK pHeap, const char *pszFile, int iLine)
{
    // Here -1 means a refused handle; vac__debug_heapmin takes no handle and so has no such
    // result.
    if (!zuWrapValidateHeap(&VAC, pHeap))
        return -1;
    QuillockHeapMin(pHeap, pszFile, iLine, __func__);
    return 0;
}

ZUWRAP_ENTRY void vac__uheap_check(PQUILLOCK pHeap)
{
    // Tested before the caller text is built, so a refused handle costs no text.
    if (!zuWrapValidateHeap(&VAC, pHeap))
        return;
    ZUWRAP_CALLER_TEXT(szVACINT2);
    QuillockHeapCheck(pHeap, szVACINT2, -1, __func__);
}

ZUWRAP_ENTRY void vac__udump_allocated(PQUILLOCK pHeap, ZUSIZE cbDump)
{
    if (!zuWrapValidateHeap(&VAC, pHeap))
        return;
    ZUWRAP_CALLER_TEXT(szVACINT2);
    QuillockWriteAllocated(pHeap, 2, cbDump, FALSE, szVACINT2, -1, __func__);
}

ZUWRAP_ENTRY void vac__udump_allocated_delta(PQUILLOCK pHeap, ZUSIZE cbDump)
{
    if (!zuWrapValidateHeap(&VAC, pHeap))
        return;
    ZUWRAP_CALLER_TEXT(szVACINT2);
    QuillockWriteAllocated(pHeap, 2, cbDump, TRUE, szVACINT2, -1, __func__);
}

void vac___uheap_check(PQUILLOCK pHeap, const char *pszFile, int iLine)
{
    if (zuWrapValidateHeap(&VAC, pHeap))
        QuillockHeapCheck(pHeap, pszFile, iLine, __func__);
}

void vac___udump_allocated(PQUILLOCK pHeap, ZUSIZE cbDump, const char *pszFile, int iLine)
{
    if (zuWrapValidateHeap(&VAC, pHeap))
        QuillockWriteAllocated(pHeap, 2, cbDump, FALSE, pszFile, iLine, __func__);
}

void vac___udump_allocated_delta(PQUILLOCK pHeap, ZUSIZE cbDump, const char *pszFile, int iLine)
{
    if (zuWrapValidateHeap(&VAC, pHeap))
        QuillockWriteAllocated(pHeap, 2, cbDump, TRUE, pszFile, iLine, __func__);
}

/* ---- Heap management ------------------------------------------------------------ */

ZUWRAP_ENTRY int vac__rmem_init(void)
{
    // Returns 0 at once when a default heap exists, so a repeated call keeps that heap and its
    // blocks; -1 means that none could be made. The return address is taken here, in the entry
    // point's own frame, because it becomes the caller text recorded for the new heap.
    int32_t rc = zuWrapInitDefaultHeap(&VAC, __builtin_return_address(0), __func__);
    // Runs whatever rc is: after a failure it is given NULL, after a repeated call the heap
    // already in place.
    setDefaultHeap(VAC.pDefaultHeap);
    return rc;
}

ZUWRAP_ENTRY int vac__rmem_term(void)
{
    /* Whatever heap is the default now ends, with every block in it. */
    PQUILLOCK pHeap = VAC.pDefaultHeap;
    // The heap stops being the default and leaves the table before it is destroyed, so that
    // zuWrapValidateHeap no longer accepts its handle while it is being taken down. Keep this
    // order.
    setDefaultHeap(NULL);
    // With no default heap this returns without touching the table or raising an assertion.
    zuWrapRemoveHeap(&VAC, pHeap);
    ZUWRAP_CALLER_TEXT(szVACINT2);
    QuillockDestroy(pHeap, TRUE, szVACINT2, -1, __func__);
    return 0;
}

int32_t zuDbgHeapVACInit(void)
{
    return vac__rmem_init();
}

int vac__uflush(PQUILLOCK pHeap, ZUSIZE u1)
{
    // A fixed answer; neither the handle nor the size is looked at.
    return -1;
}

int vac__upool(PQUILLOCK pHeap, ZUSIZE u1, ZUSIZE u2, ZUSIZE u3, ZUSIZE u4)
{
    return -1;
}

int vac__walking(void)
{
    return 1;
}

PQUILLOCK vac__runtime_heap(void)
{
    // Read at each call, so the result is NULL until a heap is stored in vac__reg_heap.
    return vac__reg_heap;
}

void *vac__chk_if_heap(void *pv, ZUSIZE u1, ZUSIZE u2)
{
    // Hands the pointer back as given, without any lookup, so the result says nothing about
    // whether it belongs to a heap.
    return pv;
}

void *vac__int_ipmd_heap_check(void)
{
    return NULL;
}

/* ---- Runtime internals that exist only so that references resolve ----------- */

int vac__test_dbg_allocated(void *pv)
{
    // Raises an assertion that names this function, and may stop at a breakpoint depending on how
    // the assertion is answered. If execution goes on, the 0 is only a filler and no verdict on
    // the block.
    zuWrapNotImplemented(&VAC, __func__);
    return 0;
}

int vac__int_uheap_verify(void)
{
    zuWrapNotImplemented(&VAC, __func__);
    return 0;
}

int vac__int_unlink_item(ZUSIZE u1, ZUSIZE u2, ZUSIZE u3)
{
    zuWrapNotImplemented(&VAC, __func__);
    return 0;
}

int vac__tm_msg_print(ZUSIZE u1, ZUSIZE u2, ZUSIZE u3, ZUSIZE u4)
{
    zuWrapNotImplemented(&VAC, __func__);
    return 0;
}

void *vac__int_umalloc(PQUILLOCK pHeap, ZUSIZE cb)
{
    zuWrapNotImplemented(&VAC, __func__);
    // NULL looks like a failed allocation to the caller; pHeap is not used.
    return NULL;
}

void vac__int_rfree(void *pv)
{
    // The block is left as it is, neither released nor looked up.
    zuWrapNotImplemented(&VAC, __func__);
}

int vac__rnode_delete(ZUSIZE u1, ZUSIZE u2, ZUSIZE u3, ZUSIZE u4)
{
    zuWrapNotImplemented(&VAC, __func__);
    return 0;
}

void *vac__int_uaddmem(PQUILLOCK pHeap, void *pvBlock, ZUSIZE cbBlock)
{
    zuWrapNotImplemented(&VAC, __func__);
    // The memory offered is not added to the heap and stays with the caller.
    return NULL;
}

void *vac_get_reg_mem(ZUSIZE cb)
{
    zuWrapNotImplemented(&VAC, __func__);
    return NULL;
}

void *vac__reg_allocmem(PQUILLOCK pHeap, ZUSIZE cb)
{
    zuWrapNotImplemented(&VAC, __func__);
    return NULL;
}

void *vac__tiled_allocmem(ZUSIZE cb)
{
    zuWrapNotImplemented(&VAC, __func__);
    return NULL;
}

void vac_free_reg_mem(void *pv)
{
    zuWrapNotImplemented(&VAC, __func__);
}
