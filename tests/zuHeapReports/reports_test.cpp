// The statistics snapshot, the summary and the allocation list, in a file
// and in the log.
#include "reportstest.h"
#include <string.h>
#include <unistd.h>
#include <algorithm>
#include "zuMisc/zumisc.h"

namespace
{

// A report row: the label, spaces up to column 32 (at least one), the value.
std::string Row(const std::string &strLabel, uintptr_t uValue)
{
    // The value column starts after 32 characters, so "HeapFlags" with 9 characters gets 23
    // spaces. A label of 32 characters or more still gets one space, which also keeps the unsigned
    // subtraction from wrapping.
    return strLabel + std::string(strLabel.size() < 32 ? 32 - strLabel.size() : 1, ' ') + Hex(uValue) + "\r\n";
}

// The summary's rows in their order: the counter, its label in a file and
// in the log.
struct SUMMARYROW
{
    // A pointer to member, so the same table reads its values from whichever snapshot it is
    // applied to, as Stats.*pValue.
    ZUSIZE QUILLOCKSTATS::*pValue;
    const char *pszFile;
    // Differs from the file's label in three rows: the two peak counters and the fixed violations.
    // It must not exceed 27 characters, the column at which the test puts the values of the log's
    // rows.
    const char *pszLog;
};

// The expected reports are built by walking this table from top to bottom, so the order of the
// rows is part of what is tested. A row added here also changes the line count of 23 expected of
// the file.
const SUMMARYROW aSummary[] =
{
    { &QUILLOCKSTATS::fHeapFlags,        "HeapFlags",                  "HeapFlags" },
    { &QUILLOCKSTATS::cAlloc,            "Alloc() calls",              "Alloc() calls" },
    { &QUILLOCKSTATS::cReAlloc,          "ReAlloc() calls",            "ReAlloc() calls" },
    { &QUILLOCKSTATS::cFree,             "Free() calls",               "Free() calls" },
    { &QUILLOCKSTATS::cMSize,            "MSize() calls",              "MSize() calls" },
    { &QUILLOCKSTATS::cHeapMin,          "HeapMin() calls",            "HeapMin() calls" },
    { &QUILLOCKSTATS::cHeapCheck,        "HeapCheck() calls",          "HeapCheck() calls" },
    { &QUILLOCKSTATS::cbAllocated,       "Total Amount Allocated",     "Total Amount Allocated" },
    { &QUILLOCKSTATS::cAllocated,        "Total Blocks Allocated",     "Total Blocks Allocated" },
    { &QUILLOCKSTATS::cbPeekAllocated,   "Peek Amount Allocated",      "Max Amount Allocated" },
    { &QUILLOCKSTATS::cPeekAllocated,    "Peek Blocks Allocated",      "Max Blocks Allocated" },
    { &QUILLOCKSTATS::cbCurAllocated,    "Cur Amount Allocated",       "Cur Amount Allocated" },
    { &QUILLOCKSTATS::cCurAllocated,     "Cur Blocks Allocated",       "Cur Blocks Allocated" },
    { &QUILLOCKSTATS::cbCurFreed,        "Cur Amount Freed",           "Cur Amount Freed" },
    { &QUILLOCKSTATS::cbMaxRequest,      "Max Alloc Request",          "Max Alloc Request" },
    { &QUILLOCKSTATS::cViolations,       "Number of Violations",       "Number of Violations" },
    { &QUILLOCKSTATS::cViolationFixes,   "Number of Violations Fixes", "Number of Fixed Violations" },
    { &QUILLOCKSTATS::cBadPointers,      "Number of Bad Pointers",     "Number of Bad Pointers" },
    { &QUILLOCKSTATS::cbTotalMemoryUsed, "Memory used by the heap",    "Memory used by the heap" },
    { &QUILLOCKSTATS::cbMaxAvailBlock,   "Max size of avail block",    "Max size of avail block" },
};

// The separator goes before every part except the first, so the result has none at its end and an
// empty list gives an empty string.
std::string Join(const std::vector<std::string> &Parts, const char *pszBetween)
{
    std::string str;
    for (size_t i = 0; i < Parts.size(); i++)
        str += (i ? pszBetween : "") + Parts[i];
    return str;
}

// The largest available region, from the tree by address.
ZUSIZE LargestAvail(PZUAVLPVNODECORE pNode)
{
    // The recursion ends here, and an empty tree has the largest size 0.
    if (!pNode)
        return 0;
    // The tree is ordered by address, so the position of a node says nothing of its size and both
    // subtrees have to be searched. The cast relies on the tree's node core being at the start of
    // the INFONODE.
    return std::max({ ((PINFONODE)pNode)->cbBlock, LargestAvail(pNode->pLeft), LargestAvail(pNode->pRight) });
}

const char szFile[] = "reports_test.cpp";

} // namespace

TEST(HeapStats, SnapshotAndSummaryInAFileAndInTheLog)
{
    RunFresh({}, []()
    {
        PQUILLOCK pHeap = QuillockCreate(0x2000, 0, 0, szFile, 10, "MakeHeap");
        ASSERT_NE(pHeap, nullptr);
        // The calls from here to the ReAlloc fix every counter checked below. Another heap call
        // among them, or another size, changes the expected numbers.
        void *p1 = QuillockAlloc(pHeap, 100, szFile, 11, "f");
        void *p2 = QuillockAlloc(pHeap, 5000, szFile, 12, "f");
        QuillockFree(pHeap, p1, szFile, 13, "f");
        EXPECT_EQ(QuillockMSize(pHeap, p2, szFile, 14, "f"), 5000u);
        QuillockHeapMin(pHeap, szFile, 15, "f");
        QuillockHeapCheck(pHeap, szFile, 16, "f");
        void *p3 = QuillockReAlloc(pHeap, p2, 6000, szFile, 17, "f");
        ASSERT_NE(p3, nullptr);

        QUILLOCKSTATS Stats;
        ASSERT_TRUE(QuillockGetStats(pHeap, &Stats, szFile, 20, "Snap"));
        EXPECT_STREQ(Stats.szHeading, "Heap Summary (Quillock v0.0.1 by Tellamir)");
        EXPECT_EQ(Stats.iStatsLine, 20u);
        EXPECT_STREQ(Stats.pszStatsFile, szFile);
        EXPECT_STREQ(Stats.pszStatsFunction, "Snap");
        EXPECT_NE(Stats.StatsTime.Year, 0u);
        EXPECT_EQ(Stats.fHeapFlags, 0x2000u);
        EXPECT_EQ(Stats.iCreateLine, 10u);
        EXPECT_STREQ(Stats.pszCreateFile, szFile);
        EXPECT_STREQ(Stats.pszCreateFunction, "MakeHeap");
        EXPECT_EQ(zuTimeCompare(&Stats.CreateTime, &pHeap->Create.Time), 0);
        EXPECT_EQ(Stats.cAlloc, 2u);
        EXPECT_EQ(Stats.cReAlloc, 1u);
        EXPECT_EQ(Stats.cFree, 1u);
        EXPECT_EQ(Stats.cMSize, 1u);
        EXPECT_EQ(Stats.cHeapMin, 1u);
        EXPECT_EQ(Stats.cHeapCheck, 1u);
        // The ReAlloc adds its whole new size and not just the growth: 100 + 5000 + 6000 = 11100.
        // It also counts as a block of its own, which makes three.
        EXPECT_EQ(Stats.cbAllocated, 11100u);
        EXPECT_EQ(Stats.cAllocated, 3u);
        EXPECT_EQ(Stats.cbPeekAllocated, 11000u);       /* 5000 and 6000 during the move */
        EXPECT_EQ(Stats.cPeekAllocated, 2u);
        EXPECT_EQ(Stats.cbCurAllocated, 6000u);
        EXPECT_EQ(Stats.cCurAllocated, 1u);
        // Both given up blocks count with their whole regions. The 100 bytes took 8192 and the
        // 5000 bytes, left behind by the move, took 12288: the size rounded up to pages of 4096,
        // plus one more page.
        EXPECT_EQ(Stats.cbCurFreed, 8192u + 12288u);
        EXPECT_EQ(Stats.cbMaxRequest, 6000u);
        EXPECT_EQ(Stats.cCalls, pHeap->cCalls);
        // The anchor page, the first region, one string block, one pool block.
        EXPECT_EQ(Stats.cbTotalMemoryUsed, 0x1000u + 0xFF000u + 0x10000u + 0x10000u);
        // The tree is still as it was at the snapshot, because nothing was allocated or freed in
        // between.
        EXPECT_EQ(Stats.cbMaxAvailBlock, LargestAvail(pHeap->pAvail));
        EXPECT_GT(Stats.cbMaxAvailBlock, 0u);

        // In a file: heading, this call, the creation, then the 20 rows.
        LOCTIME Create = pHeap->Create;
        // The report takes its own figures, yet its rows are compared with the earlier snapshot.
        // That holds only while no call between the two changes a counter that has a row.
        std::string strFile = Capture([&](int fd) { QuillockWriteStats(pHeap, fd, szFile, 30, "Write"); });
        char szCreate[160];
        MakeLocTimeStr(&Create, "Create", szCreate, sizeof(szCreate));
        std::string strExpected = "Heap Summary (Quillock v0.0.1 by Tellamir)\r\n"
                                  "Time <time> reports_test.cpp;30;Write\r\n" + std::string(szCreate) + "\r\n";
        for (const SUMMARYROW &Row_ : aSummary)
            strExpected += Row(Row_.pszFile, Stats.*Row_.pValue);
        // The time of the writing call can't be known beforehand, and the creation text carries a
        // real one. Replacing the times on both sides leaves the rest to be compared exactly.
        EXPECT_EQ(NoTimes(strFile), NoTimes(strExpected));
        // Three lines for the heading, this call and the creation, and 20 rows.
        EXPECT_EQ(Lines(strFile).size(), 23u);
        EXPECT_EQ(Lines(strFile)[3], "HeapFlags                       0x00002000\r\n");

        // In the log: the creation first, then this call; rows joined by line ends.
        std::vector<std::string> Events = CaptureLog([&](int fd) { QuillockWriteStats(pHeap, fd, szFile, 31, "Log"); });
        std::vector<std::string> LogRows;
        for (const SUMMARYROW &Row_ : aSummary)
        {
            std::string strLabel = Row_.pszLog;
            // The log's rows have a narrower label column than the file's, so Row() can't be used.
            // "Alloc() calls" with 13 characters gets 14 spaces. The subtraction is unsigned, and
            // a label of more than 27 characters would make it wrap to a huge count.
            LogRows.push_back(strLabel + std::string(27 - strLabel.size(), ' ') + Hex(Stats.*Row_.pValue));
        }
        // Only the joined text is fixed. At which rows the report is split into events is left
        // open, as long as each event stays below the length checked next.
        EXPECT_EQ(NoTimes(Join(Events, "\r\n")),
                  NoTimes("Summary (Quillock v0.0.1 by Tellamir)\r\n" + std::string(szCreate) + "\r\n"
                          "Time <time> reports_test.cpp;31;Log\r\n" + Join(LogRows, "\r\n")));
        for (const std::string &strEvent : Events)
            EXPECT_LT(strEvent.size(), 400u);
        QuillockDestroy(pHeap, TRUE, szFile, 40, "f");
    });
}

TEST(HeapStats, InvalidHeapGivesNothing)
{
    std::vector<std::string> Events = RunFresh({}, []()
    {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, szFile, 1, "f");
        ASSERT_NE(pHeap, nullptr);
        // Static storage starts as zeros, so the buffer has no valid anchor. It is as large as the
        // anchor page of a real heap, 0x1000 bytes.
        alignas(16) static char achBogus[4096];
        PQUILLOCK pBogus = (PQUILLOCK)achBogus;
        QUILLOCKSTATS Stats;
        // The pattern shows whether the refused call wrote to the caller's structure.
        memset(&Stats, 0xAB, sizeof(Stats));
        EXPECT_FALSE(QuillockGetStats(pBogus, &Stats, szFile, 2, "f"));
        // Without the cast a signed char holding 0xAB would be compared as a negative number and
        // the check would fail.
        EXPECT_EQ((unsigned char)Stats.szHeading[0], 0xABu);
        // Not even the heading may be written for an invalid heap.
        EXPECT_EQ(Capture([&](int fd) { QuillockWriteStats(pBogus, fd, szFile, 3, "f"); }), "");
        EXPECT_EQ(Capture([&](int fd) { QuillockWriteAllocated(pBogus, fd, 16, FALSE, szFile, 4, "f"); }), "");
        // The heap itself is still usable.
        EXPECT_TRUE(QuillockGetStats(pHeap, &Stats, szFile, 5, "f"));
    });
    // The message for QuillockWriteStats carries the name QuillockWriteStatusSummary. The search
    // stops at "pv=0x" because the buffer's address isn't known here, and FindEvent() returns an
    // empty string if no event matches.
    EXPECT_NE(FindEvent(Events, "QuillockWriteStatusSummary: Invalid anchor block. pv=0x"), "");
    EXPECT_NE(FindEvent(Events, "QuillockWriteAllocated: Invalid anchor block. pv=0x"), "");
}

TEST(AllocatedList, ContentRows)
{
    RunFresh({}, []()
    {
        struct CASE
        {
            ZUSIZE cbUser;
            // The bytes asked for per block. The dump is made in whole rows of 16, so 1 gives one
            // row, 20 gives two and 64 gives four, even where the block itself is shorter.
            ZUSIZE cbDump;
            std::vector<std::string> Rows;
        };
        // A row past the end of the block, without its offset. It has 73 characters with the line
        // end, and the 13 of the offset part make the 86 that every row must have.
        const std::string strBlankRow =
            " - " + std::string(2, ' ') + std::string(7 * 3, ' ') + "  - " + std::string(2, ' ')
            + std::string(7 * 3, ' ') + "  " + std::string(16, ' ') + "\r\n";
        // The three bytes are all shown although the first case asks for just one. The missing 13
        // bytes are blanks in both the hex and the character columns, so the columns stay aligned.
        const std::string strRow3 =
            " 0x00000000   - 61 00 7f" + std::string(5 * 3, ' ') + "  -   " + std::string(7 * 3, ' ')
            + "  a.." + std::string(13, ' ') + "\r\n";
        const CASE aCases[] =
        {
            // The bytes 0x00 to 0x0f, then 0x41 to 0x50.
            { 32, 32, { " 0x00000000   - 00 01 02 03 04 05 06 07  - 08 09 0a 0b 0c 0d 0e 0f  ................\r\n",
                        " 0x00000010   - 41 42 43 44 45 46 47 48  - 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\r\n" } },
            // 'a', 0x00, 0x7f: three columns and characters, the rest blank.
            { 3, 1, { strRow3 } },
            { 3, 64, { strRow3, " 0x00000010  " + strBlankRow, " 0x00000020  " + strBlankRow,
                       " 0x00000030  " + strBlankRow } },
            // 0x70 upwards: the printable range ends at 0x7e.
            { 100, 20, { " 0x00000000   - 70 71 72 73 74 75 76 77  - 78 79 7a 7b 7c 7d 7e 7f  pqrstuvwxyz{|}~.\r\n",
                         " 0x00000010   - 80 81 82 83 84 85 86 87  - 88 89 8a 8b 8c 8d 8e 8f  ................\r\n" } },
        };
        for (const CASE &Case : aCases)
        {
            SCOPED_TRACE(testing::Message() << "cbUser " << Case.cbUser << ", cbDump " << Case.cbDump);
            // A heap of its own for each case, so that the list holds a single block and the rows
            // found belong to it.
            PQUILLOCK pHeap = QuillockCreate(0, 0, 0, szFile, 1, "f");
            ASSERT_NE(pHeap, nullptr);
            unsigned char *pb = (unsigned char *)QuillockAlloc(pHeap, Case.cbUser, szFile, 2, "f");
            ASSERT_NE(pb, nullptr);
            // The pattern is chosen by the block's size alone. A new case with another size gets
            // the bytes from 0x70 upwards, unless it is given a branch here.
            for (ZUSIZE i = 0; i < Case.cbUser; i++)
                pb[i] = Case.cbUser == 32 ? (unsigned char)(i < 16 ? i : 0x41 + i - 16)
                      : Case.cbUser == 3  ? (unsigned char)"a\x00\x7f"[i]
                                          : (unsigned char)(0x70 + i);
            // The last byte touches the electric fence: reading past it would fault.
            std::string strList = Capture([&](int fd) { QuillockWriteAllocated(pHeap, fd, Case.cbDump, FALSE, szFile, 3, "f"); });
            std::vector<std::string> Rows;
            // Only content rows begin with a blank and an offset. The heading and the block's
            // other rows begin with their text and are left out.
            for (const std::string &strLine : Lines(strList))
                if (strLine.rfind(" 0x", 0) == 0)
                    Rows.push_back(strLine);
            EXPECT_EQ(Rows, Case.Rows);
            // 84 characters and the two of the line end, for full, partial and blank rows alike.
            for (const std::string &strRow : Rows)
                EXPECT_EQ(strRow.size(), 86u);
            QUILLOCKSTATS Stats;
            ASSERT_TRUE(QuillockGetStats(pHeap, &Stats, szFile, 4, "f"));
            // A read beyond the block would be counted as a violation, even if the listing itself
            // came through.
            EXPECT_EQ(Stats.cViolations, 0u);
            QuillockDestroy(pHeap, TRUE, szFile, 5, "f");
        }
    });
}

TEST(AllocatedList, BlocksAndDeltaLists)
{
    RunFresh({}, []()
    {
        const std::string strHeading = "Allocated (Quillock v0.0.1 by Tellamir)\r\n";
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, szFile, 1, "f");
        ASSERT_NE(pHeap, nullptr);
        // The dump size 0 leaves out the content rows, so only the heading and the blocks' records
        // are compared.
        auto List = [&](ZUBOOL fDelta) {
            return Capture([&](int fd) { QuillockWriteAllocated(pHeap, fd, 0, fDelta, szFile, 2, "f"); });
        };
        // A heap without blocks still gives the heading.
        EXPECT_EQ(List(TRUE), strHeading);

        void *pA = QuillockAlloc(pHeap, 10, szFile, 100, "AllocA");
        void *pB = QuillockAlloc(pHeap, 20, szFile, 200, "AllocB");
        auto Part = [&](void *pv, bool fResized) {
            PINFONODE pIN = UsedRecord(pHeap, pv);
            EXPECT_NE(pIN, nullptr);
            // EXPECT_NE doesn't leave the lambda, and an ASSERT can't be used in one that returns
            // a value. The empty text turns a missing record into a failed comparison instead of a
            // null access.
            if (!pIN)
                return std::string();
            // Seven lines for a block that was never resized: the separator, five rows and the
            // allocation. The values come from the heap's own record, so the test doesn't depend
            // on where the blocks lie.
            std::string str = "-+-+-+-+-+-+-+-+-+\r\n" + Row("pvUser", (uintptr_t)pIN->pvUser)
                            + Row("cbUser", pIN->cbUser) + Row("pvBlock", (uintptr_t)pIN->pvBlock)
                            + Row("cbBlock", pIN->cbBlock) + Row("enmFlags", pIN->enmFlags)
                            + "Alloc Time <time> reports_test.cpp;" + std::to_string(pIN->Alloc.iLine) + ";"
                            + pIN->Alloc.pszFunction + "\r\n";
            if (fResized)
                str += Row("cReAlloc", pIN->cReAlloc) + "ReAlloc Time <time> reports_test.cpp;300;ReAllocB\r\n";
            return str;
        };
        // The blocks in address order; the first delta list has every block.
        const bool fAFirst = UsedRecord(pHeap, pA)->pvBlock < UsedRecord(pHeap, pB)->pvBlock;
        std::string strBoth = fAFirst ? Part(pA, false) + Part(pB, false) : Part(pB, false) + Part(pA, false);
        EXPECT_EQ(NoTimes(List(TRUE)), strHeading + strBoth);
        // Nothing was allocated or resized since the previous delta list, so only the heading is
        // left.
        EXPECT_EQ(List(TRUE), strHeading);

        // Puts at least two milliseconds between the last delta list and the ReAlloc, so that
        // their times differ clearly.
        usleep(2000);
        void *pB2 = QuillockReAlloc(pHeap, pB, 40, szFile, 300, "ReAllocB");
        ASSERT_NE(pB2, nullptr);
        // Only the resized block is new to the list. The untouched block of AllocA must not come
        // again.
        EXPECT_EQ(NoTimes(List(TRUE)), strHeading + Part(pB2, true));
        EXPECT_EQ(List(TRUE), strHeading);
        EXPECT_EQ(UsedRecord(pHeap, pB2)->Alloc.iLine, 200u);

        // A full list has them all; in the log the same pieces, one per event.
        std::string strFull = List(FALSE);
        std::vector<std::string> Events = CaptureLog([&](int fd) { QuillockWriteAllocated(pHeap, fd, 0, FALSE, szFile, 4, "f"); });
        std::string strFromLog;
        for (const std::string &strEvent : Events)
            strFromLog += strEvent + "\r\n";
        // The times can stay in this comparison: they are those of the blocks and not of the
        // listing calls, so both lists show the same ones.
        EXPECT_EQ(strFromLog, strFull);
        // One event for the heading, seven lines for each of the two blocks and two more for the
        // resized one, 17 in all.
        EXPECT_EQ(Events.size(), 1u + 2u * 7u + 2u);
        QuillockDestroy(pHeap, TRUE, szFile, 5, "f");
    });
}

TEST(AllocatedList, ListsCountForThePeriodicCheck)
{
    RunFresh({ { "QUILLOCK_HEAPCHECK_INTERVAL", "3" }, { "QUILLOCK_BREAK_ON_VIOLATED_TF_DISABLED", "" } }, []()
    {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, szFile, 1, "f");
        ASSERT_NE(pHeap, nullptr);
        char *pch = (char *)QuillockAlloc(pHeap, 10, szFile, 2, "f");
        // The byte before the block is writable, so the damage raises no fault and stays unnoticed
        // until a check looks at the fence.
        pch[-1] = 0;                                    /* damages the traditional fence */
        // With the interval 3 the Alloc is call 1 and this list is call 2, so no check is due and
        // the damage isn't counted yet. The descriptor -1 sends the list to the log.
        QuillockWriteAllocated(pHeap, -1, 0, FALSE, szFile, 3, "f");
        EXPECT_EQ(pHeap->cViolations, 0u);
        // Call 3 runs the check, which finds the damaged fence. Creating the heap doesn't count as
        // a call, as the total of 3 below shows.
        QuillockWriteAllocated(pHeap, -1, 0, FALSE, szFile, 4, "f");
        EXPECT_EQ(pHeap->cViolations, 1u);
        EXPECT_EQ(pHeap->cCalls, 3u);
    });
}
