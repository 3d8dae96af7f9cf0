// The summary a heap with report hooks adds to its reports: the formatter's
// words for each kind and place of an access, and the sink's use of the
// hooks (capture, stacks, suppression) on a heap of the test's own.
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include "zuHeap/quillockreports.h"
#include "zuHeap/quillocksvc.h"
#include "reportstest.h"

namespace
{

// ---- The words ------------------------------------------------------------------

struct WordsCase
{
    uint8_t     enmKind;
    // Rows found by a heap call instead of an access hold 0xFF, and their line has no READ or
    // WRITE after the kind; the enmSumFreedWritten row expects WRITE all the same, as that kind
    // implies a write.
    uint8_t     enmAccess;
    // Picks the wording as well as the place: with enmSumInvalidFree, QuillockMSize turns "invalid
    // free" into "invalid size query"; with enmSumFence, _crt_exit is printed as "exit" where free
    // becomes "free()".
    const char *pszOp;
    bool        fInBlock, fFreed;
    // Counted from the start of the user data, negative before it. Past the end the text counts
    // from the end: off 13 in a 10-byte block gives 13 - 10 = 3 bytes past it, and off 10 gives 0
    // bytes.
    intptr_t    off;
    ZUSIZE      cbUser, cDamaged;
    bool        fSlack;
    const char *pszLine;        // after "Summary: ", up to ", in thread"
};

const WordsCase aWords[] =
{
    { enmSumUseAfterFree, enmRead, nullptr, true, true, 32, 56, 0, false,
      "heap-use-after-free READ: 32 bytes inside a freed 56-byte block" },
    { enmSumOverflow, enmWrite, nullptr, true, false, 13, 10, 0, false,
      "heap-buffer-overflow WRITE: 3 bytes past the end of a 10-byte block" },
    { enmSumUnderflow, enmRead, nullptr, true, false, -1, 24, 0, false,
      "heap-buffer-underflow READ: 1 byte before a 24-byte block" },
    { enmSumWild, enmWrite, nullptr, false, false, 0, 0, 0, false, "wild heap access WRITE: not a heap block" },
    { enmSumDoubleFree, 0xFF, "QuillockFree", true, true, 0, 64, 0, false,
      "double free: at the start of a freed 64-byte block" },
    { enmSumDoubleFree, 0xFF, "QuillockReAlloc", true, true, 0, 64, 0, false,
      "realloc of a freed block: at the start of a freed 64-byte block" },
    { enmSumInvalidFree, 0xFF, "QuillockFree", true, false, 1, 2, 0, false,
      "invalid free: 1 byte inside a 2-byte block" },
    { enmSumInvalidFree, 0xFF, "QuillockMSize", false, false, 0, 0, 0, false,
      "invalid size query: not a heap block" },
    { enmSumFence, 0xFF, "free", true, false, 10, 10, 2, true,
      "fence damaged: found at free(): 2 slack bytes overwritten, 0 bytes past the end of a 10-byte block" },
    { enmSumFence, 0xFF, "_crt_exit", true, false, -3, 10, 1, false,
      "fence damaged: found at exit: 1 fence byte overwritten, 3 bytes before a 10-byte block" },
    { enmSumFreedWritten, 0xFF, "malloc", true, true, 8, 40, 0, false,
      "heap-use-after-free WRITE: found at malloc(): 8 bytes inside a freed 40-byte block" },
};

TEST(SummaryText, SaysTheKindAndWhereTheAccessLies)
{
    const QUILLOCKREPORTHOOKS Hooks = {};
    for (const WordsCase &C : aWords)
    {
        QUILLOCKSUMMARY Sum;
        // Sum has no initialiser, so this call comes first; the row's values are stored after it
        // and stand whatever it put there.
        QuillockSummaryStart(&Sum, nullptr);
        Sum.pHooks = &Hooks;
        Sum.enmKind = C.enmKind;
        Sum.enmAccess = C.enmAccess;
        Sum.pszOp = C.pszOp;
        Sum.fInBlock = C.fInBlock;
        Sum.fFreed = C.fFreed;
        Sum.off = C.off;
        Sum.cbUser = C.cbUser;
        Sum.cDamaged = C.cDamaged;
        Sum.fSlack = C.fSlack;
        char szText[512];
        std::string str(szText, QuillockFormatSummary(szText, sizeof(szText), &Sum));
        // The row's text is plain, so its special characters are escaped before it joins the
        // pattern: "free()" becomes "free\(\)". The thread number varies and matches as digits;
        // regex_match takes the whole text, so no stack section may follow the line.
        EXPECT_TRUE(std::regex_match(str, std::regex(std::regex_replace(std::string("Summary: ") + C.pszLine,
                                                                        std::regex(R"([()\[\]+*.?])"), R"(\$&)")
                                                     + R"(, in thread \d+\.\r\n)")))
            << str;
    }
}

// ---- The hooks on a heap ----------------------------------------------------------------

bool fSuppress;
// Null until TestSuppressed is first asked, which is how the loop below tells the two rounds on
// the hooked heap apart. It is read after the release has returned, so the summary has to outlive
// the report.
const QUILLOCKSUMMARY *pSumSeen;

uint32_t TestCapture(void)
{
    // Differs from the ids 5 and 6 that the test passes with its calls, so each stack in the
    // report shows which source it came from.
    return 7;
}

ZUSIZE TestStackText(uint32_t idStack, char *psz, ZUSIZE cch)
{
    return (ZUSIZE)snprintf(psz, cch, "#0 0x%x in stack%u (test+0x1)\r\n", idStack, idStack);
}

ZUBOOL TestSuppressed(const QUILLOCKSUMMARY *pSum, const char *)
{
    pSumSeen = pSum;
    return fSuppress;
}

const QUILLOCKREPORTHOOKS TestHooks = { TestCapture, TestStackText, TestSuppressed };

// A double free on a heap with hooks ends with the summary and the three
// stacks; on one without, the report is the seed's; a suppressed one is
// neither logged nor shown.
TEST(SummaryHooks, HeapWithHooksAddsTheSummaryAndHonoursSuppression)
{
    const std::vector<std::string> Events = RunFresh({ { "QUILLOCK_BREAK_ON_BAD_POINTERS_DISABLED", "" } }, [&]()
    {
        PQUILLOCK pPlain = QuillockCreate(0, 0, 0, "summary_test.cpp", 1, "f");
        PQUILLOCK pHooked = QuillockCreate(0, 0, 0, "summary_test.cpp", 2, "f");
        ASSERT_TRUE(pPlain && pHooked);
        ASSERT_TRUE(QuillockSetReportHooks(pHooked, &TestHooks, "summary_test.cpp", 3, "f"));
        const QUILLOCKCALL AllocCall = { enmPlaceHeap, 5 }, FreeCall = { enmPlaceHeap, 6 };
        for (PQUILLOCK pHeap : { pPlain, pHooked, pHooked })
        {
            // The plain round gives false; the first hooked round finds pSumSeen still null, so
            // its report goes out and sets it; the last round is then suppressed.
            fSuppress = pHeap == pHooked && pSumSeen;       // the second round on the hooked heap
            void *pv = QuillockAllocEx(pHeap, 10, 1, enmFamilyMalloc, FALSE, "summary_test.cpp", 4, "f", &AllocCall);
            QuillockFreeEx(pHeap, pv, enmFamilyMalloc, "summary_test.cpp", 5, "f", &FreeCall);
            // The release before this one is valid and records stack 6; this second one is the
            // double free that gets reported.
            QuillockFreeEx(pHeap, pv, enmFamilyMalloc, "summary_test.cpp", 6, "f", &FreeCall);
            if (pHeap == pHooked)
            {
                ASSERT_NE(pSumSeen, nullptr);
                EXPECT_EQ(pSumSeen->aidStacks[enmSumStackHere], 7u);
            }
        }
    });
    size_t cReports = 0, cSummaries = 0;
    // A bad pointer is logged as the report and again as the message box's text; the prefix test
    // counts the report alone.
    for (const std::string &str : Events)
        if (str.rfind("Quillock: ", 0) == 0 && str.find("Bad pointer") != std::string::npos)
        {
            cReports++;
            cSummaries += str.find("Summary:") != std::string::npos;
        }
    EXPECT_EQ(cReports, 2u);            // the plain heap's and the first hooked one: the suppressed one is not there
    EXPECT_EQ(cSummaries, 1u);
    std::string strEvents;              // a long report takes several events
    for (const std::string &str : Events)
        strEvents += str + "\r\n";
    // A report may be split between events at a line, so each line may or may not start with the
    // prefix of a new event.
    EXPECT_TRUE(std::regex_search(strEvents, std::regex(
        R"(Summary: double free: at the start of a freed 10-byte block, in thread \d+\.\r\n)"
        R"((?:Quillock: )?Where it happened:\r\n(?:Quillock: )?#0 0x7 in stack7 \(test\+0x1\)\r\n)"
        R"((?:Quillock: )?Where the block was allocated:\r\n(?:Quillock: )?#0 0x5 in stack5 \(test\+0x1\)\r\n)"
        R"((?:Quillock: )?Where it was freed:\r\n(?:Quillock: )?#0 0x6 in stack6 \(test\+0x1\)\r\n)")))
        << strEvents;
}

} // namespace
