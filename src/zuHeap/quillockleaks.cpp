/*
 * quillockleaks.cpp - the leak scan over a set of heaps and the totals of a
 * heap (quillocksvc.h).
 *
 * The scan is a mark and sweep: the marks (fLeakMark) are cleared, every
 * aligned word of the ranges given is taken for a pointer and marks the
 * block in use whose user data holds it, the data of each newly marked
 * block is scanned the same way (from a stack in a page block of its own,
 * as deep as the blocks in use are many), and the blocks left unmarked go
 * to the caller, which decides what is a leak.  The marks are cleared again
 * on the way.
 */
#include "zuinternal.h"
#include "quillocksvc.h"
#include "zuBig/zubigalloc.h"

ZU_FILE_ID("quillockleaks.cpp");

namespace
{

/* A heap being scanned and the bounds its regions lie within. */
struct LeakHeap
{
    PQUILLOCK   pHeap;
    uintptr_t   uLow, uHigh;
};

/* The mark phase: the heaps and a stack of blocks whose data is still to
 * be scanned. */
struct LeakScan
{
    LeakHeap    aHeaps[QUILLOCK_CSCAN_HEAPS];
    size_t      cHeaps;
    uintptr_t   uLow, uHigh;        /* every heap's regions lie within */
    PINFONODE  *papStack;
    size_t      cStack, cStackMax;
};

/* Marks the block whose user data holds the address u, if there is one not
 * marked yet, and puts it on the stack. */
void Reach(LeakScan *pScan, uintptr_t u)
{
    if (u < pScan->uLow || u >= pScan->uHigh)
        return;
    for (size_t i = 0; i < pScan->cHeaps; i++)
    {
        const LeakHeap *pLH = &pScan->aHeaps[i];
        if (u < pLH->uLow || u >= pLH->uHigh)
            continue;
        PINFONODE pIN = INFindContaining(&pLH->pHeap->pUsed, (const void *)u);
        if (!pIN)
            continue;
        if (pIN->fLeakMark || u - (uintptr_t)pIN->pvUser >= pIN->cbUser)
            return;
        pIN->fLeakMark = 1;
        if (pScan->cStack < pScan->cStackMax)
            pScan->papStack[pScan->cStack++] = pIN;
        return;
    }
}

/* Takes every aligned word of [pv, pv + cb) for a pointer. */
void ScanRange(LeakScan *pScan, const void *pv, size_t cb)
{
    uintptr_t u    = ((uintptr_t)pv + sizeof(uintptr_t) - 1) & ~(uintptr_t)(sizeof(uintptr_t) - 1);
    uintptr_t uEnd = (uintptr_t)pv + cb;
    for (; u + sizeof(uintptr_t) <= uEnd; u += sizeof(uintptr_t))
        Reach(pScan, *(const volatile uintptr_t *)u);
}

/* The lowest and the highest address of the heap's regions. */
void HeapBounds(PQUILLOCK pHeap, uintptr_t *puLow, uintptr_t *puHigh)
{
    *puLow = UINTPTR_MAX;
    *puHigh = 0;
    for (PBIGBLOCK pRegion = pHeap->pBigBlock; pRegion; pRegion = pRegion->pNext)
    {
        uintptr_t uStart = (uintptr_t)pRegion->pv;
        if (uStart < *puLow)
            *puLow = uStart;
        if (uStart + pRegion->cb > *puHigh)
            *puHigh = uStart + pRegion->cb;
    }
}

/* Clears the marks of the blocks in use of pHeap; with pfnUnreached, counts
 * those that were not marked first and that it takes for leaks. */
ZUSIZE SweepHeap(PQUILLOCK pHeap, FNQUILLOCKUNREACHED *pfnUnreached, void *pvUser, uint64_t *pcbLeaked)
{
    ZUSIZE          cLeaked = 0;
    ZUAVLPVENUMDATA EnumData;
    for (PINFONODE pIN = (PINFONODE)zuAvlPVIntBeginEnumTree(&pHeap->pUsed, &EnumData, TRUE);
         pIN; pIN = (PINFONODE)zuAvlPVIntGetNextNode(&EnumData))
    {
        if (pfnUnreached && !pIN->fLeakMark && pfnUnreached(pIN, pvUser))
        {
            cLeaked++;
            *pcbLeaked += pIN->cbUser;
        }
        pIN->fLeakMark = 0;
    }
    return cLeaked;
}

} /* namespace */

ZUSIZE QuillockLeakScan(PQUILLOCK const *papHeaps, size_t cHeaps, const ZUOSRANGE *paRanges, size_t cRanges,
                        FNQUILLOCKUNREACHED *pfnUnreached, void *pvUser, uint64_t *pcbLeaked,
                        const char *pszHeapFunc, const char *pszFile, int iLine, const char *pszFunction)
{
    /* The heaps in ascending address order, each validated and locked. */
    LeakScan Scan;
    Scan.cHeaps = 0;
    Scan.uLow   = UINTPTR_MAX;
    Scan.uHigh  = 0;
    for (size_t i = 0; i < cHeaps && i < QUILLOCK_CSCAN_HEAPS; i++)
    {
        if (!papHeaps[i])
            continue;
        size_t k = Scan.cHeaps++;
        for (; k && Scan.aHeaps[k - 1].pHeap > papHeaps[i]; k--)
            Scan.aHeaps[k] = Scan.aHeaps[k - 1];
        Scan.aHeaps[k].pHeap = papHeaps[i];
    }
    size_t cBlocks = 1, cValid = 0;
    for (size_t i = 0; i < Scan.cHeaps; i++)
    {
        LeakHeap *pLH = &Scan.aHeaps[i];
        if (!QuillockIsValidAnchor(pLH->pHeap, FALSE, pszHeapFunc, pszFile, iLine, pszFunction))
            continue;
        Scan.aHeaps[cValid] = *pLH;
        pLH = &Scan.aHeaps[cValid++];
        HeapBounds(pLH->pHeap, &pLH->uLow, &pLH->uHigh);
        INUsedTreeSync(pLH->pHeap);
        if (pLH->uLow < Scan.uLow)
            Scan.uLow = pLH->uLow;
        if (pLH->uHigh > Scan.uHigh)
            Scan.uHigh = pLH->uHigh;
        cBlocks += pLH->pHeap->cCurAllocated;
    }
    Scan.cHeaps = cValid;

    size_t cbStack = (cBlocks * sizeof(PINFONODE) + ZUPAGESIZE - 1) & ~(size_t)(ZUPAGESIZE - 1);
    Scan.papStack  = cbStack <= UINT32_MAX ? (PINFONODE *)zuBigAlloc((ZUSIZE)cbStack, 0) : NULL;
    Scan.cStackMax = Scan.papStack ? cbStack / sizeof(PINFONODE) : 0;
    Scan.cStack    = 0;

    ZUSIZE cLeaked = 0;
    if (Scan.papStack)
    {
        for (size_t i = 0; i < Scan.cHeaps; i++)
            SweepHeap(Scan.aHeaps[i].pHeap, NULL, pvUser, pcbLeaked);
        for (size_t i = 0; i < cRanges; i++)
            ScanRange(&Scan, paRanges[i].pv, paRanges[i].cb);
        while (Scan.cStack)
        {
            PINFONODE pIN = Scan.papStack[--Scan.cStack];
            ScanRange(&Scan, pIN->pvUser, pIN->cbUser);
        }
        for (size_t i = 0; i < Scan.cHeaps; i++)
            cLeaked += SweepHeap(Scan.aHeaps[i].pHeap, pfnUnreached, pvUser, pcbLeaked);
        zuBigFree(Scan.papStack);
    }
    for (size_t i = Scan.cHeaps; i--; )
        zuSemMutexUnLock(&Scan.aHeaps[i].pHeap->Lock);
    return cLeaked;
}

ZUBOOL QuillockHeapTotals(PQUILLOCK pHeap, uint64_t *pcBlocks, uint64_t *pcbInUse, uint64_t *pcbHeld,
                          const char *pszHeapFunc, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!QuillockIsValidAnchor(pHeap, FALSE, pszHeapFunc, pszFile, iLine, pszFunction))
        return FALSE;
    INUsedTreeSync(pHeap);
    ZUAVLPVENUMDATA EnumData;
    for (PINFONODE pIN = (PINFONODE)zuAvlPVIntBeginEnumTree(&pHeap->pUsed, &EnumData, TRUE);
         pIN; pIN = (PINFONODE)zuAvlPVIntGetNextNode(&EnumData))
    {
        (*pcBlocks)++;
        *pcbInUse += pIN->cbUser;
    }
    for (PBIGBLOCK pRegion = pHeap->pBigBlock; pRegion; pRegion = pRegion->pNext)
        *pcbHeld += pRegion->cb;
    zuSemMutexUnLock(&pHeap->Lock);
    return TRUE;
}
