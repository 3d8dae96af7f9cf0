// Stack capture and the stack depot: stacks through code without frame
// pointers, from a fault's machine context, ids that name each distinct
// stack once, the depot's bound, and captures of many threads at once.
// Each case is a fresh process: the depot is set up once a process.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <set>
#include <thread>
#include <vector>
#include "zuStack/zustack.h"
#include "zustackchain.h"
#include "zutesthelp.h"
#include "zutestproc.h"

namespace
{

// Expects frames iFirst to iFirst + 2 in StackChain3, 2 and 1, in this order.
void ExpectChainAt(const std::vector<const void *> &Frames, size_t iFirst)
{
    ASSERT_GE(Frames.size(), iFirst + 3);
    EXPECT_EQ(StackFunctionOf(Frames[iFirst]), (const void *)StackChain3);
    EXPECT_EQ(StackFunctionOf(Frames[iFirst + 1]), (const void *)StackChain2);
    EXPECT_EQ(StackFunctionOf(Frames[iFirst + 2]), (const void *)StackChain1);
}

__attribute__((noinline)) void *CaptureLeaf(void *)
{
    void *pv = (void *)(uintptr_t)ZuStackCapture(NULL, 0);
    __asm__ volatile("" ::: "memory");
    return pv;
}

// u, unknown to the compiler: a loop up to it is not unrolled into call
// sites of their own.
unsigned Opaque(unsigned u)
{
    __asm__("" : "+r"(u));
    return u;
}

ZUSTACKID CaptureThroughChain()
{
    return (ZUSTACKID)(uintptr_t)StackChain1(CaptureLeaf, nullptr);
}

void ExpectFreshOk(const std::function<void()> &fnBody, const std::string &strStderr = "")
{
    ExpectEnded(RunInFreshProcess({}, fnBody), ENDING::Exit0, strStderr);
}

} // namespace

// The stack of a call through three functions without frame pointers: the
// leaf, then the chain, innermost first; the same stack again is the same
// id, another call site another one; at most the depth's frames are kept.
TEST(Stack, CapturesThroughFramesWithoutFramePointers)
{
    ExpectFreshOk([] {
        ZuStackInit(16, 0x100000);
        ZUSTACKID aid[2];
        for (unsigned i = 0; i < Opaque(2); i++)
            aid[i] = CaptureThroughChain();             // one call site
        ASSERT_NE(aid[0], 0u);
        EXPECT_EQ(aid[0], aid[1]);
        std::vector<const void *> Frames = StackFramesOf(aid[0]);
        EXPECT_EQ(StackFunctionOf(Frames[0]), (const void *)CaptureLeaf);
        ExpectChainAt(Frames, 1);
        EXPECT_LE(Frames.size(), 16u);
        // Then this function and the test framework's frames.
        EXPECT_GT(Frames.size(), 5u);
        EXPECT_NE(CaptureThroughChain(), ZuStackCapture(NULL, 0));
        // cSkip leaves out the caller's frames.
        std::vector<const void *> Here = StackFramesOf(ZuStackCapture(NULL, 0));
        std::vector<const void *> Outer = StackFramesOf(ZuStackCapture(NULL, 1));
        ASSERT_GT(Here.size(), 2u);
        EXPECT_EQ(Outer, std::vector<const void *>(Here.begin() + 1, Here.end()));
        void *apv[2];
        EXPECT_EQ(ZuStackFrames(aid[0], apv, 2), 2u);
        EXPECT_EQ(apv[1], Frames[1]);
        // Ids the depot never gave read as no stack.
        for (ZUSTACKID idBad : { 0u, 1u, aid[0] + 1, 0xFFFFFFFFu })
            EXPECT_EQ(ZuStackFrames(idBad, apv, 2), 0u) << idBad;
    });
}

// Depth 0 turns capture off: every id is 0, and nothing is reserved.
TEST(Stack, DepthZeroGivesNoStack)
{
    ExpectFreshOk([] {
        EXPECT_EQ(CaptureThroughChain(), 0u);        // before the set-up
        ZuStackInit(0, 0x100000);
        EXPECT_EQ(ZuStackDepth(), 0u);
        EXPECT_EQ(CaptureThroughChain(), 0u);
    });
}

namespace
{

sigjmp_buf         FaultJump;
ZUSTACKID          idFault;

void CaptureFault(int, siginfo_t *, void *pvContext)
{
    idFault = ZuStackCapture(pvContext, 0);
    siglongjmp(FaultJump, 1);
}

__attribute__((noinline)) void *FaultLeaf(void *pv)
{
    return (void *)(uintptr_t)*static_cast<volatile unsigned char *>(pv);
}

} // namespace

// The stack of a fault, from the signal's machine context: the faulting
// function first (not the handler), then the chain that called it; the
// depot knows it for a fault's.
TEST(Stack, CapturesTheFaultingCodeFromTheMachineContext)
{
    ExpectFreshOk([] {
        ZuStackInit(16, 0x100000);
        void *pvPage = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pvPage, MAP_FAILED);
        struct sigaction sa = {};
        sa.sa_sigaction = CaptureFault;
        sa.sa_flags = SA_SIGINFO;
        ASSERT_EQ(sigaction(SIGSEGV, &sa, NULL), 0);
        if (!sigsetjmp(FaultJump, 1))
            StackChain1(FaultLeaf, pvPage);
        std::vector<const void *> Frames = StackFramesOf(idFault);
        ASSERT_GE(Frames.size(), 4u);
        EXPECT_EQ(StackFunctionOf(Frames[0]), (const void *)FaultLeaf);
        ExpectChainAt(Frames, 1);
        // Marked as a fault's, whose first frame is an instruction plus one.
        EXPECT_TRUE(ZuStackIsFault(idFault));
        EXPECT_FALSE(ZuStackIsFault(CaptureThroughChain()));
        EXPECT_FALSE(ZuStackIsFault(0));
    });
}

// Past the depot's bound: one message, then stacks cut to their two
// innermost frames, then none; capture never fails otherwise.  The least
// bound, and one that is no multiple of the depot's steps of commitment.
TEST(Stack, DepotBoundToldOnceThenCutStacks)
{
    for (auto Case : { std::make_pair(0u, "65536"), std::make_pair(100000u, "102400") })
    {
        ExpectFreshOk([&] {
            ZuStackInit(64, Case.first);
            std::set<ZUSTACKID> Cut;
            unsigned cNone = 0;
            for (unsigned uPath = 0; uPath < 2048; uPath++)
            {
                ZUSTACKID id = (ZUSTACKID)(uintptr_t)StackBranch(CaptureLeaf, nullptr, uPath, 11);
                void    *apv[ZUSTACK_DEPTH_MAX];
                unsigned c = ZuStackFrames(id, apv, ZUSTACK_DEPTH_MAX);
                if (c == 2)
                    Cut.insert(id);
                cNone += id == 0;
            }
            // Cut, every stack is the leaf and the call of StackBranch that
            // (by a jump) called it: two call sites.
            EXPECT_GE(Cut.size(), 1u);
            EXPECT_LE(Cut.size(), 2u);
            EXPECT_EQ(cNone, 0u);
        }, std::string("^Quillock: the stack depot is full: QUILLOCK_STACK_DEPOT_MAX=") + Case.second
           + " bytes hold [0-9]+ stacks\\.[^\n]*\n$");
    }
}

// Threads capture and read at once; each stack keeps its id, and every
// id reads back its own frames.  A hang fails by the alarm.
TEST(Stack, ThreadsCaptureAtOnce)
{
    ExpectFreshOk([] {
        alarm(120);
        ZuStackInit(32, 0x400000);
        constexpr unsigned cThreads = 8, cPaths = 512;
        std::atomic<unsigned> cBad(0);
        std::vector<std::thread> Threads;
        for (unsigned i = 0; i < cThreads; i++)
            Threads.emplace_back([&cBad, i] {
                std::vector<ZUSTACKID> aid(cPaths);
                // Both passes capture at one call site.
                for (unsigned iPass = 0; iPass < Opaque(2); iPass++)
                    for (unsigned uPath = 0; uPath < cPaths; uPath++)
                    {
                        ZUSTACKID id = (ZUSTACKID)(uintptr_t)StackBranch(CaptureLeaf, nullptr, uPath * 7 + i, 9);
                        std::vector<const void *> Frames = StackFramesOf(id);
                        cBad += !id || Frames.size() < 20 || StackFunctionOf(Frames[0]) != (const void *)CaptureLeaf
                             || (iPass && aid[uPath] != id);
                        aid[uPath] = id;
                    }
            });
        for (std::thread &Thread : Threads)
            Thread.join();
        EXPECT_EQ(cBad.load(), 0u);
    });
}
