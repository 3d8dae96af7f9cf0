// Fresh processes of the tests (zutestproc.h).
#include "zutestproc.h"
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <fstream>
#include <sstream>

// Runs a test body in a child process made by a googletest death test, under a controlled
// environment, and brings back its wait status, standard error and log. The child writes to files
// named by FreshFiles; the parent reads them into a FRESHRUN before they are removed, and
// ExpectEnded judges that record afterwards. The names travel in an environment variable, because
// a child started by rerunning the program has to find the files its parent chose. RunSelf is
// separate: it executes the whole program again with a test filter and returns only an exit code.
extern char **environ;

namespace
{

// Names the run's files: its log and its standard error.  A rerun of the
// program for the run takes them from the environment its parent left.
const char szFilesVar[] = "ZUTEST_FRESH_FILES";

// The files of a run for as long as it lives; the process that named them
// removes them afterwards.
class FreshFiles
{
public:
    // The process id and a counter keep runs apart: the first run of process 4321 gets
    // /tmp/zutest-4321-1 when TMPDIR is unset or empty. A process that inherits a name uses it as
    // it stands and never removes the files, since its parent still has to read them.
    FreshFiles()
    {
        static int s_iRun;
        const char *pszInherited = getenv(szFilesVar);
        m_fOwner = pszInherited == nullptr;
        if (m_fOwner)
        {
            const char *pszDir = getenv("TMPDIR");
            char sz[256];
            snprintf(sz, sizeof(sz), "%s/zutest-%d-%d", pszDir && *pszDir ? pszDir : "/tmp", (int)getpid(), ++s_iRun);
            m_strBase = sz;
            // Process ids are reused, so files left under the same name by an earlier process go
            // first, or their contents could pass for this run's.
            Remove();
        }
        else
            m_strBase = pszInherited;
    }
    ~FreshFiles()
    {
        if (m_fOwner)
            Remove();
    }
    FreshFiles(const FreshFiles &) = delete;
    FreshFiles &operator=(const FreshFiles &) = delete;

    const std::string &Base() const { return m_strBase; }
    std::string Log() const { return m_strBase + ".log"; }
    std::string Err() const { return m_strBase + ".err"; }

private:
    void Remove()
    {
        unlink(Log().c_str());
        unlink(Err().c_str());
    }
    std::string m_strBase;
    bool m_fOwner;
};

bool Names(const SETTINGS &Settings, const char *pszName)
{
    for (const auto &Setting : Settings)
        if (Setting.first == pszName)
            return true;
    return false;
}

// What a wait status says, for the messages.
std::string StatusText(int iStatus)
{
    if (WIFEXITED(iStatus))
        return "exited with " + std::to_string(WEXITSTATUS(iStatus));
    if (WIFSIGNALED(iStatus))
        return std::string("killed by ") + strsignal(WTERMSIG(iStatus));
    return "wait status " + std::to_string(iStatus);
}

// Writes the failed checks of the running test to the standard error
// handle, where the parent shows them (a fresh process reports nothing to
// the test program's output itself).
void WriteFailures()
{
    const testing::TestInfo *pInfo = testing::UnitTest::GetInstance()->current_test_info();
    const testing::TestResult *pResult = pInfo ? pInfo->result() : nullptr;
    for (int i = 0; pResult && i < pResult->total_part_count(); i++)
    {
        const testing::TestPartResult &Part = pResult->GetTestPartResult(i);
        if (Part.failed())
            dprintf(2, "%s:%d: Failure\n%s\n", Part.file_name() ? Part.file_name() : "?", Part.line_number(),
                    Part.message());
    }
}

} // namespace

bool IsLibraryVariable(const char *pszEntry)
{
    static const char *const apszPrefixes[] = { "QUILLOCK_", "ZULOG", "ZUBASE_" };
    for (const char *pszPrefix : apszPrefixes)
        if (!strncmp(pszEntry, pszPrefix, strlen(pszPrefix)))
            return true;
    // Takes a bare name as well as a NAME=value entry. LD_PRELOAD has to match as a whole name,
    // unlike the prefixes above, so a longer name that merely begins with it doesn't count.
    return !strcmp(pszEntry, "LD_PRELOAD") || !strncmp(pszEntry, "LD_PRELOAD=", 11);
}

void ScopedEnv::RemoveLibraryVariables()
{
    // The names are copied before the first removal, because changing the environment can move the
    // entries of the array being walked.
    std::vector<std::string> Names;
    for (char **ppsz = environ; ppsz && *ppsz; ppsz++)
        if (IsLibraryVariable(*ppsz))
        {
            const char *pszEnd = strchr(*ppsz, '=');
            Names.push_back(pszEnd ? std::string(*ppsz, (size_t)(pszEnd - *ppsz)) : std::string(*ppsz));
        }
    for (const std::string &strName : Names)
        Set(strName.c_str(), nullptr);
}

std::string ReadFile(const std::string &strPath)
{
    std::ifstream File(strPath, std::ios::binary);
    std::ostringstream Stream;
    Stream << File.rdbuf();
    return Stream.str();
}

// An event begins with "Zubase;" at the start of the log or of a line, and runs to the next such
// start, so it may span lines. What is kept is the text after the first '-' that follows "();":
// "Zubase;a();b-Start" gives "Start". An event without these marks is left out.
std::vector<std::string> LogEventsOf(const std::string &strLog)
{
    std::vector<std::string> Events;
    static const std::string strStart = "Zubase;";
    size_t off = strLog.compare(0, strStart.size(), strStart) == 0 ? 0 : strLog.find("\r\n" + strStart);
    while (off != std::string::npos)
    {
        // Stepping over the line break also keeps the search for the next start from finding this
        // one again.
        if (strLog.compare(off, 2, "\r\n") == 0)
            off += 2;
        size_t offEnd = strLog.find("\r\n" + strStart, off);
        std::string strEvent = strLog.substr(off, (offEnd == std::string::npos ? strLog.size() : offEnd) - off);
        if (strEvent.size() >= 2 && strEvent.compare(strEvent.size() - 2, 2, "\r\n") == 0)
            strEvent.resize(strEvent.size() - 2);
        size_t offType = strEvent.find("();");
        if (offType != std::string::npos && (offType = strEvent.find('-', offType)) != std::string::npos)
            Events.push_back(strEvent.substr(offType + 1));
        off = offEnd;
    }
    return Events;
}

FRESHRUN RunInFreshProcess(const SETTINGS &Settings, const std::function<void()> &fnBody, START enmStart)
{
    FreshFiles Files;
    ScopedEnv Env;
    // This has to come before the settings are applied, or it would strip those whose names carry
    // the library's prefixes.
    Env.RemoveLibraryVariables();
    Env.Set(szFilesVar, Files.Base().c_str());
    const bool fOwnLog = !Names(Settings, "ZULOG_LOGFILENAME");
    if (fOwnLog)
        Env.Set("ZULOG_LOGFILENAME", Files.Log().c_str());
    if (!Names(Settings, "ZULOGMSG_VIO_MESSAGEBOX_DISABLED"))
        Env.Set("ZULOGMSG_VIO_MESSAGEBOX_DISABLED", "1");
    for (const auto &Setting : Settings)
        Env.Set(Setting.first.c_str(), Setting.second.c_str());

    // fSkipped stays true unless fnRecord sees a child end. In a rerun of the program googletest
    // passes over the death tests that are not its own, and ExpectEnded must then check nothing.
    FRESHRUN Run = { -1, true, "", "" };
    // Accepts every status, so that EXPECT_EXIT itself doesn't fail over how the child ended; that
    // is left to ExpectEnded.
    auto fnRecord = [&Run](int iStatus)
    {
        Run.iStatus = iStatus;
        Run.fSkipped = false;
        return true;
    };
    const std::string strErr = Files.Err();
    auto fnChild = [&]()
    {
        // Opened for reading too, because StdErrSoFar reads the file back through handle 2. The
        // copy dup2 makes doesn't inherit O_CLOEXEC, so handle 2 stays open across an exec.
        int fd = open(strErr.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, 2) != 2)
            _exit(125);
        close(fd);
        fnBody();
        WriteFailures();
        // Leaves without running exit handlers or static destructors; a failed check in the body
        // shows up as exit code 1.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    };
    const std::string strStyle = GTEST_FLAG_GET(death_test_style);
    // "fast" forks and runs the body right here, while "threadsafe" starts the program again and
    // runs up to this point. The flag is global, so the old value is put back below.
    GTEST_FLAG_SET(death_test_style, enmStart == START::Fork ? "fast" : "threadsafe");
    EXPECT_EXIT(fnChild(), fnRecord, "");
    GTEST_FLAG_SET(death_test_style, strStyle);
    if (!Run.fSkipped)
    {
        Run.strErr = ReadFile(strErr);
        if (fOwnLog)
            Run.strLog = ReadFile(Files.Log());
    }
    return Run;
}

void ExpectEnded(const FRESHRUN &Run, const std::function<bool(int)> &fnEnding, const std::string &strStderr)
{
    if (Run.fSkipped)
        return;
    EXPECT_TRUE(fnEnding(Run.iStatus)) << "the fresh process " << StatusText(Run.iStatus)
                                       << "; its standard error:\n" << Run.strErr;
    // The regular expressions of death tests, as the runs had them before.
    if (!strStderr.empty())
    {
        // A partial match: the pattern may fit anywhere in the text.
        EXPECT_TRUE(::testing::internal::RE::PartialMatch(Run.strErr, ::testing::internal::RE(strStderr)))
            << "its standard error does not match " << strStderr << ":\n" << Run.strErr;
    }
}

void ExpectEnded(const FRESHRUN &Run, ENDING enmEnding, const std::string &strStderr)
{
    if (enmEnding == ENDING::Exit0)
        ExpectEnded(Run, ::testing::ExitedWithCode(0), strStderr);
    else
        ExpectEnded(Run, ::testing::KilledBySignal(SIGSEGV), strStderr);
}

void ExpectReadFaultsInFreshProcess(const SETTINGS &Settings, const std::function<void()> &fnStart,
                                    const std::function<const void *()> &fnSetup, START enmStart)
{
    // Written straight to the handle just before the read, so it survives the crash and shows that
    // the setup was over when the fault came. If a check fails earlier, the child exits with 1 and
    // the expected SIGSEGV is missing.
    static const char szMark[] = "reading the byte\n";
    FRESHRUN Run = RunInFreshProcess(
        Settings,
        [&]
        {
            fnStart();
            const void *pv = ::testing::Test::HasFailure() ? nullptr : fnSetup();
            if (::testing::Test::HasFailure())
                return;
            (void)!write(2, szMark, sizeof(szMark) - 1);
            (void)*(const volatile char *)pv;
        },
        enmStart);
    ExpectEnded(Run, ENDING::Segv, "reading the byte");
}

// The variable is changed only in the child, after the fork, so the caller's environment stays as
// it was; a null pszValue removes it.
int RunSelf(const std::string &strFilter, const char *pszName, const char *pszValue)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        if (pszValue)
            setenv(pszName, pszValue, 1);
        else
            unsetenv(pszName);
        std::string strArg = "--gtest_filter=" + strFilter;
        execl("/proc/self/exe", "/proc/self/exe", strArg.c_str(), (char *)nullptr);
        _exit(127);
    }
    int iStatus = 0;
    if (pid < 0 || waitpid(pid, &iStatus, 0) != pid)
        return -1;
    // Follows the shell's convention: a child killed by SIGSEGV, signal 11, gives 139. A failed
    // exec gives 127, and a failed fork or wait gives -1.
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}
