// operator new that fails, in programs under the preload library: the
// new-handler loop, std::bad_alloc thrown through the C++ runtime, the
// nothrow forms, the size in the log, and a program without the C++
// runtime that calls operator new's entry point.
#include "crttest.h"
#include <signal.h>
#include <stdint.h>

namespace
{

typedef std::vector<const char *> FORMS;
const FORMS Throwing = { "new", "new[]", "aligned new", "aligned new[]" };
const FORMS Nothrow = { "nothrow new", "nothrow new[]", "nothrow aligned new", "nothrow aligned new[]" };

// The first of crt-newfail's sizes that no heap gives, as it prints it.
std::string HugeSize()
{
    return sizeof(size_t) > 4 ? "8589934592" : "4026531840";
}

// Runs crt-newfail in the mode; the run must end with 0 after a line
// "<form><suffix>" for each form and, within it, each suffix.
RUN ExpectLines(const char *pszMode, const FORMS &Forms, const std::vector<std::string> &Suffixes)
{
    RUN Run = RunProgram("crt-newfail", { pszMode }, QuietSettings());
    EXPECT_EQ(Run.iExit, 0) << Run.strErr;
    std::string strExpected;
    for (const char *pszForm : Forms)
        for (const std::string &strSuffix : Suffixes)
            strExpected += pszForm + strSuffix + "\n";
    EXPECT_EQ(Run.strOut, strExpected);
    return Run;
}

} // namespace

// Each throwing form throws std::bad_alloc for sizes beyond 32 bits and
// beyond the address space; the log names each failure with its size as
// asked, and nothing goes to the standard error handle.
TEST(OperatorNew, ThrowsBadAllocForHugeSizes)
{
    const std::string astrSizes[] = { HugeSize(), std::to_string(SIZE_MAX / 2 + 1), std::to_string(SIZE_MAX) };
    std::vector<std::string> Suffixes;
    for (const std::string &strSize : astrSizes)
        Suffixes.push_back(" " + strSize + ": bad_alloc");
    RUN Run = ExpectLines("throw", Throwing, Suffixes);
    EXPECT_EQ(Run.strErr, "");
    for (const std::string &strSize : astrSizes)
        EXPECT_EQ(CountOf(Run.strLog, "out of memory for " + strSize + " bytes; std::bad_alloc is thrown"), 4u)
            << Run.strLog;
    EXPECT_EQ(CountOf(Run.strLog, "operator new[] (aligned): out of memory for " + HugeSize() + " bytes"), 1u)
        << Run.strLog;
}

// A new-handler that frees a reserve and removes itself is called once;
// then the allocation ends in std::bad_alloc, not in an abort.  So it does
// when the handler throws std::bad_alloc itself, which reaches the program.
TEST(OperatorNew, HandlerThatGivesUpEndsInBadAlloc)
{
    for (const char *pszMode : { "handler-frees", "handler-throws" })
    {
        SCOPED_TRACE(pszMode);
        ExpectLines(pszMode, Throwing, { ": bad_alloc, handler calls 1" });
    }
}

// A handler that makes room (it lifts the address-space limit under which
// the allocation failed) is called once, and the retry gives the block,
// in every form.
TEST(OperatorNew, HandlerThatMakesRoomGetsTheBlock)
{
    FORMS All = Throwing;
    All.insert(All.end(), Nothrow.begin(), Nothrow.end());
    ExpectLines("handler-fixes", All, { ": a block, handler calls 1" });
}

// The nothrow forms give NULL without a handler, and after calling the
// handler as the throwing forms do: one that removes itself, and one that
// throws std::bad_alloc, which the nothrow form catches.
TEST(OperatorNew, NothrowFormsCallTheHandlerAndGiveNull)
{
    RUN Run = ExpectLines("nothrow", Nothrow, { ": NULL, NULL with handler calls 1, NULL with handler calls 1" });
    EXPECT_EQ(Run.strErr, "");
    EXPECT_EQ(CountOf(Run.strLog, "out of memory for"), 0u) << Run.strLog;
}

// Without the C++ runtime nothing can catch std::bad_alloc: operator new's
// entry point ends the program with a message that names the size.
TEST(OperatorNew, WithoutTheCxxRuntimeTheProgramIsAborted)
{
    RUN Run = RunProgram("crt-modes", { "new" }, QuietSettings());
    EXPECT_EQ(Run.iSignal, SIGABRT) << Run.strOut << Run.strErr;
    EXPECT_EQ(Run.strOut, "");
    EXPECT_EQ(CountOf(Run.strErr, "Quillock: operator new: out of memory for " + HugeSize() +
                                  " bytes and no C++ runtime is loaded to throw std::bad_alloc; the program is aborted."),
              1u)
        << Run.strErr;
    EXPECT_EQ(CountOf(Run.strLog, "out of memory for " + HugeSize() + " bytes"), 1u) << Run.strLog;
}
