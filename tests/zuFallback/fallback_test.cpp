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
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include "zuHeap/quillock.h"
#include "zuHeap/quillockcfg.h"
#include "zuHeap/quillockfallback.h"
#include "zuHeap/quillockops.h"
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

// What the child wrote on its standard error handle so far.
std::string StdErrSoFar()
{
    std::string str;
    char ach[4096];
    ssize_t cb;
    lseek(2, 0, SEEK_SET);
    while ((cb = read(2, ach, sizeof(ach))) > 0)
        str.append(ach, (size_t)cb);
    lseek(2, 0, SEEK_END);
    return str;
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
// process stays below the limit; freeing the guarded blocks brings guarded
// placement back.  Each switch is one line on the standard error handle.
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

        for (void *pv : apvGuarded)
            Free(pHeap, pv);
        void *pvAgain = Alloc(pHeap, 32);
        EXPECT_FALSE(IsFallback(pHeap, pvAgain));
        strErr = StdErrSoFar();
        EXPECT_EQ(CountOf(strErr, "placed against electric fences again"), 1u) << strErr;
        EXPECT_EQ(CountOf(strErr, "\n"), 2u) << strErr;

        for (void *pv : apvPacked)
            Free(pHeap, pv);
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
