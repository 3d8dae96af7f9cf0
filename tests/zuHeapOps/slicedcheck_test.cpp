// The sliced periodic check of a heap with fSlicedCheck (the C-library
// front end's heaps): each counted call checks a bounded slice of the
// blocks in use from the cursor upward, round after round, so that every
// block is reached, including the first and the last and the one after a
// cursor whose block was freed.
#include "opstest.h"
#include <algorithm>
#include "zuHeap/quillocksvc.h"

namespace
{

const SETTINGS Quiet = { { "QUILLOCK_BREAK_ON_VIOLATED_TF_DISABLED", "" } };

// Blocks of 32 bytes in a heap with the electric fence after the data: each
// has a traditional fence of 4,064 bytes and no slack, so a round over c of
// them at the default interval (100) takes at most
// max(100, ceil(c * (4,064 + 64) * 100 / QUILLOCK_CB_CHECK_ROUND) + 2) calls, and damage is
// found within two rounds.
constexpr ZUSIZE cbBlock = 32;
constexpr uint64_t cbCharge = 4096 - cbBlock + QUILLOCK_CB_CHECK_STEP;

// Calls whose shares of the budget pay for one block, rounded up; and the
// blocks one call's share pays for, rounded down and up.
constexpr uint64_t cCallsPerBlock = (cbCharge * 100 + QUILLOCK_CB_CHECK_ROUND - 1) / QUILLOCK_CB_CHECK_ROUND;
constexpr size_t   cBlocksPerCallMin = QUILLOCK_CB_CHECK_ROUND / (cbCharge * 100);
constexpr size_t   cBlocksPerCallMax = (QUILLOCK_CB_CHECK_ROUND + cbCharge * 100 - 1) / (cbCharge * 100);

uint64_t CallsWithinTwoRounds(uint64_t cBlocks)
{
    uint64_t cRound = (cBlocks * cbCharge * 100 + QUILLOCK_CB_CHECK_ROUND - 1) / QUILLOCK_CB_CHECK_ROUND + 2;
    return 2 * std::max<uint64_t>(100, cRound);
}

struct SLICED
{
    PQUILLOCK           pHeap;
    std::vector<char *> apb;            // by address
};

SLICED MakeSliced(size_t cBlocks)
{
    SLICED H = { QuillockCreate(0, 0, 0, "t.c", 1, "main"), {} };
    EXPECT_NE(H.pHeap, nullptr);
    EXPECT_TRUE(QuillockSetSlicedCheck(H.pHeap, "t.c", 2, "main"));
    for (size_t i = 0; i < cBlocks; i++)
        H.apb.push_back(static_cast<char *>(QuillockAlloc(H.pHeap, cbBlock, "t.c", 3, "alloc")));
    std::sort(H.apb.begin(), H.apb.end());
    return H;
}

// Size queries, counted calls that change nothing, until the heap counts
// a violation more; how many it took, or cMax + 1.
uint64_t CallsUntilReport(PQUILLOCK pHeap, void *pvProbe, uint64_t cMax)
{
    ZUSIZE cBefore = pHeap->cViolations;
    for (uint64_t c = 1; c <= cMax; c++)
    {
        QuillockMSize(pHeap, pvProbe, "t.c", 20, "size");
        if (pHeap->cViolations != cBefore)
            return c;
    }
    return cMax + 1;
}

} // namespace

// Damage at the lowest block (behind the cursor: the next round), the
// highest, and one in the middle, among 5,000 blocks: each is reported
// once, in the check's words, within the stated number of calls, wherever
// the cursor stood.
TEST(SlicedCheck, ReachesEveryBlockWithinTwoRounds)
{
    RunFresh(Quiet, [] {
        SLICED H = MakeSliced(5000);
        const uint64_t cMax = CallsWithinTwoRounds(H.apb.size());
        for (size_t i : { size_t(0), H.apb.size() - 1, size_t(2500) })
        {
            CallsUntilReport(H.pHeap, H.apb[1], 1234);          // the cursor somewhere
            H.apb[i][-1] = 'x';
            EXPECT_LE(CallsUntilReport(H.pHeap, H.apb[1], cMax), cMax) << "block " << i;
        }
        EXPECT_EQ(H.pHeap->cViolations, 3u);
        EXPECT_EQ(CallsUntilReport(H.pHeap, H.apb[1], cMax), cMax + 1);    // each once
        size_t cReports = 0;
        for (const std::string &strEvent : LogEvents())
            cReports += strEvent.rfind("HeapCheck: Trad.fence Violated at offset -0x00000000 (0)!", 0) == 0;
        EXPECT_EQ(cReports, 3u);
    });
}

// A call checks as many of these blocks as its share of the budget pays
// for, rounded down or up, however many are in use, and a small heap is
// checked whole once an interval, not more often.
TEST(SlicedCheck, EachCallChecksABoundedSlice)
{
    RunFresh(Quiet, [] {
        for (size_t cBlocks : { 5000, 20 })
        {
            SLICED H = MakeSliced(cBlocks);
            std::vector<const void *> apvBlock;             // the records' keys, by address
            for (char *pb : H.apb)
                apvBlock.push_back(INFindUsed(H.pHeap, pb)->pvBlock);
            // The blocks below the cursor: those checked since it last wrapped.
            auto fnChecked = [&] {
                return size_t(std::lower_bound(apvBlock.begin(), apvBlock.end(),
                                               static_cast<const void *>(H.pHeap->pvCheckCursor))
                              - apvBlock.begin());
            };
            size_t iLast = fnChecked(), cRounds = 0;
            for (int n = 0; n < 1000; n++)
            {
                QuillockMSize(H.pHeap, H.apb[0], "t.c", 30, "size");
                size_t i = fnChecked();
                size_t cChecked = (i + cBlocks - iLast) % cBlocks;
                if (cBlocks == 5000)
                {
                    EXPECT_TRUE(cChecked >= cBlocksPerCallMin && cChecked <= cBlocksPerCallMax)
                        << cChecked << " blocks at call " << n;
                }
                cRounds += i < iLast;
                iLast = i;
            }
            if (cBlocks == 20)
            {
                EXPECT_EQ(cRounds, 10u);
            }
        }
    });
}

// The cursor is an address: when its block is freed, the check goes on with
// the next block above it, and the ones below wait for the next round.
TEST(SlicedCheck, GoesOnAboveAFreedCursorBlock)
{
    RunFresh(Quiet, [] {
        SLICED H = MakeSliced(5000);
        CallsUntilReport(H.pHeap, H.apb[0], 777);
        PINFONODE pNext = reinterpret_cast<PINFONODE>(
            zuAvlPVIntGetBestFit(&H.pHeap->pUsed, H.pHeap->pvCheckCursor, TRUE));
        ASSERT_NE(pNext, nullptr);
        auto it = std::lower_bound(H.apb.begin(), H.apb.end(), static_cast<char *>(pNext->pvUser));
        ASSERT_TRUE(it != H.apb.begin() && it + 1 != H.apb.end());
        char *pbBelow = it[-1], *pbAbove = it[1];
        void *pvFreed = pNext->pvBlock;
        QuillockFree(H.pHeap, *it, "t.c", 40, "free");
        H.pHeap->pvCheckCursor = pvFreed;                              // the freed block's address
        pbBelow[-1] = 'x';
        pbAbove[-1] = 'x';
        EXPECT_LE(CallsUntilReport(H.pHeap, H.apb[0], cCallsPerBlock), cCallsPerBlock);
        EXPECT_NE(ReadLog().find("pvUser=" + Hex(pbAbove)), std::string::npos);
        EXPECT_EQ(ReadLog().find("pvUser=" + Hex(pbBelow)), std::string::npos);
        const uint64_t cMax = CallsWithinTwoRounds(H.apb.size());
        EXPECT_LE(CallsUntilReport(H.pHeap, H.apb[0], cMax), cMax);
        EXPECT_NE(ReadLog().find("pvUser=" + Hex(pbBelow)), std::string::npos);
    });
}

// Such a heap (the C-library front end's) enters its freed blocks into the
// tree of freed blocks only when a diagnosis looks there: a second free of
// a block still names it as freed, with the first free's call site, and
// blocks leave the quarantine whether they were entered or not.
TEST(SlicedCheck, FreedBlocksEnterTheirTreeWhenADiagnosisLooks)
{
    const SETTINGS Settings = { { "QUILLOCK_MAX_FREED", "16K" }, { "QUILLOCK_BREAK_ON_BAD_POINTERS_DISABLED", "" } };
    RunFresh(Settings, [] {
        SLICED H = MakeSliced(6);                   // 8 KB a block: the quarantine holds two
        QuillockFree(H.pHeap, H.apb[0], "t.c", 30, "free");
        QuillockFree(H.pHeap, H.apb[1], "t.c", 31, "free");
        EXPECT_EQ(H.pHeap->pFree, nullptr);
        const ZUSIZE cBad = H.pHeap->cBadPointers;
        QuillockFree(H.pHeap, H.apb[1], "t.c", 40, "free");
        EXPECT_EQ(H.pHeap->cBadPointers, cBad + 1);
        PINFONODE pFreed = FindIn(H.pHeap->pFree, H.apb[1]);
        ASSERT_NE(pFreed, nullptr);
        EXPECT_EQ(pFreed->Free.iLine, 31u);
        for (size_t i = 2; i < H.apb.size(); i++)   // the entered ones leave first, then the others
            QuillockFree(H.pHeap, H.apb[i], "t.c", 50, "free");
        EXPECT_EQ(H.pHeap->pFree, nullptr);
        EXPECT_EQ(H.pHeap->pINFreeOld->pvUser, H.apb[4]);
        ExpectHeapConsistent(H.pHeap);
    });
}

// Such a heap also holds back the region that left the quarantine last
// instead of entering it into the trees of available space, and hands it
// out again to the next block of its size: the blocks land where they land
// in a heap that enters every region at once, whatever the sizes, merges
// and splits.
TEST(SlicedCheck, PlacesBlocksAsAHeapWithoutHeldRegions)
{
    RunFresh({ { "QUILLOCK_MAX_FREED", "64K" } }, [] {
        PQUILLOCK apHeap[2] = { QuillockCreate(0, 0, 0, "t.c", 1, "main"), QuillockCreate(0, 0, 0, "t.c", 1, "main") };
        ASSERT_TRUE(apHeap[0] && apHeap[1]);
        EXPECT_TRUE(QuillockSetSlicedCheck(apHeap[1], "t.c", 2, "main"));
        char *aapb[2][40] = {};
        uint32_t uRandom = 12345;
        int      cHeld = 0;                                 // frees after which a region was held
        for (int n = 0; n < 2000; n++)
        {
            uRandom = uRandom * 1103515245u + 12345u;
            size_t i = (uRandom >> 16) % 40;
            ZUSIZE cb = 1 + (uRandom >> 8) % 9000;          // one to three pages
            for (int h = 0; h < 2; h++)
            {
                QuillockFree(apHeap[h], aapb[h][i], "t.c", 3, "free");
                cHeld += h == 1 && apHeap[1]->pINAvailHeld;
                aapb[h][i] = static_cast<char *>(QuillockAlloc(apHeap[h], cb, "t.c", 4, "alloc"));
                ASSERT_NE(aapb[h][i], nullptr);
            }
            ASSERT_EQ(aapb[0][i] - reinterpret_cast<char *>(apHeap[0]), aapb[1][i] - reinterpret_cast<char *>(apHeap[1]))
                << "step " << n;
        }
        EXPECT_GT(cHeld, 1000);
        for (PQUILLOCK pHeap : apHeap)
        {
            ExpectHeapConsistent(pHeap);
            QuillockDestroy(pHeap, TRUE, "t.c", 5, "main");
        }
    });
}
