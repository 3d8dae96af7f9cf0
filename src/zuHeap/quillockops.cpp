/*
 * quillockops.cpp - the exported operations of a debug heap: create and
 * destroy, allocate, resize, free, size query, heap check and minimise.
 *
 * Each runs in one frame: validate the heap (which locks it), count the
 * call, run the periodic heap check that is due (QuillockPeriodicCheck; the
 * heap check itself does not count), do the work, unlock.  A resize always
 * moves the block: the new block is placed while the old one is still in
 * use, so the two never share memory, and the old block goes into the
 * quarantine, where any access to it faults.
 */
#include "zuinternal.h"
#include "quillockops.h"
#include "quillockbudget.h"
#include "quillockfallback.h"
#include "zuBig/zubigalloc.h"
#include "zuString/zustring.h"
#include "quillockmem.h"

ZU_FILE_ID("quillockops.cpp");

namespace
{

constexpr ZUSIZE cbFirstRegion = 0x100000;          /* a growing heap's first region */
constexpr ZUSIZE cbMaxHeapMin  = 0x10000;           /* smallest maximum size */
constexpr ZUSIZE fHeapFlagsValid = 0xF000 & ~0x4000u;
constexpr ZUSIZE fBigAllocValid  = ZUHEAP_BAF_MASK & ~ZUHEAP_BAF_RESERVE_ONLY;

/* TRUE for the arguments a heap can be created with; the fixed heap's
 * region (its size plus the anchor page) must be a 32-bit size. */
ZUBOOL CreateArgsValid(ZUSIZE fHeapFlags, ZUSIZE fBigAllocFlags, ZUSIZE cbMaxHeapSize)
{
    if ((fBigAllocFlags & ~fBigAllocValid) || (fHeapFlags & ~fHeapFlagsValid))
        return FALSE;
    if (cbMaxHeapSize != 0 && cbMaxHeapSize < cbMaxHeapMin)
        return FALSE;
    if (cbMaxHeapSize % ZUPAGESIZE)
        return FALSE;
    if (fHeapFlags & QUILLOCK_FLAGS_FIXED)
        return cbMaxHeapSize != 0 && cbMaxHeapSize <= UINT32_MAX - ZUPAGESIZE;
    return TRUE;
}

/* Releases everything a heap holds, its lock and finally the first region
 * with the anchor; the heap must be out of the registry. */
void HeapRelease(PQUILLOCK pHeap)
{
    FallbackHeapGone(pHeap);
    for (PBIGBLOCK pRegion = pHeap->pBigBlock; pRegion; pRegion = pRegion->pNext)
        if (pRegion->fFreeable)
            zuBigFree(pRegion->pv);
    for (PSTRINGBLOCK pBlock = pHeap->pStringBlocks; pBlock;)
    {
        PSTRINGBLOCK pNext = pBlock->pNext;
        zuBigFree(pBlock);
        pBlock = pNext;
    }
    for (PINPOOLBLOCK pPool = pHeap->pINPool; pPool;)
    {
        PINPOOLBLOCK pNext = pPool->pNext;
        zuBigFree(pPool);
        pPool = pNext;
    }
    if (pHeap->papINPoolTable)
        zuBigFree(pHeap->papINPoolTable);
    zuSemMutexDestroy(&pHeap->Lock);
    zuBigFree(pHeap);
}

/* Records the first region of a fresh heap as available space and as its
 * first (not freeable) region; FALSE when no record slot can be had. */
ZUBOOL HeapAddFirstRegion(PQUILLOCK pHeap, ZUSIZE cbInitial)
{
    PINFONODE pIN = INAlloc(pHeap);
    if (!pIN)
        return FALSE;
    pIN->enmType  = enmAvail;
    pIN->enmFlags = 0;
    pIN->pvBlock  = (char *)pHeap + ZUPAGESIZE;
    pIN->cbBlock  = cbInitial - ZUPAGESIZE;
    pIN->avlcore.Key     = pIN->pvBlock;
    pIN->avlcoresize.Key = pIN->cbBlock;
    zuAvlPVIntInsert(&pHeap->pAvail, &pIN->avlcore);
    zuAvlULMIntInsert(&pHeap->pAvailSize, &pIN->avlcoresize);

    PBIGBLOCK pRegion = (PBIGBLOCK)INAlloc(pHeap);
    if (!pRegion)
        return FALSE;
    pRegion->fFreeable   = FALSE;
    pRegion->pv          = pIN->pvBlock;
    pRegion->cb          = pIN->cbBlock;
    pRegion->pNext       = NULL;
    pRegion->avlcore.Key = pRegion->pv;
    pHeap->pBigBlock     = pRegion;
    zuAvlPVIntInsert(&pHeap->pBigBlockTree, &pRegion->avlcore);
    return TRUE;
}

/* A heap counter of struct _Quillock. */
typedef ZUSIZE _Quillock::*PCOUNTER;

/* The common frame up to the operation's own work: TRUE with the heap
 * locked, the call counted in *pcCounter and, when fPeriodic, in cCalls,
 * cbMaxRequest raised to cbRequest, and the periodic check done; FALSE for
 * an invalid heap (reported).  The heap of a call pCall (NULL: none) that
 * marks it as its caller's own is locked without the registry's look. */
inline __attribute__((always_inline)) ZUBOOL OpBegin(PQUILLOCK pHeap, const char *pszHeapFunc, PCOUNTER pcCounter,
                                                     ZUBOOL fPeriodic, ZUSIZE cbRequest, const char *pszFile,
                                                     int iLine, const char *pszFunction,
                                                     const QUILLOCKCALL *pCall = NULL)
{
    if (pCall && pCall->fOwnHeap ? !QuillockIsOwnAnchor(pHeap, pszHeapFunc, pszFile, iLine, pszFunction)
                                 : !QuillockIsValidAnchor(pHeap, FALSE, pszHeapFunc, pszFile, iLine, pszFunction))
        return FALSE;
    (pHeap->*pcCounter)++;
    if (pHeap->cbMaxRequest < cbRequest)
        pHeap->cbMaxRequest = cbRequest;
    if (fPeriodic)
        QuillockPeriodicCheck(pHeap, pszFile, iLine, pszFunction);
    return TRUE;
}

void OpEnd(PQUILLOCK pHeap)
{
    zuSemMutexUnLock(&pHeap->Lock);
}

/* Where the call pCall (NULL: all zero) places a new block. */
uint8_t PlaceOf(const QUILLOCKCALL *pCall)
{
    return pCall ? pCall->enmPlace : (uint8_t)enmPlaceHeap;
}

/* A fresh block's records: allocated here and now (by the stack
 * idStack), never resized. */
void SetFirstRecords(PQUILLOCK pHeap, PINFONODE pIN, const char *pszFile, int iLine, const char *pszFunction,
                     uint32_t idStack)
{
    SetLocTime(pHeap, &pIN->Alloc, pszFile, iLine, pszFunction, idStack);
    QuillockMemFill(&pIN->ReAlloc, 0, sizeof(pIN->ReAlloc));
    pIN->cReAlloc = 0;
}

void Fill(void *pv, ZUSIZE cb)
{
    QuillockMemFillLarge(pv, QUILLOCK_FILL_BYTE, cb);
}

/* The cb user bytes at pv of the new block pIN that are not filled: they
 * read zeros, as fresh pages do; a packed block's slot may have held
 * another block, so its bytes are cleared here (once, not before a fill
 * or a copy). */
void Clear(const INFONODE *pIN, void *pv, ZUSIZE cb)
{
    if (pIN->enmFlags & enmFallback)
        QuillockMemFill(pv, 0, cb);
}

/* Reports a release of pIN through the family enmFamily (enmFamilyAny:
 * none is checked) when that is not the family that allocated it. */
void CheckFamily(PQUILLOCK pHeap, const INFONODE *pIN, uint8_t enmFamily, const char *pszReleasedBy,
                 const char *pszHeapFunc, const char *pszFile, int iLine, const char *pszFunction)
{
    if (enmFamily != enmFamilyAny && pIN->enmFamily != enmFamily && !fCfgNoMismatchCheck)
        INReportMismatch(pHeap, pIN, pszReleasedBy, pszHeapFunc, pszFile, iLine, pszFunction);
}

/* The work of a resize of the block pOld (NULL: none) to cb bytes aligned
 * to cbAlign, the new block of the family enmFamily (enmFamilyAny: the old
 * block's) placed as enmPlace says, by the stack idStack; the new user
 * pointer, or NULL. */
void *ReAllocLocked(PQUILLOCK pHeap, PINFONODE pOld, ZUSIZE cb, ZUSIZE cbAlign, uint8_t enmFamily,
                    uint8_t enmPlace, const char *pszFile, int iLine, const char *pszFunction, uint32_t idStack)
{
    if (!cb)
    {
        if (pOld)
            QuillockFreeInt(pHeap, pOld, pszFile, iLine, pszFunction, idStack);
        return NULL;
    }
    PINFONODE pNew = QuillockAllocPlacedInt(pHeap, cb, cbAlign, enmPlace);
    if (!pNew)
        return NULL;
    if (enmFamily != enmFamilyAny)
        pNew->enmFamily = enmFamily;
    else if (pOld)
        pNew->enmFamily = pOld->enmFamily;
    if (!pOld)
    {
        SetFirstRecords(pHeap, pNew, pszFile, iLine, pszFunction, idStack);
        Fill(pNew->pvUser, cb);
        return pNew->pvUser;
    }

    pOld->cReAlloc++;
    SetLocTime(pHeap, &pOld->ReAlloc, pszFile, iLine, pszFunction, idStack);
    pNew->cReAlloc = pOld->cReAlloc;
    pNew->Alloc    = pOld->Alloc;
    pNew->ReAlloc  = pOld->ReAlloc;
    ZUSIZE cbKept  = pOld->cbUser < cb ? pOld->cbUser : cb;
    QuillockMemCopy(pNew->pvUser, pOld->pvUser, cbKept);
    if (cb > cbKept && !(pHeap->fHeapFlags & QUILLOCK_FLAGS_NOFILL))
        Fill((char *)pNew->pvUser + cbKept, cb - cbKept);
    else if (cb > cbKept)
        Clear(pNew, (char *)pNew->pvUser + cbKept, cb - cbKept);
    QuillockFreeInt(pHeap, pOld, pszFile, iLine, pszFunction, idStack);
    return pNew->pvUser;
}

} /* namespace */

static_assert(sizeof(QUILLOCK) <= ZUPAGESIZE, "the anchor fits the page committed for it");

PQUILLOCK QuillockCreate(ZUSIZE fHeapFlags, ZUSIZE fBigAllocFlags, ZUSIZE cbMaxHeapSize,
                         const char *pszFile, int iLine, const char *pszFunction)
{
    if (!CreateArgsValid(fHeapFlags, fBigAllocFlags, cbMaxHeapSize))
        return NULL;
    InitGlobals();
    if (!QuillockRegistryInit())
        return NULL;

    ZUSIZE cbInitial = (fHeapFlags & QUILLOCK_FLAGS_FIXED) ? cbMaxHeapSize + ZUPAGESIZE : cbFirstRegion;
    PQUILLOCK pHeap = (PQUILLOCK)zuBigAlloc(cbInitial, fBigAllocFlags | ZUHEAP_BAF_RESERVE_ONLY);
    if (!pHeap)
        return NULL;
    if (!zuBigCommit(pHeap, ZUPAGESIZE, TRUE))
    {
        zuBigFree(pHeap);
        return NULL;
    }

    zuMemCpy(pHeap->szSignature, QUILLOCK_SIGNATURE, sizeof(pHeap->szSignature));
    pHeap->fHeapFlags     = fHeapFlags;
    pHeap->fBigAllocFlags = fBigAllocFlags;
    pHeap->cbMaxHeapSize  = cbMaxHeapSize ? cbMaxHeapSize : UINT32_MAX;
    if (zuSemMutexCreate(&pHeap->Lock, (fBigAllocFlags & ZUHEAP_BAF_SHARED) ? TRUE : FALSE) != ZUSEM_NO_ERROR)
    {
        zuBigFree(pHeap);
        return NULL;
    }

    SetLocTime(pHeap, &pHeap->Create, ZUVALIDPSZ(pszFile) && *pszFile ? pszFile : "QuillockCreate",
               iLine, pszFunction);
    if (pHeap->pStringBlocks && HeapAddFirstRegion(pHeap, cbInitial) && QuillockRegister(pHeap))
        return pHeap;
    HeapRelease(pHeap);
    return NULL;
}

ZUBOOL QuillockDestroy(PQUILLOCK pHeap, ZUBOOL fForced, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!QuillockIsValidAnchor(pHeap, FALSE, "QuillockDestroy", pszFile, iLine, pszFunction))
        return FALSE;

    HeapCheckLocked(pHeap, pszFile, iLine, pszFunction);    /* its result does not matter */
    if ((!fForced && pHeap->cCurAllocated != 0) || !QuillockUnregister(pHeap))
    {
        zuSemMutexUnLock(&pHeap->Lock);
        return FALSE;
    }
    QuillockBudgetHeapGone(pHeap);
    HeapRelease(pHeap);
    return TRUE;
}

void *QuillockAlloc(PQUILLOCK pHeap, ZUSIZE cb, const char *pszFile, int iLine, const char *pszFunction)
{
    return QuillockAllocEx(pHeap, cb, 1, enmFamilyMalloc, FALSE, pszFile, iLine, pszFunction);
}

void *QuillockAllocEx(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign, uint8_t enmFamily, ZUBOOL fZeroed,
                      const char *pszFile, int iLine, const char *pszFunction, const QUILLOCKCALL *pCall)
{
    if (!OpBegin(pHeap, "zuHeapAlloc", &_Quillock::cAlloc, TRUE, cb, pszFile, iLine, pszFunction, pCall))
        return NULL;
    void     *pvResult = NULL;
    PINFONODE pIN = cb ? QuillockAllocPlacedInt(pHeap, cb, cbAlign, PlaceOf(pCall)) : NULL;
    if (pIN)
    {
        pIN->enmFamily = enmFamily;
        SetFirstRecords(pHeap, pIN, pszFile, iLine, pszFunction, pCall ? pCall->idStack : 0);
        /* A new block's user bytes read zeros (fresh pages, or a packed
         * block cleared here): a cleared block on pages of its own is left
         * as it is, so that a large calloc costs no memory until written. */
        if (!fZeroed && !(pHeap->fHeapFlags & QUILLOCK_FLAGS_NOFILL) && fCfgPadUser)
            Fill(pIN->pvUser, cb);
        else
            Clear(pIN, pIN->pvUser, cb);
        pvResult = pIN->pvUser;
    }
    OpEnd(pHeap);
    return pvResult;
}

void *QuillockReAlloc(PQUILLOCK pHeap, void *pv, ZUSIZE cb, const char *pszFile, int iLine, const char *pszFunction)
{
    return QuillockReAllocEx(pHeap, pv, cb, 1, enmFamilyAny, pszFile, iLine, pszFunction);
}

void *QuillockReAllocEx(PQUILLOCK pHeap, void *pv, ZUSIZE cb, ZUSIZE cbAlign, uint8_t enmFamily,
                        const char *pszFile, int iLine, const char *pszFunction, const QUILLOCKCALL *pCall)
{
    if (!OpBegin(pHeap, "QuillockReAlloc", &_Quillock::cReAlloc, TRUE, cb, pszFile, iLine, pszFunction, pCall))
        return NULL;
    void     *pvResult = NULL;
    PINFONODE pOld = pv ? INFindByUserPtr(pHeap, pv, &pHeap->pUsed, "QuillockReAlloc", pszFile, iLine, pszFunction)
                        : NULL;
    if (pOld)
        CheckFamily(pHeap, pOld, enmFamily, "realloc()", "QuillockReAlloc", pszFile, iLine, pszFunction);
    if (!pv || pOld)
        pvResult = ReAllocLocked(pHeap, pOld, cb, cbAlign, enmFamily, PlaceOf(pCall), pszFile, iLine, pszFunction,
                                 pCall ? pCall->idStack : 0);
    OpEnd(pHeap);
    return pvResult;
}

void QuillockFree(PQUILLOCK pHeap, void *pv, const char *pszFile, int iLine, const char *pszFunction)
{
    QuillockFreeEx(pHeap, pv, enmFamilyAny, pszFile, iLine, pszFunction);
}

void QuillockFreeEx(PQUILLOCK pHeap, void *pv, uint8_t enmFamily, const char *pszFile, int iLine,
                    const char *pszFunction, const QUILLOCKCALL *pCall)
{
    if (!OpBegin(pHeap, "QuillockFree", &_Quillock::cFree, TRUE, 0, pszFile, iLine, pszFunction, pCall))
        return;
    /* A block in use is found with its path in the tree, which its release
     * then takes it out by; anything else is diagnosed. */
    ZUAVLSTACK<ZUAVLPVNODECORE> UsedPath;
    PINFONODE pIN = pv ? INFindUsedPath(pHeap, pv, &UsedPath) : NULL;
    if (!pIN && pv)
        INFindByUserPtr(pHeap, pv, &pHeap->pUsed, "QuillockFree", pszFile, iLine, pszFunction);
    if (pIN)
    {
        /* A mismatch is reported; the block goes all the same, as every
         * family releases its blocks alike. */
        CheckFamily(pHeap, pIN, enmFamily, QuillockFamilyReleaseName(enmFamily), "QuillockFree",
                    pszFile, iLine, pszFunction);
        QuillockFreeInt(pHeap, pIN, pszFile, iLine, pszFunction, pCall ? pCall->idStack : 0, &UsedPath);
    }
    OpEnd(pHeap);
}

ZUSIZE QuillockMSize(PQUILLOCK pHeap, void *pv, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!OpBegin(pHeap, "QuillockMSize", &_Quillock::cMSize, TRUE, 0, pszFile, iLine, pszFunction))
        return 0;
    PINFONODE pIN = pv ? INFindByUserPtr(pHeap, pv, &pHeap->pUsed, "QuillockMSize", pszFile, iLine, pszFunction)
                       : NULL;
    ZUSIZE cb = pIN ? pIN->cbUser : 0;
    OpEnd(pHeap);
    return cb;
}

ZUBOOL QuillockHeapCheck(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!OpBegin(pHeap, "QuillockHeapCheck", &_Quillock::cHeapCheck, FALSE, 0, pszFile, iLine, pszFunction))
        return FALSE;
    ZUBOOL fResult = HeapCheckLocked(pHeap, pszFile, iLine, pszFunction);
    OpEnd(pHeap);
    return fResult;
}

void QuillockHeapMin(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction)
{
    if (OpBegin(pHeap, "QuillockHeapMin", &_Quillock::cHeapMin, TRUE, 0, pszFile, iLine, pszFunction))
        OpEnd(pHeap);
}
