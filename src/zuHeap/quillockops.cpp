/*
 * quillockops.cpp - the exported block operations of a debug heap:
 * allocate, resize, free, size query, heap check and minimise.
 *
 * Each runs in one frame: validate the heap (which locks it), count the
 * call, run the periodic heap check every cCfgHeapCheckInterval counted
 * calls (the heap check itself does not count), do the work, unlock.  A
 * resize always moves the block: the new block is placed while the old one
 * is still in use, so the two never share memory, and the old block goes
 * into the quarantine, where any access to it faults.
 */
#include "zuinternal.h"
#include "quillockops.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockops.cpp");

namespace
{

/* A heap counter of struct _Quillock. */
typedef ZUSIZE _Quillock::*PCOUNTER;

/* The common frame up to the operation's own work: TRUE with the heap
 * locked, the call counted in *pcCounter and, when fPeriodic, in cCalls,
 * cbMaxRequest raised to cbRequest, and the periodic check done; FALSE for
 * an invalid heap (reported). */
ZUBOOL OpBegin(PQUILLOCK pHeap, const char *pszHeapFunc, PCOUNTER pcCounter, ZUBOOL fPeriodic, ZUSIZE cbRequest,
               const char *pszFile, int iLine, const char *pszFunction)
{
    if (!QuillockIsValidAnchor(pHeap, FALSE, pszHeapFunc, pszFile, iLine, pszFunction))
        return FALSE;
    (pHeap->*pcCounter)++;
    if (pHeap->cbMaxRequest < cbRequest)
        pHeap->cbMaxRequest = cbRequest;
    if (fPeriodic && QuillockCountCall(pHeap))
        HeapCheckLocked(pHeap, pszFile, iLine, pszFunction);
    return TRUE;
}

void OpEnd(PQUILLOCK pHeap)
{
    zuSemMutexUnLock(&pHeap->Lock);
}

/* A fresh block's records: allocated here and now, never resized. */
void SetFirstRecords(PQUILLOCK pHeap, PINFONODE pIN, const char *pszFile, int iLine, const char *pszFunction)
{
    SetLocTime(pHeap, &pIN->Alloc, pszFile, iLine, pszFunction);
    zuMemZero(&pIN->ReAlloc, sizeof(pIN->ReAlloc));
    pIN->cReAlloc = 0;
}

void Fill(void *pv, ZUSIZE cb)
{
    zuMemSet(pv, QUILLOCK_FILL_BYTE, cb);
}

/* The work of a resize of the block pOld (NULL: none) to cb bytes; the new
 * user pointer, or NULL. */
void *ReAllocLocked(PQUILLOCK pHeap, PINFONODE pOld, ZUSIZE cb, const char *pszFile, int iLine,
                    const char *pszFunction)
{
    if (!cb)
    {
        if (pOld)
            QuillockFreeInt(pHeap, pOld, pszFile, iLine, pszFunction);
        return NULL;
    }
    PINFONODE pNew = QuillockAllocInt(pHeap, cb);
    if (!pNew)
        return NULL;
    if (!pOld)
    {
        SetFirstRecords(pHeap, pNew, pszFile, iLine, pszFunction);
        Fill(pNew->pvUser, cb);
        return pNew->pvUser;
    }

    pOld->cReAlloc++;
    SetLocTime(pHeap, &pOld->ReAlloc, pszFile, iLine, pszFunction);
    pNew->cReAlloc = pOld->cReAlloc;
    pNew->Alloc    = pOld->Alloc;
    pNew->ReAlloc  = pOld->ReAlloc;
    ZUSIZE cbKept  = pOld->cbUser < cb ? pOld->cbUser : cb;
    zuMemCpy(pNew->pvUser, pOld->pvUser, cbKept);
    if (cb > cbKept && !(pHeap->fHeapFlags & QUILLOCK_FLAGS_NOFILL))
        Fill((char *)pNew->pvUser + cbKept, cb - cbKept);
    QuillockFreeInt(pHeap, pOld, pszFile, iLine, pszFunction);
    return pNew->pvUser;
}

} /* namespace */

void *QuillockAlloc(PQUILLOCK pHeap, ZUSIZE cb, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!OpBegin(pHeap, "zuHeapAlloc", &_Quillock::cAlloc, TRUE, cb, pszFile, iLine, pszFunction))
        return NULL;
    void     *pvResult = NULL;
    PINFONODE pIN = cb ? QuillockAllocInt(pHeap, cb) : NULL;
    if (pIN)
    {
        SetFirstRecords(pHeap, pIN, pszFile, iLine, pszFunction);
        if (!(pHeap->fHeapFlags & QUILLOCK_FLAGS_NOFILL) && fCfgPadUser)
            Fill(pIN->pvUser, cb);
        pvResult = pIN->pvUser;
    }
    OpEnd(pHeap);
    return pvResult;
}

void *QuillockReAlloc(PQUILLOCK pHeap, void *pv, ZUSIZE cb, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!OpBegin(pHeap, "QuillockReAlloc", &_Quillock::cReAlloc, TRUE, cb, pszFile, iLine, pszFunction))
        return NULL;
    void     *pvResult = NULL;
    PINFONODE pOld = pv ? INFindByUserPtr(pHeap, pv, &pHeap->pUsed, "QuillockReAlloc", pszFile, iLine, pszFunction)
                        : NULL;
    if (!pv || pOld)
        pvResult = ReAllocLocked(pHeap, pOld, cb, pszFile, iLine, pszFunction);
    OpEnd(pHeap);
    return pvResult;
}

void QuillockFree(PQUILLOCK pHeap, void *pv, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!OpBegin(pHeap, "QuillockFree", &_Quillock::cFree, TRUE, 0, pszFile, iLine, pszFunction))
        return;
    PINFONODE pIN = pv ? INFindByUserPtr(pHeap, pv, &pHeap->pUsed, "QuillockFree", pszFile, iLine, pszFunction)
                       : NULL;
    if (pIN)
        QuillockFreeInt(pHeap, pIN, pszFile, iLine, pszFunction);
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
