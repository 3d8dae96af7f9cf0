// Helpers of the semaphore tests: waiting until a thread sleeps in the
// kernel, and counting the breakpoints that assertion reports raise.
#ifndef SEMTESTUTIL_H
#define SEMTESTUTIL_H

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <stdlib.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace semtest
{

// Assertion reports of the test process are text on the standard error
// handle, never a prompt on the terminal.
inline const bool g_fNoMessageBox = setenv("ZULOGMSG_VIO_MESSAGEBOX_DISABLED", "1", 1) == 0;

inline uint32_t Gettid()
{
    return (uint32_t)syscall(SYS_gettid);
}

// State letter of a thread of this process ('R', 'S', ...), from /proc.
inline char ThreadState(uint32_t tid)
{
    char szPath[64];
    snprintf(szPath, sizeof(szPath), "/proc/self/task/%u/stat", tid);
    FILE *pf = fopen(szPath, "r");
    if (!pf)
        return '?';
    char sz[512] = "";
    size_t cb = fread(sz, 1, sizeof(sz) - 1, pf);
    fclose(pf);
    sz[cb] = '\0';
    const char *psz = strrchr(sz, ')');
    return psz && psz[1] == ' ' ? psz[2] : '?';
}

// Returns once the thread is asleep (it blocks nowhere but in the call under
// test once it has published its id).
inline void WaitUntilSleeping(const std::atomic<uint32_t> &tid)
{
    while (!tid.load())
        sched_yield();
    while (ThreadState(tid.load()) != 'S')
        sched_yield();
}

// Counts SIGTRAPs (an assertion report asking for a breakpoint) and lets
// the program go on after the breakpoint instruction.
class TrapCounter
{
public:
    TrapCounter()
    {
        s_cTraps.store(0);
        struct sigaction sa = {};
        sa.sa_handler = [](int) { s_cTraps.fetch_add(1); };
        sigaction(SIGTRAP, &sa, &m_saOld);
    }
    ~TrapCounter() { sigaction(SIGTRAP, &m_saOld, nullptr); }
    static int Count() { return s_cTraps.load(); }

private:
    static inline std::atomic<int> s_cTraps{0};  // lock-free: safe in the handler
    struct sigaction m_saOld;
};

// Runs fn with the standard error captured and the breakpoints of assertion
// reports counted; returns the captured text.
template <typename Fn>
std::string WithAssertionsCaught(Fn fn)
{
    TrapCounter traps;
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

}  // namespace semtest

#endif
