/*
 * quillockloose.cpp - the loose list: the packed blocks in use, which the
 * placement keeps in no tree (enmLoose, quillockfallback.h), and their
 * entry into pUsed for the readers that walk it.  Below the placement and
 * the checks, which both use it.
 */
#include "zuinternal.h"
#include "quillockfallback.h"

ZU_FILE_ID("quillockloose.cpp");

void FallbackLooseAdd(PQUILLOCK pHeap, PINFONODE pIN)
{
    pIN->enmFlags |= enmLoose;
    pIN->pINPrev   = NULL;
    pIN->pINNext   = pHeap->pINLooseNew;
    if (pHeap->pINLooseNew)
        pHeap->pINLooseNew->pINPrev = pIN;
    else
        pHeap->pINLooseOld = pIN;
    pHeap->pINLooseNew = pIN;
}

void FallbackLooseRemove(PQUILLOCK pHeap, PINFONODE pIN)
{
    if (pHeap->pINCheckLoose == pIN)
        pHeap->pINCheckLoose = pIN->pINPrev;
    if (pIN->pINPrev)
        pIN->pINPrev->pINNext = pIN->pINNext;
    else
        pHeap->pINLooseNew = pIN->pINNext;
    if (pIN->pINNext)
        pIN->pINNext->pINPrev = pIN->pINPrev;
    else
        pHeap->pINLooseOld = pIN->pINPrev;
    pIN->enmFlags &= (uint8_t)~enmLoose;
}

void INUsedTreeSync(PQUILLOCK pHeap)
{
    for (PINFONODE pIN = pHeap->pINLooseNew; pIN; pIN = pIN->pINNext)
    {
        pIN->enmFlags &= (uint8_t)~enmLoose;
        pIN->avlcore.Key = pIN->pvBlock;
        zuAvlPVIntInsert(&pHeap->pUsed, &pIN->avlcore);
    }
    pHeap->pINLooseNew = pHeap->pINLooseOld = pHeap->pINCheckLoose = NULL;
}
