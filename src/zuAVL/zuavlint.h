/*
 * zuavlint.h - the one AVL algorithm behind the four tree variants.
 *
 * Each variant source (zuavlpvint.cpp, zuavlulint.cpp, zuavlulmint.cpp,
 * zuavlstrint.cpp) describes its core and key in a traits structure and
 * defines its named operations over zuavl::Tree<traits>:
 *
 *     struct Traits                       (UnsignedKeyTraits for number keys)
 *     {
 *         typedef <core> CORE;                 // Key, pLeft, pRight, uchHeight
 *         typedef <key>  KEY;
 *         static constexpr bool fChained;      // ULM: equal keys chained via pList
 *         static int  Compare(KEY KeyNode, KEY Key);   // > 0: the node's key is greater
 *         static constexpr void (*pfnRebalance)(PZUAVLSTACK<CORE>);
 *     };
 *
 * Descent: at each node go left when the node's key is greater than the sought
 * key, else right; lookups test for equality first.  Updates record every link
 * they pass (root pointer first) and walk back up it.  No recursion, no
 * allocation, no argument checks.  The records never overflow: see the sizing
 * in zuavl.h.
 */
#ifndef ZUAVLINT_H
#define ZUAVLINT_H

#include "zuinternal.h"
#include "zuavl.h"

namespace zuavl
{

/* Three-way comparison of unsigned keys: > 0 when uNode is the greater.
 * Written as branches, so that a descent's test of the result folds into
 * the comparisons themselves. */
template <typename T>
inline int CompareUnsigned(T uNode, T u)
{
    return uNode > u ? 1 : uNode < u ? -1 : 0;
}

/* Traits of the variants whose keys are unsigned numbers or addresses (a
 * pointer key compares as its unsigned address; 32-bit keys widen to
 * uintptr_t without changing their order). */
template <typename TCore, bool fChainedKeys, void (*pfnRebalanceCore)(PZUAVLSTACK<TCore>)>
struct UnsignedKeyTraits
{
    typedef TCore CORE;
    typedef decltype(TCore::Key) KEY;
    static constexpr bool fChained = fChainedKeys;
    static int Compare(KEY KeyNode, KEY Key)
    {
        return CompareUnsigned((uintptr_t)KeyNode, (uintptr_t)Key);
    }
    static constexpr void (*pfnRebalance)(PZUAVLSTACK<TCore>) = pfnRebalanceCore;
};

template <typename TCore>
inline unsigned Height(const TCore *p)
{
    return p ? p->uchHeight : 0;
}

/* Restores balance at the node held by ppLink whose pTall side is two levels
 * taller than its pShort side (hTall: the tall side's height).  One rotation
 * when the inner grandchild is not taller than the outer one, else two. */
template <typename TCore>
inline void Rotate(TCore **ppLink, TCore *TCore::*pTall, TCore *TCore::*pShort, unsigned hTall)
{
    TCore *pNode  = *ppLink;
    TCore *pChild = pNode->*pTall;
    TCore *pOuter = pChild->*pTall;
    TCore *pInner = pChild->*pShort;
    unsigned g = Height(pInner);

    if (g <= Height(pOuter))
    {
        pNode->*pTall     = pInner;
        pChild->*pShort   = pNode;
        pNode->uchHeight  = (unsigned char)(g + 1);
        pChild->uchHeight = (unsigned char)(g + 2);
        *ppLink = pChild;
    }
    else
    {
        pChild->*pShort   = pInner->*pTall;
        pNode->*pTall     = pInner->*pShort;
        pInner->*pTall    = pChild;
        pInner->*pShort   = pNode;
        pNode->uchHeight  = (unsigned char)g;
        pChild->uchHeight = (unsigned char)g;
        pInner->uchHeight = (unsigned char)hTall;
        *ppLink = pInner;
    }
}

/* Walks the recorded path bottom up, rotating where a side is two taller and
 * fixing heights; stops at the first node whose height is unchanged. */
template <typename TCore>
void Rebalance(PZUAVLSTACK<TCore> pStack)
{
    while (pStack->cEntries > 0)
    {
        TCore **ppLink = pStack->aEntries[--pStack->cEntries];
        TCore  *pNode  = *ppLink;
        unsigned hl = Height(pNode->pLeft);
        unsigned hr = Height(pNode->pRight);

        if (hr + 1 < hl)
            Rotate(ppLink, &TCore::pLeft, &TCore::pRight, hl);
        else if (hl + 1 < hr)
            Rotate(ppLink, &TCore::pRight, &TCore::pLeft, hr);
        else
        {
            unsigned h = (hl > hr ? hl : hr) + 1;
            if (pNode->uchHeight == h)
                break;
            pNode->uchHeight = (unsigned char)h;
        }
    }
}

/* ---- Enumeration (over the tree's shape only, hence keyless) --------------- */

/* The next node of the walk in pEnum, NULL once it is done. */
template <typename TCore, typename TEnumData>
TCore *EnumNext(TEnumData *pEnum)
{
    TCore *TCore::*pNear = pEnum->fFromLeft ? &TCore::pLeft : &TCore::pRight;
    TCore *TCore::*pFar  = pEnum->fFromLeft ? &TCore::pRight : &TCore::pLeft;

    while (pEnum->cEntries > 0)
    {
        unsigned i = pEnum->cEntries - 1u;
        TCore *pNode = pEnum->aEntries[i];
        switch (pEnum->achFlags[i])
        {
            case 0:
                pEnum->achFlags[i] = 1;
                if (pNode->*pNear)
                {
                    pEnum->aEntries[i + 1] = pNode->*pNear;
                    pEnum->achFlags[i + 1] = 0;
                    pEnum->cEntries++;
                    break;
                }
                [[fallthrough]];
            case 1:
                pEnum->achFlags[i] = 2;
                return pNode;
            default:            /* returned: the far subtree replaces it */
                if (pNode->*pFar)
                {
                    pEnum->aEntries[i] = pNode->*pFar;
                    pEnum->achFlags[i] = 0;
                }
                else
                    pEnum->cEntries--;
                break;
        }
    }
    return NULL;
}

/* Starts a walk of *ppTree in pEnum and returns its first node. */
template <typename TCore, typename TEnumData>
TCore *EnumBegin(TCore **ppTree, TEnumData *pEnum, int fFromLeft)
{
    if (!*ppTree)
        pEnum->cEntries = 0;
    else
    {
        pEnum->fFromLeft   = fFromLeft != 0;
        pEnum->cEntries    = 1;
        pEnum->aEntries[0] = *ppTree;
        pEnum->achFlags[0] = 0;
    }
    return EnumNext<TCore>(pEnum);
}

/* ---- Keyed operations -------------------------------------------------------- */

template <typename Traits>
struct Tree
{
    typedef typename Traits::CORE   CORE;
    typedef CORE                   *PCORE;
    typedef CORE                  **PPCORE;
    typedef typename Traits::KEY    KEY;
    typedef ZUAVLSTACK<CORE>        STACK;

    /* Links pNode in.  Unique trees refuse a key already present with FALSE:
     * equal keys descend to the right and never turn right again (everything
     * below is greater), so the node of the last right turn is the only one
     * that can hold the key.  Chained trees put a duplicate at the front of
     * the chain behind the tree node. */
    static ZUBOOL Insert(PPCORE ppTree, PCORE pNode)
    {
        STACK   Stack;
        PPCORE  ppLink = ppTree;
        ZUBOOL  fDuplicate = FALSE;

        Stack.cEntries = 0;
        while (PCORE p = *ppLink)
        {
            Stack.aEntries[Stack.cEntries++] = ppLink;
            int iCmp = Traits::Compare(p->Key, pNode->Key);
            if constexpr (Traits::fChained)
            {
                if (iCmp == 0)
                {
                    pNode->pLeft = pNode->pRight = NULL;
                    pNode->uchHeight = 0;
                    pNode->pList = p->pList;
                    p->pList = pNode;
                    return TRUE;
                }
            }
            if (iCmp > 0)
                ppLink = &p->pLeft;
            else
            {
                fDuplicate = iCmp == 0;
                ppLink = &p->pRight;
            }
        }
        if (fDuplicate)
            return FALSE;

        pNode->pLeft = pNode->pRight = NULL;
        if constexpr (Traits::fChained)
            pNode->pList = NULL;
        pNode->uchHeight = 1;
        *ppLink = pNode;
        Traits::pfnRebalance(&Stack);
        return TRUE;
    }

    /* The node with Key, NULL when there is none. */
    static PCORE Get(PPCORE ppTree, KEY Key)
    {
        PCORE p = *ppTree;
        while (p)
        {
            int iCmp = Traits::Compare(p->Key, Key);
            if (iCmp == 0)
                break;
            p = iCmp > 0 ? p->pLeft : p->pRight;
        }
        return p;
    }

    /* Descends to the node with Key, recording every link passed; returns the
     * link holding it (the last recorded), or NULL when there is none. */
    static PPCORE Find(PPCORE ppTree, KEY Key, STACK *pStack)
    {
        PPCORE ppLink = ppTree;

        pStack->cEntries = 0;
        while (PCORE p = *ppLink)
        {
            pStack->aEntries[pStack->cEntries++] = ppLink;
            int iCmp = Traits::Compare(p->Key, Key);
            if (iCmp == 0)
                return ppLink;
            ppLink = iCmp > 0 ? &p->pLeft : &p->pRight;
        }
        return NULL;
    }

    /* Takes out the node held by the last recorded link, rebalances and
     * returns it; its own links are left as they were.  A node with a left
     * child is replaced by its in-order predecessor. */
    static PCORE Unlink(STACK *pStack)
    {
        PPCORE ppLink = pStack->aEntries[pStack->cEntries - 1];
        PCORE  pDel   = *ppLink;

        if (pDel->pLeft)
        {
            ZUSIZE iFirst = pStack->cEntries;
            PPCORE ppCur  = &pDel->pLeft;
            while ((*ppCur)->pRight)
            {
                pStack->aEntries[pStack->cEntries++] = ppCur;
                ppCur = &(*ppCur)->pRight;
            }
            PCORE pRepl = *ppCur;
            *ppCur = pRepl->pLeft;
            pRepl->pLeft     = pDel->pLeft;
            pRepl->pRight    = pDel->pRight;
            pRepl->uchHeight = pDel->uchHeight;
            *ppLink = pRepl;
            if (pStack->cEntries > iFirst)      /* pDel->pLeft is gone */
                pStack->aEntries[iFirst] = &pRepl->pLeft;
        }
        else
        {
            *ppLink = pDel->pRight;
            pStack->cEntries--;
        }
        Traits::pfnRebalance(pStack);
        return pDel;
    }

    /* Takes out the node with Key (in a chained tree with its whole chain). */
    static PCORE Remove(PPCORE ppTree, KEY Key)
    {
        STACK Stack;
        if (!Find(ppTree, Key, &Stack))
            return NULL;
        return Unlink(&Stack);
    }

    /* Unique trees: removes the node holding pNode's key and clears pNode's
     * child links, whether or not a node was found. */
    static PCORE Remove2ByKey(PPCORE ppTree, PCORE pNode)
    {
        PCORE pRemoved = Remove(ppTree, pNode->Key);
        pNode->pLeft = pNode->pRight = NULL;
        return pRemoved;
    }

    /* Chained trees: removes exactly pNode, wherever it hangs. */
    static PCORE Remove2Exact(PPCORE ppTree, PCORE pNode)
    {
        STACK  Stack;
        PPCORE ppLink = Find(ppTree, pNode->Key, &Stack);

        if (!ppLink)
        {
            pNode->pLeft = pNode->pRight = pNode->pList = NULL;
            return NULL;
        }
        if (*ppLink != pNode)
        {
            PCORE pPrev = ChainPredecessor(*ppLink, pNode);
            if (!pPrev)
                return NULL;
            pPrev->pList = pNode->pList;
            pNode->pList = NULL;
            return pNode;
        }
        if (PCORE pFirst = pNode->pList)
        {   /* the newest duplicate takes the tree node's place and shape */
            pFirst->pLeft     = pNode->pLeft;
            pFirst->pRight    = pNode->pRight;
            pFirst->uchHeight = pNode->uchHeight;
            *ppLink = pFirst;
        }
        else
            Unlink(&Stack);
        pNode->pLeft = pNode->pRight = pNode->pList = NULL;
        return pNode;
    }

    /* The chain member (from pTreeNode on) whose pList is pNode, or NULL. */
    static PCORE ChainPredecessor(PCORE pTreeNode, PCORE pNode)
    {
        for (PCORE p = pTreeNode; p->pList; p = p->pList)
            if (p->pList == pNode)
                return p;
        return NULL;
    }

    /* Chained trees: pNodeGet when it is the tree node, else the member in
     * front of it in its key's chain; NULL when it is not in the tree. */
    static PCORE Get2(PPCORE ppTree, PCORE pNodeGet)
    {
        PCORE pTreeNode = Get(ppTree, pNodeGet->Key);
        if (!pTreeNode || pTreeNode == pNodeGet)
            return pTreeNode;
        return ChainPredecessor(pTreeNode, pNodeGet);
    }

    /* The node with Key, else the nearest above (fAbove) or below it. */
    static PCORE GetBestFit(PPCORE ppTree, KEY Key, ZUBOOL fAbove)
    {
        PCORE pCandidate = NULL;
        PCORE p = *ppTree;
        while (p)
        {
            int iCmp = Traits::Compare(p->Key, Key);
            if (iCmp == 0)
                return p;
            if (iCmp > 0)
            {
                if (fAbove)
                    pCandidate = p;
                p = p->pLeft;
            }
            else
            {
                if (!fAbove)
                    pCandidate = p;
                p = p->pRight;
            }
        }
        return pCandidate;
    }

    /* GetBestFit below Key (fAbove FALSE), recording in *pStack the links
     * down to the node found, so that Unlink can take it out without a
     * second descent while the tree is unchanged. */
    static PCORE GetBestFitBelowPath(PPCORE ppTree, KEY Key, STACK *pStack)
    {
        PPCORE   ppLink = ppTree;
        PCORE    pBest = NULL;
        unsigned cEntries = 0, cBest = 0;
        while (PCORE p = *ppLink)
        {
            pStack->aEntries[cEntries++] = ppLink;
            int iCmp = Traits::Compare(p->Key, Key);
            if (iCmp > 0)
                ppLink = &p->pLeft;
            else
            {
                pBest = p;
                cBest = cEntries;
                if (iCmp == 0)
                    break;
                ppLink = &p->pRight;
            }
        }
        pStack->cEntries = cBest;
        return pBest;
    }

    /* Takes out the best fit; in a chained tree its newest duplicate first
     * (that member's own pList is left as it was). */
    static PCORE RemoveBestFit(PPCORE ppTree, KEY Key, ZUBOOL fAbove)
    {
        PCORE p = GetBestFit(ppTree, Key, fAbove);
        if (!p)
            return NULL;
        if constexpr (Traits::fChained)
        {
            if (PCORE pFirst = p->pList)
            {
                p->pList = pFirst->pList;
                return pFirst;
            }
        }
        return Remove(ppTree, p->Key);
    }
};

} /* namespace zuavl */

#endif /* ZUAVLINT_H */
