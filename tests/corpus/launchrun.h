// launchrun.h - runs a program, plain or under the launcher, and collects
// what it did: its status (the exit status, or 128 + the signal), its
// standard output and error, and the log file the run wrote.
//
// The program runs in an environment without any of the library's settings
// inherited from the test's own, in a directory of its own that is removed
// afterwards, with standard input from a file or /dev/null.
#ifndef TESTS_CORPUS_LAUNCHRUN_H
#define TESTS_CORPUS_LAUNCHRUN_H

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include "zusettings.h"

namespace launchrun
{

struct Result
{
    int         iStatus = -1;           // exit status, or 128 + signal
    std::string strOut;
    std::string strErr;
    std::string strLog;                 // the log files' text ("" when none)
};

inline std::string ReadFile(const std::string &strFile)
{
    std::ifstream is(strFile, std::ios::binary);
    std::stringstream ss;
    ss << is.rdbuf();
    return ss.str();
}

// A scratch directory, removed with everything in it when the object goes.
class ScratchDir
{
public:
    ScratchDir()
    {
        char szTemplate[] = "/tmp/riravider-run-XXXXXX";
        const char *psz = mkdtemp(szTemplate);
        EXPECT_NE(psz, nullptr) << strerror(errno);
        m_strPath = psz ? psz : "/tmp";
    }
    ~ScratchDir()
    {
        std::error_code ec;
        if (m_strPath != "/tmp")
            std::filesystem::remove_all(m_strPath, ec);
    }
    const std::string &Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

struct Options
{
    std::vector<std::pair<std::string, std::string>> vEnv;     // set for the run
    std::string strStdin;               // a file for standard input, or "" for /dev/null
    std::string strDir;                 // working directory, or "" for a scratch one
};

// Runs argv; the log is read from strLog, and from the names with -1 to -9
// appended, when it is given.
inline Result Run(const std::vector<std::string> &vArgs, const Options &Opts = {},
                  const std::string &strLog = "")
{
    Result R;
    ScratchDir Scratch;
    std::string strDir = Opts.strDir.empty() ? Scratch.Path() : Opts.strDir;
    std::string strOut = Scratch.Path() + "/.stdout", strErr = Scratch.Path() + "/.stderr";

    pid_t pid = fork();
    if (pid == 0)
    {
        for (const ZUSETTING &Setting : aZuSettings)
            unsetenv(Setting.pszName);
        unsetenv("LD_PRELOAD");
        for (const auto &[strName, strValue] : Opts.vEnv)
            setenv(strName.c_str(), strValue.c_str(), 1);
        int fdIn = open(Opts.strStdin.empty() ? "/dev/null" : Opts.strStdin.c_str(), O_RDONLY);
        int fdOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fdErr = open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fdIn < 0 || fdOut < 0 || fdErr < 0 || chdir(strDir.c_str()))
            _exit(125);
        dup2(fdIn, 0);
        dup2(fdOut, 1);
        dup2(fdErr, 2);
        std::vector<char *> argv;
        for (const std::string &str : vArgs)
            argv.push_back(const_cast<char *>(str.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int iStatus = 0;
    EXPECT_GT(pid, 0);
    while (pid > 0 && waitpid(pid, &iStatus, 0) < 0 && errno == EINTR)
        ;
    R.iStatus = WIFSIGNALED(iStatus) ? 128 + WTERMSIG(iStatus) : WEXITSTATUS(iStatus);
    R.strOut = ReadFile(strOut);
    R.strErr = ReadFile(strErr);
    // The log, and those of processes that found its name taken.
    for (int i = 0; !strLog.empty() && i <= 9; i++)
        R.strLog += ReadFile(i ? strLog + "-" + std::to_string(i) : strLog);
    return R;
}

// Runs a program under the launcher, without prompts and with a log file in
// the scratch directory, which is what the Result's log holds.
inline Result RunUnder(const std::string &strLauncher, const std::vector<std::string> &vOptions,
                       const std::vector<std::string> &vProgram, Options Opts = {})
{
    ScratchDir Logs;
    std::string strLog = Logs.Path() + "/riravider.log";
    std::vector<std::string> vArgs = { strLauncher, "--no-prompt", "--log", strLog };
    vArgs.insert(vArgs.end(), vOptions.begin(), vOptions.end());
    vArgs.push_back("--");
    vArgs.insert(vArgs.end(), vProgram.begin(), vProgram.end());
    return Run(vArgs, Opts, strLog);
}

// Whether a log holds an event of the assertion, internal-error, message or
// debug-heap type (the lines "module;sequence;file(line);function();type-").
inline bool HasReport(const std::string &strLog, std::smatch *pMatch = nullptr)
{
    static const std::regex rxReport(R"(;(8|9|10|11)-)");
    std::smatch m;
    return std::regex_search(strLog, pMatch ? *pMatch : m, rxReport);
}

// The standard error without the launcher's own closing lines.
inline std::string WithoutLauncherLines(const std::string &strErr)
{
    std::string strOut;
    std::istringstream is(strErr);
    for (std::string strLine; std::getline(is, strLine);)
        if (strLine.rfind("riravider: ", 0) != 0)
            strOut += strLine + "\n";
    return strOut;
}

} // namespace launchrun

#endif // TESTS_CORPUS_LAUNCHRUN_H
