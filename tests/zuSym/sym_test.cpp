// The frame lines of reports (src/zuSym): function names from the symbol
// tables, file and line from the external symbolizer, and the symbolizer
// as a helper process that leaves the program's descriptors, signals and
// children alone.  Each case runs in a fresh process, as the symbolizer is
// chosen once per process.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include "zutestproc.h"
#include "zuSym/zusym.h"

extern "C" const void *zusym_fixture_call_g(const void *(*pfn)(void));
extern "C" const void *zusym_fixture_call_hidden_g(const void *(*pfn)(void));
extern "C" const void *zusym_fixture_call_s(const void *(*pfn)(void));
extern "C" const void *zusym_fixture_call_hidden_s(const void *(*pfn)(void));
extern "C" const void *zusym_fixture_call_inlined_g(const void *(*pfn)(void));
extern "C" const void *zusym_fixture_call_long_g(const void *(*pfn)(void));

namespace
{

__attribute__((noinline)) const void *ReturnAddress(void)
{
    const void *pv = __builtin_return_address(0);
    __asm__ volatile("" ::: "memory");
    return pv;
}

// The number of the fixture's line that holds "// line: strMark".
unsigned FixtureLine(const std::string &strMark)
{
    std::ifstream In(ZUSYM_FIXTURE_SOURCE);
    std::string   strLine;
    for (unsigned iLine = 1; std::getline(In, strLine); iLine++)
        if (strLine.find("// line: " + strMark) != std::string::npos)
            return iLine;
    ADD_FAILURE() << "no line " << strMark;
    return 0;
}

std::string Frame(unsigned iFrame, const void *pv)
{
    char sz[8192];
    ZUSIZE cch = ZuSymFormatFrame(iFrame, pv, sz, sizeof(sz));
    EXPECT_EQ(cch, strlen(sz));
    return sz;
}

// A frame line: "#N 0xADDRESS in FUNCTION[ FILE:LINE] (MODULE)\r\n", read
// from the right, as the function may hold spaces and parentheses.
struct FRAMEFIELDS
{
    std::string strFunction, strFile, strModule;
    unsigned    uLine = 0;
};

FRAMEFIELDS Fields(const std::string &strLine)
{
    FRAMEFIELDS Fields;
    std::smatch M;
    static const std::regex reFrame("#[0-9]+ 0x[0-9a-f]+ in (.+) \\(([^()]+)\\)\r\n");
    if (!std::regex_match(strLine, M, reFrame))
    {
        ADD_FAILURE() << "not a frame line: " << strLine;
        return Fields;
    }
    Fields.strFunction = M[1];
    Fields.strModule = M[2];
    static const std::regex reWhere("(.+) (\\S+):([0-9]+)");
    std::smatch W;
    std::string strRest = Fields.strFunction;
    if (std::regex_match(strRest, W, reWhere))
    {
        Fields.strFunction = W[1];
        Fields.strFile = W[2];
        Fields.uLine = (unsigned)std::stoul(W[3]);
    }
    return Fields;
}

// What a frame of the fixture must show, with or without the symbolizer.
struct FIXTURECASE
{
    const char *pszName;
    const void *(*pfnCall)(const void *(*)(void));
    const char *pszModule;          // the module's base name
    const char *pszFunction;        // with the symbolizer ("" for "??")
    const char *pszTableFunction;   // from the symbol table alone
    const char *pszLine;            // the mark of FILE:LINE, NULL: none
};

const FIXTURECASE aFixtureCases[] = {
    { "g, exported", zusym_fixture_call_g, "libzusym-fixture-g.so", "zusym_fixture_call_g", "zusym_fixture_call_g",
      "call" },
    { "g, hidden", zusym_fixture_call_hidden_g, "libzusym-fixture-g.so",
      "zusymfixture::Hidden(void const* (*)())", "_ZN12zusymfixture6HiddenEPFPKvvE", "hidden" },
    { "stripped, exported", zusym_fixture_call_s, "libzusym-fixture-s.so", "zusym_fixture_call_s",
      "zusym_fixture_call_s", NULL },
    { "stripped, hidden", zusym_fixture_call_hidden_s, "libzusym-fixture-s.so", "", "", NULL },
};

// Checks the fixture's frames (those of aFixtureCases from iFirst on);
// fSymbolizer: with file, line and demangled names.
void ExpectFixtureFrames(bool fSymbolizer, size_t iFirst = 0)
{
    for (size_t i = iFirst; i < sizeof(aFixtureCases) / sizeof(aFixtureCases[0]); i++)
    {
        const FIXTURECASE &Case = aFixtureCases[i];
        SCOPED_TRACE(Case.pszName);
        const void *pvRet = Case.pfnCall(ReturnAddress);
        std::string strLine = Frame(3, pvRet);
        FRAMEFIELDS F = Fields(strLine);
        EXPECT_EQ(strLine.substr(0, 3), "#3 ");
        const char *pszFunction = fSymbolizer ? Case.pszFunction : Case.pszTableFunction;
        EXPECT_EQ(F.strFunction, *pszFunction ? pszFunction : "??") << strLine;
        if (Case.pszLine && fSymbolizer)
        {
            EXPECT_EQ(F.strFile.substr(F.strFile.rfind('/') + 1), "zusymfixture.cc") << strLine;
            EXPECT_EQ(F.uLine, FixtureLine(Case.pszLine)) << strLine;
        }
        else
            EXPECT_EQ(F.strFile, "") << strLine;
        // The module and the address's offset in it, as addr2line -e takes it.
        EXPECT_NE(F.strModule.find(std::string("/") + Case.pszModule + "+0x"), std::string::npos) << strLine;
        Dl_info Info;
        ASSERT_TRUE(dladdr(pvRet, &Info));
        char szOffset[32];
        snprintf(szOffset, sizeof(szOffset), "+0x%lx)", (unsigned long)((uintptr_t)pvRet - (uintptr_t)Info.dli_fbase));
        EXPECT_NE(strLine.find(szOffset), std::string::npos) << strLine;
    }
}

TEST(FrameLines, FixtureFramesWithEachSymbolizer)
{
    struct { const char *pszName; const char *pszSymbolizer; bool fLines; } aCases[] = {
        { "default", NULL, true },
        { "llvm-symbolizer", "llvm-symbolizer", true },
        { "addr2line", "/usr/bin/addr2line", true },
        { "none", "", false },
        { "missing", "/nonexistent/llvm-symbolizer", false },
        { "ends at once", "/bin/true", false },
    };
    for (const auto &Case : aCases)
    {
        SCOPED_TRACE(Case.pszName);
        SETTINGS Settings;
        if (Case.pszSymbolizer)
            Settings.push_back({ "QUILLOCK_SYMBOLIZER", Case.pszSymbolizer });
        bool fLines = Case.fLines;
        ExpectEnded(RunInFreshProcess(Settings, [fLines] {
            ExpectFixtureFrames(fLines);
            ExpectFixtureFrames(fLines);   // asked again: the same answers
        }));
    }
}

TEST(FrameLines, AddressInNoModule)
{
    ExpectEnded(RunInFreshProcess({}, [] {
        EXPECT_EQ(Frame(0, (const void *)0x1235), "#0 0x" + std::string(sizeof(void *) == 8 ? "000000001235" : "00001235")
                                                       + " in ?? (<unknown module>)\r\n");
        char szFunctions[64], szModule[64];
        EXPECT_EQ(ZuSymFrameNames((const void *)0x1235, TRUE, szFunctions, sizeof(szFunctions), szModule, sizeof(szModule)), 1u);
        EXPECT_STREQ(szFunctions, "??\n");
        EXPECT_STREQ(szModule, "");
    }));
}

// A stack: numbered from 0, the first frame as the faulting instruction,
// more frames than one request holds, and whole lines only in a short buffer.
TEST(FrameLines, StackNumberingBatchesAndShortBuffers)
{
    ExpectEnded(RunInFreshProcess({}, [] {
        const void *pvRet = zusym_fixture_call_g(ReturnAddress);
        const void *apv[40];
        for (const void *&pv : apv)
            pv = pvRet;
        apv[0] = (const void *)zusym_fixture_call_s;
        static char sz[65536];
        ZUSIZE cch = ZuSymFormatStack(apv, 40, TRUE, sz, sizeof(sz));
        std::string strStack(sz, cch);
        std::vector<std::string> aLines;
        for (size_t off = 0; off < strStack.size();)
        {
            size_t offEnd = strStack.find("\r\n", off) + 2;
            aLines.push_back(strStack.substr(off, offEnd - off));
            off = offEnd;
        }
        ASSERT_EQ(aLines.size(), 40u);
        EXPECT_EQ(Fields(aLines[0]).strFunction, "zusym_fixture_call_s");   // its first byte: not pc - 1
        for (unsigned i = 0; i < 40; i++)
        {
            EXPECT_EQ(aLines[i].substr(0, aLines[i].find(' ')), "#" + std::to_string(i));
            if (i)
            {
                EXPECT_EQ(aLines[i], std::regex_replace(aLines[1], std::regex("^#1 "), "#" + std::to_string(i) + " "));
            }
        }
        EXPECT_EQ(Fields(aLines[39]).uLine, FixtureLine("call"));
        // Room for one line and a half: the one line.
        char szShort[512];
        size_t cbShort = aLines[1].size() * 3 / 2;
        ASSERT_LT(cbShort, sizeof(szShort));
        EXPECT_EQ(ZuSymFormatStack(apv + 1, 3, FALSE, szShort, (ZUSIZE)cbShort), aLines[1].size());
        EXPECT_EQ(std::string(szShort), "#0" + aLines[1].substr(2));
        EXPECT_EQ(ZuSymFormatStack(apv, 3, FALSE, szShort, 0), 0u);
    }));
}

// A symbolizer that never answers is given up after the time limit, and
// then not waited for again; the fixture still gets the symbol table's names.
TEST(FrameLines, HangingSymbolizerIsGivenUp)
{
    std::string strScript = testing::TempDir() + "zusym-hang-llvm-symbolizer";
    {
        std::ofstream Out(strScript);
        Out << "#!/bin/sh\nexec sleep 60\n";
    }
    chmod(strScript.c_str(), 0755);
    ExpectEnded(RunInFreshProcess({ { "QUILLOCK_SYMBOLIZER", strScript } }, [] {
        auto fnSeconds = [] {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            return ts.tv_sec + ts.tv_nsec / 1e9;
        };
        double dStart = fnSeconds();
        std::string strLine = Frame(0, zusym_fixture_call_g(ReturnAddress));
        double dFirst = fnSeconds() - dStart;
        EXPECT_EQ(Fields(strLine).strFunction, "zusym_fixture_call_g") << strLine;
        EXPECT_GE(dFirst, ZUSYM_ANSWER_MS / 1000.0 - 0.5);
        EXPECT_LT(dFirst, ZUSYM_ANSWER_MS / 1000.0 + 5);
        dStart = fnSeconds();
        ExpectFixtureFrames(false, 1);             // addresses not asked about before
        EXPECT_LT(fnSeconds() - dStart, 1.0);
    }));
    unlink(strScript.c_str());
}

std::set<int> OpenDescriptors(void)
{
    std::set<int> Fds;
    DIR *pDir = opendir("/proc/self/fd");
    for (struct dirent *pEnt; pDir && (pEnt = readdir(pDir));)
        if (pEnt->d_name[0] != '.')
            Fds.insert(atoi(pEnt->d_name));
    if (pDir)
    {
        Fds.erase(dirfd(pDir));
        closedir(pDir);
    }
    return Fds;
}

volatile sig_atomic_t cChildSignals;
void OnChild(int) { cChildSignals = cChildSignals + 1; }

// The helper process takes one descriptor of the program's, high and
// closed on exec; SIGPIPE and the signal mask are as the program left
// them, no SIGCHLD comes, and the program's wait() never sees the helper,
// also when it is given up (/bin/true ends at once: writes to it fail).
TEST(FrameLines, ProgramsDescriptorsSignalsAndChildrenUntouched)
{
    for (const char *pszSymbolizer : { "llvm-symbolizer", "/bin/true" })
    {
        SCOPED_TRACE(pszSymbolizer);
        ExpectEnded(RunInFreshProcess({ { "QUILLOCK_SYMBOLIZER", pszSymbolizer } }, [] {
            signal(SIGCHLD, OnChild);
            sigset_t MaskBefore, Pending;
            sigprocmask(SIG_SETMASK, NULL, &MaskBefore);
            std::set<int> FdsBefore = OpenDescriptors();
            ExpectFixtureFrames(strcmp(getenv("QUILLOCK_SYMBOLIZER"), "llvm-symbolizer") == 0);
            std::set<int> FdsAfter = OpenDescriptors();
            struct rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            int fdFloor = rl.rlim_cur / 2 < 512 ? (int)(rl.rlim_cur / 2) : 512;
            for (int fd : FdsAfter)
                if (!FdsBefore.count(fd))
                {
                    EXPECT_GE(fd, fdFloor);
                    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
                }
            EXPECT_LE(FdsAfter.size(), FdsBefore.size() + 1);
            struct sigaction Pipe;
            sigaction(SIGPIPE, NULL, &Pipe);
            EXPECT_EQ(Pipe.sa_handler, SIG_DFL);
            sigpending(&Pending);
            EXPECT_FALSE(sigismember(&Pending, SIGPIPE));
            sigset_t MaskAfter;
            sigprocmask(SIG_SETMASK, NULL, &MaskAfter);
            for (int iSignal = 1; iSignal < 32; iSignal++)
                EXPECT_EQ(sigismember(&MaskBefore, iSignal), sigismember(&MaskAfter, iSignal)) << iSignal;
            EXPECT_EQ(waitpid(-1, NULL, WNOHANG), -1);
            EXPECT_EQ(errno, ECHILD);
            usleep(100 * 1000);
            EXPECT_EQ(cChildSignals, 0);
        }));
    }
}

// A forked child starts a symbolizer of its own (for addresses its parent
// did not ask about); the parent's goes on.
TEST(FrameLines, ForkChildSymbolizes)
{
    ExpectEnded(RunInFreshProcess({ { "QUILLOCK_SYMBOLIZER", "llvm-symbolizer" } }, [] {
        std::string strLine = Frame(0, zusym_fixture_call_g(ReturnAddress));
        EXPECT_EQ(Fields(strLine).uLine, FixtureLine("call")) << strLine;
        pid_t pid = fork();
        if (!pid)
        {
            ExpectFixtureFrames(true, 1);
            _exit(testing::Test::HasFailure() ? 1 : 0);
        }
        ASSERT_GT(pid, 0);
        int iStatus = -1;
        ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
        ExpectFixtureFrames(true);
    }));
}

// Functions inlined at an address come first, each on a line of its own
// with the next number, then the function they are inlined in.
TEST(FrameLines, InlinedFunctionsComeFirst)
{
    for (const char *pszSymbolizer : { "llvm-symbolizer", "/usr/bin/addr2line" })
    {
        SCOPED_TRACE(pszSymbolizer);
        ExpectEnded(RunInFreshProcess({ { "QUILLOCK_SYMBOLIZER", pszSymbolizer } }, [] {
            const void *apv[2] = { zusym_fixture_call_inlined_g(ReturnAddress), zusym_fixture_call_g(ReturnAddress) };
            static char sz[16384];
            std::string strStack(sz, ZuSymFormatStack(apv, 2, FALSE, sz, sizeof(sz)));
            std::istringstream In(strStack);
            std::vector<std::string> aLines;
            for (std::string strLine; std::getline(In, strLine);)
                aLines.push_back(strLine + "\n");
            ASSERT_EQ(aLines.size(), 3u) << strStack;
            struct { const char *pszFunction, *pszLine; } aExpected[] = {
                { "zusymfixture::Inlined(void const* (*)())", "inlined" },
                { "zusym_fixture_call_inlined_g", "caller" },
                { "zusym_fixture_call_g", "call" },
            };
            for (unsigned i = 0; i < 3; i++)
            {
                FRAMEFIELDS F = Fields(aLines[i]);
                EXPECT_EQ(aLines[i].substr(0, 3), "#" + std::to_string(i) + " ");
                EXPECT_EQ(F.strFunction, aExpected[i].pszFunction) << aLines[i];
                EXPECT_EQ(F.uLine, FixtureLine(aExpected[i].pszLine)) << aLines[i];
            }
            // The names for patterns: the functions as the lines name them, the module's path.
            char szFunctions[1024], szModule[4096];
            EXPECT_EQ(ZuSymFrameNames(apv[0], FALSE, szFunctions, sizeof(szFunctions), szModule, sizeof(szModule)), 2u);
            EXPECT_EQ(std::string(szFunctions), std::string(aExpected[0].pszFunction) + "\n" + aExpected[1].pszFunction + "\n");
            EXPECT_EQ(Fields(aLines[0]).strModule.rfind(std::string(szModule) + "+0x", 0), 0u) << szModule;
            EXPECT_EQ(ZuSymFrameNames(apv[0], FALSE, szFunctions, 8, szModule, 4), 0u);   // whole names only
            EXPECT_STREQ(szFunctions, "");
            EXPECT_STREQ(szModule, "");
        }));
    }
}

// A module unloaded and another loaded where it was: the frames known of
// the first are not taken for the second.
TEST(FrameLines, ModuleLoadedWhereAnotherWas)
{
    ExpectEnded(RunInFreshProcess({}, [] {
        auto fnFrameOf = [](const char *pszModule, const void **ppv) {
            void *pvModule = dlopen(pszModule, RTLD_NOW | RTLD_LOCAL);
            EXPECT_NE(pvModule, nullptr) << dlerror();
            if (!pvModule)
                return std::string();
            *ppv = dlsym(pvModule, "zusym_module_function");
            char      szName[256];
            ZUSIZE    iObject;
            uintptr_t uOffset;
            EXPECT_TRUE(zuOsModuleFromAddress(*ppv, szName, sizeof(szName), &iObject, &uOffset));  // the cache refreshed
            std::string strLine = Frame(0, (const char *)*ppv + 1);
            dlclose(pvModule);
            return strLine;
        };
        const void *pvA = NULL, *pvB = NULL;
        std::string strA = fnFrameOf(ZUSYM_MODULE_A, &pvA), strB = fnFrameOf(ZUSYM_MODULE_B, &pvB);
        EXPECT_NE(strA.find("libzusym-module-a.so+0x"), std::string::npos) << strA;
        if (pvA != pvB)
            GTEST_SKIP() << "the second module was loaded elsewhere";
        EXPECT_NE(strB.find("libzusym-module-b.so+0x"), std::string::npos) << strB;
        EXPECT_NE(strB.find("zusym_module_function"), std::string::npos) << strB;
    }));
}

char        szInHandler[1024];
const void *pvInHandler;
void OnUsr1(int)
{
    ZuSymFormatFrame(0, pvInHandler, szInHandler, sizeof(szInHandler));
}

// A lookup made while the same thread is inside one (here a signal handler
// that interrupted the wait for the symbolizer, which sends the signal as
// it starts) does not wait for the lock it holds: address and module only.
TEST(FrameLines, LookupInsideALookupDoesNotWait)
{
    std::string strScript = testing::TempDir() + "zusym-signal-llvm-symbolizer";
    {
        std::ofstream Out(strScript);
        Out << "#!/bin/sh\nkill -USR1 $ZUSYM_TEST_PID\nexec llvm-symbolizer \"$@\"\n";
    }
    chmod(strScript.c_str(), 0755);
    ExpectEnded(RunInFreshProcess({ { "QUILLOCK_SYMBOLIZER", strScript } }, [] {
        setenv("ZUSYM_TEST_PID", std::to_string(getpid()).c_str(), 1);
        pvInHandler = zusym_fixture_call_hidden_g(ReturnAddress);
        signal(SIGUSR1, OnUsr1);
        ExpectFixtureFrames(true);
        FRAMEFIELDS F = Fields(szInHandler);
        EXPECT_EQ(F.strFunction, "??") << szInHandler;
        EXPECT_NE(F.strModule.find("libzusym-fixture-g.so+0x"), std::string::npos) << szInHandler;
    }));
    unlink(strScript.c_str());
}

// Threads looking up at once each get the answers to their own addresses:
// a symbolizer that answers every address with a name made of it, asked
// about distinct addresses of the test program by four threads at a time.
TEST(FrameLines, ThreadsGetTheirOwnAnswers)
{
    std::string strScript = testing::TempDir() + "zusym-echo-llvm-symbolizer";
    {
        std::ofstream Out(strScript);
        Out << "#!/bin/sh\nwhile read code path addr; do printf 'f%s\\n/src/echo.c:%d:0\\n\\n' \"$addr\" "
               "$(( addr % 1000 + 1 )); done\n";
    }
    chmod(strScript.c_str(), 0755);
    ExpectEnded(RunInFreshProcess({ { "QUILLOCK_SYMBOLIZER", strScript } }, [] {
        Dl_info Info;
        ASSERT_TRUE(dladdr((const void *)ReturnAddress, &Info));
        const uintptr_t uBias = (uintptr_t)Info.dli_fbase;
        std::vector<std::thread> aThreads;
        std::vector<std::string> aErrors(4);
        for (unsigned iThread = 0; iThread < 4; iThread++)
            aThreads.emplace_back([iThread, uBias, &aErrors] {
                static thread_local char sz[16384];
                for (unsigned iRound = 0; iRound < 3; iRound++)
                    for (unsigned iStack = 0; iStack < 8; iStack++)
                    {
                        const void *apv[16];
                        for (unsigned i = 0; i < 16; i++)
                            apv[i] = (const char *)ReturnAddress + 1 + ((iThread * 8 + iStack) * 16 + i) * 3;
                        std::string strStack(sz, ZuSymFormatStack(apv, 16, FALSE, sz, sizeof(sz)));
                        std::istringstream In(strStack);
                        unsigned i = 0;
                        for (std::string strLine; std::getline(In, strLine); i++)
                        {
                            uintptr_t uVAddr = (uintptr_t)apv[i < 16 ? i : 0] - 1 - uBias;
                            char szExpected[128];
                            snprintf(szExpected, sizeof(szExpected), "#%u 0x%0*lx in f0x%lx /src/echo.c:%u (", i,
                                     sizeof(void *) == 8 ? 12 : 8, (unsigned long)(uintptr_t)apv[i < 16 ? i : 0],
                                     (unsigned long)uVAddr,
                                     (unsigned)(uVAddr % 1000 + 1));
                            if (strLine.rfind(szExpected, 0) != 0 && aErrors[iThread].empty())
                                aErrors[iThread] = strLine + " is not " + szExpected;
                        }
                        if (i != 16 && aErrors[iThread].empty())
                            aErrors[iThread] = "not 16 lines: " + strStack;
                    }
            });
        for (std::thread &Thread : aThreads)
            Thread.join();
        for (const std::string &strError : aErrors)
            EXPECT_EQ(strError, "");
    }));
    unlink(strScript.c_str());
}

// A function's name is shown up to 1,024 characters, so that the frame
// keeps its line (and the file and module after the name).
TEST(FrameLines, LongNamesAreCut)
{
    for (const char *pszSymbolizer : { "llvm-symbolizer", "" })
    {
        SCOPED_TRACE(pszSymbolizer);
        ExpectEnded(RunInFreshProcess({ { "QUILLOCK_SYMBOLIZER", pszSymbolizer } }, [] {
            std::string strLong;
            for (int i = 0; i < 512; i++)
                strLong += "long_";
            std::string strLine = Frame(0, zusym_fixture_call_long_g(ReturnAddress));
            FRAMEFIELDS F = Fields(strLine);
            EXPECT_EQ(F.strFunction, strLong.substr(0, 1021) + "...") << strLine;
            EXPECT_NE(F.strModule.find("libzusym-fixture-g.so+0x"), std::string::npos) << strLine;
            if (*getenv("QUILLOCK_SYMBOLIZER"))
            {
                EXPECT_EQ(F.uLine, FixtureLine("long")) << strLine;
            }
            char szFunctions[4096], szModule[4096];
            EXPECT_EQ(ZuSymFrameNames(zusym_fixture_call_long_g(ReturnAddress), FALSE, szFunctions, sizeof(szFunctions),
                                      szModule, sizeof(szModule)), 1u);
            EXPECT_EQ(std::string(szFunctions), strLong.substr(0, 1021) + "...\n");
        }));
    }
}

} // namespace
