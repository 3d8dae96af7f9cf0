// The front end under an address-space limit: once the program has freed
// its blocks, the quarantine, which still holds their address space, gives
// it up for new blocks instead of letting them fail, in the thread's own
// heap and across the heaps of threads.
#include "crttest.h"
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <sys/resource.h>
#include <riravider.h>

namespace
{

constexpr size_t cBlocksMax = 100000;
void *apvMain[cBlocksMax];
void *apvWorker[cBlocksMax];

// Lets the process map cbMore bytes more than it has now, as "ulimit -v"
// does for a whole program.
bool LimitAddressSpace(rlim_t cbMore)
{
    FILE *pFile = fopen("/proc/self/statm", "r");
    unsigned long cPages = 0;
    bool fRead = pFile && fscanf(pFile, "%lu", &cPages) == 1;
    if (pFile)
        fclose(pFile);
    rlimit Limit;
    if (!fRead || getrlimit(RLIMIT_AS, &Limit) != 0)
        return false;
    Limit.rlim_cur = (rlim_t)cPages * 4096 + cbMore;
    return setrlimit(RLIMIT_AS, &Limit) == 0;
}

void LiftLimit()
{
    rlimit Limit;
    getrlimit(RLIMIT_AS, &Limit);
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_AS, &Limit);
}

// Allocates 100-byte blocks until allocation fails; their count.
size_t Fill(void **apv)
{
    size_t c = 0;
    while (c < cBlocksMax && (apv[c] = _crt_malloc(100)) != nullptr)
        c++;
    return c;
}

// Frees those of the c blocks of apv that the heap pHeap holds (all for
// NULL), and leaves the others NULL.
void FreeIn(void **apv, size_t c, PQUILLOCK pHeap)
{
    for (size_t i = 0; i < c; i++)
        if (!pHeap || QuillockFindHeap(apv[i], __FILE__, __LINE__, __func__) == pHeap)
        {
            _crt_free(apv[i]);
            apv[i] = nullptr;
        }
}

// A thread with a heap of its own, which does what it is told in turn;
// nullptr tells it to end.
struct WORKER
{
    sem_t     semGo, semDone;
    void   *(*pfnStep)(void);
    void     *pvResult;
};

void *WorkerMain(void *pvWorker)
{
    WORKER *pWorker = static_cast<WORKER *>(pvWorker);
    for (;;)
    {
        sem_wait(&pWorker->semGo);
        if (!pWorker->pfnStep)
            return nullptr;
        pWorker->pvResult = pWorker->pfnStep();
        sem_post(&pWorker->semDone);
    }
}

void *WorkerRun(WORKER *pWorker, void *(*pfnStep)(void))
{
    pWorker->pfnStep = pfnStep;
    sem_post(&pWorker->semGo);
    if (pfnStep)
        sem_wait(&pWorker->semDone);
    return pWorker->pvResult;
}

size_t cWorkerBlocks;

struct CASE
{
    const char *pszName;
    // The second thread fills its heap first, and the blocks in its heap
    // stay; the allocation after the frees is its own.
    bool        fWorkerFull;
    // The allocation after the frees, given a block kept from before.
    void *(*pfnAgain)(WORKER *pWorker, void *pvKept);
};

const CASE aCases[] = {
    { "malloc", false, [](WORKER *, void *) { return _crt_malloc(100); } },
    { "realloc to a larger block", false, [](WORKER *, void *pvKept) { return _crt_realloc(pvKept, 5000); } },
    { "operator new", false,
      [](WORKER *, void *) {
          try
          {
              return _crt_new(100);
          }
          catch (...)
          {
              return (void *)nullptr;
          }
      } },
    { "malloc in a full heap of another thread", true,
      [](WORKER *pWorker, void *) { return WorkerRun(pWorker, [] { return _crt_malloc(100); }); } },
};

} // namespace

// Every block freed under a limit of 12,000 KB beyond the process's size
// (a quarantine of 20 MB would keep them all): the next allocation gets a
// block, whichever heap the thread allocates in, and the quarantine keeps
// all but the few blocks that made room for it.
TEST(AddressSpace, FreedBlocksMakeRoomUnderALimit)
{
    for (const CASE &Case : aCases)
    {
        SCOPED_TRACE(Case.pszName);
        ExpectFreshOk(QuietSettings(), [&] {
            WORKER Worker;
            pthread_t Thread;
            ASSERT_EQ(sem_init(&Worker.semGo, 0, 0), 0);
            ASSERT_EQ(sem_init(&Worker.semDone, 0, 0), 0);
            // The worker's heap is made before the limit.  Its slot comes
            // from its thread number, which other processes' threads may
            // make the first thread's: such a worker gives way to another.
            PQUILLOCK pWorkerHeap = CRT.pDefaultHeap;
            for (int iTry = 0; iTry < 64 && pWorkerHeap == CRT.pDefaultHeap; iTry++)
            {
                if (iTry)
                {
                    WorkerRun(&Worker, nullptr);
                    pthread_join(Thread, nullptr);
                }
                ASSERT_EQ(pthread_create(&Thread, nullptr, WorkerMain, &Worker), 0);
                pWorkerHeap = static_cast<PQUILLOCK>(
                    WorkerRun(&Worker, [] { _crt_free(_crt_malloc(1)); return (void *)zuCrtThreadHeap(); }));
            }
            ASSERT_NE(pWorkerHeap, CRT.pDefaultHeap);
            void *pvKept = _crt_malloc(100);
            ASSERT_TRUE(pvKept);

            ASSERT_TRUE(LimitAddressSpace(12000 * 1024));
            if (Case.fWorkerFull)
                WorkerRun(&Worker, [] { cWorkerBlocks = Fill(apvWorker); return (void *)nullptr; });
            size_t c = Fill(apvMain);
            FreeIn(apvMain, c, NULL);
            FreeIn(apvWorker, cWorkerBlocks, CRT.pDefaultHeap);
            ZUSIZE cbFreed = CrtStats().cbCurFreed;
            void *pv = Case.pfnAgain(&Worker, pvKept);
            ZUSIZE cbStillFreed = CrtStats().cbCurFreed;
            LiftLimit();

            EXPECT_GT(c + cWorkerBlocks, 100u);
            EXPECT_LT(c, cBlocksMax) << "the limit was never reached";
            EXPECT_TRUE(pv) << "after " << c << " and " << cWorkerBlocks << " blocks";
            // Only the oldest blocks it took left the quarantine.
            EXPECT_GT(cbStillFreed + 0x10000, cbFreed);
            FreeIn(apvWorker, cWorkerBlocks, NULL);
            WorkerRun(&Worker, nullptr);
            pthread_join(Thread, nullptr);
        });
    }
}
