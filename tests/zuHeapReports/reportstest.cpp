// Helpers of the report and fault tests (reportstest.h).
#include "reportstest.h"
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <regex>
#include "zuLog/zulog.h"

namespace
{

// ---- The example handler of docs/fault-handler.md, as it stands there ----

struct sigaction saPrevSegv, saPrevBus;

// Tells a write from a read by the processor's error code, which x86 supplies for a page fault
// (trap 14): bit 1 is set for a write. Other traps, and other processors, give enmUnknown.
ENMACCESS QuillockAccessOf(const ucontext_t *pContext)
{
#if defined(__x86_64__) || defined(__i386__)
    if (pContext->uc_mcontext.gregs[REG_TRAPNO] == 14)
        return (pContext->uc_mcontext.gregs[REG_ERR] & 2) ? enmWrite : enmRead;
#endif
    return enmUnknown;
}

void *QuillockInstructionOf(const ucontext_t *pContext)
{
#if defined(__x86_64__)
    return (void *)pContext->uc_mcontext.gregs[REG_RIP];
#elif defined(__i386__)
    return (void *)pContext->uc_mcontext.gregs[REG_EIP];
#else
    return NULL;
#endif
}

void QuillockFaultHandler(int iSignal, siginfo_t *pInfo, void *pvContext)
{
    ucontext_t *pContext = (ucontext_t *)pvContext;
    // If the heap dealt with the fault, returning runs the faulting instruction again, this time
    // with success expected.
    if (QuillockException(pInfo->si_addr, QuillockAccessOf(pContext),
                          QuillockInstructionOf(pContext), pContext))
        return;
    // The fault isn't the heap's. With the previous action back in place the instruction faults
    // again on return, and that action gets the signal at the original place.
    sigaction(iSignal, iSignal == SIGBUS ? &saPrevBus : &saPrevSegv, NULL);
}

int QuillockInstallFaultHandler(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = QuillockFaultHandler;
    // Without SA_SIGINFO the handler wouldn't be given the fault address and the context it reads.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    // Saves the previous actions for the handler. It should run once per process: a second call
    // would save this handler as its own predecessor, and a foreign fault would then repeat
    // forever.
    if (sigaction(SIGSEGV, &sa, &saPrevSegv) != 0 || sigaction(SIGBUS, &sa, &saPrevBus) != 0)
        return -1;
    return 0;
}

// Every test ends with the heaps it left consistent.
const int iChecked = (CheckHeapsAfterEachTest(), 0);

// The events of a log text whose type is Quillock or zuLogMsg, each as
// "<type>: <message>".
std::vector<std::string> ParseEvents(const std::string &strLog)
{
    std::vector<std::string> Events;
    for (const std::string &strEvent : LogEventsOf(strLog))
        if (strEvent.rfind("Quillock: ", 0) == 0 || strEvent.rfind("zuLogMsg: ", 0) == 0)
            Events.push_back(strEvent);
    return Events;
}

// A failed ASSERT leaves only this function, so RunFresh() has to ask for failures before it runs
// the body.
void StartFresh()
{
    ASSERT_EQ(zuLogInit(), 0);
    ASSERT_EQ(InitZubaseLog(), 0);
    ASSERT_EQ(QuillockInstallFaultHandler(), 0);
    // Ends a hanging test: unless handled, SIGALRM terminates the process after 30 seconds.
    alarm(30);
}

} // namespace

std::vector<std::string> RunFresh(const SETTINGS &Settings, const std::function<void()> &fnBody,
                                  ENDING enmEnding, const std::string &strStderr)
{
    // The settings are in force from the start of the fresh process. The body and the heap check
    // run there, while the ending and the log are examined here afterwards.
    FRESHRUN Run = RunInFreshProcess(Settings,
                                     [&]
                                     {
                                         StartFresh();
                                         if (!::testing::Test::HasFailure())
                                             fnBody();
                                         ExpectHeapsConsistent();
                                     });
    ExpectEnded(Run, enmEnding, strStderr);
    return ParseEvents(Run.strLog);
}

// Writes straight to the standard error descriptor without buffering, so the mark is out even if
// the process dies right after it.
void Mark(const char *pszMark)
{
    (void)!write(2, pszMark, strlen(pszMark));
}

std::string Capture(const std::function<void(int fd)> &fnWrite)
{
    int fd = memfd_create("report", 0);
    EXPECT_GE(fd, 0);
    fnWrite(fd);
    std::string str;
    char ach[4096];
    ssize_t cb;
    // Writing left the file offset at the end, where a read would return nothing.
    lseek(fd, 0, SEEK_SET);
    while ((cb = read(fd, ach, sizeof(ach))) > 0)
        str.append(ach, (size_t)cb);
    close(fd);
    return str;
}

std::vector<std::string> CaptureEvents(const std::function<void()> &fn)
{
    const std::string strPath = getenv("ZULOG_LOGFILENAME");
    // The log's size before the call marks where its new events begin. The log may therefore only
    // grow while fn runs, since substr() throws if the file has become shorter than this.
    const size_t cchBefore = ReadFile(strPath).size();
    fn();
    return ParseEvents(ReadFile(strPath).substr(cchBefore));
}

std::vector<std::string> CaptureLog(const std::function<void(int fd)> &fnWrite)
{
    std::vector<std::string> Messages;
    // The descriptor -1 directs the report to the log. Events of the type zuLogMsg are skipped,
    // and the others lose their type prefix.
    for (const std::string &strEvent : CaptureEvents([&]() { fnWrite(-1); }))
        if (strEvent.rfind("Quillock: ", 0) == 0)
            Messages.push_back(strEvent.substr(strlen("Quillock: ")));
    return Messages;
}

std::string FindEvent(const std::vector<std::string> &Events, const std::string &strPart)
{
    for (const std::string &strEvent : Events)
        if (strEvent.find(strPart) != std::string::npos)
            return strEvent;
    return "";
}

std::string NoTimes(const std::string &str)
{
    // Matches only times with exactly seven decimals, and a time in another format stays in the
    // text. The expression is compiled once and kept.
    static const std::regex reTime(R"(\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\.\d{7})");
    return std::regex_replace(str, reTime, "<time>");
}

std::vector<std::string> Lines(const std::string &str)
{
    std::vector<std::string> Result;
    for (size_t off = 0; off < str.size();)
    {
        size_t offEnd = str.find("\r\n", off);
        // The line end stays with its line, so the pieces joined give the text again. A last line
        // without one is kept as it is, and an empty text gives no lines.
        offEnd = offEnd == std::string::npos ? str.size() : offEnd + 2;
        Result.push_back(str.substr(off, offEnd - off));
        off = offEnd;
    }
    return Result;
}

PINFONODE UsedRecord(PQUILLOCK pHeap, const void *pv)
{
    return INFindUsed(pHeap, pv);
}
