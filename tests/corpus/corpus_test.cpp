// The corpus: small programs of our own, each making one mistake with the
// heap, run under the launcher in both modes (guarded and light).  Each must
// end as expected and leave in the log the right diagnosis with the history
// of the block involved; their good twins (the same programs given "good")
// must run clean.
#include <string.h>
#include <regex>
#include <tuple>
#include "launchrun.h"

#ifndef RIRAVIDER_LAUNCHER
#error "RIRAVIDER_LAUNCHER: the launcher's path"
#endif
#ifndef CORPUS_DIR
#error "CORPUS_DIR: the folder of the corpus programs"
#endif

namespace
{

constexpr int iSIGSEGV = 128 + SIGSEGV;        // the fault passed on: the program dies of it
constexpr int iSIGTRAP = 128 + SIGTRAP;        // a report that stops: the breakpoint, no debugger

// The history lines of a block: the call that allocated or freed it, in
// the program itself ("Alloc Time 2024-03-07-09:05:02.0450000 RetEIP=0x...
// leak 0x0001:0x..." and the same with Free).
std::string Made(const char *pszWhat, const char *pszProgram)
{
    return std::string(pszWhat) + R"(:?\s+Time \d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\.\d{7} RetEIP=0x[0-9a-f]+ )"
         + pszProgram + R"( 0x[0-9a-f]{4}:0x[0-9a-f]+)";
}
std::string Alloc(const char *pszProgram) { return Made("Alloc", pszProgram); }
std::string Freed(const char *pszProgram) { return Made("Free", pszProgram); }

struct Case
{
    const char                 *pszName;
    const char                 *pszProgram;
    std::vector<std::string>    vArgs;
    std::vector<std::string>    vOptions;       // the launcher's
    int                         iStatus;
    std::vector<std::string>    vLogged;        // patterns the log must hold
    std::vector<std::string>    vShown;         // patterns the message shown on standard error must hold, and the log too
};

void PrintTo(const Case &C, std::ostream *pos) { *pos << C.pszName; }

const std::string strFaultWrite = R"(Attempted write access at 0x[0-9a-f]+ from 0x[0-9a-f]+\.)";
const std::string strFaultRead = R"(Attempted read access at 0x[0-9a-f]+ from 0x[0-9a-f]+\.)";
const std::string strInUse = "This is within an used block: pvBlock=0x[0-9a-f]+ cbBlock=0x[0-9a-f]+ pvUser=0x[0-9a-f]+ ";
const std::string strInFreed = "This is within a freed block: pvBlock=0x[0-9a-f]+ cbBlock=0x[0-9a-f]+ pvUser=0x[0-9a-f]+ ";
const std::string strMismatch =
    R"(: Mismatched release of pointer 0x[0-9a-f]+\. The block was allocated by )";
const std::string strBadPointer = R"(: Bad pointer 0x[0-9a-f]+ specified\. The pointer points a within block )";
const std::string strSlack = R"(Trad\.fence Violated at offset \+0x00000000 \(0\)! pvUser=0x[0-9a-f]+ cbUser=0x0000000d)";

// A fault's diagnosis is logged as an event, and its message with the
// block's history is shown on the standard error handle and logged whole
// (in several events, being longer than a log line).
const Case aCases[] =
{
    { "OverrunFaultsWithAlignment1", "overrun", {}, { "--align", "1" }, iSIGSEGV,
      { strFaultWrite, strInUse + "cbUser=0x0000000d" },
      { R"(The heap block is in use\.)", Alloc("overrun"), R"(Accessed Electric Fence\.)" } },
    { "OverrunRepairedWithAutofix", "overrun", {}, { "--align", "1", "--autofix" }, 0,
      { strFaultWrite, strInUse + "cbUser=0x0000000d" },
      { Alloc("overrun"), R"(Accessed Electric Fence\.)" } },
    { "OverrunIntoSlackFoundAtFree", "overrun", {}, { "--no-break" }, 0,
      { strSlack + R"([^\r\n]*\r\n)" + Alloc("overrun") }, { strSlack } },
    { "OverrunIntoSlackStopsByDefault", "overrun", {}, {}, iSIGTRAP,
      { strSlack + R"([^\r\n]*\r\n)" + Alloc("overrun") }, { strSlack } },
    { "UnderrunFaultsWithFenceBefore", "underrun", {}, { "--fence-before" }, iSIGSEGV,
      { strFaultRead, strInUse + "cbUser=0x00000018" },
      { Alloc("underrun"), R"(Accessed Electric Fence\.)" } },
    { "UseAfterFreeRead", "use-after-free", { "read" }, {}, iSIGSEGV,
      { strFaultRead, strInFreed + "cbUser=0x00000028" },
      { R"(The heap block is freed\.)", Alloc("use-after-free"), Freed("use-after-free"),
        R"(Accessed User Data\.)" } },
    { "UseAfterFreeWrite", "use-after-free", { "write" }, {}, iSIGSEGV,
      { strFaultWrite, strInFreed + "cbUser=0x00000028" },
      { R"(The heap block is freed\.)", Alloc("use-after-free"), Freed("use-after-free"),
        R"(Accessed User Data\.)" } },
    { "DoubleFreeStopsByDefault", "double-free", {}, {}, iSIGTRAP,
      { "QuillockFree" + strBadPointer + R"(which was freed\.\r\npvUser=0x[0-9a-f]+ cbUser=0x00000040 .*\r\n)"
        + Alloc("double-free") + R"(.*\r\n\r\n)" + Freed("double-free") },
      { "QuillockFree" + strBadPointer + "which was freed" } },
    { "DoubleFreeGoesOnWithNoBreak", "double-free", {}, { "--no-break" }, 0,
      { "QuillockFree" + strBadPointer + "which was freed", Alloc("double-free"), Freed("double-free") },
      { "QuillockFree" + strBadPointer + "which was freed" } },
    { "InteriorFree", "interior-free", {}, { "--no-break" }, 0,
      { "QuillockFree" + strBadPointer + R"(in use\.\r\npvUser=0x[0-9a-f]+ cbUser=0x00000064)",
        Alloc("interior-free") }, {} },
    { "InteriorFreeWhereABlockCouldBegin", "interior-free", { "aligned" }, { "--no-break" }, 0,
      { "QuillockFree" + strBadPointer + R"(in use\.\r\npvUser=0x[0-9a-f]+ cbUser=0x00000064)",
        Alloc("interior-free") }, {} },
    { "FreeOfStackAddress", "free-nonheap", { "stack" }, { "--no-break" }, 0,
      { R"(QuillockFree: The pointer specified, 0x[0-9a-f]+, is not found in the heap\.\r\nStack pointer!)" }, {} },
    { "FreeOfGlobalAddress", "free-nonheap", { "global" }, { "--no-break" }, 0,
      { R"(QuillockFree: The pointer specified, 0x[0-9a-f]+, is not found in the heap\.\r\n)"
        R"(The address is located in module free-nonheap object \d+ at offset 0x[0-9a-f]+\.)" }, {} },
    { "ReallocOfFreedBlock", "realloc-freed", {}, { "--no-break" }, 0,
      { "QuillockReAlloc" + strBadPointer + "which was freed", Alloc("realloc-freed"), Freed("realloc-freed") },
      {} },
    { "DamagedFenceFoundAtFree", "fence-damage", {}, { "--no-break" }, 0,
      { R"(Trad\.fence Violated at offset -0x00000000 \(0\)! pvUser=0x[0-9a-f]+ cbUser=0x00000020[^\r\n]*\r\n)"
        + Alloc("fence-damage") }, {} },
    { "DeepUnderrunFoundAtFree", "fence-damage", { "deep" }, { "--no-break" }, 0,
      { R"(Trad\.fence Violated at offset -0x00000000 \(0\)! pvUser=0x[0-9a-f]+ cbUser=0x00000020[^\r\n]*\r\n)"
        + Alloc("fence-damage") }, {} },
    { "LeakListedAtExit", "leak", {}, { "--leaks" }, 0,
      { R"(Leaked block: pvUser=0x[0-9a-f]+ cbUser=0x00000064 allocated by malloc\(\)\r\n)" + Alloc("leak") },
      {} },
    { "LeakSetsExitStatus", "leak", {}, { "--leaks=32", "--leak-status", "3" }, 3,
      { R"(Leaked block: pvUser=0x[0-9a-f]+ cbUser=0x00000064 allocated by malloc\(\)\r\n)" + Alloc("leak"),
        R"(0x00000010   - 4c 4c 4c 4c 4c 4c 4c 4c  - 4c 4c 4c 4c 4c 4c 4c 4c  LLLLLLLLLLLLLLLL)",
        R"(1 block of 100 bytes leaked at exit)" }, {} },
    { "FreeOfNewArrayBlock", "mismatch", { "free-new-array" }, { "--no-break" }, 0,
      { "QuillockFree" + strMismatch + R"(new\[\] and is released by free\(\)\.\r\npvUser=0x[0-9a-f]+ cbUser=0x00000018)",
        Alloc("mismatch") + R"(;\d+;operator new\[\])" }, {} },
    { "DeleteOfMallocBlock", "mismatch", { "delete-malloc" }, { "--no-break" }, 0,
      { strMismatch + R"(malloc\(\) and is released by delete\.\r\npvUser=0x[0-9a-f]+ cbUser=0x00000018)",
        Alloc("mismatch") + R"(;\d+;malloc)" }, {} },
};

// How a case ends in light mode where it differs: a write that faults in
// guarded mode is found later, at free or at exit; a read of a packed block
// is not found at all (pszNotFound says why, and the case is skipped).
// Every other case ends in light mode as it does guarded.
struct LightCase
{
    const char                 *pszName;        // the case of aCases
    const char                 *pszNotFound;    // or NULL
    std::vector<std::string>    vOptions;       // the launcher's, instead of the case's
    int                         iStatus;
    std::vector<std::string>    vLogged;
    std::vector<std::string>    vShown;
};

const std::string strWriteAfterFree =
    R"(Freed block written after free at offset \+0x00000003 \(3\)! pvUser=0x[0-9a-f]+ cbUser=0x00000028)";

const LightCase aLightCases[] =
{
    { "OverrunFaultsWithAlignment1", nullptr, { "--align", "1" }, iSIGTRAP,
      { strSlack + R"([^\r\n]*\r\n)" + Alloc("overrun") }, { strSlack } },
    { "OverrunRepairedWithAutofix", nullptr, { "--align", "1", "--no-break" }, 0,
      { strSlack + R"([^\r\n]*\r\n)" + Alloc("overrun") }, { strSlack } },
    { "UnderrunFaultsWithFenceBefore", "a read below a packed block", {}, 0, {}, {} },
    { "UseAfterFreeRead", "a read of a freed packed block", {}, 0, {}, {} },
    { "UseAfterFreeWrite", nullptr, { "--no-break" }, 0,
      { strWriteAfterFree + R"([^\r\n]*\r\n)" + Alloc("use-after-free") + R"(.*\r\n)" + Freed("use-after-free") },
      { strWriteAfterFree } },
};

const char *const apszModes[] = { "guarded", "light" };

std::string ProgramPath(const char *pszProgram)
{
    return std::string(CORPUS_DIR) + "/" + pszProgram;
}

// Runs a corpus program under the launcher; the text tells what ran and
// what it left, for the failure messages.
launchrun::Result RunProgram(const char *pszProgram, const std::vector<std::string> &vOptions,
                             const std::vector<std::string> &vArgs, std::string *pstrTrace)
{
    std::vector<std::string> vProgram = { ProgramPath(pszProgram) };
    vProgram.insert(vProgram.end(), vArgs.begin(), vArgs.end());
    launchrun::Result R = launchrun::RunUnder(RIRAVIDER_LAUNCHER, vOptions, vProgram);
    *pstrTrace = "riravider";
    for (const std::string &s : vOptions)
        *pstrTrace += " " + s;
    *pstrTrace += std::string(" ") + pszProgram;
    for (const std::string &s : vArgs)
        *pstrTrace += " " + s;
    *pstrTrace += "\n--- stderr:\n" + R.strErr + "--- log:\n" + R.strLog;
    return R;
}

// The options of a run in the mode: light mode added to the launcher's.
// The faulty block of a corpus program is the first of its call site,
// which light mode guards unless told not to: the light runs pack it.
std::vector<std::string> InMode(const char *pszMode, std::vector<std::string> vOptions)
{
    vOptions.insert(vOptions.begin(), { "--mode", pszMode });
    if (!strcmp(pszMode, "light"))
        vOptions.insert(vOptions.begin() + 2, "--no-guard-first");
    return vOptions;
}

class Corpus : public ::testing::TestWithParam<std::tuple<Case, const char *>> {};

TEST_P(Corpus, DiagnosedWithHistory)
{
    Case C = std::get<0>(GetParam());
    const char *pszMode = std::get<1>(GetParam());
    if (!strcmp(pszMode, "light"))
        for (const LightCase &L : aLightCases)
            if (!strcmp(L.pszName, C.pszName))
            {
                if (L.pszNotFound)
                    GTEST_SKIP() << "light mode does not find " << L.pszNotFound;
                C.vOptions = L.vOptions;
                C.iStatus  = L.iStatus;
                C.vLogged  = L.vLogged;
                C.vShown   = L.vShown;
            }
    std::string strTrace;
    launchrun::Result R = RunProgram(C.pszProgram, InMode(pszMode, C.vOptions), C.vArgs, &strTrace);
    SCOPED_TRACE(strTrace);
    EXPECT_EQ(R.iStatus, C.iStatus);
    for (const std::string &strPattern : C.vLogged)
        EXPECT_TRUE(std::regex_search(R.strLog, std::regex(strPattern))) << "not in the log: " << strPattern;
    for (const std::string &strPattern : C.vShown)
    {
        EXPECT_TRUE(std::regex_search(R.strErr, std::regex(strPattern))) << "not shown: " << strPattern;
        EXPECT_TRUE(std::regex_search(R.strLog, std::regex(strPattern))) << "shown, not logged: " << strPattern;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Corpus,
                         ::testing::Combine(::testing::ValuesIn(aCases), ::testing::ValuesIn(apszModes)),
                         [](const ::testing::TestParamInfo<std::tuple<Case, const char *>> &Info)
                         { return std::string(std::get<0>(Info.param).pszName) + "_" + std::get<1>(Info.param); });

// ---- The good twins -----------------------------------------------------------

struct Twin
{
    const char                 *pszProgram;
    std::vector<std::string>    vArgs;
    std::vector<std::string>    vOptions;
};

// Each twin under the settings that catch its sibling's mistake.
const Twin aTwins[] =
{
    { "overrun", { "good" }, { "--align", "1" } },
    { "overrun", { "good" }, {} },
    { "underrun", { "good" }, { "--fence-before" } },
    { "use-after-free", { "good" }, {} },
    { "double-free", { "good" }, {} },
    { "interior-free", { "good" }, {} },
    { "free-nonheap", { "good" }, {} },
    { "realloc-freed", { "good" }, {} },
    { "fence-damage", { "good" }, { "--check-interval", "1" } },
    { "leak", { "good" }, { "--leaks", "--leak-status", "3" } },
    { "mismatch", { "good" }, {} },
    { "leak-groups", { "good" }, { "--leaks", "--leak-status", "3" } },
    { "uaf-helpers", { "good" }, {} },
    { "containers", {}, { "--check-interval", "1000" } },
};

void PrintTo(const Twin &T, std::ostream *pos)
{
    *pos << T.pszProgram;
    for (const std::string &s : T.vArgs)
        *pos << " " << s;
}

class GoodTwins : public ::testing::TestWithParam<std::tuple<Twin, const char *>> {};

TEST_P(GoodTwins, RunClean)
{
    const Twin &T = std::get<0>(GetParam());
    std::string strTrace;
    launchrun::Result R = RunProgram(T.pszProgram, InMode(std::get<1>(GetParam()), T.vOptions), T.vArgs, &strTrace);
    SCOPED_TRACE(strTrace);
    EXPECT_EQ(R.iStatus, 0);
    EXPECT_EQ(launchrun::WithoutLauncherLines(R.strErr), "");
    EXPECT_NE(R.strLog, "") << "the program did not run on the debug heap";
    if (std::find(T.vOptions.begin(), T.vOptions.end(), "--leaks") == T.vOptions.end())
        EXPECT_FALSE(launchrun::HasReport(R.strLog));
    else
    {
        // The report at exit is there, listing no block and counting nothing bad.
        EXPECT_EQ(R.strLog.find("-+-+-+-+-+-+-+-+-+"), std::string::npos);
        EXPECT_TRUE(std::regex_search(R.strLog, std::regex(R"(Number of Violations\s+0x00000000)")));
        EXPECT_TRUE(std::regex_search(R.strLog, std::regex(R"(Number of Bad Pointers\s+0x00000000)")));
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, GoodTwins,
                         ::testing::Combine(::testing::ValuesIn(aTwins), ::testing::ValuesIn(apszModes)),
                         [](const ::testing::TestParamInfo<std::tuple<Twin, const char *>> &Info)
                         {
                             std::string str;
                             for (const char *pch = std::get<0>(Info.param).pszProgram; *pch; pch++)
                                 if (isalnum((unsigned char)*pch))
                                     str += *pch;
                             return str + "_" + std::to_string(Info.index) + "_" + std::get<1>(Info.param);
                         });

} // namespace

// A C++ program of ours built on the standard containers prints the same
// under the launcher as without it.
TEST(Containers, SameOutputAsAPlainRun)
{
    std::string strProgram = std::string(CORPUS_DIR) + "/containers";
    launchrun::Result Plain = launchrun::Run({ strProgram });
    launchrun::Result Debug = launchrun::RunUnder(RIRAVIDER_LAUNCHER, { "--check-interval", "1000" }, { strProgram });
    EXPECT_EQ(Plain.iStatus, 0);
    EXPECT_EQ(Debug.iStatus, 0) << Debug.strErr;
    EXPECT_NE(Plain.strOut, "");
    EXPECT_EQ(Debug.strOut, Plain.strOut);
}

// ---- Summaries and stacks -------------------------------------------------------

namespace
{

// The log's text with each long message whole again: the events a message
// was cut into are joined at their line ends.
std::string JoinedLog(const std::string &strLog)
{
    static const std::regex rxEvent(R"(\r\n[A-Za-z]+;\d+;[^;\r\n]*;[^;\r\n]*;\d+-[A-Za-z]+: )");
    return std::regex_replace(strLog, rxEvent, "\r\n");
}

// A frame of a stack: "#N 0x... in FUNCTION FILE:LINE (MODULE+0x...)".
std::string Frame(const std::string &strFunction, const std::string &strFile)
{
    return R"(#\d+ 0x[0-9a-f]+ in )" + strFunction + R"( \S*/)" + strFile + R"(:\d+ \(\S+\+0x[0-9a-f]+\)\r\n)";
}

// What follows a heading of the summary up to its first frame.
const std::string strTo = R"((?:#\d+ [^\r\n]*\r\n)*)";

struct SummaryCase
{
    const char                 *pszName;
    const char                 *pszProgram;
    std::vector<std::string>    vArgs;
    std::vector<std::string>    vOptions;
    std::string                 strSummary;     // the summary line, after "Summary: "
    std::vector<std::string>    vStacks;        // patterns of the stacks after it ("!...": must not be there)
};

void PrintTo(const SummaryCase &C, std::ostream *pos) { *pos << C.pszName; }

const std::string strHappened = R"(Where it happened:\r\n)";
const std::string strAllocated = R"(Where the block was allocated:\r\n)";
const std::string strFreed = R"(Where it was freed:\r\n)";

// Every report of the corpus says in a line what happened, where in or
// near the block, and in which thread, then where it happened, where the
// block was allocated and where it was freed.
const SummaryCase aSummaryCases[] =
{
    { "UseAfterFreeRead", "use-after-free", { "read" }, {},
      R"(heap-use-after-free READ: 3 bytes inside a freed 40-byte block)",
      { strHappened + Frame("main", "use-after-free.c") + strTo + strAllocated + Frame("main", "use-after-free.c")
        + strTo + strFreed + Frame("main", "use-after-free.c") } },
    { "UseAfterFreeWrite", "use-after-free", { "write" }, {},
      R"(heap-use-after-free WRITE: 3 bytes inside a freed 40-byte block)", { strFreed } },
    { "OverrunFaults", "overrun", {}, { "--align", "1" },
      R"(heap-buffer-overflow WRITE: 0 bytes past the end of a 13-byte block)",
      { strHappened + Frame("main", "overrun.c") + strTo + strAllocated + Frame("main", "overrun.c") } },
    { "OverrunIntoSlack", "overrun", {}, {},
      R"(fence damaged: found at free\(\): 1 slack byte overwritten, 0 bytes past the end of a 13-byte block)",
      { strHappened + Frame("main", "overrun.c") } },
    { "UnderrunFaults", "underrun", {}, { "--fence-before" },
      R"(heap-buffer-underflow READ: 1 byte before a 24-byte block)", { strAllocated + Frame("main", "underrun.c") } },
    { "DoubleFree", "double-free", {}, {}, R"(double free: at the start of a freed 64-byte block)",
      { strHappened + Frame("main", "double-free.c") + strTo + strAllocated + Frame("main", "double-free.c")
        + strTo + strFreed + Frame("main", "double-free.c") } },
    { "InteriorFree", "interior-free", {}, {}, R"(invalid free: 10 bytes inside a 100-byte block)",
      { strAllocated + Frame("main", "interior-free.c") } },
    { "FreeOfStackAddress", "free-nonheap", { "stack" }, {}, R"(invalid free: not a heap block but on the stack)",
      { strHappened + Frame("main", "free-nonheap.c") } },
    { "ReallocOfFreedBlock", "realloc-freed", {}, {}, R"(realloc of a freed block: at the start of a freed 50-byte block)",
      { strFreed + Frame("main", "realloc-freed.c") } },
    { "FreeOfNewArrayBlock", "mismatch", { "free-new-array" }, {},
      R"(mismatched free \(new\[\] / free\): at the start of a 24-byte block)",
      { strAllocated + Frame("main", "mismatch.cc") } },
    { "DeleteOfMallocBlock", "mismatch", { "delete-malloc" }, {},
      R"(mismatched free \(malloc / delete\): at the start of a 24-byte block)", {} },
    { "DamagedFence", "fence-damage", {}, {},
      R"(fence damaged: found at free\(\): 1 fence byte overwritten, 1 byte before a 32-byte block)", {} },
    // Built with -O1: new and delete in helpers below main, each frame named.
    { "UseAfterFreeOptimisedCxx", "uaf-helpers", {}, {},
      R"(heap-use-after-free READ: 40 bytes inside a freed 48-byte block)",
      { strHappened + Frame("main", "uaf-helpers.cc"),
        strAllocated + Frame(R"(make\(\))", "uaf-helpers.cc") + Frame(R"(setup\(\))", "uaf-helpers.cc")
        + Frame("main", "uaf-helpers.cc"),
        strFreed + Frame(R"(drop\(Node\*\))", "uaf-helpers.cc") + Frame(R"(teardown\(Node\*\))", "uaf-helpers.cc")
        + Frame("main", "uaf-helpers.cc") } },
    { "DoubleDeleteOptimisedCxx", "uaf-helpers", { "double" }, {},
      R"(double free: at the start of a freed 48-byte block)",
      { strHappened + Frame(R"(drop\(Node\*\))", "uaf-helpers.cc") + Frame(R"(teardown\(Node\*\))", "uaf-helpers.cc")
        + Frame("main", "uaf-helpers.cc"),
        strAllocated + Frame(R"(make\(\))", "uaf-helpers.cc") + Frame(R"(setup\(\))", "uaf-helpers.cc") } },
    // Without stacks the summary stands alone: the report's call sites are its history.
    { "DoubleFreeWithoutStacks", "double-free", {}, { "--stack-depth", "0" },
      R"(double free: at the start of a freed 64-byte block)", { "!Where" } },
};

class Summary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, SaysWhatWhereAndWhoseStacks)
{
    const SummaryCase &C = GetParam();
    std::vector<std::string> vOptions = { "--no-break" };
    vOptions.insert(vOptions.end(), C.vOptions.begin(), C.vOptions.end());
    std::string strTrace;
    launchrun::Result R = RunProgram(C.pszProgram, vOptions, C.vArgs, &strTrace);
    SCOPED_TRACE(strTrace);
    const std::string strLine = "Summary: " + C.strSummary + R"(, in thread \d+\.\r\n)";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(R.strErr, m, std::regex(strLine))) << "not shown: " << strLine;
    EXPECT_TRUE(std::regex_search(JoinedLog(R.strLog), std::regex(strLine))) << "not logged: " << strLine;
    // The summary comes after the report's own text.
    EXPECT_NE(R.strErr.rfind("Quillock", m.position(0)), std::string::npos);
    const std::string strAfter = m.suffix();
    for (const std::string &strPattern : C.vStacks)
    {
        if (strPattern[0] == '!')
            EXPECT_FALSE(std::regex_search(strAfter, std::regex(strPattern.substr(1)))) << "there: " << strPattern;
        else
            EXPECT_TRUE(std::regex_search(strAfter, std::regex(strPattern))) << "no stack: " << strPattern;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Summary, ::testing::ValuesIn(aSummaryCases),
                         [](const ::testing::TestParamInfo<SummaryCase> &Info) { return Info.param.pszName; });

// ---- Leaks grouped by allocation stack -----------------------------------------------

// The number of times the pattern matches in the text.
size_t Matches(const std::string &str, const std::string &strPattern)
{
    std::regex rx(strPattern);
    return (size_t)std::distance(std::sregex_iterator(str.begin(), str.end(), rx), std::sregex_iterator());
}

// Two stacks through one call site are two groups, the larger first, each
// reported once with its stack; the status is QUILLOCK_LEAK_EXIT_STATUS's.
TEST(LeakGroups, ByStackLargestFirstEachOnce)
{
    std::string strTrace;
    launchrun::Result R = RunProgram("leak-groups", { "--leaks", "--leak-status", "3" }, {}, &strTrace);
    SCOPED_TRACE(strTrace);
    EXPECT_EQ(R.iStatus, 3);
    const std::string strLog = JoinedLog(R.strLog);
    const std::string strBig = R"(Summary: leak: 77 bytes in 1 block allocated from:\r\n)" + Frame("keep", "leak-groups.c")
                             + Frame("big", "leak-groups.c") + Frame("main", "leak-groups.c");
    const std::string strSmall = R"(Summary: leak: 30 bytes in 3 blocks allocated from:\r\n)"
                               + Frame("keep", "leak-groups.c") + Frame("small", "leak-groups.c")
                               + Frame("main", "leak-groups.c");
    std::smatch mBig, mSmall;
    ASSERT_TRUE(std::regex_search(strLog, mBig, std::regex(strBig))) << strBig;
    ASSERT_TRUE(std::regex_search(strLog, mSmall, std::regex(strSmall))) << strSmall;
    EXPECT_LT(mBig.position(0), mSmall.position(0));
    EXPECT_EQ(Matches(strLog, "Summary: leak: "), 2u);
    EXPECT_EQ(Matches(strLog, "Leaked block: "), 4u);       // each block's history, as before
    EXPECT_TRUE(std::regex_search(R.strErr, std::regex(R"(4 blocks of 107 bytes leaked at exit)")));
}

// The leak of the optimised C++ program names the helpers down to main.
TEST(LeakGroups, OptimisedCxxNamesEveryFrame)
{
    std::string strTrace;
    launchrun::Result R = RunProgram("uaf-helpers", { "--leaks" }, { "leak" }, &strTrace);
    SCOPED_TRACE(strTrace);
    EXPECT_EQ(R.iStatus, 0);
    const std::string strGroup = R"(Summary: leak: 48 bytes in 1 block allocated from:\r\n)"
                               + Frame(R"(make\(\))", "uaf-helpers.cc") + Frame(R"(setup\(\))", "uaf-helpers.cc")
                               + Frame("main", "uaf-helpers.cc");
    EXPECT_TRUE(std::regex_search(JoinedLog(R.strLog), std::regex(strGroup))) << strGroup;
}

// Without stacks the single call site groups them.
TEST(LeakGroups, ByCallSiteWithoutStacks)
{
    std::string strTrace;
    launchrun::Result R = RunProgram("leak-groups", { "--leaks", "--stack-depth", "0" }, {}, &strTrace);
    SCOPED_TRACE(strTrace);
    EXPECT_EQ(R.iStatus, 0);
    const std::string strLog = JoinedLog(R.strLog);
    EXPECT_TRUE(std::regex_search(strLog, std::regex(R"(Summary: leak: 107 bytes in 4 blocks allocated from:\r\n)"
                                                     R"(RetEIP=0x[0-9a-f]+ leak-groups 0x[0-9a-f]{4}:0x[0-9a-f]+\r\n)")));
    EXPECT_EQ(Matches(strLog, "Summary: leak: "), 1u);
}

// ---- Suppressions --------------------------------------------------------------------

struct SuppressionCase
{
    const char                 *pszName;
    const char                 *pszProgram;
    std::vector<std::string>    vArgs;
    std::vector<std::string>    vOptions;
    const char                 *pszFile;        // the suppressions file's text
    int                         iStatus;
    std::vector<std::string>    vShown;         // patterns the standard error must hold
    std::vector<std::string>    vNotShown;      // and must not
};

void PrintTo(const SuppressionCase &C, std::ostream *pos) { *pos << C.pszName; }

const std::string strSuppressedLine = R"(Quillock: (\d+) reports? and (\d+) leaks? were suppressed \(QUILLOCK_SUPPRESSIONS\)\.)";
std::string Suppressed(int cReports, int cLeaks)
{
    return "Quillock: " + std::to_string(cReports) + (cReports == 1 ? " report and " : " reports and ")
         + std::to_string(cLeaks) + (cLeaks == 1 ? " leak" : " leaks") + R"( were suppressed \(QUILLOCK_SUPPRESSIONS\)\.)";
}

const std::vector<std::string> vLeakStatus = { "--leaks", "--leak-status", "3" };

// A suppressed report is neither shown nor stops the program; suppressed
// leaks are not counted; the rest is reported as ever.
const SuppressionCase aSuppressionCases[] =
{
    { "LeakByFunction", "leak-groups", {}, vLeakStatus, "leak:sm?ll\n", 3,
      { R"(1 block of 77 bytes leaked at exit)", Suppressed(0, 3) }, {} },
    { "LeakByModule", "leak-groups", {}, vLeakStatus, "# all of the program's\nleak:leak-gr*\n", 0,
      { Suppressed(0, 4) }, { "leaked at exit" } },
    { "LeakWithoutStacksByCallSite", "leak-groups", {}, { "--leaks", "--stack-depth", "0" }, "leak:keep\n", 0,
      { Suppressed(0, 4) }, { "leaked at exit" } },
    { "ReportByFunction", "double-free", {}, {}, "  report:ma*  \n", 0,
      { Suppressed(1, 0) }, { "Bad pointer", "Summary:" } },
    { "ReportByModule", "interior-free", {}, {}, "\nreport:*/interior-free\n", 0,
      { Suppressed(1, 0) }, { "Bad pointer" } },
    { "FaultIsNotShownButStillFaults", "use-after-free", { "read" }, {}, "report:main\n", iSIGSEGV,
      {}, { "EF Violation", "Summary:" } },
    { "OtherPatternsLeaveTheReport", "double-free", {}, { "--no-break" }, "report:nothing*\nleak:main\n", 0,
      { "Summary: double free" }, { "were suppressed" } },
    { "MalformedLineIsNamedAndTheProgramRunsOn", "double-free", {}, {},
      "# suppressions\n\nleak:x\nlek:oops\nreport:\nreport:main\n", 0,
      { R"(Quillock: \S+/supp\.txt:4: "lek:oops" is no suppression \(leak:PATTERN or report:PATTERN\); the line is ignored\.)",
        R"(supp\.txt:5: "report:" is no suppression)", Suppressed(1, 0) },
      { R"(supp\.txt:[1236]:)" } },
};

class Suppressions : public ::testing::TestWithParam<SuppressionCase> {};

TEST_P(Suppressions, SilenceWhatMatches)
{
    const SuppressionCase &C = GetParam();
    launchrun::ScratchDir Dir;
    const std::string strFile = Dir.Path() + "/supp.txt";
    std::ofstream(strFile) << C.pszFile;
    std::vector<std::string> vOptions = { "--suppressions", strFile };
    vOptions.insert(vOptions.end(), C.vOptions.begin(), C.vOptions.end());
    std::string strTrace;
    launchrun::Result R = RunProgram(C.pszProgram, vOptions, C.vArgs, &strTrace);
    SCOPED_TRACE(strTrace);
    EXPECT_EQ(R.iStatus, C.iStatus);
    for (const std::string &strPattern : C.vShown)
        EXPECT_TRUE(std::regex_search(R.strErr, std::regex(strPattern))) << "not shown: " << strPattern;
    for (const std::string &strPattern : C.vNotShown)
        EXPECT_FALSE(std::regex_search(R.strErr, std::regex(strPattern))) << "shown: " << strPattern;
    EXPECT_LE(Matches(R.strErr, strSuppressedLine), 1u);
}

INSTANTIATE_TEST_SUITE_P(Programs, Suppressions, ::testing::ValuesIn(aSuppressionCases),
                         [](const ::testing::TestParamInfo<SuppressionCase> &Info) { return Info.param.pszName; });

// A file that cannot be read is told, and nothing is suppressed.
TEST(Suppressions, MissingFileIsTold)
{
    std::string strTrace;
    launchrun::Result R = RunProgram("double-free", { "--no-break", "--suppressions", "/nonexistent/supp.txt" }, {},
                                     &strTrace);
    SCOPED_TRACE(strTrace);
    EXPECT_EQ(R.iStatus, 0);
    EXPECT_TRUE(std::regex_search(R.strErr, std::regex(R"(the suppressions file /nonexistent/supp\.txt cannot be read)")));
    EXPECT_TRUE(std::regex_search(R.strErr, std::regex("Summary: double free")));
}

} // namespace
