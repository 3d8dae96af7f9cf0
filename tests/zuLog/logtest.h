// Test support of the log facility: a per-process temporary directory with
// the main log file, a reader of what the log gained, a SIGTRAP counter and
// helper processes (this program re-executed in a helper mode, so that the
// log facility starts afresh with the environment the test gives it).
#ifndef ZULOG_LOGTEST_H
#define ZULOG_LOGTEST_H

#include <string>
#include <vector>
#include <sys/types.h>
#include "zuassertcapture.h"
#include "zutestproc.h"

// The test process's own temporary directory and log file.
const std::string &TestDir();
std::string MainLogPath();
// A fresh subdirectory of TestDir().
std::string NewTestDir(const char *pszName);

// The test process counts its breakpoints (TrapCount()) from the start;
// ReadFile() reads a whole file.
bool FileExists(const std::string &path);

// What a log file gains from construction on.
class LogTail
{
public:
    explicit LogTail(std::string path = MainLogPath());
    std::string Raw();                      // new bytes, as written
    std::vector<std::string> Lines();       // new bytes split at "\r\n"
private:
    std::string m_path;
    size_t m_off;
};

// Compares a line with an expected text in which "{N}" stands for a
// decimal number.
bool LineMatches(const std::string &expected, const std::string &actual);

// A helper process: this program run with ZULOGTEST_HELPER=<mode>.
struct HelperSetup
{
    std::string mode;
    std::vector<std::string> env;           // NAME=value added to the clean environment
    std::string cwd;                        // working directory, or the current one
    std::string exe;                        // program to run, or this one
    int fdCtty = -1;                        // pty slave to make the controlling terminal
    int fdExtra = -1;                       // passed on as descriptor 3
};

class Helper
{
public:
    explicit Helper(const HelperSetup &setup);
    ~Helper();
    // Sends one command line to the driven helper and returns its reply
    // line, or "<timeout>" when none comes within half a minute.
    std::string Command(const std::string &cmd);
    // Waits for the end (killing a helper that has not ended within a
    // minute); the exit code, or 128 + signal.
    int Wait();
    // Everything the helper wrote to its standard error (after Wait).
    std::string Stderr();
    pid_t Pid() const { return m_pid; }
private:
    pid_t m_pid = -1;
    int m_fdIn = -1, m_fdOut = -1, m_fdErr = -1;
    int m_status = -1;
    std::string m_err;
};

// The expected title of a fatal message of a process running exe.
std::string FatalTitle(const std::string &exe, pid_t pid, const char *pszTitle);
// This program's path.
std::string SelfExe();

#endif
