// The readers/writer semaphore: readers together, a writer alone, and the
// statuses of a semaphore nobody holds.
#include <thread>
#include <vector>
#include "semtestutil.h"
#include "zuSem/zusem.h"

TEST(SemShared, ReadersShareAndAWriterWaitsForAllOfThem)
{
    ZUSHRSEM shr;
    ASSERT_EQ(ZUSEM_NO_ERROR, zuSemSharedCreate(&shr, FALSE));
    ASSERT_EQ(ZUSEM_NO_ERROR, zuSemSharedLockRead(&shr));
    std::thread reader2([&] { EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedLockRead(&shr)); });
    reader2.join();                          // entered while the first holds it
    EXPECT_EQ(2u, shr.cReaders);

    std::atomic<uint32_t> tidWriter{0};
    std::atomic<bool> fWriting{false};
    std::thread writer([&] {
        tidWriter = semtest::Gettid();
        EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedLockWrite(&shr));
        fWriting = true;
    });
    semtest::WaitUntilSleeping(tidWriter);
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedUnLock(&shr));
    semtest::WaitUntilSleeping(tidWriter);
    EXPECT_FALSE(fWriting) << "entered with a reader inside";
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedUnLock(&shr));
    writer.join();
    EXPECT_TRUE(fWriting);

    // While the writer holds it, a reader waits until it leaves.
    std::atomic<uint32_t> tidReader{0};
    std::atomic<bool> fReading{false};
    std::thread reader3([&] {
        tidReader = semtest::Gettid();
        EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedLockRead(&shr));
        fReading = true;
        EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedUnLock(&shr));
    });
    semtest::WaitUntilSleeping(tidReader);
    EXPECT_FALSE(fReading);
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedUnLock(&shr));
    reader3.join();
    EXPECT_TRUE(fReading);
    EXPECT_EQ(0u, shr.cReaders);
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedDestroy(&shr));
}

TEST(SemShared, UnlockingWhatNobodyHoldsIsReported)
{
    ZUSHRSEM shr;
    ASSERT_EQ(ZUSEM_NO_ERROR, zuSemSharedCreate(&shr, FALSE));
    ZUSIZE rc = 0;
    std::string strErr = semtest::WithAssertionsCaught([&] { rc = zuSemSharedUnLock(&shr); });
    EXPECT_EQ(ZUSEM_ERROR_NOT_OWNER, rc);
    EXPECT_NE(std::string::npos, strErr.find("!rc")) << strErr;
    EXPECT_EQ(0u, shr.cReaders);

    // Still usable.
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedLockWrite(&shr));
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedUnLock(&shr));
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedDestroy(&shr));
}

// Creation for sharing between processes is reported; the semaphore is made
// anyway and keeps its record when destroyed.
TEST(SemShared, SharedCreationIsReported)
{
    ZUSHRSEM shr;
    ZUSIZE rc = 1;
    std::string strErr = semtest::WithAssertionsCaught([&] { rc = zuSemSharedCreate(&shr, TRUE); });
    EXPECT_EQ(ZUSEM_NO_ERROR, rc);
    EXPECT_NE(std::string::npos, strErr.find("!fShared")) << strErr;
    EXPECT_EQ(ZUSHRSEM_F_SHARED, shr.fFlags);
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedLockRead(&shr));
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedUnLock(&shr));
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedDestroy(&shr));
    EXPECT_EQ(ZUSHRSEM_F_SHARED, shr.fFlags);
    EXPECT_EQ(ZUSEM_ERROR_INVALID_HANDLE, zuSemSharedLockRead(&shr)) << "its events are gone";
}

// Many more readers and writers than processors, for a fixed number of
// turns each: a writer is always alone inside, readers are never there with
// it, and everyone gets through.  Threads preempted inside the semaphore's
// own steps (a reader backing out after a writer) are where a lost wake-up
// would hang them all.
TEST(SemShared, NeverLetsAWriterInWithOthers)
{
    ZUSHRSEM shr;
    ASSERT_EQ(ZUSEM_NO_ERROR, zuSemSharedCreate(&shr, FALSE));
    std::atomic<int> cReadersInside{0}, cWritersInside{0};
    std::atomic<int> cFaults{0};
    volatile uint32_t cWrites = 0;
    const int cReaders = 48, cWriters = 16, cReadTurns = 20000, cWriteTurns = 5000;

    std::vector<std::thread> threads;
    for (int t = 0; t < cReaders; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < cReadTurns; i++)
            {
                zuSemSharedLockRead(&shr);
                cReadersInside++;
                if (cWritersInside)
                    cFaults++;
                cReadersInside--;
                zuSemSharedUnLock(&shr);
            }
        });
    for (int t = 0; t < cWriters; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < cWriteTurns; i++)
            {
                zuSemSharedLockWrite(&shr);
                if (cWritersInside++ || cReadersInside)
                    cFaults++;
                uint32_t c = cWrites;
                if ((i & 31) == 0)
                    sched_yield();
                cWrites = c + 1;
                if (cReadersInside)
                    cFaults++;
                cWritersInside--;
                zuSemSharedUnLock(&shr);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(0, cFaults);
    EXPECT_EQ((uint32_t)(cWriters * cWriteTurns), cWrites);
    EXPECT_EQ(0u, shr.cReaders);
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemSharedDestroy(&shr));
}
