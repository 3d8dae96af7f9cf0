// The launcher: what it hands the program (the preload library in front of
// LD_PRELOAD, the settings of its options, an absolute log file name), what
// it returns (the program's status, 128 + a signal, its own failures as a
// shell gives them) and the log file it names at the end.
#include <sys/resource.h>
#include <regex>
#include "../corpus/launchrun.h"
#include "zuinternal.h"
#include "zuEnv/zuenv.h"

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
        {
            EXPECT_NE(R.strErr.find(C.pszErr), std::string::npos) << R.strErr;
        }
    }
}

TEST(Launcher, HandsTheProgramItsSettings)
{
    launchrun::Options Opts;
    Opts.vEnv = { { "LD_PRELOAD", "libinherited-preload.so" } };
    Result R = Launch({ "--fence-pages", "2", "--no-break", "--leaks", "--max-freed=1M", "--max-guarded", "512M",
                        "--check-interval", "0x10", LAUNCHER_PROBE, "env", "QUILLOCK_MAX_GUARDED",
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
    EXPECT_NE(R.strOut.find("QUILLOCK_MAX_GUARDED=512M\n"), std::string::npos) << R.strOut;
    EXPECT_NE(R.strOut.find("QUILLOCK_HEAPCHECK_INTERVAL=0x10\n"), std::string::npos) << R.strOut;
    EXPECT_NE(R.strOut.find("QUILLOCK_ALIGNMENT unset\n"), std::string::npos) << R.strOut;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(R.strOut, m, std::regex("LD_PRELOAD=(/[^:\n]*/" RIRAVIDER_PRELOAD_NAME
                                                          "):libinherited-preload.so\n")))
        << R.strOut;
    if (!m.empty())
    {
        EXPECT_EQ(access(m[1].str().c_str(), R_OK), 0) << m[1];
    }
}

// The log's name is made absolute in the launcher's directory, so that the
// program finds it after changing its own; without a name, every process
// logs to a file of its own in the log folder of that directory.
TEST(Launcher, NamesTheLogItMadeAbsolute)
{
    launchrun::ScratchDir Dir;
    launchrun::Options Opts;
    Opts.strDir = Dir.Path();
    Result R = Launch({ "--no-prompt", "--log", "mine.log", LAUNCHER_PROBE, "cd", "/" }, Opts);
    EXPECT_EQ(R.iStatus, 0) << R.strErr;
    EXPECT_NE(R.strErr.find("riravider: 1 other log in " + Dir.Path() + " got no report\n"), std::string::npos)
        << R.strErr;
    EXPECT_EQ(access((Dir.Path() + "/mine.log").c_str(), R_OK), 0);

    Result RVar = Launch({ LAUNCHER_PROBE, "env", "ZULOG_LOGFILENAME" }, Opts);
    EXPECT_NE(RVar.strOut.find("ZULOG_LOGFILENAME=" + Dir.Path() + "/riravider-logs/Zubase-%p.log\n"),
              std::string::npos) << RVar.strOut;

    // Without a log file (an unwritable place), the launcher says so.
    Result RNone = Launch({ "--no-prompt", "--log", "/nonexistent-directory/x.log", LAUNCHER_PROBE, "exit", "0" });
    EXPECT_EQ(RNone.iStatus, 0) << RNone.strErr;
    EXPECT_NE(RNone.strErr.find("riravider: no log file was written"), std::string::npos) << RNone.strErr;
}

// The heap's notes of its placement (packed past the budget of guarded
// memory, and back) are shown, and name no log.
TEST(Launcher, NotesOfThePlacementAreNoReport)
{
    launchrun::ScratchDir Dir;
    launchrun::Options Opts;
    Opts.strDir = Dir.Path();
    Result R = Launch({ "--no-prompt", "--max-guarded", "256K", LAUNCHER_PROBE, "hold", "200" }, Opts);
    EXPECT_EQ(R.iStatus, 0) << R.strErr;
    EXPECT_NE(R.strErr.find("QUILLOCK_MAX_GUARDED"), std::string::npos) << R.strErr;
    EXPECT_EQ(R.strErr.find("riravider: log:"), std::string::npos) << R.strErr;
    EXPECT_NE(R.strErr.find(" got no report\n"), std::string::npos) << R.strErr;
}

// A program that runs a buggy program and then two clean ones, as a shell
// does: the report survives in a log of its own, the only one named.
TEST(Launcher, NamesOnlyTheLogsThatGotAReport)
{
    launchrun::ScratchDir Dir;
    launchrun::Options Opts;
    Opts.strDir = Dir.Path();
    Result R = Launch({ "--no-prompt", LAUNCHER_PROBE, "seq", USE_AFTER_FREE, "read", "--", LAUNCHER_PROBE, "exit", "0",
                        "--", LAUNCHER_PROBE, "exit", "0" }, Opts);
    EXPECT_EQ(R.iStatus, 0) << R.strErr;
    std::string strFolder = Dir.Path() + "/riravider-logs";
    std::smatch m;
    std::regex rxNamed("riravider: log: (.*)\n");
    ASSERT_TRUE(std::regex_search(R.strErr, m, rxNamed)) << R.strErr;
    EXPECT_EQ(m[1].str().rfind(strFolder + "/Zubase-", 0), 0u) << m[1];
    EXPECT_TRUE(launchrun::HasReport(launchrun::ReadFile(m[1]))) << m[1];
    std::string strAfter = m.suffix();
    EXPECT_FALSE(std::regex_search(strAfter, rxNamed)) << R.strErr;
    ASSERT_TRUE(std::regex_search(R.strErr, m, std::regex("riravider: (\\d+) other logs in " + strFolder + " got no report")))
        << R.strErr;
    EXPECT_GE(std::stoi(m[1]), 2);
}

// A name without %p collects the reports of every run; the launcher names
// it only for a run that added one.
TEST(Launcher, AFixedNameCollectsTheReportsOfEveryRun)
{
    launchrun::ScratchDir Dir;
    launchrun::Options Opts;
    Opts.strDir = Dir.Path();
    std::string strLog = Dir.Path() + "/fixed.log";
    for (int i = 0; i < 2; i++)
    {
        Result R = Launch({ "--no-prompt", "--log", "fixed.log", USE_AFTER_FREE, "read" }, Opts);
        EXPECT_NE(R.strErr.find("riravider: log: " + strLog + "\n"), std::string::npos) << R.strErr;
    }
    std::string strTwo = launchrun::ReadFile(strLog);
    std::regex rxReport("EF Violation");
    EXPECT_EQ(std::distance(std::sregex_iterator(strTwo.begin(), strTwo.end(), rxReport), std::sregex_iterator()), 2)
        << strTwo;
    Result RClean = Launch({ "--no-prompt", "--log", "fixed.log", LAUNCHER_PROBE, "exit", "0" }, Opts);
    EXPECT_EQ(RClean.strErr, "riravider: 1 other log in " + Dir.Path() + " got no report\n");
    EXPECT_EQ(launchrun::ReadFile(strLog), strTwo);
}

// On a full disk (here: a file size limit of 0) the log stays empty: the
// launcher says it could not be written instead of naming it.
TEST(Launcher, SaysWhenTheLogCouldNotBeWritten)
{
    launchrun::ScratchDir Dir;
    int afdErr[2];
    ASSERT_EQ(pipe(afdErr), 0);
    pid_t pid = fork();
    if (pid == 0)
    {
        for (const ZUSETTING &Setting : aZuSettings)
            unsetenv(Setting.pszName);
        unsetenv("LD_PRELOAD");
        struct rlimit rl = { 0, 0 };
        signal(SIGXFSZ, SIG_IGN);
        int fdNull = open("/dev/null", O_RDWR);
        if (fdNull < 0 || chdir(Dir.Path().c_str()) || setrlimit(RLIMIT_FSIZE, &rl))
            _exit(125);
        dup2(fdNull, 0);
        dup2(fdNull, 1);
        dup2(afdErr[1], 2);
        execl(RIRAVIDER_LAUNCHER, RIRAVIDER_LAUNCHER, "--no-prompt", USE_AFTER_FREE, "read", (char *)nullptr);
        _exit(127);
    }
    close(afdErr[1]);
    std::string strErr;
    char ach[4096];
    for (ssize_t cb; (cb = read(afdErr[0], ach, sizeof(ach))) > 0;)
        strErr.append(ach, (size_t)cb);
    close(afdErr[0]);
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 128 + SIGSEGV) << strErr;
    EXPECT_NE(strErr.find("EF Violation"), std::string::npos) << strErr;
    EXPECT_EQ(strErr.find("riravider: log:"), std::string::npos) << strErr;
    EXPECT_TRUE(std::regex_search(strErr, std::regex("riravider: the log " + Dir.Path()
                                                     + "/riravider-logs/Zubase-\\d+\\.log could not be written \\(it is empty")))
        << strErr;
    EXPECT_NE(strErr.find("could not be written (the file size limit is reached)"), std::string::npos) << strErr;
}

// The program finds the descriptors it would find without the debug heap:
// the log's is neither at a low number nor held while it holds no report.
TEST(Launcher, TheProgramSeesOnlyItsOwnDescriptors)
{
    Result RPlain = launchrun::Run({ LAUNCHER_PROBE, "fds" });
    Result R = Launch({ "--no-prompt", LAUNCHER_PROBE, "fds" });
    EXPECT_EQ(R.iStatus, 0) << R.strErr;
    EXPECT_EQ(R.strOut, RPlain.strOut);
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
        { { "--max-guarded", "1G", LAUNCHER_PROBE }, 2, "--max-guarded: '1G' is not a size" },
        { { "--max-guarded", "4096M", LAUNCHER_PROBE }, 2, "'4096M' is not a size" },
        { { "--fence-pages", "x", LAUNCHER_PROBE }, 2, "'x' is not a count" },
        { { "--align" }, 2, "--align needs a value" },
        { { "--no-break=1", LAUNCHER_PROBE }, 2, "--no-break takes no value" },
        { { "--log", "", LAUNCHER_PROBE }, 2, "must not be empty" },
        { { "--leaks=lots", LAUNCHER_PROBE }, 2, "'lots' is not a size" },
        { { "--align", "3", LAUNCHER_PROBE }, 2, "--align: '3' is not a power of two from 1 to 4096" },
        { { "--align", "0", LAUNCHER_PROBE }, 2, "is not a power of two" },
        { { "--align", "8K", LAUNCHER_PROBE }, 2, "is not a power of two" },
        { { "--fence-pages", "257", LAUNCHER_PROBE }, 2, "--fence-pages: '257' is more than the largest, 256" },
        { { "--mode", "fast", LAUNCHER_PROBE }, 2, "--mode: 'fast' is none of guarded|light" },
        { { "--mode", "light|guarded", LAUNCHER_PROBE }, 2, "is none of guarded|light" },
        { { "--guard-sizes", "9-8", LAUNCHER_PROBE }, 2,
          "--guard-sizes: '9-8' is not a range of sizes LO-HI (two sizes, LO at most HI)" },
        { { "--guard-sizes", "64", LAUNCHER_PROBE }, 2, "is not a range of sizes" },
        { { "--guard-sizes", "1-8 ", LAUNCHER_PROBE }, 2, "is not a range of sizes" },
        { { "--guard-modules", "a,,b", LAUNCHER_PROBE }, 2,
          "--guard-modules: 'a,,b' is not a list of names separated by commas, none empty" },
        { { "--guard-sample", "1/8", LAUNCHER_PROBE }, 2, "'1/8' is not a size" },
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

// The guard options set their variables as given.
TEST(Launcher, SetsTheGuardSettings)
{
    Result R = Launch({ "--guard-sample", "1000", "--guard-seed", "7", "--guard-sizes", "1-4K", "--guard-modules",
                        "libfoo*,bar", "--no-guard-first", LAUNCHER_PROBE, "env", "QUILLOCK_GUARD_SAMPLE",
                        "QUILLOCK_GUARD_SEED", "QUILLOCK_GUARD_SIZES", "QUILLOCK_GUARD_MODULES",
                        "QUILLOCK_GUARD_FIRST_DISABLED" });
    EXPECT_EQ(R.iStatus, 0) << R.strErr;
    EXPECT_EQ(R.strOut, "QUILLOCK_GUARD_SAMPLE=1000\nQUILLOCK_GUARD_SEED=7\nQUILLOCK_GUARD_SIZES=1-4K\n"
                        "QUILLOCK_GUARD_MODULES=libfoo*,bar\nQUILLOCK_GUARD_FIRST_DISABLED=1\n");
}

// The launcher and the library read sizes with one parser: every text the
// launcher takes, the library reads as written (no default, no wrap, nothing
// ignored), to the value the launcher checked; every other text the launcher
// refuses.  --max-freed checks only the syntax, --align also the value.
TEST(Launcher, AgreesWithTheLibraryOnSizes)
{
    ASSERT_EQ(zuEnvInit(), 0);
    // fTail: the library ignores what follows the suffix letter, or reads the
    // 0x prefix alone as 0.
    struct { const char *pszText; bool fTail = false; } const aCases[] =
    {
        { "4096" }, { "4k" }, { "4K" }, { "2M" }, { "0x1000" }, { "0X10k" }, { "0xAbC" },
        { "010" }, { "0" }, { "1" }, { "0x10" }, { "000000000000000000000000016" },
        { "4294967295" }, { "4095M" }, { "4194303k" },
        { "4096M" }, { "4194304K" }, { "0x100000000" }, { "4294967297" }, { "99999999999" },
        { "0x", true }, { "0xk", true }, { "12K34", true }, { "1K ", true }, { "4kB", true },
        { "12Q" }, { "K" }, { "" }, { " 4096" }, { "4096 " }, { "-1" }, { "+4" }, { "0xfg" },
        { "12a" }, { "99999999999Q" },
    };
    for (const auto &C : aCases)
    {
        ASSERT_EQ(setenv("RIRAVIDER_SIZE_TEXT", C.pszText, 1), 0);
        ZUBOOL fWide = FALSE;
        ZUSIZE cb = zuEnvGetSizeValueEx("RIRAVIDER_SIZE_TEXT", 7, &fWide);
        bool fDefault = cb == 7 && zuEnvGetSizeValue("RIRAVIDER_SIZE_TEXT", 8) == 8;
        bool fAsWritten = !fDefault && !fWide && !C.fTail;
        bool fAlignment = cb && !(cb & (cb - 1)) && cb <= ZU_ALIGNMENT_MAX;

        Result R = Launch({ "--max-freed", C.pszText, "--align", C.pszText, LAUNCHER_PROBE, "env",
                            "QUILLOCK_MAX_FREED" });
        std::string strCase = std::string("'") + C.pszText + "': library " + std::to_string(cb)
                            + (fDefault ? " (default)" : fWide ? " (wrapped)" : "") + "\n" + R.strErr;
        if (!fAsWritten)
        {
            EXPECT_EQ(R.iStatus, 2) << strCase;
            EXPECT_NE(R.strErr.find("--max-freed: '" + std::string(C.pszText) + "' is not a size"),
                      std::string::npos) << strCase;
        }
        else if (!fAlignment)
        {
            EXPECT_EQ(R.iStatus, 2) << strCase;
            EXPECT_NE(R.strErr.find("--align: '" + std::string(C.pszText) + "' is not a power of two"),
                      std::string::npos) << strCase;
        }
        else
        {
            EXPECT_EQ(R.iStatus, 0) << strCase;
            EXPECT_EQ(R.strOut, "QUILLOCK_MAX_FREED=" + std::string(C.pszText) + "\n") << strCase;
        }
    }
    unsetenv("RIRAVIDER_SIZE_TEXT");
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
        {
            EXPECT_NE(R.strOut.find(std::string("  ") + Setting.pszOption), std::string::npos) << Setting.pszOption;
        }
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
