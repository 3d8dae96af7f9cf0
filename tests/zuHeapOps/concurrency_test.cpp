// Many threads on heaps of their own and on one shared heap: the counters
// end equal to what the threads did, no block loses or mixes its content,
// and nothing deadlocks.  Threads whose heap is destroyed under them are
// refused, never fault.
#include "opstest.h"
#include <string.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

namespace
{

// What one thread did to one heap.
struct Tally
{
    // The first six count calls by kind. cNewBlocks counts the successful allocations and resizes
    // together, to be compared with the heap's cAllocated.
    ZUSIZE cAlloc = 0, cReAlloc = 0, cFree = 0, cMSize = 0, cHeapMin = 0, cHeapCheck = 0, cNewBlocks = 0;
    // Adds up the threads' tallies for the shared heap. It runs after the threads are joined, so
    // plain integers are enough.
    Tally &operator+=(const Tally &o)
    {
        cAlloc += o.cAlloc, cReAlloc += o.cReAlloc, cFree += o.cFree, cMSize += o.cMSize;
        cHeapMin += o.cHeapMin, cHeapCheck += o.cHeapCheck, cNewBlocks += o.cNewBlocks;
        return *this;
    }
};

// A block a thread holds, filled with its own byte.
struct Held
{
    // The heap owns the memory. pv, cb and b must change together, because Intact() reads cb bytes
    // and expects b in each of them.
    unsigned char *pv;
    ZUSIZE cb;
    unsigned char b;
};

bool Intact(const Held &h)
{
    for (ZUSIZE i = 0; i < h.cb; i++)
        if (h.pv[i] != h.b)
            return false;
    return true;
}

// One random operation on the heap's blocks held by this thread; false when
// a block's content or size was found wrong.
bool Step(PQUILLOCK pHeap, std::vector<Held> &Blocks, Tally &t, std::mt19937 &Rng, unsigned char bMine)
{
    // Limits the blocks a thread holds in one heap. At the limit the draws below 35 fall through
    // to the resize branch.
    const size_t cMaxHeld = 24;
    // With blocks in hand and below the limit, 35 of 100 draws allocate, 20 resize, 25 free, 15
    // ask for a size, 3 minimize the heap and 2 check it. Without a block the step allocates
    // whatever the draw.
    unsigned uOp = Rng() % 100;
    // One size in eight is 4000 to 12999 bytes, so that blocks of more than one page occur. The
    // others are 1 to 300, and 0 does not occur.
    ZUSIZE cb = Rng() % 8 == 0 ? 4000 + Rng() % 9000 : 1 + Rng() % 300;
    if (Blocks.empty() || (uOp < 35 && Blocks.size() < cMaxHeld))
    {
        // Calls are counted before they are made and new blocks only on success, the way the
        // heap's own counters are compared later.
        t.cAlloc++;
        unsigned char *pv = (unsigned char *)QuillockAlloc(pHeap, cb, "c.c", 1, "alloc");
        if (!pv)
            return false;
        t.cNewBlocks++;
        memset(pv, bMine, cb);
        Blocks.push_back({ pv, cb, bMine });
        return true;
    }
    size_t i = Rng() % Blocks.size();
    Held &h = Blocks[i];
    // The content is verified before any operation on the block, so a stray write by another
    // thread shows up even if the block is about to be freed.
    if (!Intact(h))
        return false;
    if (uOp < 55)
    {
        t.cReAlloc++;
        unsigned char *pv = (unsigned char *)QuillockReAlloc(pHeap, h.pv, cb, "c.c", 2, "resize");
        if (!pv)
            return false;
        t.cNewBlocks++;
        // h still describes the old block here, and the comparison needs its size and byte.
        // Growing from 100 to 300 checks 100 bytes, shrinking from 300 to 50 checks 50.
        for (ZUSIZE j = 0; j < std::min(cb, h.cb); j++)
            if (pv[j] != h.b)
                return false;
        // Only the low four bits of the fill byte vary, so own heaps keep 0x40 to 0x4F and the
        // shared heap 0x80 to 0x8F. Content that strayed from one kind of heap to the other is
        // thus recognized.
        h = { pv, cb, (unsigned char)(bMine ^ (Rng() & 0x0F)) };
        memset(pv, h.b, cb);
    }
    else if (uOp < 80)
    {
        t.cFree++;
        QuillockFree(pHeap, h.pv, "c.c", 3, "free");
        // The last entry takes the freed one's place, which saves shifting the rest. The order of
        // the blocks does not matter, but h must not be used as the freed block after this.
        Blocks[i] = Blocks.back();
        Blocks.pop_back();
    }
    else if (uOp < 95)
    {
        t.cMSize++;
        if (QuillockMSize(pHeap, h.pv, "c.c", 4, "size") != h.cb)
            return false;
    }
    else if (uOp < 98)
    {
        t.cHeapMin++;
        QuillockHeapMin(pHeap, "c.c", 5, "min");
    }
    else
    {
        t.cHeapCheck++;
        if (!QuillockHeapCheck(pHeap, "c.c", 6, "check"))
            return false;
    }
    return true;
}

// Needs the heap at rest, with its threads joined. The counters are compared first because the
// size queries and the final check below raise some of them.
void ExpectCounters(PQUILLOCK pHeap, const Tally &t, const std::vector<const std::vector<Held> *> &Holders)
{
    EXPECT_EQ(pHeap->cAlloc, t.cAlloc);
    EXPECT_EQ(pHeap->cReAlloc, t.cReAlloc);
    EXPECT_EQ(pHeap->cFree, t.cFree);
    EXPECT_EQ(pHeap->cMSize, t.cMSize);
    EXPECT_EQ(pHeap->cHeapMin, t.cHeapMin);
    EXPECT_EQ(pHeap->cHeapCheck, t.cHeapCheck);
    // Heap checks are left out of this sum: they have a counter of their own but do not count as
    // calls.
    EXPECT_EQ(pHeap->cCalls, t.cAlloc + t.cReAlloc + t.cFree + t.cMSize + t.cHeapMin);
    EXPECT_EQ(pHeap->cAllocated, t.cNewBlocks);
    EXPECT_EQ(pHeap->cBadPointers, 0u);
    EXPECT_EQ(pHeap->cViolations, 0u);

    ZUSIZE cHeld = 0, cbHeld = 0;
    for (const std::vector<Held> *pBlocks : Holders)
        for (const Held &h : *pBlocks)
        {
            cHeld++;
            cbHeld += h.cb;
            EXPECT_TRUE(Intact(h));
            EXPECT_EQ(QuillockMSize(pHeap, h.pv, "c.c", 7, "final"), h.cb);
        }
    // The size queries above change no block, so the current totals can still be compared after
    // them.
    EXPECT_EQ(pHeap->cCurAllocated, cHeld);
    EXPECT_EQ(pHeap->cbCurAllocated, cbHeld);
    EXPECT_TRUE(QuillockHeapCheck(pHeap, "c.c", 8, "final"));
}

} // namespace

TEST(Concurrency, SixteenThreadsOnOwnAndSharedHeaps)
{
    RunFresh({}, [] {
        alarm(240);                                     // a deadlock ends the process
        const int cThreads = 16, cOps = 20000;
        PQUILLOCK pShared = QuillockCreate(0, 0, 0, "c.c", 1, "main");
        ASSERT_NE(pShared, nullptr);
        PQUILLOCK apOwn[cThreads];
        // The assignment inside the assertion stores the handle through the reference and tests it
        // at once.
        for (PQUILLOCK &pHeap : apOwn)
            ASSERT_NE(pHeap = QuillockCreate(0, 0, 0, "c.c", 2, "main"), nullptr);

        Tally aOwn[cThreads], aShared[cThreads];
        std::vector<Held> aOwnBlocks[cThreads], aSharedBlocks[cThreads];
        std::atomic<int> cFailed{ 0 };
        std::vector<std::thread> Threads;
        for (int t = 0; t < cThreads; t++)
            Threads.emplace_back([&, t] {
                // A fixed seed for each thread makes its random draws repeatable, though not the
                // way the threads interleave.
                std::mt19937 Rng(1234 + t);
                for (int i = 0; i < cOps; i++)
                {
                    bool fShared = Rng() % 2;
                    // Each thread has a block list and a tally of its own for either heap. The
                    // threads therefore share no test state but cFailed, and any mix-up comes from
                    // the heaps.
                    bool fOk = fShared ? Step(pShared, aSharedBlocks[t], aShared[t], Rng, (unsigned char)(0x80 + t))
                                       : Step(apOwn[t], aOwnBlocks[t], aOwn[t], Rng, (unsigned char)(0x40 + t));
                    if (!fOk)
                        cFailed++;
                }
            });
        for (std::thread &Thread : Threads)
            Thread.join();
        // Cancels the alarm once the threads are done, so that it cannot end the process during
        // the final checks.
        alarm(0);
        EXPECT_EQ(cFailed, 0);

        Tally SharedTotal;
        std::vector<const std::vector<Held> *> SharedHolders;
        for (int t = 0; t < cThreads; t++)
        {
            SCOPED_TRACE(t);
            // Own heaps have a single holder. The shared heap can be compared only after this
            // loop, when all 16 tallies are summed and all block lists collected.
            ExpectCounters(apOwn[t], aOwn[t], { &aOwnBlocks[t] });
            SharedTotal += aShared[t];
            SharedHolders.push_back(&aSharedBlocks[t]);
        }
        ExpectCounters(pShared, SharedTotal, SharedHolders);
    });
}

// Threads keep working with the handle of the current heap while another
// thread destroys that heap (often while they wait for its lock) and only
// then creates the next one: no call faults, every refusal is reported as an
// invalid anchor, and the handles of destroyed heaps stay refused.
TEST(Concurrency, OperationsRaceTheDestructionOfTheirHeap)
{
    RunFresh({}, [] {
        alarm(120);
        const int cUsers = 8, cRounds = 100, cOpsPerHeap = 20;
        std::atomic<PQUILLOCK> pCurrent{ QuillockCreate(0, 0, 0, "d.c", 1, "main") };
        ASSERT_NE(pCurrent.load(), nullptr);
        std::atomic<bool> fDone{ false };
        std::atomic<int> cDone{ 0 }, cAllocRefused{ 0 }, cCheckRefused{ 0 };
        std::vector<std::thread> Users;
        for (int t = 0; t < cUsers; t++)
            Users.emplace_back([&] {
                while (!fDone)
                {
                    // Loaded once for each pass, so both calls below use the same handle. The heap
                    // may be destroyed before, between or during them.
                    PQUILLOCK pHeap = pCurrent.load();
                    // The block goes with the heap when it is destroyed.
                    if (!QuillockAlloc(pHeap, 100, "d.c", 2, "user"))
                        cAllocRefused++;
                    if (QuillockHeapCheck(pHeap, "d.c", 3, "user"))
                        cDone++;
                    else
                        cCheckRefused++;
                }
            });

        std::vector<PQUILLOCK> Destroyed;
        int cWrong = 0;
        for (int iRound = 0; iRound < cRounds; iRound++)
        {
            PQUILLOCK pHeap = pCurrent.load();
            // Waits for 20 successful checks in this round, so that the users are busy with the
            // heap when it is destroyed.
            for (int cStart = cDone; cDone - cStart < cOpsPerHeap;)
                std::this_thread::yield();
            if (!QuillockDestroy(pHeap, TRUE, "d.c", 4, "main"))
                cWrong++;
            // Kept for the end of the test, when each of these handles must still be refused.
            Destroyed.push_back(pHeap);
            // The users go on with the stale handle until one is refused.
            for (int cStart = cCheckRefused; cCheckRefused == cStart;)
                std::this_thread::yield();
            // Created only after a refusal has been seen. Until then pCurrent holds the destroyed
            // heap's handle, and the users are sure to run into it.
            PQUILLOCK pNext = QuillockCreate(0, 0, 0, "d.c", 5, "main");
            if (!pNext)
            {
                cWrong++;
                break;
            }
            pCurrent = pNext;
        }
        // Set after the loop on either way out of it. Without it the users would go on and the
        // joins would not return.
        fDone = true;
        for (std::thread &User : Users)
            User.join();
        EXPECT_EQ(cWrong, 0);
        // Each round waits for at least one refused check before it goes on, so 100 rounds give
        // 100 or more.
        EXPECT_GE(cCheckRefused, cRounds);
        EXPECT_TRUE(QuillockDestroy(pCurrent, TRUE, "d.c", 6, "main"));
        // The last heap joins the 100 of the rounds, which makes 101 stale handles.
        Destroyed.push_back(pCurrent);
        EXPECT_EQ(pHeaps, nullptr);

        int cAllocReports = 0, cCheckReports = 0;
        for (const std::string &strEvent : LogEvents())
        {
            // Each comparison adds 0 or 1. Refused allocations are logged under the name
            // zuHeapAlloc, refused checks under QuillockHeapCheck.
            cAllocReports += strEvent.rfind("zuHeapAlloc: Invalid anchor block. pv=", 0) == 0;
            cCheckReports += strEvent.rfind("QuillockHeapCheck: Invalid anchor block. pv=", 0) == 0;
        }
        // Equality in both lines means that no refusal went unreported and none was reported
        // twice.
        EXPECT_EQ(cAllocReports, cAllocRefused);
        EXPECT_EQ(cCheckReports, cCheckRefused);

        // The events already in the log are counted first, so the reports on the stale handles can
        // be found by position behind them.
        const size_t cEventsBefore = LogEvents().size();
        for (PQUILLOCK pStale : Destroyed)
            EXPECT_FALSE(QuillockHeapCheck(pStale, "d.c", 7, "stale")) << pStale;
        std::vector<std::string> Events = LogEvents();
        // Exactly one event for each handle is required. The loop below relies on it when it
        // indexes Events.
        ASSERT_EQ(Events.size(), cEventsBefore + Destroyed.size());
        for (size_t i = 0; i < Destroyed.size(); i++)
            EXPECT_EQ(Events[cEventsBefore + i], "QuillockHeapCheck: Invalid anchor block. pv=" + Hex(Destroyed[i]));
    });
}
