// The heap invariant check of the tests (zuheapcheck.h) finds each kind of
// damage to a heap's structure, and nothing in a heap that is whole.
#include "heaptest.h"
#include <string>
#include <utility>
#include "zuHeap/quillockops.h"

namespace
{

// A heap with blocks in use and in the quarantine, and the records of
// three blocks in use at the top of the tree of blocks in use.
class DamagedHeap : public HeapFixture
{
protected:
    void SetUp() override
    {
        HeapFixture::SetUp();
        ASSERT_NE(m_pHeap, nullptr);
        for (int i = 0; i < 6; i++)
            apv[i] = QuillockAlloc(m_pHeap, 100 + i, __FILE__, __LINE__, "test");
        for (int i = 3; i < 6; i++)
            QuillockFree(m_pHeap, apv[i], __FILE__, __LINE__, "test");
        ASSERT_EQ(HeapFaults(m_pHeap), "");
        ASSERT_EQ(TreeCount(m_pHeap->pUsed), 3u);
        ASSERT_NE(m_pHeap->pINFreeNew, nullptr);
        pRoot = m_pHeap->pUsed;
        ASSERT_NE(pRoot->pLeft, nullptr);
        ASSERT_NE(pRoot->pRight, nullptr);
    }
    void *apv[6] = {};
    PZUAVLPVNODECORE pRoot = nullptr;
};

} // namespace

// Each damage, done and undone: the check names it, and finds the heap
// whole again once it is undone.
TEST_F(DamagedHeap, EveryKindOfDamageIsFound)
{
    struct CASE
    {
        const char *pszName;
        std::function<void()> fnDamage, fnUndo;
        const char *pszFault;
    };
    PZUAVLPVNODECORE pLeft = pRoot->pLeft, pRight = pRoot->pRight;
    PINFONODE pNewest = m_pHeap->pINFreeNew;
    PINFONODE pUsedRecord = (PINFONODE)pRoot;
    const CASE aCases[] = {
        { "children swapped",
          [&] { std::swap(pRoot->pLeft, pRoot->pRight); },
          [&] { std::swap(pRoot->pLeft, pRoot->pRight); }, "pUsed: the node .* is out of key order" },
        { "a wrong height",
          [&] { pRoot->uchHeight++; }, [&] { pRoot->uchHeight--; }, "records height 3, has 2" },
        { "a chain instead of a tree",
          [&] {
              pRoot->pLeft = nullptr;
              pRoot->pRight = pRight;
              m_pHeap->pUsed = pLeft;
              pLeft->pRight = pRoot;
              pLeft->uchHeight = 3;
          },
          [&] {
              m_pHeap->pUsed = pRoot;
              pRoot->pLeft = pLeft;
              pLeft->pRight = nullptr;
              pLeft->uchHeight = 1;
          },
          "is out of balance" },
        { "a record of the wrong type",
          [&] { pUsedRecord->enmType = enmFreed; }, [&] { pUsedRecord->enmType = enmUsed; },
          "pUsed: the node .* holds a record of type 1" },
        { "a quarantine link",
          [&] { pNewest->pINNext->pINPrev = nullptr; }, [&] { pNewest->pINNext->pINPrev = pNewest; },
          "links back to 0, not to" },
        { "a quarantine list shorter than the freed tree",
          [&] { m_pHeap->pINFreeNew = pNewest->pINNext; }, [&] { m_pHeap->pINFreeNew = pNewest; },
          "the quarantine list holds 2 records, pFree 3" },
        { "the count of blocks in use",
          [&] { m_pHeap->cCurAllocated++; }, [&] { m_pHeap->cCurAllocated--; }, "cCurAllocated is 4, pUsed holds 3" },
        { "the bytes in use",
          [&] { m_pHeap->cbCurAllocated -= 1; }, [&] { m_pHeap->cbCurAllocated += 1; }, "cbCurAllocated is" },
        { "the bytes in the quarantine",
          [&] { m_pHeap->cbCurFreed = 0; }, [&] { m_pHeap->cbCurFreed = m_pHeap->pINFreeNew->cbBlock * 3; },
          "cbCurFreed is 0, the quarantine holds" },
    };
    for (const CASE &Case : aCases)
    {
        SCOPED_TRACE(Case.pszName);
        Case.fnDamage();
        const std::string strFaults = HeapFaults(m_pHeap);
        EXPECT_TRUE(::testing::internal::RE::PartialMatch(strFaults, ::testing::internal::RE(Case.pszFault)))
            << strFaults;
        Case.fnUndo();
        EXPECT_EQ(HeapFaults(m_pHeap), "");
    }
}

// A damaged heap left behind fails the check at the end of a test, and the
// same heap undamaged passes it (run in a fresh process: the damage stays
// there).
TEST(HeapInvariants, DamageLeftBehindFailsTheTest)
{
    for (bool fDamage : { false, true })
    {
        SCOPED_TRACE(fDamage ? "damaged" : "whole");
        FRESHRUN Run = RunInFreshProcess({}, [fDamage] {
            PQUILLOCK pHeap = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "test");
            ASSERT_NE(pHeap, nullptr);
            ASSERT_NE(QuillockAlloc(pHeap, 10, __FILE__, __LINE__, "test"), nullptr);
            if (fDamage)
                pHeap->cCurAllocated = 7;
            ExpectHeapsConsistent();
        });
        ExpectEnded(Run, ::testing::ExitedWithCode(fDamage ? 1 : 0), fDamage ? "cCurAllocated is 7, pUsed holds 1" : "");
    }
}
