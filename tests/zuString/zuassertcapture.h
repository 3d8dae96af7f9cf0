// Runs code whose assertion checks fail: the breakpoint they raise is
// caught by a SIGTRAP handler that just returns, and the report written to
// the standard error handle is collected.
#ifndef ZUASSERTCAPTURE_H
#define ZUASSERTCAPTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <string>

class AssertCapture
{
public:
    AssertCapture()
    {
        struct sigaction sa = {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTRAP, &sa, &m_saOld);
        testing::internal::CaptureStderr();
    }
    ~AssertCapture()
    {
        if (!m_fDone)
            Report();
    }
    // Ends the capture; returns what was written to the standard error handle.
    std::string Report()
    {
        m_fDone = true;
        std::string str = testing::internal::GetCapturedStderr();
        sigaction(SIGTRAP, &m_saOld, nullptr);
        return str;
    }

private:
    struct sigaction m_saOld;
    bool m_fDone = false;
};

#endif // ZUASSERTCAPTURE_H
