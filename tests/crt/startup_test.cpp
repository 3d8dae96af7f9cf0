// The front end's start-up: once, whichever of many threads comes first;
// without a log file; and the call sites it records.
#include "crttest.h"
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#include <riravider.h>

// Threads that all make their first allocation at once share one start-up
// and one default heap; their blocks are spread over the heaps of threads,
// every one of them in the front end's table.
TEST(StartUp, OnceUnderThreads)
{
    ExpectFreshOk(QuietSettings(), [] {
        EXPECT_EQ(uCrtState, (ZUSIZE)enmCrtUnstarted);
        constexpr int cThreads = 16;
        std::atomic<int> cWaiting{ cThreads };
        std::vector<void *> apv(cThreads);
        std::vector<std::thread> Threads;
        for (int i = 0; i < cThreads; i++)
            Threads.emplace_back([&, i] {
                cWaiting--;
                while (cWaiting > 0)
                    ;
                apv[i] = _crt_malloc(100 + i);
            });
        for (std::thread &Thread : Threads)
            Thread.join();
        EXPECT_NE(CRT.pDefaultHeap, nullptr);
        EXPECT_GT(CRT.cHeaps, 1u);
        EXPECT_LE(CRT.cHeaps, ZUCRT_CTHREADHEAPS);
        ZUSIZE cAlloc = 0;
        for (ZUSIZE i = 0; i < ZUWRAP_CHEAPS; i++)
        {
            QUILLOCKSTATS Stats = {};
            if (CRT.aHeaps[i] && QuillockGetStats(CRT.aHeaps[i], &Stats, __FILE__, __LINE__, "test"))
                cAlloc += Stats.cAlloc;
        }
        EXPECT_EQ(cAlloc, (ZUSIZE)cThreads);
        for (void *pv : apv)
        {
            ASSERT_NE(pv, nullptr);
            PQUILLOCK pHeap = QuillockFindHeap(pv, __FILE__, __LINE__, "test");
            EXPECT_TRUE(std::find(std::begin(CRT.aHeaps), std::end(CRT.aHeaps), pHeap) != std::end(CRT.aHeaps));
            _crt_free(pv);
        }
    });
}

// Without a log file allocation works and reports go to the standard error
// handle.
TEST(StartUp, WithoutALogFile)
{
    RUN Run = RunProgram("crt-modes", { "double-free" },
                         QuietSettings({ { "ZULOG_LOGFILENAME", "/nonexistent-directory/crt.log" } }));
    EXPECT_EQ(Run.iExit, 0) << Run.strErr;
    EXPECT_EQ(Run.strOut, "double-free: went on\n");
    EXPECT_EQ(CountOf(Run.strErr, "QuillockFree: Bad pointer"), 1u) << Run.strErr;
    EXPECT_NE(Run.strErr.find("The pointer points a within block which was freed."), std::string::npos);
}

// The caller text names the code that called, not the front end.
TEST(StartUp, CallSiteIsTheCaller)
{
    void *pv = _crt_malloc(7);
    zuSemMutexLock(&CRT.pDefaultHeap->Lock);
    PINFONODE pIN = INFindUsed(CRT.pDefaultHeap, pv);
    ASSERT_NE(pIN, nullptr);
    std::string strFile = pIN->Alloc.pszFile, strFunction = pIN->Alloc.pszFunction;
    zuSemMutexUnLock(&CRT.pDefaultHeap->Lock);
    _crt_free(pv);
    EXPECT_EQ(strFunction, "malloc");
    EXPECT_TRUE(testing::internal::RE::PartialMatch(strFile, "^RetEIP=0x[0-9a-f]+ test_crt 0x000[0-9]:0x[0-9a-f]+$"))
        << strFile;
}
