// The fast walk by cached unwind rules against libgcc's walk: from one
// call site both give the same frames, through code with and without
// frame pointers, realigned frames, deep recursion, callbacks of the C and
// C++ libraries, a thread's stack to its end, a signal handler, every
// depth, a fork's child and eight threads at once; and the fast walk is
// the one taken where the rules are simple.  A module loaded where an
// unloaded one was is walked by its own rules, and a rule that points past
// the stack's top ends the walk without a fault.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include "zuStack/zustack.h"
#include "zustackchain.h"
#include "zutesthelp.h"

namespace
{

struct WALKS
{
    std::vector<const void *> Fast, Libgcc;
    bool                      fFast;        // the fast walk kept to its rules
};

unsigned Opaque(unsigned u)
{
    __asm__("" : "+r"(u));
    return u;
}

// Both walks of this function's stack, from one call site, cMax frames.
__attribute__((noinline)) WALKS WalkBoth(size_t cMax)
{
    void    *aapv[2][ZUSTACK_DEPTH_MAX];
    ZUOSWALK aWalk[2];
    for (unsigned i = 0; i < Opaque(2); i++)
    {
        aWalk[i] = { 0, 0, 0, aapv[i], cMax, 0, 0, 0, nullptr, 0, (ZUBOOL)Opaque(i) };
        zuOsStackWalkCaller(&aWalk[i]);
    }
    __asm__ volatile("" ::: "memory");
    typedef std::vector<const void *> FRAMES;
    return { FRAMES(aapv[0], aapv[0] + aWalk[0].c), FRAMES(aapv[1], aapv[1] + aWalk[1].c), !aWalk[0].fLibgcc };
}

size_t   cDepth;
WALKS    Walks;

void *WalkLeaf(void *)
{
    Walks = WalkBoth(cDepth);
    __asm__ volatile("" ::: "memory");
    return nullptr;
}

void WalkInHandler(int)
{
    WalkLeaf(nullptr);
}

struct SITUATION
{
    const char           *pszName;
    std::function<void()> fnWalk;
    bool                  fFast;            // the fast walk keeps to its rules, at up to 16 frames
};

const std::vector<SITUATION> &Situations()
{
    static const std::vector<SITUATION> aSituations = {
        { "a chain without frame pointers", [] { StackChain1(WalkLeaf, nullptr); }, true },
        { "a chain with frame pointers", [] { StackChainFp1(WalkLeaf, nullptr); }, true },
        { "a realigned frame", [] { StackRealigned(WalkLeaf, nullptr); }, true },
        { "deep recursion", [] { StackBranch(WalkLeaf, nullptr, 0x2D5A96u, 40); }, true },
        { "a qsort comparator",
          [] {
              int  ai[] = { 3, 1, 2 };
              bool fDone = false;
              static bool *pfDone;
              pfDone = &fDone;
              qsort(ai, 3, sizeof(int), [](const void *pv1, const void *pv2) {
                  if (!*pfDone)
                      WalkLeaf(nullptr);
                  *pfDone = true;
                  return *(const int *)pv1 - *(const int *)pv2;
              });
          },
          true },
        { "std::sort with a lambda",
          [] {
              std::vector<int> Values = { 5, 3, 9, 1, 7, 2, 8 };
              bool             fDone = false;
              std::sort(Values.begin(), Values.end(), [&fDone](int i1, int i2) {
                  if (!fDone)
                      WalkLeaf(nullptr);
                  fDone = true;
                  return i1 < i2;
              });
          },
          true },
        { "std::function", [] { std::function<void()> fn = [] { WalkLeaf(nullptr); }; fn(); }, true },
        { "std::call_once through the C++ library",
          [] {
              std::once_flag Once;
              std::call_once(Once, [] { WalkLeaf(nullptr); });
          },
          true },
        { "a thread's stack", [] { std::thread([] { WalkLeaf(nullptr); }).join(); }, true },
        { "a signal handler",
          [] {
              struct sigaction sa = {}, saOld;
              sa.sa_handler = WalkInHandler;
              sigaction(SIGUSR1, &sa, &saOld);
              raise(SIGUSR1);
              sigaction(SIGUSR1, &saOld, nullptr);
          },
          false },
    };
    return aSituations;
}

// Every situation at every depth: the same frames; the fast walk where
// the situation allows.  The failures, one line each.
std::string WalkEverySituation()
{
    std::string strBad;
    for (const SITUATION &Situation : Situations())
        for (size_t c : { 1, 2, 16, 64 })
        {
            cDepth = c;
            Situation.fnWalk();
            if (Walks.Fast != Walks.Libgcc || Walks.Fast.empty())
                strBad += std::string(Situation.pszName) + " at " + std::to_string(c) + ": "
                        + std::to_string(Walks.Fast.size()) + " frames, libgcc's " + std::to_string(Walks.Libgcc.size())
                        + "\n";
            else if (Situation.fFast && c <= 16 && !Walks.fFast)
                strBad += std::string(Situation.pszName) + " at " + std::to_string(c) + ": not by the rules\n";
        }
    return strBad;
}

} // namespace

TEST(Stack, FastWalkGivesLibgccsFrames)
{
    EXPECT_EQ(WalkEverySituation(), "");
    // Again from the filled cache, and in a fork's child of this process.
    EXPECT_EQ(WalkEverySituation(), "");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (!pid)
        _exit(WalkEverySituation().empty() ? 0 : 1);
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
}

// The frames of a thread's whole stack and the main thread's end where
// libgcc's do, at the outermost frame.
TEST(Stack, FastWalkEndsAtTheOutermostFrame)
{
    cDepth = ZUSTACK_DEPTH_MAX;
    std::thread([] { StackChain1(WalkLeaf, nullptr); }).join();
    EXPECT_EQ(Walks.Fast, Walks.Libgcc);
    EXPECT_TRUE(Walks.fFast);
    EXPECT_LT(Walks.Fast.size(), 16u);
}

// Eight threads walk many paths at once through the shared cache of
// rules, every walk the same as libgcc's.
TEST(Stack, ThreadsWalkByRulesAsLibgcc)
{
    constexpr unsigned       cThreads = 8, cPaths = 256;
    std::atomic<unsigned>    cBad(0), cFast(0);
    std::vector<std::thread> Threads;
    for (unsigned i = 0; i < cThreads; i++)
        Threads.emplace_back([&cBad, &cFast, i] {
            for (unsigned uPath = 0; uPath < cPaths; uPath++)
            {
                WALKS W;
                StackBranch(
                    [](void *pv) -> void * {
                        *(WALKS *)pv = WalkBoth(32);
                        return nullptr;
                    },
                    &W, uPath * 13 + i, 16);
                cBad += W.Fast != W.Libgcc || W.Fast.size() != 32;
                cFast += W.fFast;
            }
        });
    for (std::thread &Thread : Threads)
        Thread.join();
    EXPECT_EQ(cBad.load(), 0u);
    EXPECT_EQ(cFast.load(), cThreads * cPaths);
}

// A frame whose call-frame information makes no sense (its CFA a gigabyte
// outward) ends the fast walk there, instead of a read far off the stack.
TEST(Stack, FastWalkEndsAtANonsensicalFrame)
{
    static std::vector<const void *> Frames;
    static bool                      fFast;
    StackBogusCfa(
        [](void *) -> void * {
            void    *apv[16];
            ZUOSWALK Walk = { 0, 0, 0, apv, 16, 0, 0, 0, nullptr, 0, FALSE };
            zuOsStackWalkCaller(&Walk);
            Frames.assign(apv, apv + Walk.c);
            fFast = !Walk.fLibgcc;
            return nullptr;
        },
        nullptr);
    EXPECT_TRUE(fFast);
    ASSERT_EQ(Frames.size(), 2u);
    EXPECT_EQ(StackFunctionOf(Frames[1]), (const void *)StackBogusCfa);
}

// A module unloaded and another, with other frame layouts, loaded where it
// was: the walk through the second is by its rules, not by the first's
// cached at the same return address (which would end it early).
TEST(Stack, FastWalkFollowsTheModuleLoadedNow)
{
    static WALKS W;
    const void  *apvRet[2] = {};
    for (unsigned i = 0; i < 2; i++)
    {
        void *pvModule = dlopen(i ? ZUSTACK_WALK_MODULE_1 : ZUSTACK_WALK_MODULE_0, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(pvModule, nullptr) << dlerror();
        auto pfnThrough = (void *(*)(void *(*)(void *), void *))dlsym(pvModule, "ZuWalkThrough");
        apvRet[i] = dlsym(pvModule, "ZuWalkRet");
        ASSERT_TRUE(pfnThrough && apvRet[i]);
        if (i && apvRet[1] != apvRet[0])
        {
            dlclose(pvModule);
            GTEST_SKIP() << "the loader put the second module elsewhere";
        }
        for (unsigned iRound = 0; iRound < 2; iRound++)     // the second from the cache
        {
            pfnThrough(
                [](void *) -> void * {
                    W = WalkBoth(16);
                    return nullptr;
                },
                nullptr);
            EXPECT_EQ(W.Fast, W.Libgcc) << "layout " << i << ", round " << iRound;
            EXPECT_TRUE(W.fFast) << "layout " << i << ", round " << iRound;
            EXPECT_NE(std::find(W.Fast.begin(), W.Fast.end(), apvRet[i]), W.Fast.end());
            EXPECT_GE(W.Fast.size(), 4u);
        }
        dlclose(pvModule);
    }
}

// A thread on a small stack of its own, unmapped memory above it, walks
// from a frame whose CFA lies past the stack's top: the walk ends there,
// in a child process so that a fault shows as its end.
TEST(Stack, FastWalkStaysBelowTheStacksTop)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (!pid)
    {
        constexpr size_t cbStack = 256 * 1024, cbReserve = 4 * 1024 * 1024;
        void *pv = mmap(nullptr, cbReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (pv == MAP_FAILED || mprotect(pv, cbStack, PROT_READ | PROT_WRITE) != 0)
            _exit(2);
        pthread_attr_t Attr;
        pthread_attr_init(&Attr);
        pthread_attr_setstack(&Attr, pv, cbStack);
        pthread_t Thread;
        static size_t cFrames;
        static bool   fFast;
        if (pthread_create(&Thread, &Attr,
                           [](void *) -> void * {
                               return StackFarCfa(
                                   [](void *) -> void * {
                                       void    *apv[16];
                                       ZUOSWALK Walk = { 0, 0, 0, apv, 16, 0, 0, 0, nullptr, 0, FALSE };
                                       cFrames = zuOsStackWalkCaller(&Walk);
                                       fFast = !Walk.fLibgcc;
                                       return nullptr;
                                   },
                                   nullptr);
                           },
                           nullptr) != 0)
            _exit(3);
        pthread_join(Thread, nullptr);
        _exit(fFast && cFrames == 2 ? 0 : 4);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0)
        << (WIFSIGNALED(iStatus) ? "signal " + std::to_string(WTERMSIG(iStatus)) : "exit " + std::to_string(WEXITSTATUS(iStatus)));
}
