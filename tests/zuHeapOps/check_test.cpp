// The heap check: damaged traditional fences are reported once per block,
// in address order, with the count of intact bytes next to the fence's end;
// blocks without a fence and heaps without fences never fail.
#include "opstest.h"
#include <algorithm>

namespace
{

// Builds the report for a block whose fence has i intact bytes between the damage and the fence's
// end. The ReAlloc line is there only for a block that was resized, which a nonzero year in its
// record shows.
std::string ViolationEvent(ZUSIZE i, const INFONODE *pIN)
{
    char sz[32];
    // The conversion to int comes before the minus sign, so that %d gets a signed number: 3995
    // prints as (-3995) and 0 as (0).
    snprintf(sz, sizeof(sz), " (%d)! pvUser=", -(int)i);
    return "HeapCheck: Trad.fence Violated at offset -" + Hex(i) + sz + Hex(pIN->pvUser) + " cbUser="
         + Hex(pIN->cbUser) + "\r\n" + LocText("Alloc", pIN->Alloc) + "\r\n"
         + (pIN->ReAlloc.Time.Year ? LocText("ReAlloc", pIN->ReAlloc) : "");
}

// Picks the heap check's reports out of the log in the order they were written. rfind with
// position 0 matches at the start of the event only.
std::vector<std::string> CheckEvents()
{
    std::vector<std::string> Events;
    for (const std::string &strEvent : LogEvents())
        if (strEvent.rfind("HeapCheck: ", 0) == 0)
            Events.push_back(strEvent);
    return Events;
}

// The expected event as the log keeps it (its last line end dropped).
std::string AsLogged(std::string str)
{
    // Takes off all trailing line ends, since the event ends differently with and without a
    // ReAlloc line.
    while (!str.empty() && (str.back() == '\n' || str.back() == '\r'))
        str.pop_back();
    return str;
}

} // namespace

TEST(HeapCheck, ReportsEachDamagedBlockOnceInAddressOrder)
{
    RunFresh({}, [] {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, "t.c", 1, "main");
        ASSERT_NE(pHeap, nullptr);
        char *pvA = (char *)QuillockAlloc(pHeap, 100, "t.c", 10, "alloc");
        // Block B starts with 10 bytes and is grown to 100, so its report must carry the ReAlloc
        // line that block A's lacks.
        char *pvB = (char *)QuillockReAlloc(pHeap, QuillockAlloc(pHeap, 10, "t.c", 11, "alloc"), 100,
                                            "t.c", 12, "grow");
        // 8192 bytes fill two pages exactly and leave no room for a fence. The check must pass
        // over such a block.
        char *pvPage = (char *)QuillockAlloc(pHeap, 8192, "t.c", 13, "alloc");
        char *pvIntact = (char *)QuillockAlloc(pHeap, 100, "t.c", 14, "alloc");
        ASSERT_TRUE(pvA && pvB && pvPage && pvIntact);
        EXPECT_TRUE(QuillockHeapCheck(pHeap, "t.c", 15, "check"));

        PINFONODE pINA = FindIn(pHeap->pUsed, pvA), pINB = FindIn(pHeap->pUsed, pvB);
        char *pchFence;
        ASSERT_EQ(INTradFence(pINA, &pchFence), 3996u);
        ASSERT_EQ(INTradFence(FindIn(pHeap->pUsed, pvPage), &pchFence), 0u);
        // Of the 3996 fence bytes the 3995 behind this one stay intact, which gives the expected
        // offset 3995.
        pvA[-3996] = 0;                                 // the fence's first byte
        // No intact byte lies between this one and the data, so the expected offset is 0.
        pvB[-1] = 0;                                    // the byte just before pvUser

        std::vector<std::pair<char *, std::string>> Expected = {
            { pvA, ViolationEvent(3995, pINA) }, { pvB, ViolationEvent(0, pINB) } };
        // The test does not know which block got the lower address. Pairs sort by their first
        // member, so the expected reports end up in address order.
        std::sort(Expected.begin(), Expected.end());
        EXPECT_FALSE(QuillockHeapCheck(pHeap, "t.c", 16, "check"));
        std::vector<std::string> Events = CheckEvents();
        // This must be an ASSERT, because the loop below indexes Events by the expected count.
        ASSERT_EQ(Events.size(), 2u) << ReadLog();
        for (size_t i = 0; i < 2; i++)
            EXPECT_EQ(Events[i], AsLogged(Expected[i].second));
        EXPECT_NE(ReadLog().find("QuillockHeapCheck - Trad.fence Violation!"), std::string::npos);
        EXPECT_EQ(pHeap->cViolations, 2u);
        // One trap for each of the two violations.
        EXPECT_EQ(TrapCount(), 2) << "the box defaults to the breakpoint";
        EXPECT_TRUE(pINA->enmFlags & enmTFViolated);

        // Reported once: the blocks are skipped from now on.
        EXPECT_TRUE(QuillockHeapCheck(pHeap, "t.c", 17, "check"));
        EXPECT_EQ(CheckEvents().size(), 2u);
        EXPECT_EQ(pHeap->cViolations, 2u);
        // All three calls count, the two that passed as well as the one that failed.
        EXPECT_EQ(pHeap->cHeapCheck, 3u);
    });
}

TEST(HeapCheck, FenceAfterTheDataBeforeTheElectricFence)
{
    // With these settings the data starts at the beginning of the page and the 3996 fence bytes
    // fill offsets 100 to 4095 behind it.
    RunFresh({ { "QUILLOCK_EFENCE_BEFORE", "" }, { "QUILLOCK_BREAK_ON_VIOLATED_TF_DISABLED", "" } }, [] {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, "t.c", 1, "main");
        ASSERT_NE(pHeap, nullptr);
        char *pvNear = (char *)QuillockAlloc(pHeap, 100, "t.c", 10, "alloc");
        char *pvFar = (char *)QuillockAlloc(pHeap, 100, "t.c", 11, "alloc");
        ASSERT_TRUE(pvNear && pvFar);
        // The intact bytes are counted from the damage to the fence's far end, 101 to 4095, which
        // makes 3995.
        pvNear[100] = 0;                                // next to the data: the rest is intact
        pvFar[4095] = 0;                                // the fence's last byte

        // The internal check reports and returns FALSE like the exported one, but leaves
        // cHeapCheck alone.
        EXPECT_FALSE(QuillockHeapCheckInt(pHeap, "t.c", 12, "check"));
        // Each report is looked up on its own, so the test does not depend on which block has the
        // lower address.
        EXPECT_TRUE(LogHasEvent(AsLogged(ViolationEvent(3995, FindIn(pHeap->pUsed, pvNear))))) << ReadLog();
        EXPECT_TRUE(LogHasEvent(AsLogged(ViolationEvent(0, FindIn(pHeap->pUsed, pvFar))))) << ReadLog();
        EXPECT_EQ(TrapCount(), 0);
        EXPECT_EQ(pHeap->cHeapCheck, 0u) << "the internal check is not the counted operation";
    });
}

TEST(HeapCheck, AlwaysPassesWithoutFences)
{
    RunFresh({ { "QUILLOCK_TFENCE_DISABLED", "" } }, [] {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, "t.c", 1, "main");
        ASSERT_NE(pHeap, nullptr);
        char *pv = (char *)QuillockAlloc(pHeap, 100, "t.c", 10, "alloc");
        ASSERT_NE(pv, nullptr);
        EXPECT_EQ(pv[-1], 0) << "no pattern was written";
        // Both ends of the unused 3996 bytes are overwritten. With fences enabled either write
        // would count as a violation.
        pv[-1] = 0x7A;
        pv[-3996] = 1;
        EXPECT_TRUE(QuillockHeapCheck(pHeap, "t.c", 11, "check"));
        EXPECT_EQ(pHeap->cViolations, 0u);
        EXPECT_TRUE(CheckEvents().empty());
    });
}
