// The settings read from the environment at the first heap creation, each in
// a fresh process with an environment of its own.
#include "heaptest.h"
#include <stdlib.h>
#include <atomic>
#include <thread>
#include <vector>

namespace
{

// The first call in a process is the one that makes the library read the environment, so a test
// sets its variables before it calls this.
PQUILLOCK NewHeap()
{
    return QuillockCreate(0, 0, 0, __FILE__, __LINE__, "test");
}

// The nine settings in the order of the table.
struct Values
{
    // Entry i holds the value of aQuillockCfg[i], flags and sizes alike, so one loop can compare
    // them all.
    ZUSIZE au[9];
};
// The values must stand in the table's order, because the tests pair them with the table by index
// alone. Two entries swapped here would compile and then fail the comparisons.
constexpr Values Defaults = { { FALSE, 0x1000, TRUE, TRUE, TRUE, TRUE, FALSE, 100, 0x1400000 } };
// The literal 9 in the array and in the loops below rests on this check. A tenth table entry stops
// the build here instead of letting Current() write past the end of au.
static_assert(ZU_ARRAY_SIZE(aQuillockCfg) == 9, "nine settings");

Values Current()
{
    // Left uninitialized, which holds only because the loop fills all nine entries. The table
    // length is asserted to equal the array length.
    Values Now;
    for (size_t i = 0; i < ZU_ARRAY_SIZE(aQuillockCfg); i++)
        Now.au[i] = *aQuillockCfg[i].pSetting;
    return Now;
}

// Finds a setting's index by the text of its variable name, so the cases need not repeat the
// table's order.
size_t IndexOf(const std::string &strName)
{
    for (size_t i = 0; i < ZU_ARRAY_SIZE(aQuillockCfg); i++)
        if (strName == aQuillockCfg[i].pszEnvVar)
            return i;
    // ADD_FAILURE marks the test as failed but does not return. The 0 that follows gives the
    // caller an index that is still within the array.
    ADD_FAILURE() << strName;
    return 0;
}

} // namespace

TEST(Settings, DefaultsWithoutVariables)
{
    // A process of its own is needed because the settings are read just once. An earlier heap in
    // the same process would already have fixed them.
    ExpectInFreshProcess({}, [] {
        // This has to be tested before the first NewHeap(), which turns the flag to TRUE.
        EXPECT_FALSE(fReadEnvVars);
        EXPECT_EQ(cCfgHeapCheckInterval, 0u);                  // zero until read
        ASSERT_NE(NewHeap(), nullptr);
        EXPECT_TRUE(fReadEnvVars);
        Values Now = Current();
        for (size_t i = 0; i < 9; i++)
            EXPECT_EQ(Now.au[i], Defaults.au[i]) << aQuillockCfg[i].pszEnvVar;
        // The padding page must be filled by the time the first creation returns. ASSERT stops at
        // the first wrong byte instead of printing a failure for each one.
        for (char ch : achPaddingPage)
            ASSERT_EQ(ch, QUILLOCK_PAD_BYTE);
    });
}

// Each variable alone, including present-but-empty flags, size suffixes,
// hexadecimal values, rounding to pages and values that give the default.
TEST(Settings, EachVariable)
{
    // uExpected is the setting's value, not the variable's. The mere presence of a flag counts, so
    // "0" still gives TRUE and "no" after a _DISABLED name gives FALSE. Sizes take a prefix and a
    // suffix in either case: "0X10k" is 16 * 1024 = 0x4000. 5000 goes up to two pages, 8192. Text
    // that is no number, or has an unknown suffix such as "12Q", leaves the default.
    struct { const char *pszName, *pszValue; ZUSIZE uExpected; } const aCases[] = {
        { "QUILLOCK_EFENCE_BEFORE", "", TRUE },
        { "QUILLOCK_EFENCE_BEFORE", "0", TRUE },
        { "QUILLOCK_EFENCE_PAGES", "8K", 8192 },
        { "QUILLOCK_EFENCE_PAGES", "0x3000", 0x3000 },
        { "QUILLOCK_EFENCE_PAGES", "5000", 8192 },              // whole pages
        { "QUILLOCK_EFENCE_PAGES", "1M", 0x100000 },
        { "QUILLOCK_EFENCE_PAGES", "0", 0 },
        { "QUILLOCK_EFENCE_PAGES", "abc", 0x1000 },
        { "QUILLOCK_EFENCE_PAGES", "", 0x1000 },
        { "QUILLOCK_TFENCE_DISABLED", "", FALSE },
        { "QUILLOCK_PADUSER_DISABLED", "no", FALSE },
        { "QUILLOCK_BREAK_ON_BAD_POINTERS_DISABLED", "", FALSE },
        { "QUILLOCK_BREAK_ON_VIOLATED_TF_DISABLED", "1", FALSE },
        { "QUILLOCK_AUTOFIX_ENABLED", "", TRUE },
        { "QUILLOCK_HEAPCHECK_INTERVAL", "1", 1 },
        { "QUILLOCK_HEAPCHECK_INTERVAL", "0", 0 },
        { "QUILLOCK_HEAPCHECK_INTERVAL", "0x10", 16 },
        { "QUILLOCK_HEAPCHECK_INTERVAL", "x5", 100 },
        { "QUILLOCK_MAX_FREED", "1M", 0x100000 },
        { "QUILLOCK_MAX_FREED", "0X10k", 0x4000 },
        { "QUILLOCK_MAX_FREED", "0", 0 },
        { "QUILLOCK_MAX_FREED", "K", 0x1400000 },
        { "QUILLOCK_MAX_FREED", "12Q", 0x1400000 },
    };
    for (const auto &Case : aCases)
    {
        SCOPED_TRACE(testing::Message() << Case.pszName << "=" << Case.pszValue);
        Values Expected = Defaults;
        // Just one entry departs from the defaults. The other eight are compared too, so a
        // variable that reached the wrong setting would fail the case.
        Expected.au[IndexOf(Case.pszName)] = Case.uExpected;
        ExpectInFreshProcess({ { Case.pszName, Case.pszValue } }, [&] {
            // A failed ASSERT returns from the lambda only, so the remaining cases still run.
            ASSERT_NE(NewHeap(), nullptr);
            Values Now = Current();
            for (size_t i = 0; i < 9; i++)
                EXPECT_EQ(Now.au[i], Expected.au[i]) << aQuillockCfg[i].pszEnvVar;
        });
    }
}

// The settings are fixed by the first creation: later changes of the
// environment and a new first heap change nothing.
TEST(Settings, ReadOncePerProcess)
{
    ExpectInFreshProcess({ { "QUILLOCK_MAX_FREED", "4K" } }, [] {
        PQUILLOCK pHeap = NewHeap();
        ASSERT_NE(pHeap, nullptr);
        // The last argument 1 makes setenv replace the existing "4K". With 0 the old value would
        // stay and the test could not tell one reading from two.
        setenv("QUILLOCK_MAX_FREED", "8K", 1);
        setenv("QUILLOCK_EFENCE_BEFORE", "", 1);
        // The only heap is destroyed first, so the next creation again starts with no heap
        // present.
        EXPECT_TRUE(QuillockDestroy(pHeap, FALSE, __FILE__, __LINE__, "test"));
        ASSERT_NE(NewHeap(), nullptr);
        // 4096 is the "4K" of the first creation. A second reading would give 8192 here and TRUE
        // for the flag below.
        EXPECT_EQ(cbCfgMaxFreed, 4096u);
        EXPECT_FALSE(fCfgEFenceBefore);
    });
}

// Threads that create the process's first heaps at once all find the
// settings read and the registry ready, and every heap is registered.
TEST(Settings, FirstCreationsRacing)
{
    // A process has only one first creation and the outcome of a race varies, so the race is run
    // in four processes.
    for (int iRun = 0; iRun < 4; iRun++)
    {
        ExpectInFreshProcess({ { "QUILLOCK_MAX_FREED", "1M" } }, [] {
            constexpr int cThreads = 16;
            std::atomic<int> cReady{0};
            PQUILLOCK apHeaps[cThreads] = {};
            ZUSIZE acbMaxFreed[cThreads] = {};
            std::vector<std::thread> aThreads;
            for (int i = 0; i < cThreads; i++)
                aThreads.emplace_back([&, i] {
                    // Each thread counts itself in and spins until all 16 are there. Without this,
                    // the early threads could finish their creation before the last ones had
                    // started.
                    cReady++;
                    while (cReady < cThreads)
                        ;
                    apHeaps[i] = NewHeap();
                    // Read straight after the thread's own creation, to catch a thread that got
                    // its heap before another had finished reading the settings. Each thread
                    // writes only its own array slots, so no lock is needed.
                    acbMaxFreed[i] = cbCfgMaxFreed;
                });
            for (std::thread &Thread : aThreads)
                Thread.join();
            for (int i = 0; i < cThreads; i++)
            {
                ASSERT_NE(apHeaps[i], nullptr);
                EXPECT_EQ(acbMaxFreed[i], 0x100000u);
                // The address asked for lies one page behind the handle, so the lookup must find
                // the heap from an address inside it and not just from its start.
                EXPECT_EQ(QuillockFindHeap((char *)apHeaps[i] + ZUPAGESIZE, __FILE__, __LINE__, "test"), apHeaps[i]);
            }
            // Two insertions that overwrote each other would leave fewer than 16 nodes in the
            // tree.
            EXPECT_EQ(TreeCount(pHeaps), (size_t)cThreads);
        });
    }
}

// What the size and fence settings do to a block.
TEST(Settings, ElectricFenceSize)
{
    ExpectFaultInFreshProcess({ { "QUILLOCK_EFENCE_PAGES", "8K" } }, []() -> const void * {
        PINFONODE pIN = TestAlloc(NewHeap(), 1);
        // One data page plus the two fence pages of "8K" make three.
        EXPECT_EQ(pIN->cbBlock, 3 * ZUPAGESIZE);
        // The single user byte is the last of the data page, at offset 4095, so the very next byte
        // is already in the fence.
        EXPECT_EQ((uintptr_t)pIN->pvUser, (uintptr_t)pIN->pvBlock + 4095);
        // Offset 4095 + 1 + 4096 = 8192 in the block. A fence of one page would end just before
        // it.
        return (char *)pIN->pvUser + 1 + ZUPAGESIZE;           // in the fence's second page
    });
    ExpectInFreshProcess({ { "QUILLOCK_EFENCE_PAGES", "0" } }, [] {
        PINFONODE pIN = TestAlloc(NewHeap(), 1);
        // With a fence of size 0 only the data page is left, and the user byte still sits at its
        // end.
        EXPECT_EQ(pIN->cbBlock, ZUPAGESIZE);
        EXPECT_EQ((uintptr_t)pIN->pvUser, (uintptr_t)pIN->pvBlock + 4095);
    });
}

TEST(Settings, TraditionalFenceDisabled)
{
    ExpectInFreshProcess({ { "QUILLOCK_TFENCE_DISABLED", "" } }, [] {
        PINFONODE pIN = TestAlloc(NewHeap(), 100);
        char *pchFence;
        // 4096 - 100 = 3996 bytes lie in front of the data. The range is still reported with the
        // fence disabled, but its bytes must stay 0.
        ASSERT_EQ(INTradFence(pIN, &pchFence), 3996u);
        for (ZUSIZE i = 0; i < 3996; i++)
            ASSERT_EQ(pchFence[i], 0);
    });
}

TEST(Settings, HeapCheckInterval)
{
    // Out of 300 calls the default interval of 100 is due at 100, 200 and 300, and 128 is due at
    // 128 and 256. Interval 1 is due at each call and 0 at none. A null pszValue leaves the
    // variable unset.
    struct { const char *pszValue; int cDue; int iFirstDue; } const aCases[] = {
        { nullptr, 3, 100 }, { "1", 300, 1 }, { "0", 0, 0 }, { "128", 2, 128 },
    };
    for (const auto &Case : aCases)
    {
        SETTINGS Settings;
        if (Case.pszValue)
            Settings.push_back({ "QUILLOCK_HEAPCHECK_INTERVAL", Case.pszValue });
        ExpectInFreshProcess(Settings, [&] {
            PQUILLOCK pHeap = NewHeap();
            int cDue = 0, iFirstDue = 0;
            for (int i = 1; i <= 300; i++)
                if (QuillockCountCall(pHeap) && !cDue++)
                    iFirstDue = i;
            EXPECT_EQ(cDue, Case.cDue);
            EXPECT_EQ(iFirstDue, Case.iFirstDue);
            // Calls are counted even when the interval is 0 and no check falls due.
            EXPECT_EQ(pHeap->cCalls, 300u);
        });
    }
}
