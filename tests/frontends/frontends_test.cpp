// The frame of the runtime front ends (heap table, caller text) and the
// library's start-up, seen from inside the library.  The front ends' entry
// points themselves are driven end to end through the public header by
// test_frontends_c (tests/frontends/c/).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zuinternal.h"
#include "zubaseinit.h"
#include "frontends/quillockwrappers.h"
#include "zuMisc/zumisc.h"
#include "zuassertcapture.h"

namespace
{

// Before the library's start-up runs: no prompt on a terminal (reports go
// to standard error), and a log file of each test's own, so that tests run
// in parallel never run out of log file names.
__attribute__((constructor(102))) void PrepareStartUp()
{
    setenv("ZULOGMSG_VIO_MESSAGEBOX_DISABLED", "1", 1);
    FILE *pf = fopen("/proc/self/cmdline", "r");
    if (!pf)
        return;
    char ach[4096];
    size_t cb = fread(ach, 1, sizeof(ach) - 1, pf);
    fclose(pf);
    ach[cb] = '\0';
    for (size_t i = 0; i < cb; i += strlen(ach + i) + 1)
        if (strncmp(ach + i, "--gtest_filter=", 15) == 0)
        {
            std::string strLog = std::string("test_frontends-") + (ach + i + 15) + ".log";
            setenv("ZULOG_LOGFILENAME", strLog.c_str(), 0);
        }
}

// Heap handles the table never dereferences.
PQUILLOCK FakeHeap(int i)
{
    return (PQUILLOCK)(uintptr_t)(0x100000u + 0x1000u * (unsigned)i);
}

ZUSIZE FilledSlots(const ZUWRAPFRONTEND &fe)
{
    ZUSIZE c = 0;
    for (PQUILLOCK p : fe.aHeaps)
        c += p != NULL;
    return c;
}

} // namespace

TEST(FrontEndTable, RegistersFirstFreeSlotsAndRefusesOthers)
{
    static ZUWRAPFRONTEND fe = { {}, 0, NULL, "$Id: frontends_test.cpp,v 1.1 $" };
    PQUILLOCK pA = FakeHeap(1), pB = FakeHeap(2), pC = FakeHeap(3), pD = FakeHeap(4);
    {
        AssertCapture reports;
        zuWrapAddHeap(&fe, pA);
        zuWrapAddHeap(&fe, pB);
        zuWrapAddHeap(&fe, pC);
        zuWrapRemoveHeap(&fe, pB);
        EXPECT_TRUE(zuWrapValidateHeap(&fe, pA));
        EXPECT_TRUE(zuWrapValidateHeap(&fe, pC));       // found past the emptied slot
        zuWrapRemoveHeap(&fe, NULL);
        EXPECT_EQ(reports.Report(), "");
        EXPECT_EQ(reports.Breaks(), 0);
    }
    EXPECT_EQ(fe.cHeaps, 2u);
    EXPECT_EQ(fe.aHeaps[1], nullptr);
    zuWrapAddHeap(&fe, pD);
    EXPECT_EQ(fe.aHeaps[1], pD);                        // the first free slot again

    // Removed, unknown and out-of-range handles are refused with the report.
    PQUILLOCK apRefused[] = { pB, FakeHeap(99), NULL, (PQUILLOCK)(uintptr_t)0xFFFF,
                              (PQUILLOCK)(uintptr_t)ZU_ADDR_END };
    for (PQUILLOCK p : apRefused)
    {
        AssertCapture reports;
        EXPECT_FALSE(zuWrapValidateHeap(&fe, p)) << p;
        std::string str = reports.Report();
        EXPECT_NE(str.find("!\"Invalid heap anchor block pointer!\""), std::string::npos) << p << str;
        EXPECT_NE(str.find("validateHeap"), std::string::npos) << str;
        EXPECT_EQ(reports.Breaks(), 1);
    }

    // Fill the table: the 65th heap stays out, and the count stays exact.
    for (int i = 10; fe.cHeaps < ZUWRAP_CHEAPS; i++)
        zuWrapAddHeap(&fe, FakeHeap(i));
    PQUILLOCK p65 = FakeHeap(500);
    {
        AssertCapture reports;
        zuWrapAddHeap(&fe, p65);
        EXPECT_NE(reports.Report().find("Heap table is full!"), std::string::npos);
    }
    EXPECT_EQ(fe.cHeaps, ZUWRAP_CHEAPS);
    {
        AssertCapture reports;
        EXPECT_FALSE(zuWrapValidateHeap(&fe, p65));
        zuWrapRemoveHeap(&fe, p65);
        EXPECT_NE(reports.Report().find("Heap is not in the heap table!"), std::string::npos);
    }
    EXPECT_EQ(fe.cHeaps, ZUWRAP_CHEAPS);
    EXPECT_EQ(FilledSlots(fe), ZUWRAP_CHEAPS);
    EXPECT_TRUE(zuWrapValidateHeap(&fe, fe.aHeaps[ZUWRAP_CHEAPS - 1]));
}

// Threads registering and removing heaps at once never lose a slot or a
// count, and never see one of their own heaps refused.
TEST(FrontEndTable, ConcurrentRegistrationKeepsSlotsAndCount)
{
    static ZUWRAPFRONTEND fe = { {}, 0, NULL, "$Id: frontends_test.cpp,v 1.1 $" };
    constexpr int cThreads = 8, cOwn = 7, cRounds = 2000;
    std::vector<std::thread> threads;
    std::atomic<int> cRefused{0};
    for (int t = 0; t < cThreads; t++)
        threads.emplace_back([&, t] {
            for (int r = 0; r < cRounds; r++)
            {
                for (int i = 0; i < cOwn; i++)
                    zuWrapAddHeap(&fe, FakeHeap(t * cOwn + i));
                for (int i = 0; i < cOwn; i++)
                    if (!zuWrapValidateHeap(&fe, FakeHeap(t * cOwn + i)))
                        cRefused++;
                for (int i = 0; i < cOwn; i++)
                    zuWrapRemoveHeap(&fe, FakeHeap(t * cOwn + i));
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(cRefused.load(), 0);
    EXPECT_EQ(fe.cHeaps, 0u);
    EXPECT_EQ(FilledSlots(fe), 0u);
}

// "RetEIP=" and the address; the module, its segment and the offset when
// the address lies in one.
TEST(FrontEndCallerText, NamesModuleSegmentAndOffset)
{
    char szText[ZUWRAP_CBCALLER];
    const void *pvHere = (const void *)&FilledSlots;
    zuWrapCallerText(szText, pvHere);
    char szExpectHead[64];
    snprintf(szExpectHead, sizeof(szExpectHead), "RetEIP=0x%08lx test_frontends 0x", (unsigned long)(uintptr_t)pvHere);
    EXPECT_EQ(std::string(szText).rfind(szExpectHead, 0), 0u) << szText;
    unsigned uObject = 0;
    unsigned long ulOffset = 0;
    const char *pszTail = szText + strlen(szExpectHead) - 2;
    ASSERT_EQ(sscanf(pszTail, "0x%4x:0x%lx", &uObject, &ulOffset), 2) << szText;
    EXPECT_GE(uObject, 1u);
    EXPECT_LT(ulOffset, (unsigned long)(uintptr_t)pvHere);
    EXPECT_LT(strlen(szText), ZUWRAP_CBCALLER);

    // An address in no module: the first part alone.
    void *pvAnon = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pvAnon, MAP_FAILED);
    zuWrapCallerText(szText, pvAnon);
    char szExpect[64];
    snprintf(szExpect, sizeof(szExpect), "RetEIP=0x%08lx", (unsigned long)(uintptr_t)pvAnon);
    EXPECT_STREQ(szText, szExpect);
    munmap(pvAnon, 4096);
}

// ---- Start-up -----------------------------------------------------------------

namespace
{
int32_t rcStrCaseHook;
int cStepsRun;
int32_t StepOk() { cStepsRun++; return 0; }
int32_t StepFails() { cStepsRun++; return 7; }
} // namespace

// This program's own implementation of one optional hook replaces the stub.
extern "C" int32_t zuStrCaseInit(void)
{
    return rcStrCaseHook;
}

TEST(StartUp, LoadedBothDefaultHeaps)
{
    ASSERT_NE(vac__reg_heap, nullptr);
    ASSERT_NE(_gcc__um_regular_heap, nullptr);
    EXPECT_EQ(_gcc__um_tiled_heap, _gcc__um_regular_heap);
    EXPECT_NE(vac__reg_heap, _gcc__um_regular_heap);
    // Every step remembers that it ran: a second start-up changes nothing.
    PQUILLOCK pVAC = vac__reg_heap, pGCC = _gcc__um_regular_heap;
    EXPECT_EQ(RiraviDerInit(), 0);
    EXPECT_EQ(vac__reg_heap, pVAC);
    EXPECT_EQ(_gcc__um_regular_heap, pGCC);
}

TEST(StartUp, InitTermFlags)
{
    PQUILLOCK pVAC = vac__reg_heap, pGCC = _gcc__um_regular_heap;
    EXPECT_EQ(_DLL_InitTerm(0, 2), 0u);
    EXPECT_EQ(_DLL_InitTerm(0, 0xFFFFFFFFu), 0u);
    // Freeing tears nothing down.
    EXPECT_EQ(_DLL_InitTerm(0, ZU_DLL_FREE), 1u);
    EXPECT_EQ(vac__reg_heap, pVAC);
    EXPECT_EQ(_gcc__um_regular_heap, pGCC);
    void *pv = vac_malloc(8);
    EXPECT_NE(pv, nullptr);
    _gcc__std_free(pv);
    EXPECT_EQ(_DLL_InitTerm(0, ZU_DLL_LOAD), 1u);
    EXPECT_EQ(vac__reg_heap, pVAC);
}

TEST(StartUp, HooksAndTheChain)
{
    // The hook without an implementation is the stub.
    EXPECT_EQ((void *)zuHeapDefaultInit, (void *)ZubaseInitWeakStub);
    EXPECT_EQ(zuHeapDefaultInit(), 0);

    // A hook's failure is the support library's status.
    rcStrCaseHook = 5;
    EXPECT_EQ(ZubaseInit(), 5);
    EXPECT_EQ(RiraviDerInit(), 5);
    rcStrCaseHook = 0;
    EXPECT_EQ(ZubaseInit(), 0);

    // The first failing step ends the chain with its status.
    static const PFNZUINITSTEP apfn[] = { StepOk, StepFails, StepOk };
    cStepsRun = 0;
    EXPECT_EQ(zuInitChain(apfn, 3), 7);
    EXPECT_EQ(cStepsRun, 2);
    cStepsRun = 0;
    EXPECT_EQ(zuInitChain(apfn, 1), 0);
    EXPECT_EQ(cStepsRun, 1);
}
