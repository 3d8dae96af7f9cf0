// The log facility across a fork: forks made while other threads are inside
// it leave every lock and every line slot usable in the child.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "logtest.h"
#include "zuLog/zulog.h"

namespace
{

constexpr int cSlots = 126;                     // the slots handed out
constexpr int cForks = 30;

ZULOGDEFTYPEINFO aOn[ZULOG_TYPE_LAST + 1] = {
    { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 },
    { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 },
};
ZULOGMODDATA ModLoad = { "ForkLoad", "registered and removed without pause", 0, NULL,
                         0, NULL, ZULOG_TYPE_LAST + 1, aOn, 0, NULL, 1, 1 };
ZULOGMODDATA ModChild = { "ForkChild", "registered by each child", 0, NULL,
                          0, NULL, ZULOG_TYPE_LAST + 1, aOn, 0, NULL, 1, 1 };

// What a child does with every lock and slot; 0 when all went and no check
// of the facility failed.
int Child(int i, int iHeld)
{
    int cTraps = TrapCount();
    zuLogFixPrintf2(hzuLogMod, "forked", 1, "Child", ZULOG_TYPE_PRINTF, iHeld);
    zuLogFatalMessage(ZULOGMSG_OK, "Child", NULL, "forked", 2, "Child", "child %d", i);
    HZULOGMOD hMod = zuLogInitMod(&ModChild, "forked", 3, "Child");
    if (!hMod)
        return 2;
    zuLogTermMod(hMod, "forked", 4, "Child");
    int aiSlots[cSlots];
    for (int &iSlot : aiSlots)
        iSlot = zuLogFixPrintf1("slot");
    for (int iSlot : aiSlots)
        zuLogFixPrintf2(hzuLogMod, "forked", 5, "Child", ZULOG_TYPE_PRINTF, iSlot);
    return TrapCount() == cTraps ? 0 : 3;
}

} // namespace

// Threads log lines, show messages (as text, sent to /dev/null here) and
// register a module (the module tree's writer) without pause, while the
// main thread forks holding a slot of its own.  Each child logs that slot,
// shows a message, registers a module and takes every slot at once; a lock
// or slot left taken would hold it until its alarm.
TEST(LogFork, ChildFindsEveryLockAndSlotFree)
{
    static std::once_flag s_Handlers;
    std::call_once(s_Handlers, [] { pthread_atfork(zulogForkPrepare, zulogForkParent, zulogForkChild); });
    LogTail tail;
    int fdErr = dup(2);
    int fdNull = open("/dev/null", O_WRONLY);
    ASSERT_GE(fdErr, 0);
    ASSERT_EQ(dup2(fdNull, 2), 2);
    close(fdNull);

    // The load runs while the main thread is in fork, not while it waits.
    std::atomic<bool> fStop{ false }, fForking{ false };
    std::vector<std::thread> Threads;
    auto Load = [&](const std::function<void(int)> &fnOne) {
        Threads.emplace_back([&, fnOne] {
            for (int i = 0; !fStop; i++)
                if (fForking)
                    fnOne(i);
                else
                    std::this_thread::yield();
        });
    };
    for (int t = 0; t < 2; t++)
        Load([t](int i) { zuLog(hzuLogMod, "load", t, "Load", ZULOG_TYPE_PRINTF, "line %d", i); });
    Load([](int i) { zuLogFatalMessage(ZULOGMSG_OK, "Load", NULL, "load", 2, "Load", "message %d", i); });
    Load([](int) { zuLogTermMod(zuLogInitMod(&ModLoad, "load", 3, "Load"), "load", 4, "Load"); });

    std::vector<int> Failed;
    for (int i = 0; i < cForks; i++)
    {
        int iHeld = zuLogFixPrintf1("held across fork %d", i);
        fForking = true;
        pid_t pid = fork();
        fForking = false;
        if (pid == 0)
        {
            alarm(10);
            _exit(Child(i, iHeld));
        }
        zuLogFixPrintf2(hzuLogMod, "parent", 1, "Parent", ZULOG_TYPE_PRINTF, iHeld);
        int iStatus = -1;
        if (pid < 0 || waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus) || WEXITSTATUS(iStatus))
            Failed.push_back(iStatus);
    }
    fStop = true;
    for (std::thread &Thread : Threads)
        Thread.join();
    dup2(fdErr, 2);
    close(fdErr);

    EXPECT_TRUE(Failed.empty()) << Failed.size() << " children failed, the first with status " << Failed[0];
    std::string strLog = tail.Raw();
    size_t cHeld = 0;
    for (size_t pos = 0; (pos = strLog.find(";forked(1);Child();7-Printf: held across fork", pos)) != std::string::npos; pos++)
        cHeld++;
    EXPECT_EQ(cHeld, (size_t)cForks);
}
