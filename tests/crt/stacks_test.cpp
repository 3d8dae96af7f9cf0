// The call stacks of the C-library front end: the records of every
// allocation, resize and release hold their stack, a fault of a damaged
// stack is still reported, the depot's bound never fails an allocation,
// and a fork's child captures while another thread of the parent inserted.
#include "crttest.h"
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <thread>
#include <riravider.h>
#include "zustackchain.h"

namespace
{

// Expects the stack id to go through pfnLeaf and then the chain (frames of
// the front end before them: the library is linked into the test).
void ExpectThroughChain(ZUSTACKID id, const void *pfnLeaf)
{
    std::vector<const void *> Functions;
    for (const void *pvFrame : StackFramesOf(id))
        Functions.push_back(StackFunctionOf(pvFrame));
    const std::vector<const void *> Expected = { pfnLeaf, (const void *)StackChain3, (const void *)StackChain2,
                                                 (const void *)StackChain1 };
    EXPECT_NE(std::search(Functions.begin(), Functions.end(), Expected.begin(), Expected.end()), Functions.end())
        << "stack " << id << " of " << Functions.size() << " frames";
}

// The record of the block pv (in use or freed) of the default heap.
INFONODE RecordOf(const void *pv)
{
    PQUILLOCK pHeap = CRT.pDefaultHeap;
    zuSemMutexLock(&pHeap->Lock);
    PINFONODE pIN = INFindContaining(&pHeap->pUsed, pv);
    if (!pIN)
    {
        INFreeTreeSync(pHeap);          /* freed blocks enter pFree when looked for */
        pIN = INFindContaining(&pHeap->pFree, pv);
    }
    INFONODE Node = pIN ? *pIN : INFONODE{};
    zuSemMutexUnLock(&pHeap->Lock);
    return Node;
}

__attribute__((noinline)) void *MallocLeaf(void *)
{
    void *pv = _crt_malloc(24);
    __asm__ volatile("" ::: "memory");
    return pv;
}

__attribute__((noinline)) void *CaptureLeaf(void *)
{
    void *pv = (void *)(uintptr_t)ZuStackCapture(NULL, 0);
    __asm__ volatile("" ::: "memory");
    return pv;
}

__attribute__((noinline)) void *ReallocLeaf(void *pv)
{
    pv = _crt_realloc(pv, 4000);
    __asm__ volatile("" ::: "memory");
    return pv;
}

__attribute__((noinline)) void *FreeLeaf(void *pv)
{
    _crt_free(pv);
    __asm__ volatile("" ::: "memory");
    return pv;
}

} // namespace

// The allocation, the resize and the release of a block called through
// functions without frame pointers: each record holds its own stack.  With
// QUILLOCK_STACK_DEPTH=0 none does.
TEST(Stacks, RecordsHoldTheStacksOfTheirCalls)
{
    ExpectFreshOk(QuietSettings(), [] {
        void *pv = StackChain1(MallocLeaf, nullptr);
        ExpectThroughChain(RecordOf(pv).Alloc.idStack, (const void *)MallocLeaf);
        void *pvNew = StackChain1(ReallocLeaf, pv);
        INFONODE Old = RecordOf(pv), New = RecordOf(pvNew);
        ExpectThroughChain(Old.ReAlloc.idStack, (const void *)ReallocLeaf);
        ExpectThroughChain(Old.Free.idStack, (const void *)ReallocLeaf);
        EXPECT_EQ(New.Alloc.idStack, Old.Alloc.idStack);
        StackChain1(FreeLeaf, pvNew);
        ExpectThroughChain(RecordOf(pvNew).Free.idStack, (const void *)FreeLeaf);
    });
    ExpectFreshOk(QuietSettings({ { "QUILLOCK_STACK_DEPTH", "0" } }), [] {
        void *pv = StackChain1(MallocLeaf, nullptr);
        EXPECT_EQ(RecordOf(pv).Alloc.idStack, 0u);
        StackChain1(FreeLeaf, pv);
        EXPECT_EQ(RecordOf(pv).Free.idStack, 0u);
    });
}

// A use after free whose code broke its stack pointer: the walk of its
// stack faults in the fault handler, which still reports the fault; the
// process then ends with SIGSEGV as it would without the heap.
TEST(Stacks, FaultOfABrokenStackIsReported)
{
    ExpectFresh(QuietSettings(), [] {
        void *pv = _crt_malloc(16);
        _crt_free(pv);
        StackBrokenRead(pv);
    }, ::testing::KilledBySignal(SIGSEGV), "Quillock - EF Violation!");
}

// A fault's report shows its first frame at the faulting instruction
// itself (the depot keeps the instruction plus one, as for every frame).
TEST(Stacks, FaultsFirstFrameIsTheFaultingInstruction)
{
    Dl_info Info;
    ASSERT_NE(dladdr((const void *)StackFaultingReadInsn, &Info), 0);
    char szOffset[32];
    snprintf(szOffset, sizeof(szOffset), "0x%llx",
             (unsigned long long)((uintptr_t)StackFaultingReadInsn - (uintptr_t)Info.dli_fbase));
    ExpectFresh(QuietSettings(), [] {
        void *pv = _crt_malloc(16);
        _crt_free(pv);
        StackFaultingRead(pv);
    }, ::testing::KilledBySignal(SIGSEGV),
       std::string("Where it happened:\r\n(Quillock: )?#0 0x[0-9a-f]+ in StackFaultingRead[^\r\n]*\\+") + szOffset
       + "\\)\r\n");
}

// Past the depot's bound the allocations go on, with one message.
TEST(Stacks, DepotBoundNeverFailsAnAllocation)
{
    ExpectFreshOk(QuietSettings({ { "QUILLOCK_STACK_DEPOT_MAX", "64K" }, { "QUILLOCK_STACK_DEPTH", "64" } }), [] {
        std::vector<void *> Blocks;
        for (unsigned uPath = 0; uPath < 1024; uPath++)
            Blocks.push_back(StackBranch(MallocLeaf, nullptr, uPath, 10));
        for (void *pv : Blocks)
        {
            ASSERT_NE(pv, nullptr);
            _crt_free(pv);
        }
    }, "^Quillock: the stack depot is full: QUILLOCK_STACK_DEPOT_MAX=65536 bytes hold [0-9]+ stacks\\.[^\n]*\n$");
}

// Forks while another thread captures new stacks all the time: each child
// allocates from a new stack too, which the depot's lock, should the other
// thread have held it at the fork, would hang.  A hang fails by the alarm.
TEST(Stacks, ForkChildCapturesWhileAThreadInserts)
{
    ExpectFreshOk(QuietSettings({ { "QUILLOCK_MAX_FREED", "0" }, { "QUILLOCK_STACK_DEPTH", "64" } }), [] {
        alarm(120);
        _crt_init();                                // the fork handlers
        std::atomic<bool> fStop(false);
        std::thread Inserter([&fStop] {
            for (unsigned uPath = 0; !fStop; uPath++)
                StackBranch(CaptureLeaf, nullptr, uPath, 24);
        });
        for (unsigned i = 0; i < 200; i++)
        {
            pid_t pid = fork();
            if (pid == 0)
            {
                alarm(20);
                void *pv = StackBranch(MallocLeaf, nullptr, 0x8000000 + i, 25);
                _exit(pv && RecordOf(pv).Alloc.idStack ? 0 : 1);
            }
            int iStatus = 0;
            ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
            ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << i << " " << iStatus;
        }
        fStop = true;
        Inserter.join();
    });
}
