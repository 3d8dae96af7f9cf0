// The exact text of every report kind, formatted from records of the
// test's own (fixed addresses below 4 GB, so both ABIs print the same), and
// the classification of a fault in guarded pages, without a signal.
#include <gtest/gtest.h>
#include <string.h>
#include <functional>
#include <regex>
#include <string>
#include "zuHeap/quillockreports.h"
#include "reportstest.h"

namespace
{

// Fixed, so that the expected texts can be literals. The reports print uMicro padded to seven
// digits: Time(3, 1) appears as 09:05:03.0000001 and Time(4, 999999) as 09:05:04.0999999.
ZUTIME Time(unsigned uSec, unsigned uMicro)
{
    ZUTIME Time = {};
    Time.Year = 2026; Time.Month = 12; Time.Day = 24; Time.Hour = 9; Time.Min = 5;
    Time.Sec = uSec; Time.Micro = uMicro;
    return Time;
}

// A malloc block of 100 bytes at 0x20000f9c in the pages 0x20000000-0x20001fff,
// its fence after the data; with fResized a realloc record, with fFreed a
// free record too.
INFONODE Block(bool fResized, bool fFreed)
{
    // Zeroed first, so enmFlags holds neither enmFallback nor enmEFBefore and an absent realloc or
    // free record is empty; tests that need a flag set it on a copy.
    INFONODE Node = {};
    Node.enmType = fFreed ? enmFreed : enmUsed;
    Node.pvBlock = (void *)0x20000000;
    Node.cbBlock = 0x2000;
    // 0x20000f9c + 100 = 0x20001000: the data ends exactly at the page boundary, so the fence page
    // 0x20001000-0x20001fff begins with the first byte past it. The classification cases rely on
    // this sum; change pvUser and cbUser together.
    Node.pvUser  = (void *)0x20000f9c;
    Node.cbUser  = 100;
    Node.enmFamily = enmFamilyMalloc;
    Node.Alloc = { "main.c", 12, 0, "malloc", Time(2, 45000) };
    if (fResized)
        Node.ReAlloc = { "main.c", 20, 0, "realloc", Time(3, 1) };
    if (fFreed)
        Node.Free = { "/src/app/main.c", 30, 0, "free", Time(4, 999999) };
    return Node;
}

// Hand-written forms of the records that Block makes, so the two must be changed together.
// BadPointer also uses them as input, since that structure holds the history as text, not as
// records.
const char szAlloc[]   = "Alloc Time 2026-12-24-09:05:02.0045000 main.c;12;malloc";
const char szReAlloc[] = "ReAlloc Time 2026-12-24-09:05:03.0000001 main.c;20;realloc";
const char szFree[]    = "Free Time 2026-12-24-09:05:04.0999999 /src/app/main.c;30;free";

// Fills the block and module fields whatever the finding, so the expected texts also prove that
// the formatter prints just those that belong to the finding: enmBadNowhere, for one, shows
// neither block nor module.
QUILLOCKBADPOINTER BadPointer(uint8_t enmFinding, bool fOtherHeap)
{
    QUILLOCKBADPOINTER Bad = {};
    Bad.enmFinding = enmFinding;
    Bad.fOtherHeap = fOtherHeap;
    Bad.pvUser = (void *)0x20000f9c;
    Bad.cbUser = 100;
    Bad.pvBlock = (void *)0x20000000;
    Bad.cbBlock = 0x2000;
    strcpy(Bad.szAlloc, szAlloc);
    // Filled for a block in use only; a freed block gets an empty string, which the expected text
    // shows as a blank line between the Alloc and the Free line.
    strcpy(Bad.szReAlloc, enmFinding == enmBadInUsed ? szReAlloc : "");
    strcpy(Bad.szFree, szFree);
    strcpy(Bad.szModule, "libapp.so");
    Bad.iObject = 1;
    Bad.uOffset = 0x1234;
    return Bad;
}

// A fault at uAccess in a snapshot of the record, classified.
QUILLOCKFAULT Fault(const INFONODE &Node, uintptr_t uAccess, ENMACCESS enmAccess, bool fMayRepair = true,
                    bool fAutofix = false)
{
    QUILLOCKFAULT F = {};
    F.Node = Node;
    F.uAccess = uAccess;
    F.enmAccess = enmAccess;
    F.pvIP = (const void *)0x08049abc;
    // Runs last, since it judges the record and the address stored above; the box needs the part
    // it finds, as in "Accessed Electric Fence."
    QuillockClassifyFault(&F, fMayRepair, fAutofix);
    return F;
}

// Takes the fault by value and changes the copy, so a classified fault can be passed straight in.
// The module gives the box its line "EIP is in app 0x0001:0x00009abc"; without it the box goes
// from the IP line straight to the blank line.
QUILLOCKFAULT WithModule(QUILLOCKFAULT F)
{
    F.fIPModule = TRUE;
    strcpy(F.szIPModule, "app");
    F.iIPObject = 1;
    F.uIPOffset = 0x9abc;
    return F;
}

// Changes just the type in a copy, so Avail keeps its pvUser and cbUser, which the box calls bogus
// but still prints. The tests pass 7 and 9 to get records with an invalid type.
INFONODE WithType(INFONODE Node, uint8_t enmType)
{
    Node.enmType = enmType;
    return Node;
}

// The common shape the formatters are brought to: write the text and its NUL within cch bytes at
// psz, return the length. The table can then run each entry with a large and with a small buffer.
typedef std::function<ZUSIZE(char *, ZUSIZE)> FORMAT;

FORMAT BadOf(uint8_t enmFinding, bool fOtherHeap, const char *pszHeapFunc, uintptr_t uPointer)
{
    // Captured by value because the lambda runs after BadOf has returned. pszHeapFunc is copied as
    // a pointer only, so its string has to outlive the FORMAT, as the literals passed here do.
    return [=](char *psz, ZUSIZE cch)
    {
        QUILLOCKBADPOINTER Bad = BadPointer(enmFinding, fOtherHeap);
        return QuillockFormatBadPointer(psz, cch, &Bad, pszHeapFunc, (const void *)uPointer);
    };
}

FORMAT EventOf(const QUILLOCKFAULT &F)
{
    // F is a reference, but capture by value copies the fault itself, so a temporary such as
    // Fault(...) may be gone by the time the formatter runs.
    return [=](char *psz, ZUSIZE cch) { return QuillockFormatFaultEvent(psz, cch, &F); };
}

FORMAT BoxOf(const QUILLOCKFAULT &F)
{
    return [=](char *psz, ZUSIZE cch) { return QuillockFormatFaultBox(psz, cch, &F); };
}

struct GOLDEN
{
    const char *pszKind;
    FORMAT      fnFormat;
    std::string strText;
};

// A std::string so that a sum starting with a char array compiles: szAlloc + strCRLF joins text,
// whereas two arrays can't be added.
const std::string strCRLF = "\r\n";

} // namespace

TEST(ReportTexts, EveryKindWordForWord)
{
    const INFONODE Used = Block(false, false), Resized = Block(true, false), Freed = Block(false, true);
    // The resized record with the fallback flag added, the one difference behind the words
    // "(fallback block)" in the text of a damaged fence.
    INFONODE Packed = Resized;
    Packed.enmFlags = enmFallback;
    INFONODE Avail = WithType(Block(false, false), enmAvail);
    // Both the family and the function name are changed because a report shows both: "allocated by
    // new[]" in its sentence and "operator new[]" in the history line.
    INFONODE NewArray = Used;
    NewArray.enmFamily = enmFamilyNewArray;
    NewArray.Alloc.pszFunction = "operator new[]";
    const std::string strNewArrayAlloc = "Alloc Time 2026-12-24-09:05:02.0045000 main.c;12;operator new[]";
    const std::string strBlock = "pvUser=0x20000f9c cbUser=0x00000064 pvBlock=0x20000000 cbBlock=0x00002000\r\n";
    const std::string strBoxBlock = "pvUser=0x20000f9c  cbUser=0x00000064\r\n"
                                    "pvBlock=0x20000000  cbBlock=0x00002000\r\n";
    const std::string strBoxHistory = "Alloc:\t Time 2026-12-24-09:05:02.0045000 main.c;12;malloc\r\n";

    // The lambdas with [&] refer to the records above, so the table must not outlive this test
    // body. Several rows sit on a limit: 65000 of 65530 mappings names both numbers, while 65531
    // of 65530 says "all the 65530"; 1 block takes the singular, 0 and 3 the plural; sizes such as
    // 0x100000000 (4294967296) need more than 32 bits.
    const GOLDEN aGolden[] =
    {
        // Bad pointers: what the pointer lies in.
        { "bad pointer in a block in use",
          BadOf(enmBadInUsed, false, "QuillockFree", 0x20000fa0),
          "QuillockFree: Bad pointer 0x20000fa0 specified. The pointer points a within block in use.\r\n"
          + strBlock + szAlloc + strCRLF + szReAlloc },
        { "bad pointer in a freed block of another heap",
          BadOf(enmBadInFreed, true, "QuillockMSize", 0x20000f9c),
          "QuillockMSize: Bad pointer 0x20000f9c specified. The pointer points a within block which was freed.\r\n"
          "Bad heap specified\r\n" + strBlock + szAlloc + strCRLF + strCRLF + szFree },
        { "bad pointer in an available region",
          BadOf(enmBadInAvail, false, "QuillockFree", 0x20000010),
          "QuillockFree: Bad pointer 0x20000010 specified. The pointer points a within block which is available.\r\n"
          "pvBlock=0x20000000 cbBlock=0x00002000" },
        { "bad pointer in a module",
          BadOf(enmBadInModule, false, "QuillockFree", 0x08051234),
          "QuillockFree: The pointer specified, 0x08051234, is not found in the heap.\r\n"
          "The address is located in module libapp.so object 1 at offset 0x00001234." },
        { "bad pointer on the stack",
          BadOf(enmBadOnStack, false, "QuillockReAlloc", 0xbffff000),
          "QuillockReAlloc: The pointer specified, 0xbffff000, is not found in the heap.\r\nStack pointer!" },
        { "bad pointer nowhere",
          BadOf(enmBadNowhere, false, "QuillockFree", 0x30000000),
          "QuillockFree: The pointer specified, 0x30000000, is not found in the heap." },
        { "bad pointer no address",
          BadOf(enmBadInvalid, false, "QuillockFree", 0x10),
          "QuillockFree: The pointer specified, 0x00000010, is not a valid address." },

        // The other reports of the debug heap.
        { "mismatched release",
          [&](char *psz, ZUSIZE cch) { return QuillockFormatMismatch(psz, cch, &NewArray, "free()", "QuillockFree"); },
          "QuillockFree: Mismatched release of pointer 0x20000f9c. The block was allocated by new[] and is released "
          "by free().\r\n" + strBlock + strNewArrayAlloc + strCRLF },
        { "damaged fence before the data",
          [&](char *psz, ZUSIZE cch) { return QuillockFormatTFViolation(psz, cch, &Resized, '-', 3); },
          "Trad.fence Violated at offset -0x00000003 (-3)! pvUser=0x20000f9c cbUser=0x00000064\r\n"
          + std::string(szAlloc) + strCRLF + szReAlloc },
        { "damaged slack of a fallback block",
          [&](char *psz, ZUSIZE cch) { return QuillockFormatTFViolation(psz, cch, &Packed, '+', 0); },
          "Trad.fence Violated at offset +0x00000000 (0)! pvUser=0x20000f9c cbUser=0x00000064 (fallback block)\r\n"
          + std::string(szAlloc) + strCRLF + szReAlloc },
        { "write after free",
          [&](char *psz, ZUSIZE cch) { return QuillockFormatWriteAfterFree(psz, cch, &Freed, -4); },
          "Freed block written after free at offset -0x00000004 (-4)! pvUser=0x20000f9c cbUser=0x00000064 "
          "(fallback block)\r\n" + std::string(szAlloc) + strCRLF + szFree },
        { "fallback placement starts",
          [](char *psz, ZUSIZE cch) { return QuillockFormatFallbackSwitch(psz, cch, TRUE, 65000, 65530, 2048); },
          "Quillock: 65000 of the 65530 memory mappings the process may have are taken: new blocks of up to 2048 "
          "bytes are packed into committed pages between pattern fences (fallback placement) until mappings "
          "free up.\r\n" },
        { "fallback placement ends",
          [](char *psz, ZUSIZE cch) { return QuillockFormatFallbackSwitch(psz, cch, FALSE, 1000, 65530, 2048); },
          "Quillock: memory mappings are free again (1000 of 65530 taken): new blocks are placed against "
          "electric fences again.\r\n" },

        // A fault in guarded pages: the log's event and the box.
        { "fault event in a block in use",
          EventOf(Fault(Used, 0x20001000, enmWrite)),
          "Attempted write access at 0x20001000 from 0x08049abc.\r\nThis is within an used block: "
          "pvBlock=0x20000000 cbBlock=0x00002000 pvUser=0x20000f9c cbUser=0x00000064" },
        { "fault event in a freed block",
          EventOf(Fault(Freed, 0x20000f9c, enmRead)),
          "Attempted read access at 0x20000f9c from 0x08049abc.\r\nThis is within a freed block: "
          "pvBlock=0x20000000 cbBlock=0x00002000 pvUser=0x20000f9c cbUser=0x00000064" },
        { "fault event in an available region",
          EventOf(Fault(Avail, 0x20000010, enmUnknown)),
          "Attempted unknown access at 0x20000010 from 0x08049abc.\r\nThis is within an available block: "
          "pvBlock=0x20000000 cbBlock=0x00002000" },
        { "fault event in a damaged record",
          EventOf(Fault(WithType(Used, 7), 0x20000010, enmRead)),
          "Invalid node type! enmType=7." },
        { "fault box: electric fence of a block in use, instruction in a module",
          BoxOf(WithModule(Fault(Resized, 0x20001000, enmWrite))),
          "Violation at 0x20001000. Attempted write access.\r\nIP=0x08049abc\r\nEIP is in app 0x0001:0x00009abc\r\n"
          "\r\nThe heap block is in use.\r\n" + strBoxBlock + strBoxHistory
          + "ReAlloc:\t Time 2026-12-24-09:05:03.0000001 main.c;20;realloc\r\nAccessed Electric Fence.\r\n" },
        { "fault box: user data of a freed block",
          BoxOf(Fault(Freed, 0x20000fa0, enmRead)),
          "Violation at 0x20000fa0. Attempted read access.\r\nIP=0x08049abc\r\n\r\nThe heap block is freed.\r\n"
          + strBoxBlock + strBoxHistory
          + "Free:\t Time 2026-12-24-09:05:04.0999999 /src/app/main.c;30;free\r\nAccessed User Data.\r\n" },
        { "fault box: traditional fence",
          BoxOf(Fault(Used, 0x20000f9b, enmRead)),
          "Violation at 0x20000f9b. Attempted read access.\r\nIP=0x08049abc\r\n\r\nThe heap block is in use.\r\n"
          + strBoxBlock + strBoxHistory + "Accessed Traditional Fence.\r\n" },
        { "fault box: available region",
          BoxOf(Fault(Avail, 0x20000010, enmRead)),
          "Violation at 0x20000010. Attempted read access.\r\nIP=0x08049abc\r\n\r\n"
          "The heap block is available (pvUser/cbUser bogus).\r\n" + strBoxBlock + "opps!" },

        // The C-library front end's notes.
        { "leaked block",
          [&](char *psz, ZUSIZE cch) { return QuillockFormatLeak(psz, cch, &Resized); },
          "Leaked block: pvUser=0x20000f9c cbUser=0x00000064 allocated by malloc()\r\n" + std::string(szAlloc)
          + strCRLF + szReAlloc + strCRLF },
        { "leaked block never resized",
          [&](char *psz, ZUSIZE cch) { return QuillockFormatLeak(psz, cch, &NewArray); },
          "Leaked block: pvUser=0x20000f9c cbUser=0x00000064 allocated by new[]\r\n" + strNewArrayAlloc + strCRLF },
        { "one leak",
          [](char *psz, ZUSIZE cch) { return QuillockFormatLeakSummary(psz, cch, 1, 100, FALSE); },
          "Quillock: 1 block of 100 bytes leaked at exit.\r\n" },
        { "leaks that set the exit status",
          [](char *psz, ZUSIZE cch) { return QuillockFormatLeakSummary(psz, cch, 3, 0x100000000ull, TRUE); },
          "Quillock: 3 blocks of 4294967296 bytes leaked at exit (exit status QUILLOCK_LEAK_EXIT_STATUS).\r\n" },
        { "exit totals of one block in one heap",
          [](char *psz, ZUSIZE cch) { return QuillockFormatExitTotals(psz, cch, 1, 100, 1, 0x10000); },
          "Quillock: at exit 1 block of 100 bytes is in use in 1 heap, which holds 65536 bytes of address space.\r\n" },
        { "exit totals past 4 GB",
          [](char *psz, ZUSIZE cch)
          { return QuillockFormatExitTotals(psz, cch, 0, 0x180000000ull, 2, 0x200000000ull); },
          "Quillock: at exit 0 blocks of 6442450944 bytes are in use in 2 heaps, which hold 8589934592 bytes of "
          "address space.\r\n" },
        { "some of the mappings",
          [](char *psz, ZUSIZE cch) { return QuillockFormatNoMappings(psz, cch, 65000, 65530, 21000); },
          "Quillock: out of memory mappings: the process has 65000 of the 65530 mappings the kernel allows "
          "(/proc/sys/vm/max_map_count) with 21000 blocks in use, and every block takes mappings of its own.  "
          "Raise the limit (sysctl vm.max_map_count=...) or keep fewer freed blocks (a smaller "
          "QUILLOCK_MAX_FREED); until then allocations fail with ENOMEM.\r\n" },
        { "all the mappings",
          [](char *psz, ZUSIZE cch) { return QuillockFormatNoMappings(psz, cch, 65531, 65530, 7); },
          "Quillock: out of memory mappings: the process has all the 65530 mappings the kernel allows "
          "(/proc/sys/vm/max_map_count) with 7 blocks in use, and every block takes mappings of its own.  "
          "Raise the limit (sysctl vm.max_map_count=...) or keep fewer freed blocks (a smaller "
          "QUILLOCK_MAX_FREED); until then allocations fail with ENOMEM.\r\n" },
        { "no room for fences",
          [](char *psz, ZUSIZE cch) { return QuillockFormatNoFenceSpace(psz, cch, 0x10000); },
          "Quillock: out of memory: every block takes an electric fence of 65536 bytes of address space "
          "(QUILLOCK_EFENCE_PAGES); a smaller fence lets more blocks fit.  Until then allocations fail "
          "with ENOMEM.\r\n" },
        { "operator new throws",
          [](char *psz, ZUSIZE cch)
          { return QuillockFormatNewFailure(psz, cch, "operator new", 0x100000000ull, TRUE); },
          "Quillock: operator new: out of memory for 4294967296 bytes; std::bad_alloc is thrown.\r\n" },
        { "operator new aborts",
          [](char *psz, ZUSIZE cch) { return QuillockFormatNewFailure(psz, cch, "operator new[]", 10, FALSE); },
          "Quillock: operator new[]: out of memory for 10 bytes and no C++ runtime is loaded to throw "
          "std::bad_alloc; the program is aborted.\r\n" },
    };
    for (const GOLDEN &Golden : aGolden)
    {
        SCOPED_TRACE(Golden.pszKind);
        char   szText[4096];
        ZUSIZE cch = Golden.fnFormat(szText, sizeof(szText));
        EXPECT_EQ(std::string(szText), Golden.strText);
        EXPECT_EQ(cch, strlen(szText));
        // Cut to a small buffer, the text stays NUL ended within it.
        memset(szText, 'x', sizeof(szText));
        // The buffer was refilled with x, so no NUL of the earlier run is left: an end mark not
        // written within the first 16 bytes would let the x's show up in the comparison. 16 bytes
        // hold 15 characters and the NUL.
        Golden.fnFormat(szText, 16);
        EXPECT_EQ(std::string(szText), Golden.strText.substr(0, 15));
    }
}

// The offer of the reports, which only a message box or a terminal's
// prompt shows (the fault's offers are held by its classification's test).
TEST(ReportTexts, OfferToBreak)
{
    EXPECT_STREQ(szQuillockExplainBreak, "Press 'NO' to hit a breakpoint. Press 'YES' to continue.");
}

// A fault's classification: the part of the block touched, and whether the
// page may be committed, with or without asking.
TEST(FaultClassification, PartAndRepairFromTheSnapshot)
{
    const INFONODE Used = Block(false, false), Freed = Block(false, true);
    INFONODE Before = Used;                        // fence before the data: user data at the page start
    // The data runs from 0x20001000 to 0x20001063 (100 bytes), the page below it is the fence, and
    // 0x20001064 is the first slack byte: with the electric fence in front, bytes past the data
    // count as traditional fence.
    Before.pvUser = (void *)0x20001000;
    Before.enmFlags = enmEFBefore;
    INFONODE Empty = Used;                         // no user data at all
    Empty.pvUser = (void *)0x20001000;
    // With no bytes of data, start and end are both 0x20001000, so the user pointer itself is
    // already the first byte of the fence and must not be taken for user data.
    Empty.cbUser = 0;
    const INFONODE Avail = WithType(Used, enmAvail), Damaged = WithType(Used, 9);

    struct CASE
    {
        const char *pszName;
        INFONODE    Node;
        uintptr_t   uAccess;
        // fMayRepair says the page may be committed at all, fAutofix that it is done without
        // asking; fFixIt is expected just where both hold and the record is of a block in use or
        // freed.
        bool        fMayRepair, fAutofix;
        uint8_t     enmPart;
        bool        fFixable, fFixIt;
        const char *pszExplanation;
    };
    // Short names keep the table readable. Inside the loop below F is the fault and hides this
    // constant.
    constexpr bool T = true, F = false;
    // Expected when a repair is possible but has to be asked for. A repair done unasked and one
    // that is ruled out both expect pszCrash instead.
    const char *pszAsk = "Press 'YES' to try fix the violation by committing the page.";
    const char *pszCrash = "Press 'OK' to crash.";
    // The edges of the parts in Used: 0x20000f9b is traditional fence, 0x20000f9c-0x20000fff data,
    // 0x20001000 and up electric fence. fFixable follows fMayRepair for blocks in use and freed,
    // and is false for an available or damaged record even where repair is allowed. One freed row
    // has fMayRepair false with fAutofix true: autofix alone repairs nothing.
    const CASE aCases[] =
    {   // record, address, may repair, autofix: part, fixable, fixed unasked, offer
        { "first byte past the data",           Used,    0x20001000, T, F, enmFaultEFence,   T, F, pszAsk },
        { "far into the fence after the data",  Used,    0x20001fff, T, F, enmFaultEFence,   T, F, pszAsk },
        { "last byte of the data",              Used,    0x20000fff, T, F, enmFaultUserData, T, F, pszAsk },
        { "byte before the data",               Used,    0x20000f9b, T, F, enmFaultTFence,   T, F, pszAsk },
        { "first byte of the block",            Used,    0x20000000, T, T, enmFaultTFence,   T, T, pszCrash },
        { "fence before the data",              Before,  0x20000fff, T, T, enmFaultEFence,   T, T, pszCrash },
        { "slack after data at the page start", Before,  0x20001064, T, F, enmFaultTFence,   T, F, pszAsk },
        { "data after a fence before it",       Before,  0x20001000, F, F, enmFaultUserData, F, F, pszCrash },
        { "empty block's first byte",           Empty,   0x20001000, T, F, enmFaultEFence,   T, F, pszAsk },
        { "freed block's data",                 Freed,   0x20000f9c, T, F, enmFaultUserData, T, F, pszAsk },
        { "records half changed: no repair",    Freed,   0x20000f9c, F, T, enmFaultUserData, F, F, pszCrash },
        { "available region",                   Avail,   0x20000010, T, T, enmFaultNoPart,   F, F, pszCrash },
        { "damaged record type",                Damaged, 0x20000010, T, T, enmFaultNoPart,   F, F, pszCrash },
    };
    for (const CASE &Case : aCases)
    {
        SCOPED_TRACE(Case.pszName);
        QUILLOCKFAULT F = {};
        // Overwrites the zero from the initialiser, so that a part the classification fails to
        // store can't pass as a result by being zero already.
        F.enmPart = 0xee;
        F.fFixable = F.fFixIt = 0xee;              // every result is set, whatever was there before
        F.Node = Case.Node;
        F.uAccess = Case.uAccess;
        QuillockClassifyFault(&F, Case.fMayRepair, Case.fAutofix);
        EXPECT_EQ(F.enmPart, Case.enmPart);
        // The double negation makes any non-zero value true for the comparison with a bool; a
        // leftover 0xee therefore counts as true and fails the rows that expect false.
        EXPECT_EQ(!!F.fFixable, Case.fFixable);
        EXPECT_EQ(!!F.fFixIt, Case.fFixIt);
        EXPECT_STREQ(QuillockFaultExplanation(&F), Case.pszExplanation);
    }
}

// Each reporter of the heap logs its text with its prefix and shows it
// under its title; the fault's asks nothing when the repair is automatic.
TEST(ReportTexts, ReportersLogAndShowEachKind)
{
    const SETTINGS Settings = { { "QUILLOCK_BREAK_ON_BAD_POINTERS_DISABLED", "" },
                                { "QUILLOCK_BREAK_ON_VIOLATED_TF_DISABLED", "" } };
    const INFONODE Used = Block(false, false), Freed = Block(false, true);
    const QUILLOCKBADPOINTER Bad = BadPointer(enmBadNowhere, false);
    // fMayRepair is false, so this fault can't be repaired and its reporter returns FALSE; Fixed
    // has both permissions and gets TRUE.
    const QUILLOCKFAULT Passed = Fault(Used, 0x20001000, enmWrite, false);
    const QUILLOCKFAULT Fixed = Fault(Used, 0x20001000, enmRead, true, true);
    // The order of the calls is the order of Expected further down. Records and faults are built
    // outside the body because the expected texts are formatted from them as well.
    const std::vector<std::string> Events = RunFresh(Settings, [&]()
    {
        QuillockReportBadPointer(&Bad, "QuillockFree", (void *)0x30000000, "texts_test.cpp", 1, "f");
        QuillockReportMismatch(&Used, "delete", "QuillockFree", "texts_test.cpp", 2, "f");
        QuillockReportTFViolation(&Used, '-', 3, "texts_test.cpp", 3, "f");
        QuillockReportWriteAfterFree(&Freed, 8, "texts_test.cpp", 4, "f");
        EXPECT_FALSE(QuillockReportFault(&Passed, "texts_test.cpp", 5, "f"));
        EXPECT_TRUE(QuillockReportFault(&Fixed, "texts_test.cpp", 6, "f"));
        // The only reporter here that logs no box event; its text goes to standard error too,
        // which the pattern given to RunFresh checks.
        QuillockReportFallbackSwitch(TRUE, 65000, 65530, 2048, "texts_test.cpp", 7, "f");
    }, ENDING::Exit0, "\r\nQuillock: 65000 of the 65530 memory mappings ");

    // The texts are those of the formatters (held word for word above); the
    // box's event names the process and thread first.
    auto Text = [](const FORMAT &fnFormat)
    {
        char szText[4096];
        std::string str(szText, fnFormat(szText, sizeof(szText)));
        // Logged events come back without the line end at their tail, so it is cut here; line
        // breaks inside the text stay. For a text of nothing but line ends find_last_not_of gives
        // npos, and npos + 1 = 0 yields an empty string.
        return str.substr(0, str.find_last_not_of("\r\n") + 1);
    };
    // For reporters whose log event and box carry the same text: first the event, with the prefix,
    // then the box, with the title in place of the prefix.
    auto Both = [](const char *pszTitle, const char *pszPrefix, const std::string &strText)
    {
        return std::vector<std::string>{ "Quillock: " + std::string(pszPrefix) + strText,
                                         "zuLogMsg: <who>: " + std::string(pszTitle) + "\r\n" + strText };
    };
    std::vector<std::string> Expected;
    for (const auto &Pair :
         { Both("Quillock - Bad Pointer!", "", Text(BadOf(enmBadNowhere, false, "QuillockFree", 0x30000000))),
           Both("Quillock - Bad Pointer!", "", Text([&](char *psz, ZUSIZE cch)
                { return QuillockFormatMismatch(psz, cch, &Used, "delete", "QuillockFree"); })),
           Both("QuillockHeapCheck - Trad.fence Violation!", "HeapCheck: ", Text([&](char *psz, ZUSIZE cch)
                { return QuillockFormatTFViolation(psz, cch, &Used, '-', 3); })),
           Both("Quillock - Write after free!", "HeapCheck: ", Text([&](char *psz, ZUSIZE cch)
                { return QuillockFormatWriteAfterFree(psz, cch, &Freed, 8); })) })
        Expected.insert(Expected.end(), Pair.begin(), Pair.end());
    // Both does not fit here, as a fault logs one text as its event and shows another in the box.
    for (const QUILLOCKFAULT *pFault : { &Passed, &Fixed })
    {
        Expected.push_back("Quillock: " + Text(EventOf(*pFault)));
        Expected.push_back("zuLogMsg: <who>: Quillock - EF Violation!\r\n" + Text(BoxOf(*pFault)));
    }
    // Last because its call came last, which makes 4 x 2 + 2 x 2 + 1 = 13 expected events.
    Expected.push_back("Quillock: " + Text([](char *psz, ZUSIZE cch)
                       { return QuillockFormatFallbackSwitch(psz, cch, TRUE, 65000, 65530, 2048); }));

    // The pib and tib values differ from run to run. [^\r]* keeps the match on the first line, so
    // the message below it can't be masked; events that start with "Quillock: " don't match and
    // stay as they are.
    static const std::regex reWho(R"(^zuLogMsg: [^\r]* pib=0x[0-9a-f]+ tib=0x[0-9a-f]+: )");
    std::vector<std::string> Masked;
    for (const std::string &strEvent : Events)
        Masked.push_back(std::regex_replace(strEvent, reWho, "zuLogMsg: <who>: "));
    // Whole lists are compared, so an extra event, a lost one or two in the wrong order fails as
    // well as a wrong text.
    EXPECT_EQ(Masked, Expected);
}
