// The i386 debug heap needs user space to end at 0xC0000000.  A 32-bit
// process on a 64-bit kernel gets 4 GB unless its personality holds
// ADDR_LIMIT_3GB (which these tests themselves run under): there the
// preload library ends the program at once with the remedy, and the
// launcher sets the personality itself so that the program runs.  Each run
// starts with the flag cleared and is killed, with its children, should it
// hang.
#include <sys/personality.h>
#include <time.h>
#include "../corpus/launchrun.h"

// RIRAVIDER_LAUNCHER, LAUNCHER_PROBE and RIRAVIDER_PRELOAD_NAME come as for
// launcher_test.cpp.

namespace
{

struct OUTCOME
{
    bool fHung = false;
    int iStatus = -1;               // exit status, or 128 + signal
    std::string strOut, strErr;
};

// Runs argv with LD_PRELOAD set to pszPreload (none when NULL) and without
// ADDR_LIMIT_3GB in its personality, in a process group of its own that is
// killed after cSeconds.
OUTCOME RunWithout3Gb(const std::vector<std::string> &vArgs, const char *pszPreload, int cSeconds = 30)
{
    OUTCOME O;
    launchrun::ScratchDir Scratch;
    std::string strOut = Scratch.Path() + "/stdout", strErr = Scratch.Path() + "/stderr";
    pid_t pid = fork();
    if (pid == 0)
    {
        setpgid(0, 0);
        int iPersonality = personality(0xffffffff);
        if (iPersonality == -1 || personality((unsigned long)iPersonality & ~ADDR_LIMIT_3GB) == -1)
            _exit(125);
        for (const ZUSETTING &Setting : aZuSettings)
            unsetenv(Setting.pszName);
        setenv("ZULOGMSG_VIO_MESSAGEBOX_DISABLED", "1", 1);
        setenv(zuSettingName(enmSetLogFilename), (Scratch.Path() + "/run.log").c_str(), 1);
        if (pszPreload)
            setenv("LD_PRELOAD", pszPreload, 1);
        else
            unsetenv("LD_PRELOAD");
        int fdOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fdErr = open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fdOut < 0 || fdErr < 0 || dup2(fdOut, 1) < 0 || dup2(fdErr, 2) < 0)
            _exit(125);
        std::vector<char *> argv;
        for (const std::string &str : vArgs)
            argv.push_back(const_cast<char *>(str.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    int iStatus = 0;
    for (time_t tEnd = time(nullptr) + cSeconds; pid > 0;)
    {
        pid_t pidDone = waitpid(pid, &iStatus, WNOHANG);
        if (pidDone == pid || (pidDone < 0 && errno != EINTR))
            break;
        if (time(nullptr) >= tEnd)
        {
            O.fHung = true;
            kill(-pid, SIGKILL);
            waitpid(pid, &iStatus, 0);
            break;
        }
        usleep(10000);
    }
    O.iStatus = WIFSIGNALED(iStatus) ? 128 + WTERMSIG(iStatus) : WEXITSTATUS(iStatus);
    O.strOut = launchrun::ReadFile(strOut);
    O.strErr = launchrun::ReadFile(strErr);
    return O;
}

std::string PreloadLibrary()
{
    std::string strLauncher = RIRAVIDER_LAUNCHER;
    return strLauncher.substr(0, strLauncher.rfind('/') + 1) + RIRAVIDER_PRELOAD_NAME;
}

} // namespace

TEST(AddressSpace, PreloadedOutsideThe3GbPersonalityEndsWithTheRemedy)
{
#if !defined(__i386__)
    GTEST_SKIP() << "the i386 build's limit";
#endif
    OUTCOME O = RunWithout3Gb({ LAUNCHER_PROBE, "exit", "0" }, PreloadLibrary().c_str());
    ASSERT_FALSE(O.fHung) << "hung at start-up";
    EXPECT_EQ(O.iStatus, 126) << O.strErr;
    EXPECT_EQ(O.strOut, "");
    EXPECT_EQ(O.strErr, "Quillock: this process has its stack or its libraries above 0xC0000000, where the i386 "
                        "debug heap's pointer checks end; it cannot run so.  Run the program under \"setarch i686 "
                        "--3gb\" (user space then ends at 0xC0000000), or through the launcher riravider, which "
                        "does that itself.\r\n");
}

// The program inherits the personality and runs to its end on the debug
// heap; the launcher's note of its second run does not reach it.
TEST(AddressSpace, LauncherSetsThe3GbPersonality)
{
#if !defined(__i386__)
    GTEST_SKIP() << "the i386 build's limit";
#endif
    OUTCOME O = RunWithout3Gb({ RIRAVIDER_LAUNCHER, LAUNCHER_PROBE, "exit", "7" }, nullptr);
    ASSERT_FALSE(O.fHung) << "hung at start-up";
    EXPECT_EQ(O.iStatus, 7) << O.strErr;
    EXPECT_EQ(launchrun::WithoutLauncherLines(O.strErr), "");

    OUTCOME Env = RunWithout3Gb({ RIRAVIDER_LAUNCHER, LAUNCHER_PROBE, "env", "RIRAVIDER_3GB_PERSONALITY_TRIED" },
                                nullptr);
    EXPECT_EQ(Env.iStatus, 0) << Env.strErr;
    EXPECT_EQ(Env.strOut, "RIRAVIDER_3GB_PERSONALITY_TRIED unset\n");
}
