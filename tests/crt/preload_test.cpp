// Programs run under the preload library: threads, forks under load and
// with other libraries' fork handlers, the C++ standard containers, a
// program linked with it, the report at exit with its leak status, and the
// kernel's mapping limit.
#include "crttest.h"
#include <regex>
#include <stdio.h>
#include <algorithm>
#include <filesystem>
#include <fstream>

namespace
{

const std::string strHex = "0x[0-9a-f]+";

bool Contains(const std::string &strText, const std::string &strRegex)
{
    return testing::internal::RE::PartialMatch(strText, strRegex);
}

} // namespace

TEST(Preload, EightThreadsFreeEachOthersBlocks)
{
    RUN Run = RunProgram("crt-stress", {}, QuietSettings());
    EXPECT_EQ(Run.iExit, 0) << Run.strErr;
    EXPECT_EQ(Run.strOut, "stress: 0 errors\n");
    EXPECT_EQ(Run.strErr, "");
}

TEST(Preload, ForkUnderLoad)
{
    RUN Run = RunProgram("crt-fork", {}, QuietSettings());
    EXPECT_EQ(Run.iExit, 0) << Run.strErr;
    EXPECT_EQ(Run.strOut, "fork: 0 of 40 children failed\n");
    EXPECT_EQ(Run.strErr, "");
}

// Threads that log and show messages outside any heap's lock leave the
// log facility's locks and line slots usable in each child, which reports
// itself (one log line each from the file "forked-child").
TEST(Preload, ForkWhileThreadsLog)
{
    RUN Run = RunProgram("crt-fork", { "log" }, QuietSettings());
    EXPECT_EQ(Run.iExit, 0) << Run.strErr;
    EXPECT_EQ(Run.strOut, "fork: 0 of 40 children failed\n");
    EXPECT_EQ(Run.strErr, "");
    EXPECT_EQ(CountOf(Run.strLog, "forked-child("), 40u);
}

// Fork handlers of other libraries allocate in every phase: those of a
// library started before the front end run while its handlers hold the
// locks (prepare) or still hold them (parent, child), those registered
// after it around them; every fork goes through and every child runs.
TEST(Preload, ForkHandlersOfOtherLibrariesAllocate)
{
    RUN Run = RunProgram("crt-fork", { "handlers" }, QuietSettings(), true, 60);
    EXPECT_EQ(Run.iSignal, 0) << "hung";
    EXPECT_EQ(Run.iExit, 0) << Run.strErr;
    EXPECT_EQ(Run.strOut, "fork: 0 of 40 children failed; library handlers 40 40, own handlers 40 40\n");
    EXPECT_EQ(Run.strErr, "");
}

// The same output as without the debug heap, and nothing reported.
TEST(Preload, StandardContainers)
{
    RUN Plain = RunProgram("crt-containers", {}, {}, false);
    RUN Run = RunProgram("crt-containers", {}, QuietSettings());
    EXPECT_EQ(Run.iExit, 0) << Run.strErr;
    EXPECT_EQ(Run.strOut, Plain.strOut);
    EXPECT_TRUE(Contains(Run.strOut, "^containers: [0-9]+\n$")) << Run.strOut;
    EXPECT_EQ(Run.strErr, "");
}

// Past a small budget of guarded memory the front end packs small blocks:
// the output is the same, and the switch is told once (its end at most once).
TEST(Preload, GuardedMemoryBudget)
{
    RUN Plain = RunProgram("crt-containers", {}, {}, false);
    RUN Run = RunProgram("crt-containers", {}, QuietSettings({ { "QUILLOCK_MAX_GUARDED", "64K" } }));
    EXPECT_EQ(Run.iExit, 0) << Run.strErr;
    EXPECT_EQ(Run.strOut, Plain.strOut);
    EXPECT_EQ(CountOf(Run.strErr, "of the 64 KB they may (QUILLOCK_MAX_GUARDED)"), 1u) << Run.strErr;
    EXPECT_LE(CountOf(Run.strErr, "\n"), 2u) << Run.strErr;
}

// At exit the statistics and the blocks in use go to the log; a block the
// program lost is named there and on the standard error handle, with its
// call site in the program, and changes the exit status.  Blocks the C
// library still holds (its stream buffers) and blocks a global reaches are
// no leaks, in whichever thread's heap they are.
TEST(Preload, LeakReportAndStatus)
{
    SETTINGS Settings = QuietSettings({ { "QUILLOCK_DUMP_AT_EXIT", "" }, { "QUILLOCK_LEAK_EXIT_STATUS", "3" } });
    RUN Run = RunProgram("crt-modes", { "leak" }, Settings);
    EXPECT_EQ(Run.iExit, 3) << Run.strErr;
    EXPECT_EQ(Run.strOut, "leak: done\n");
    EXPECT_EQ(Run.strErr, "Quillock: 1 block of 100 bytes leaked at exit (exit status QUILLOCK_LEAK_EXIT_STATUS).\r\n");
    EXPECT_TRUE(Contains(Run.strLog, "Summary \\(Quillock")) << Run.strLog;
    EXPECT_EQ(CountOf(Run.strLog, "Leaked block:"), 1u) << Run.strLog;
    EXPECT_TRUE(Contains(Run.strLog, "Leaked block: pvUser=" + strHex + " cbUser=0x00000064 allocated by malloc\\(\\)"
                                     "[^\n]*\n[^\n]*Alloc Time [^ ]+ RetEIP=" + strHex + " crt-modes 0x000[0-9]:" + strHex +
                                     ";4294967295;malloc"))
        << Run.strLog;

    RUN Clean = RunProgram("crt-modes", { "no-leak" }, Settings);
    EXPECT_EQ(Clean.iExit, 0) << Clean.strErr;
    EXPECT_EQ(Clean.strOut, "no-leak: done\n");
    EXPECT_EQ(Clean.strErr, "");
    EXPECT_TRUE(Contains(Clean.strLog, "Summary \\(Quillock"));
    EXPECT_EQ(CountOf(Clean.strLog, "Leaked block:"), 0u) << Clean.strLog;

    RUN Unasked = RunProgram("crt-modes", { "leak" }, QuietSettings());
    EXPECT_EQ(Unasked.iExit, 0);
    EXPECT_EQ(Unasked.strErr, "");
    EXPECT_EQ(CountOf(Unasked.strLog, "Summary (Quillock"), 0u);
}

// operator new's call site is the program's, and the family is named.
TEST(Preload, LeakOfNewArrayNamesTheProgram)
{
    RUN Run = RunProgram("crt-containers", { "leak" }, QuietSettings({ { "QUILLOCK_LEAK_EXIT_STATUS", "9" } }));
    EXPECT_EQ(Run.iExit, 9) << Run.strErr;
    EXPECT_TRUE(Contains(Run.strLog, "Leaked block: pvUser=" + strHex + " cbUser=0x00000064 allocated by new\\[\\]"
                                     "[^\n]*\n[^\n]*RetEIP=" + strHex + " crt-containers 0x000[0-9]:" + strHex +
                                     ";4294967295;operator new\\[\\]"))
        << Run.strLog;
}

// A block that the C++ runtime allocates for the program names the
// program's call site past the runtime, each site its own, also when its
// text was made before.
TEST(Preload, LeakInsideTheCppRuntimeNamesEachCallSite)
{
    RUN Run = RunProgram("crt-containers", { "leak-reserved" }, QuietSettings({ { "QUILLOCK_LEAK_EXIT_STATUS", "9" } }));
    std::vector<std::string> vstrSites;                 // per size, both blocks' return address
    for (const char *pszSize : { "0x0000012d", "0x000001f5" })
    {
        const std::regex Site("Leaked block: pvUser=0x[0-9a-f]+ cbUser=" + std::string(pszSize)
                              + "[^\n]*\n[^\n]*Alloc Time [^ ]+ (RetEIP=0x[0-9a-f]+) crt-containers 0x000[0-9]:");
        std::vector<std::string> vstrFound;
        for (auto it = std::sregex_iterator(Run.strLog.begin(), Run.strLog.end(), Site); it != std::sregex_iterator();
             ++it)
            vstrFound.push_back((*it)[1]);
        ASSERT_EQ(vstrFound.size(), 2u) << pszSize << "\n" << Run.strLog;
        EXPECT_EQ(vstrFound[0], vstrFound[1]) << Run.strLog;
        vstrSites.push_back(vstrFound[0]);
    }
    EXPECT_NE(vstrSites[0], vstrSites[1]) << Run.strLog;
}

// A report from the aligned operator delete, whose function text has a
// space before its "(", is logged and, without breaks, the program goes on.
TEST(Preload, AlignedDeleteReportsAndGoesOn)
{
    RUN Run = RunProgram("crt-containers", { "double-delete-aligned" }, QuietSettings());
    EXPECT_EQ(Run.iSignal, 0) << Run.strErr;
    EXPECT_EQ(Run.iExit, 0) << Run.strErr;
    EXPECT_EQ(Run.strOut, "double-delete-aligned: went on\n");
    EXPECT_EQ(CountOf(Run.strErr, "QuillockFree: Bad pointer"), 1u) << Run.strErr;
    EXPECT_TRUE(Contains(Run.strLog, ";operator delete \\(aligned\\)\\(\\);11-Quillock: QuillockFree: Bad pointer"))
        << Run.strLog;
}

// Linked instead of preloaded, the program is on the debug heap as well.
TEST(Preload, LinkedProgram)
{
    RUN Run = RunProgram("crt-linked", { "leak" }, QuietSettings({ { "QUILLOCK_LEAK_EXIT_STATUS", "5" } }), false);
    EXPECT_EQ(Run.iExit, 5) << Run.strErr;
    EXPECT_EQ(Run.strOut, "leak: done\n");
}

// At the kernel's limit of memory mappings allocation fails with ENOMEM,
// which is explained once, and works again once blocks are freed.  Page
// protection (not guard regions) makes every block cost mappings, and
// without the fallback placement nothing postpones the limit.
TEST(Preload, MappingLimitIsExplainedOnce)
{
    std::ifstream Limit("/proc/sys/vm/max_map_count");
    unsigned cLimit = 0;
    Limit >> cLimit;
    ASSERT_GT(cLimit, 0u);
    ASSERT_LT(cLimit, 300000u) << "the program would not reach the limit";
    RUN Run = RunProgram("crt-modes", { "maps" },
                         QuietSettings({ { "ZUBASE_NO_GUARD_REGIONS", "" }, { "QUILLOCK_FALLBACK_DISABLED", "" },
                                         { "QUILLOCK_PADUSER_DISABLED", "" },
                                         { "QUILLOCK_TFENCE_DISABLED", "" }, { "QUILLOCK_HEAPCHECK_INTERVAL", "0" } }));
    EXPECT_EQ(Run.iExit, 0) << Run.strOut << Run.strErr;
    EXPECT_TRUE(Contains(Run.strOut, "blocks, then NULL \\(errno 12\\); afterwards a block")) << Run.strOut;
    EXPECT_EQ(CountOf(Run.strErr, "out of memory mappings"), 1u) << Run.strErr;
    EXPECT_TRUE(Contains(Run.strErr, "the process has ([0-9]+ of|all) the " + std::to_string(cLimit) +
                                     " mappings the kernel allows .* with [0-9]+ blocks in use.*QUILLOCK_MAX_FREED"))
        << Run.strErr;
    unsigned cMaps = 0;
    if (sscanf(Run.strErr.c_str() + std::min(Run.strErr.find("the process has "), Run.strErr.size()),
               "the process has %u of", &cMaps) == 1)
    {
        EXPECT_LT(cMaps, cLimit) << Run.strErr;
    }
    EXPECT_EQ(CountOf(Run.strLog, "out of memory mappings"), 1u);
}

// A program path too long for a report's title is shown by its end.
TEST(Preload, LongProgramPathInTheTitle)
{
    std::string strDirs = std::string(70, 'd') + "/" + std::string(70, 'e') + "/" + std::string(70, 'f');
    std::string strDir = std::string(CRT_PROGRAM_DIR) + "/" + strDirs;
    std::filesystem::create_directories(strDir);
    std::filesystem::copy_file(std::string(CRT_PROGRAM_DIR) + "/crt-modes", strDir + "/crt-modes",
                               std::filesystem::copy_options::overwrite_existing);
    std::string strLog = strDir + "/crt-modes.log";
    RUN Run = RunProgram((strDirs + "/crt-modes").c_str(), { "double-free" },
                         QuietSettings({ { "ZULOG_LOGFILENAME", strLog } }));
    std::filesystem::remove_all(std::string(CRT_PROGRAM_DIR) + "/" + std::string(70, 'd'));
    EXPECT_EQ(Run.iExit, 0) << Run.strErr;
    EXPECT_TRUE(Contains(Run.strErr, "\\.\\.\\.[d/]*" + std::string(70, 'e') + "/f+/crt-modes pib=0x[0-9a-f]+ tib="))
        << Run.strErr;
    EXPECT_EQ(Run.strErr.find("hmod="), std::string::npos) << Run.strErr;
}
