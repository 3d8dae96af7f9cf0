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
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The library's variables of a fresh process or a program run: name and
// value pairs; every other one of them is absent there.
typedef std::vector<std::pair<std::string, std::string>> SETTINGS;

// TRUE when the environment entry ("NAME=value") or name is one of the
// library's variables: QUILLOCK_..., ZULOG..., ZUBASE_... or LD_PRELOAD.
bool IsLibraryVariable(const char *pszEntry);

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
    // Removes every one of the library's variables.
    void RemoveLibraryVariables();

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
std::string ReadFile(const std::string &strPath);

// The events of a log text, each as "<type>: <message>".  A line reads
// "Zubase;seq;file(line);function();<type number>-<type>: <message>"; a
// message may hold line ends itself, so an event runs to the next line that
// begins with the module's name.
std::vector<std::string> LogEventsOf(const std::string &strLog);

// How a fresh process starts: the test program run again (it reads its
// settings and starts the library afresh), or forked from the test program
// (it inherits what the program started; the program must have started
// nothing that the settings change).
enum class START
{
    Rerun,
    Fork
};

// How a fresh process ended and what it wrote.
struct FRESHRUN
{
    int         iStatus;        // the wait status (for ::testing::ExitedWithCode, KilledBySignal)
    bool        fSkipped;       // a rerun for another run of the same test: nothing ran
    std::string strErr;         // all it wrote to the standard error handle
    std::string strLog;         // its log file ("" when the settings name the log file)
};

// Runs fnBody in a fresh process with exactly the settings among the
// library's variables (QUILLOCK_, ZULOG, ZUBASE_ and LD_PRELOAD: every
// other one is absent there), no message box and a log file of its own
// unless the settings say otherwise; the test's environment is restored
// afterwards.  The process's standard error handle is a regular file (it
// may read back what it wrote); it exits with 0 when fnBody returns with
// all its checks passed, 1 otherwise, the failed checks written to its
// standard error.
FRESHRUN RunInFreshProcess(const SETTINGS &Settings, const std::function<void()> &fnBody,
                           START enmStart = START::Rerun);

// How a fresh process is to end.
enum class ENDING
{
    Exit0,      // fnBody returned with all its checks passed
    Segv        // killed by SIGSEGV
};

// Expects the run to have ended as fnEnding (a predicate of the wait
// status) or enmEnding says, with strStderr (a regular expression, "" for
// any text) found in its standard error.
void ExpectEnded(const FRESHRUN &Run, const std::function<bool(int)> &fnEnding, const std::string &strStderr = "");
void ExpectEnded(const FRESHRUN &Run, ENDING enmEnding = ENDING::Exit0, const std::string &strStderr = "");

// Runs fnStart, then fnSetup unless fnStart failed a check, in a fresh
// process, then reads the byte at the address fnSetup returns: that read,
// not anything before it, must end the process by SIGSEGV.
void ExpectReadFaultsInFreshProcess(const SETTINGS &Settings, const std::function<void()> &fnStart,
                                    const std::function<const void *()> &fnSetup, START enmStart = START::Rerun);

// Runs the tests of this program that strFilter names again in a fresh
// process with one environment variable changed (pszValue NULL removes it);
// the exit status of the run, 128 + the signal when it was killed.
int RunSelf(const std::string &strFilter, const char *pszName, const char *pszValue);

#endif // ZUTESTPROC_H
