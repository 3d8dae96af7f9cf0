// Heap creation, destruction, validation, the owner search and the lock
// order between them.
#include "heaptest.h"
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <thread>
#include "zuSem/zusem.h"

namespace
{

constexpr uintptr_t PAGE = ZUPAGESIZE;

PQUILLOCK Find(const void *pv)
{
    return QuillockFindHeap(pv, __FILE__, __LINE__, "test");
}

ZUBOOL Destroy(PQUILLOCK pHeap, ZUBOOL fForced)
{
    return QuillockDestroy(pHeap, fForced, __FILE__, __LINE__, "test");
}

// Static, because megabyte arrays on the stack could extend the stack's mapping and make the two
// snapshots differ.
char achMapsBefore[1 << 20], achMapsAfter[1 << 20];

} // namespace

TEST(Anchor, CreationRefusesBadArgumentsWithoutReserving)
{
    // Every row must be refused. The size rows close in on 0x10000, which the next test accepts:
    // 0xF000 and 0xFFFF lie below it, 0x10001 just above. A maximum of 0 is refused for a fixed
    // heap only; a growing heap takes it.
    struct { ZUSIZE fHeap, fBig, cbMax; } const aBad[] = {
        { 0, ZUHEAP_BAF_GETTABLE, 0 },
        { 0, ZUHEAP_BAF_RESERVE_ONLY, 0 },
        { 0, 0x40, 0 },
        { 0, 0x80000000, 0 },
        { 0x4000, 0, 0 },
        { 0x0800, 0, 0 },
        { 0x0001, 0, 0 },
        { 0x10000, 0, 0 },
        { QUILLOCK_FLAGS_FIXED, 0, 0 },
        { QUILLOCK_FLAGS_FIXED, 0, 0xFFFF },
        { QUILLOCK_FLAGS_FIXED, 0, 0x10001 },
        { QUILLOCK_FLAGS_FIXED, 0, 0xFFFFF000 },    // its region would pass 4 GB
        { 0, 0, 0xF000 },
        { 0, 0, 0xFFFF },
        { 0, 0, 0x10001 },
    };
    // A first creation does what happens once a process (settings, log).
    ASSERT_TRUE(Destroy(QuillockCreate(0, 0, 0, nullptr, 0, nullptr), FALSE));
    for (const auto &Bad : aBad)
    {
        // Built ahead of the first snapshot, so that memory allocated for the message cannot show
        // up as a difference.
        SCOPED_TRACE(testing::Message() << std::hex << Bad.fHeap << " " << Bad.fBig << " " << Bad.cbMax);
        ReadMaps(achMapsBefore, sizeof(achMapsBefore));
        PQUILLOCK pHeap = QuillockCreate(Bad.fHeap, Bad.fBig, Bad.cbMax, __FILE__, __LINE__, "test");
        // Taken before any expectation runs, since a failing one allocates its message.
        ReadMaps(achMapsAfter, sizeof(achMapsAfter));
        EXPECT_EQ(pHeap, nullptr);
        // Comparing the whole text also catches a region that was reserved and then left behind
        // when the creation failed.
        EXPECT_STREQ(achMapsBefore, achMapsAfter);
    }
}

TEST(Anchor, CreationKeepsItsArguments)
{
    // In cbAvail a growing heap starts with 1 MB that includes the anchor page, whatever its
    // maximum (third row), while a fixed heap offers its full maximum and has the anchor page on
    // top of it.
    struct { ZUSIZE fHeap, fBig, cbMax, cbAvail; } const aGood[] = {
        { 0, 0x0F, 0, 0x100000 - PAGE },
        { 0x2000, 0, 0, 0x100000 - PAGE },
        { QUILLOCK_FLAGS_NOFILL, ZUHEAP_BAF_HIGHMEM, 0x10000, 0x100000 - PAGE },
        { QUILLOCK_FLAGS_FIXED, 0, 0x10000, 0x10000 },
        { QUILLOCK_FLAGS_FIXED | QUILLOCK_FLAGS_NOFILL, 0, 0x200000, 0x200000 },
    };
    for (const auto &Good : aGood)
    {
        SCOPED_TRACE(testing::Message() << std::hex << Good.fHeap << " " << Good.fBig << " " << Good.cbMax);
        PQUILLOCK pHeap = QuillockCreate(Good.fHeap, Good.fBig, Good.cbMax, __FILE__, __LINE__, "test");
        ASSERT_NE(pHeap, nullptr);
        EXPECT_STREQ(pHeap->szSignature, "qUILLOCK");
        EXPECT_EQ(pHeap->fHeapFlags, Good.fHeap);
        EXPECT_EQ(pHeap->fBigAllocFlags, Good.fBig);
        // A maximum of 0 is stored as the largest 32-bit size.
        EXPECT_EQ(pHeap->cbMaxHeapSize, Good.cbMax ? Good.cbMax : 0xFFFFFFFFu);
        ASSERT_NE(pHeap->pAvail, nullptr);
        // A fresh heap has a single available record, so the root of the tree describes all its
        // memory, starting right behind the anchor page.
        EXPECT_EQ(RootOf(pHeap->pAvail)->pvBlock, (char *)pHeap + PAGE);
        EXPECT_EQ(RootOf(pHeap->pAvail)->cbBlock, Good.cbAvail);
        EXPECT_EQ(pHeap->pBigBlock->pv, (char *)pHeap + PAGE);
        EXPECT_EQ(pHeap->pBigBlock->cb, Good.cbAvail);
        // Regions added by growth are marked freeable, the first one is not.
        EXPECT_FALSE(pHeap->pBigBlock->fFreeable);
        EXPECT_EQ(pHeap->cCurAllocated, 0u);
        EXPECT_TRUE(Destroy(pHeap, FALSE));
    }
}

TEST(Anchor, CreationRecord)
{
    struct { const char *pszFile; const char *pszExpected; } const aCases[] = {
        { nullptr, "QuillockCreate" }, { "", "QuillockCreate" }, { "main.c", "main.c" },
    };
    for (const auto &Case : aCases)
    {
        // With a null file name the record names the creating function instead.
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, Case.pszFile, 42, "main");
        ASSERT_NE(pHeap, nullptr);
        EXPECT_STREQ(pHeap->Create.pszFile, Case.pszExpected);
        // Compares the pointers, where the line above compares the text.
        EXPECT_NE(pHeap->Create.pszFile, Case.pszExpected);     // the heap's own copy
        EXPECT_EQ(pHeap->Create.iLine, 42u);
        EXPECT_STREQ(pHeap->Create.pszFunction, "main");
        EXPECT_NE(pHeap->Create.Time.Year, 0u);
        EXPECT_TRUE(Destroy(pHeap, FALSE));
    }
}

TEST(Anchor, FindHeapKnowsEveryRegionButNotTheAnchorPage)
{
    PQUILLOCK pHeap1 = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "test");
    // Spans 0x11000 bytes: the anchor page and 0x10000 bytes of region.
    PQUILLOCK pHeap2 = QuillockCreate(QUILLOCK_FLAGS_FIXED, 0, 0x10000, __FILE__, __LINE__, "test");
    ASSERT_NE(pHeap1, nullptr);
    ASSERT_NE(pHeap2, nullptr);
    // 2 MB cannot fit into the first region of 1 MB, so the heap has to grow.
    PINFONODE pBig = TestAlloc(pHeap1, 2 << 20);        // a second region
    ASSERT_NE(pBig, nullptr);
    char chLocal = 0;

    EXPECT_EQ(Find(pHeap1), nullptr);
    // The last byte of the anchor page and the first byte of the region, one address apart, pin
    // the lower bound of the search.
    EXPECT_EQ(Find((char *)pHeap1 + PAGE - 1), nullptr);
    EXPECT_EQ(Find((char *)pHeap1 + PAGE), pHeap1);
    // The last byte of the first region: 0x1000 for the anchor page plus 0xFF000 of region end at
    // 0x100000.
    EXPECT_EQ(Find((char *)pHeap1 + 0x100000 - 1), pHeap1);
    EXPECT_EQ(Find(pBig->pvUser), pHeap1);
    EXPECT_EQ(Find(pHeap2), nullptr);
    EXPECT_EQ(Find((char *)pHeap2 + PAGE), pHeap2);
    EXPECT_EQ(Find((char *)pHeap2 + 0x11000 - 1), pHeap2);
    EXPECT_EQ(Find(&chLocal), nullptr);
    EXPECT_EQ(Find(nullptr), nullptr);

    // Copied now, because the record goes away with its heap.
    void *pvUser = pBig->pvUser;
    EXPECT_TRUE(Destroy(pHeap1, TRUE));
    // The grown region must leave the registry too, and the other heap must stay in it.
    EXPECT_EQ(Find(pvUser), nullptr);
    EXPECT_EQ(Find((char *)pHeap2 + PAGE), pHeap2);
    EXPECT_TRUE(Destroy(pHeap2, TRUE));
}

TEST(Anchor, UnforcedDestructionKeepsHeapWithBlocksInUse)
{
    PQUILLOCK pHeap = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "test");
    ASSERT_NE(pHeap, nullptr);
    PINFONODE pIN = TestAlloc(pHeap, 10);
    ASSERT_NE(pIN, nullptr);
    EXPECT_FALSE(Destroy(pHeap, FALSE));

    // Still registered, unlocked and usable.
    EXPECT_EQ(Find(pIN->pvUser), pHeap);
    // A successful validation returns with the heap's lock held, so the caller has to release it.
    ASSERT_TRUE(QuillockIsValidAnchor(pHeap, FALSE, "test", __FILE__, __LINE__, "test"));
    EXPECT_EQ(zuSemMutexUnLock(&pHeap->Lock), ZUSEM_NO_ERROR);
    // The second release must fail: had the refused destruction kept the lock, there would be
    // another level left to release here.
    EXPECT_EQ(zuSemMutexUnLock(&pHeap->Lock), ZUSEM_ERROR_NOT_OWNER);
    PINFONODE pIN2 = TestAlloc(pHeap, 20);
    ASSERT_NE(pIN2, nullptr);
    ((char *)pIN2->pvUser)[19] = 1;
    TestFree(pHeap, pIN);
    TestFree(pHeap, pIN2);
    // Both blocks are still in the quarantine, but freed blocks do not count as in use and do not
    // hinder an unforced destruction.
    EXPECT_TRUE(Destroy(pHeap, FALSE));
}

TEST(Anchor, ForcedDestructionReleasesAllMemory)
{
    PQUILLOCK pHeap = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "test");
    ASSERT_NE(pHeap, nullptr);
    // Each of these sizes takes two pages, so 1200 blocks need about 9.4 MB and outgrow the first
    // region many times.
    for (int i = 0; i < 1200; i++)                  // several pool blocks and regions
        ASSERT_NE(TestAlloc(pHeap, 1 + i), nullptr);
    ASSERT_NE(TestAlloc(pHeap, 5 << 20), nullptr);
    std::string strText(1000, 'x');
    // StringGetAdd works on the heap's own lists, so it is called under the lock like the internal
    // placement functions.
    zuSemMutexLock(&pHeap->Lock);
    for (int i = 0; i < 100; i++)                   // several string blocks
    {
        // Each round overwrites character i * 7, untouched until then, so that all 100 strings
        // differ and none is merely found again. Together they take about 100 KB.
        strText[i % 1000] = (char)('a' + i % 26);
        strText[(i * 7) % 1000] = (char)('A' + i % 26);
        ASSERT_NE(StringGetAdd(pHeap, strText.c_str()), nullptr);
    }
    zuSemMutexUnLock(&pHeap->Lock);

    // The addresses are collected beforehand, as the lists that lead to them vanish with the heap.
    // Slot 0 is the anchor, which is why the counts below subtract 1.
    const void *apv[64];
    size_t cpv = 0;
    apv[cpv++] = pHeap;
    for (PBIGBLOCK pRegion = pHeap->pBigBlock; pRegion && cpv < 64; pRegion = pRegion->pNext)
        apv[cpv++] = pRegion->pv;
    size_t cRegions = cpv - 1;
    for (PSTRINGBLOCK pBlock = pHeap->pStringBlocks; pBlock && cpv < 64; pBlock = pBlock->pNext)
        apv[cpv++] = pBlock;
    size_t cStringBlocks = cpv - 1 - cRegions;
    for (PINPOOLBLOCK pPool = pHeap->pINPool; pPool && cpv < 64; pPool = pPool->pNext)
        apv[cpv++] = pPool;
    size_t cPoolBlocks = cpv - 1 - cRegions - cStringBlocks;
    // Several entries of each kind are required, so that a destruction releasing just the head of
    // a list would be noticed.
    EXPECT_GE(cRegions, 3u);
    EXPECT_GE(cStringBlocks, 2u);
    EXPECT_GE(cPoolBlocks, 3u);
    // Without this check the one after the destruction would prove nothing.
    for (size_t i = 0; i < cpv; i++)
        EXPECT_TRUE(IsMapped(apv[i])) << i;

    EXPECT_TRUE(Destroy(pHeap, TRUE));
    for (size_t i = 0; i < cpv; i++)
        EXPECT_FALSE(IsMapped(apv[i])) << i;
}

// A pointer that is not a live heap is refused without being read.
TEST(Anchor, ValidationRefusesWhatIsNoHeap)
{
    struct _Quillock Fake = {};                     // the signature alone is not enough
    // Nine bytes: the eight letters and the terminator.
    memcpy(Fake.szSignature, "qUILLOCK", 9);
    // Mapping a page and unmapping it again yields an address where any read would fault.
    void *pvUnmapped = mmap(nullptr, PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pvUnmapped, MAP_FAILED);
    munmap(pvUnmapped, PAGE);
    PQUILLOCK pDestroyed = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "test");
    ASSERT_TRUE(Destroy(pDestroyed, FALSE));

    // The last entry lies so close to the end of the address range that a heap's structure would
    // run past it.
    PQUILLOCK const apBad[] = { nullptr, (PQUILLOCK)0x100, &Fake, (PQUILLOCK)pvUnmapped, pDestroyed,
                                (PQUILLOCK)(ZU_ADDR_END - 16) };
    for (PQUILLOCK pBad : apBad)
    {
        SCOPED_TRACE(pBad);
        EXPECT_FALSE(QuillockIsValidAnchor(pBad, FALSE, "test", __FILE__, __LINE__, "test"));
        EXPECT_FALSE(QuillockIsValidAnchor(pBad, TRUE, "test", __FILE__, __LINE__, "test"));
        // Forcing overrides blocks in use, not a failed validation.
        EXPECT_FALSE(Destroy(pBad, TRUE));
    }
}

// Validation nests for the thread that holds the heap; another thread waits
// for the holder and gets the heap, or is refused once the holder destroys
// it meanwhile (the destruction waits until that thread has let go).
TEST(Anchor, ValidationWaitsForTheHolderAndSeesADestruction)
{
    // On success the calling thread holds the heap's lock one level deeper.
    auto Validate = [](PQUILLOCK pHeap) { return QuillockIsValidAnchor(pHeap, FALSE, "test", __FILE__, __LINE__, "test"); };
    for (bool fDestroy : { false, true })
    {
        SCOPED_TRACE(fDestroy ? "destroyed by the holder" : "released by the holder");
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "test");
        ASSERT_NE(pHeap, nullptr);
        ASSERT_TRUE(Validate(pHeap));
        ASSERT_TRUE(Validate(pHeap));
        EXPECT_EQ(pHeap->Lock.cNest, 2u);

        // -1 stands for no result yet.
        std::atomic<int> iWaiter{ -1 };
        std::thread Waiter([&] {
            ZUBOOL fValid = Validate(pHeap);
            if (fValid)
                zuSemMutexUnLock(&pHeap->Lock);
            iWaiter = fValid;
        });
        // Going on before the waiter is counted could destroy the heap before the thread has even
        // asked for it, and the wait would go untested. Reading the count is possible because this
        // thread still holds the heap.
        while (__atomic_load_n(&pHeap->cLockWaiters, __ATOMIC_ACQUIRE) == 0)
            std::this_thread::yield();
        // The destruction must succeed although this thread holds the lock two levels deep.
        if (fDestroy)
            EXPECT_TRUE(Destroy(pHeap, TRUE));
        else
        {
            // One release for each validation; the waiter gets in after the second.
            zuSemMutexUnLock(&pHeap->Lock);
            zuSemMutexUnLock(&pHeap->Lock);
        }
        Waiter.join();
        EXPECT_EQ(iWaiter, fDestroy ? 0 : 1);
        if (fDestroy)
            EXPECT_FALSE(IsMapped(pHeap));
        else
            EXPECT_TRUE(Destroy(pHeap, TRUE));
    }
}

// Threads create, grow, search and destroy heaps at once, some searching
// while they hold a heap's lock (as the misuse diagnosis does) and some
// destroying while others search: nothing may wait for ever.
TEST(Anchor, CreateDestroyAndSearchDoNotDeadlock)
{
    // A process of its own, because the last check expects that no heap at all is left.
    ExpectInFreshProcess({}, [] {
        // Turns a deadlock into a failure: the signal ends the process after a minute.
        alarm(60);
        constexpr int cThreads = 12, cRounds = 150;
        // Block addresses shared by all threads. They may be stale, as the owner can destroy its
        // heap at any time, so they are only searched for and never read.
        std::atomic<uintptr_t> auSeen[64] = {};
        std::atomic<int> cWrong{0};
        auto fnWorker = [&](int iThread) {
            for (int iRound = 0; iRound < cRounds; iRound++)
            {
                PQUILLOCK pHeap = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "stress");
                if (!pHeap)
                {
                    cWrong++;
                    continue;
                }
                // Growth takes the registry while it holds the heap's lock.
                PINFONODE pIN = TestAlloc(pHeap, (iRound % 3) ? 64 : (1 << 20));
                // Every third round asks for 1 MB, which with its fence exceeds the first region
                // and forces growth.
                if (!pIN)
                    cWrong++;
                else
                    auSeen[(iThread * 5 + iRound) % 64] = (uintptr_t)pIN->pvUser;
                // Search with and without a heap's lock held.
                for (int i = 0; i < 8; i++)
                {
                    const void *pv = (const void *)auSeen[(iRound + i * 7) % 64].load();
                    if (i % 2)
                    {
                        // Takes the heap's lock first and the registry inside the search, the same
                        // order as growth.
                        zuSemMutexLock(&pHeap->Lock);
                        // The result is ignored: the address may belong to a living heap, a
                        // destroyed one or a later one.
                        Find(pv);
                        zuSemMutexUnLock(&pHeap->Lock);
                    }
                    else
                        Find(pv);
                }
                // This thread's own heap is still alive, so here the answer is certain.
                if (pIN && Find(pIN->pvUser) != pHeap)
                    cWrong++;
                if (!Destroy(pHeap, TRUE))
                    cWrong++;
            }
        };
        std::vector<std::thread> aThreads;
        for (int i = 0; i < cThreads; i++)
            aThreads.emplace_back(fnWorker, i);
        for (std::thread &Thread : aThreads)
            Thread.join();
        EXPECT_EQ(cWrong.load(), 0);
        EXPECT_EQ(pHeaps, nullptr);
    });
}

// Destruction checks the heap first, also when it then refuses.
TEST(Anchor, DestructionChecksTheHeap)
{
    ExpectInFreshProcess({ { "QUILLOCK_BREAK_ON_VIOLATED_TF_DISABLED", "" } }, [] {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "test");
        PINFONODE pIN = TestAlloc(pHeap, 100);
        ((char *)pIN->pvUser)[-1] = 0;                  // damages the traditional fence
        // Refused because the block is in use, yet the checks below show that the damage was found
        // and recorded on the way.
        EXPECT_FALSE(Destroy(pHeap, FALSE));
        EXPECT_EQ(pHeap->cViolations, 1u);
        EXPECT_TRUE(pIN->enmFlags & enmTFViolated);
    });
}
