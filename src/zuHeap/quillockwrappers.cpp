/*
 * quillockwrappers.cpp - the frame of the runtime heap front ends: heap
 * tables, caller text, default and user heaps, and the calling rules the
 * entry points share.
 */
#include "zuinternal.h"
#include "zuHeap/quillockwrappers.h"
#include "zuLog/zulog.h"
#include "zuMisc/zumisc.h"

// Heap front ends call these helpers with their own table of heaps, passed in as pFE, to create,
// check, use and destroy heaps of the debug heap core. Creation enters a heap in the table,
// validation looks handles up there, and destruction takes the entry out first. The block
// operations do not consult the table: they ask the core which heap owns the pointer and fall back
// to the given default. Slots and their count change atomically without a lock, so the order of
// the two updates matters wherever the table is touched.
ZU_FILE_ID("quillockwrappers.cpp");

// Execution returns to the caller after the report, so each caller still has to take its own
// failure path. The report carries the front end's file id with the line and function passed in.
void zuWrapAssert(PZUWRAPFRONTEND pFE, const char *pszExpr, int iLine, const char *pszFunction)
{
    if (zuAssertMsg(pszExpr, pFE->pszFileId, iLine, pszFunction))
        zuOsBreakpoint();
}

char *zuWrapCallerText(char *pszBuffer, const void *pvRet)
{
    ZUSIZE cch = zuStrNFormat(pszBuffer, ZUWRAP_CBCALLER, "RetEIP=%p", pvRet);
    // The module name is built one past the terminator, so if the lookup fails the buffer still
    // reads as the plain return address text. On success the terminator becomes a space, which
    // joins both parts.
    char  *pszModule = pszBuffer + cch + 1;
    ZUSIZE uObject = 0;
    uintptr_t uOffset = 0;
    if (zuOsModuleFromAddress(pvRet, pszModule, ZUWRAP_CBMODNAME, &uObject, &uOffset))
    {
        pszBuffer[cch] = ' ';
        char *pszEnd = zuStrEnd(pszModule);
        zuStrNFormat(pszEnd, (ZUSIZE)(ZUWRAP_CBCALLER - (pszEnd - pszBuffer)), " 0x%04x:%p",
                     uObject, (void *)uOffset);
    }
    return pszBuffer;
}

ZUBOOL zuWrapValidateHeap(PZUWRAPFRONTEND pFE, PQUILLOCK pHeap)
{
    uintptr_t uHeap = (uintptr_t)pHeap;
    // Empty slots hold NULL, so without a range check first a NULL handle would match one.
    if (uHeap >= ZU_ADDR_LOWEST && uHeap < ZU_ADDR_END)
    {
        // Only filled slots count towards the limit: with two heaps in slots 0 and 5, this walk
        // ends after slot 5.
        ZUSIZE cPassed = 0;
        for (ZUSIZE i = 0; i < ZUWRAP_CHEAPS && cPassed < pFE->cHeaps; i++)
        {
            PQUILLOCK pSlot = pFE->aHeaps[i];
            if (pSlot == pHeap)
                return TRUE;
            if (pSlot)
                cPassed++;
        }
        /* The walk stops after as many filled slots as there are heaps, but
         * slots it passed may have been emptied meanwhile by other threads,
         * so a handle is refused only after a look at every slot. */
        for (ZUSIZE i = 0; i < ZUWRAP_CHEAPS; i++)
            if (pFE->aHeaps[i] == pHeap)
                return TRUE;
    }
    zuWrapAssert(pFE, "!\"Invalid heap anchor block pointer!\"", __LINE__, "validateHeap");
    return FALSE;
}

void zuWrapAddHeap(PZUWRAPFRONTEND pFE, PQUILLOCK pHeap)
{
    ZUBOOL fCounted = FALSE;
    for (ZUSIZE i = 0; i < ZUWRAP_CHEAPS; i++)
    {
        if (pFE->aHeaps[i])
            continue;
        /* Counted before the slot is filled, so that the count never falls
         * below the filled slots a table check may be passing. */
        if (!fCounted)
        {
            zuAtomicInc(&pFE->cHeaps);
            fCounted = TRUE;
        }
        // The slot is taken only if it is still NULL. When another thread filled it first, the
        // walk goes on to the next slot and the count is not raised again.
        if (zuAtomicSetEqualPtr((void *volatile *)&pFE->aHeaps[i], pHeap, NULL))
            return;
    }
    /* Other threads took the last free slots: the count goes back. */
    if (fCounted)
        zuAtomicDec(&pFE->cHeaps);
    zuWrapAssert(pFE, "!\"Heap table is full!\"", __LINE__, "addHeap");
}

void zuWrapRemoveHeap(PZUWRAPFRONTEND pFE, PQUILLOCK pHeap)
{
    if (!pHeap)
        return;
    for (ZUSIZE i = 0; i < ZUWRAP_CHEAPS; i++)
    {
        if (pFE->aHeaps[i] == pHeap
            && zuAtomicSetEqualPtr((void *volatile *)&pFE->aHeaps[i], NULL, pHeap))
        {
            // Lowered only after the slot is empty, the mirror of the order in zuWrapAddHeap, so
            // the count does not drop below the filled slots.
            zuAtomicDec(&pFE->cHeaps);
            return;
        }
    }
    zuWrapAssert(pFE, "!\"Heap is not in the heap table!\"", __LINE__, "removeHeap");
}

int32_t zuWrapInitDefaultHeap(PZUWRAPFRONTEND pFE, const void *pvRet, const char *pszFunction)
{
    // Repeated calls succeed without creating a second heap. After a failed creation the field is
    // NULL, so a later call tries again.
    if (pFE->pDefaultHeap)
        return 0;
    if (zuLogInit() == 0)
        InitZubaseLog();
    char szCaller[ZUWRAP_CBCALLER];
    zuWrapCallerText(szCaller, pvRet);
    // The caller text takes the place of a file name, with -1 as the line.
    PQUILLOCK pHeap = QuillockCreate(0, 0, 0, szCaller, -1, pszFunction);
    pFE->pDefaultHeap = pHeap;
    if (!pHeap)
        return -1;
    zuWrapAddHeap(pFE, pHeap);
    return 0;
}

PQUILLOCK zuWrapCreateHeap(PZUWRAPFRONTEND pFE, ZUSIZE cbInitBlock, ZUBOOL fGetmore,
                           const char *pszCaller, const char *pszFunction)
{
    /* Without a way to get more memory the heap is eight times its
     * initial block and never grows. */
    ZUSIZE fHeapFlags = fGetmore ? 0 : QUILLOCK_FLAGS_FIXED;
    // Rounded down to whole pages: with 4096-byte pages, an initial block of 1000 gives 8000 and
    // then 4096. A growing heap passes 0 and does not use cbInitBlock.
    ZUSIZE cbMax      = fGetmore ? 0 : (ZUSIZE)(cbInitBlock * 8u) & ~(ZUPAGESIZE - 1);
    PQUILLOCK pHeap = QuillockCreate(fHeapFlags, ZUHEAP_BAF_HIGHMEM, cbMax, pszCaller, -1, pszFunction);
    if (pHeap)
        zuWrapAddHeap(pFE, pHeap);
    return pHeap;
}

int zuWrapDestroyHeap(PZUWRAPFRONTEND pFE, PQUILLOCK pHeap, ZUBOOL fForce,
                      const char *pszCaller, const char *pszFunction)
{
    if (!zuWrapValidateHeap(pFE, pHeap))
        return -1;
    // Out of the table before it is destroyed, so that validation stops accepting the handle
    // before the heap goes away.
    zuWrapRemoveHeap(pFE, pHeap);
    QuillockDestroy(pHeap, fForce, pszCaller, -1, pszFunction);
    return 0;
}

PQUILLOCK zuWrapOwner(PQUILLOCK pDefault, const void *pv,
                      const char *pszFile, int iLine, const char *pszFunction)
{
    PQUILLOCK pHeap = QuillockFindHeap(pv, pszFile, iLine, pszFunction);
    // A pointer without a known owner goes to the default heap, so the operation that follows
    // still runs there and deals with it.
    return pHeap ? pHeap : pDefault;
}

// The block is resized by the heap that owns it, not necessarily pDefault. The two line numbers
// let the owner lookup and the operation be told apart in reports.
void *zuWrapReAlloc(PQUILLOCK pDefault, void *pv, ZUSIZE cbNew, const char *pszFile,
                    int iLineFind, int iLineOp, const char *pszFunction)
{
    PQUILLOCK pHeap = zuWrapOwner(pDefault, pv, pszFile, iLineFind, pszFunction);
    return QuillockReAlloc(pHeap, pv, cbNew, pszFile, iLineOp, pszFunction);
}

void zuWrapFree(PQUILLOCK pDefault, void *pv, const char *pszFile,
                int iLineFind, int iLineOp, const char *pszFunction)
{
    PQUILLOCK pHeap = zuWrapOwner(pDefault, pv, pszFile, iLineFind, pszFunction);
    QuillockFree(pHeap, pv, pszFile, iLineOp, pszFunction);
}

ZUSIZE zuWrapMSize(PQUILLOCK pDefault, void *pv, const char *pszFile,
                   int iLineFind, int iLineOp, const char *pszFunction)
{
    PQUILLOCK pHeap = zuWrapOwner(pDefault, pv, pszFile, iLineFind, pszFunction);
    return QuillockMSize(pHeap, pv, pszFile, iLineOp, pszFunction);
}

PQUILLOCK zuWrapMHeap(PZUWRAPFRONTEND pFE, const void *pv, const char *pszCaller, const char *pszFunction)
{
    PQUILLOCK pHeap = QuillockFindHeap(pv, pszCaller, -1, pszFunction);
    if (!pHeap)
        return NULL;
    // Unlike zuWrapOwner there is no default here. A heap that exists but is not in this front
    // end's table raises the assertion and gives NULL.
    return zuWrapValidateHeap(pFE, pHeap) ? pHeap : NULL;
}

void *zuWrapCalloc(PQUILLOCK pHeap, ZUSIZE cItems, ZUSIZE cbItem,
                   const char *pszFile, int iLine, const char *pszFunction)
{
    // Multiplied in 64 bits so that a product too large for 32 bits is seen, not wrapped: 0x10000
    // items of 0x10000 bytes make 0x100000000, and NULL is returned before the heap is called.
    uint64_t cb = (uint64_t)cItems * cbItem;
    if (cb > 0xFFFFFFFFu)
        return NULL;
    void *pv = QuillockAlloc(pHeap, (ZUSIZE)cb, pszFile, iLine, pszFunction);
    if (pv)
        zuMemZero(pv, (ZUSIZE)cb);
    return pv;
}

int zuWrapHeapChk(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction)
{
    // Gives 0 for a passed check and 3 for a failed one; zuWrapUHeapChk adds 2 for a handle not in
    // the table, in which case the heap is not touched.
    return QuillockHeapCheck(pHeap, pszFile, iLine, pszFunction) ? 0 : 3;
}

int zuWrapUHeapChk(PZUWRAPFRONTEND pFE, PQUILLOCK pHeap, const char *pszCaller, const char *pszFunction)
{
    if (!zuWrapValidateHeap(pFE, pHeap))
        return 2;
    return zuWrapHeapChk(pHeap, pszCaller, -1, pszFunction);
}

void zuWrapNotSupported(PZUWRAPFRONTEND pFE, const char *pszFunction)
{
    zuWrapAssert(pFE, "!\"Call is not supported\"", __LINE__, pszFunction);
}

void zuWrapNotImplemented(PZUWRAPFRONTEND pFE, const char *pszFunction)
{
    zuWrapAssert(pFE, "!\"Call is not implemented\"", __LINE__, pszFunction);
}
