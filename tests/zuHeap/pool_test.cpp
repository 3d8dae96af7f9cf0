// The record pool and the interned strings of a heap.
#include "heaptest.h"
#include <string>
#include <vector>
#include "zuSem/zusem.h"

namespace
{

// A heap held locked for direct calls of the pool and string functions.
class LockedHeap : public HeapFixture
{
protected:
    void SetUp() override
    {
        HeapFixture::SetUp();
        if (m_pHeap)
            zuSemMutexLock(&m_pHeap->Lock);
    }
    // Slot i of a pool block.
    static void *Slot(PINPOOLBLOCK pPool, ZUSIZE i)
    {
        return (char *)pPool->pvFirstItem + (size_t)i * pPool->cbItem;
    }
};

typedef LockedHeap Pool;
typedef LockedHeap Strings;

} // namespace

TEST_F(Pool, BlockGeometry)
{
    PINPOOLBLOCK pPool = m_pHeap->pINPool;
    ASSERT_NE(pPool, nullptr);
    EXPECT_EQ(pPool->pNext, nullptr);
    EXPECT_EQ(pPool->cbItem, sizeof(INFONODE));
    EXPECT_EQ(pPool->cItems, (ZUSIZE)(((0x10000 - sizeof(INFONODE)) * 8) / (sizeof(INFONODE) * 8 + 1)));
    EXPECT_EQ(pPool->cbBitmap % 4, 0u);
    EXPECT_GE(pPool->cbBitmap * 8, pPool->cItems);
    EXPECT_LT((pPool->cbBitmap - 4) * 8, pPool->cItems);
    EXPECT_EQ((void *)pPool->pvBitmap, (void *)(pPool + 1));
    EXPECT_GE((char *)pPool->pvFirstItem, (char *)pPool->pvBitmap + pPool->cbBitmap);
    EXPECT_LE((char *)Slot(pPool, pPool->cItems), (char *)pPool + 0x10000);
    // The heap's first records: the available region in slot 0, the region in 1.
    EXPECT_EQ((void *)m_pHeap->pAvail, Slot(pPool, 0));
    EXPECT_EQ((void *)m_pHeap->pBigBlock, Slot(pPool, 1));
    EXPECT_EQ(pPool->cAvailable, pPool->cItems - 2);
}

TEST_F(Pool, SlotOrder)
{
    PINPOOLBLOCK pOld = m_pHeap->pINPool;
    void *pv2 = INAlloc(m_pHeap);
    void *pv3 = INAlloc(m_pHeap);
    EXPECT_EQ(pv2, Slot(pOld, 2));
    EXPECT_EQ(pv3, Slot(pOld, 3));
    INFree(m_pHeap, pv2);
    EXPECT_EQ((void *)INAlloc(m_pHeap), pv2);              // the lowest free slot

    while (pOld->cAvailable)                                // fill the block
        ASSERT_NE(INAlloc(m_pHeap), nullptr);
    void *pvNew0 = INAlloc(m_pHeap);                        // a new block, slot 0
    PINPOOLBLOCK pNew = m_pHeap->pINPool;
    ASSERT_NE(pNew, pOld);
    EXPECT_EQ(pNew->pNext, pOld);
    EXPECT_EQ(pvNew0, Slot(pNew, 0));

    INFree(m_pHeap, Slot(pOld, 5));                          // the newer block comes first
    EXPECT_EQ((void *)INAlloc(m_pHeap), Slot(pNew, 1));
    while (pNew->cAvailable)
        ASSERT_NE(INAlloc(m_pHeap), nullptr);
    EXPECT_EQ((void *)INAlloc(m_pHeap), Slot(pOld, 5));      // then the older one
    EXPECT_EQ(pOld->cAvailable, 0u);

    void *pvThird = INAlloc(m_pHeap);                        // all full: a third block
    EXPECT_NE(m_pHeap->pINPool, pNew);
    EXPECT_EQ(m_pHeap->pINPool->pNext, pNew);
    EXPECT_EQ(pvThird, Slot(m_pHeap->pINPool, 0));
}

// Records of many pool blocks freed from the oldest and the newest block and
// taken again: each free finds its block, the room list follows the blocks
// that fill and empty, and the heap keeps its invariants all along.
TEST_F(Pool, ManyBlocksFreedFromBothEnds)
{
    const ZUSIZE cItems = m_pHeap->pINPool->cItems;
    std::vector<void *> apv;                                // in the order taken
    while (m_pHeap->cINPools < 6 || m_pHeap->pINPool->cAvailable)
    {
        apv.push_back(INAlloc(m_pHeap));
        ASSERT_NE(apv.back(), nullptr);
    }
    PINPOOLBLOCK pNewest = m_pHeap->pINPool, pOldest = pNewest;
    while (pOldest->pNext)
        pOldest = pOldest->pNext;
    EXPECT_EQ(m_pHeap->pINPoolRoom, nullptr);               // all full
    EXPECT_EQ(HeapFaults(m_pHeap), "");

    // The oldest block's records (after the heap's own two) and every other
    // of the newest block's, alternately.
    const size_t cOldest = cItems - 2, iNewest = apv.size() - cItems;
    for (size_t i = 0; i < cOldest; i++)
    {
        INFree(m_pHeap, apv[i]);
        if (i % 2 == 0)
            INFree(m_pHeap, apv[iNewest + i]);
    }
    EXPECT_EQ(pOldest->cAvailable, cOldest);
    EXPECT_EQ(pNewest->cAvailable, (cOldest + 1) / 2);
    EXPECT_EQ(m_pHeap->pINPoolRoom, pOldest);                // in the order they got room
    EXPECT_EQ(pOldest->pNextRoom, pNewest);
    EXPECT_EQ(m_pHeap->pINPoolRoomLast, pNewest);
    EXPECT_EQ(HeapFaults(m_pHeap), "");

    // Taken again: the oldest block's lowest slots, until it is full and
    // leaves the list; then the newest block's; then a fresh block.
    for (size_t i = 0; i < cOldest; i++)
        ASSERT_EQ((void *)INAlloc(m_pHeap), apv[i]);
    EXPECT_EQ(m_pHeap->pINPoolRoom, pNewest);
    EXPECT_EQ(INAlloc(m_pHeap), apv[iNewest]);
    while (pNewest->cAvailable)
        ASSERT_NE(INAlloc(m_pHeap), nullptr);
    EXPECT_EQ(m_pHeap->pINPoolRoom, nullptr);
    const ZUSIZE cPools = m_pHeap->cINPools;
    void *pvFresh = INAlloc(m_pHeap);
    EXPECT_EQ(m_pHeap->cINPools, cPools + 1);
    EXPECT_EQ(pvFresh, Slot(m_pHeap->pINPool, 0));
    EXPECT_EQ(HeapFaults(m_pHeap), "");

    // A block emptied entirely stays, with all its slots free, and is used
    // again before a fresh one once the block with room before it is full.
    for (size_t i = iNewest; i < apv.size(); i++)
        INFree(m_pHeap, apv[i]);
    PINPOOLBLOCK pFresh = m_pHeap->pINPool;
    EXPECT_EQ(pNewest->cAvailable, cItems);
    EXPECT_EQ(m_pHeap->pINPoolRoom, pFresh);
    EXPECT_EQ(pFresh->pNextRoom, pNewest);
    EXPECT_EQ(m_pHeap->pINPoolRoomLast, pNewest);
    EXPECT_EQ(HeapFaults(m_pHeap), "");
    std::vector<void *> apvFresh(1, pvFresh);
    while (pFresh->cAvailable)
        apvFresh.push_back(INAlloc(m_pHeap));
    EXPECT_EQ(INAlloc(m_pHeap), Slot(pNewest, 0));
    EXPECT_EQ(m_pHeap->cINPools, cPools + 1);

    INFree(m_pHeap, Slot(pNewest, 0));                       // the rest the heap does not hold
    for (void *pv : apvFresh)
        INFree(m_pHeap, pv);
    for (size_t i = 0; i < iNewest; i++)
        INFree(m_pHeap, apv[i]);
    EXPECT_EQ(HeapFaults(m_pHeap), "");
}

// Short records (without the size-tree core) come from pool blocks of
// their own, whose last slot leaves room for a whole record after it; a
// block of either kind with room again joins its own room list.
TEST_F(Pool, ShortRecordsHaveBlocksOfTheirOwn)
{
    PINPOOLBLOCK pFull = m_pHeap->pINPool;
    void *pvShort = INAllocShort(m_pHeap);
    ASSERT_NE(pvShort, nullptr);
    PINPOOLBLOCK pShort = m_pHeap->pINPool;
    ASSERT_NE(pShort, pFull);
    EXPECT_EQ(pShort->cbItem, QUILLOCK_CB_INFONODE_SHORT);
    EXPECT_EQ(pvShort, Slot(pShort, 0));
    EXPECT_LE((char *)Slot(pShort, pShort->cItems - 1) + sizeof(INFONODE), (char *)pShort + 0x10000);
    EXPECT_GT((char *)Slot(pShort, pShort->cItems), (char *)pShort + 0x10000 - QUILLOCK_CB_INFONODE_SHORT
                                                     - sizeof(INFONODE));
    EXPECT_EQ(m_pHeap->pINPoolRoomShort, pShort);
    EXPECT_EQ(m_pHeap->pINPoolRoom, pFull);
    EXPECT_TRUE(INIsRecord(m_pHeap, pvShort));
    EXPECT_FALSE(INIsRecord(m_pHeap, (char *)pvShort + 8));
    EXPECT_EQ((void *)INAllocShort(m_pHeap), Slot(pShort, 1));
    EXPECT_EQ((void *)INAlloc(m_pHeap), Slot(pFull, 2));    // the full records' block

    std::vector<void *> apv;
    while (m_pHeap->pINPoolRoomShort == pShort)
        apv.push_back(INAllocShort(m_pHeap));
    EXPECT_EQ(apv.size(), pShort->cItems - 2);              // full: off the room list
    EXPECT_EQ(m_pHeap->pINPoolRoomShort, nullptr);
    INFree(m_pHeap, pvShort);
    EXPECT_EQ(m_pHeap->pINPoolRoomShortLast, pShort);       // back on its own list
    EXPECT_EQ(m_pHeap->pINPoolRoomLast, pFull);
    EXPECT_FALSE(INIsRecord(m_pHeap, pvShort));
    for (void *pv : apv)
        INFree(m_pHeap, pv);
    ExpectHeapConsistent(m_pHeap);
}

TEST_F(Pool, FreeOfForeignRecordIsIgnored)
{
    PINPOOLBLOCK pPool = m_pHeap->pINPool;
    ZUSIZE cAvailable = pPool->cAvailable;
    INFONODE Local;
    INFree(m_pHeap, &Local);
    INFree(m_pHeap, (char *)pPool->pvFirstItem - 1);
    EXPECT_EQ(pPool->cAvailable, cAvailable);
}

TEST_F(Strings, InterningGivesOneCopyPerText)
{
    char szText[] = "main.c";
    const char *psz1 = StringGetAdd(m_pHeap, szText);
    ASSERT_NE(psz1, nullptr);
    EXPECT_NE(psz1, szText);
    EXPECT_STREQ(psz1, "main.c");
    EXPECT_EQ(StringGetAdd(m_pHeap, "main.c"), psz1);
    const char *psz2 = StringGetAdd(m_pHeap, "main.cpp");
    EXPECT_STREQ(psz2, "main.cpp");
    EXPECT_NE(psz2, psz1);
    EXPECT_STREQ(StringGetAdd(m_pHeap, ""), "");
    szText[0] = 'X';                                        // the copy is the heap's
    EXPECT_STREQ(psz1, "main.c");
    EXPECT_EQ(StringGetAdd(m_pHeap, nullptr), nullptr);
    EXPECT_EQ(StringGetAdd(m_pHeap, (const char *)0x100), nullptr);
}

TEST_F(Strings, LongTextIsCut)
{
    std::string strLong;
    for (int i = 0; i < 2000; i++)
        strLong += (char)('a' + i % 26);
    const char *psz = StringGetAdd(m_pHeap, strLong.c_str());
    ASSERT_NE(psz, nullptr);
    EXPECT_EQ(std::string(psz), strLong.substr(0, 1007));
    EXPECT_EQ(StringGetAdd(m_pHeap, strLong.c_str()), psz);
    EXPECT_EQ(StringGetAdd(m_pHeap, strLong.substr(0, 1007).c_str()), psz);
    EXPECT_NE(StringGetAdd(m_pHeap, strLong.substr(0, 1006).c_str()), psz);
}

TEST_F(Strings, FullBlockIsFollowedByANewOne)
{
    PSTRINGBLOCK pFirst = m_pHeap->pStringBlocks;
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(pFirst->cb, 0x10000 - sizeof(STRINGBLOCK));
    std::string strText(1000, '-');
    std::vector<const char *> apsz;
    for (int i = 0; m_pHeap->pStringBlocks == pFirst; i++)
    {
        strText.replace(0, 8, std::to_string(10000000 + i));
        apsz.push_back(StringGetAdd(m_pHeap, strText.c_str()));
        ASSERT_NE(apsz.back(), nullptr);
        ASSERT_LT(i, 100);
    }
    PSTRINGBLOCK pSecond = m_pHeap->pStringBlocks;
    EXPECT_EQ(pSecond->pNext, pFirst);
    EXPECT_LT(pFirst->cbFree, 1100u);
    EXPECT_TRUE(apsz.back() > (char *)pSecond && apsz.back() < (char *)pSecond + 0x10000);
    for (size_t i = 0; i + 1 < apsz.size(); i++)            // everything before stays put
        EXPECT_TRUE(apsz[i] > (char *)pFirst && apsz[i] < (char *)pFirst + 0x10000);
    EXPECT_EQ(StringGetAdd(m_pHeap, apsz.front()), apsz.front());
}

TEST_F(Strings, CallSiteRecord)
{
    LOCTIME LocTime;
    memset(&LocTime, 0xEE, sizeof(LocTime));
    SetLocTime(m_pHeap, &LocTime, "file.c", 77, "func");
    EXPECT_STREQ(LocTime.pszFile, "file.c");
    EXPECT_EQ(LocTime.pszFile, StringGetAdd(m_pHeap, "file.c"));
    EXPECT_EQ(LocTime.iLine, 77u);
    EXPECT_STREQ(LocTime.pszFunction, "func");
    EXPECT_GE(LocTime.Time.Year, 2020u);

    SetLocTime(m_pHeap, &LocTime, nullptr, -1, "");
    EXPECT_EQ(LocTime.pszFile, nullptr);
    EXPECT_EQ(LocTime.pszFunction, nullptr);
    EXPECT_EQ(LocTime.iLine, 0xFFFFFFFFu);
}
