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
