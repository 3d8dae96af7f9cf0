/*
 * zuavlulint.cpp - AVL tree with unsigned 32-bit keys; one node per key.
 */
#include "zuinternal.h"
#include "zuavlint.h"

ZU_FILE_ID("zuavlulint.cpp");

/* This variant's rebalance walk over a recorded path. */
static void zuAvlULIntRebalance(PZUAVLSTACK<ZUAVLULNODECORE> pStack)
{
    zuavl::Rebalance(pStack);
}

typedef zuavl::Tree<zuavl::UnsignedKeyTraits<ZUAVLULNODECORE, false, zuAvlULIntRebalance>> ULTREE;

ZUBOOL zuAvlULIntInsert(PPZUAVLULNODECORE ppTree, PZUAVLULNODECORE pNode)
{
    return ULTREE::Insert(ppTree, pNode);
}

PZUAVLULNODECORE zuAvlULIntRemove(PPZUAVLULNODECORE ppTree, ZUAVLULKEY Key)
{
    return ULTREE::Remove(ppTree, Key);
}

PZUAVLULNODECORE zuAvlULIntGet(PPZUAVLULNODECORE ppTree, ZUAVLULKEY Key)
{
    return ULTREE::Get(ppTree, Key);
}
