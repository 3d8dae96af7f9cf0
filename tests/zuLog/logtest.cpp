// Test support of the log facility (logtest.h).
#include "logtest.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zuLog/zulog.h"

// Gives the tests a private log directory, a reader for newly written log text and a way to run
// helper programs. The environment object sets the log variables and starts the facility before
// the first test, then removes the directory at the end. LogTail keeps a file offset that moves on
// with every read. Helper runs the test program again in a helper mode and talks to it through
// three pipes; its error output is collected only while Wait runs.
extern char **environ;

namespace
{

// Empty until SetUp has run, so paths built from it during static initialization would be wrong.
std::string g_dir;

// The test process logs to its own directory; nothing it does may prompt
// on a terminal, so fatal messages of the test process itself are text.
class LogEnvironment : public ::testing::Environment
{
public:
    // The order matters: the variables must be set before zuLogInit starts the facility, and the
    // library's module can register only after that.
    void SetUp() override
    {
        const char *pszTmp = getenv("TMPDIR");
        std::string tmpl = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/zulogtest.XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
        std::vector<char> ach(tmpl.begin(), tmpl.end());
        ach.push_back('\0');
        ASSERT_NE(mkdtemp(ach.data()), nullptr);
        g_dir = ach.data();
        setenv("ZULOG_LOGFILENAME", MainLogPath().c_str(), 1);
        unsetenv("ZULOG_LOGTOSYSTEM");
        setenv("ZULOGMSG_VIO_MESSAGEBOX_DISABLED", "1", 1);

        CountTraps();

        ASSERT_EQ(zuLogInit(), 0);
        ASSERT_EQ(InitZubaseLog(), 0);
        ASSERT_NE(hzuLogMod, 0u);
    }
    void TearDown() override
    {
        // With an error code passed in, a failed removal is ignored instead of throwing.
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    }
};

// Registered during static initialization, before the tests run; GoogleTest owns the object and
// deletes it.
const ::testing::Environment *g_pEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

} // namespace

const std::string &TestDir()
{
    return g_dir;
}

std::string MainLogPath()
{
    return g_dir + "/main.log";
}

std::string NewTestDir(const char *pszName)
{
    // One counter serves all names, so a repeated name still gets a new directory: "a1", then
    // "a2".
    static int s_c;
    std::string dir = g_dir + "/" + pszName + std::to_string(++s_c);
    std::filesystem::create_directories(dir);
    return dir;
}

bool FileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

LogTail::LogTail(std::string path) : m_path(std::move(path))
{
    struct stat st;
    // A file that does not exist yet counts as empty, so everything later written to it is seen.
    m_off = stat(m_path.c_str(), &st) == 0 ? (size_t)st.st_size : 0;
}

// Consumes what it returns. The file is opened anew each time, and the offset grows by the bytes
// actually read, so text added meanwhile is left for the next call.
std::string LogTail::Raw()
{
    std::ifstream in(m_path, std::ios::binary);
    in.seekg((std::streamoff)m_off);
    std::ostringstream ss;
    if (in)
        ss << in.rdbuf();
    std::string fresh = ss.str();
    m_off += fresh.size();
    return fresh;
}

std::vector<std::string> LogTail::Lines()
{
    std::string raw = Raw();
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t end; (end = raw.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        lines.push_back(raw.substr(pos, end - pos));
    // An unfinished last line is returned too, so a missing line end does not hide text.
    if (pos < raw.size())
        lines.push_back(raw.substr(pos));
    return lines;
}

bool LineMatches(const std::string &expected, const std::string &actual)
{
    size_t i = 0, j = 0;
    while (i < expected.size())
    {
        if (expected.compare(i, 3, "{N}") == 0)
        {
            // Takes the whole run of digits and never gives any back: "{N}5" does not match "125".
            size_t j0 = j;
            while (j < actual.size() && isdigit((unsigned char)actual[j]))
                j++;
            if (j == j0)
                return false;
            i += 3;
        }
        else if (j < actual.size() && expected[i] == actual[j])
            i++, j++;
        else
            return false;
    }
    return j == actual.size();
}

std::string SelfExe()
{
    char ach[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t cch = readlink("/proc/self/exe", ach, sizeof(ach) - 1);
    return cch > 0 ? std::string(ach, (size_t)cch) : std::string();
}

std::string FatalTitle(const std::string &exe, pid_t pid, const char *pszTitle)
{
    char ach[64];
    // The process id fills both fields, with at least four digits: 300 gives 0x012c.
    snprintf(ach, sizeof(ach), " pib=0x%04x tib=0x%04x: ", (unsigned)pid, (unsigned)pid);
    return exe + ach + pszTitle;
}

// Whether fd has input (or its end) within cMs milliseconds.
static bool Readable(int fd, int cMs)
{
    struct pollfd Poll = { fd, POLLIN, 0 };
    int rc;
    // A signal restarts the wait with the full time.
    while ((rc = poll(&Poll, 1, cMs)) < 0 && errno == EINTR)
        ;
    return rc == 1;
}

Helper::Helper(const HelperSetup &setup)
{
    int afdIn[2], afdOut[2], afdErr[2];
    // Close-on-exec keeps the original pipe ends out of the helper; the copies made by dup2 stay
    // open. Otherwise the helper would hold a write end of its own input and never see it end.
    if (pipe2(afdIn, O_CLOEXEC) || pipe2(afdOut, O_CLOEXEC) || pipe2(afdErr, O_CLOEXEC))
        return;

    // A clean environment: no log settings but the ones the test gives.
    std::vector<std::string> env;
    for (char **pp = environ; *pp; pp++)
    {
        std::string s = *pp;
        if (s.rfind("ZULOG", 0) != 0)
            env.push_back(s);
    }
    env.push_back("ZULOGTEST_HELPER=" + setup.mode);
    env.insert(env.end(), setup.env.begin(), setup.env.end());
    // These pointers lead into the strings of env, which must not change from here on.
    std::vector<char *> envp;
    for (std::string &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = setup.exe.empty() ? SelfExe() : setup.exe;
    char *argv[] = { exe.data(), nullptr };

    // Everything is allocated before the fork: another thread may hold the heap's lock at that
    // moment, and the child could never get it.
    m_pid = fork();
    if (m_pid == 0)
    {
        setsid();                       // no controlling terminal ...
        if (setup.fdCtty >= 0)           // ... unless the test gives one
            ioctl(setup.fdCtty, TIOCSCTTY, 0);
        dup2(afdIn[0], 0);
        dup2(afdOut[1], 1);
        dup2(afdErr[1], 2);
        if (setup.fdExtra >= 0)
            dup2(setup.fdExtra, 3);
        if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0)
            _exit(126);
        execve(exe.c_str(), argv, envp.data());
        _exit(127);
    }
    // As long as the parent kept the write ends, its reads would never reach the end of the
    // output.
    close(afdIn[0]);
    close(afdOut[1]);
    close(afdErr[1]);
    m_fdIn = afdIn[1];
    m_fdOut = afdOut[0];
    m_fdErr = afdErr[0];
}

Helper::~Helper()
{
    // A negative status means not yet waited for; killing and reaping here leaves no process
    // behind.
    if (m_pid > 0 && m_status < 0)
    {
        kill(m_pid, SIGKILL);
        Wait();
    }
    for (int fd : { m_fdIn, m_fdOut, m_fdErr })
        if (fd >= 0)
            close(fd);
}

std::string Helper::Command(const std::string &cmd)
{
    std::string line = cmd + "\n";
    if (write(m_fdIn, line.data(), line.size()) != (ssize_t)line.size())
        return "<write failed>";
    // A helper that hangs gives "<timeout>" after half a minute.
    std::string reply;
    char ch;
    for (;;)
    {
        if (!Readable(m_fdOut, 30000))
            return "<timeout>";
        // Reading single bytes leaves anything after the newline in the pipe. If the output ends
        // first, as after "quit", the text so far is returned, possibly empty.
        if (read(m_fdOut, &ch, 1) != 1 || ch == '\n')
            return reply;
        reply += ch;
    }
}

int Helper::Wait()
{
    // Death by a signal is reported as 128 plus its number, so SIGKILL gives 137.
    if (m_status >= 0)
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
    if (m_fdIn >= 0)
    {
        // The end of its input is what makes a helper in the command loop finish.
        close(m_fdIn);
        m_fdIn = -1;
    }
    // A helper that does not end within a minute is killed.
    char ach[4096];
    for (;;)
    {
        // The minute starts again with each piece of output. Reading to the end before waitpid
        // keeps the helper from blocking on a full pipe.
        if (!Readable(m_fdErr, 60000))
        {
            kill(m_pid, SIGKILL);
            break;
        }
        ssize_t cb = read(m_fdErr, ach, sizeof(ach));
        if (cb <= 0)
            break;
        m_err.append(ach, (size_t)cb);
    }
    int status;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
        ;
    m_status = status;
    // The status is set now, so this call only converts it.
    return Wait();
}

// Empty until Wait has been called.
std::string Helper::Stderr()
{
    return m_err;
}
