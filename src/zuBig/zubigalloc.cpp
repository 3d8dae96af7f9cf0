/*
 * zubigalloc.cpp - page blocks.
 *
 * An object is one mapping of the platform layer.  The allocator keeps its
 * own record of every object (start, end, kind of mapping), so that
 * zuBigFree knows what to release and zuBigCommit knows which object each
 * page belongs to: memory that no object holds is never touched, and a
 * range that runs from one object into the next is done piece by piece.
 *
 * The records form a treap ordered by start address (a binary search tree
 * whose random priorities keep it balanced: expected O(log n) for insert,
 * remove and lookup) in pages of their own, never given back.  A spin lock
 * guards the tree for the tree operations alone; the system calls that
 * commit and decommit run outside it.
 */
#include "zuBig/zubigalloc.h"

ZU_FILE_ID("zubigalloc.cpp");

/* Status of one commit or decommit call. */
#define NO_ERROR                        0u
#define ERROR_ACCESS_DENIED             5u
#define ERROR_INVALID_ADDRESS           487u
#define ERROR_CROSSES_OBJECT_BOUNDARY   0x801Eu

/* Below this line objects may be tiled: the piecewise path follows 64 KB lines there. */
#define ZUBIG_TILED_LINE                ((uintptr_t)0x20000000u)
#define ZUBIG_TILE                      ((uintptr_t)0x10000u)
/* Size of each page block that holds records. */
#define ZUBIG_RECORD_BLOCK              ((size_t)0x10000u)

typedef struct _zuBigObj
{
    uintptr_t           uStart;         /* first byte                        */
    uintptr_t           uEnd;           /* past the last page                */
    ZUFLAGS             fKind;          /* ZUOSMEM_ kind of the mapping      */
    uint32_t            uPrio;          /* a parent's is never lower         */
    struct _zuBigObj   *pLeft;          /* lower start addresses             */
    struct _zuBigObj   *pRight;         /* higher start addresses            */
} ZUBIGOBJ, *PZUBIGOBJ;

static PZUBIGOBJ          pzuBigRoot;
/* The records found last, two by the megabyte their address lies in (a
 * megabyte holds parts of two objects where a heap's regions of 1 MB lie
 * side by side, unaligned): commits come again and again in the same few
 * objects.  An entry is cleared when its record leaves the tree. */
#define ZUBIG_CFOUND                    64u
static PZUBIGOBJ          aapzuBigFound[ZUBIG_CFOUND][2];
static PZUBIGOBJ          pzuBigSpare;  /* unused records, chained by pRight */
static uint32_t           uzuBigSeed = 0x2545F491u;
static volatile uint32_t  fzuBigLocked;

/* Takes and gives back the record lock; a free lock is taken inline. */
static __attribute__((noinline)) void zuBigSpinWait(void)
{
    do
        for (unsigned i = 0; __atomic_load_n(&fzuBigLocked, __ATOMIC_RELAXED); i++)
        {
            if (i < 64)
                __builtin_ia32_pause();
            else
                zuOsYield();
        }
    while (__atomic_exchange_n(&fzuBigLocked, 1u, __ATOMIC_ACQUIRE));
}

static inline void zuBigSpinLock(void)
{
    if (__atomic_exchange_n(&fzuBigLocked, 1u, __ATOMIC_ACQUIRE))
        zuBigSpinWait();
}

static void zuBigSpinUnlock(void)
{
    __atomic_store_n(&fzuBigLocked, 0u, __ATOMIC_RELEASE);
}

/* Holds the record lock for its scope. */
struct ZuBigLock
{
    ZuBigLock() { zuBigSpinLock(); }
    ~ZuBigLock() { zuBigSpinUnlock(); }
    ZuBigLock(const ZuBigLock &) = delete;
    ZuBigLock &operator=(const ZuBigLock &) = delete;
};

/* A fork copies the records as they are: held across it, the lock keeps
 * them whole, and both processes give it back. */
void zuBigForkLock(void)
{
    zuBigSpinLock();
}

void zuBigForkUnlock(void)
{
    zuBigSpinUnlock();
}

/* ---- Records (all under the lock) -------------------------------------- */

static PZUBIGOBJ zuBigNewRecord(void)
{
    if (!pzuBigSpare)
    {
        ZUFLAGS fKind;
        PZUBIGOBJ aRecs = (PZUBIGOBJ)zuOsMemReserve(NULL, ZUBIG_RECORD_BLOCK, FALSE, TRUE, &fKind);
        if (!aRecs)
            return NULL;
        for (size_t i = 0; i < ZUBIG_RECORD_BLOCK / sizeof(ZUBIGOBJ); i++)
        {
            aRecs[i].pRight = pzuBigSpare;
            pzuBigSpare = &aRecs[i];
        }
    }
    PZUBIGOBJ pObj = pzuBigSpare;
    pzuBigSpare = pObj->pRight;
    return pObj;
}

static void zuBigRecycle(PZUBIGOBJ pObj)
{
    pObj->pRight = pzuBigSpare;
    pzuBigSpare = pObj;
}

/* Splits the subtree p into the records starting below uKey and the rest. */
static void zuBigSplit(PZUBIGOBJ p, uintptr_t uKey, PZUBIGOBJ *ppLow, PZUBIGOBJ *ppHigh)
{
    while (p)
    {
        if (p->uStart < uKey)
        {
            *ppLow = p;
            ppLow = &p->pRight;
            p = p->pRight;
        }
        else
        {
            *ppHigh = p;
            ppHigh = &p->pLeft;
            p = p->pLeft;
        }
    }
    *ppLow = *ppHigh = NULL;
}

/* Joins two subtrees, every start in pLow being below every start in pHigh. */
static PZUBIGOBJ zuBigJoin(PZUBIGOBJ pLow, PZUBIGOBJ pHigh)
{
    PZUBIGOBJ pRoot, *pp = &pRoot;
    while (pLow && pHigh)
    {
        if (pLow->uPrio > pHigh->uPrio)
        {
            *pp = pLow;
            pp = &pLow->pRight;
            pLow = pLow->pRight;
        }
        else
        {
            *pp = pHigh;
            pp = &pHigh->pLeft;
            pHigh = pHigh->pLeft;
        }
    }
    *pp = pLow ? pLow : pHigh;
    return pRoot;
}

static void zuBigLink(PZUBIGOBJ pObj)
{
    uzuBigSeed ^= uzuBigSeed << 13;                     /* xorshift32 */
    uzuBigSeed ^= uzuBigSeed >> 17;
    uzuBigSeed ^= uzuBigSeed << 5;
    pObj->uPrio = uzuBigSeed;
    PZUBIGOBJ *pp = &pzuBigRoot;
    while (*pp && (*pp)->uPrio > pObj->uPrio)
        pp = pObj->uStart < (*pp)->uStart ? &(*pp)->pLeft : &(*pp)->pRight;
    zuBigSplit(*pp, pObj->uStart, &pObj->pLeft, &pObj->pRight);
    *pp = pObj;
}

/* Takes the record of the object starting at uStart out of the tree. */
static PZUBIGOBJ zuBigUnlink(uintptr_t uStart)
{
    PZUBIGOBJ *pp = &pzuBigRoot;
    while (*pp && (*pp)->uStart != uStart)
        pp = uStart < (*pp)->uStart ? &(*pp)->pLeft : &(*pp)->pRight;
    PZUBIGOBJ pObj = *pp;
    if (pObj)
    {
        *pp = zuBigJoin(pObj->pLeft, pObj->pRight);
        for (PZUBIGOBJ *apFound : aapzuBigFound)
            for (size_t i = 0; i < 2; i++)
                if (apFound[i] == pObj)
                    apFound[i] = NULL;
    }
    return pObj;
}

/* Copies the record of the object holding address u; FALSE when none does. */
static inline __attribute__((always_inline)) ZUBOOL zuBigFind(uintptr_t u, PZUBIGOBJ pObj)
{
    ZuBigLock  Lock;
    PZUBIGOBJ *apFound = aapzuBigFound[(u >> 20) % ZUBIG_CFOUND];
    for (size_t i = 0; i < 2; i++)
    {
        PZUBIGOBJ pFound = apFound[i];
        if (pFound && u - pFound->uStart < pFound->uEnd - pFound->uStart)
        {
            *pObj = *pFound;
            return TRUE;
        }
    }
    PZUBIGOBJ pBest = NULL;
    for (PZUBIGOBJ p = pzuBigRoot; p;)
    {
        if (p->uStart <= u)
        {
            pBest = p;
            p = p->pRight;
        }
        else
            p = p->pLeft;
    }
    if (!pBest || u >= pBest->uEnd)
        return FALSE;
    apFound[1] = apFound[0];
    apFound[0] = pBest;
    *pObj = *pBest;
    return TRUE;
}

/* ---- Page blocks ---------------------------------------------------------- */

void *zuBigAllocAt(void *pvAt, ZUSIZE cbSize, ZUSIZE flFlags)
{
    ZUASSERT(!(flFlags & ~ZUHEAP_BAF_MASK));
    ZUASSERT(flFlags & ZUHEAP_BAF_TILED ? !(cbSize & 0xffff) : !(cbSize & (ZUPAGESIZE-1)));
    /* HIGHMEM, TILED and GIVEABLE ask nothing more of a flat address space. */
    size_t cb = ((size_t)cbSize + ZUPAGESIZE - 1) & ~(size_t)(ZUPAGESIZE - 1);
    if (!cb)
        return NULL;

    PZUBIGOBJ pObj;
    {
        ZuBigLock Lock;
        pObj = zuBigNewRecord();
    }
    if (!pObj)
        return NULL;
    ZUFLAGS fKind = 0;
    void *pv = zuOsMemReserve(pvAt, cb, (flFlags & ZUHEAP_BAF_SHARED) != 0,
                              !(flFlags & ZUHEAP_BAF_RESERVE_ONLY), &fKind);
    ZuBigLock Lock;
    if (!pv)
    {
        zuBigRecycle(pObj);
        return NULL;
    }
    pObj->uStart = (uintptr_t)pv;
    pObj->uEnd = (uintptr_t)pv + cb;
    pObj->fKind = fKind;
    zuBigLink(pObj);
    return pv;
}

void *zuBigAlloc(ZUSIZE cbSize, ZUSIZE flFlags)
{
    return zuBigAllocAt(NULL, cbSize, flFlags);
}

void zuBigFree(void *pv)
{
    PZUBIGOBJ pObj;
    {
        ZuBigLock Lock;
        pObj = zuBigUnlink((uintptr_t)pv);
    }
    uint32_t rc = ERROR_INVALID_ADDRESS;
    if (pObj)
    {
        rc = zuOsMemRelease(pv, pObj->uEnd - pObj->uStart) ? NO_ERROR : ERROR_ACCESS_DENIED;
        ZuBigLock Lock;
        if (rc == NO_ERROR)
            zuBigRecycle(pObj);
        else
            zuBigLink(pObj);                            /* still mapped: still known */
    }
    ZUASSERT(rc == NO_ERROR);
}

/* What zuBigSetMem does to a range. */
enum ZuBigOp { enmDecommit, enmCommit, enmCommitNew };

/* One commit or decommit of [u, u + cb), which must lie in one object. */
static inline __attribute__((always_inline)) uint32_t zuBigSetMem(uintptr_t u, size_t cb, ZuBigOp enmOp)
{
    ZUBIGOBJ Obj;
    if (!zuBigFind(u, &Obj))
        return ERROR_INVALID_ADDRESS;
    if (cb > Obj.uEnd - u)
        return zuBigFind(Obj.uEnd, &Obj) ? ERROR_CROSSES_OBJECT_BOUNDARY : ERROR_INVALID_ADDRESS;
    ZUBOOL fOk = enmOp == enmCommitNew ? zuOsMemCommitNew((void *)u, cb, Obj.fKind)
               : enmOp == enmCommit    ? zuOsMemCommit((void *)u, cb, Obj.fKind)
               :                         zuOsMemDecommit((void *)u, cb, Obj.fKind);
    return fOk ? NO_ERROR : ERROR_ACCESS_DENIED;
}

/* The piece of [u, u + cbLeft) that the piecewise path does next: up to the
 * next 64 KB line below the tiled line, one page above it, and never past
 * the end of the object holding u (objects here are page-aligned, not
 * tiled, so a 64 KB piece could otherwise run into the next one). */
static size_t zuBigPiece(uintptr_t u, size_t cbLeft)
{
    size_t cb = cbLeft > ZUPAGESIZE && u < ZUBIG_TILED_LINE ? ZUBIG_TILE - (u & (ZUBIG_TILE - 1)) : ZUPAGESIZE;
    if (cb > cbLeft)
        cb = cbLeft;
    ZUBIGOBJ Obj;
    if (zuBigFind(u, &Obj) && cb > Obj.uEnd - u)
        cb = Obj.uEnd - u;
    return cb;
}

/* zuBigSetRange after a first try that failed with rc: once more, then
 * piecewise when the range crosses objects. */
static __attribute__((noinline)) ZUBOOL zuBigSetRangeAgain(uintptr_t u, size_t cb, ZuBigOp enmOp, uint32_t rc)
{
    if (rc != ERROR_CROSSES_OBJECT_BOUNDARY)
        rc = zuBigSetMem(u, cb, enmOp);
    if (rc == ERROR_CROSSES_OBJECT_BOUNDARY)
    {
        for (size_t cbLeft = cb; cbLeft; )
        {
            size_t cbPiece = zuBigPiece(u, cbLeft);
            rc = zuBigSetMem(u, cbPiece, enmOp);
            if (rc != NO_ERROR)
                rc = zuBigSetMem(u, cbPiece, enmOp);
            if (rc != NO_ERROR)
                break;
            u += cbPiece;
            cbLeft -= cbPiece;
        }
    }
    return rc == NO_ERROR;
}

static ZUBOOL zuBigSetRange(void *pv, ZUSIZE cb, ZuBigOp enmOp)
{
    ZUASSERT_TEXT(!((uintptr_t)pv & (ZUPAGESIZE-1)), "!((ZUSIZE)pv & (ZUPAGESIZE-1))");
    ZUASSERT(!(cb & (ZUPAGESIZE-1)));
    uint32_t rc = zuBigSetMem((uintptr_t)pv, cb, enmOp);
    return rc == NO_ERROR || zuBigSetRangeAgain((uintptr_t)pv, cb, enmOp, rc);
}

ZUBOOL zuBigCommit(void *pv, ZUSIZE cb, ZUBOOL fCommit)
{
    return zuBigSetRange(pv, cb, fCommit ? enmCommit : enmDecommit);
}

ZUBOOL zuBigCommitNew(void *pv, ZUSIZE cb)
{
    return zuBigSetRange(pv, cb, enmCommitNew);
}

size_t zuBigCommitRanges(const ZUOSRANGE *paRanges, size_t cRanges)
{
    ZUBIGOBJ Obj;
    ZUFLAGS  fKind = 0;
    for (size_t i = 0; i < cRanges; i++)
    {
        uintptr_t u = (uintptr_t)paRanges[i].pv;
        if (!zuBigFind(u, &Obj) || paRanges[i].cb > Obj.uEnd - u || (i && Obj.fKind != fKind))
            return 0;
        fKind = Obj.fKind;
    }
    return zuOsMemCommitRanges(paRanges, cRanges, fKind);
}
