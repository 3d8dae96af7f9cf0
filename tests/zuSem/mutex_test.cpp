// The recursive mutex: nesting, ownership, destruction, mutual exclusion
// among threads and among forked processes sharing it.
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include "semtestutil.h"
#include "zuSem/zusem.h"

using semtest::Gettid;
using semtest::WaitUntilSleeping;

// The mutex is taken three times here, twice by lock and once by try-lock, so three unlocks are
// needed before the other thread can get it.
TEST(SemMutex, NestsAndOnlyTheOwnerUnlocks)
{
    ZUMUTEX mtx;
    ASSERT_EQ(ZUSEM_NO_ERROR, zuSemMutexCreate(&mtx, FALSE));
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(ZUSEM_NO_ERROR, zuSemMutexLock(&mtx));
    ASSERT_EQ(ZUSEM_NO_ERROR, zuSemMutexTryLock(&mtx)) << "the owner nests without waiting";
    EXPECT_TRUE(zuSemMutexHeldByCaller(&mtx));

    // Another thread may neither release it nor take it.
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> fGot{false};
    ZUSIZE rcUnlock = 0, rcTry = 0;
    ZUBOOL fHeldThere = TRUE;
    std::thread other([&] {
        fHeldThere = zuSemMutexHeldByCaller(&mtx);
        rcUnlock = zuSemMutexUnLock(&mtx);
        rcTry = zuSemMutexTryLock(&mtx);
        // The id is stored only after the calls that must not block. Once the main thread sees it,
        // the results are written, and the only place left to sleep is the lock below.
        tid = Gettid();
        zuSemMutexLock(&mtx);
        fGot = true;
        zuSemMutexUnLock(&mtx);
    });
    WaitUntilSleeping(tid);
    EXPECT_EQ(ZUSEM_ERROR_NOT_OWNER, rcUnlock);
    EXPECT_EQ(ZUSEM_ERROR_SEM_BUSY, rcTry);
    EXPECT_FALSE(fHeldThere);

    // It is released only by the third unlock.
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(ZUSEM_NO_ERROR, zuSemMutexUnLock(&mtx));
    // One hold is still left, so the other thread must be asleep again or still.
    WaitUntilSleeping(tid);
    EXPECT_FALSE(fGot);
    ASSERT_EQ(ZUSEM_NO_ERROR, zuSemMutexUnLock(&mtx));
    other.join();
    EXPECT_TRUE(fGot);
    // Nobody holds the mutex now, and unlocking a free one also reports a missing owner.
    EXPECT_EQ(ZUSEM_ERROR_NOT_OWNER, zuSemMutexUnLock(&mtx));
    EXPECT_FALSE(zuSemMutexHeldByCaller(&mtx));
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemMutexTryLock(&mtx)) << "free again";
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemMutexUnLock(&mtx));
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemMutexDestroy(&mtx));
}

TEST(SemMutex, DestroyReleasesTheCallersHoldsButNotAnotherThreads)
{
    ZUMUTEX mtx;

    // Free, or held (nested) by the caller: closed.
    for (int cHolds : {0, 1, 3})
    {
        // Every round needs a new create, since the destroy at its end leaves the record invalid.
        ASSERT_EQ(ZUSEM_NO_ERROR, zuSemMutexCreate(&mtx, FALSE));
        for (int i = 0; i < cHolds; i++)
            zuSemMutexLock(&mtx);
        EXPECT_EQ(ZUSEM_NO_ERROR, zuSemMutexDestroy(&mtx)) << cHolds << " holds";
        EXPECT_EQ(ZUSEM_ERROR_INVALID_HANDLE, zuSemMutexLock(&mtx)) << "destroyed";
    }

    // Held by another thread: busy, and it stays usable.
    ASSERT_EQ(ZUSEM_NO_ERROR, zuSemMutexCreate(&mtx, FALSE));
    // The handshake: 1 says the holder has the mutex, 2 tells it to let go. This way the destroy
    // below surely meets a mutex held elsewhere.
    std::atomic<int> iStep{0};
    std::thread holder([&] {
        zuSemMutexLock(&mtx);
        iStep = 1;
        while (iStep != 2)
            sched_yield();
        zuSemMutexUnLock(&mtx);
    });
    while (iStep != 1)
        sched_yield();
    EXPECT_EQ(ZUSEM_ERROR_SEM_BUSY, zuSemMutexDestroy(&mtx));
    iStep = 2;
    holder.join();
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemMutexLock(&mtx));
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemMutexDestroy(&mtx));
}

TEST(SemMutex, BadRecordsAreReported)
{
    // A zeroed record that was never created is refused by its status alone, whereas the null
    // pointer also raises an assertion, hence a trap count of 1.
    ZUMUTEX mtxNever = {};
    ZUSIZE rcNull = 0, rcNever = 0;
    std::string strErr = semtest::WithAssertionsCaught([&] {
        rcNull = zuSemMutexLock(nullptr);
        rcNever = zuSemMutexLock(&mtxNever);
    });
    EXPECT_EQ(ZUSEM_ERROR_INVALID_HANDLE, rcNull);
    EXPECT_EQ(ZUSEM_ERROR_INVALID_HANDLE, rcNever);
    EXPECT_NE(std::string::npos, strErr.find("ZUVALIDPTR(pSem)"));
    EXPECT_EQ(1, semtest::TrapCounter::Count()) << "only the bad pointer is an assertion";
}

namespace
{
// Each turn nests a second hold and widens the window of the unlocked
// read-modify-write.
void CountUnderLock(PZUMUTEX pMtx, volatile uint32_t *pcCount, int cTurns)
{
    for (int i = 0; i < cTurns; i++)
    {
        zuSemMutexLock(pMtx);
        zuSemMutexLock(pMtx);
        uint32_t c = *pcCount;
        // Yielding between the load and the store, in turns 0, 64, 128 and so on, invites another
        // thread in. If exclusion failed, its increments would be overwritten and the final count
        // too low.
        if ((i & 63) == 0)
            sched_yield();
        *pcCount = c + 1;
        // The first unlock only ends the nested hold; the second lets others in.
        zuSemMutexUnLock(pMtx);
        zuSemMutexUnLock(pMtx);
    }
}
}

TEST(SemMutex, ExcludesManyThreads)
{
    ZUMUTEX mtx;
    ASSERT_EQ(ZUSEM_NO_ERROR, zuSemMutexCreate(&mtx, FALSE));
    volatile uint32_t cCount = 0;
    const int cThreads = 16, cTurns = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; t++)
        threads.emplace_back(CountUnderLock, &mtx, &cCount, cTurns);
    for (auto &th : threads)
        th.join();
    EXPECT_EQ((uint32_t)(cThreads * cTurns), cCount);
    // With every hold released and no thread left waiting, the state word must be back at 0.
    EXPECT_EQ(0u, mtx.uState);
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemMutexDestroy(&mtx));
}

// A mutex in a shared mapping: a forked child is not the owner the parent's
// thread was (the child's thread starts as a copy of it), and parent and
// child exclude each other.
TEST(SemMutex, SharedAcrossFork)
{
    struct Shared
    {
        ZUMUTEX mtx;
        volatile uint32_t cCount;
    };
    // MAP_SHARED makes parent and child work on the same mutex and counter after the fork; a
    // private mapping would give each its own copy. Anonymous memory starts zeroed, so cCount
    // begins at 0.
    void *pv = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, pv);
    Shared *p = static_cast<Shared *>(pv);
    ASSERT_EQ(ZUSEM_NO_ERROR, zuSemMutexCreate(&p->mtx, TRUE));
    const int cTurns = 50000;
    // Taken before the fork, so that the child begins with a copy of the thread that owns the
    // mutex.
    ASSERT_EQ(ZUSEM_NO_ERROR, zuSemMutexLock(&p->mtx));
    const uint32_t uParentTid = zuOsThreadId();

    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0)
    {
        // Each failed check sets its own bit, so an exit code of 5 means that checks 1 and 4 both
        // failed.
        int iExit = 0;
        if (zuOsThreadId() != Gettid() || zuOsThreadId() == uParentTid)
            iExit |= 1;
        if (zuOsProcessId() != (uint32_t)getpid())
            iExit |= 2;
        // This holds whether or not the parent has unlocked yet: the child owns nothing, and
        // unlocking a free mutex gives the same status.
        if (zuSemMutexUnLock(&p->mtx) != ZUSEM_ERROR_NOT_OWNER)
            iExit |= 4;
        CountUnderLock(&p->mtx, &p->cCount, cTurns);
        // _exit() ends the child here, without running the exit handlers and stream flushes it
        // inherited from the test program.
        _exit(iExit);
    }
    // The child cannot start counting until this unlock. From then on both sides compete, and
    // together must reach 100,000.
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemMutexUnLock(&p->mtx));
    CountUnderLock(&p->mtx, &p->cCount, cTurns);
    int iStatus = 0;
    ASSERT_EQ(pid, waitpid(pid, &iStatus, 0));
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(0, WEXITSTATUS(iStatus)) << "1: thread id, 2: process id, 4: the child could unlock";
    EXPECT_EQ((uint32_t)(2 * cTurns), p->cCount);
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemMutexDestroy(&p->mtx));
    munmap(pv, sizeof(Shared));
}
