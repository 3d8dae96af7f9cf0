// The heap-wide services the front ends use (zuHeap/quillocksvc.h): fork
// protection of every heap, the registry's counts, the leak scan and a
// heap's totals, each called as a front end other than the C library's
// would call it.
#include "heaptest.h"
#include "zuHeap/quillocksvc.h"
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <thread>
#include <vector>
#include "zuSem/zusem.h"

namespace
{

PQUILLOCK NewHeap()
{
    return QuillockCreate(0, 0, 0, __FILE__, __LINE__, "test");
}

void *Alloc(PQUILLOCK pHeap, ZUSIZE cb)
{
    return QuillockAlloc(pHeap, cb, __FILE__, __LINE__, "test");
}

void Free(PQUILLOCK pHeap, void *pv)
{
    QuillockFree(pHeap, pv, __FILE__, __LINE__, "test");
}

// The leak scan's caller: every unreached block is noted, and those of
// cbLeak bytes count as leaks.
struct Unreached
{
    std::vector<const void *> apvSeen;
    ZUSIZE                    cbLeak;
};

ZUBOOL NoteUnreached(const INFONODE *pIN, void *pvUser)
{
    Unreached *pNoted = (Unreached *)pvUser;
    pNoted->apvSeen.push_back(pIN->pvUser);
    return pIN->cbUser == pNoted->cbLeak;
}

} // namespace

// Prepare waits for a thread that holds a heap, holds every heap and the
// registry until the parent gives them back, and the child gets heaps it
// can use although the parent's thread held their locks at the fork.
TEST(Services, ForkProtectionHoldsEveryHeapAndTheChildCanUseThem)
{
    ExpectInFreshProcess({}, [] {
        alarm(60);
        PQUILLOCK apHeap[3] = { NewHeap(), NewHeap(), NewHeap() };
        for (PQUILLOCK pHeap : apHeap)
            ASSERT_NE(pHeap, nullptr);

        // A thread holds the middle heap for a while: prepare waits for it.
        std::atomic<bool> fHeld{false}, fLetGo{false};
        std::thread Holder([&] {
            ASSERT_TRUE(QuillockIsValidAnchor(apHeap[1], FALSE, "test", __FILE__, __LINE__, "test"));
            fHeld = true;
            usleep(100 * 1000);
            fLetGo = true;
            zuSemMutexUnLock(&apHeap[1]->Lock);
        });
        while (!fHeld)
            usleep(1000);
        QuillockForkPrepare();
        EXPECT_TRUE(fLetGo);

        // Meanwhile no other thread gets a heap, nor creates one.
        std::atomic<int> cDone{0};
        std::thread Allocator([&] {
            Free(apHeap[2], Alloc(apHeap[2], 16));
            cDone++;
            PQUILLOCK pHeap = NewHeap();
            EXPECT_TRUE(QuillockDestroy(pHeap, FALSE, __FILE__, __LINE__, "test"));
            cDone++;
        });
        usleep(100 * 1000);
        EXPECT_EQ(cDone.load(), 0);

        pid_t pid = fork();
        if (pid == 0)
        {
            QuillockForkChild();
            alarm(10);                          // a lock left held hangs here
            for (PQUILLOCK pHeap : apHeap)
            {
                void *pv = Alloc(pHeap, 100);
                if (!pv)
                    _exit(2);
                Free(pHeap, pv);
            }
            _exit(QuillockDestroy(NewHeap(), FALSE, __FILE__, __LINE__, "test") ? 0 : 3);
        }
        QuillockForkParent();
        ASSERT_GT(pid, 0);
        Allocator.join();
        Holder.join();
        EXPECT_EQ(cDone.load(), 2);
        int iStatus = 0;
        ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(iStatus)) << "child ended by signal " << WTERMSIG(iStatus);
        EXPECT_EQ(WEXITSTATUS(iStatus), 0);
    });
}

// The counts read through the registry follow every heap.
TEST(Services, RegistryCountsFollowEveryHeap)
{
    ExpectInFreshProcess({}, [] {
        PQUILLOCK pHeap1 = NewHeap(), pHeap2 = NewHeap();
        ASSERT_NE(pHeap1, nullptr);
        ASSERT_NE(pHeap2, nullptr);
        EXPECT_TRUE(QuillockNoBlockYet());
        EXPECT_EQ(QuillockBlocksInUse(), 0u);

        void *apv[5];
        for (int i = 0; i < 5; i++)
            apv[i] = Alloc(i < 3 ? pHeap1 : pHeap2, 10 + i);
        EXPECT_FALSE(QuillockNoBlockYet());
        EXPECT_EQ(QuillockBlocksInUse(), 5u);
        Free(pHeap1, apv[0]);
        EXPECT_EQ(QuillockBlocksInUse(), 4u);

        uint64_t cBlocks = 0, cbInUse = 0, cbHeld = 0;
        EXPECT_TRUE(QuillockHeapTotals(pHeap2, &cBlocks, &cbInUse, &cbHeld, "test", __FILE__, __LINE__, "test"));
        EXPECT_EQ(cBlocks, 2u);
        EXPECT_EQ(cbInUse, 13u + 14u);
        EXPECT_EQ(cbHeld, 0x100000u - ZUPAGESIZE);

        EXPECT_TRUE(QuillockDestroy(pHeap1, TRUE, __FILE__, __LINE__, "test"));
        EXPECT_EQ(QuillockBlocksInUse(), 2u);
        // A destroyed heap adds nothing.
        EXPECT_FALSE(QuillockHeapTotals(pHeap1, &cBlocks, &cbInUse, &cbHeld, "test", __FILE__, __LINE__, "test"));
        EXPECT_EQ(cBlocks, 2u);
        // Once a block was placed, the heaps are no longer fresh.
        Free(pHeap2, apv[3]);
        Free(pHeap2, apv[4]);
        EXPECT_EQ(QuillockBlocksInUse(), 0u);
        EXPECT_FALSE(QuillockNoBlockYet());
    });
}

// A block is reached from the ranges, through the data of reached blocks
// of any of the heaps, and by a pointer into its data; a pointer into its
// fence or from an unreached block reaches nothing.  The marks are cleared
// again: a second scan finds the same.
TEST(Services, LeakScanReachesThroughRangesAndBlocksOfEveryHeap)
{
    ExpectInFreshProcess({}, [] {
        PQUILLOCK pHeap1 = NewHeap(), pHeap2 = NewHeap();
        ASSERT_NE(pHeap1, nullptr);
        ASSERT_NE(pHeap2, nullptr);
        // Each block all zero, so that only the pointers set here reach.
        auto fnBlock = [](PQUILLOCK pHeap, ZUSIZE cb) {
            uintptr_t *p = (uintptr_t *)Alloc(pHeap, cb);
            if (p)
                memset(p, 0, cb);
            return p;
        };
        uintptr_t *pA = fnBlock(pHeap1, 64);    // a root, by an interior pointer
        uintptr_t *pB = fnBlock(pHeap2, 48);    // reached from A
        uintptr_t *pC = fnBlock(pHeap1, 40);    // reached from B, by its last byte
        uintptr_t *pD = fnBlock(pHeap2, 32);    // the byte before its data is named
        uintptr_t *pE = fnBlock(pHeap1, 24);    // reached from F alone
        uintptr_t *pF = fnBlock(pHeap2, 16);    // unreached
        for (uintptr_t *p : { pA, pB, pC, pD, pE, pF })
            ASSERT_NE(p, nullptr);
        pA[1] = (uintptr_t)pB;
        pB[0] = (uintptr_t)pC + 39;
        pF[0] = (uintptr_t)pE;

        uintptr_t auRoots[3] = { (uintptr_t)pA + 17, (uintptr_t)pD - 1, 0 };
        ZUOSRANGE aRanges[] = { { auRoots, sizeof(auRoots) } };
        PQUILLOCK apHeaps[] = { pHeap2, nullptr, pHeap1 };
        for (int iRound = 0; iRound < 2; iRound++)
        {
            SCOPED_TRACE(iRound);
            Unreached Noted = { {}, 24 };
            uint64_t  cbLeaked = 0;
            ZUSIZE cLeaked = QuillockLeakScan(apHeaps, 3, aRanges, 1, NoteUnreached, &Noted, &cbLeaked,
                                              "test", __FILE__, __LINE__, "test");
            EXPECT_EQ(cLeaked, 1u);
            EXPECT_EQ(cbLeaked, 24u);
            std::vector<const void *> apvExpected = { pE, pD, pF };      // heap by heap, by address
            if (pHeap2 < pHeap1)
                apvExpected = { pD, pF, pE };
            EXPECT_EQ(Noted.apvSeen, apvExpected);
        }
        // The scan gave the locks back.
        EXPECT_TRUE(QuillockDestroy(pHeap1, TRUE, __FILE__, __LINE__, "test"));
        EXPECT_TRUE(QuillockDestroy(pHeap2, TRUE, __FILE__, __LINE__, "test"));
    });
}
