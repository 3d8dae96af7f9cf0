/*
 * zuavl.h - intrusive AVL trees of the support library.
 *
 * A record kept in a tree embeds a node core; the operations link records
 * through their cores only.  They never allocate, copy or free a record, take
 * no locks, use no recursion, check no argument and report nothing.  A tree is
 * a root pointer owned by the caller (NULL when empty); every operation takes
 * its address because it may replace the root.  The caller serialises all
 * operations on one tree, an enumeration from its first call to its last.
 *
 * Four variants share one algorithm (zuavlint.h):
 *   PV   untyped pointer key, ordered as an unsigned address;
 *   UL   unsigned 32-bit key;
 *   ULM  unsigned 32-bit key, equal keys chained behind one tree node
 *        (newest duplicate first, directly behind the tree node);
 *   Str  key is a NUL-terminated byte string, ordered by zuStrCmp with the
 *        tree node's key first.
 */
#ifndef ZUAVL_H
#define ZUAVL_H

#include "zuinternal.h"

/* ---- Node cores ------------------------------------------------------------
 * Key is set before Insert and not changed while the node is in a tree.
 * uchHeight is the height of the subtree rooted at the node (1 for a leaf, a
 * missing child counts 0); a ULM chain member has height 0 and no children. */

typedef void *ZUAVLPVKEY;                       /* untyped pointer      */
typedef uint32_t ZUAVLULKEY;                    /* unsigned 32-bit      */
typedef uint32_t ZUAVLULMKEY;                   /* unsigned 32-bit      */
typedef const unsigned char *ZUAVLSTRKEY;       /* NUL-terminated bytes */

typedef struct _zuAvlPVNodeCore
{
    ZUAVLPVKEY                  Key;
    struct _zuAvlPVNodeCore    *pLeft;
    struct _zuAvlPVNodeCore    *pRight;
    unsigned char               uchHeight;
} ZUAVLPVNODECORE, *PZUAVLPVNODECORE, **PPZUAVLPVNODECORE;

typedef struct _zuAvlULNodeCore
{
    ZUAVLULKEY                  Key;
    struct _zuAvlULNodeCore    *pLeft;
    struct _zuAvlULNodeCore    *pRight;
    unsigned char               uchHeight;
} ZUAVLULNODECORE, *PZUAVLULNODECORE, **PPZUAVLULNODECORE;

typedef struct _zuAvlULMNodeCore
{
    ZUAVLULMKEY                 Key;
    struct _zuAvlULMNodeCore   *pLeft;
    struct _zuAvlULMNodeCore   *pRight;
    struct _zuAvlULMNodeCore   *pList;      /* next node of the same key */
    unsigned char               uchHeight;
} ZUAVLULMNODECORE, *PZUAVLULMNODECORE, **PPZUAVLULMNODECORE;

typedef struct _zuAvlStrNodeCore
{
    ZUAVLSTRKEY                 Key;        /* the string stays the caller's */
    struct _zuAvlStrNodeCore   *pLeft;
    struct _zuAvlStrNodeCore   *pRight;
    unsigned char               uchHeight;
} ZUAVLSTRNODECORE, *PZUAVLSTRNODECORE, **PPZUAVLSTRNODECORE;

/* ---- Depth of the path and enumeration records -------------------------------
 * Neither record is ever checked for room, so both are sized for the tallest
 * tree the address space can hold.  Every node of one tree is a distinct core,
 * so a tree has at most 2^(pointer bits) / (size of the smallest core) nodes,
 * and the smallest AVL tree of height h has N(h) = N(h-1) + N(h-2) + 1 nodes
 * (N(0) = 0, N(1) = 1).  An update of a tree of height h records at most h
 * links (an insertion descends through at most h nodes, a removal through at
 * most h - 1 above the replacement), and an enumeration keeps at most one
 * entry per level.  That gives 40 entries on i386 (4 GiB, 16-byte cores: the
 * 27 levels of the original 32-bit design are reached by 832,040 nodes, about
 * 13 MB, so they are not enough) and 84 on x86-64 (the full 64-bit space with
 * 32-byte cores, which also covers 5-level paging). */

/* Largest h whose smallest AVL tree N(h) has no more than cNodesMax nodes. */
constexpr unsigned zuAvlMaxHeight(uint64_t cNodesMax)
{
    uint64_t cPrev = 0, cCur = 1;           /* N(h - 1), N(h) */
    unsigned h = 1;
    while (cCur + cPrev + 1 <= cNodesMax)
    {
        uint64_t cNext = cCur + cPrev + 1;
        cPrev = cCur;
        cCur = cNext;
        h++;
    }
    return h;
}

constexpr size_t ZUAVL_CB_SMALLEST_CORE =
    sizeof(ZUAVLPVNODECORE) < sizeof(ZUAVLULNODECORE) ? sizeof(ZUAVLPVNODECORE) : sizeof(ZUAVLULNODECORE);
constexpr unsigned ZUAVL_MAX_HEIGHT =
    zuAvlMaxHeight((uint64_t)UINTPTR_MAX / ZUAVL_CB_SMALLEST_CORE + 1);
constexpr unsigned ZUAVL_STACK_ENTRIES = ZUAVL_MAX_HEIGHT;
constexpr unsigned ZUAVL_ENUM_ENTRIES  = ZUAVL_MAX_HEIGHT;

static_assert(sizeof(ZUAVLSTRNODECORE) >= ZUAVL_CB_SMALLEST_CORE
              && sizeof(ZUAVLULMNODECORE) >= ZUAVL_CB_SMALLEST_CORE,
              "the depth bound uses the smallest core");
static_assert(ZUAVL_MAX_HEIGHT >= 27 && ZUAVL_MAX_HEIGHT < 256,
              "heights and enumeration counts are 8-bit");

/* ---- Path record ------------------------------------------------------------
 * The links an update passed, root pointer first: a local of every updating
 * operation, over the variant's own core type. */
template <typename TCore>
struct _zuAvlStack
{
    ZUSIZE      cEntries;                           /* recorded links */
    TCore     **aEntries[ZUAVL_STACK_ENTRIES];      /* pointers to links */
};
template <typename TCore> using ZUAVLSTACK  = _zuAvlStack<TCore>;
template <typename TCore> using PZUAVLSTACK = _zuAvlStack<TCore> *;

/* ---- Enumeration records ----------------------------------------------------
 * The state of one in-order walk, owned by the caller.  achFlags per entry:
 * 0 = near subtree not entered yet, 1 = node due, 2 = far subtree due. */
typedef struct _zuAvlPVEnumData
{
    unsigned char       fFromLeft;                  /* non-zero: ascending */
    unsigned char       cEntries;                   /* pending entries     */
    unsigned char       achFlags[ZUAVL_ENUM_ENTRIES];
    PZUAVLPVNODECORE    aEntries[ZUAVL_ENUM_ENTRIES];
} ZUAVLPVENUMDATA, *PZUAVLPVENUMDATA;

typedef struct _zuAvlULMEnumData
{
    unsigned char       fFromLeft;
    unsigned char       cEntries;
    unsigned char       achFlags[ZUAVL_ENUM_ENTRIES];
    PZUAVLULMNODECORE   aEntries[ZUAVL_ENUM_ENTRIES];
} ZUAVLULMENUMDATA, *PZUAVLULMENUMDATA;

/* ---- PV: pointer keys, unique --------------------------------------------- */

/* Links pNode (Key set) in; TRUE, or FALSE with tree and node untouched when
 * the key is already present. */
ZUBOOL           zuAvlPVIntInsert(PPZUAVLPVNODECORE ppTree, PZUAVLPVNODECORE pNode);
/* Takes out and returns the node with Key, NULL when there is none. */
PZUAVLPVNODECORE zuAvlPVIntRemove(PPZUAVLPVNODECORE ppTree, ZUAVLPVKEY Key);
/* Returns the node with Key, NULL when there is none. */
PZUAVLPVNODECORE zuAvlPVIntGet(PPZUAVLPVNODECORE ppTree, ZUAVLPVKEY Key);
/* Removes the node holding pNode's key as zuAvlPVIntRemove does, then clears
 * pNode's pLeft and pRight; returns the removed node or NULL. */
PZUAVLPVNODECORE zuAvlPVIntRemove2(PPZUAVLPVNODECORE ppTree, PZUAVLPVNODECORE pNode);
/* The node with Key; failing that with fAbove the smallest key above it,
 * without the largest key below it; NULL when there is none. */
PZUAVLPVNODECORE zuAvlPVIntGetBestFit(PPZUAVLPVNODECORE ppTree, ZUAVLPVKEY Key, ZUBOOL fAbove);
/* Takes out and returns the node zuAvlPVIntGetBestFit would give, or NULL. */
PZUAVLPVNODECORE zuAvlPVIntRemoveBestFit(PPZUAVLPVNODECORE ppTree, ZUAVLPVKEY Key, ZUBOOL fAbove);
/* The node zuAvlPVIntGetBestFit(ppTree, Key, FALSE) gives, or NULL, with the
 * links down to it recorded in *pPath for zuAvlPVIntRemovePath. */
PZUAVLPVNODECORE zuAvlPVIntGetBestFitPath(PPZUAVLPVNODECORE ppTree, ZUAVLPVKEY Key,
                                          PZUAVLSTACK<ZUAVLPVNODECORE> pPath);
/* Takes out and returns the node that zuAvlPVIntGetBestFitPath found and
 * recorded in *pPath, the tree unchanged since: no second descent. */
PZUAVLPVNODECORE zuAvlPVIntRemovePath(PZUAVLSTACK<ZUAVLPVNODECORE> pPath);
/* Starts an in-order walk (ascending when fFromLeft is non-zero) and returns
 * its first node, NULL for an empty tree. */
PZUAVLPVNODECORE zuAvlPVIntBeginEnumTree(PPZUAVLPVNODECORE ppTree, PZUAVLPVENUMDATA pEnumData, int fFromLeft);
/* Returns the walk's next node; NULL after the last, and on every later call. */
PZUAVLPVNODECORE zuAvlPVIntGetNextNode(PZUAVLPVENUMDATA pEnumData);

/* ---- UL: unsigned 32-bit keys, unique (contracts as PV) -------------------- */
ZUBOOL           zuAvlULIntInsert(PPZUAVLULNODECORE ppTree, PZUAVLULNODECORE pNode);
PZUAVLULNODECORE zuAvlULIntRemove(PPZUAVLULNODECORE ppTree, ZUAVLULKEY Key);
PZUAVLULNODECORE zuAvlULIntGet(PPZUAVLULNODECORE ppTree, ZUAVLULKEY Key);

/* ---- Str: string keys, unique (contracts as PV) ---------------------------- */
ZUBOOL            zuAvlStrIntInsert(PPZUAVLSTRNODECORE ppTree, PZUAVLSTRNODECORE pNode);
PZUAVLSTRNODECORE zuAvlStrIntRemove(PPZUAVLSTRNODECORE ppTree, ZUAVLSTRKEY Key);
PZUAVLSTRNODECORE zuAvlStrIntGet(PPZUAVLSTRNODECORE ppTree, ZUAVLSTRKEY Key);

/* ---- ULM: unsigned 32-bit keys, duplicates chained ------------------------- */

/* Links pNode in; a key already present puts pNode at the front of that key's
 * chain (height 0, no children).  Always TRUE. */
ZUBOOL            zuAvlULMIntInsert(PPZUAVLULMNODECORE ppTree, PZUAVLULMNODECORE pNode);
/* Takes out the tree node of Key with its whole chain (it still leads the
 * chain through pList); NULL when there is none. */
PZUAVLULMNODECORE zuAvlULMIntRemove(PPZUAVLULMNODECORE ppTree, ZUAVLULMKEY Key);
/* Returns the tree node of Key, NULL when there is none. */
PZUAVLULMNODECORE zuAvlULMIntGet(PPZUAVLULMNODECORE ppTree, ZUAVLULMKEY Key);
/* Removes exactly pNode, tree node or chain member (a tree node with a chain
 * is replaced by its newest duplicate); returns pNode with cleared links, or
 * NULL when pNode is not in the tree. */
PZUAVLULMNODECORE zuAvlULMIntRemove2(PPZUAVLULMNODECORE ppTree, PZUAVLULMNODECORE pNode);
/* pNodeGet when it is the tree node of its key, else the chain member in
 * front of pNodeGet; NULL when pNodeGet is not in the tree. */
PZUAVLULMNODECORE zuAvlULMIntGet2(PPZUAVLULMNODECORE ppTree, PZUAVLULMNODECORE pNodeGet);
/* As zuAvlPVIntGetBestFit; returns the tree node of the key found. */
PZUAVLULMNODECORE zuAvlULMIntGetBestFit(PPZUAVLULMNODECORE ppTree, ZUAVLULMKEY Key, ZUBOOL fAbove);
/* Chooses a key as zuAvlULMIntGetBestFit and takes out its newest duplicate,
 * or the tree node itself when it has no chain; NULL when there is none. */
PZUAVLULMNODECORE zuAvlULMIntRemoveBestFit(PPZUAVLULMNODECORE ppTree, ZUAVLULMKEY Key, ZUBOOL fAbove);
/* As the PV enumeration; visits tree nodes only (follow pList for duplicates). */
PZUAVLULMNODECORE zuAvlULMIntBeginEnumTree(PPZUAVLULMNODECORE ppTree, PZUAVLULMENUMDATA pEnumData, int fFromLeft);
PZUAVLULMNODECORE zuAvlULMIntGetNextNode(PZUAVLULMENUMDATA pEnumData);

#endif /* ZUAVL_H */
