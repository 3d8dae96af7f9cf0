/*
 * zuavlpvint.cpp - AVL tree with untyped pointer keys, ordered as unsigned
 * addresses; one node per key.
 */
#include "zuinternal.h"
#include "zuavlint.h"

// Binds the shared AVL template to pointer keys and forwards each function straight to it. Callers
// supply the nodes and root pointer. Path and enumeration records point into the tree, so they
// hold only while its shape is unchanged.
ZU_FILE_ID("zuavlpvint.cpp");

/* This variant's rebalance walk over a recorded path. */
static void zuAvlPVIntRebalance(PZUAVLSTACK<ZUAVLPVNODECORE> pStack)
{
    zuavl::Rebalance(pStack);
}

typedef zuavl::Tree<zuavl::UnsignedKeyTraits<ZUAVLPVNODECORE, false, zuAvlPVIntRebalance>> PVTREE;

ZUBOOL zuAvlPVIntInsert(PPZUAVLPVNODECORE ppTree, PZUAVLPVNODECORE pNode)
{
    return PVTREE::Insert(ppTree, pNode);
}

PZUAVLPVNODECORE zuAvlPVIntRemove(PPZUAVLPVNODECORE ppTree, ZUAVLPVKEY Key)
{
    return PVTREE::Remove(ppTree, Key);
}

PZUAVLPVNODECORE zuAvlPVIntGet(PPZUAVLPVNODECORE ppTree, ZUAVLPVKEY Key)
{
    return PVTREE::Get(ppTree, Key);
}

// Matches by key alone, so the node returned may be another than pNode.
PZUAVLPVNODECORE zuAvlPVIntRemove2(PPZUAVLPVNODECORE ppTree, PZUAVLPVNODECORE pNode)
{
    return PVTREE::Remove2ByKey(ppTree, pNode);
}

PZUAVLPVNODECORE zuAvlPVIntGetBestFit(PPZUAVLPVNODECORE ppTree, ZUAVLPVKEY Key, ZUBOOL fAbove)
{
    return PVTREE::GetBestFit(ppTree, Key, fAbove);
}

PZUAVLPVNODECORE zuAvlPVIntRemoveBestFit(PPZUAVLPVNODECORE ppTree, ZUAVLPVKEY Key, ZUBOOL fAbove)
{
    return PVTREE::RemoveBestFit(ppTree, Key, fAbove);
}

// The descent can pass the best node: with root 10, right child 20 and key 15, two links are
// recorded but cEntries ends at 1.
PZUAVLPVNODECORE zuAvlPVIntGetBestFitPath(PPZUAVLPVNODECORE ppTree, ZUAVLPVKEY Key,
                                          PZUAVLSTACK<ZUAVLPVNODECORE> pPath)
{
    return PVTREE::GetBestFitBelowPath(ppTree, Key, pPath);
}

// Needs a path from a non-NULL find; rebalancing pops its entries, so it serves once.
PZUAVLPVNODECORE zuAvlPVIntRemovePath(PZUAVLSTACK<ZUAVLPVNODECORE> pPath)
{
    return PVTREE::Unlink(pPath);
}

PZUAVLPVNODECORE zuAvlPVIntBeginEnumTree(PPZUAVLPVNODECORE ppTree, PZUAVLPVENUMDATA pEnumData, int fFromLeft)
{
    return zuavl::EnumBegin(ppTree, pEnumData, fFromLeft);
}

PZUAVLPVNODECORE zuAvlPVIntGetNextNode(PZUAVLPVENUMDATA pEnumData)
{
    return zuavl::EnumNext<ZUAVLPVNODECORE>(pEnumData);
}
