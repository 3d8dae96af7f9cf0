// Helpers of the C-library front end's tests.
#include "crttest.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <sstream>

// Starts child processes for the tests and gathers how they ended. ExpectFresh hands a test body
// to RunInFreshProcess, while RunProgram spawns a separate executable with pipes on its standard
// output and error. For that, RunProgram takes the environment from EnvironmentWith and the log's
// name from TempLogName, and reads both pipes to their end before it waits for the child. CrtStats
// reads the heap of the process that calls it, so a body calls it inside its own fresh run.
extern char **environ;

namespace
{

// The inherited environment without the library's variables, and Settings.
std::vector<std::string> EnvironmentWith(const SETTINGS &Settings)
{
    std::vector<std::string> Env;
    for (char **ppsz = environ; ppsz && *ppsz; ppsz++)
        if (!IsLibraryVariable(*ppsz))
            Env.push_back(*ppsz);
    for (const auto &Setting : Settings)
        Env.push_back(Setting.first + "=" + Setting.second);
    return Env;
}

// Every test ends with the heaps it left consistent.
const int iChecked = (CheckHeapsAfterEachTest(), 0);

// The process id keeps test processes that run side by side apart, and the counter separates the
// runs of one process: with TMPDIR unset, the second run of process 812 for crt-modes gets
// /tmp/crt-812-2-crt-modes.log.
std::string TempLogName(const char *pszTag)
{
    static int iRun;
    const char *pszDir = getenv("TMPDIR");
    std::ostringstream Name;
    Name << (pszDir ? pszDir : "/tmp") << "/crt-" << getpid() << "-" << ++iRun << "-" << pszTag << ".log";
    return Name.str();
}

} // namespace

SETTINGS QuietSettings(const SETTINGS &More)
{
    SETTINGS Settings = {
        { "ZULOGMSG_VIO_MESSAGEBOX_DISABLED", "1" },
        { "QUILLOCK_BREAK_ON_BAD_POINTERS_DISABLED", "1" },
        { "QUILLOCK_BREAK_ON_VIOLATED_TF_DISABLED", "1" },
    };
    Settings.insert(Settings.end(), More.begin(), More.end());
    return Settings;
}

void ExpectFresh(const SETTINGS &Settings, const std::function<void()> &fnBody,
                 const std::function<bool(int)> &ExitMatcher, const std::string &strStderr)
{
    // The child is the program run again, not a fork, so that it starts
    // the front end and reads its settings afresh.
    ExpectEnded(RunInFreshProcess(Settings,
                                  [&]
                                  {
                                      // A body that ends the process itself, by a signal or _exit,
                                      // never reaches the heap check after it.
                                      fnBody();
                                      ExpectHeapsConsistent();
                                  }),
                ExitMatcher, strStderr);
}

void ExpectFreshOk(const SETTINGS &Settings, const std::function<void()> &fnBody, const std::string &strStderr)
{
    ExpectFresh(Settings, fnBody, ::testing::ExitedWithCode(0), strStderr);
}

RUN RunProgram(const char *pszProgram, const std::vector<std::string> &Args, const SETTINGS &Settings,
               bool fPreload, int cSeconds)
{
    std::string strLog = TempLogName(pszProgram);
    // A file left under a reused process id would otherwise pass for this run's log.
    unlink(strLog.c_str());
    SETTINGS All = Settings;
    bool fOwnLog = true;
    for (const auto &Setting : Settings)
        fOwnLog = fOwnLog && Setting.first != "ZULOG_LOGFILENAME";
    if (fOwnLog)
        All.emplace_back("ZULOG_LOGFILENAME", strLog);
    if (fPreload)
        All.emplace_back("LD_PRELOAD", CRT_PRELOAD);
    std::vector<std::string> Env = EnvironmentWith(All);
    std::vector<char *> apszEnv;
    // The array points into the strings of Env, hence the loop by reference; Env must stay
    // unchanged until the spawn.
    for (std::string &str : Env)
        apszEnv.push_back(str.data());
    apszEnv.push_back(nullptr);

    std::string strPath = std::string(CRT_PROGRAM_DIR) + "/" + pszProgram;
    std::vector<std::string> Argv = { strPath };
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    std::vector<char *> apszArgs;
    for (std::string &str : Argv)
        apszArgs.push_back(str.data());
    apszArgs.push_back(nullptr);

    int afdOut[2], afdErr[2];
    RUN Run = { -1, 0, "", "", "" };
    // Close-on-exec keeps the pipes' own descriptors out of the child; the copies that dup2 makes
    // as 1 and 2 stay open there.
    if (pipe2(afdOut, O_CLOEXEC) != 0 || pipe2(afdErr, O_CLOEXEC) != 0)
    {
        ADD_FAILURE() << "pipe";
        return Run;
    }
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, afdOut[1], 1);
    posix_spawn_file_actions_adddup2(&Actions, afdErr[1], 2);
    pid_t pid;
    int rc = posix_spawn(&pid, strPath.c_str(), &Actions, nullptr, apszArgs.data(), apszEnv.data());
    posix_spawn_file_actions_destroy(&Actions);
    // While the parent held a write end, read would never report the end of the pipe and the loop
    // below would not finish.
    close(afdOut[1]);
    close(afdErr[1]);
    if (rc != 0)
    {
        ADD_FAILURE() << "cannot run " << strPath;
        close(afdOut[0]);
        close(afdErr[0]);
        return Run;
    }

    struct pollfd aPoll[2] = { { afdOut[0], POLLIN, 0 }, { afdErr[0], POLLIN, 0 } };
    std::string *apstr[2] = { &Run.strOut, &Run.strErr };
    time_t tEnd = time(nullptr) + cSeconds;
    bool fKilled = false;
    // Both pipes are drained together, since a child blocked on one full pipe would never close
    // the other.
    for (int cOpen = 2; cOpen > 0;)
    {
        if (!fKilled && time(nullptr) >= tEnd)
        {
            kill(pid, SIGKILL);
            fKilled = true;
        }
        // The timeout of one second lets the deadline be checked even when the child writes
        // nothing.
        if (poll(aPoll, 2, 1000) < 0)
            continue;
        for (int i = 0; i < 2; i++)
        {
            // A pipe closed without data left may report POLLHUP alone; the read that then returns
            // 0 retires the entry, and poll skips its descriptor of -1.
            if (aPoll[i].fd < 0 || !(aPoll[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char ach[4096];
            ssize_t cb = read(aPoll[i].fd, ach, sizeof(ach));
            if (cb > 0)
                apstr[i]->append(ach, (size_t)cb);
            else
            {
                close(aPoll[i].fd);
                aPoll[i].fd = -1;
                cOpen--;
            }
        }
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    Run.iExit = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    Run.iSignal = WIFSIGNALED(iStatus) ? WTERMSIG(iStatus) : 0;
    Run.strLog = ReadFile(strLog);
    unlink(strLog.c_str());
    return Run;
}

QUILLOCKSTATS CrtStats()
{
    QUILLOCKSTATS Stats = {};
    EXPECT_TRUE(zuCrtStart());
    EXPECT_TRUE(QuillockGetStats(CRT.pDefaultHeap, &Stats, __FILE__, __LINE__, "CrtStats"));
    return Stats;
}
