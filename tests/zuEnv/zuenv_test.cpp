// Environment readers: lookup rules, the names answered by the system, the
// size syntax, and start-up.
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <atomic>
#include <string.h>
#include <thread>
#include <vector>
#include "zuinternal.h"
#include "zuEnv/zuenv.h"
#include "zuassertcapture.h"

// ---- Child processes --------------------------------------------------------
// The test program re-runs itself with ZUENV_TEST_CHILD set to a mode: the
// child does one thing before the test framework starts, prints the result
// and exits.  Fresh processes are needed where the loader's start-up or the
// unit's not-started state is under test.

static void IgnoreTrap(int) {}

__attribute__((constructor)) static void ChildMain()
{
    const char *pszMode = getenv("ZUENV_TEST_CHILD");
    if (!pszMode)
        return;
    struct sigaction sa = {};
    sa.sa_handler = IgnoreTrap;     // failed assertion checks break: go on
    sigaction(SIGTRAP, &sa, nullptr);
    std::string strMode = pszMode;
    if (strMode == "libpath")
    {
        // What the environment says now does not matter to the loader.
        setenv("LD_LIBRARY_PATH", "/zuenv/changed", 1);
        const char *psz = zuEnvGet("LIBPATH");
        printf("%s", psz ? psz : "(null)");
    }
    else if (strMode == "size-before-init")
    {
        printf("result=%u", zuEnvGetSizeValue("ZUENV_TEST_SIZE", 7));
        printf(" after-get=%u", zuEnvIsSet("ZUENV_TEST_SIZE")
                                     ? zuEnvGetSizeValue("ZUENV_TEST_SIZE", 7) : 0u);
    }
    fflush(stdout);
    _exit(0);
}

// Runs the child mode with extra NAME=value strings in its environment;
// returns what it wrote to standard output and standard error.
static std::string RunChild(const char *pszMode, const std::vector<std::string> &extra)
{
    std::vector<std::string> env = extra;
    env.push_back(std::string("ZUENV_TEST_CHILD=") + pszMode);
    for (char **pp = environ; *pp; pp++)
    {
        std::string str = *pp;
        bool fReplaced = false;
        for (const std::string &strOwn : env)
            fReplaced |= strOwn.compare(0, strOwn.find('=') + 1, str, 0, str.find('=') + 1) == 0;
        if (!fReplaced)
            env.push_back(str);
    }
    std::vector<char *> envp;
    for (std::string &str : env)
        envp.push_back(str.data());
    envp.push_back(nullptr);

    int afd[2];
    EXPECT_EQ(pipe(afd), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, afd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, afd[1], 2);
    posix_spawn_file_actions_addclose(&fa, afd[0]);
    char szExe[] = "/proc/self/exe";
    char *argv[] = { szExe, nullptr };
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, szExe, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(afd[1]);
    std::string out;
    char ach[4096];
    for (ssize_t cb; (cb = read(afd[0], ach, sizeof(ach))) > 0;)
        out.append(ach, (size_t)cb);
    close(afd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return out;
}

// ---- A private environment --------------------------------------------------
// Points the C runtime's environment at a fixed array for one test.
class EnvBlock : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(zuEnvInit(), 0);
        m_papszSaved = environ;
    }
    void TearDown() override { environ = m_papszSaved; }
    void Use(std::vector<const char *> strings)
    {
        m_strings = std::move(strings);
        m_strings.push_back(nullptr);
        environ = const_cast<char **>(m_strings.data());
    }
    std::vector<const char *> m_strings;

private:
    char **m_papszSaved = nullptr;
};

TEST_F(EnvBlock, LookupRules)
{
    Use({ "Path=/first", "PATH=/second", "PAT", "X=", "Y=1=2", "=anonymous" });
    // The first matching string wins, names compared without regard to case,
    // and the value points into the environment string itself.
    EXPECT_EQ(zuEnvGet("PATH"), m_strings[0] + 5);
    EXPECT_STREQ(zuEnvGet("path"), "/first");
    // The character after the name must be "=".
    EXPECT_EQ(zuEnvGet("PAT"), nullptr);
    EXPECT_EQ(zuEnvGet("PATHS"), nullptr);
    EXPECT_EQ(zuEnvGet("P"), nullptr);
    // Present but empty counts as set; only the first "=" ends the name.
    EXPECT_STREQ(zuEnvGet("x"), "");
    EXPECT_TRUE(zuEnvIsSet("X"));
    EXPECT_STREQ(zuEnvGet("Y"), "1=2");
    // Absent.
    EXPECT_EQ(zuEnvGet("ZUENV_ABSENT"), nullptr);
    EXPECT_FALSE(zuEnvIsSet("ZUENV_ABSENT"));
    // An empty environment holds nothing.
    environ = nullptr;
    EXPECT_FALSE(zuEnvIsSet("PATH"));
}

TEST_F(EnvBlock, SpecialNamesAreAnsweredByTheSystem)
{
    Use({ "LIBPATH=/from/env", "BEGINLIBPATH=/begin", "ENDLIBPATH=/end", "LIBPATHSTRICT=T",
          "LIBPATHX=ordinary" });
    const char *pszLibPath = zuEnvGet("libpath");
    ASSERT_NE(pszLibPath, nullptr);
    EXPECT_STRNE(pszLibPath, "/from/env");
    EXPECT_NE(std::string(pszLibPath).find("/lib"), std::string::npos) << pszLibPath;
    for (const char *psz : { "BEGINLIBPATH", "EndLibPath", "LIBPATHSTRICT" })
    {
        EXPECT_EQ(zuEnvGet(psz), nullptr) << psz;
        EXPECT_FALSE(zuEnvIsSet(psz)) << psz;
    }
    // Only the exact names are special.
    EXPECT_STREQ(zuEnvGet("LIBPATHX"), "ordinary");
    EXPECT_EQ(zuEnvGetSizeValue("LIBPATH", 7), 7u);
}

TEST_F(EnvBlock, SizeValues)
{
    // fWide: the text's value is beyond 32 bits, and the result that value
    // modulo 2^32.
    struct { const char *pszValue; ZUSIZE cExpected; bool fWide = false; } const aCases[] =
    {
        { "4096", 4096 },   { "4k", 4096 },      { "4K", 4096 },   { "2M", 2097152 },
        { "3m", 3145728 },  { "0x1000", 4096 },  { "0X10k", 16384 }, { "0xAbC", 0xABC },
        { "010", 10 },      { "0", 0 },          { "0x", 0 },      { "12K34", 12288 },
        { "12Q", 7 },       { "K", 7 },          { " 4096", 7 },   { "", 7 },
        { "0xfg", 7 },      { "12a", 7 },        { "-1", 7 },      { nullptr, 7 },
        { "4294967295", 0xFFFFFFFF }, { "4095M", 0xFFF00000 }, { "4194303k", 0xFFFFFC00 },
        { "4096M", 0, true }, { "4294967297", 1, true }, { "0x100000000", 0, true },
        { "4194304K", 0, true }, { "99999999999", 1215752191, true },
        { "000000000000000000000000012", 12 }, { "99999999999Q", 7 },
    };
    for (const auto &c : aCases)
    {
        std::string str = std::string("ZUENV_SIZE=") + (c.pszValue ? c.pszValue : "");
        Use({ c.pszValue ? str.c_str() : "ZUENV_OTHER=4096" });
        ZUBOOL fWide = !c.fWide;
        EXPECT_EQ(zuEnvGetSizeValue("zuenv_size", 7), c.cExpected)
            << (c.pszValue ? c.pszValue : "(not set)");
        EXPECT_EQ(zuEnvGetSizeValueEx("zuenv_size", 7, &fWide), c.cExpected);
        EXPECT_EQ(fWide, c.fWide) << (c.pszValue ? c.pszValue : "(not set)");
    }
}

TEST_F(EnvBlock, BadNamePointer)
{
    AssertCapture capture;
    EXPECT_EQ(zuEnvGet((const char *)0x100), nullptr);
    EXPECT_FALSE(zuEnvIsSet((const char *)0x100));
    EXPECT_EQ(zuEnvGetSizeValue((const char *)0x100, 7), 7u);
    std::string report = capture.Report();
    EXPECT_NE(report.find("ZUVALIDPSZ(pszEnvVar)"), std::string::npos) << report;
    EXPECT_NE(report.find("zuEnvGetSizeValue"), std::string::npos) << report;
}

TEST(EnvStartUp, SizeValueDoesNotStartAccess)
{
    std::string out = RunChild("size-before-init", { "ZUENV_TEST_SIZE=4096" });
    EXPECT_NE(out.find("!rc"), std::string::npos) << out;
    EXPECT_NE(out.find("result=7 after-get=4096"), std::string::npos) << out;
}

// ---- "LIBPATH" and the loader -----------------------------------------------

// The system search directories the program's loader lists in its help text.
static std::string LoaderSystemDirs()
{
    std::string interp;
    dl_iterate_phdr([](struct dl_phdr_info *pInfo, size_t, void *pv) -> int {
        for (int i = 0; i < pInfo->dlpi_phnum; i++)
            if (pInfo->dlpi_phdr[i].p_type == PT_INTERP)
                *(std::string *)pv = (const char *)(pInfo->dlpi_addr + pInfo->dlpi_phdr[i].p_vaddr);
        return 1;                   // the program comes first
    }, &interp);
    EXPECT_FALSE(interp.empty());
    std::string dirs;
    FILE *pf = popen((interp + " --help").c_str(), "r");
    char sz[1024];
    while (pf && fgets(sz, sizeof(sz), pf))
    {
        std::string line = sz;
        size_t off = line.find(" (system search path)");
        if (off == std::string::npos)
            continue;
        size_t start = line.find_first_not_of(' ');
        dirs += (dirs.empty() ? "" : ":") + line.substr(start, off - start);
    }
    if (pf)
        pclose(pf);
    EXPECT_FALSE(dirs.empty());
    return dirs;
}

TEST(EnvLibPath, LoaderDirectoriesInTheLoadersOrder)
{
    // The test program has no run paths of its own: the answer is
    // LD_LIBRARY_PATH as the loader read it, then its system directories.
    std::string out = RunChild("libpath", { "LD_LIBRARY_PATH=/zuenv/a:/zuenv/b" });
    EXPECT_EQ(out, "/zuenv/a:/zuenv/b:" + LoaderSystemDirs());
}

TEST(EnvLibPath, LongAnswerEndsAtAWholeDirectory)
{
    std::string strLdPath, strExpected;
    for (int i = 0; i < 40; i++)
    {
        char sz[64];
        snprintf(sz, sizeof(sz), "/zuenv/%02d/%s", i, std::string(29, 'd').c_str());
        strLdPath += (i ? ":" : "") + std::string(sz);
        std::string strNext = strExpected + (i ? ":" : "") + sz;
        if (strNext.size() <= ZUENV_CCHLIBPATH)
            strExpected = strNext;
    }
    ASSERT_GT(strLdPath.size(), ZUENV_CCHLIBPATH);
    EXPECT_EQ(RunChild("libpath", { "LD_LIBRARY_PATH=" + strLdPath }), strExpected);

    // The same rule for any buffer size, down to one that holds nothing.
    std::string strFull(ZUENV_CCHLIBPATH + 1, '\0');
    ASSERT_TRUE(zuOsLoaderSearchPath(strFull.data(), strFull.size()));
    strFull.resize(strlen(strFull.c_str()));
    for (size_t cb : { (size_t)1, (size_t)6, strFull.size(), strFull.size() + 1 })
    {
        std::string strBuffer(cb + 8, 'x');
        ASSERT_TRUE(zuOsLoaderSearchPath(strBuffer.data(), cb));
        std::string strGot = strBuffer.c_str();
        EXPECT_EQ(strBuffer.substr(cb), std::string(8, 'x')) << "written past the buffer";
        EXPECT_LT(strGot.size(), cb);
        EXPECT_EQ(strFull.compare(0, strGot.size(), strGot), 0) << strGot;
        EXPECT_TRUE(strGot.empty() || strGot.size() == strFull.size() || strFull[strGot.size()] == ':')
            << strGot;
    }
}

TEST(EnvLibPath, ConcurrentLookupsSeeOneAnswer)
{
    ASSERT_EQ(zuEnvInit(), 0);
    std::string strExpected = zuEnvGet("LIBPATH");
    std::vector<std::thread> threads;
    std::atomic<int> cBad{0};
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; i++)
            {
                const char *psz = zuEnvGet(i & 1 ? "LIBPATH" : "PATH");
                if ((i & 1) && (!psz || strExpected != psz))
                    cBad++;
            }
        });
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(cBad.load(), 0);
}
