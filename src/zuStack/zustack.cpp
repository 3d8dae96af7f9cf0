/*
 * zustack.cpp - stack capture and the stack depot.
 *
 * The depot is one reservation of the bound's size: a table of buckets
 * (the first id of each hash chain), then the stacks, each a header and
 * its frames, appended in the order they came and never changed or
 * removed.  An id is the offset of its stack's header in pointer-sized
 * units plus one.  Stacks are published by storing the end of the used
 * part and then the bucket's new first id with release order, so a reader
 * that loads them with acquire order sees whole stacks only, and takes no
 * lock.  Insertions are ordered by a spin lock that holds its owner's
 * thread id.
 *
 * Bound: the last sixteenth of the depot takes only stacks cut to their
 * innermost cFramesCut frames, so that once the rest is full (told once on
 * the standard error handle and in the log) new stacks still name the
 * calling code; once that is full too, captures give 0.
 */
#include "zuinternal.h"
#include "zuStack/zustack.h"
#include "zuLog/zulog.h"
#include "zuMisc/zumisc.h"
#include "zuString/zustring.h"

ZU_FILE_ID("zustack.cpp");

namespace
{

typedef struct _ZuStackHead
{
    uint32_t    idNext;             /* the next stack of the bucket's chain; 0: none */
    uint32_t    uHash;
    uint32_t    cFrames;            /* 1 to ZUSTACK_DEPTH_MAX, | fHeadFault */
} ZUSTACKHEAD;

constexpr ZUSIZE   cbUnit       = sizeof(uintptr_t);
constexpr ZUSIZE   cbHead       = (sizeof(ZUSTACKHEAD) + cbUnit - 1) & ~(cbUnit - 1);
constexpr ZUSIZE   cbCommitStep = 0x10000;
constexpr unsigned cFramesCut   = 2;
/* In a header's cFrames: a fault's stack (its first frame the faulting
 * instruction plus one). */
constexpr uint32_t fHeadFault   = 0x80000000u;
/* A bucket per this many bytes of the depot (a stack of 16 frames takes
 * 144 bytes on x86-64, 80 on i386). */
constexpr ZUSIZE   cbPerBucket  = 256;
/* Spins of a fault's insertion that finds the lock held by another thread. */
constexpr unsigned cFaultSpins  = 64;

constexpr unsigned cOwnMax      = 4;

struct DEPOT
{
    uint8_t            *pb;             /* the reservation */
    ZUFLAGS             fKind;
    ZUSIZE              cb;             /* its size, the bound */
    volatile uint32_t  *pauBuckets;
    uint32_t            fMask;          /* buckets - 1 */
    ZUSIZE              offFirst;       /* the first stack's offset */
    ZUSIZE              offCut;         /* where only cut stacks go */
    volatile ZUSIZE     offEnd;         /* the end of the stacks published */
    ZUSIZE              offCommitted;
    ZUSIZE              cStacks;
    volatile uint32_t   uOwner;         /* the inserting thread's id; 0: free */
    volatile ZUSIZE     fFullTold;
};

DEPOT              Depot;

/* The hash of c frames pau and of the header's count uCount (c | fHeadFault). */
uint32_t Hash(const uintptr_t *pau, unsigned c, uint32_t uCount)
{
    uint64_t u = 0x9E3779B97F4A7C15ull ^ uCount;
    for (unsigned i = 0; i < c; i++)
    {
        u = (u ^ pau[i]) * 0xFF51AFD7ED558CCDull;
        u ^= u >> 29;
    }
    return (uint32_t)(u ^ (u >> 32));
}

const ZUSTACKHEAD *HeadOf(uint32_t id)
{
    return (const ZUSTACKHEAD *)(Depot.pb + (uintptr_t)(id - 1) * cbUnit);
}

const uintptr_t *FramesOf(const ZUSTACKHEAD *pHead)
{
    return (const uintptr_t *)((const uint8_t *)pHead + cbHead);
}

uint32_t Find(uint32_t uHash, const uintptr_t *pau, unsigned c, uint32_t uCount)
{
    uint32_t id = __atomic_load_n(&Depot.pauBuckets[uHash & Depot.fMask], __ATOMIC_ACQUIRE);
    while (id)
    {
        const ZUSTACKHEAD *pHead = HeadOf(id);
        if (pHead->uHash == uHash && pHead->cFrames == uCount && zuMemCmp(FramesOf(pHead), pau, c * cbUnit) == 0)
            return id;
        id = pHead->idNext;
    }
    return 0;
}

/* Takes the insertion lock; FALSE when the calling thread holds it (a
 * signal in its insertion) or, for a fault, when another thread keeps it. */
ZUBOOL Lock(ZUBOOL fFault)
{
    const uint32_t uSelf = zuOsThreadId();
    for (unsigned cSpins = 0;; cSpins++)
    {
        uint32_t uFree = 0;
        if (__atomic_compare_exchange_n(&Depot.uOwner, &uFree, uSelf, FALSE, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return TRUE;
        if (uFree == uSelf || (fFault && cSpins >= cFaultSpins))
            return FALSE;
        zuOsYield();
    }
}

void Unlock(void)
{
    __atomic_store_n(&Depot.uOwner, 0u, __ATOMIC_RELEASE);
}

enum { enmStored, enmFull, enmFailed };

/* Appends the stack and publishes it under its id *pid; the caller holds
 * the insertion lock. */
int Append(uint32_t uHash, const uintptr_t *pau, unsigned c, uint32_t uCount, uint32_t *pid)
{
    const ZUSIZE off = Depot.offEnd;
    const ZUSIZE cb  = cbHead + c * cbUnit;
    if (off + cb > (c > cFramesCut ? Depot.offCut : Depot.cb))
        return enmFull;
    if (off + cb > Depot.offCommitted)
    {
        /* The next step of commitment, within the reservation (whole pages). */
        ZUSIZE cbStep = Depot.cb - Depot.offCommitted < cbCommitStep ? Depot.cb - Depot.offCommitted : cbCommitStep;
        if (!zuOsMemCommit(Depot.pb + Depot.offCommitted, cbStep, Depot.fKind))
            return enmFailed;
        Depot.offCommitted += cbStep;
    }
    volatile uint32_t *pidBucket = &Depot.pauBuckets[uHash & Depot.fMask];
    ZUSTACKHEAD       *pHead = (ZUSTACKHEAD *)(Depot.pb + off);
    pHead->idNext  = *pidBucket;
    pHead->uHash   = uHash;
    pHead->cFrames = uCount;
    zuMemCpy((uint8_t *)pHead + cbHead, pau, c * cbUnit);
    *pid = (uint32_t)(off / cbUnit + 1);
    Depot.cStacks++;
    __atomic_store_n(&Depot.offEnd, off + cb, __ATOMIC_RELEASE);
    __atomic_store_n(pidBucket, *pid, __ATOMIC_RELEASE);
    return enmStored;
}

/* Inserts the stack unless another thread did meanwhile; *pid gets its id. */
int Insert(uint32_t uHash, const uintptr_t *pau, unsigned c, ZUBOOL fFault, uint32_t *pid)
{
    if (!Lock(fFault))
        return enmFailed;
    const uint32_t uCount = c | (fFault ? fHeadFault : 0);
    *pid = Find(uHash, pau, c, uCount);
    int iResult = *pid ? enmStored : Append(uHash, pau, c, uCount, pid);
    Unlock();
    return iResult;
}

/* Says once that the depot is full. */
void TellFull(void)
{
    if (!zuAtomicSetEqual(&Depot.fFullTold, TRUE, FALSE))
        return;
    char   szText[320];
    ZUSIZE cch = zuStrNFormat(szText, sizeof(szText),
                              "Quillock: the stack depot is full: QUILLOCK_STACK_DEPOT_MAX=%u bytes hold %u "
                              "stacks.  New stacks keep their innermost %u frames from now on, and none at all "
                              "once the room kept for those is full too.\r\n",
                              Depot.cb, Depot.cStacks, cFramesCut);
    zuLog(hzuLogMod, szFileId, __LINE__, "ZuStackCapture", ZULOG_TYPE_QUILLOCK, "%s", szText);
    zuOsWrite(2, szText, cch);
}

} /* namespace */

volatile uint32_t cZuStackDepth;
ZUOSRANGE         aZuStackOwn[cOwnMax];
volatile uint32_t cZuStackOwn;

ZUSTACKID ZuStackStore(void *const *papv, unsigned c, ZUBOOL fFault)
{
    const uintptr_t *pau = (const uintptr_t *)papv;
    const uint32_t uCount = c | (fFault ? fHeadFault : 0);
    uint32_t uHash = Hash(pau, c, uCount);
    uint32_t id = Find(uHash, pau, c, uCount);
    if (id)
        return id;
    int iResult = Insert(uHash, pau, c, fFault, &id);
    if (iResult != enmFull || c <= cFramesCut)
        return iResult == enmStored ? id : 0;
    if (!fFault)
        TellFull();
    return ZuStackStore(papv, cFramesCut, fFault);
}

void ZuStackInit(unsigned cDepth, ZUSIZE cbDepotMax)
{
    if (!cDepth || Depot.pb)
        return;
    cDepth = cDepth < ZUSTACK_DEPTH_MAX ? cDepth : ZUSTACK_DEPTH_MAX;
    ZUSIZE cb = cbDepotMax > ZUSTACK_DEPOT_MIN ? cbDepotMax : ZUSTACK_DEPOT_MIN;
    cb = cb < UINT32_MAX - ZUPAGESIZE ? (cb + ZUPAGESIZE - 1) & ~(ZUPAGESIZE - 1) : UINT32_MAX & ~(ZUPAGESIZE - 1);
    uint32_t cBuckets = 1024;
    while (cBuckets < cb / cbPerBucket)
        cBuckets <<= 1;
    ZUSIZE cbBuckets = (cBuckets * sizeof(uint32_t) + ZUPAGESIZE - 1) & ~(ZUPAGESIZE - 1);
    uint8_t *pb = (uint8_t *)zuOsMemReserve(NULL, cb, FALSE, FALSE, &Depot.fKind);
    if (!pb)
        return;
    if (!zuOsMemCommit(pb, cbBuckets, Depot.fKind))
    {
        zuOsMemRelease(pb, cb);
        return;
    }
    Depot.pb           = pb;
    Depot.cb           = cb;
    Depot.pauBuckets   = (volatile uint32_t *)pb;
    Depot.fMask        = cBuckets - 1;
    Depot.offFirst     = cbBuckets;
    Depot.offEnd       = cbBuckets;
    Depot.offCommitted = cbBuckets;
    Depot.offCut       = (cb - cb / 16) & ~(cbUnit - 1);
    ZuStackSkipModuleOf((const void *)&ZuStackInit);
    __atomic_store_n(&cZuStackDepth, cDepth, __ATOMIC_RELEASE);
}

void ZuStackSkipModuleOf(const void *pv)
{
    ZUOSRANGE Range;
    ZUBOOL    fMain;
    /* The main program holds the library when it is linked in statically:
     * then only the callers' counts of frames apply. */
    if (!zuOsModuleSpan(pv, &Range, &fMain) || fMain)
        return;
    uint32_t c = __atomic_load_n(&cZuStackOwn, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < c; i++)
        if (aZuStackOwn[i].pv == Range.pv)
            return;
    if (c < cOwnMax)
    {
        aZuStackOwn[c] = Range;
        __atomic_store_n(&cZuStackOwn, c + 1, __ATOMIC_RELEASE);
    }
}

unsigned ZuStackDepth(void)
{
    return __atomic_load_n(&cZuStackDepth, __ATOMIC_ACQUIRE);
}

ZUSTACKID ZuStackCaptureContext(const void *pvUContext)
{
    void  *apv[ZUSTACK_DEPTH_MAX];
    size_t c = zuOsStackWalk(pvUContext, 0, NULL, 0, apv, ZuStackDepth());
    return c ? ZuStackStore(apv, (unsigned)c, TRUE) : 0;
}

namespace
{

/* The header of stack id, NULL for id 0 or an id the depot never gave. */
const ZUSTACKHEAD *ValidHead(ZUSTACKID id)
{
    if (!id || !Depot.pb || id - 1 >= Depot.cb / cbUnit)
        return NULL;
    ZUSIZE off = (id - 1) * cbUnit;
    ZUSIZE offEnd = __atomic_load_n(&Depot.offEnd, __ATOMIC_ACQUIRE);
    if (off < Depot.offFirst || off + cbHead > offEnd)
        return NULL;
    const ZUSTACKHEAD *pHead = HeadOf(id);
    unsigned c = pHead->cFrames & ~fHeadFault;
    if (!c || c > ZUSTACK_DEPTH_MAX || off + cbHead + c * cbUnit > offEnd
        || Hash(FramesOf(pHead), c, pHead->cFrames) != pHead->uHash)
        return NULL;
    return pHead;
}

} /* namespace */

unsigned ZuStackFrames(ZUSTACKID id, void **papvFrames, unsigned cMax)
{
    const ZUSTACKHEAD *pHead = ValidHead(id);
    if (!pHead)
        return 0;
    unsigned c = pHead->cFrames & ~fHeadFault;
    c = c < cMax ? c : cMax;
    if (c)
        zuMemCpy(papvFrames, FramesOf(pHead), c * cbUnit);
    return c;
}

ZUBOOL ZuStackIsFault(ZUSTACKID id)
{
    const ZUSTACKHEAD *pHead = ValidHead(id);
    return pHead && (pHead->cFrames & fHeadFault);
}

void ZuStackForkChild(void)
{
    __atomic_store_n(&Depot.uOwner, 0u, __ATOMIC_RELAXED);
}
