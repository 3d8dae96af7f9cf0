// Failed assertion checks in tests: the breakpoint a check raises is
// counted by a SIGTRAP handler that just returns, so the program goes on,
// and the report written to the standard error handle can be collected.
#ifndef ZUASSERTCAPTURE_H
#define ZUASSERTCAPTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <atomic>
#include <string>

// Breakpoints the counting handler has seen in this process (lock-free, so
// the handler may count them).
inline std::atomic<int> g_cZuTestTraps{ 0 };

inline void ZuTestOnTrap(int)
{
    g_cZuTestTraps.fetch_add(1);
}

// Installs the counting handler, the previous one into *psaOld when given.
inline void CountTraps(struct sigaction *psaOld = nullptr)
{
    struct sigaction sa = {};
    sa.sa_handler = ZuTestOnTrap;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTRAP, &sa, psaOld);
}

// Breakpoints counted so far.
inline int TrapCount()
{
    return g_cZuTestTraps.load();
}

// Counts breakpoints and collects the standard error text from construction
// until Report (or destruction); the previous SIGTRAP handler comes back.
class AssertCapture
{
public:
    AssertCapture() : m_cTrapsBefore(TrapCount())
    {
        CountTraps(&m_saOld);
        testing::internal::CaptureStderr();
    }
    ~AssertCapture()
    {
        if (!m_fDone)
            Report();
    }
    AssertCapture(const AssertCapture &) = delete;
    AssertCapture &operator=(const AssertCapture &) = delete;

    // Ends the capture; returns what was written to the standard error handle.
    std::string Report()
    {
        m_fDone = true;
        std::string str = testing::internal::GetCapturedStderr();
        sigaction(SIGTRAP, &m_saOld, nullptr);
        return str;
    }
    // Breakpoints raised since construction.
    int Breaks() const { return TrapCount() - m_cTrapsBefore; }

private:
    struct sigaction m_saOld;
    int m_cTrapsBefore;
    bool m_fDone = false;
};

#endif // ZUASSERTCAPTURE_H
