/*
 * zuavlulmint.cpp - AVL tree with unsigned 32-bit keys where equal keys are
 * chained: the tree holds one node per key, and each further node of that key
 * hangs off its pList, newest first.
 */
#include "zuinternal.h"
#include "zuavlint.h"

ZU_FILE_ID("zuavlulmint.cpp");

/* This variant's rebalance walk over a recorded path. */
static void zuAvlULMIntRebalance(PZUAVLSTACK<ZUAVLULMNODECORE> pStack)
{
    zuavl::Rebalance(pStack);
}

typedef zuavl::Tree<zuavl::UnsignedKeyTraits<ZUAVLULMNODECORE, true, zuAvlULMIntRebalance>> ULMTREE;

ZUBOOL zuAvlULMIntInsert(PPZUAVLULMNODECORE ppTree, PZUAVLULMNODECORE pNode)
{
    return ULMTREE::Insert(ppTree, pNode);
}

PZUAVLULMNODECORE zuAvlULMIntRemove(PPZUAVLULMNODECORE ppTree, ZUAVLULMKEY Key)
{
    return ULMTREE::Remove(ppTree, Key);
}

PZUAVLULMNODECORE zuAvlULMIntGet(PPZUAVLULMNODECORE ppTree, ZUAVLULMKEY Key)
{
    return ULMTREE::Get(ppTree, Key);
}

PZUAVLULMNODECORE zuAvlULMIntRemove2(PPZUAVLULMNODECORE ppTree, PZUAVLULMNODECORE pNode)
{
    return ULMTREE::Remove2Exact(ppTree, pNode);
}

PZUAVLULMNODECORE zuAvlULMIntGet2(PPZUAVLULMNODECORE ppTree, PZUAVLULMNODECORE pNodeGet)
{
    return ULMTREE::Get2(ppTree, pNodeGet);
}

PZUAVLULMNODECORE zuAvlULMIntGetBestFit(PPZUAVLULMNODECORE ppTree, ZUAVLULMKEY Key, ZUBOOL fAbove)
{
    return ULMTREE::GetBestFit(ppTree, Key, fAbove);
}

PZUAVLULMNODECORE zuAvlULMIntRemoveBestFit(PPZUAVLULMNODECORE ppTree, ZUAVLULMKEY Key, ZUBOOL fAbove)
{
    return ULMTREE::RemoveBestFit(ppTree, Key, fAbove);
}

PZUAVLULMNODECORE zuAvlULMIntBeginEnumTree(PPZUAVLULMNODECORE ppTree, PZUAVLULMENUMDATA pEnumData, int fFromLeft)
{
    return zuavl::EnumBegin(ppTree, pEnumData, fFromLeft);
}

PZUAVLULMNODECORE zuAvlULMIntGetNextNode(PZUAVLULMENUMDATA pEnumData)
{
    return zuavl::EnumNext<ZUAVLULMNODECORE>(pEnumData);
}
