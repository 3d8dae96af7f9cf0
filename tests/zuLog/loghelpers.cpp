// Helper modes of the test program: when ZULOGTEST_HELPER names one, the
// program does that instead of running tests (logtest.h, Helper).  Each
// mode starts the log facility itself, with the environment the test gave.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>
#include <filesystem>
#include <sstream>
#include <string>

#include "zuinternal.h"
#include "zuLog/zulog.h"
#include "zuassertcapture.h"

ZU_FILE_ID("loghelpers.cpp");

namespace
{

// The message every fatal-message helper shows.
const char szMessage[] = "a\r\nb\nc";

int StartLog()
{
    int rc = zuLogInit();
    InitZubaseLog();
    return rc;
}

int EnvInt(const char *pszName, int iDefault)
{
    const char *psz = getenv(pszName);
    return psz ? atoi(psz) : iDefault;
}

// The descriptor open on the file pszPath, or -1.
int FdOf(const char *pszPath)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
    {
        std::string strTarget = std::filesystem::read_symlink(entry.path(), ec).string();
        int fd = atoi(entry.path().filename().c_str());
        if (!ec && strTarget == pszPath && fd > 2)
            return fd;
    }
    return -1;
}

// How the descriptor open on the log file pszLog was opened.
std::string LogFdFlags(const char *pszLog)
{
    int fd = FdOf(pszLog);
    if (fd < 0)
        return "none";
    return "cloexec=" + std::to_string(!!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
         + " append=" + std::to_string(!!(fcntl(fd, F_GETFL) & O_APPEND))
         + " wronly=" + std::to_string((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY);
}

// A data file of the program's, written with "data\n"; its descriptor.
int OpenData(const char *pszData)
{
    int fd = open(pszData, O_RDWR | O_CREAT | O_TRUNC, 0644);
    return fd >= 0 && write(fd, "data\n", 5) == 5 ? fd : -1;
}

// What programs do to descriptors they did not open: "closeall <data>"
// closes every descriptor from 3 on, as a daemon does, then opens its data
// file; "dup2 <data> <log>" puts its data file at the log's number.
// Either replies with the data file's descriptor.
std::string Descriptors(const std::string &strCmd)
{
    std::istringstream is(strCmd);
    std::string strVerb, strData, strLog;
    is >> strVerb >> strData >> strLog;
    if (strVerb == "closeall")
    {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        for (int fd = 3; fd < (int)rl.rlim_cur; fd++)
            close(fd);
        return "fd=" + std::to_string(OpenData(strData.c_str()));
    }
    int fdLog = FdOf(strLog.c_str()), fdData = OpenData(strData.c_str());
    if (fdLog < 0 || fdData < 0 || dup2(fdData, fdLog) != fdLog)
        return "failed";
    close(fdData);
    return "fd=" + std::to_string(fdLog);
}

// Commands on standard input, one reply line each on standard output:
// "init" (rc=<zuLogInit>), "giveback" (zuLogGiveBackFile), "log <text>",
// "fdflags <log file>", "lowest" (the lowest free descriptor),
// "closeall ..." and "dup2 ..." (Descriptors), "quit".
int Driven()
{
    char ach[512];
    while (fgets(ach, sizeof(ach), stdin))
    {
        ach[strcspn(ach, "\n")] = '\0';
        std::string reply = "ok";
        if (!strcmp(ach, "init"))
            reply = "rc=" + std::to_string(zuLogInit());
        else if (!strcmp(ach, "giveback"))
            zuLogGiveBackFile();
        else if (!strncmp(ach, "log ", 4))
            zuLog(0, "helper.c", 1, "Helper", ZULOG_TYPE_PRINTF, "%s", ach + 4);
        else if (!strncmp(ach, "fdflags ", 8))
            reply = LogFdFlags(ach + 8);
        else if (!strcmp(ach, "lowest"))
        {
            int fd = open("/dev/null", O_RDONLY);
            reply = "fd=" + std::to_string(fd);
            close(fd);
        }
        else if (!strncmp(ach, "closeall ", 9) || !strncmp(ach, "dup2 ", 5))
            reply = Descriptors(ach);
        else if (!strcmp(ach, "quit"))
            return 0;
        printf("%s\n", reply.c_str());
        fflush(stdout);
    }
    return 0;
}

// A fatal message of the style ZULOGTEST_STYLE; exits with the answer.
int Fatal()
{
    StartLog();
    return zuLogFatalMessage((ZUSIZE)EnvInt("ZULOGTEST_STYLE", ZULOGMSG_OK), "Title", "The explanation.",
                             "helper.c", 7, "Helper", "%s", szMessage);
}

// An assertion report; exits with 1 when it asks for a breakpoint.
int Assert()
{
    StartLog();
    return zuAssertMsg("x == 1", "$Id: helper.c,v 1.1 $", 12, "Helper") ? 1 : 0;
}

// A failed assertion check: the breakpoint it raises is seen here, and the
// program goes on; exits 0 when both held.
int AssertTrap()
{
    StartLog();
    CountTraps();
    volatile int iOne = 1;
    ZUBOOL fHeld = ZUASSERT(iOne == 2);
    volatile int fGoneOn = 1;
    return !fHeld && TrapCount() == 1 && fGoneOn ? 0 : 1;
}

// While the outer message (style 3) waits for its answer, SIGUSR1 makes
// the same thread raise another one (style 5), whose answer goes to
// descriptor 3 as one byte; exits with the outer answer.
void OnUsr1(int)
{
    char ch = (char)zuLogFatalMessage(ZULOGMSG_RETRY, "Nested", NULL, "helper.c", 9, "Helper", "inner");
    if (write(3, &ch, 1) != 1)
        _exit(99);
}

// SIGUSR1 runs pfn, without SA_RESTART: the terminal's read is interrupted.
void OnUsr1Run(void (*pfn)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = pfn;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
}

int Nested()
{
    StartLog();
    OnUsr1Run(OnUsr1);
    return zuLogFatalMessage(ZULOGMSG_NO, "Outer", NULL, "helper.c", 8, "Helper", "outer");
}

// The same with assertions: while the outer report (on the terminal) waits
// for its answer, SIGUSR1 makes the same thread raise another, whose result
// (1: break) goes to descriptor 3 as one byte; exits with 1 when the outer
// one asks for a breakpoint.
void OnUsr1Assert(int)
{
    char ch = zuAssertMsg("inner == 2", "$Id: helper.c,v 1.1 $", 13, "Helper") ? '1' : '0';
    if (write(3, &ch, 1) != 1)
        _exit(99);
}

int AssertNested()
{
    StartLog();
    OnUsr1Run(OnUsr1Assert);
    return zuAssertMsg("outer == 1", "$Id: helper.c,v 1.1 $", 12, "Helper") ? 1 : 0;
}

struct HelperMode
{
    const char *pszName;
    int (*pfn)();
};

const HelperMode aModes[] =
{
    { "driven",      Driven     },
    { "fatal",       Fatal      },
    { "assert",      Assert     },
    { "assert-trap", AssertTrap },
    { "nested",      Nested     },
    { "assert-nested", AssertNested },
};

int RunHelperIfAsked()
{
    const char *pszMode = getenv("ZULOGTEST_HELPER");
    if (!pszMode)
        return 0;
    for (const HelperMode &mode : aModes)
        if (!strcmp(mode.pszName, pszMode))
        {
            int rc = mode.pfn();
            fflush(stdout);
            _exit(rc);
        }
    _exit(125);
}

const int g_iHelper = RunHelperIfAsked();

} // namespace
