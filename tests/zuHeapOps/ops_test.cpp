// The exported block operations: fill, counting and the periodic check,
// resizing (always a move, with the first allocation's record), freeing by
// resize, and the failure results.
#include "opstest.h"
#include <string.h>

namespace
{

// Compares the file and function names as pointers, not as text, so two records match only when
// they hold the same stored pointers. That suits a check that a record was carried over unchanged.
// The time is compared byte for byte.
bool SameSite(const LOCTIME &a, const LOCTIME &b)
{
    return a.pszFile == b.pszFile && a.iLine == b.iLine && a.pszFunction == b.pszFunction
        && memcmp(&a.Time, &b.Time, sizeof(a.Time)) == 0;
}

} // namespace

TEST(BlockOps, AllocFillsAndCounts)
{
    RunFresh({}, [] {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, "t.c", 1, "main");
        PQUILLOCK pNoFill = QuillockCreate(QUILLOCK_FLAGS_NOFILL, 0, 0, "t.c", 2, "main");
        ASSERT_TRUE(pHeap && pNoFill);
        void *pv = QuillockAlloc(pHeap, 10, "t.c", 10, "alloc");
        ASSERT_NE(pv, nullptr);
        EXPECT_TRUE(AllBytes(pv, 10, 0x75));
        EXPECT_EQ(QuillockMSize(pHeap, pv, "t.c", 11, "size"), 10u);
        // The record comes from the tree of blocks in use. Its Alloc part must hold exactly the
        // file, line and function passed to the allocation, and a ReAlloc year of 0 means that the
        // block was never resized.
        PINFONODE pIN = FindIn(pHeap->pUsed, pv);
        EXPECT_STREQ(pIN->Alloc.pszFile, "t.c");
        EXPECT_EQ(pIN->Alloc.iLine, 10u);
        EXPECT_STREQ(pIN->Alloc.pszFunction, "alloc");
        EXPECT_EQ(pIN->ReAlloc.Time.Year, 0u);

        // A request for 0 bytes returns NULL and creates no block, yet it counts as an allocation
        // call. So cAlloc is 2 while cCurAllocated stays at 1.
        EXPECT_EQ(QuillockAlloc(pHeap, 0, "t.c", 12, "alloc"), nullptr);
        EXPECT_EQ(pHeap->cAlloc, 2u);
        EXPECT_EQ(pHeap->cMSize, 1u);
        // Two allocations and one size query make three counted calls.
        EXPECT_EQ(pHeap->cCalls, 3u);
        EXPECT_EQ(pHeap->cbMaxRequest, 10u);
        EXPECT_EQ(pHeap->cCurAllocated, 1u);

        // Each heap keeps its own counters, so this allocation leaves those of pHeap at three
        // calls; the two calls below then bring them to five.
        void *pvNoFill = QuillockAlloc(pNoFill, 10, "t.c", 13, "alloc");
        ASSERT_NE(pvNoFill, nullptr);
        EXPECT_TRUE(AllBytes(pvNoFill, 10, 0));

        QuillockHeapMin(pHeap, "t.c", 14, "min");
        // Freeing NULL is counted as a call and as a free, but not as a bad pointer.
        QuillockFree(pHeap, nullptr, "t.c", 15, "free");
        EXPECT_EQ(pHeap->cHeapMin, 1u);
        EXPECT_EQ(pHeap->cFree, 1u);
        EXPECT_EQ(pHeap->cCalls, 5u);
        EXPECT_EQ(pHeap->cBadPointers, 0u);
    });
}

TEST(BlockOps, PadSettingOffLeavesZerosButResizeStillFills)
{
    // The setting affects only the fill done by a plain allocation. Bytes added by a resize, and
    // blocks that a resize makes from NULL, are filled with 0x75 all the same.
    RunFresh({ { "QUILLOCK_PADUSER_DISABLED", "" } }, [] {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, "t.c", 1, "main");
        ASSERT_NE(pHeap, nullptr);
        char *pv = (char *)QuillockAlloc(pHeap, 10, "t.c", 10, "alloc");
        ASSERT_NE(pv, nullptr);
        EXPECT_TRUE(AllBytes(pv, 10, 0));
        pv = (char *)QuillockReAlloc(pHeap, pv, 20, "t.c", 11, "grow");
        ASSERT_NE(pv, nullptr);
        // The first 10 bytes are the old block's zeros, copied over; only bytes 10 to 19 are new
        // and carry the fill.
        EXPECT_TRUE(AllBytes(pv, 10, 0));
        EXPECT_TRUE(AllBytes(pv + 10, 10, 0x75));
        char *pvNew = (char *)QuillockReAlloc(pHeap, nullptr, 16, "t.c", 12, "new");
        ASSERT_NE(pvNew, nullptr);
        EXPECT_TRUE(AllBytes(pvNew, 16, 0x75));
    });
}

TEST(BlockOps, ResizeMovesAndKeepsTheHistory)
{
    RunFresh({}, [] {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, "t.c", 1, "main");
        PQUILLOCK pNoFill = QuillockCreate(QUILLOCK_FLAGS_NOFILL, 0, 0, "t.c", 2, "main");
        ASSERT_TRUE(pHeap && pNoFill);
        char *pv10 = (char *)QuillockAlloc(pHeap, 10, "t.c", 10, "alloc");
        ASSERT_NE(pv10, nullptr);
        memcpy(pv10, "0123456789", 10);
        // A copy by value, taken before the resize, because the comparisons below need the first
        // allocation's record after this block has been given up.
        LOCTIME First = FindIn(pHeap->pUsed, pv10)->Alloc;

        char *pv20 = (char *)QuillockReAlloc(pHeap, pv10, 20, "t.c", 11, "grow");
        ASSERT_NE(pv20, nullptr);
        // The old block is still held among the freed blocks, so its address can't be handed out
        // for the new one.
        EXPECT_NE(pv20, pv10);
        EXPECT_EQ(memcmp(pv20, "0123456789", 10), 0);
        EXPECT_TRUE(AllBytes(pv20 + 10, 10, 0x75));
        PINFONODE pIN = FindIn(pHeap->pUsed, pv20);
        EXPECT_TRUE(SameSite(pIN->Alloc, First));
        // A resize fills in ReAlloc and leaves Alloc alone, so a report can name both the first
        // allocation and the latest resize.
        EXPECT_EQ(pIN->ReAlloc.iLine, 11u);
        EXPECT_EQ(pIN->cReAlloc, 1u);
        PINFONODE pINOld = FindIn(pHeap->pFree, pv10);
        ASSERT_NE(pINOld, nullptr) << "the old block is in the quarantine";
        EXPECT_EQ(pINOld->Free.iLine, 11u);

        // Shrinking from 20 to 5 bytes keeps just the first five characters.
        char *pv5 = (char *)QuillockReAlloc(pHeap, pv20, 5, "t.c", 12, "shrink");
        ASSERT_NE(pv5, nullptr);
        EXPECT_EQ(memcmp(pv5, "01234", 5), 0);
        pIN = FindIn(pHeap->pUsed, pv5);
        EXPECT_TRUE(SameSite(pIN->Alloc, First));
        EXPECT_EQ(pIN->ReAlloc.iLine, 12u);
        // The block's count goes with it through each move: 1 after growing, 2 after shrinking. It
        // belongs to the block's history, not to one address.
        EXPECT_EQ(pIN->cReAlloc, 2u);
        EXPECT_EQ(pHeap->cReAlloc, 2u);
        // The largest request stays at 20 after the shrink, while the bytes in use follow the
        // current size, 5. The two old blocks no longer count as allocated.
        EXPECT_EQ(pHeap->cbMaxRequest, 20u);
        EXPECT_EQ(pHeap->cCurAllocated, 1u);
        EXPECT_EQ(pHeap->cbCurAllocated, 5u);

        // A heap without fill leaves the growth as fresh memory; a block
        // made from NULL is filled whatever the heap's flags.
        char *pvNF = (char *)QuillockAlloc(pNoFill, 4, "t.c", 13, "alloc");
        ASSERT_NE(pvNF, nullptr);
        pvNF = (char *)QuillockReAlloc(pNoFill, pvNF, 12, "t.c", 14, "grow");
        ASSERT_NE(pvNF, nullptr);
        // Neither the 4 bytes first allocated nor the 8 gained by growing are filled, so all 12
        // read as zero.
        EXPECT_TRUE(AllBytes(pvNF, 12, 0));
        char *pvNew = (char *)QuillockReAlloc(pNoFill, nullptr, 16, "t.c", 15, "new");
        ASSERT_NE(pvNew, nullptr);
        EXPECT_TRUE(AllBytes(pvNew, 16, 0x75));
        // A resize from NULL is recorded as an allocation: its call site goes into Alloc, and the
        // resize count and the ReAlloc time stay empty.
        pIN = FindIn(pNoFill->pUsed, pvNew);
        EXPECT_EQ(pIN->Alloc.iLine, 15u);
        EXPECT_EQ(pIN->cReAlloc, 0u);
        EXPECT_EQ(pIN->ReAlloc.Time.Year, 0u);
    });
}

TEST(BlockOps, ResizeToZeroFreesAndAFailedResizeKeepsTheBlock)
{
    RunFresh({}, [] {
        // The fixed heap is created with 0x10000 (65,536) bytes, so the later request for 0x20000
        // (131,072) can't be met and the resize has to fail.
        PQUILLOCK pHeap = QuillockCreate(QUILLOCK_FLAGS_FIXED, 0, 0x10000, "t.c", 1, "main");
        ASSERT_NE(pHeap, nullptr);
        char *pv = (char *)QuillockAlloc(pHeap, 100, "t.c", 10, "alloc");
        ASSERT_NE(pv, nullptr);
        EXPECT_EQ(QuillockReAlloc(pHeap, pv, 0x20000, "t.c", 11, "grow"), nullptr);
        // After the failed resize the caller still owns the old block, with its content, its size
        // and its place in the count unchanged.
        EXPECT_TRUE(AllBytes(pv, 100, 0x75));
        EXPECT_EQ(QuillockMSize(pHeap, pv, "t.c", 12, "size"), 100u);
        EXPECT_EQ(pHeap->cCurAllocated, 1u);

        EXPECT_EQ(QuillockReAlloc(pHeap, pv, 0, "t.c", 13, "zero"), nullptr);
        EXPECT_EQ(pHeap->cCurAllocated, 0u);
        EXPECT_EQ(FindIn(pHeap->pFree, pv)->Free.iLine, 13u);
        EXPECT_EQ(QuillockReAlloc(pHeap, nullptr, 0, "t.c", 14, "zero"), nullptr);
        EXPECT_EQ(pHeap->cBadPointers, 0u);
    });
}

TEST(BlockOps, OldPointerFaultsAfterResize)
{
    // Size 0 frees the block, 8 shrinks it and 200 grows it. In each case the old address must be
    // unreadable afterwards.
    for (ZUSIZE cbNew : { 0u, 8u, 200u })
    {
        SCOPED_TRACE(cbNew);
        RunFreshExpectFault({}, [cbNew]() -> const void * {
            PQUILLOCK pHeap = QuillockCreate(0, 0, 0, "t.c", 1, "main");
            char *pv = (char *)QuillockAlloc(pHeap, 100, "t.c", 10, "alloc");
            // An ASSERT macro returns without a value and would not compile in a lambda that
            // returns a pointer, hence EXPECT.
            EXPECT_NE(pv, nullptr);
            void *pvNew = QuillockReAlloc(pHeap, pv, cbNew, "t.c", 11, "resize");
            EXPECT_EQ(pvNew == nullptr, cbNew == 0);
            return pv;
        });
    }
}

TEST(BlockOps, EveryHundredthCountedCallChecksFirst)
{
    RunFresh({ { "QUILLOCK_BREAK_ON_VIOLATED_TF_DISABLED", "" } }, [] {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, "t.c", 1, "main");
        ASSERT_NE(pHeap, nullptr);
        char *pv = (char *)QuillockAlloc(pHeap, 100, "t.c", 10, "alloc");      // call 1
        ASSERT_NE(pv, nullptr);
        for (int i = 0; i < 20; i++)
            QuillockHeapCheck(pHeap, "t.c", 11, "check");                     // not counted
        EXPECT_EQ(pHeap->cCalls, 1u);
        // Damages the byte just below the user data, which belongs to the traditional fence.
        pv[-1] = 0;
        // These 98 queries raise the count from 1 to 99, one short of the check, so the damage
        // must still be unreported.
        for (int i = 2; i < 100; i++)
            QuillockMSize(pHeap, pv, "t.c", 12, "size");                      // calls 2 to 99
        EXPECT_EQ(pHeap->cViolations, 0u);
        // The 100th call frees the damaged block; the check before it still
        // sees the block in use.
        QuillockFree(pHeap, pv, "t.c", 13, "free");
        EXPECT_EQ(pHeap->cViolations, 1u);
        EXPECT_NE(ReadLog().find("t.c(13);free();11-Quillock: HeapCheck: Trad.fence Violated"), std::string::npos)
            << ReadLog();
    });
}

TEST(BlockOps, InvalidHeapGetsTheFailureResult)
{
    RunFresh({}, [] {
        ASSERT_NE(QuillockCreate(0, 0, 0, "t.c", 1, "main"), nullptr);
        // Static storage is readable and zeroed, so looking for a heap's anchor block here finds
        // no valid one but doesn't fault.
        static char achBogus[4096];
        PQUILLOCK pBogus = (PQUILLOCK)achBogus;
        EXPECT_EQ(QuillockAlloc(pBogus, 10, "t.c", 10, "op"), nullptr);
        EXPECT_EQ(QuillockReAlloc(pBogus, nullptr, 10, "t.c", 10, "op"), nullptr);
        QuillockFree(pBogus, achBogus, "t.c", 10, "op");
        EXPECT_EQ(QuillockMSize(pBogus, achBogus, "t.c", 10, "op"), 0u);
        EXPECT_FALSE(QuillockHeapCheck(pBogus, "t.c", 10, "op"));
        EXPECT_FALSE(QuillockHeapCheckInt(pBogus, "t.c", 10, "op"));
        QuillockHeapMin(pBogus, "t.c", 10, "op");
        // An allocation reports itself as zuHeapAlloc, the other operations by their exported
        // names. The match is on the whole message, including the address of the bogus heap.
        for (const char *pszOp : { "zuHeapAlloc", "QuillockReAlloc", "QuillockFree", "QuillockMSize",
                                   "QuillockHeapCheck", "QuillockHeapCheckInt", "QuillockHeapMin" })
            EXPECT_TRUE(LogHasEvent(std::string(pszOp) + ": Invalid anchor block. pv=" + Hex(pBogus)))
                << pszOp << "\n" << ReadLog();
    });
}
