// Misuse diagnosis through the exported operations: every kind of bad
// pointer gets its message, with the block's history where there is one,
// nothing faults, and the break follows the setting.
#include "opstest.h"
#include <link.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <thread>

namespace
{

// The variable only has to be present, so its value is empty. Tests that go on after a bad pointer
// use it and expect a trap count of 0.
const SETTINGS NoBreak = { { "QUILLOCK_BREAK_ON_BAD_POINTERS_DISABLED", "" } };

// An array with static storage lies in the program's own image, which gives the test an address in
// a loadable segment that is no heap block.
const char szStringConstant[] = "a string constant of the test program";

// The module object (1-based loadable segment) and offset of an address of
// this program, found independently of the library.
struct SegmentOf
{
    // The address to look for is set by the caller. The other two are results, and iObject stays 0
    // if no segment holds the address.
    uintptr_t u;
    int iObject = 0;
    uintptr_t uOffset = 0;
};

// Called by dl_iterate_phdr for each loaded module. Returning 1 ends the walk and becomes the
// result of dl_iterate_phdr, so the caller can tell that the address was found.
int FindOwnSegment(struct dl_phdr_info *pInfo, size_t, void *pv)
{
    SegmentOf *pSeg = (SegmentOf *)pv;
    // Starts again at 0 for each module, since segments are numbered within their module.
    int iObject = 0;
    for (int i = 0; i < pInfo->dlpi_phnum; i++)
    {
        if (pInfo->dlpi_phdr[i].p_type != PT_LOAD)
            continue;
        // Counted after the type test, so program headers of other types do not use up a number.
        iObject++;
        // p_vaddr is relative to the module's load address, so both are added to get the segment's
        // address in memory.
        uintptr_t uStart = pInfo->dlpi_addr + pInfo->dlpi_phdr[i].p_vaddr;
        if (pSeg->u >= uStart && pSeg->u < uStart + pInfo->dlpi_phdr[i].p_memsz)
        {
            pSeg->iObject = iObject;
            pSeg->uOffset = pSeg->u - uStart;
            return 1;
        }
    }
    return 0;
}

// pszHeapText goes in front of the block's data. It is empty when the block belongs to the heap
// that was called, and a line of its own when it belongs to another.
std::string BlockPart(const char *pszHeapText, const INFONODE *pIN)
{
    return std::string(pszHeapText) + "pvUser=" + Hex(pIN->pvUser) + " cbUser=" + Hex(pIN->cbUser)
         + " pvBlock=" + Hex(pIN->pvBlock) + " cbBlock=" + Hex(pIN->cbBlock) + "\r\n";
}

// A zero year means the block was not resized. The message then has no ReAlloc text.
std::string ReAllocText(const INFONODE *pIN)
{
    return pIN->ReAlloc.Time.Year ? LocText("ReAlloc", pIN->ReAlloc) : "";
}

// The message for a pointer into a block in use. The comparison with the log is exact, so wording
// and line ends here must change together with the library's.
std::string MessageA(const char *pszOp, const void *pv, const char *pszHeapText, const INFONODE *pIN)
{
    return std::string(pszOp) + ": Bad pointer " + Hex(pv)
         + " specified. The pointer points a within block in use.\r\n" + BlockPart(pszHeapText, pIN)
         + LocText("Alloc", pIN->Alloc) + "\r\n" + ReAllocText(pIN);
}

// The message for a freed block adds its Free record. The line break before that record is written
// in either case, so a block that was not resized shows an empty line there.
std::string MessageB(const char *pszOp, const void *pv, const char *pszHeapText, const INFONODE *pIN)
{
    return std::string(pszOp) + ": Bad pointer " + Hex(pv)
         + " specified. The pointer points a within block which was freed.\r\n" + BlockPart(pszHeapText, pIN)
         + LocText("Alloc", pIN->Alloc) + "\r\n" + ReAllocText(pIN) + "\r\n" + LocText("Free", pIN->Free);
}

std::string NotInHeap(const char *pszOp, const void *pv)
{
    return std::string(pszOp) + ": The pointer specified, " + Hex(pv) + ", is not found in the heap.";
}

} // namespace

TEST(Misuse, EveryKindOfBadPointerIsDiagnosed)
{
    RunFresh(NoBreak, [] {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, "t.c", 1, "main");
        PQUILLOCK pOther = QuillockCreate(0, 0, 0, "t.c", 2, "main");
        ASSERT_TRUE(pHeap && pOther);

        char *pvLive = (char *)QuillockAlloc(pHeap, 16, "t.c", 10, "alloc");
        // The resize gives the live block a ReAlloc record, so the case inside this block also
        // covers that part of the message.
        pvLive = (char *)QuillockReAlloc(pHeap, pvLive, 40, "t.c", 11, "grow");
        char *pvFreed = (char *)QuillockAlloc(pHeap, 24, "t.c", 12, "alloc");
        QuillockFree(pHeap, pvFreed, "t.c", 13, "first");
        char *pvForeign = (char *)QuillockAlloc(pOther, 8, "o.c", 14, "alloc");
        ASSERT_TRUE(pvLive && pvForeign);

        // Mapping a page and releasing it again gives a plausible address with nothing behind it.
        // The diagnosis must not fault when it looks there.
        char *pvUnmapped = (char *)mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pvUnmapped, MAP_FAILED);
        munmap(pvUnmapped, 4096);
        int iLocal = 0;
        SegmentOf Seg;
        Seg.u = (uintptr_t)szStringConstant;
        // A result of 1 is the callback's sign that Seg is filled. The string constant's case
        // depends on it.
        ASSERT_EQ(dl_iterate_phdr(FindOwnSegment, &Seg), 1);

        struct Case
        {
            const char *pszWhat;
            const char *pszOp;
            void *pv;
            // A function and not a ready string, because it looks up the block's node. The text is
            // built from the state right before the bad call.
            std::function<std::string()> fnExpected;    // made before the call
        };
        // The cases share one heap and run in this order, so each bad call must leave the heap fit
        // for the next one.
        const Case aCases[] = {
            { "double free", "QuillockFree", pvFreed,
              [&] { return MessageB("QuillockFree", pvFreed, "", FindIn(pHeap->pFree, pvFreed)); } },
            { "freed block's size", "QuillockMSize", pvFreed + 3,
              [&] { return MessageB("QuillockMSize", pvFreed + 3, "", FindIn(pHeap->pFree, pvFreed)); } },
            { "inside a live block", "QuillockFree", pvLive + 1,
              [&] { return MessageA("QuillockFree", pvLive + 1, "", FindIn(pHeap->pUsed, pvLive)); } },
            { "another heap's block", "QuillockReAlloc", pvForeign,
              [&] { return MessageA("QuillockReAlloc", pvForeign, "Bad heap specified\r\n",
                                    FindIn(pOther->pUsed, pvForeign)); } },
            { "available region", "QuillockFree", (char *)pvLive + 0x80000,
              [&] {
                  // 0x80000 bytes past the live block lies in a region held in pAvail. It has no
                  // user data and no records, so the message gives only the region's address and
                  // size.
                  PINFONODE pIN = FindIn(pHeap->pAvail, pvLive + 0x80000);
                  return std::string("QuillockFree: Bad pointer ") + Hex(pvLive + 0x80000)
                       + " specified. The pointer points a within block which is available.\r\npvBlock="
                       + Hex(pIN->pvBlock) + " cbBlock=" + Hex(pIN->cbBlock);
              } },
            { "string constant", "QuillockFree", (void *)szStringConstant,
              [&] {
                  // The object number and offset come from the test's own walk over the segments,
                  // so the library's answer is checked against a second source.
                  return NotInHeap("QuillockFree", szStringConstant)
                       + "\r\nThe address is located in module test_zuHeapOps object "
                       + std::to_string(Seg.iObject) + " at offset " + Hex(Seg.uOffset) + ".";
              } },
            { "local variable", "QuillockFree", &iLocal,
              [&] { return NotInHeap("QuillockFree", &iLocal) + "\r\nStack pointer!"; } },
            { "anchor page", "QuillockFree", (char *)pHeap + 64,
              [&] { return NotInHeap("QuillockFree", (char *)pHeap + 64); } },
            { "unmapped address", "QuillockMSize", pvUnmapped,
              [&] { return NotInHeap("QuillockMSize", pvUnmapped); } },
            { "invalid address", "QuillockFree", (void *)0x100,
              [&] { return std::string("QuillockFree: The pointer specified, 0x00000100, is not a valid address."); } },
            { "end of the address space", "QuillockFree", (void *)ZU_ADDR_END,
              [&] { return "QuillockFree: The pointer specified, " + Hex(ZU_ADDR_END) + ", is not a valid address."; } },
        };

        ZUSIZE cBad = 0;
        for (const Case &c : aCases)
        {
            SCOPED_TRACE(c.pszWhat);
            // Makes sure the case has a function to call, since calling an empty std::function
            // throws.
            ASSERT_NE(c.fnExpected, nullptr);
            std::string strExpected = c.fnExpected();
            // Picks the operation by the name that also starts the expected message. A bad pointer
            // makes QuillockMSize return 0 and QuillockReAlloc return null, while QuillockFree has
            // only its log entry to show.
            if (!strcmp(c.pszOp, "QuillockFree"))
                QuillockFree(pHeap, c.pv, "t.c", 20, "misuse");
            else if (!strcmp(c.pszOp, "QuillockMSize"))
                EXPECT_EQ(QuillockMSize(pHeap, c.pv, "t.c", 20, "misuse"), 0u);
            else
                EXPECT_EQ(QuillockReAlloc(pHeap, c.pv, 100, "t.c", 20, "misuse"), nullptr);
            EXPECT_TRUE(LogHasEvent(strExpected)) << "expected: " << strExpected << "\nlog:\n" << ReadLog();
            // Each case must add exactly one, whatever the operation and the kind of pointer.
            EXPECT_EQ(pHeap->cBadPointers, ++cBad);
        }
        // The foreign block belongs to pOther, but the bad call is charged to the heap it was made
        // on.
        EXPECT_EQ(pOther->cBadPointers, 0u);
        EXPECT_EQ(TrapCount(), 0);

        // Nothing was changed by the bad calls.
        EXPECT_EQ(QuillockMSize(pHeap, pvLive, "t.c", 30, "size"), 40u);
        EXPECT_EQ(QuillockMSize(pOther, pvForeign, "t.c", 31, "size"), 8u);
        // A null pointer has size 0 and is not a bad pointer, as the unchanged count in the next
        // line shows.
        EXPECT_EQ(QuillockMSize(pHeap, nullptr, "t.c", 32, "size"), 0u);
        EXPECT_EQ(pHeap->cBadPointers, cBad);
    });
}

TEST(Misuse, BadPointerBreaksUnlessDisabled)
{
    // The setting is fixed at the first heap creation, so each of the two runs needs a fresh
    // process.
    for (bool fDisabled : { false, true })
    {
        SCOPED_TRACE(fDisabled ? "breaks disabled" : "breaks on");
        RunFresh(fDisabled ? NoBreak : SETTINGS{}, [fDisabled] {
            PQUILLOCK pHeap = QuillockCreate(0, 0, 0, "t.c", 1, "main");
            ASSERT_NE(pHeap, nullptr);
            // 0x100 is refused as an address, so no block has to be set up for this test.
            QuillockFree(pHeap, (void *)0x100, "t.c", 2, "misuse");
            EXPECT_EQ(TrapCount(), fDisabled ? 0 : 1);
            // The message went out with the matching default answer.
            std::string strLog = ReadLog();
            // The box's text is in the log in both runs. The setting decides about the break, not
            // about the report.
            EXPECT_NE(strLog.find("Quillock - Bad Pointer!"), std::string::npos) << strLog;
        });
    }
}

// A caller's function text the log cannot take a name from (a "(" after a
// space) is logged as it stands: the report goes out and, with breaks
// disabled, nothing stops the program.
TEST(Misuse, CallersFunctionTextIsLoggedAsItStands)
{
    RunFresh(NoBreak, [] {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, "t.c", 1, "main");
        ASSERT_NE(pHeap, nullptr);
        void *pv = QuillockAlloc(pHeap, 24, "t.c", 2, "worker (retry)");
        ASSERT_NE(pv, nullptr);
        QuillockFree(pHeap, pv, "t.c", 3, "worker (retry)");
        // The first free is valid and only this second one is bad, so one bad pointer is counted
        // and the logged line number is 4.
        QuillockFree(pHeap, pv, "t.c", 4, "worker (retry)");
        EXPECT_EQ(TrapCount(), 0);
        EXPECT_EQ(pHeap->cBadPointers, 1u);
        std::string strLog = ReadLog();
        // The function text appears whole and followed by "()", between the call's file and line
        // and the message.
        EXPECT_NE(strLog.find(";t.c(4);worker (retry)();11-Quillock: QuillockFree: Bad pointer " + Hex(pv)),
                  std::string::npos) << strLog;
        EXPECT_EQ(strLog.find("zuLogAssert"), std::string::npos) << strLog;
    });
}

// Threads that free each other heap's pointers through their own heap take
// both heaps' locks in opposite orders; the diagnosis must not deadlock.
TEST(Misuse, CrossHeapDiagnosisDoesNotDeadlock)
{
    RunFresh(NoBreak, [] {
        alarm(120);                                     // a deadlock ends the process
        PQUILLOCK apHeap[2] = { QuillockCreate(0, 0, 0, "t.c", 1, "main"),
                                QuillockCreate(0, 0, 0, "t.c", 2, "main") };
        ASSERT_TRUE(apHeap[0] && apHeap[1]);
        // One block in each heap that is freed only through the other heap. Those calls must be
        // refused, so both blocks are still there at the end.
        void *apvKept[2] = { QuillockAlloc(apHeap[0], 32, "t.c", 3, "keep"),
                             QuillockAlloc(apHeap[1], 32, "t.c", 4, "keep") };

        const int cThreads = 4, cRounds = 1500;
        std::atomic<int> cReady{ 0 };
        std::vector<std::thread> Threads;
        for (int t = 0; t < cThreads; t++)
            Threads.emplace_back([&, t] {
                // Even threads work on heap 0 and odd ones on heap 1, and the ^ 1 picks the block
                // kept in the other. With four threads, two run in each direction.
                PQUILLOCK pMine = apHeap[t & 1];
                void *pvForeign = apvKept[(t & 1) ^ 1];
                cReady++;
                // Spins until all threads are ready, so that the opposite directions really
                // overlap.
                while (cReady < cThreads)
                    ;
                for (int i = 0; i < cRounds; i++)
                {
                    // A valid allocation and free around each bad one keep the thread's own heap
                    // busy while others diagnose pointers into it.
                    void *pv = QuillockAlloc(pMine, 64, "t.c", 5, "work");
                    QuillockFree(pMine, pvForeign, "t.c", 6, "cross");
                    QuillockFree(pMine, pv, "t.c", 7, "work");
                }
            });
        for (std::thread &Thread : Threads)
            Thread.join();
        alarm(0);
        for (PQUILLOCK pHeap : apHeap)
        {
            // Two threads for each heap with 1500 rounds make 3000 bad pointers, all counted on
            // the heap that was called.
            EXPECT_EQ(pHeap->cBadPointers, (ZUSIZE)(cThreads / 2 * cRounds));
            // Only the kept block is left: the threads freed all their own blocks, and none of the
            // cross frees took effect.
            EXPECT_EQ(pHeap->cCurAllocated, 1u);
        }
    });
}
