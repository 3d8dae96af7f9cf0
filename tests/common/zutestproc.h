// Tests in fresh processes, for what a process reads or starts only once
// (the debug heap's settings, the log): the environment such a process
// gets, the way it is to end, a run of some of the program's own tests
// again, and reading the log it wrote.
#ifndef ZUTESTPROC_H
#define ZUTESTPROC_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include "zuHeap/quillockcfg.h"

// QUILLOCK_ settings of a fresh process: name and value pairs; every other
// QUILLOCK_ variable is absent there.
typedef std::vector<std::pair<std::string, std::string>> SETTINGS;

// Environment variables changed for as long as the object lives; each is
// restored afterwards (set again, or removed), the last change first.
class ScopedEnv
{
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ~ScopedEnv()
    {
        for (auto it = m_Saved.rbegin(); it != m_Saved.rend(); ++it)
        {
            if (it->fWasSet)
                setenv(it->strName.c_str(), it->strValue.c_str(), 1);
            else
                unsetenv(it->strName.c_str());
        }
    }

    // Sets the variable, or removes it when pszValue is NULL.
    void Set(const char *pszName, const char *pszValue)
    {
        const char *psz = getenv(pszName);
        m_Saved.push_back({ pszName, psz != nullptr, psz ? psz : "" });
        if (pszValue)
            setenv(pszName, pszValue, 1);
        else
            unsetenv(pszName);
    }
    // Removes every setting of the debug heap, then sets the given ones.
    void SetSettings(const SETTINGS &Settings)
    {
        for (const QUILLOCKCFGITEM &Item : aQuillockCfg)
            Set(Item.pszEnvVar, nullptr);
        for (const auto &Setting : Settings)
            Set(Setting.first.c_str(), Setting.second.c_str());
    }
    // The library logs to the file strPath alone and shows no message box.
    void SetLog(const std::string &strPath)
    {
        Set("ZULOG_LOGTOSYSTEM", nullptr);
        Set("ZULOG_LOGFILENAME", strPath.c_str());
        Set("ZULOGMSG_VIO_MESSAGEBOX_DISABLED", "1");
    }

private:
    struct Saved
    {
        std::string strName;
        bool        fWasSet;
        std::string strValue;
    };
    std::vector<Saved> m_Saved;
};

// The whole content of a file ("" when it cannot be read).
inline std::string ReadFile(const std::string &strPath)
{
    std::ifstream File(strPath, std::ios::binary);
    std::ostringstream Stream;
    Stream << File.rdbuf();
    return Stream.str();
}

// The events of a log text, each as "<type>: <message>".  A line reads
// "Zubase;seq;file(line);function();<type number>-<type>: <message>"; a
// message may hold line ends itself, so an event runs to the next line that
// begins with the module's name.
inline std::vector<std::string> LogEventsOf(const std::string &strLog)
{
    std::vector<std::string> Events;
    static const std::string strStart = "Zubase;";
    size_t off = strLog.compare(0, strStart.size(), strStart) == 0 ? 0 : strLog.find("\r\n" + strStart);
    while (off != std::string::npos)
    {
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

// How a fresh process is to end.
enum class ENDING
{
    Exit0,      // fnBody returned with all its checks passed
    Segv        // killed by SIGSEGV
};

// Runs fnBody in a death-test child (forked or the program run again, as the
// death test style says); the child exits 1 when a check failed.  Expects
// the ending, with strStderr (a regular expression) matched by what the
// child wrote to stderr.
inline void ExpectChild(const std::function<void()> &fnBody, ENDING enmEnding = ENDING::Exit0,
                        const std::string &strStderr = "")
{
    auto Body = [&]()
    {
        fnBody();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    };
    if (enmEnding == ENDING::Exit0)
        EXPECT_EXIT(Body(), ::testing::ExitedWithCode(0), strStderr);
    else
        EXPECT_EXIT(Body(), ::testing::KilledBySignal(SIGSEGV), strStderr);
}

// Runs fnSetup in a death-test child unless fnStart failed a check, then
// reads the byte at the address fnSetup returns: that read, not anything
// before it, must end the child by SIGSEGV.
inline void ExpectReadFaults(const std::function<void()> &fnStart, const std::function<const void *()> &fnSetup)
{
    static const char szMark[] = "reading the byte\n";
    ExpectChild(
        [&]
        {
            fnStart();
            const void *pv = ::testing::Test::HasFailure() ? nullptr : fnSetup();
            if (::testing::Test::HasFailure())
                _exit(1);
            (void)!write(2, szMark, sizeof(szMark) - 1);
            (void)*(const volatile char *)pv;
        },
        ENDING::Segv, "reading the byte");
}

// Runs the tests of this program that strFilter names again in a fresh
// process with one environment variable changed (pszValue NULL removes it);
// the exit status of the run, 128 + the signal when it was killed.
inline int RunSelf(const std::string &strFilter, const char *pszName, const char *pszValue)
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
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

#endif // ZUTESTPROC_H
