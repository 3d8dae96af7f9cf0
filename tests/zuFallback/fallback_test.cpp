// The fallback placement: small blocks packed between pattern fences when the
// process runs short of memory mappings.  Every case runs in a fresh run of
// this program with access protection forced (as on kernels without guard
// regions) and a small mapping limit, since the settings and the kind of
// protection are decided once per process; the child's standard error goes
// to a file that the case reads back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include "zuHeap/quillock.h"
#include "zuHeap/quillockcfg.h"
#include "zuHeap/quillockfallback.h"
#include "zuHeap/quillockops.h"
#include "zuHeap/quillocksvc.h"
#include "zuLog/zulog.h"
#include "zuheapcheck.h"
#include "zutesthelp.h"
#include "zutestproc.h"

namespace
{

// Settings every case starts from: protection, no prompts, no breaks, no
// periodic check (the cases check when they mean to), a log of their own.
SETTINGS BaseSettings(const char *pszLimit)
{
    return {
        { "ZUBASE_NO_GUARD_REGIONS", "1" },
        { "ZULOGMSG_VIO_MESSAGEBOX_DISABLED", "1" },
        { "QUILLOCK_BREAK_ON_VIOLATED_TF_DISABLED", "1" },
        { "QUILLOCK_BREAK_ON_BAD_POINTERS_DISABLED", "1" },
        { "QUILLOCK_HEAPCHECK_INTERVAL", "0" },
        { "QUILLOCK_MAX_MAPPINGS", pszLimit },
        { "ZULOG_LOGFILENAME", "/dev/null" },
    };
}

// Every test ends with the heaps it left consistent.
const int iChecked = (CheckHeapsAfterEachTest(), 0);

// Runs fnBody in a fresh run of the program with the settings (the test's
// own environment is restored afterwards), its heaps checked at the end.
void InFreshProcess(const SETTINGS &Settings, const std::function<void()> &fnBody)
{
    ExpectEnded(RunInFreshProcess(Settings, [&] {
        fnBody();
        ExpectHeapsConsistent();
    }));
}

PQUILLOCK NewHeap()
{
    PQUILLOCK pHeap = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "NewHeap");
    EXPECT_NE(pHeap, nullptr);
    return pHeap;
}

void *Alloc(PQUILLOCK pHeap, ZUSIZE cb)
{
    return QuillockAlloc(pHeap, cb, __FILE__, __LINE__, "Alloc");
}

void Free(PQUILLOCK pHeap, void *pv)
{
    QuillockFree(pHeap, pv, __FILE__, __LINE__, "Free");
}

// The record of a block in use (the heap is not locked: the test is alone).
PINFONODE RecordOf(PQUILLOCK pHeap, void *pv)
{
    return INFindUsed(pHeap, pv);
}

bool IsFallback(PQUILLOCK pHeap, void *pv)
{
    PINFONODE pIN = RecordOf(pHeap, pv);
    return pIN && (pIN->enmFlags & enmFallback);
}

// Allocates 32-byte blocks until one lands in the fallback; their pointers.
std::vector<void *> AllocUntilFallback(PQUILLOCK pHeap, size_t cMax)
{
    std::vector<void *> apv;
    while (apv.size() < cMax)
    {
        void *pv = Alloc(pHeap, 32);
        EXPECT_NE(pv, nullptr);
        if (!pv)
            break;
        apv.push_back(pv);
        if (IsFallback(pHeap, pv))
            break;
    }
    return apv;
}

// Kernel limit used by the cases: small, so that a few hundred blocks reach
// it, yet above what the test program maps by itself.
const char szLimit[] = "1000";

} // namespace

// Past the budget new small blocks are packed, no allocation fails and the
// process stays below the limit; freeing the blocks brings guarded placement
// back.  Each switch is one line on the standard error handle.
TEST(Fallback, StartsNearTheLimitAndEndsWhenMappingsFreeUp)
{
    InFreshProcess(BaseSettings(szLimit), [] {
        PQUILLOCK pHeap = NewHeap();
        std::vector<void *> apvGuarded = AllocUntilFallback(pHeap, 2000);
        ASSERT_TRUE(!apvGuarded.empty() && IsFallback(pHeap, apvGuarded.back()));
        void *pvFirstPacked = apvGuarded.back();
        apvGuarded.pop_back();
        EXPECT_GT(apvGuarded.size(), 100u);
        EXPECT_FALSE(IsFallback(pHeap, apvGuarded.front()));

        std::vector<void *> apvPacked = { pvFirstPacked };
        for (int i = 0; i < 5000; i++)
        {
            void *pv = Alloc(pHeap, 1 + i % 200);
            ASSERT_NE(pv, nullptr) << i;
            EXPECT_TRUE(IsFallback(pHeap, pv)) << i;
            EXPECT_EQ((uintptr_t)pv % 16, 0u);
            apvPacked.push_back(pv);
        }
        ZUSIZE cMaps = 0, cLimit = 0;
        ASSERT_TRUE(zuOsMapCount(&cMaps, &cLimit));
        EXPECT_LT(cMaps, 1000u);
        // A block too large for the fallback is still guarded.
        void *pvLarge = Alloc(pHeap, 3 * ZUPAGESIZE);
        ASSERT_NE(pvLarge, nullptr);
        EXPECT_FALSE(IsFallback(pHeap, pvLarge));
        Free(pHeap, pvLarge);

        std::string strErr = StdErrSoFar();
        EXPECT_EQ(CountOf(strErr, "(fallback placement)"), 1u) << strErr;
        EXPECT_EQ(CountOf(strErr, "\n"), 1u) << strErr;

        // Packed blocks in use count as the guarded ones they stand for:
        // with only them gone, the guarded blocks alone still need too much.
        for (void *pv : apvPacked)
            Free(pHeap, pv);
        void *pvStill = Alloc(pHeap, 32);
        EXPECT_TRUE(IsFallback(pHeap, pvStill));
        Free(pHeap, pvStill);
        for (void *pv : apvGuarded)
            Free(pHeap, pv);
        void *pvAgain = Alloc(pHeap, 32);
        EXPECT_FALSE(IsFallback(pHeap, pvAgain));
        strErr = StdErrSoFar();
        EXPECT_EQ(CountOf(strErr, "placed against electric fences again"), 1u) << strErr;
        EXPECT_EQ(CountOf(strErr, "\n"), 2u) << strErr;

        Free(pHeap, pvAgain);
        EXPECT_EQ(pHeap->cViolations, 0u);
        ExpectHeapConsistent(pHeap);
        EXPECT_TRUE(QuillockDestroy(pHeap, FALSE, __FILE__, __LINE__, "test"));
    });
}

// A packed block: fences of the pattern on both sides, user bytes filled as
// usual, and the contents kept by a resize into another packed block.
TEST(Fallback, BlockLayoutAndResize)
{
    InFreshProcess(BaseSettings(szLimit), [] {
        PQUILLOCK pHeap = NewHeap();
        std::vector<void *> apv = AllocUntilFallback(pHeap, 2000);
        char *pch = (char *)Alloc(pHeap, 10);
        PINFONODE pIN = RecordOf(pHeap, pch);
        ASSERT_TRUE(pIN && (pIN->enmFlags & enmFallback));
        char *pchFence;
        ZUSIZE cbFront = INTradFence(pIN, &pchFence);
        EXPECT_EQ(pchFence + cbFront, pch);
        EXPECT_GE(cbFront, QUILLOCK_CB_FB_FENCE);
        for (ZUSIZE i = 0; i < cbFront; i++)
            EXPECT_EQ(pchFence[i], QUILLOCK_PAD_BYTE);
        ZUSIZE cbBack = INSlackFence(pIN, &pchFence);
        EXPECT_EQ(pchFence, pch + 10);
        EXPECT_GE(cbBack, QUILLOCK_CB_FB_FENCE);
        for (ZUSIZE i = 0; i < cbBack; i++)
            EXPECT_EQ(pchFence[i], QUILLOCK_PAD_BYTE);
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(pch[i], QUILLOCK_FILL_BYTE);

        memcpy(pch, "0123456789", 10);
        char *pchNew = (char *)QuillockReAlloc(pHeap, pch, 100, __FILE__, __LINE__, "test");
        ASSERT_NE(pchNew, nullptr);
        EXPECT_TRUE(IsFallback(pHeap, pchNew));
        EXPECT_EQ(memcmp(pchNew, "0123456789", 10), 0);
        EXPECT_EQ(pHeap->cViolations, 0u);
        EXPECT_TRUE(QuillockHeapCheck(pHeap, __FILE__, __LINE__, "test"));
    });
}

// A cleared block (calloc's) packed where another block was reads zeros.
TEST(Fallback, ClearedBlockReadsZeros)
{
    SETTINGS Settings = BaseSettings(szLimit);
    Settings.push_back({ "QUILLOCK_MAX_FREED", "0" });
    InFreshProcess(Settings, [] {
        PQUILLOCK pHeap = NewHeap();
        std::vector<void *> apv = AllocUntilFallback(pHeap, 2000);
        // The middle one of three goes, and its place is the best fit.
        char *apch[3];
        for (char *&pch : apch)
        {
            pch = (char *)Alloc(pHeap, 24);
            ASSERT_TRUE(IsFallback(pHeap, pch));
            memset(pch, 0xAB, 24);
        }
        Free(pHeap, apch[1]);
        char *pchZeroed = (char *)QuillockAllocEx(pHeap, 24, 1, enmFamilyMalloc, TRUE, __FILE__, __LINE__, "test");
        ASSERT_EQ(pchZeroed, apch[1]);
        for (int i = 0; i < 24; i++)
            ASSERT_EQ(pchZeroed[i], 0) << i;
    });
}

// Damage one byte before or after the user data of a packed block is found
// by the heap check, at free and at resize, reported once with its side and
// the fallback mark.
TEST(Fallback, DamagedFencesAreReported)
{
    enum { enmByCheck, enmByFree, enmByResize };
    struct { int iOffset; int enmBy; char chSign; } aCases[] = {
        { 10, enmByCheck, '+' },  { -1, enmByCheck, '-' },
        { 10, enmByFree, '+' },   { -1, enmByFree, '-' },
        { 12, enmByResize, '+' }, { -16, enmByResize, '-' },
    };
    for (const auto &Case : aCases)
    {
        SCOPED_TRACE(testing::Message() << "offset " << Case.iOffset << " found by " << Case.enmBy);
        InFreshProcess(BaseSettings(szLimit), [&Case] {
            PQUILLOCK pHeap = NewHeap();
            std::vector<void *> apv = AllocUntilFallback(pHeap, 2000);
            char *pch = (char *)Alloc(pHeap, 10);
            ASSERT_TRUE(IsFallback(pHeap, pch));
            pch[Case.iOffset] = 0;
            if (Case.enmBy == enmByCheck)
                EXPECT_FALSE(QuillockHeapCheck(pHeap, __FILE__, __LINE__, "test"));
            else if (Case.enmBy == enmByFree)
                Free(pHeap, pch);
            else
                EXPECT_NE(QuillockReAlloc(pHeap, pch, 20, __FILE__, __LINE__, "test"), nullptr);
            EXPECT_EQ(pHeap->cViolations, 1u);
            std::string strErr = StdErrSoFar();
            std::string strMark = std::string("offset ") + Case.chSign;
            EXPECT_EQ(CountOf(strErr, strMark.c_str()), 1u) << strErr;
            EXPECT_EQ(CountOf(strErr, "(fallback block)"), 1u) << strErr;
            if (Case.enmBy == enmByCheck)
            {
                EXPECT_TRUE(QuillockHeapCheck(pHeap, __FILE__, __LINE__, "test"));   // reported once
            }
        });
    }
}

// A packed block written after its free is reported when it leaves the
// quarantine, with its history; an untouched one leaves in silence.
TEST(Fallback, WriteAfterFreeIsReportedWhenTheBlockLeavesTheQuarantine)
{
    for (bool fWrite : { false, true })
    {
        SCOPED_TRACE(fWrite ? "written" : "untouched");
        SETTINGS Settings = BaseSettings(szLimit);
        Settings.push_back({ "QUILLOCK_MAX_FREED", "1024" });
        InFreshProcess(Settings, [fWrite] {
            PQUILLOCK pHeap = NewHeap();
            std::vector<void *> apv = AllocUntilFallback(pHeap, 2000);
            char *pch = (char *)Alloc(pHeap, 24);
            ASSERT_TRUE(IsFallback(pHeap, pch));
            Free(pHeap, pch);
            EXPECT_EQ(pch[0], QUILLOCK_PAD_BYTE);            // freed packed blocks hold the pattern
            if (fWrite)
                pch[5] = 'x';
            EXPECT_EQ(StdErrSoFar().find("written after free"), std::string::npos);
            for (int i = 0; i < 64; i++)                      // pushes it out of the quarantine
                Free(pHeap, Alloc(pHeap, 24));
            std::string strErr = StdErrSoFar();
            EXPECT_EQ(CountOf(strErr, "written after free at offset +0x00000005"), fWrite ? 1u : 0u) << strErr;
            EXPECT_EQ(CountOf(strErr, "Free Time"), fWrite ? 1u : 0u) << strErr;
            EXPECT_EQ(pHeap->cViolations, fWrite ? 1u : 0u);
        });
    }
}

// With the fallback turned off blocks stay guarded past the budget; with
// guard regions blocks cost no mappings and the fallback never starts.
TEST(Fallback, OffBySettingAndNeverWithGuardRegions)
{
    SETTINGS Off = BaseSettings(szLimit);
    Off.push_back({ "QUILLOCK_FALLBACK_DISABLED", "" });
    SETTINGS Guards = BaseSettings(szLimit);
    Guards.erase(Guards.begin());
    for (const SETTINGS &Settings : { Off, Guards })
        InFreshProcess(Settings, [] {
            PQUILLOCK pHeap = NewHeap();
            if (!getenv("ZUBASE_NO_GUARD_REGIONS") && !zuOsMemGuardRegions(FALSE))
                return;                                     // a kernel without guard regions
            for (int i = 0; i < 600; i++)
            {
                void *pv = Alloc(pHeap, 32);
                ASSERT_NE(pv, nullptr);
                ASSERT_FALSE(IsFallback(pHeap, pv)) << i;
            }
            EXPECT_EQ(StdErrSoFar().find("fallback placement"), std::string::npos);
        });
}

// A fault diagnosed in the heap looks at the fences of its packed blocks:
// a damaged one is reported then, once, though no check or free came.
TEST(Fallback, FaultDiagnosisChecksPackedFences)
{
    InFreshProcess(BaseSettings(szLimit), [] {
        PQUILLOCK pHeap = NewHeap();
        std::vector<void *> apv = AllocUntilFallback(pHeap, 2000);
        char *pchGuarded = (char *)apv.front();
        char *pchPacked = (char *)Alloc(pHeap, 8);
        ASSERT_TRUE(IsFallback(pHeap, pchPacked));
        ASSERT_FALSE(IsFallback(pHeap, pchGuarded));
        pchPacked[8] = 0;
        EXPECT_FALSE(QuillockException(pchGuarded + 32, enmRead, nullptr, nullptr));
        std::string strErr = StdErrSoFar();
        EXPECT_EQ(CountOf(strErr, "(fallback block)"), 1u) << strErr;
        EXPECT_TRUE(RecordOf(pHeap, pchPacked)->enmFlags & enmTFViolated);
    });
}

namespace
{

// Settings of the cases of the guarded-memory budget: pszMax of it, freed
// blocks given back at once (so that only blocks in use count), the kernel's
// mapping limit.
SETTINGS GuardSettings(const char *pszMax)
{
    SETTINGS Settings = BaseSettings(szLimit);
    Settings.erase(Settings.begin() + 5);                   // QUILLOCK_MAX_MAPPINGS
    Settings.erase(Settings.begin());                       // ZUBASE_NO_GUARD_REGIONS
    Settings.push_back({ "QUILLOCK_MAX_GUARDED", pszMax });
    Settings.push_back({ "QUILLOCK_MAX_FREED", "0" });
    return Settings;
}

// A heap whose page blocks count to the budget, as the C-library front
// end's heaps.
PQUILLOCK NewBudgetHeap()
{
    PQUILLOCK pHeap = NewHeap();
    EXPECT_TRUE(QuillockSetGuardBudget(pHeap, __FILE__, __LINE__, "NewBudgetHeap"));
    return pHeap;
}

const char szGuardOn[]  = "(QUILLOCK_MAX_GUARDED): new blocks of up to 4096 bytes are packed";
const char szGuardOff[] = "guarded memory is free again";

} // namespace

// A budget of 1 MB holds 128 guarded blocks of a page and its fence; the
// next small block is packed, with one line on the standard error handle,
// while large blocks and the blocks of heaps outside the budget stay
// guarded.  Packed blocks work as guarded ones, and an overrun of one is
// reported at its free.  The switch ends, with one line, only when the
// blocks need less than three quarters of the budget, the packed ones
// counted as guarded.
TEST(GuardBudget, PacksPastTheBudgetAndEndsWellBelowIt)
{
    InFreshProcess(GuardSettings("1M"), [] {
        PQUILLOCK pHeap = NewBudgetHeap();
        PQUILLOCK pOther = NewHeap();
        std::vector<void *> apvGuarded = AllocUntilFallback(pHeap, 2000);
        ASSERT_TRUE(!apvGuarded.empty() && IsFallback(pHeap, apvGuarded.back()));
        std::vector<void *> apvPacked = { apvGuarded.back() };
        apvGuarded.pop_back();
        EXPECT_EQ(apvGuarded.size(), 128u);
        std::string strErr = StdErrSoFar();
        EXPECT_EQ(CountOf(strErr, "hold 1024 KB of the 1024 KB"), 1u) << strErr;
        EXPECT_EQ(CountOf(strErr, szGuardOn), 1u) << strErr;
        EXPECT_EQ(CountOf(strErr, "\n"), 1u) << strErr;

        void *pvOther = Alloc(pOther, 32);
        EXPECT_FALSE(IsFallback(pOther, pvOther));
        Free(pOther, pvOther);
        void *pvLarge = Alloc(pHeap, 2 * ZUPAGESIZE);
        ASSERT_NE(pvLarge, nullptr);
        EXPECT_FALSE(IsFallback(pHeap, pvLarge));
        Free(pHeap, pvLarge);

        char *pch = (char *)Alloc(pHeap, 100);
        ASSERT_TRUE(IsFallback(pHeap, pch));
        memset(pch, 'x', 100);
        char *pchNew = (char *)QuillockReAlloc(pHeap, pch, 200, __FILE__, __LINE__, "test");
        ASSERT_TRUE(pchNew && IsFallback(pHeap, pchNew));
        EXPECT_EQ(std::string(pchNew, 100), std::string(100, 'x'));
        pchNew[200] = 0;
        Free(pHeap, pchNew);
        strErr = StdErrSoFar();
        EXPECT_EQ(CountOf(strErr, "Trad.fence Violated at offset +0x00000000 (0)! "), 1u) << strErr;
        const ZUSIZE cViolations = pHeap->cViolations;
        EXPECT_GE(cViolations, 1u);

        // Half the guarded blocks gone: they alone would fit, the packed ones
        // with them not.
        for (int i = 0; i < 63; i++)
            apvPacked.push_back(Alloc(pHeap, 32));
        for (size_t i = 0; i < 64; i++)
            Free(pHeap, apvGuarded[i]);
        void *pvStill = Alloc(pHeap, 32);
        EXPECT_TRUE(IsFallback(pHeap, pvStill));
        apvPacked.push_back(pvStill);
        EXPECT_EQ(CountOf(StdErrSoFar(), szGuardOff), 0u);
        for (void *pv : apvPacked)
            Free(pHeap, pv);
        void *pvAgain = Alloc(pHeap, 32);
        EXPECT_FALSE(IsFallback(pHeap, pvAgain));
        strErr = StdErrSoFar();
        EXPECT_EQ(CountOf(strErr, szGuardOff), 1u) << strErr;
        EXPECT_EQ(CountOf(strErr, "(520 of 1024 KB needed)"), 1u) << strErr;
        EXPECT_EQ(CountOf(strErr, szGuardOn), 1u) << strErr;
        Free(pHeap, pvAgain);
        for (size_t i = 64; i < apvGuarded.size(); i++)
            Free(pHeap, apvGuarded[i]);
        EXPECT_EQ(pHeap->cViolations, cViolations);
        EXPECT_TRUE(QuillockDestroy(pHeap, FALSE, __FILE__, __LINE__, "test"));
        EXPECT_TRUE(QuillockDestroy(pOther, FALSE, __FILE__, __LINE__, "test"));
        EXPECT_EQ(cQuillockGuardPages, 0u);
        EXPECT_EQ(cQuillockPackedInUse, 0u);
    });
}

// A program whose blocks stay just past a limit, turning over again and
// again, sees the switch once: packing its new blocks lowers what the
// guarded ones cost, not what it needs.  For the mapping limit (on a kernel
// without guard regions) and for the guarded-memory budget.
TEST(GuardBudget, ABlockSetNearTheLimitSwitchesOnce)
{
    struct { const char *pszName; SETTINGS Settings; bool fBudget; } const aCases[] = {
        { "mapping limit", BaseSettings(szLimit), false },
        { "guarded-memory budget", GuardSettings("1M"), true },
    };
    for (const auto &Case : aCases)
    {
        SCOPED_TRACE(Case.pszName);
        InFreshProcess(Case.Settings, [&Case] {
            PQUILLOCK pHeap = Case.fBudget ? NewBudgetHeap() : NewHeap();
            std::vector<void *> apv = AllocUntilFallback(pHeap, 2000);
            ASSERT_TRUE(!apv.empty() && IsFallback(pHeap, apv.back()));
            const size_t cLive = apv.size() + apv.size() / 4;
            while (apv.size() < cLive)
                apv.push_back(Alloc(pHeap, 32));
            for (size_t i = 0; i < 20 * apv.size(); i++)
            {
                Free(pHeap, apv[i % apv.size()]);
                apv[i % apv.size()] = Alloc(pHeap, 1 + i % 64);
                ASSERT_NE(apv[i % apv.size()], nullptr);
            }
            std::string strErr = StdErrSoFar();
            EXPECT_EQ(CountOf(strErr, "(fallback placement)"), 1u) << strErr;
            EXPECT_EQ(CountOf(strErr, "\n"), 1u) << strErr;
            for (void *pv : apv)
                Free(pHeap, pv);
            EXPECT_EQ(pHeap->cViolations, 0u);
        });
    }
}

// A program whose needs swing across the budget again and again: each
// switch is logged, the first four are shown, then one line says that the
// later ones are only logged.
TEST(GuardBudget, SwitchesBeyondTheFourthAreOnlyLogged)
{
    SETTINGS Settings = GuardSettings("1M");
    Settings.erase(std::find_if(Settings.begin(), Settings.end(),
                                [](const auto &Setting) { return Setting.first == "ZULOG_LOGFILENAME"; }));
    FRESHRUN Run = RunInFreshProcess(Settings, [] {
        ASSERT_EQ(zuLogInit(), 0);
        ASSERT_EQ(InitZubaseLog(), 0);
        PQUILLOCK pHeap = NewBudgetHeap();
        for (int iRound = 0; iRound < 10; iRound++)
        {
            std::vector<void *> apv = AllocUntilFallback(pHeap, 2000);
            ASSERT_TRUE(!apv.empty() && IsFallback(pHeap, apv.back()));
            for (void *pv : apv)
                Free(pHeap, pv);
            Free(pHeap, Alloc(pHeap, 32));              // the switch ends
        }
        std::string strErr = StdErrSoFar();
        EXPECT_EQ(CountOf(strErr, szGuardOn), 2u) << strErr;
        EXPECT_EQ(CountOf(strErr, szGuardOff), 2u) << strErr;
        EXPECT_EQ(CountOf(strErr, "keep switching between guarded and packed placement: further switches are "
                                  "only logged"), 1u) << strErr;
        EXPECT_EQ(CountOf(strErr, "\n"), 5u) << strErr;
        ExpectHeapsConsistent();
    });
    ExpectEnded(Run);
    EXPECT_EQ(CountOf(Run.strLog, szGuardOn), 10u) << Run.strLog;
    EXPECT_EQ(CountOf(Run.strLog, szGuardOff), 10u);
}
