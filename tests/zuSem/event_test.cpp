// The event semaphore: the statuses of post, wait and reset, and waiters
// released by a post from another thread.
#include <thread>
#include <vector>
#include "semtestutil.h"
#include "zuSem/zusem.h"

// Checks the event semaphore in two ways: one thread walking it through its states, and several
// threads blocked on it until another thread posts. The first test is a table of calls on a single
// event, the second holds back its post until the waiters are asleep.
TEST(SemEvent, Statuses)
{
    ZUEVSEM ev;
    ASSERT_EQ(ZUSEM_NO_ERROR, zuSemEventCreate(&ev, FALSE));
    struct Step
    {
        const char *pszWhat;
        ZUSIZE (*pfn)(PZUEVSEM);
        ZUSIZE rc;
    };
    // The order of the rows matters, as each starts from the state the previous ones left.
    const Step aSteps[] = {
        { "reset when created reset", zuSemEventReset, ZUSEM_ERROR_ALREADY_RESET },
        { "post", zuSemEventPost, ZUSEM_NO_ERROR },
        { "post when posted", zuSemEventPost, ZUSEM_NO_ERROR },
        { "wait when posted", zuSemEventWait, ZUSEM_NO_ERROR },
        { "wait leaves it posted", zuSemEventWait, ZUSEM_NO_ERROR },
        { "reset", zuSemEventReset, ZUSEM_NO_ERROR },
        { "reset when reset", zuSemEventReset, ZUSEM_ERROR_ALREADY_RESET },
        { "destroy", zuSemEventDestroy, ZUSEM_NO_ERROR },
        { "post when destroyed", zuSemEventPost, ZUSEM_ERROR_INVALID_HANDLE },
        { "wait when destroyed", zuSemEventWait, ZUSEM_ERROR_INVALID_HANDLE },
    };
    for (const Step &step : aSteps)
        EXPECT_EQ(step.rc, step.pfn(&ev)) << step.pszWhat;
}

// Every thread waiting when the post comes is released, even though the
// event is reset again at once.
TEST(SemEvent, PostReleasesEveryWaiter)
{
    ZUEVSEM ev;
    ASSERT_EQ(ZUSEM_NO_ERROR, zuSemEventCreate(&ev, FALSE));
    const int cWaiters = 4;
    std::atomic<uint32_t> aTids[cWaiters] = {};
    std::atomic<int> cReleased{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < cWaiters; i++)
        threads.emplace_back([&, i] {
            // The thread id is published before the wait, so that the main thread knows whom to
            // watch.
            aTids[i] = semtest::Gettid();
            if (zuSemEventWait(&ev) == ZUSEM_NO_ERROR)
                cReleased++;
        });
    for (auto &tid : aTids)
        semtest::WaitUntilSleeping(tid);
    EXPECT_EQ(0, cReleased);

    std::thread poster([&] {
        zuSemEventPost(&ev);
        // A waiter that wakes and looks only at the posted state would find it reset and sleep
        // again, and the joins below would hang.
        zuSemEventReset(&ev);
    });
    poster.join();
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(cWaiters, cReleased);
    EXPECT_EQ(ZUSEM_ERROR_ALREADY_RESET, zuSemEventReset(&ev));
    EXPECT_EQ(ZUSEM_NO_ERROR, zuSemEventDestroy(&ev));
}
