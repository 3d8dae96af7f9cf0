/*
 * quillockwrappers.h - the frame every runtime heap front end is built on.
 *
 * A front end routes a runtime's heap interface into debug heaps.  Each one
 * owns a ZUWRAPFRONTEND: the table of the heaps it created (its default heap
 * and its user heaps), their count and its default heap.  The helpers here
 * implement, once for all front ends, what those entry points share: the
 * table check, registration and removal, the caller text, the creation of
 * the default heap and of user heaps, user heap destruction, the lookup of
 * a block's heap, the calloc and heap-check forms, and the statistics.
 *
 * An entry point builds its caller text from its own return address:
 *     ZUWRAP_CALLER_TEXT(szVACINT2);
 * declares the buffer szVACINT2 and fills it.  The macro must stand in the
 * entry point itself (it reads that function's return address).
 *
 * No helper locks or allocates: the table changes by atomic operations only
 * and is read without a lock; every debug heap serialises its own work.
 */
#ifndef ZUHEAP_QUILLOCKWRAPPERS_H
#define ZUHEAP_QUILLOCKWRAPPERS_H

#include "zuinternal.h"
#include <riravider.h>
#include "zuString/zustring.h"

/* Slots of a front end's heap table. */
#define ZUWRAP_CHEAPS           64u
/* Room for the module name in the caller text, with its NUL. */
#define ZUWRAP_CBMODNAME        40u
/* The caller text: "RetEIP=" address, blank, module name, blank, "0x" and
 * four digits of the segment number, ':' and the offset; 80 bytes hold its
 * longest form on i386, 64-bit addresses need 16 more. */
#define ZUWRAP_CBCALLER         (UINTPTR_MAX > 0xFFFFFFFFu ? 96u : 80u)
static_assert(7 + (2 + 2 * sizeof(void *)) + 1 + (ZUWRAP_CBMODNAME - 1) + 1 + 6 + 1
                  + (2 + 2 * sizeof(void *)) + 1 <= ZUWRAP_CBCALLER,
              "the longest caller text fits its buffer");

/* State of one front end. */
typedef struct _zuWrapFrontEnd
{
    PQUILLOCK volatile  aHeaps[ZUWRAP_CHEAPS];  /* registered heaps; NULL = empty slot      */
    volatile ZUSIZE     cHeaps;                 /* never below the number of filled slots */
    PQUILLOCK           pDefaultHeap;           /* heap of the entry points naming none    */
    const char         *pszFileId;              /* the front end's szFileId, for its reports */
} ZUWRAPFRONTEND, *PZUWRAPFRONTEND;

/* Declares the caller-text buffer sz in an entry point and fills it from
 * that entry point's return address. */
#define ZUWRAP_CALLER_TEXT(sz) \
    char sz[ZUWRAP_CBCALLER]; \
    zuWrapCallerText(sz, __builtin_return_address(0))

/* Definition of an entry point: never inlined into a caller of the
 * library, so that its return address is the program's. */
#define ZUWRAP_ENTRY __attribute__((noinline))

/* Builds the caller text of the return address pvRet into pszBuffer
 * (ZUWRAP_CBCALLER bytes): "RetEIP=%p", then " module 0x%04x:%p" when the
 * address lies in a loaded module; returns pszBuffer.  The texts made are
 * kept by return address until a module is loaded or unloaded, so a call
 * site's text is made once.  Thread-safe; allocates nothing; waits for the
 * loader's lock as zuOsModuleFromAddress does. */
char     *zuWrapCallerText(char *pszBuffer, const void *pvRet);
/* zuWrapCallerText in two steps, for a front end that looks past some
 * return addresses (the C-library one): TRUE, with the text in pszBuffer,
 * when pvRet's text is kept under the identity of its module now (under
 * the module list's generation for an address in no module; and, with
 * fDirect, with the mark that pvRet is no address to look past); otherwise
 * FALSE, and the token read is in *puGeneration for zuWrapCallerTextMake,
 * which makes pvRet's text and keeps it under the module's identity then
 * (that token where it has none), marked direct when fDirect.
 * Thread-safe; allocate nothing. */
/* TRUE when the caller text pszText (NULL: none) names the module
 * pszModule (not ""). */
ZUBOOL    zuWrapCallerTextNames(const char *pszText, const char *pszModule);
ZUBOOL    zuWrapCallerTextKept(char *pszBuffer, const void *pvRet, ZUBOOL fDirect, uint64_t *puGeneration);
/* zuWrapCallerTextKept for the texts kept under the identity of pvRet's
 * module only: takes no lock at all (zuOsModuleIdentity), so it may be
 * called outside the gate of the module lookups; FALSE when no such text
 * is kept. */
ZUBOOL    zuWrapCallerTextKeptNoLock(char *pszBuffer, const void *pvRet, ZUBOOL fDirect);
char     *zuWrapCallerTextMake(char *pszBuffer, const void *pvRet, uint64_t uGeneration, ZUBOOL fDirect);

/* Reports the failed check pszExpr of the front end pFE (its szFileId, the
 * line iLine and the function pszFunction) and breaks when the report asks
 * for it. */
void      zuWrapAssert(PZUWRAPFRONTEND pFE, const char *pszExpr, int iLine, const char *pszFunction);

/* TRUE when pHeap is in the front end's table; otherwise raises the
 * assertion "Invalid heap anchor block pointer!" and returns FALSE.  A
 * handle outside the valid address range is refused without reading a
 * slot. */
ZUBOOL    zuWrapValidateHeap(PZUWRAPFRONTEND pFE, PQUILLOCK pHeap);

/* Enters pHeap in the first free slot; a full table leaves it out (and
 * raises the assertion "Heap table is full!"). */
void      zuWrapAddHeap(PZUWRAPFRONTEND pFE, PQUILLOCK pHeap);

/* Takes pHeap out of the table; NULL or a heap in no slot changes nothing
 * (the latter raises the assertion "Heap is not in the heap table!"). */
void      zuWrapRemoveHeap(PZUWRAPFRONTEND pFE, PQUILLOCK pHeap);

/* Creates the front end's default heap unless it exists: starts the log
 * facility and registers the library's log module, then creates a
 * growable heap with the caller text of pvRet and pszFunction, stores it
 * in pDefaultHeap and registers it; 0, or -1 when creation failed. */
int32_t   zuWrapInitDefaultHeap(PZUWRAPFRONTEND pFE, const void *pvRet, const char *pszFunction);

/* Creates and registers a user heap: fixed at 8 * cbInitBlock rounded down
 * to whole pages without fGetmore, growable with it; NULL on failure. */
PQUILLOCK zuWrapCreateHeap(PZUWRAPFRONTEND pFE, ZUSIZE cbInitBlock, ZUBOOL fGetmore,
                           const char *pszCaller, const char *pszFunction);

/* Destroys a user heap of the table (forced when fForce) after taking it
 * out of the table; 0, or -1 for a refused handle.  The heap's own refusal
 * is not looked at. */
int       zuWrapDestroyHeap(PZUWRAPFRONTEND pFE, PQUILLOCK pHeap, ZUBOOL fForce,
                            const char *pszCaller, const char *pszFunction);

/* The heap that owns the block pv, pDefault when no heap does. */
PQUILLOCK zuWrapOwner(PQUILLOCK pDefault, const void *pv,
                      const char *pszFile, int iLine, const char *pszFunction);

/* The operations on a block the caller holds, in the heap that owns pv
 * (pDefault when no heap does): the owner is looked up with the line
 * iLineFind, the operation gets iLineOp. */
void     *zuWrapReAlloc(PQUILLOCK pDefault, void *pv, ZUSIZE cbNew, const char *pszFile,
                        int iLineFind, int iLineOp, const char *pszFunction);
void      zuWrapFree(PQUILLOCK pDefault, void *pv, const char *pszFile,
                     int iLineFind, int iLineOp, const char *pszFunction);
ZUSIZE    zuWrapMSize(PQUILLOCK pDefault, void *pv, const char *pszFile,
                      int iLineFind, int iLineOp, const char *pszFunction);

/* The heap of the table that owns pv, or NULL; a heap that owns it but is
 * not in the table draws the table check's assertion. */
PQUILLOCK zuWrapMHeap(PZUWRAPFRONTEND pFE, const void *pv, const char *pszCaller, const char *pszFunction);

/* A block of cItems * cbItem bytes from pHeap, cleared; NULL (the heap not
 * called) when the product does not fit in 32 bits, or when the heap gives
 * none. */
void     *zuWrapCalloc(PQUILLOCK pHeap, ZUSIZE cItems, ZUSIZE cbItem,
                       const char *pszFile, int iLine, const char *pszFunction);

/* The runtime's heap check: 0 when QuillockHeapCheck finds pHeap sound, 3
 * when not. */
int       zuWrapHeapChk(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction);

/* The runtime's heap check of a named heap: 2 for a refused handle, else
 * as zuWrapHeapChk. */
int       zuWrapUHeapChk(PZUWRAPFRONTEND pFE, PQUILLOCK pHeap, const char *pszCaller,
                         const char *pszFunction);

/* The runtime's statistics call, for either record type: clears *pStats,
 * fills the fields the record has from the heap's statistics, then runs the
 * table check (whose result does not change the result); 0, or -1 when no
 * statistics could be had (an unwritable record included). */
template <typename HEAPSTATS>
int zuWrapUStats(PZUWRAPFRONTEND pFE, PQUILLOCK pHeap, HEAPSTATS *pStats,
                 const char *pszCaller, const char *pszFunction)
{
    int rc = -1;
    if (!ZUVALIDPTRRANGE(pStats, sizeof(*pStats)))
        zuWrapAssert(pFE, "ZUVALIDPTRRANGE(pStats, sizeof(*pStats))", __LINE__, pszFunction);
    else
    {
        zuMemZero(pStats, sizeof(*pStats));
        QUILLOCKSTATS Stats;
        if (QuillockGetStats(pHeap, &Stats, pszCaller, -1, pszFunction))
        {
            pStats->_provided = Stats.cbTotalMemoryUsed;
            pStats->_used     = Stats.cbCurAllocated;
            pStats->_tiled    = (Stats.fHeapFlags & 0x2000u) ? 1 : 0;
            pStats->_shared   = (Stats.fHeapFlags & 0x4000u) ? 1 : 0;
            pStats->_max_free = Stats.cbMaxAvailBlock;
            /* cppcheck-suppress constStatement ; it reads a requires-expression as statements */
            if constexpr (requires { pStats->_allocs; pStats->_frees; })
            {
                pStats->_allocs = Stats.cAlloc;
                pStats->_frees  = Stats.cFree;
            }
            rc = 0;
        }
    }
    zuWrapValidateHeap(pFE, pHeap);
    return rc;
}

/* Raises the assertion of a call the library does not support, naming
 * pszFunction; the entry point then returns its failure value. */
void      zuWrapNotSupported(PZUWRAPFRONTEND pFE, const char *pszFunction);

/* Raises the assertion of a runtime-internal call that exists only so that
 * references resolve, naming pszFunction. */
void      zuWrapNotImplemented(PZUWRAPFRONTEND pFE, const char *pszFunction);

/* ---- Start-up of the two front ends (called by RiraviDerInit) ------------ */
/* Creates the VisualAge C++ front end's default heap (vac__rmem_init); 0 or -1. */
int32_t   zuDbgHeapVACInit(void);
/* Creates the GCC front end's default heap; 0 or -1. */
int32_t   zuDbgHeapGCCInit(void);

#endif /* ZUHEAP_QUILLOCKWRAPPERS_H */
