/*
 * zuavlstrint.cpp - AVL tree with string keys, ordered by zuStrCmp (the tree
 * node's key first); one node per key.  The tree keeps only the pointers.
 */
#include "zuinternal.h"
#include "zuavlint.h"
#include "zuString/zustring.h"

ZU_FILE_ID("zuavlstrint.cpp");

/* This variant's rebalance walk over a recorded path. */
static void zuAvlStrIntRebalance(PZUAVLSTACK<ZUAVLSTRNODECORE> pStack)
{
    zuavl::Rebalance(pStack);
}

namespace
{
struct STRTRAITS
{
    typedef ZUAVLSTRNODECORE CORE;
    typedef ZUAVLSTRKEY      KEY;
    static constexpr bool fChained = false;
    static int Compare(KEY KeyNode, KEY Key)
    {
        return zuStrCmp((const char *)KeyNode, (const char *)Key);
    }
    static constexpr void (*pfnRebalance)(PZUAVLSTACK<CORE>) = zuAvlStrIntRebalance;
};
typedef zuavl::Tree<STRTRAITS> STRTREE;
}

ZUBOOL zuAvlStrIntInsert(PPZUAVLSTRNODECORE ppTree, PZUAVLSTRNODECORE pNode)
{
    return STRTREE::Insert(ppTree, pNode);
}

PZUAVLSTRNODECORE zuAvlStrIntRemove(PPZUAVLSTRNODECORE ppTree, ZUAVLSTRKEY Key)
{
    return STRTREE::Remove(ppTree, Key);
}

PZUAVLSTRNODECORE zuAvlStrIntGet(PPZUAVLSTRNODECORE ppTree, ZUAVLSTRKEY Key)
{
    return STRTREE::Get(ppTree, Key);
}
