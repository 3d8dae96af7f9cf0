// The platform services of logging: the log file's lock, system log
// records, the executable's path and the calling thread's stack bounds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <thread>

#include "logtest.h"
#include "zuinternal.h"

// Runs the operating system services that logging relies on against real files, sockets, threads
// and signals. The file and socket tests each work in a directory from NewTestDir(), and check the
// outcome from outside the service, by reading the file back or receiving the datagram. The stack
// test gathers bounds through StackBounds(), both in ordinary code and in a signal handler on an
// alternate stack. The handler passes its findings through globals, so the threads using it must
// run one after another.
TEST(LogPlatform, LogFileIsHeldAgainstSecondOpens)
{
    std::string path = NewTestDir("lock") + "/held.log";
    ZUOSLOGFILE File, Second;
    ASSERT_EQ(zuOsLogFileOpen(path.c_str(), &File), ZUOSLOG_OPENED);
    EXPECT_TRUE(zuOsLogFileWrite(&File, "kept\r\n", 6));
    // The second open comes from the same process, so the hold must work between two opens within
    // one process, not just between processes.
    EXPECT_EQ(zuOsLogFileOpen(path.c_str(), &Second), ZUOSLOG_HELD);
    EXPECT_EQ(Second.fd, -1);
    EXPECT_EQ(ReadFile(path), "kept\r\n");
    // Close-on-exec keeps a program started by this process from inheriting the descriptor.
    EXPECT_TRUE(fcntl(File.fd, F_GETFD) & FD_CLOEXEC);
    zuOsLogFileClose(&File);

    ASSERT_EQ(zuOsLogFileOpen(path.c_str(), &File), ZUOSLOG_OPENED);     // free again: kept until cut
    char ach[8];
    EXPECT_EQ(zuOsLogFileRead(&File, 0, ach, sizeof(ach)), 6u);
    EXPECT_EQ(zuOsLogFileSize(&File), 6u);
    EXPECT_TRUE(zuOsLogFileCut(&File, 2));
    EXPECT_EQ(ReadFile(path), "ke");
    zuOsLogFileClose(&File);
    EXPECT_EQ(zuOsLogFileOpen((NewTestDir("lock") + "/no/such/dir").c_str(), &File), ZUOSLOG_FAILED);
}

TEST(LogPlatform, SystemLogRecord)
{
    std::string path = NewTestDir("syslog") + "/log";
    int fdServer = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fdServer, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The length must be strictly less than the array, because strcpy also writes the terminating
    // NUL.
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fdServer, (struct sockaddr *)&addr, sizeof(addr)), 0);

    const char szLine[] = "Zubase;0;t.c(1);T();7-Printf: hello";
    EXPECT_TRUE(zuOsSysLogSendTo(path.c_str(), szLine, sizeof(szLine) - 1));
    char ach[2048];
    // Not waiting turns a record that never arrived into a failed assertion instead of a hung
    // test.
    ssize_t cb = recv(fdServer, ach, sizeof(ach), MSG_DONTWAIT);
    ASSERT_GT(cb, 0);
    // In syslog's numbering 15 is facility 1 (user) times 8 plus severity 7 (debug).
    EXPECT_EQ(std::string(ach, (size_t)cb), "<15>Zubase[" + std::to_string(getpid()) + "]: [253:42] " + szLine);
    close(fdServer);
    EXPECT_FALSE(zuOsSysLogSendTo(path.c_str(), szLine, sizeof(szLine) - 1));   // nobody listens
}

TEST(LogPlatform, ExecutablePath)
{
    char ach[4096];
    size_t cch = zuOsExecutablePath(ach, sizeof(ach));
    EXPECT_EQ(std::string(ach, cch), SelfExe());
    EXPECT_EQ(zuOsExecutablePath(ach, cch), 0u);        // does not fit with its NUL
    EXPECT_EQ(zuOsExecutablePath(ach, cch + 1), cch);
}

namespace
{

struct Bounds
{
    uintptr_t uLow = 0, uHigh = 0;
    bool fOk = false;
    // The range is half open: uLow belongs to the stack, uHigh is the first address past it.
    bool Holds(const void *pv) const { return (uintptr_t)pv >= uLow && (uintptr_t)pv < uHigh; }
};

Bounds StackBounds()
{
    Bounds b;
    b.fOk = zuOsStackBounds(&b.uLow, &b.uHigh);
    return b;
}

Bounds g_boundsInHandler;
int g_iOnAltStack;

void OnUsr2(int)
{
    int iLocal;
    g_boundsInHandler = StackBounds();
    // A local's address shows which stack the handler runs on. Outside the thread's reported
    // bounds means the alternate one.
    g_iOnAltStack = !g_boundsInHandler.Holds(&iLocal);
}

// The thread's bounds, then the bounds a handler on an alternate stack
// gets, asked first there (a fresh thread) or after the thread asked.
void BoundsOnAThread(bool fAskFirst, Bounds &own, Bounds &inHandler, bool &fOnAltStack)
{
    std::vector<char> altStack(64 * 1024);
    stack_t ss = {};
    ss.ss_sp = altStack.data();
    ss.ss_size = altStack.size();
    sigaltstack(&ss, nullptr);
    struct sigaction sa = {};
    sa.sa_handler = OnUsr2;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, nullptr);
    if (fAskFirst)
        own = StackBounds();
    // The signal goes to this very thread, since sigaltstack() applies only to the thread that
    // called it.
    pthread_kill(pthread_self(), SIGUSR2);
    if (!fAskFirst)
        own = StackBounds();
    inHandler = g_boundsInHandler;
    fOnAltStack = g_iOnAltStack;
    // The alternate stack must be disabled before altStack is freed at the end of the function.
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
}

} // namespace

TEST(LogPlatform, StackBoundsOfEachThread)
{
    int iLocal;
    Bounds main = StackBounds();
    ASSERT_TRUE(main.fOk);
    EXPECT_TRUE(main.Holds(&iLocal));
    EXPECT_FALSE(main.Holds(ReadFile("/proc/self/maps").data()));   // the heap
    Bounds again = StackBounds();
    EXPECT_EQ(again.uLow, main.uLow);
    EXPECT_EQ(again.uHigh, main.uHigh);

    // Both orders matter: with false, the thread's first query happens on the alternate stack, and
    // must still yield the thread's own bounds.
    for (bool fAskFirst : { true, false })
    {
        Bounds own, inHandler;
        bool fOnAltStack = false;
        uintptr_t uThreadLocal = 0;
        std::thread([&] {
            int iThreadLocal;
            uThreadLocal = (uintptr_t)&iThreadLocal;
            BoundsOnAThread(fAskFirst, own, inHandler, fOnAltStack);
        }).join();
        ASSERT_TRUE(own.fOk);
        EXPECT_TRUE(own.Holds((void *)uThreadLocal));
        EXPECT_FALSE(own.Holds(&iLocal));
        EXPECT_TRUE(fOnAltStack);
        EXPECT_TRUE(inHandler.fOk);
        EXPECT_EQ(inHandler.uLow, own.uLow) << fAskFirst;
        EXPECT_EQ(inHandler.uHigh, own.uHigh) << fAskFirst;
    }
}
