// The tree behaviours the random model test does not pin down by name: the
// classic shapes, chains of equal keys, string order, empty trees, flags, and
// a tree taller than a 27-level path record.
#include "avltest.h"
#include <cstring>

namespace
{

TEST(AvlCases, AscendingKeysRotateAndRootGoesToPredecessor)
{
    ZUAVLULNODECORE aNodes[8];
    PZUAVLULNODECORE pRoot = nullptr;
    MODEL<ULVariant> Model;
    for (ZUAVLULKEY k = 1; k <= 7; k++)
    {
        aNodes[k].Key = k;
        ASSERT_EQ(zuAvlULIntInsert(&pRoot, &aNodes[k]), (ZUBOOL)TRUE);
        Model[k] = {&aNodes[k]};
    }
    ASSERT_TRUE(Verify<ULVariant>(pRoot, Model));
    EXPECT_EQ(pRoot, &aNodes[4]);
    EXPECT_EQ(pRoot->uchHeight, 3);
    EXPECT_EQ(pRoot->pLeft, &aNodes[2]);
    EXPECT_EQ(pRoot->pRight, &aNodes[6]);

    // The root's key again: its node has a right subtree, the refusal holds.
    ZUAVLULNODECORE Dup;
    std::memset(&Dup, 0x5A, sizeof(Dup));
    Dup.Key = 4;
    unsigned char abBefore[sizeof(Dup)];
    std::memcpy(abBefore, &Dup, sizeof(Dup));
    EXPECT_EQ(zuAvlULIntInsert(&pRoot, &Dup), (ZUBOOL)FALSE);
    EXPECT_EQ(0, std::memcmp(abBefore, &Dup, sizeof(Dup)));
    EXPECT_TRUE(Verify<ULVariant>(pRoot, Model));

    EXPECT_EQ(zuAvlULIntRemove(&pRoot, 4), &aNodes[4]);
    Model.erase(4);
    EXPECT_EQ(pRoot, &aNodes[3]);
    EXPECT_TRUE(Verify<ULVariant>(pRoot, Model));
    EXPECT_EQ(zuAvlULIntRemove(&pRoot, 4), nullptr);
    EXPECT_EQ(zuAvlULIntGet(&pRoot, 4), nullptr);
    EXPECT_TRUE(Verify<ULVariant>(pRoot, Model));
}

TEST(AvlCases, EqualKeysLeaveNewestFirstTreeNodeLast)
{
    ZUAVLULMNODECORE A, B, C;
    PZUAVLULMNODECORE pRoot = nullptr;
    for (PZUAVLULMNODECORE p : {&A, &B, &C})
    {
        p->Key = 64;
        ASSERT_EQ(zuAvlULMIntInsert(&pRoot, p), (ZUBOOL)TRUE);
    }
    ASSERT_TRUE(Verify<ULMVariant>(pRoot, {{64, {&A, &C, &B}}}));
    EXPECT_EQ(A.uchHeight, 1);
    EXPECT_EQ(zuAvlULMIntGet(&pRoot, 64), &A);
    EXPECT_EQ(zuAvlULMIntGetBestFit(&pRoot, 63, TRUE), &A);
    // Get2 gives the node itself when it is the tree node, else the one in front.
    EXPECT_EQ(zuAvlULMIntGet2(&pRoot, &A), &A);
    EXPECT_EQ(zuAvlULMIntGet2(&pRoot, &C), &A);
    EXPECT_EQ(zuAvlULMIntGet2(&pRoot, &B), &C);

    // Remove by key takes the whole chain, still hanging off the result.
    EXPECT_EQ(zuAvlULMIntRemove(&pRoot, 64), &A);
    EXPECT_EQ(pRoot, nullptr);
    EXPECT_EQ(A.pList, &C);
    EXPECT_EQ(C.pList, &B);

    for (PZUAVLULMNODECORE p : {&A, &B, &C})
        ASSERT_EQ(zuAvlULMIntInsert(&pRoot, p), (ZUBOOL)TRUE);
    EXPECT_EQ(zuAvlULMIntRemoveBestFit(&pRoot, 64, TRUE), &C);
    EXPECT_EQ(zuAvlULMIntRemoveBestFit(&pRoot, 64, TRUE), &B);
    EXPECT_EQ(zuAvlULMIntRemoveBestFit(&pRoot, 64, TRUE), &A);
    EXPECT_EQ(pRoot, nullptr);
}

TEST(AvlCases, StringsCompareByUnsignedBytesNotByPointer)
{
    ZUAVLSTRNODECORE aNodes[3];
    const char *apsz[] = {"a", "B", "\x80"};
    PZUAVLSTRNODECORE pRoot = nullptr;
    for (int i = 0; i < 3; i++)
    {
        aNodes[i].Key = (ZUAVLSTRKEY)apsz[i];
        ASSERT_EQ(zuAvlStrIntInsert(&pRoot, &aNodes[i]), (ZUBOOL)TRUE);
    }
    EXPECT_EQ(pRoot, &aNodes[0]);
    EXPECT_EQ(pRoot->pLeft, &aNodes[1]);        // 'B' (0x42) before 'a' (0x61)
    EXPECT_EQ(pRoot->pRight, &aNodes[2]);       // 0x80 after both
    char szCopy[] = "B";
    EXPECT_EQ(zuAvlStrIntGet(&pRoot, (ZUAVLSTRKEY)szCopy), &aNodes[1]);
    ZUAVLSTRNODECORE Dup;
    Dup.Key = (ZUAVLSTRKEY)szCopy;
    EXPECT_EQ(zuAvlStrIntInsert(&pRoot, &Dup), (ZUBOOL)FALSE);
    EXPECT_EQ(zuAvlStrIntRemove(&pRoot, (ZUAVLSTRKEY)"b"), nullptr);
}

TEST(AvlCases, EmptyTreesGiveNullAndStayEmpty)
{
    PZUAVLPVNODECORE pPV = nullptr;
    ZUAVLPVNODECORE Node;
    Node.Key = (void *)0x1000;
    Node.pLeft = Node.pRight = &Node;
    ZUAVLPVENUMDATA PVEnum;
    EXPECT_EQ(zuAvlPVIntBeginEnumTree(&pPV, &PVEnum, TRUE), nullptr);
    EXPECT_EQ(zuAvlPVIntGetNextNode(&PVEnum), nullptr);
    EXPECT_EQ(zuAvlPVIntGetBestFit(&pPV, Node.Key, TRUE), nullptr);
    EXPECT_EQ(zuAvlPVIntRemoveBestFit(&pPV, Node.Key, FALSE), nullptr);
    EXPECT_EQ(zuAvlPVIntRemove2(&pPV, &Node), nullptr);
    EXPECT_TRUE(!Node.pLeft && !Node.pRight);   // cleared even when not found
    EXPECT_EQ(pPV, nullptr);

    PZUAVLULMNODECORE pULM = nullptr;
    ZUAVLULMNODECORE M;
    M.Key = 7;
    M.pLeft = M.pRight = M.pList = &M;
    ZUAVLULMENUMDATA ULMEnum;
    EXPECT_EQ(zuAvlULMIntBeginEnumTree(&pULM, &ULMEnum, FALSE), nullptr);
    EXPECT_EQ(zuAvlULMIntGet2(&pULM, &M), nullptr);
    EXPECT_EQ(zuAvlULMIntRemove2(&pULM, &M), nullptr);
    EXPECT_TRUE(!M.pLeft && !M.pRight && !M.pList);
    EXPECT_EQ(pULM, nullptr);
}

TEST(AvlCases, AnyNonZeroFromLeftEnumeratesAscending)
{
    ZUAVLPVNODECORE aNodes[3];
    PZUAVLPVNODECORE pRoot = nullptr;
    for (uintptr_t i = 0; i < 3; i++)
    {
        aNodes[i].Key = (void *)(0x10000 * (i + 1));
        ASSERT_EQ(zuAvlPVIntInsert(&pRoot, &aNodes[i]), (ZUBOOL)TRUE);
    }
    ZUAVLPVENUMDATA Enum;
    EXPECT_EQ(zuAvlPVIntBeginEnumTree(&pRoot, &Enum, 0x100), &aNodes[0]);
    EXPECT_EQ(zuAvlPVIntBeginEnumTree(&pRoot, &Enum, 0), &aNodes[2]);
}

// The smallest AVL tree of height h over ascending keys: left subtree h - 1,
// right subtree h - 2 (the deepest node is the leftmost one).
PZUAVLPVNODECORE BuildSparsest(unsigned h, std::vector<ZUAVLPVNODECORE> &aNodes, size_t &iNext)
{
    if (h == 0)
        return nullptr;
    PZUAVLPVNODECORE pLeft = BuildSparsest(h - 1, aNodes, iNext);
    PZUAVLPVNODECORE p = &aNodes[iNext++];
    p->Key = (void *)(uintptr_t)(0x100 + 16 * iNext);
    p->pLeft = pLeft;
    p->pRight = BuildSparsest(h >= 2 ? h - 2 : 0, aNodes, iNext);
    p->uchHeight = (unsigned char)h;
    return p;
}

// Height of a valid, ordered tree holding exactly cNodes nodes; -1 otherwise.
int CheckedHeight(PZUAVLPVNODECORE pRoot, size_t cNodes)
{
    std::vector<PZUAVLPVNODECORE> aInOrder;
    std::string strErr;
    int h = CheckSubtree<PVVariant>(pRoot, aInOrder, strErr);
    EXPECT_EQ(strErr, "");
    EXPECT_EQ(aInOrder.size(), cNodes);
    for (size_t i = 1; i < aInOrder.size(); i++)
        if ((uintptr_t)aInOrder[i - 1]->Key >= (uintptr_t)aInOrder[i]->Key)
            return -1;
    return strErr.empty() ? h : -1;
}

// Updates and enumerations through 29 levels, deeper than the 27-link path
// and 26-entry enumeration records a 32-bit address space was once thought
// to need (832,040 nodes already reach height 28).
TEST(AvlCases, TreesTallerThanTwentySevenLevels)
{
    const unsigned h = 29;
    size_t cNodes = 0;
    for (size_t n0 = 0, n1 = 1, i = 1; i <= h; i++)
    {
        cNodes = n1;
        size_t n2 = n0 + n1 + 1;
        n0 = n1;
        n1 = n2;
    }
    ASSERT_GE(ZUAVL_STACK_ENTRIES, h);      // else this test would overrun them
    ASSERT_GE(ZUAVL_ENUM_ENTRIES, h);
    std::vector<ZUAVLPVNODECORE> aNodes(cNodes + 1);
    size_t iNext = 0;
    PZUAVLPVNODECORE pRoot = BuildSparsest(h, aNodes, iNext);
    ASSERT_EQ(iNext, cNodes);
    ASSERT_EQ(CheckedHeight(pRoot, cNodes), (int)h);

    // Below the deepest leaf: a path of 29 links.
    PZUAVLPVNODECORE pNew = &aNodes[cNodes];
    pNew->Key = (void *)0x10;
    ASSERT_EQ(zuAvlPVIntInsert(&pRoot, pNew), (ZUBOOL)TRUE);
    ASSERT_EQ(CheckedHeight(pRoot, cNodes + 1), (int)h);
    EXPECT_EQ(zuAvlPVIntGetBestFit(&pRoot, (void *)0x11, FALSE), pNew);

    for (int fFromLeft : {1, 0})
    {
        ZUAVLPVENUMDATA Enum;
        size_t c = 0;
        uintptr_t uPrev = fFromLeft ? 0 : UINTPTR_MAX;
        for (PZUAVLPVNODECORE p = zuAvlPVIntBeginEnumTree(&pRoot, &Enum, fFromLeft); p;
             p = zuAvlPVIntGetNextNode(&Enum), c++)
        {
            ASSERT_TRUE(fFromLeft ? (uintptr_t)p->Key > uPrev : (uintptr_t)p->Key < uPrev);
            uPrev = (uintptr_t)p->Key;
        }
        EXPECT_EQ(c, cNodes + 1);
    }

    // The deepest nodes and a few roots (the predecessor walk) go out again.
    EXPECT_EQ(zuAvlPVIntRemove(&pRoot, (void *)0x10), pNew);
    EXPECT_EQ(zuAvlPVIntRemove2(&pRoot, &aNodes[0]), &aNodes[0]);
    size_t cLeft = cNodes - 1;
    for (int i = 0; i < 3; i++, cLeft--)
        ASSERT_NE(zuAvlPVIntRemoveBestFit(&pRoot, pRoot->Key, TRUE), nullptr);
    EXPECT_GT(CheckedHeight(pRoot, cLeft), 0);
}

} // namespace
