// The launcher: what it hands the program (the preload library in front of
// LD_PRELOAD, the settings of its options, an absolute log file name), what
// it returns (the program's status, 128 + a signal, its own failures as a
// shell gives them) and the log file it names at the end.
#include <regex>
#include "../corpus/launchrun.h"

#ifndef RIRAVIDER_LAUNCHER
#error "RIRAVIDER_LAUNCHER: the launcher's path"
#endif
#ifndef LAUNCHER_PROBE
#error "LAUNCHER_PROBE: the probe program's path"
#endif
#if !defined(RIRAVIDER_SYMBOLIZE) || !defined(USE_AFTER_FREE)
#error "RIRAVIDER_SYMBOLIZE, USE_AFTER_FREE: riravider-symbolize and a corpus program"
#endif
#ifndef RIRAVIDER_PRELOAD_NAME
#error "RIRAVIDER_PRELOAD_NAME: the preload library's file name"
#endif

namespace
{

using launchrun::Result;

Result Launch(const std::vector<std::string> &vArgs, launchrun::Options Opts = {})
{
    std::vector<std::string> v = { RIRAVIDER_LAUNCHER };
    v.insert(v.end(), vArgs.begin(), vArgs.end());
    return launchrun::Run(v, Opts);
}

TEST(Launcher, ReturnsTheProgramsStatusOrSignal)
{
    struct { std::vector<std::string> vArgs; int iStatus; const char *pszErr; } aCases[] =
    {
        { { LAUNCHER_PROBE, "exit", "0" }, 0, nullptr },
        { { LAUNCHER_PROBE, "exit", "7" }, 7, nullptr },
        { { LAUNCHER_PROBE, "kill", "6" }, 128 + SIGABRT, "was ended by signal 6" },
        { { LAUNCHER_PROBE, "kill", "15" }, 128 + SIGTERM, "was ended by signal 15" },
    };
    for (const auto &C : aCases)
    {
        Result R = Launch(C.vArgs);
        EXPECT_EQ(R.iStatus, C.iStatus) << C.vArgs[1] << " " << C.vArgs[2] << "\n" << R.strErr;
        if (C.pszErr)
            EXPECT_NE(R.strErr.find(C.pszErr), std::string::npos) << R.strErr;
    }
}

TEST(Launcher, HandsTheProgramItsSettings)
{
    launchrun::Options Opts;
    Opts.vEnv = { { "LD_PRELOAD", "libinherited-preload.so" } };
    Result R = Launch({ "--fence-pages", "2", "--no-break", "--leaks", "--max-freed=1M",
                        "--check-interval", "0x10", LAUNCHER_PROBE, "env",
                        "QUILLOCK_EFENCE_PAGES", "QUILLOCK_BREAK_ON_BAD_POINTERS_DISABLED",
                        "QUILLOCK_BREAK_ON_VIOLATED_TF_DISABLED", "QUILLOCK_DUMP_AT_EXIT",
                        "QUILLOCK_MAX_FREED", "QUILLOCK_HEAPCHECK_INTERVAL", "QUILLOCK_ALIGNMENT",
                        "LD_PRELOAD" }, Opts);
    EXPECT_EQ(R.iStatus, 0) << R.strErr;
    EXPECT_NE(R.strOut.find("QUILLOCK_EFENCE_PAGES=8192\n"), std::string::npos) << R.strOut;
    EXPECT_NE(R.strOut.find("QUILLOCK_BREAK_ON_BAD_POINTERS_DISABLED=1\n"), std::string::npos) << R.strOut;
    EXPECT_NE(R.strOut.find("QUILLOCK_BREAK_ON_VIOLATED_TF_DISABLED=1\n"), std::string::npos) << R.strOut;
    EXPECT_NE(R.strOut.find("QUILLOCK_DUMP_AT_EXIT=\n"), std::string::npos) << R.strOut;
    EXPECT_NE(R.strOut.find("QUILLOCK_MAX_FREED=1M\n"), std::string::npos) << R.strOut;
    EXPECT_NE(R.strOut.find("QUILLOCK_HEAPCHECK_INTERVAL=0x10\n"), std::string::npos) << R.strOut;
    EXPECT_NE(R.strOut.find("QUILLOCK_ALIGNMENT unset\n"), std::string::npos) << R.strOut;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(R.strOut, m, std::regex("LD_PRELOAD=(/[^:\n]*/" RIRAVIDER_PRELOAD_NAME
                                                          "):libinherited-preload.so\n")))
        << R.strOut;
    if (!m.empty())
        EXPECT_EQ(access(m[1].str().c_str(), R_OK), 0) << m[1];
}

// The log's name is made absolute in the launcher's directory, so that the
// program finds it after changing its own; the launcher names it at the end.
TEST(Launcher, NamesTheLogItMadeAbsolute)
{
    launchrun::ScratchDir Dir;
    launchrun::Options Opts;
    Opts.strDir = Dir.Path();
    Result R = Launch({ "--no-prompt", "--log", "mine.log", LAUNCHER_PROBE, "cd", "/" }, Opts);
    EXPECT_EQ(R.iStatus, 0) << R.strErr;
    EXPECT_NE(R.strErr.find("riravider: log: " + Dir.Path() + "/mine.log\n"), std::string::npos) << R.strErr;
    EXPECT_EQ(access((Dir.Path() + "/mine.log").c_str(), R_OK), 0);

    Result RVar = Launch({ LAUNCHER_PROBE, "env", "ZULOG_LOGFILENAME" }, Opts);
    EXPECT_NE(RVar.strOut.find("ZULOG_LOGFILENAME=" + Dir.Path() + "/Zubase.log\n"), std::string::npos)
        << RVar.strOut;

    // Without a log file (an unwritable place), the launcher says so.
    Result RNone = Launch({ "--no-prompt", "--log", "/nonexistent-directory/x.log", LAUNCHER_PROBE, "exit", "0" });
    EXPECT_EQ(RNone.iStatus, 0) << RNone.strErr;
    EXPECT_NE(RNone.strErr.find("riravider: no log file was written"), std::string::npos) << RNone.strErr;
}

TEST(Launcher, RefusesBadUse)
{
    struct { std::vector<std::string> vArgs; int iStatus; const char *pszErr; } aCases[] =
    {
        { {}, 2, "no program given" },
        { { "--no-such-option", LAUNCHER_PROBE }, 2, "unknown option --no-such-option" },
        { { LAUNCHER_PROBE "-missing" }, 127, "cannot run" },
        { { "--max-freed", "12Q", LAUNCHER_PROBE }, 2, "'12Q' is not a size" },
        { { "--max-freed", "0x100000000", LAUNCHER_PROBE }, 2, "is not a size" },
        { { "--fence-pages", "x", LAUNCHER_PROBE }, 2, "'x' is not a count" },
        { { "--align" }, 2, "--align needs a value" },
        { { "--no-break=1", LAUNCHER_PROBE }, 2, "--no-break takes no value" },
        { { "--log", "", LAUNCHER_PROBE }, 2, "must not be empty" },
        { { "--leaks=lots", LAUNCHER_PROBE }, 2, "'lots' is not a size" },
        { { "--align", "3", LAUNCHER_PROBE }, 2, "--align: '3' is not a power of two from 1 to 4096" },
        { { "--align", "0", LAUNCHER_PROBE }, 2, "is not a power of two" },
        { { "--align", "8K", LAUNCHER_PROBE }, 2, "is not a power of two" },
        { { "--fence-pages", "257", LAUNCHER_PROBE }, 2, "--fence-pages: '257' is more than the largest, 256" },
    };
    for (const auto &C : aCases)
    {
        Result R = Launch(C.vArgs);
        EXPECT_EQ(R.iStatus, C.iStatus) << R.strErr;
        EXPECT_NE(R.strErr.find(C.pszErr), std::string::npos) << R.strErr;
    }
}

// The bounds of the checked settings are values like any other.
TEST(Launcher, TakesTheLargestAlignmentAndFence)
{
    Result R = Launch({ "--align", "4K", "--fence-pages", "256", LAUNCHER_PROBE, "env", "QUILLOCK_ALIGNMENT",
                        "QUILLOCK_EFENCE_PAGES" });
    EXPECT_EQ(R.iStatus, 0) << R.strErr;
    EXPECT_EQ(R.strOut, "QUILLOCK_ALIGNMENT=4K\nQUILLOCK_EFENCE_PAGES=1048576\n");
}

// A program of the other word size cannot take the preload library: the
// launcher says so instead of letting it run without the debug heap.
TEST(Launcher, RefusesAProgramOfTheOtherWordSize)
{
    if (sizeof(void *) == 8)
        GTEST_SKIP() << "no 32-bit program to try in the x86-64 build";
    Result R = Launch({ "/bin/sh", "-c", "exit 0" });
    EXPECT_EQ(R.iStatus, 126);
    EXPECT_NE(R.strErr.find("is a 64-bit program"), std::string::npos) << R.strErr;
}

TEST(Launcher, HelpNamesEveryOptionAndVariable)
{
    Result R = Launch({ "--help" });
    EXPECT_EQ(R.iStatus, 0);
    EXPECT_EQ(R.strOut.rfind("Usage: riravider [options] [--] program [arguments...]", 0), 0u) << R.strOut;
    for (const ZUSETTING &Setting : aZuSettings)
    {
        EXPECT_NE(R.strOut.find(std::string("  ") + Setting.pszName + "  ("), std::string::npos) << Setting.pszName;
        if (Setting.pszOption)
            EXPECT_NE(R.strOut.find(std::string("  ") + Setting.pszOption), std::string::npos) << Setting.pszOption;
    }
}

// riravider-symbolize adds the function and source line to the call sites of
// a report: the faulting instruction, the allocation and the free.
TEST(Symbolize, NamesTheFunctionAndLineOfEachCallSite)
{
    Result R = launchrun::RunUnder(RIRAVIDER_LAUNCHER, {}, { USE_AFTER_FREE, "read" });
    EXPECT_EQ(R.iStatus, 128 + SIGSEGV) << R.strErr;
    launchrun::ScratchDir Dir;
    std::string strReport = Dir.Path() + "/report.txt";
    std::ofstream(strReport) << R.strErr;
    launchrun::Options Opts;
    Opts.strStdin = strReport;
    Result S = launchrun::Run({ RIRAVIDER_SYMBOLIZE, USE_AFTER_FREE }, Opts);
    EXPECT_EQ(S.iStatus, 0) << S.strErr;
    for (const char *pszPattern : { R"(EIP is in use-after-free 0x0*\d+:0x[0-9a-f]+ \[main at use-after-free\.c:\d+\])",
                                    R"(Alloc:[^\n]*;malloc \[main at use-after-free\.c:\d+\])",
                                    R"(Free:[^\n]*;free \[main at use-after-free\.c:\d+\])" })
        EXPECT_TRUE(std::regex_search(S.strOut, std::regex(pszPattern))) << pszPattern << "\n" << S.strOut;
}

} // namespace
