// The slack of aligned blocks, the check of fences when a block goes, and
// the fault handler: a fault it mends runs on, one it does not mend ends
// the process with SIGSEGV or goes to the handler that was there before.
#include "crttest.h"
#include <signal.h>
#include <string.h>
#include <unistd.h>
#include <thread>
#include <vector>
#include <riravider.h>
#include "zuHeap/quillockops.h"

namespace
{

const std::string strHex = "0x[0-9a-f]+";

// A block of 13 bytes, filled.
char *Block13()
{
    char *p = static_cast<char *>(_crt_malloc(13));
    memset(p, 'a', 13);
    return p;
}

void ExpectSigsegv(const SETTINGS &Settings, const std::function<void()> &fnBody, const std::string &strStderr)
{
    ExpectFresh(Settings, fnBody, ::testing::KilledBySignal(SIGSEGV), strStderr);
}

// A handler of the program's own, installed before the front end starts.
void OwnHandler(int, siginfo_t *, void *)
{
    static const char szText[] = "own handler\n";
    write(2, szText, sizeof(szText) - 1);
    _exit(42);
}

} // namespace

// A write past the data lands in the slack with the default alignment and
// is found when the block is freed, with its offset after the data.
TEST(Fences, SlackDamageIsFoundAtFree)
{
    ExpectFreshOk(QuietSettings(), [] {
        char *p = Block13();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        p[13 + 1] = 'x';                        // the second byte past the data
        _crt_free(p);
        QUILLOCKSTATS Stats = CrtStats();
        EXPECT_EQ(Stats.cViolations, 1u);
        EXPECT_EQ(Stats.cCurAllocated, 0u);
    }, "Trad.fence Violated at offset \\+0x00000001 \\(1\\)! pvUser=" + strHex + " cbUser=0x0000000d\\s+Alloc Time");
}

// The periodic check looks at the slack too, and reports a block once.
TEST(Fences, HeapCheckFindsSlackDamageOnce)
{
    ExpectFreshOk(QuietSettings(), [] {
        char *p = Block13();
        p[15] = 'x';
        EXPECT_FALSE(QuillockHeapCheck(CRT.pDefaultHeap, __FILE__, __LINE__, "test"));
        EXPECT_TRUE(QuillockHeapCheck(CRT.pDefaultHeap, __FILE__, __LINE__, "test"));
        _crt_free(p);
        EXPECT_EQ(CrtStats().cViolations, 1u);
    }, "Violated at offset \\+0x00000002 \\(2\\)!");
}

// The front end's heaps, the default one and those of other threads, check
// in slices (the core's own keep the whole check every interval): damage to
// one of 5,000 blocks of 32 bytes (fences of 4,064 bytes) is found within
// the two rounds of the stated guarantee, 2 * (ceil(5,000 * 4,128 * 100 /
// QUILLOCK_CB_CHECK_ROUND) + 2) calls, and reported as the heap check
// reports it.
TEST(Fences, FrontEndHeapsCheckInSlices)
{
    ExpectFreshOk(QuietSettings(), [] {
        std::vector<char *> apb;
        for (int i = 0; i < 5000; i++)
            apb.push_back(static_cast<char *>(_crt_malloc(32)));
        EXPECT_TRUE(CRT.pDefaultHeap->fSlicedCheck);
        std::thread([] { EXPECT_TRUE(zuCrtThreadHeap()->fSlicedCheck); }).join();
        PQUILLOCK pCore = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "test");
        EXPECT_FALSE(pCore->fSlicedCheck);
        QuillockDestroy(pCore, TRUE, __FILE__, __LINE__, "test");

        apb[1234][-5] = 'x';
        const uint64_t cMax = 2 * ((5000 * 4128 * 100 + QUILLOCK_CB_CHECK_ROUND - 1) / QUILLOCK_CB_CHECK_ROUND + 2);
        uint64_t c = 0;
        for (; c < cMax && CRT.pDefaultHeap->cViolations == 0; c++)
            _crt_malloc_usable_size(apb[0]);
        EXPECT_LT(c, cMax);
    }, "Trad.fence Violated at offset -0x00000004 \\(-4\\)! pvUser=" + strHex + " cbUser=0x00000020");
}

// Every heap checks its blocks' traditional fences at free, unless that is
// turned off.
TEST(Fences, EveryHeapChecksFencesAtFree)
{
    auto fnDamageAndFree = [] {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "test");
        char *p = static_cast<char *>(QuillockAlloc(pHeap, 100, __FILE__, __LINE__, "test"));
        p[-3] = 'x';
        char *q = static_cast<char *>(QuillockReAlloc(pHeap, p, 200, __FILE__, __LINE__, "test"));
        QuillockFree(pHeap, q, __FILE__, __LINE__, "test");
        QUILLOCKSTATS Stats = {};
        EXPECT_TRUE(QuillockGetStats(pHeap, &Stats, __FILE__, __LINE__, "test"));
        return Stats.cViolations;
    };
    ExpectFreshOk(QuietSettings(), [&] { EXPECT_EQ(fnDamageAndFree(), 1u); },
                  "Trad.fence Violated at offset -0x00000002 \\(-2\\)! pvUser=" + strHex + " cbUser=0x00000064");
    ExpectFreshOk(QuietSettings({ { "QUILLOCK_CHECK_ON_FREE_DISABLED", "" } }),
                  [&] { EXPECT_EQ(fnDamageAndFree(), 0u); }, "^$");
}

// With an alignment of 1 every block ends at the electric fence: the first
// byte past it faults, the fault is diagnosed and, not mended, ends the
// process with SIGSEGV.
TEST(Fences, AlignmentOneFaultsOnTheFirstBytePast)
{
    ExpectSigsegv(QuietSettings({ { "QUILLOCK_ALIGNMENT", "1" } }), [] {
        char *p = Block13();
        EXPECT_EQ((reinterpret_cast<uintptr_t>(p) + 13) % 4096, 0u);
        if (::testing::Test::HasFailure())
            _exit(1);
        p[13] = 'x';
    }, "Violation at " + strHex + ". Attempted write access.*The heap block is in use.*cbUser=0x0000000d"
       ".*Accessed Electric Fence");
}

// A power of two up to a page is the alignment; any other value is the
// default, 16.
TEST(Fences, AlignmentSettingIsAPowerOfTwoUpToAPage)
{
    for (auto Case : { std::make_pair("64", 64u), std::make_pair("4096", 4096u), std::make_pair("24", 16u),
                       std::make_pair("65536", 16u) })
        ExpectFreshOk(QuietSettings({ { "QUILLOCK_ALIGNMENT", Case.first } }), [&] {
            char *p = Block13();
            EXPECT_EQ(cbCrtAlignment, Case.second);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % Case.second, 0u);
            EXPECT_LT((4096 - (reinterpret_cast<uintptr_t>(p) + 13) % 4096) % 4096, Case.second);
            _crt_free(p);
        }, Case.second == 16 ? "is no power of two from 1 to 4096" : "^$");
}

// A fault mended by committing the page (QUILLOCK_AUTOFIX_ENABLED): the
// handler's TRUE lets the program run on.
TEST(FaultHandler, MendedFaultRunsOn)
{
    ExpectFreshOk(QuietSettings({ { "QUILLOCK_ALIGNMENT", "1" }, { "QUILLOCK_AUTOFIX_ENABLED", "" } }), [] {
        char *p = Block13();
        p[13] = 'x';
        EXPECT_EQ(p[13], 'x');
        _crt_free(p);
        EXPECT_EQ(CrtStats().cViolationFixes, 1u);
        // A block whose data leaves no room for a pattern fence in its
        // page gets a page before it that is never committed.
        char *q = static_cast<char *>(_crt_malloc(4090));
        char ch = *(volatile char *)(q - 10);
        (void)ch;
        EXPECT_EQ(CrtStats().cViolationFixes, 2u);
        _crt_free(q);
    }, "Accessed Electric Fence.*Accessed Traditional Fence");
}

// A use after free: diagnosed, not mended, the process dies of SIGSEGV.
TEST(FaultHandler, UseAfterFreeEndsWithSigsegv)
{
    ExpectSigsegv(QuietSettings(), [] {
        char *p = Block13();
        _crt_free(p);
        *(volatile char *)p = 'x';
    }, "This is within a freed block|The heap block is freed");
}

// A fault no heap knows of, and one not mended, go to the program's own
// handler installed before the front end started.
TEST(FaultHandler, PassesFaultsToThePreviousHandler)
{
    auto fnInstallThenFault = [](const void *(*pfnAddress)()) {
        struct sigaction sa = {};
        sa.sa_sigaction = OwnHandler;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &sa, nullptr);
        // The pointer itself is volatile: its value is the fault's, not the compiler's.
        const volatile char *volatile pch = static_cast<const volatile char *>(pfnAddress());
        (void)*pch;
    };
    ExpectFresh(QuietSettings(), [&] {
        fnInstallThenFault([]() -> const void * {
            char *p = Block13();
            _crt_free(p);
            return p;
        });
    }, ::testing::ExitedWithCode(42), "The heap block is freed.*own handler");
    ExpectFresh(QuietSettings(), [&] {
        fnInstallThenFault([]() -> const void * {
            _crt_free(_crt_malloc(1));
            return reinterpret_cast<const void *>(0x10);
        });
    }, ::testing::ExitedWithCode(42), "^own handler\n$");
}

// Without the handler the fault is the kernel's alone.
TEST(FaultHandler, CanBeTurnedOff)
{
    ExpectSigsegv(QuietSettings({ { "QUILLOCK_FAULT_HANDLER_DISABLED", "" } }), [] {
        char *p = Block13();
        _crt_free(p);
        *(volatile char *)p = 'x';
    }, "^$");
}

// A stack overflow still ends the process with SIGSEGV.
TEST(FaultHandler, StackOverflowDiesOfSigsegv)
{
    ExpectSigsegv(QuietSettings(), [] {
        _crt_free(_crt_malloc(1));
        struct Recurse
        {
            static int Down(int i)
            {
                static volatile bool fNever = false;    // the way back is never taken
                if (fNever)
                    return 0;
                volatile char ach[1024];
                ach[0] = (char)i;
                return Down(i + 1) + ach[0];
            }
        };
        Recurse::Down(0);
    }, "");
}
