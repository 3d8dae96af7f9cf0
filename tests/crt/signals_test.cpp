// Faults and signals under the preload library: a fault diagnosed while
// another thread holds the loader's lock, and the program's own SIGSEGV
// handlers, which run after the diagnosis as they would have run without
// the debug heap (crt-signals).
#include "crttest.h"
#include <signal.h>

namespace
{

bool Contains(const std::string &strText, const std::string &strRegex)
{
    return testing::internal::RE::PartialMatch(strText, strRegex);
}

const char szReport[] = "Quillock - EF Violation!";

} // namespace

// A thread that walks the module list and allocates in its callback holds
// the loader's lock while it waits for its heap, which the diagnosis of a
// fault in one of its blocks holds: the diagnosis names the faulting
// instruction's module without that lock.  Each fault is mended, so the
// program goes on to the next one.  The walker frees blocks all the time,
// so a mended block may leave the quarantine and its page be guarded again
// before the read is retried: a read may then fault, and be reported, twice.
TEST(Signals, FaultWhileAThreadHoldsTheLoadersLock)
{
    RUN Run = RunProgram("crt-signals", { "loader" },
                         QuietSettings({ { "QUILLOCK_AUTOFIX_ENABLED", "" }, { "QUILLOCK_MAX_FREED", "256M" } }), true, 60);
    EXPECT_EQ(Run.iSignal, 0) << "hung: " << Run.strOut;
    EXPECT_EQ(Run.iExit, 0) << Run.strErr;
    EXPECT_EQ(Run.strOut, "loader: 20 faults diagnosed\n");
    EXPECT_GE(CountOf(Run.strLog, szReport), 20u);
    EXPECT_LE(CountOf(Run.strLog, szReport), 40u);
    EXPECT_TRUE(Contains(Run.strLog, "EIP is in crt-signals 0x000[0-9]:0x[0-9a-f]+")) << Run.strLog.substr(0, 2000);
}

// The program's own SIGSEGV handlers, each after a use after free: the
// fault is reported first, then the handler runs with the mask and flags
// the program asked for and ends the process as it decides.  What the
// program set is what it reads back; before it set anything, the default.
TEST(Signals, TheProgramsHandlerRunsAfterTheReport)
{
    struct CASE
    {
        const char *pszMode;
        const char *pszOut;
        int         iExit, iSignal;
    } const aCases[] = {
        // SA_SIGINFO with the address, SA_NODEFER, SIGUSR1 from sa_mask;
        // SA_RESETHAND leaves the repeated fault to the default action.
        { "sigaction",
          "before: default, default\nread back: as set\n"
          "handler: signal 11, at the block 1, SIGSEGV blocked 0, SIGUSR1 blocked 1, now default\n",
          -1, SIGSEGV },
        // signal(): its signal blocked in the handler, which stays.
        { "signal",
          "before: default, as set\n"
          "handler: signal 11, at the block -1, SIGSEGV blocked 1, SIGUSR1 blocked 0, now a handler\n",
          3, 0 },
        // A handler that returns meets the fault again, which is reported once.
        { "again", "handler: call 1\nhandler: call 2\nhandler: call 3\n", 5, 0 },
        // Ignored: a SIGSEGV sent is ignored, a fault still ends the process.
        { "ignore", "sent: ignored, went on\n", -1, SIGSEGV },
    };
    for (const CASE &Case : aCases)
    {
        RUN Run = RunProgram("crt-signals", { Case.pszMode }, QuietSettings(), true, 60);
        EXPECT_EQ(Run.strOut, Case.pszOut) << Case.pszMode;
        EXPECT_EQ(Run.iExit, Case.iExit) << Case.pszMode << ": " << Run.strErr;
        EXPECT_EQ(Run.iSignal, Case.iSignal) << Case.pszMode;
        EXPECT_EQ(CountOf(Run.strLog, szReport), 1u) << Case.pszMode << "\n" << Run.strLog;
        EXPECT_TRUE(Contains(Run.strLog, "The heap block is freed\\.")) << Case.pszMode;
    }
}

// A fault outside the heaps goes straight to the program's handler, which
// gives the page access and returns: the access runs again and succeeds.
TEST(Signals, AFaultOutsideTheHeapsGoesStraightToTheProgram)
{
    RUN Run = RunProgram("crt-signals", { "repair" }, QuietSettings(), true, 60);
    EXPECT_EQ(Run.iExit, 0) << Run.strErr;
    EXPECT_EQ(Run.strOut, "repair: r\n");
    EXPECT_EQ(Run.strErr, "");
    EXPECT_EQ(CountOf(Run.strLog, szReport), 0u);
}

// Without the fault handler the program's sigaction is the C library's:
// the same handler runs, and nothing is reported.
TEST(Signals, WithoutTheFaultHandlerTheProgramsActionIsTheKernels)
{
    RUN Run = RunProgram("crt-signals", { "sigaction" }, QuietSettings({ { "QUILLOCK_FAULT_HANDLER_DISABLED", "" } }),
                         true, 60);
    EXPECT_EQ(Run.iSignal, SIGSEGV);
    EXPECT_EQ(Run.strOut, "before: default, default\nread back: as set\n"
                          "handler: signal 11, at the block 1, SIGSEGV blocked 0, SIGUSR1 blocked 1, now default\n");
    EXPECT_EQ(CountOf(Run.strLog, szReport), 0u);
}
