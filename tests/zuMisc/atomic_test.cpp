// Atomic operations: each one's result and stored value, that the declining
// ones write nothing, and exact counts under many threads.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <functional>
#include <thread>
#include <vector>
#include "zuMisc/zumisc.h"

namespace
{
// One row of the table: the word starts as uBefore, fn is applied, then its result and the word
// are compared with uResult and uAfter. fDeclines also enters the row in the read-only page test,
// so set it only where the operation makes no store. An unchanged word is not enough: "SetBit set"
// and "SetEqual not matching" leave the value alone but are not marked.
struct AtomicCase
{
    const char *pszWhat;
    ZUSIZE uBefore;
    std::function<ZUSIZE(volatile ZUSIZE *)> fn;    // result as a word (BOOL: 0/1)
    ZUSIZE uResult;
    ZUSIZE uAfter;
    bool fDeclines = false;                         // leaves the word alone
};

// Arithmetic is modulo 2^32: Add of 0xFFFFFFFE to 7 gives 5, and SubV of 9 from 7 leaves
// 0xFFFFFFFE. IncWrap stores 0 once the incremented value reaches the maximum, so with 10 the word
// goes from 8 to 9 but from 9 to 0. For the V forms the lambda returns a constant 0, so only
// uAfter tests them.
const AtomicCase aCases[] = {
    { "Inc", 7, [](volatile ZUSIZE *pu) { return zuAtomicInc(pu); }, 8, 8 },
    { "Inc wraps at 2^32", 0xFFFFFFFF, [](volatile ZUSIZE *pu) { return zuAtomicInc(pu); }, 0, 0 },
    { "IncV", 7, [](volatile ZUSIZE *pu) { zuAtomicIncV(pu); return 0u; }, 0, 8 },
    { "IncWrap below max", 8, [](volatile ZUSIZE *pu) { return zuAtomicIncWrap(pu, 10); }, 9, 9 },
    { "IncWrap reaching max", 9, [](volatile ZUSIZE *pu) { return zuAtomicIncWrap(pu, 10); }, 0, 0 },
    { "IncWrap above max", 20, [](volatile ZUSIZE *pu) { return zuAtomicIncWrap(pu, 10); }, 0, 0 },
    { "IncNotZero", 3, [](volatile ZUSIZE *pu) { return zuAtomicIncNotZero(pu); }, TRUE, 4 },
    { "IncNotZero on 0", 0, [](volatile ZUSIZE *pu) { return zuAtomicIncNotZero(pu); }, FALSE, 0, true },
    { "Dec", 7, [](volatile ZUSIZE *pu) { return zuAtomicDec(pu); }, 6, 6 },
    { "Dec wraps below 0", 0, [](volatile ZUSIZE *pu) { return zuAtomicDec(pu); }, 0xFFFFFFFF, 0xFFFFFFFF },
    { "DecV", 7, [](volatile ZUSIZE *pu) { zuAtomicDecV(pu); return 0u; }, 0, 6 },
    { "DecNotZero", 1, [](volatile ZUSIZE *pu) { return zuAtomicDecNotZero(pu); }, TRUE, 0 },
    { "DecNotZero on 0", 0, [](volatile ZUSIZE *pu) { return zuAtomicDecNotZero(pu); }, FALSE, 0, true },
    { "Set", 5, [](volatile ZUSIZE *pu) { return zuAtomicSet(pu, 9); }, 5, 9 },
    { "Set equal", 5, [](volatile ZUSIZE *pu) { return zuAtomicSet(pu, 5); }, 5, 5, true },
    { "SetEqual matching", 5, [](volatile ZUSIZE *pu) { return zuAtomicSetEqual(pu, 9, 5); }, TRUE, 9 },
    { "SetEqual not matching", 6, [](volatile ZUSIZE *pu) { return zuAtomicSetEqual(pu, 9, 5); }, FALSE, 6 },
    { "SetBits none set", 0x100, [](volatile ZUSIZE *pu) { return zuAtomicSetBits(pu, 0x5); }, TRUE, 0x105 },
    { "SetBits one set", 0x4, [](volatile ZUSIZE *pu) { return zuAtomicSetBits(pu, 0x5); }, FALSE, 0x4, true },
    { "SetBit clear", 0x1, [](volatile ZUSIZE *pu) { return zuAtomicSetBit(pu, 31); }, TRUE, 0x80000001 },
    { "SetBit set", 0x8, [](volatile ZUSIZE *pu) { return zuAtomicSetBit(pu, 3); }, FALSE, 0x8 },
    { "ClearBits all set", 0x107, [](volatile ZUSIZE *pu) { return zuAtomicClearBits(pu, 0x5); }, TRUE, 0x102 },
    { "ClearBits one set", 0x104, [](volatile ZUSIZE *pu) { return zuAtomicClearBits(pu, 0x5); }, FALSE, 0x104, true },
    { "Add", 7, [](volatile ZUSIZE *pu) { return zuAtomicAdd(pu, 0xFFFFFFFE); }, 5, 5 },
    { "AddV", 7, [](volatile ZUSIZE *pu) { zuAtomicAddV(pu, 3); return 0u; }, 0, 10 },
    { "Sub", 7, [](volatile ZUSIZE *pu) { return zuAtomicSub(pu, 3); }, 4, 4 },
    { "SubV", 7, [](volatile ZUSIZE *pu) { zuAtomicSubV(pu, 9); return 0u; }, 0, 0xFFFFFFFE },
};
}

TEST(Atomic, EachOperation)
{
    for (const AtomicCase &c : aCases)
    {
        volatile ZUSIZE u = c.uBefore;
        EXPECT_EQ(c.uResult, c.fn(&u)) << c.pszWhat;
        EXPECT_EQ(c.uAfter, u) << c.pszWhat;
    }
}

// An operation that leaves the word alone does not write it: it works on a
// read-only page.
TEST(Atomic, DecliningOperationsDoNotWrite)
{
    // The word gets a mapping of its own because mprotect() works on whole pages; protecting a
    // page shared with other data would break unrelated writes.
    void *pv = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, pv);
    volatile ZUSIZE *pu = static_cast<volatile ZUSIZE *>(pv);
    for (const AtomicCase &c : aCases)
    {
        // Rows that do store would fault on the protected page.
        if (!c.fDeclines)
            continue;
        // The previous row left the page read-only, so it must become writable again before the
        // start value goes in.
        ASSERT_EQ(0, mprotect(pv, 4096, PROT_READ | PROT_WRITE));
        *pu = c.uBefore;
        // From here a store faults, even one that writes the same value back, which comparing
        // values could not reveal.
        ASSERT_EQ(0, mprotect(pv, 4096, PROT_READ));
        EXPECT_EQ(c.uResult, c.fn(pu)) << c.pszWhat;
        EXPECT_EQ(c.uAfter, *pu) << c.pszWhat;
    }
    munmap(pv, 4096);
}

namespace
{
// The tests below depend on these two numbers: the product, 1,600,000, must be a multiple of 1000
// for the IncWrap test, and cTurns is divided by 10 and by 4 elsewhere.
constexpr int cThreads = 16;
constexpr int cTurns = 100000;

// Starts cThreads threads, each with its own copy of fn and its index t, and joins them all before
// returning. Callers can therefore capture locals by reference and read the totals afterwards
// without further synchronisation.
template <typename Fn>
void RunThreads(Fn fn)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; t++)
        threads.emplace_back(fn, t);
    for (auto &th : threads)
        th.join();
}
}

TEST(Atomic, CountsExactlyUnderContention)
{
    volatile ZUSIZE uInc = 0, uIncV = 0, uAdd = 0, uAddV = 0, uSub = 0, uDecV = 0;
    // Inc returns the new value, so results run from 1 to 1,600,000 and slot 0 stays empty, hence
    // the extra element. Bytes are used because threads write neighbouring slots at the same time,
    // which std::vector<bool> would not allow.
    std::vector<uint8_t> aSeen(cThreads * cTurns + 1);
    RunThreads([&](int) {
        for (int i = 0; i < cTurns; i++)
        {
            aSeen[zuAtomicInc(&uInc)] = 1;      // each new value is returned once
            zuAtomicIncV(&uIncV);
            zuAtomicAdd(&uAdd, 3);
            zuAtomicAddV(&uAddV, 5);
            zuAtomicSub(&uSub, 7);
            zuAtomicDecV(&uDecV);
        }
    });
    const ZUSIZE cTotal = cThreads * cTurns;
    EXPECT_EQ(cTotal, uInc);
    EXPECT_EQ(cTotal, uIncV);
    EXPECT_EQ(3 * cTotal, uAdd);
    EXPECT_EQ(5 * cTotal, uAddV);
    // The counter went below 0 and wrapped, so the expected value is also taken modulo 2^32:
    // 4294967296 - 11200000 = 4283767296.
    EXPECT_EQ(0u - 7 * cTotal, uSub);
    EXPECT_EQ(0u - cTotal, uDecV);
    // A value handed out twice would leave some other slot at 0, making this sum smaller than
    // cTotal.
    size_t cSeen = 0;
    for (uint8_t f : aSeen)
        cSeen += f;
    EXPECT_EQ(cTotal, cSeen);
}

TEST(Atomic, IncWrapUnderContentionHandsOutEachValueEquallyOften)
{
    // With 1,600,000 increments and 1000 values, each value must come up 1600 times and the word
    // must end on 0.
    const ZUSIZE uMax = 1000;                   // divides cThreads * cTurns
    volatile ZUSIZE u = 0;
    std::vector<std::atomic<int>> aCount(uMax);
    std::atomic<int> cOutOfRange{0};
    RunThreads([&](int) {
        for (int i = 0; i < cTurns; i++)
        {
            ZUSIZE uGot = zuAtomicIncWrap(&u, uMax);
            // The check also guards the index: a result of uMax or more would reach past aCount.
            if (uGot < uMax)
                aCount[uGot]++;
            else
                cOutOfRange++;
        }
    });
    EXPECT_EQ(0, cOutOfRange);
    EXPECT_EQ(0u, u);
    for (ZUSIZE i = 0; i < uMax; i++)
        ASSERT_EQ(cThreads * cTurns / (int)uMax, aCount[i].load()) << "value " << i;
}

// Conditional operations under contention: a count taken down to 0 by many
// threads is taken exactly as often as it was high, and the words they
// exchange are neither lost nor doubled.
TEST(Atomic, ConditionalOperationsRetryOnInterference)
{
    const ZUSIZE cStart = 500000;
    // uRefs starts at 1 and only grows, so zuAtomicIncNotZero() never meets a 0 here and must
    // succeed in every turn.
    volatile ZUSIZE uCount = cStart, uRefs = 1;
    volatile ZUSIZE uSlot = 0;
    std::atomic<int> cTaken{0};
    std::atomic<uint64_t> uSumOld{0};
    RunThreads([&](int t) {
        int c = 0;
        uint64_t uSum = 0;
        // Each thread takes until the count is 0, however unevenly the takes are spread. Only the
        // sum over the threads is fixed, at 500,000.
        while (zuAtomicDecNotZero(&uCount))
            c++;
        for (int i = 0; i < cTurns / 10; i++)
        {
            zuAtomicIncNotZero(&uRefs);
            // The stored values differ across all threads and turns: thread 2 writes 200001 to
            // 210000. The slot's initial 0 adds nothing to the sum of old values.
            uSum += zuAtomicSet(&uSlot, (ZUSIZE)(t * cTurns + i + 1));
            ZUSIZE uSeen;
            // Another thread may change uRefs between the load and the exchange. The exchange then
            // fails and the loop reloads, so each turn adds exactly 1 here. With the increment
            // above, the end value is 1 + 2 * 16 * 10000 = 320001.
            do
                uSeen = __atomic_load_n(&uRefs, __ATOMIC_RELAXED);
            while (!zuAtomicSetEqual(&uRefs, uSeen + 1, uSeen));
        }
        cTaken += c;
        uSumOld += uSum;
    });
    EXPECT_EQ((int)cStart, cTaken);
    EXPECT_EQ(0u, uCount);
    EXPECT_EQ(1u + 2u * cThreads * (cTurns / 10), uRefs);

    // Every value stored was handed back once, except the one left.
    uint64_t uSumWritten = 0;
    for (int t = 0; t < cThreads; t++)
        for (int i = 0; i < cTurns / 10; i++)
            uSumWritten += (uint64_t)(t * cTurns + i + 1);
    EXPECT_EQ(uSumWritten, uSumOld + uSlot);
}

// SetBits and ClearBits as a lock: one holder at a time, and the holder's
// release always finds all its bits set.
TEST(Atomic, SetBitsAndClearBitsExclude)
{
    // Two separate bits form the lock, so taking it must be all or nothing across both.
    const ZUSIZE fLock = 0x00010100;
    volatile ZUSIZE uWord = 0x8;                // other bits are left alone
    volatile uint32_t cCount = 0;
    std::atomic<int> cInside{0}, cFaults{0};
    RunThreads([&](int) {
        for (int i = 0; i < cTurns / 4; i++)
        {
            while (!zuAtomicSetBits(&uWord, fLock))
                sched_yield();
            // The old count is tested: anything but 0 means another thread is inside as well.
            if (cInside++)
                cFaults++;
            // The separate load and store are deliberate in effect: two holders at once could lose
            // an increment, and the total would miss 400,000.
            cCount = cCount + 1;
            cInside--;
            if (!zuAtomicClearBits(&uWord, fLock))
                cFaults++;
        }
    });
    EXPECT_EQ(0, cFaults);
    EXPECT_EQ((uint32_t)(cThreads * (cTurns / 4)), cCount);
    EXPECT_EQ(0x8u, uWord);
}

TEST(Atomic, SetBitSetsEachBitForOneThreadOnly)
{
    volatile ZUSIZE uWord = 0;
    std::atomic<int> cWon{0};
    for (int iRound = 0; iRound < 50; iRound++)
    {
        uWord = 0;
        RunThreads([&](int t) {
            // Each thread starts at a different bit and still visits all 32; thread 5 goes 5 to
            // 31, then 0 to 4. Each bit has one winner a round, which makes 1600 wins over 50
            // rounds.
            for (int iBit = 0; iBit < 32; iBit++)
                if (zuAtomicSetBit(&uWord, (iBit + t) % 32))
                    cWon++;
        });
        ASSERT_EQ(0xFFFFFFFFu, uWord);
    }
    EXPECT_EQ(50 * 32, cWon);
}

TEST(Atomic, SetEqualPtrSwapsPointerSlots)
{
    int a, b;
    void *volatile pv = nullptr;
    // The new pointer comes before the expected one. The next call fails because the slot already
    // holds &a, and must leave it there.
    EXPECT_TRUE(zuAtomicSetEqualPtr(&pv, &a, nullptr));
    EXPECT_FALSE(zuAtomicSetEqualPtr(&pv, &b, nullptr));
    EXPECT_EQ(&a, pv);
    EXPECT_TRUE(zuAtomicSetEqualPtr(&pv, nullptr, &a));
    EXPECT_EQ(nullptr, pv);
}
