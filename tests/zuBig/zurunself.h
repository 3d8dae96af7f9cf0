// Runs some of this test program's own tests again in a fresh process with
// one environment variable changed, for settings a process reads only once.
#ifndef ZURUNSELF_H
#define ZURUNSELF_H

#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Exit status of the run (128 + signal when killed); pszValue NULL unsets.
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

#endif // ZURUNSELF_H
