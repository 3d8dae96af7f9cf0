// Placement of fenced blocks: layout, faults at the fences, the quarantine,
// merging of available regions, fixed heaps and growth, and the blocks of
// one page the C-library front end's heaps make ahead.
#include "heaptest.h"
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <algorithm>
#include <vector>
#include "zuHeap/quillockmem.h"
#include "zuHeap/quillocksvc.h"

namespace
{

constexpr uintptr_t PAGE = ZUPAGESIZE;

uintptr_t U(const void *pv) { return (uintptr_t)pv; }

PQUILLOCK NewHeap(ZUSIZE fHeapFlags = 0, ZUSIZE cbMax = 0)
{
    return QuillockCreate(fHeapFlags, 0, cbMax, __FILE__, __LINE__, "NewHeap");
}

// The available record that starts exactly at pv, or null.
PINFONODE AvailAt(PQUILLOCK pHeap, const void *pv)
{
    return (PINFONODE)zuAvlPVIntGet(&pHeap->pAvail, (ZUAVLPVKEY)pv);
}

} // namespace

// With a one-page electric fence after the data: block size, where the user
// data starts, the traditional fence and the memory handed out.
TEST(Placement, LayoutBySize)
{
    struct { ZUSIZE cb, cbBlock, cbFence; } const aCases[] = {
        { 1,    8192,  4095 },
        { 100,  8192,  3996 },
        { 4087, 8192,  9 },
        { 4088, 12288, 8 },      // 8 bytes of room: one spare page more
        { 4090, 12288, 6 },
        { 4095, 12288, 1 },
        { 4096, 8192,  0 },      // a whole page: no traditional fence
        { 5000, 12288, 3192 },
        { 8192, 12288, 0 },
    };
    PQUILLOCK pHeap = NewHeap();
    ASSERT_NE(pHeap, nullptr);
    for (const auto &Case : aCases)
    {
        SCOPED_TRACE(Case.cb);
        PINFONODE pIN = TestAlloc(pHeap, Case.cb);
        ASSERT_NE(pIN, nullptr);
        EXPECT_EQ(pIN->enmType, enmUsed);
        EXPECT_EQ(pIN->enmFlags, enmEFAfter);
        EXPECT_EQ(pIN->cbUser, Case.cb);
        EXPECT_EQ(pIN->cbBlock, Case.cbBlock);
        EXPECT_EQ(U(pIN->pvBlock) % PAGE, 0u);
        EXPECT_EQ(U(pIN->pvUser) + Case.cb + PAGE, U(pIN->pvBlock) + Case.cbBlock);
        char *pchFence;
        EXPECT_EQ(INTradFence(pIN, &pchFence), Case.cbFence);
        EXPECT_EQ(pchFence + Case.cbFence, (char *)pIN->pvUser);
        EXPECT_EQ(U(pchFence) % PAGE, 0u);
        EXPECT_TRUE(AllBytes(pchFence, Case.cbFence, QUILLOCK_PAD_BYTE));
        EXPECT_TRUE(AllBytes(pIN->pvUser, Case.cb, 0));     // fresh memory, not filled here
        EXPECT_EQ(INFindUsed(pHeap, pIN->pvUser), pIN);
        EXPECT_EQ(INFindUsed(pHeap, (char *)pIN->pvUser + 1), nullptr);
        EXPECT_EQ(INFindContaining(&pHeap->pUsed, (char *)pIN->pvBlock + pIN->cbBlock - 1), pIN);
    }
    EXPECT_EQ(pHeap->cCurAllocated, ZU_ARRAY_SIZE(aCases));
    EXPECT_EQ(pHeap->cAllocated, ZU_ARRAY_SIZE(aCases));
    EXPECT_EQ(pHeap->cbCurAllocated, 1u + 100 + 4087 + 4088 + 4090 + 4095 + 4096 + 5000 + 8192);
    EXPECT_EQ(pHeap->cbPeekAllocated, pHeap->cbCurAllocated);
    ExpectHeapConsistent(pHeap);
    EXPECT_TRUE(QuillockDestroy(pHeap, TRUE, __FILE__, __LINE__, "test"));
}

TEST(Placement, ByteBeyondOneByteBlockFaults)
{
    ExpectFaultInFreshProcess({}, []() -> const void * {
        PINFONODE pIN = TestAlloc(NewHeap(), 1);
        EXPECT_EQ(U(pIN->pvUser) % PAGE, 4095u);
        Touch(pIN->pvUser);
        return (char *)pIN->pvUser + 1;
    });
}

TEST(Placement, ByteBeforeBlockFaultsWithFenceBefore)
{
    ExpectFaultInFreshProcess({ { "QUILLOCK_EFENCE_BEFORE", "" } }, []() -> const void * {
        PINFONODE pIN = TestAlloc(NewHeap(), 1);
        EXPECT_EQ(pIN->enmFlags, enmEFBefore);
        EXPECT_EQ(U(pIN->pvUser), U(pIN->pvBlock) + PAGE);
        char *pchFence;
        EXPECT_EQ(INTradFence(pIN, &pchFence), 4095u);
        EXPECT_EQ(pchFence, (char *)pIN->pvUser + 1);
        EXPECT_TRUE(AllBytes(pchFence, 4095, QUILLOCK_PAD_BYTE));
        return (char *)pIN->pvUser - 1;
    });
    // The spare page of a 4090-byte block lies beyond the traditional fence.
    ExpectFaultInFreshProcess({ { "QUILLOCK_EFENCE_BEFORE", "" } }, []() -> const void * {
        PINFONODE pIN = TestAlloc(NewHeap(), 4090);
        EXPECT_EQ(pIN->cbBlock, 3 * PAGE);
        Touch((char *)pIN->pvUser + 4095);
        return (char *)pIN->pvBlock + 2 * PAGE;
    });
}

TEST(Placement, FirstPageOfNearlyFullPageBlockIsNeverCommitted)
{
    ExpectFaultInFreshProcess({}, []() -> const void * {
        PINFONODE pIN = TestAlloc(NewHeap(), 4090);
        EXPECT_EQ(pIN->cbBlock, 3 * PAGE);
        EXPECT_EQ(U(pIN->pvUser), U(pIN->pvBlock) + PAGE + 6);
        Touch((char *)pIN->pvBlock + PAGE);                 // the fence's page
        return (char *)pIN->pvBlock + PAGE - 1;
    });
}

TEST(Placement, FreedBlockFaultsAtOnce)
{
    ExpectFaultInFreshProcess({}, []() -> const void * {
        PQUILLOCK pHeap = NewHeap();
        PINFONODE pIN = TestAlloc(pHeap, 64);
        Touch(pIN->pvUser);
        TestFree(pHeap, pIN);
        return pIN->pvUser;
    });
}

// A freed block stays out of use while the quarantine holds no more than its
// limit (20 MB by default), even when the heap has to grow meanwhile.
TEST(Placement, QuarantinedRangeIsNotReused)
{
    PQUILLOCK pHeap = NewHeap();
    ASSERT_NE(pHeap, nullptr);
    PINFONODE pFreed = TestAlloc(pHeap, 10);
    ASSERT_NE(pFreed, nullptr);
    TestFree(pHeap, pFreed);
    EXPECT_EQ(pFreed->enmType, enmFreed);
    EXPECT_EQ(pHeap->pINFreeNew, pFreed);
    EXPECT_EQ(pHeap->pINFreeOld, pFreed);
    EXPECT_EQ(pHeap->cbCurFreed, 2 * PAGE);
    EXPECT_EQ(pHeap->cCurAllocated, 0u);
    EXPECT_STREQ(pFreed->Free.pszFile, "heaptest.cpp");
    EXPECT_EQ(INFindContaining(&pHeap->pFree, (char *)pFreed->pvBlock + 5000), pFreed);

    for (int i = 0; i < 600; i++)       // 4.8 MB: the heap grows
    {
        PINFONODE pIN = TestAlloc(pHeap, 1 + i % 3000);
        ASSERT_NE(pIN, nullptr);
        EXPECT_TRUE(U(pIN->pvBlock) + pIN->cbBlock <= U(pFreed->pvBlock)
                    || U(pIN->pvBlock) >= U(pFreed->pvBlock) + pFreed->cbBlock);
    }
    EXPECT_NE(pHeap->pBigBlock->pNext, nullptr);
    ExpectHeapConsistent(pHeap);
    EXPECT_TRUE(QuillockDestroy(pHeap, TRUE, __FILE__, __LINE__, "test"));
}

// The oldest freed block leaves first, once the quarantine holds more than
// its limit, and its range is available again.
TEST(Placement, QuarantineReleasesOldestFirst)
{
    ExpectInFreshProcess({ { "QUILLOCK_MAX_FREED", "16K" } }, [] {
        PQUILLOCK pHeap = NewHeap();
        PINFONODE aIN[3];
        for (PINFONODE &pIN : aIN)
            pIN = TestAlloc(pHeap, 100);
        TestFree(pHeap, aIN[0]);
        TestFree(pHeap, aIN[1]);
        EXPECT_EQ(pHeap->cbCurFreed, 4 * PAGE);             // exactly the limit: both stay
        EXPECT_EQ(TreeCount(pHeap->pFree), 2u);
        TestFree(pHeap, aIN[2]);
        EXPECT_EQ(pHeap->cbCurFreed, 4 * PAGE);
        EXPECT_EQ(pHeap->pINFreeOld, aIN[1]);
        EXPECT_EQ(pHeap->pINFreeNew, aIN[2]);
        EXPECT_EQ(aIN[1]->pINPrev, aIN[2]);
        EXPECT_EQ(aIN[2]->pINNext, aIN[1]);
        EXPECT_EQ(INFindContaining(&pHeap->pFree, aIN[0]->pvBlock), nullptr);
        EXPECT_NE(INFindContaining(&pHeap->pAvail, aIN[0]->pvBlock), nullptr);
        EXPECT_EQ(INFindContaining(&pHeap->pAvail, aIN[1]->pvBlock), nullptr);
    });
}

// With "QUILLOCK_MAX_FREED" 0 a freed block is available at once, and freed
// neighbours merge into one region whichever of them goes first.
TEST(Placement, FreedNeighboursMergeWithoutQuarantine)
{
    ExpectInFreshProcess({ { "QUILLOCK_MAX_FREED", "0" } }, [] {
        PQUILLOCK pHeap = NewHeap();
        void *pvFirst = (char *)pHeap + PAGE;
        PINFONODE aIN[6];
        for (PINFONODE &pIN : aIN)
            pIN = TestAlloc(pHeap, 1);
        for (int i = 1; i < 6; i++)
            ASSERT_EQ(U(aIN[i]->pvBlock), U(aIN[i - 1]->pvBlock) + 2 * PAGE);
        void *pvA = aIN[0]->pvBlock, *pvD = aIN[3]->pvBlock;

        TestFree(pHeap, aIN[1]);            // B, then A: A joins the region after it
        EXPECT_EQ(pHeap->pFree, nullptr);
        EXPECT_EQ(pHeap->cbCurFreed, 0u);
        TestFree(pHeap, aIN[0]);
        ASSERT_NE(AvailAt(pHeap, pvA), nullptr);
        EXPECT_EQ(AvailAt(pHeap, pvA)->cbBlock, 4 * PAGE);
        TestFree(pHeap, aIN[3]);            // D, then E: E joins the region before it
        TestFree(pHeap, aIN[4]);
        ASSERT_NE(AvailAt(pHeap, pvD), nullptr);
        EXPECT_EQ(AvailAt(pHeap, pvD)->cbBlock, 4 * PAGE);
        EXPECT_EQ(TreeCount(pHeap->pAvail), 3u);            // A-B, D-E, after F

        PINFONODE pIN = TestAlloc(pHeap, 1);                 // best fit: a 4-page region
        EXPECT_TRUE(pIN->pvBlock == pvA || pIN->pvBlock == pvD);
        TestFree(pHeap, pIN);
        TestFree(pHeap, aIN[2]);
        TestFree(pHeap, aIN[5]);
        ASSERT_EQ(TreeCount(pHeap->pAvail), 1u);             // the whole first region
        EXPECT_EQ(AvailAt(pHeap, pvFirst)->cbBlock, 0x100000 - PAGE);
        EXPECT_EQ(pHeap->pAvailSize->pLeft, nullptr);
        EXPECT_EQ(pHeap->pAvailSize->pRight, nullptr);
    });
}

TEST(Placement, FixedHeapRefusesWhatDoesNotFit)
{
    PQUILLOCK pHeap = NewHeap(QUILLOCK_FLAGS_FIXED, 0x10000);
    ASSERT_NE(pHeap, nullptr);
    EXPECT_EQ(RootOf(pHeap->pAvail)->cbBlock, 0x10000u);
    EXPECT_EQ(pHeap->pBigBlock->cb, 0x10000u);
    EXPECT_EQ(TestAlloc(pHeap, 0x10000 - PAGE + 1), nullptr);  // one page too large
    PINFONODE pIN = TestAlloc(pHeap, 0x10000 - PAGE);           // fills the heap
    ASSERT_NE(pIN, nullptr);
    EXPECT_EQ(pHeap->pAvail, nullptr);
    EXPECT_EQ(TestAlloc(pHeap, 1), nullptr);
    EXPECT_EQ(pHeap->cCurAllocated, 1u);
    EXPECT_EQ(pHeap->cAllocated, 1u);
    EXPECT_EQ(pHeap->pBigBlock->pNext, nullptr);                // never grew
    ExpectHeapConsistent(pHeap);
    EXPECT_TRUE(QuillockDestroy(pHeap, TRUE, __FILE__, __LINE__, "test"));
}

TEST(Placement, GrowthRegionSizes)
{
    // 3 MB and the fence page, rounded up to whole megabytes.
    PQUILLOCK pHeap = NewHeap();
    ASSERT_NE(pHeap, nullptr);
    PINFONODE pIN = TestAlloc(pHeap, 3 << 20);
    ASSERT_NE(pIN, nullptr);
    ASSERT_NE(pHeap->pBigBlock->pNext, nullptr);
    EXPECT_EQ(pHeap->pBigBlock->cb, 4u << 20);
    EXPECT_TRUE(pHeap->pBigBlock->fFreeable);
    EXPECT_FALSE(pHeap->pBigBlock->pNext->fFreeable);
    EXPECT_EQ(pIN->cbBlock, (3u << 20) + PAGE);
    EXPECT_EQ(QuillockFindHeap(pIN->pvUser, __FILE__, __LINE__, "test"), pHeap);
    EXPECT_EQ(QuillockFindHeap((char *)pHeap->pBigBlock->pv + (4 << 20) - 1, __FILE__, __LINE__, "test"), pHeap);
    ExpectHeapConsistent(pHeap);
    EXPECT_TRUE(QuillockDestroy(pHeap, TRUE, __FILE__, __LINE__, "test"));

    // Near its maximum size a heap grows in 64 KB steps.
    pHeap = NewHeap(0, 2 << 20);
    ASSERT_NE(pHeap, nullptr);
    ASSERT_NE(TestAlloc(pHeap, 3 << 20), nullptr);
    EXPECT_EQ(pHeap->pBigBlock->cb, (3u << 20) + 0x10000);
    ExpectHeapConsistent(pHeap);
    EXPECT_TRUE(QuillockDestroy(pHeap, TRUE, __FILE__, __LINE__, "test"));
}

// A request whose block would not be a 32-bit size is refused, not wrapped.
TEST(Placement, OversizedRequestIsRefused)
{
    PQUILLOCK pHeap = NewHeap();
    ASSERT_NE(pHeap, nullptr);
    EXPECT_EQ(TestAlloc(pHeap, UINT32_MAX), nullptr);
    EXPECT_EQ(TestAlloc(pHeap, UINT32_MAX - 0x100000), nullptr);
    EXPECT_EQ(pHeap->cAllocated, 0u);
    EXPECT_EQ(pHeap->pBigBlock->pNext, nullptr);
    ExpectHeapConsistent(pHeap);
    EXPECT_TRUE(QuillockDestroy(pHeap, TRUE, __FILE__, __LINE__, "test"));
}

// The fills and the fence check of the hot path (32-byte stores and 512
// bytes a step where the processor has AVX2): every length from a few bytes
// to a page, at every alignment, filled whole and no further, and one byte
// changed anywhere (the unaligned head and tail, a vector's edge, a step's
// edge, the middle) is found.
TEST(Placement, FillsAndFenceChecksReachEveryByte)
{
    PQUILLOCK pHeap = NewHeap();                // fills the pattern page
    ASSERT_NE(pHeap, nullptr);
    std::vector<unsigned char> Buffer(2 * PAGE + 64);
    for (size_t cb : { 1, 31, 64, 127, 128, 129, 255, 256, 257, 300, 1000, 2047, 2048, 2049, 3000, 4095, 4096 })
        for (size_t off = 0; off < 33; off += 7)
        {
            unsigned char *pb = Buffer.data() + 16 + off;
            std::fill(Buffer.begin(), Buffer.end(), 0);
            QuillockMemFillLarge(pb, QUILLOCK_PAD_BYTE, cb);
            EXPECT_EQ(pb[-1], 0) << cb << " at " << off;
            EXPECT_EQ(pb[cb], 0) << cb << " at " << off;
            EXPECT_TRUE(QuillockMemIsFill(pb, QUILLOCK_PAD_BYTE, cb)) << cb << " at " << off;
            for (size_t iBad : { (size_t)0, (size_t)31, (size_t)32, (size_t)100, (size_t)255, (size_t)256,
                                 (size_t)511, (size_t)512, cb / 2, cb > 33 ? cb - 33 : 0, cb > 32 ? cb - 32 : 0,
                                 cb - 1 })
            {
                if (iBad >= cb)
                    continue;
                pb[iBad] = 0x7B;
                EXPECT_FALSE(QuillockMemIsFill(pb, QUILLOCK_PAD_BYTE, cb)) << cb << " at " << off << ", " << iBad;
                pb[iBad] = QUILLOCK_PAD_BYTE;
            }
        }
    EXPECT_TRUE(QuillockDestroy(pHeap, TRUE, __FILE__, __LINE__, "test"));
}

// ---- Blocks made ahead -----------------------------------------------------

namespace
{

// A heap as the C-library front end makes it: with the guarded-memory budget.
PQUILLOCK NewFrontEndHeap()
{
    PQUILLOCK pHeap = NewHeap();
    EXPECT_TRUE(QuillockSetGuardBudget(pHeap, __FILE__, __LINE__, "test"));
    return pHeap;
}

PINFONODE TestAllocAligned(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign)
{
    zuSemMutexLock(&pHeap->Lock);
    PINFONODE pIN = QuillockAllocAlignedInt(pHeap, cb, cbAlign);
    zuSemMutexUnLock(&pHeap->Lock);
    return pIN;
}

// Whether blocks are made ahead here: guard regions, and a kernel that
// advises the process itself on many ranges (asked directly).
bool KernelMakesAhead()
{
    if (!zuOsMemGuardRegions(FALSE))
        return false;
    void *pv = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct iovec Vec = { pv, PAGE };
    bool fYes = pv != MAP_FAILED && syscall(SYS_process_madvise, -10000 /* PIDFD_SELF */, &Vec, 1,
                                            102 /* MADV_GUARD_INSTALL */, 0u) == (long)PAGE;
    munmap(pv, PAGE);
    return fYes;
}

bool Resident(const void *pv)
{
    unsigned char uch = 0;
    return mincore((void *)(U(pv) & ~(PAGE - 1)), PAGE, &uch) == 0 && (uch & 1);
}

// Resident pages of the heap's regions.
size_t ResidentPages(PQUILLOCK pHeap)
{
    size_t c = 0;
    for (PBIGBLOCK pRegion = pHeap->pBigBlock; pRegion; pRegion = pRegion->pNext)
    {
        std::vector<unsigned char> Vec(pRegion->cb / PAGE);
        EXPECT_EQ(mincore(pRegion->pv, pRegion->cb, Vec.data()), 0);
        c += (size_t)std::count_if(Vec.begin(), Vec.end(), [](unsigned char uch) { return uch & 1; });
    }
    return c;
}

} // namespace

// The first small block made QUILLOCK_CREADY at once: committed, their pages
// in, counted by no budget until placed, taken in address order; the heaps
// without the budget (the seed's) and kernels that cannot make none.
TEST(PlacementAhead, MadeCommittedResidentAndUncounted)
{
    const bool fAhead = KernelMakesAhead();
    for (bool fFrontEnd : { true, false })
    {
        SCOPED_TRACE(fFrontEnd ? "front end's heap" : "seed's heap");
        PQUILLOCK pHeap = fFrontEnd ? NewFrontEndHeap() : NewHeap();
        PINFONODE pFirst = TestAlloc(pHeap, 100);
        ASSERT_NE(pFirst, nullptr);
        if (!fFrontEnd || !fAhead)
        {
            EXPECT_EQ(pHeap->cINReady, 0u);
            EXPECT_TRUE(QuillockDestroy(pHeap, TRUE, __FILE__, __LINE__, "test"));
            continue;
        }
        ASSERT_EQ(pHeap->cINReady, QUILLOCK_CREADY - 1u);
        EXPECT_EQ(pHeap->cGuardPages, 2u);
        for (ZUSIZE i = 0; i < pHeap->cINReady; i++)
        {
            PINFONODE pReady = pHeap->apINReady[i];
            EXPECT_EQ(pReady->cbBlock, 2 * PAGE);
            EXPECT_EQ(pReady->pvUser, pReady->pvBlock);
            EXPECT_TRUE(Resident(pReady->pvUser)) << i;
            EXPECT_TRUE(AllBytes(pReady->pvUser, PAGE, 0)) << i;
            EXPECT_FALSE(Resident((char *)pReady->pvBlock + PAGE)) << i;
        }
        PINFONODE pPrev = pFirst;
        for (ZUSIZE i = 1; i < QUILLOCK_CREADY; i++)
        {
            PINFONODE pIN = TestAlloc(pHeap, 1 + i * 100);
            ASSERT_NE(pIN, nullptr);
            EXPECT_EQ(U(pIN->pvBlock), U(pPrev->pvBlock) + 2 * PAGE);
            EXPECT_TRUE(AllBytes(pIN->pvUser, pIN->cbUser, 0));
            pPrev = pIN;
        }
        EXPECT_EQ(pHeap->cINReady, 0u);
        EXPECT_NE(TestAlloc(pHeap, 5000), nullptr);          // two user pages: never made ahead
        EXPECT_EQ(pHeap->cINReady, 0u);
        EXPECT_NE(TestAlloc(pHeap, 1), nullptr);              // the next batch
        EXPECT_EQ(pHeap->cINReady, QUILLOCK_CREADY - 1u);
        EXPECT_EQ(pHeap->cGuardPages, 2u * (QUILLOCK_CREADY + 1) + 3);
        ExpectHeapConsistent(pHeap);

        // The statistics see every available byte: the blocks made ahead are
        // given back, their pages decommitted.
        PINFONODE pReady = pHeap->apINReady[0];
        QUILLOCKSTATS Stats;
        EXPECT_TRUE(QuillockGetStats(pHeap, &Stats, __FILE__, __LINE__, "test"));
        EXPECT_EQ(pHeap->cINReady, 0u);
        EXPECT_FALSE(Resident(pReady->pvBlock));
        EXPECT_NE(INFindContaining(&pHeap->pAvail, pReady->pvBlock), nullptr);
        ExpectHeapConsistent(pHeap);
        EXPECT_TRUE(QuillockDestroy(pHeap, TRUE, __FILE__, __LINE__, "test"));
    }
}

// Whatever a block made ahead went through, an access beyond its slack or
// before its data faults at once, and so does a use after its free, also of a
// block whose pages were recycled (freed, available at once, made ahead
// again); with guard regions and with access protection.
TEST(PlacementAhead, FencesAndFreedBlocksFault)
{
    struct { const char *pszName; SETTINGS Settings; std::function<const void *()> fnSetup; } const aCases[] = {
        { "beyond the slack", {}, [] {
              PINFONODE pIN = TestAllocAligned(NewFrontEndHeap(), 100, 64);
              EXPECT_EQ(U(pIN->pvUser) % 64, 0u);
              Touch((char *)pIN->pvBlock + PAGE - 1);         // the slack's last byte
              return (const void *)((char *)pIN->pvBlock + PAGE);
          } },
        { "before the data", { { "QUILLOCK_EFENCE_BEFORE", "" } }, [] {
              PINFONODE pIN = TestAlloc(NewFrontEndHeap(), 100);
              EXPECT_EQ(U(pIN->pvUser), U(pIN->pvBlock) + PAGE);
              Touch(pIN->pvUser);
              return (const void *)((char *)pIN->pvUser - 1);
          } },
        { "after free", {}, [] {
              PQUILLOCK pHeap = NewFrontEndHeap();
              PINFONODE pIN = TestAlloc(pHeap, 64);
              Touch(pIN->pvUser);
              TestFree(pHeap, pIN);
              return (const void *)pIN->pvUser;
          } },
        { "after free of recycled pages", { { "QUILLOCK_MAX_FREED", "0" } }, [] {
              PQUILLOCK pHeap = NewFrontEndHeap();
              std::vector<PINFONODE> apIN;
              for (int i = 0; i < 40; i++)
                  apIN.push_back(TestAlloc(pHeap, 64));
              void *pvOld = apIN[0]->pvBlock;
              for (PINFONODE pIN : apIN)
                  TestFree(pHeap, pIN);                       // available at once
              PINFONODE pIN = nullptr;
              for (int i = 0; i < 80 && (!pIN || pIN->pvBlock != pvOld); i++)
                  pIN = TestAlloc(pHeap, 64);
              EXPECT_EQ(pIN->pvBlock, pvOld);
              Touch(pIN->pvUser);
              TestFree(pHeap, pIN);
              return (const void *)pIN->pvUser;
          } },
    };
    for (const auto &Case : aCases)
        for (bool fProtection : { false, true })
        {
            SCOPED_TRACE(std::string(Case.pszName) + (fProtection ? ", access protection" : ""));
            SETTINGS Settings = Case.Settings;
            if (fProtection)
                Settings.push_back({ "ZUBASE_NO_GUARD_REGIONS", "1" });
            ExpectFaultInFreshProcess(Settings, Case.fnSetup);
        }
}

// The quarantine of blocks made ahead holds no pages: what the heap keeps
// resident beyond its blocks in use is at most QUILLOCK_CREADY pages.  The
// budget counts the quarantine's blocks, not the ones made ahead.
TEST(PlacementAhead, QuarantineHoldsNoPages)
{
    for (const char *pszProtection : { (const char *)nullptr, "1" })
    {
        SETTINGS Settings;
        if (pszProtection)
            Settings.push_back({ "ZUBASE_NO_GUARD_REGIONS", pszProtection });
        ExpectInFreshProcess(Settings, [] {
            PQUILLOCK pHeap = NewFrontEndHeap();
            std::vector<PINFONODE> apIN;
            for (int i = 0; i < 200; i++)
            {
                apIN.push_back(TestAlloc(pHeap, 1 + i * 20));
                std::fill((char *)apIN.back()->pvUser, (char *)apIN.back()->pvUser + apIN.back()->cbUser, 1);
            }
            EXPECT_GE(ResidentPages(pHeap), 200u);
            for (PINFONODE pIN : apIN)
                TestFree(pHeap, pIN);
            EXPECT_EQ(pHeap->cbCurFreed, 200 * 2 * PAGE);
            EXPECT_EQ(pHeap->cGuardPages, 400u);
            EXPECT_LE(ResidentPages(pHeap), pHeap->cINReady);
            EXPECT_LE(pHeap->cINReady, QUILLOCK_CREADY);
            EXPECT_EQ(pHeap->cINReady != 0, KernelMakesAhead());
        });
    }
}

// Blocks of one page that leave the quarantine are kept, decommitted, for
// the next batch made ahead, and count as room when the quarantine yields.
TEST(PlacementAhead, KeptOutOfTheQuarantineForTheNextBatch)
{
    ExpectInFreshProcess({ { "QUILLOCK_MAX_FREED", "16K" } }, [] {
        PQUILLOCK pHeap = NewFrontEndHeap();
        std::vector<PINFONODE> apIN;
        for (int i = 0; i < 10; i++)
            apIN.push_back(TestAlloc(pHeap, 100));
        for (PINFONODE pIN : apIN)
        {
            Touch(pIN->pvUser);
            TestFree(pHeap, pIN);
        }
        EXPECT_EQ(pHeap->cGuardPages, 4u);                  // the two blocks the quarantine holds
        if (!KernelMakesAhead())
        {
            EXPECT_EQ(pHeap->cINRecycle, 0u);
            return;
        }
        ASSERT_EQ(pHeap->cINRecycle, 8u);
        for (ZUSIZE i = 0; i < pHeap->cINRecycle; i++)
        {
            EXPECT_EQ(pHeap->apINRecycle[i], apIN[i]);
            EXPECT_FALSE(Resident(apIN[i]->pvBlock)) << i;
        }
        ExpectHeapConsistent(pHeap);
        EXPECT_TRUE(QuillockQuarantineYield(pHeap, 100, 1, __FILE__, __LINE__, "test"));
        EXPECT_EQ(pHeap->cINRecycle, 0u);
        EXPECT_EQ(pHeap->cINReady, 0u);
        EXPECT_NE(INFindContaining(&pHeap->pAvail, apIN[0]->pvBlock), nullptr);
    });
}
