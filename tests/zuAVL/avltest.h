// Test adapters for the four tree variants and the full structural check.
#ifndef AVLTEST_H
#define AVLTEST_H

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>
#include "zuAVL/zuavl.h"

// Each variant: its core and key, the order of its keys in the model, the
// operations it has, and a pool of distinct keys for the random test.
struct PVVariant
{
    typedef ZUAVLPVNODECORE CORE;
    typedef ZUAVLPVKEY      KEY;
    // An integer as wide as a pointer, so that KeyPool can make up keys as numbers and the model
    // sorts them by unsigned value.
    typedef uintptr_t       MODELKEY;
    typedef ZUAVLPVENUMDATA ENUMDATA;
    // A flag may be true only if the matching wrappers exist below, because the random test
    // instantiates its helpers by these flags.
    static constexpr bool fChained = false, fRemove2 = true, fBestFit = true, fEnum = true;
    static constexpr const char *pszName = "PV";

    static MODELKEY Model(KEY k) { return (uintptr_t)k; }
    // Takes the address of the root pointer, since inserting and removing can put another node at
    // the root.
    static ZUBOOL Insert(CORE **pp, CORE *p) { return zuAvlPVIntInsert(pp, p); }
    static CORE *Remove(CORE **pp, KEY k) { return zuAvlPVIntRemove(pp, k); }
    static CORE *Get(CORE **pp, KEY k) { return zuAvlPVIntGet(pp, k); }
    static CORE *Remove2(CORE **pp, CORE *p) { return zuAvlPVIntRemove2(pp, p); }
    static CORE *GetBestFit(CORE **pp, KEY k, ZUBOOL f) { return zuAvlPVIntGetBestFit(pp, k, f); }
    static CORE *RemoveBestFit(CORE **pp, KEY k, ZUBOOL f) { return zuAvlPVIntRemoveBestFit(pp, k, f); }
    static CORE *BeginEnum(CORE **pp, ENUMDATA *pE, int f) { return zuAvlPVIntBeginEnumTree(pp, pE, f); }
    static CORE *NextNode(ENUMDATA *pE) { return zuAvlPVIntGetNextNode(pE); }
};

struct ULVariant
{
    typedef ZUAVLULNODECORE CORE;
    typedef ZUAVLULKEY      KEY;
    typedef uint32_t        MODELKEY;
    // With fEnum false no ENUMDATA is needed: DoEnumerate, which names it, is never instantiated
    // for this variant.
    static constexpr bool fChained = false, fRemove2 = false, fBestFit = false, fEnum = false;
    static constexpr const char *pszName = "UL";

    static MODELKEY Model(KEY k) { return k; }
    static ZUBOOL Insert(CORE **pp, CORE *p) { return zuAvlULIntInsert(pp, p); }
    static CORE *Remove(CORE **pp, KEY k) { return zuAvlULIntRemove(pp, k); }
    static CORE *Get(CORE **pp, KEY k) { return zuAvlULIntGet(pp, k); }
};

struct ULMVariant
{
    typedef ZUAVLULMNODECORE CORE;
    typedef ZUAVLULMKEY      KEY;
    typedef uint32_t         MODELKEY;
    typedef ZUAVLULMENUMDATA ENUMDATA;
    // fChained changes what the model expects: a second node with the same key is accepted, Remove
    // takes the whole chain, and Remove2 takes exactly the given node instead of whichever holds
    // its key.
    static constexpr bool fChained = true, fRemove2 = true, fBestFit = true, fEnum = true;
    static constexpr const char *pszName = "ULM";

    static MODELKEY Model(KEY k) { return k; }
    static ZUBOOL Insert(CORE **pp, CORE *p) { return zuAvlULMIntInsert(pp, p); }
    static CORE *Remove(CORE **pp, KEY k) { return zuAvlULMIntRemove(pp, k); }
    static CORE *Get(CORE **pp, KEY k) { return zuAvlULMIntGet(pp, k); }
    static CORE *Remove2(CORE **pp, CORE *p) { return zuAvlULMIntRemove2(pp, p); }
    static CORE *Get2(CORE **pp, CORE *p) { return zuAvlULMIntGet2(pp, p); }
    static CORE *GetBestFit(CORE **pp, KEY k, ZUBOOL f) { return zuAvlULMIntGetBestFit(pp, k, f); }
    static CORE *RemoveBestFit(CORE **pp, KEY k, ZUBOOL f) { return zuAvlULMIntRemoveBestFit(pp, k, f); }
    static CORE *BeginEnum(CORE **pp, ENUMDATA *pE, int f) { return zuAvlULMIntBeginEnumTree(pp, pE, f); }
    static CORE *NextNode(ENUMDATA *pE) { return zuAvlULMIntGetNextNode(pE); }
};

struct StrVariant
{
    typedef ZUAVLSTRNODECORE CORE;
    typedef ZUAVLSTRKEY      KEY;
    typedef std::string      MODELKEY;      // compares bytes as unsigned, like zuStrCmp
    static constexpr bool fChained = false, fRemove2 = false, fBestFit = false, fEnum = false;
    static constexpr const char *pszName = "Str";

    // Copies the characters up to the first zero, so model keys compare by content and do not
    // depend on the caller's buffer.
    static MODELKEY Model(KEY k) { return std::string((const char *)k); }
    static ZUBOOL Insert(CORE **pp, CORE *p) { return zuAvlStrIntInsert(pp, p); }
    static CORE *Remove(CORE **pp, KEY k) { return zuAvlStrIntRemove(pp, k); }
    static CORE *Get(CORE **pp, KEY k) { return zuAvlStrIntGet(pp, k); }
};

// Expected contents: per key, the tree node followed by its chain in order.
template <class V>
using MODEL = std::map<typename V::MODELKEY, std::vector<typename V::CORE *>>;

// Computes the subtree's height while checking order bounds, exact heights,
// balance and (chained trees) the chains; appends the tree nodes in order.
template <class V>
int CheckSubtree(typename V::CORE *p, std::vector<typename V::CORE *> &aInOrder, std::string &strErr)
{
    // After the first error the remaining subtrees are skipped and the 0 is no real height; the
    // strErr.empty() tests below keep it from overwriting the first message.
    if (!p || !strErr.empty())
        return 0;
    int hl = CheckSubtree<V>(p->pLeft, aInOrder, strErr);
    // Appending between the two descents gives in-order sequence. Keys are not compared here;
    // Verify checks the order through this list.
    aInOrder.push_back(p);
    int hr = CheckSubtree<V>(p->pRight, aInOrder, strErr);
    // A leaf has 0 on both sides and height 1. With 2 on the left and 0 on the right, 3 is the
    // exact height, yet the difference of 2 fails the balance test.
    int h = std::max(hl, hr) + 1;
    if (strErr.empty() && p->uchHeight != h)
        strErr = "height " + std::to_string(p->uchHeight) + " where " + std::to_string(h) + " is exact";
    if (strErr.empty() && std::abs(hl - hr) > 1)
        strErr = "unbalanced: " + std::to_string(hl) + " vs " + std::to_string(hr);
    return h;
}

// The whole tree against the model: shape invariants, in-order sequence
// (which is sorted exactly when the tree is ordered) and every chain.
template <class V>
::testing::AssertionResult Verify(typename V::CORE *pRoot, const MODEL<V> &Model)
{
    typedef typename V::CORE CORE;
    std::vector<CORE *> aInOrder;
    std::string strErr;
    // V is named because it cannot be deduced from V::CORE. The returned height is not needed, and
    // aInOrder is complete only if strErr stays empty.
    CheckSubtree<V>(pRoot, aInOrder, strErr);
    if (!strErr.empty())
        return ::testing::AssertionFailure() << strErr;
    // Equal sizes are settled first, so that aInOrder[i++] below stays in range for each model
    // entry.
    if (aInOrder.size() != Model.size())
        return ::testing::AssertionFailure() << aInOrder.size() << " tree nodes, expected " << Model.size();
    size_t i = 0;
    for (const auto &Entry : Model)
    {
        CORE *p = aInOrder[i++];
        // The map runs in ascending key order, so meeting the same nodes in the same sequence
        // proves the tree is sorted without comparing keys.
        if (p != Entry.second[0])
            return ::testing::AssertionFailure() << "tree node " << i - 1 << " is not the expected one";
        if constexpr (V::fChained)
        {
            size_t j = 1;
            for (CORE *pM = p->pList; pM; pM = pM->pList, j++)
            {
                // The bound is tested before indexing, which also ends the walk if a chain is too
                // long or runs in a circle.
                if (j >= Entry.second.size() || pM != Entry.second[j])
                    return ::testing::AssertionFailure() << "chain member " << j << " out of order";
                // Chain members hang off the tree node through pList alone and take no part in the
                // tree's shape.
                if (pM->uchHeight != 0 || pM->pLeft || pM->pRight)
                    return ::testing::AssertionFailure() << "chain member " << j << " has height or children";
            }
            // Catches a chain that is too short: for {A, C, B} with B lost, the walk stops at j =
            // 2 instead of 3.
            if (j != Entry.second.size())
                return ::testing::AssertionFailure() << "chain ends after " << j << " nodes, expected "
                                                     << Entry.second.size();
        }
    }
    return ::testing::AssertionSuccess();
}

#endif // AVLTEST_H
