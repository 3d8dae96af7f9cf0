// Real faults in guarded pages, diagnosed by the example handler through
// QuillockException and repaired when QUILLOCK_AUTOFIX_ENABLED says so.
#include "reportstest.h"
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <regex>
#include "zuSem/zusem.h"

namespace
{

// Passed as the call site's file throughout, so the expected reports below spell out the same
// name.
const char szFile[] = "fault_test.cpp";
// Its single entry is also used as Autofix[0] to build longer setting lists.
const SETTINGS Autofix = { { "QUILLOCK_AUTOFIX_ENABLED", "" } };

// The volatile access keeps the compiler from dropping a write or a read whose result nobody uses;
// without it there might be no fault at all.
void Write(void *pv) { *(volatile char *)pv = 'x'; }
char Read(const void *pv) { return *(const volatile char *)pv; }

// The fault's event with the instruction's address left out.
std::string NoIP(const std::string &str)
{
    // Turns " from 0x7f01." into " from <ip>.", as the instruction's address differs between
    // builds and runs and can't be part of an expected text.
    static const std::regex reFrom(R"( from 0x[0-9a-f]+\.)");
    return std::regex_replace(str, reFrom, " from <ip>.");
}

// The box's text from "The heap block is" on.
std::string BoxTail(const std::vector<std::string> &Events)
{
    std::string strBox = FindEvent(Events, "zuLogMsg: ");
    size_t off = strBox.find("The heap block is");
    // Without the marker the result is empty, so the caller's comparison fails with a message;
    // substr with npos as its start would throw instead. The times are replaced because they
    // change from run to run.
    return off == std::string::npos ? "" : NoTimes(strBox.substr(off));
}

// Returns a snapshot, so counts that a later fault changes need a new call.
QUILLOCKSTATS StatsOf(PQUILLOCK pHeap)
{
    QUILLOCKSTATS Stats;
    EXPECT_TRUE(QuillockGetStats(pHeap, &Stats, szFile, __LINE__, "StatsOf"));
    return Stats;
}

// Where a fence fault is made.
enum class PLACE
{
    PastEnd,        // the byte after the user data
    BelowStart,     // the byte before it
    FirstPage       // the first page of a block larger than the minimum
};

// One fault to provoke: the settings and block size that lay out the fences, the place and kind of
// access, and what the diagnosis must say and mark.
struct FENCECASE
{
    const char *pszName;
    SETTINGS    Settings;
    ZUSIZE      cbUser;
    PLACE       enmPlace;
    bool        fWrite;
    const char *pszAccessed;
    // The bit that must be set in the block's enmFlags once the page that was hit has been
    // committed.
    uint8_t     fRepairFlag;
};

// Works from the block's record, since the distance from pvBlock to pvUser depends on the size and
// on which side the electric fence lies. For 10 bytes at pvUser, PastEnd gives pvUser + 10 and
// BelowStart gives pvUser - 1.
char *FaultAddress(PLACE enmPlace, PINFONODE pIN)
{
    switch (enmPlace)
    {
        case PLACE::PastEnd:    return (char *)pIN->pvUser + pIN->cbUser;
        case PLACE::BelowStart: return (char *)pIN->pvUser - 1;
        case PLACE::FirstPage:  return (char *)pIN->pvBlock;
    }
    return nullptr;
}

} // namespace

TEST(AccessViolation, FencesAreDiagnosedAndRepaired)
{
    // The third case asks for 4,090 bytes, which leaves only 6 of a 4,096-byte page. The block
    // therefore gets a further page in front that holds no user data, and a read there hits the
    // traditional fence instead of the electric one.
    const FENCECASE aCases[] =
    {
        { "write one byte past, fence after", Autofix, 10, PLACE::PastEnd, true,
          "Accessed Electric Fence.", enmEFCommitted },
        { "read one byte below, fence before", { Autofix[0], { "QUILLOCK_EFENCE_BEFORE", "" } }, 10,
          PLACE::BelowStart, false, "Accessed Electric Fence.", enmEFCommitted },
        { "read below the traditional fence", Autofix, 4090, PLACE::FirstPage, false,
          "Accessed Traditional Fence.", enmTFCommitted },
    };
    for (const FENCECASE &Case : aCases)
    {
        SCOPED_TRACE(Case.pszName);
        RunFresh(Case.Settings, [&]()
        {
            PQUILLOCK pHeap = QuillockCreate(0, 0, 0, szFile, 1, "f");
            ASSERT_NE(pHeap, nullptr);
            char *pch = (char *)QuillockAlloc(pHeap, Case.cbUser, szFile, 42, "AllocSite");
            ASSERT_NE(pch, nullptr);
            // Taken before the fault and kept: the repair changes the flags in this same record,
            // which are read again below.
            PINFONODE pIN = UsedRecord(pHeap, pch);
            char *pchFault = FaultAddress(Case.enmPlace, pIN);
            const char *pszAccess = Case.fWrite ? "write" : "read";

            // When the handler returns, the processor runs the faulting instruction again. The
            // lambda can finish only because the page has been committed by then.
            std::vector<std::string> Events = CaptureEvents([&]() { Case.fWrite ? Write(pchFault) : (void)Read(pchFault); });
            EXPECT_EQ(NoIP(FindEvent(Events, "Attempted")),
                      std::string("Quillock: Attempted ") + pszAccess + " access at " + Hex(pchFault)
                      + " from <ip>.\r\nThis is within an used block: pvBlock=" + Hex(pIN->pvBlock) + " cbBlock="
                      + Hex(pIN->cbBlock) + " pvUser=" + Hex(pch) + " cbUser=" + Hex(Case.cbUser));
            std::string strBox = FindEvent(Events, "zuLogMsg: ");
            // The head of the box holds addresses that vary, so it is checked piece by piece; only
            // the tail is compared as a whole.
            EXPECT_NE(strBox.find("Quillock - EF Violation!"), std::string::npos);
            EXPECT_NE(strBox.find("Violation at " + Hex(pchFault) + ". Attempted " + pszAccess + " access.\r\nIP=0x"),
                      std::string::npos);
            // The faulting instruction lies in Write or Read, which are part of the test program,
            // so that is the module named.
            EXPECT_NE(strBox.find("\r\nEIP is in test_zuHeapReports 0x"), std::string::npos);
            // The block was neither resized nor freed, so the Alloc line is followed directly by
            // the kind of memory accessed.
            EXPECT_EQ(BoxTail(Events),
                      "The heap block is in use.\r\npvUser=" + Hex(pch) + "  cbUser=" + Hex(Case.cbUser)
                      + "\r\npvBlock=" + Hex(pIN->pvBlock) + "  cbBlock=" + Hex(pIN->cbBlock)
                      + "\r\nAlloc:\t Time <time> fault_test.cpp;42;AllocSite\r\n" + Case.pszAccessed);

            // The page is committed now: the program went on, and goes on.
            EXPECT_TRUE(pIN->enmFlags & Case.fRepairFlag);
            QUILLOCKSTATS Stats = StatsOf(pHeap);
            EXPECT_EQ(Stats.cViolations, 1u);
            EXPECT_EQ(Stats.cViolationFixes, 1u);
            // A second access to the same address raises no event, as the page stays committed. It
            // is a write even in the read cases, so the page must be writable too.
            EXPECT_TRUE(CaptureEvents([&]() { Write(pchFault); }).empty());
        });
    }
}

TEST(AccessViolation, FreedBlockIsRepairedAndGuardedAgainOnceReleased)
{
    // The quarantine may hold 0x3000 (12,288) bytes. A block of 0x2000 (8,192) fits, but two of
    // them (16,384) don't, so each newly freed block pushes out the one before.
    const SETTINGS Settings = { Autofix[0], { "QUILLOCK_MAX_FREED", "0x3000" } };
    std::vector<std::string> Events = RunFresh(Settings, []()
    {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, szFile, 1, "f");
        ASSERT_NE(pHeap, nullptr);
        void *pv = QuillockAlloc(pHeap, 100, szFile, 1, "AllocSite");
        // The resize gives the block a ReAlloc record as well, so the report below has three call
        // sites to show.
        char *pch = (char *)QuillockReAlloc(pHeap, pv, 200, szFile, 2, "ReAllocSite");
        ASSERT_NE(pch, nullptr);
        QuillockFree(pHeap, pch, szFile, 3, "FreeSite");
        PINFONODE pIN = INFindContaining(&pHeap->pFree, pch);
        ASSERT_NE(pIN, nullptr);

        // Starts at 1 so that the 0 checked below can only come from the read.
        char ch = 1;
        std::vector<std::string> Fault = CaptureEvents([&]() { ch = Read(pch); });
        EXPECT_EQ(ch, 0);                               /* decommitted, then committed afresh */
        EXPECT_EQ(NoIP(FindEvent(Fault, "Attempted")),
                  "Quillock: Attempted read access at " + Hex(pch) + " from <ip>.\r\nThis is within a freed block: "
                  "pvBlock=" + Hex(pIN->pvBlock) + " cbBlock=0x00002000 pvUser=" + Hex(pch) + " cbUser=0x000000c8");
        EXPECT_EQ(BoxTail(Fault),
                  "The heap block is freed.\r\npvUser=" + Hex(pch) + "  cbUser=0x000000c8\r\npvBlock="
                  + Hex(pIN->pvBlock) + "  cbBlock=0x00002000\r\n"
                  "Alloc:\t Time <time> fault_test.cpp;1;AllocSite\r\n"
                  "ReAlloc:\t Time <time> fault_test.cpp;2;ReAllocSite\r\n"
                  "Free:\t Time <time> fault_test.cpp;3;FreeSite\r\n"
                  "Accessed User Data.");
        EXPECT_TRUE(pIN->enmFlags & enmFreedCommitted);
        EXPECT_EQ(StatsOf(pHeap).cViolationFixes, 1u);

        // Another freed block pushes it out of the quarantine; its page is
        // decommitted with it.
        QuillockFree(pHeap, QuillockAlloc(pHeap, 100, szFile, 4, "f"), szFile, 5, "f");
        // The next read proves something only if the block has left the freed tree and its address
        // now lies in an available region; both are made sure of first.
        ASSERT_EQ(INFindContaining(&pHeap->pFree, pch), nullptr);
        ASSERT_NE(INFindContaining(&pHeap->pAvail, pch), nullptr);
        // The same word is given to RunFresh with the expected SIGSEGV, which ties that ending to
        // the read that follows.
        Mark("released\n");
        Read(pch);
    }, ENDING::Segv, "released");
    // The second fault lies in an available region and is passed on.
    EXPECT_NE(FindEvent(Events, "This is within an available block: pvBlock="), "");
    // An available region has no user block, so the report itself says that its user fields mean
    // nothing.
    EXPECT_NE(FindEvent(Events, "The heap block is available (pvUser/cbUser bogus).\r\n"), "");
    EXPECT_NE(FindEvent(Events, "opps!"), "");
}

TEST(AccessViolation, WithoutRepairTheFaultIsPassedOn)
{
    std::vector<std::string> Events = RunFresh({}, []()
    {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, szFile, 1, "f");
        ASSERT_NE(pHeap, nullptr);
        char *pch = (char *)QuillockAlloc(pHeap, 10, szFile, 2, "f");
        // A direct call of an unknown kind of access: diagnosed, not repaired.
        EXPECT_FALSE(QuillockException(pch + 10, 7, nullptr, nullptr));
        QUILLOCKSTATS Stats = StatsOf(pHeap);
        // A diagnosed fault counts as a violation whether or not it is repaired; only the count of
        // fixes depends on the repair.
        EXPECT_EQ(Stats.cViolations, 1u);
        EXPECT_EQ(Stats.cViolationFixes, 0u);
        Mark("faulting\n");
        Write(pch + 10);
    }, ENDING::Segv, "faulting");
    // The access kind 7 passed in the direct call is reported as "unknown"; the real fault
    // afterwards is reported as a write.
    EXPECT_NE(FindEvent(Events, "Attempted unknown access at "), "");
    EXPECT_NE(FindEvent(Events, "Attempted write access at "), "");
}

TEST(AccessViolation, AddressOutsideEveryHeapIsPassedOnSilently)
{
    std::vector<std::string> Events = RunFresh(Autofix, []()
    {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, szFile, 1, "f");
        ASSERT_NE(pHeap, nullptr);
        ASSERT_NE(QuillockAlloc(pHeap, 10, szFile, 2, "f"), nullptr);
        // A mapping without access rights faults like a guard page but belongs to no heap.
        void *pvNone = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pvNone, MAP_FAILED);
        EXPECT_FALSE(QuillockException((void *)0x100, enmRead, nullptr, nullptr));
        // The anchor page belongs to the heap but to none of its blocks, so it is treated like a
        // foreign address. Repair is enabled here, and still all three calls must return FALSE and
        // count nothing.
        EXPECT_FALSE(QuillockException(pHeap, enmRead, nullptr, nullptr));      /* the anchor page */
        EXPECT_FALSE(QuillockException(pvNone, enmWrite, nullptr, nullptr));
        EXPECT_EQ(StatsOf(pHeap).cViolations, 0u);
        Mark("faulting\n");
        Read(pvNone);
    }, ENDING::Segv, "faulting");
    EXPECT_EQ(FindEvent(Events, "Attempted"), "");
    EXPECT_EQ(FindEvent(Events, "zuLogMsg: "), "");
}

// A fault raised while the faulting thread holds the heap's lock (as when a
// signal interrupts an operation on that heap): reported without waiting,
// nothing repaired, passed on.
TEST(AccessViolation, FaultWhileHoldingTheHeapsLockIsReportedOnly)
{
    // Repair is enabled, so it is the held lock alone that keeps this fault from being repaired.
    std::vector<std::string> Events = RunFresh(Autofix, []()
    {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, szFile, 1, "f");
        ASSERT_NE(pHeap, nullptr);
        char *pch = (char *)QuillockAlloc(pHeap, 10, szFile, 2, "AllocSite");
        // The handler will run on this same thread, which can't go on to release the lock before
        // the handler returns. The heap is at rest here, so its records can still be read for the
        // report.
        ASSERT_EQ(zuSemMutexLock(&pHeap->Lock), ZUSEM_NO_ERROR);
        Mark("holding\n");
        Write(pch + 10);
    }, ENDING::Segv, "holding");
    EXPECT_NE(FindEvent(Events, "This is within an used block: pvBlock="), "");
    EXPECT_NE(FindEvent(Events, "Alloc:\t Time "), "");
    EXPECT_NE(FindEvent(Events, "Accessed Electric Fence."), "");
}

// Another thread holds the heap's lock and grows the heap (which takes the
// registry for writing) while the fault waits: the diagnosis waits without
// holding the registry, then repairs.
TEST(AccessViolation, FaultWaitsForAnotherThreadThatHoldsTheHeap)
{
    RunFresh(Autofix, []()
    {
        // A lambda without captures is needed to serve as a pthread start routine, so what the two
        // threads share has to be static.
        static PQUILLOCK pHeap;
        static std::atomic<bool> fHolding;
        static void *pvBig;
        pHeap = QuillockCreate(0, 0, 0, szFile, 1, "f");
        ASSERT_NE(pHeap, nullptr);
        char *pch = (char *)QuillockAlloc(pHeap, 10, szFile, 2, "f");
        pthread_t hThread;
        ASSERT_EQ(pthread_create(&hThread, nullptr, [](void *) -> void *
        {
            zuSemMutexLock(&pHeap->Lock);
            // Set only once the lock is held, so the main thread can't fault before there is
            // something to wait for.
            fHolding = true;
            // The main thread polls every millisecond, so 200 ms leave it ample time to fault and
            // start waiting while the lock is still held.
            usleep(200 * 1000);
            // Asks for 8 MB (8,388,608 bytes) to make the heap grow. If the waiting diagnosis held
            // the registry, this thread would wait for it while holding the lock it needs, and
            // neither could go on.
            pvBig = QuillockAlloc(pHeap, 8u << 20, szFile, 3, "Grow");
            zuSemMutexUnLock(&pHeap->Lock);
            return nullptr;
        }, nullptr), 0);
        while (!fHolding)
            usleep(1000);
        // Returns only after the other thread has released the lock and the page has been
        // committed.
        Write(pch + 10);
        // The join comes before pvBig is read, as the other thread writes it without any other
        // synchronisation that this thread relies on.
        pthread_join(hThread, nullptr);
        EXPECT_NE(pvBig, nullptr);
        EXPECT_TRUE(UsedRecord(pHeap, pch)->enmFlags & enmEFCommitted);
        EXPECT_EQ(StatsOf(pHeap).cViolationFixes, 1u);
    });
}
