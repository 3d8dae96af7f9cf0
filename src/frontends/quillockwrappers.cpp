/*
 * quillockwrappers.cpp - the frame of the runtime heap front ends: heap
 * tables, caller text, default and user heaps, and the calling rules the
 * entry points share.
 */
#include "zuinternal.h"
#include "frontends/quillockwrappers.h"
#include "zuHeap/quillockmem.h"
#include "zuLog/zulog.h"
#include "zuMisc/zumisc.h"

ZU_FILE_ID("quillockwrappers.cpp");

void zuWrapAssert(PZUWRAPFRONTEND pFE, const char *pszExpr, int iLine, const char *pszFunction)
{
    if (zuAssertMsg(pszExpr, pFE->pszFileId, iLine, pszFunction))
        zuOsBreakpoint();
}

namespace
{

/* ---- The caller texts made so far ------------------------------------------
 * A caller text depends on nothing but the return address and the module
 * that holds it, so the texts made are kept by return address, with a token
 * of that module read before the text was made, in a direct-mapped table
 * of the library's own memory: the module's identity (zuOsModuleIdentity,
 * lock-free), or where it has none the generation of the loader's module
 * list, so that a module loaded or unloaded since makes the entry stale.
 * An entry is guarded by its
 * sequence word, odd while it is written: a reader copies the entry without
 * a lock and keeps the copy only when the word was even and unchanged
 * meanwhile; a writer that finds the word odd, or loses it to another one,
 * leaves the entry as it is.  So nobody waits, and an entry left odd by a
 * fork meanwhile is only never used again in the child. */
constexpr size_t cCallerCache     = 512;
constexpr int    cCallerCacheBits = 9;
constexpr size_t cCallerWords     = ZUWRAP_CBCALLER / sizeof(uintptr_t);
static_assert(cCallerCache == (size_t)1 << cCallerCacheBits, "the table's size is a power of two");
static_assert(ZUWRAP_CBCALLER % sizeof(uintptr_t) == 0, "the text is copied in words");

struct CallerCacheEntry
{
    uint32_t    uSeq;
    uint32_t    auGeneration[2];        /* low and high half */
    uint16_t    fDirect;                /* pvRet is known to be no address to look past */
    uint16_t    cWords;                 /* words of auText up to the one with the NUL */
    const void *pvRet;
    uintptr_t   auText[cCallerWords];   /* the whole buffer, zeros after the text */
};

CallerCacheEntry aCallerCache[cCallerCache];

CallerCacheEntry *CallerCacheSlot(const void *pvRet)
{
    uint64_t u = (uint64_t)(uintptr_t)pvRet * 0x9E3779B97F4A7C15ull;
    return &aCallerCache[(size_t)(u >> (64 - cCallerCacheBits))];
}

/* TRUE, with the text in pszBuffer, when the entry holds pvRet's text of
 * the generation uGeneration, marked direct if fDirect. */
inline __attribute__((always_inline)) ZUBOOL CallerCacheGet(const CallerCacheEntry *pEntry, const void *pvRet,
                                                            uint64_t uGeneration, ZUBOOL fDirect, char *pszBuffer)
{
    uint32_t uSeq = __atomic_load_n(&pEntry->uSeq, __ATOMIC_ACQUIRE);
    if ((uSeq & 1) || __atomic_load_n(&pEntry->pvRet, __ATOMIC_RELAXED) != pvRet
        || (fDirect && !__atomic_load_n(&pEntry->fDirect, __ATOMIC_RELAXED))
        || __atomic_load_n(&pEntry->auGeneration[0], __ATOMIC_RELAXED) != (uint32_t)uGeneration
        || __atomic_load_n(&pEntry->auGeneration[1], __ATOMIC_RELAXED) != (uint32_t)(uGeneration >> 32))
        return FALSE;
    /* Copied into the buffer at once, up to the word with the NUL (the
     * buffer's rest is not read): a torn copy is made anew there. */
    size_t cWords = __atomic_load_n(&pEntry->cWords, __ATOMIC_RELAXED);
    if (cWords > cCallerWords)
        return FALSE;
    for (size_t i = 0; i < cWords; i++)
    {
        uintptr_t u = __atomic_load_n(&pEntry->auText[i], __ATOMIC_RELAXED);
        QuillockMemCopy(pszBuffer + i * sizeof(u), &u, sizeof(u));
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(&pEntry->uSeq, __ATOMIC_RELAXED) == uSeq;
}

/* Stores pvRet's text pszBuffer of the generation uGeneration in the entry,
 * marked direct if fDirect, unless another thread is writing it. */
void CallerCachePut(CallerCacheEntry *pEntry, const void *pvRet, uint64_t uGeneration, ZUBOOL fDirect,
                    const char *pszBuffer)
{
    uint32_t uSeq = __atomic_load_n(&pEntry->uSeq, __ATOMIC_RELAXED);
    if ((uSeq & 1)
        || !__atomic_compare_exchange_n(&pEntry->uSeq, &uSeq, uSeq + 1, FALSE, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        return;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    uintptr_t auText[cCallerWords];
    QuillockMemCopy(auText, pszBuffer, sizeof(auText));
    __atomic_store_n(&pEntry->pvRet, pvRet, __ATOMIC_RELAXED);
    __atomic_store_n(&pEntry->auGeneration[0], (uint32_t)uGeneration, __ATOMIC_RELAXED);
    __atomic_store_n(&pEntry->auGeneration[1], (uint32_t)(uGeneration >> 32), __ATOMIC_RELAXED);
    __atomic_store_n(&pEntry->fDirect, (uint16_t)!!fDirect, __ATOMIC_RELAXED);
    __atomic_store_n(&pEntry->cWords, (uint16_t)(QuillockStrLength(pszBuffer, ZUWRAP_CBCALLER - 1) / sizeof(uintptr_t) + 1),
                     __ATOMIC_RELAXED);
    for (size_t i = 0; i < cCallerWords; i++)
        __atomic_store_n(&pEntry->auText[i], auText[i], __ATOMIC_RELAXED);
    __atomic_store_n(&pEntry->uSeq, uSeq + 2, __ATOMIC_RELEASE);
}

/* Makes pvRet's caller text in pszBuffer, zeros after it. */
void MakeCallerText(char *pszBuffer, const void *pvRet)
{
    QuillockMemFill(pszBuffer, 0, ZUWRAP_CBCALLER);
    ZUSIZE cch = zuStrNFormat(pszBuffer, ZUWRAP_CBCALLER, "RetEIP=%p", pvRet);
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
}

} /* namespace */

char *zuWrapCallerText(char *pszBuffer, const void *pvRet)
{
    uint64_t uGeneration;
    if (!zuWrapCallerTextKept(pszBuffer, pvRet, FALSE, &uGeneration))
        zuWrapCallerTextMake(pszBuffer, pvRet, uGeneration, FALSE);
    return pszBuffer;
}

ZUBOOL zuWrapCallerTextNames(const char *pszText, const char *pszModule)
{
    /* "RetEIP=<address> <module> 0x<object>:<offset>" */
    if (!pszText || !pszModule[0])
        return FALSE;
    while (*pszText && *pszText != ' ')
        pszText++;
    if (*pszText++ != ' ')
        return FALSE;
    while (*pszModule && *pszText == *pszModule)
        pszText++, pszModule++;
    return !*pszModule && *pszText == ' ';
}

ZUBOOL zuWrapCallerTextKept(char *pszBuffer, const void *pvRet, ZUBOOL fDirect, uint64_t *puGeneration)
{
    /* The token is read first: a text made while the module changes is
     * stored under the older token, which no later call has. */
    uint64_t uToken = zuOsModuleIdentity(pvRet);
    /* The module list's generation (a walk of the list) only for an
     * address in no module; otherwise the identity stands for it. */
    *puGeneration = uToken ? uToken : zuOsModuleGeneration();
    return *puGeneration && CallerCacheGet(CallerCacheSlot(pvRet), pvRet, *puGeneration, fDirect, pszBuffer);
}

ZUBOOL zuWrapCallerTextKeptNoLock(char *pszBuffer, const void *pvRet, ZUBOOL fDirect)
{
    uint64_t uToken = zuOsModuleIdentity(pvRet);
    return uToken && CallerCacheGet(CallerCacheSlot(pvRet), pvRet, uToken, fDirect, pszBuffer);
}

char *zuWrapCallerTextMake(char *pszBuffer, const void *pvRet, uint64_t uGeneration, ZUBOOL fDirect)
{
    uint64_t uToken = uGeneration ? zuOsModuleIdentity(pvRet) : 0;
    MakeCallerText(pszBuffer, pvRet);
    if (uGeneration)
        CallerCachePut(CallerCacheSlot(pvRet), pvRet, uToken ? uToken : uGeneration, fDirect, pszBuffer);
    return pszBuffer;
}

ZUBOOL zuWrapValidateHeap(PZUWRAPFRONTEND pFE, PQUILLOCK pHeap)
{
    uintptr_t uHeap = (uintptr_t)pHeap;
    if (uHeap >= ZU_ADDR_LOWEST && uHeap < ZU_ADDR_END)
    {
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
            zuAtomicDec(&pFE->cHeaps);
            return;
        }
    }
    zuWrapAssert(pFE, "!\"Heap is not in the heap table!\"", __LINE__, "removeHeap");
}

int32_t zuWrapInitDefaultHeap(PZUWRAPFRONTEND pFE, const void *pvRet, const char *pszFunction)
{
    if (pFE->pDefaultHeap)
        return 0;
    if (zuLogInit() == 0)
        InitZubaseLog();
    char szCaller[ZUWRAP_CBCALLER];
    zuWrapCallerText(szCaller, pvRet);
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
    zuWrapRemoveHeap(pFE, pHeap);
    QuillockDestroy(pHeap, fForce, pszCaller, -1, pszFunction);
    return 0;
}

PQUILLOCK zuWrapOwner(PQUILLOCK pDefault, const void *pv,
                      const char *pszFile, int iLine, const char *pszFunction)
{
    PQUILLOCK pHeap = QuillockFindHeap(pv, pszFile, iLine, pszFunction);
    return pHeap ? pHeap : pDefault;
}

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
    return zuWrapValidateHeap(pFE, pHeap) ? pHeap : NULL;
}

void *zuWrapCalloc(PQUILLOCK pHeap, ZUSIZE cItems, ZUSIZE cbItem,
                   const char *pszFile, int iLine, const char *pszFunction)
{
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
