// The packed placement chosen per heap (light mode) and per call
// (QUILLOCKCALL::enmPlace), and the invariants of the packed allocator.
#include <gtest/gtest.h>
#include <string.h>
#include <functional>
#include <set>
#include <vector>
#include "zuHeap/quillock.h"
#include "zuHeap/quillockfallback.h"
#include "zuHeap/quillockops.h"
#include "zuHeap/quillocksvc.h"
#include "zuheapcheck.h"
#include "zutesthelp.h"
#include "zutestproc.h"

namespace
{

const int iChecked = (CheckHeapsAfterEachTest(), 0);

PQUILLOCK NewHeap(bool fLight)
{
    PQUILLOCK pHeap = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "NewHeap");
    EXPECT_NE(pHeap, nullptr);
    if (fLight)
    {
        EXPECT_TRUE(QuillockSetLight(pHeap, __FILE__, __LINE__, "NewHeap"));
    }
    return pHeap;
}

void *AllocAs(PQUILLOCK pHeap, ZUSIZE cb, uint8_t enmPlace, ZUSIZE cbAlign = 16)
{
    QUILLOCKCALL Call = {};
    Call.enmPlace = enmPlace;
    return QuillockAllocEx(pHeap, cb, cbAlign, enmFamilyMalloc, FALSE, __FILE__, __LINE__, "AllocAs", &Call);
}

void *ReAllocAs(PQUILLOCK pHeap, void *pv, ZUSIZE cb, uint8_t enmPlace)
{
    QUILLOCKCALL Call = {};
    Call.enmPlace = enmPlace;
    return QuillockReAllocEx(pHeap, pv, cb, 16, enmFamilyMalloc, __FILE__, __LINE__, "ReAllocAs", &Call);
}

bool IsPacked(PQUILLOCK pHeap, void *pv)
{
    PINFONODE pIN = INFindUsed(pHeap, pv);
    EXPECT_NE(pIN, nullptr);
    return pIN && (pIN->enmFlags & enmFallback);
}

void Destroy(PQUILLOCK pHeap)
{
    ExpectHeapConsistent(pHeap);
    EXPECT_TRUE(QuillockDestroy(pHeap, TRUE, __FILE__, __LINE__, "Destroy"));
}

} // namespace

// Where a new block goes, by the heap's mode and the call's choice: packed
// only for the sizes and alignments the packed placement takes.
TEST(Packed, PlacementByModeAndCall)
{
    struct { bool fLight; uint8_t enmPlace; ZUSIZE cb; ZUSIZE cbAlign; bool fPacked; } aCases[] = {
        { false, enmPlaceHeap,    24,   16, false },
        { false, enmPlacePacked,  24,   16, true  },
        { false, enmPlaceGuarded, 24,   16, false },
        { true,  enmPlaceHeap,    24,   16, true  },
        { true,  enmPlaceHeap,    1,    1,  true  },
        { true,  enmPlaceHeap,    QUILLOCK_CB_FB_USER_MAX, 16, true },
        { true,  enmPlaceHeap,    QUILLOCK_CB_FB_USER_MAX + 1, 16, true },
        { true,  enmPlaceHeap,    QUILLOCK_CB_PACKED_MAX, 16, true },
        { true,  enmPlaceHeap,    QUILLOCK_CB_PACKED_MAX + 1, 16, false },
        { true,  enmPlaceHeap,    24,   64, true  },
        { true,  enmPlaceHeap,    24,   ZUPAGESIZE, true },
        { true,  enmPlaceHeap,    24,   2 * ZUPAGESIZE, false },
        { true,  enmPlaceHeap,    QUILLOCK_CB_PACKED_MAX - 48, 64, true },
        { true,  enmPlaceHeap,    QUILLOCK_CB_PACKED_MAX - 47, 64, false },
        { true,  enmPlaceGuarded, 24,   16, false },
        { true,  enmPlacePacked,  24,   16, true  },
        { false, enmPlacePacked,  3 * ZUPAGESIZE, 16, true },
        { false, enmPlacePacked,  QUILLOCK_CB_PACKED_MAX + 1, 16, false },
    };
    for (const auto &Case : aCases)
    {
        SCOPED_TRACE(testing::Message() << "light " << Case.fLight << " place " << (int)Case.enmPlace << " size "
                                        << Case.cb << " align " << Case.cbAlign);
        PQUILLOCK pHeap = NewHeap(Case.fLight);
        void *pv = AllocAs(pHeap, Case.cb, Case.enmPlace, Case.cbAlign);
        ASSERT_NE(pv, nullptr);
        EXPECT_EQ((uintptr_t)pv % Case.cbAlign, 0u);
        EXPECT_EQ(IsPacked(pHeap, pv), Case.fPacked);
        // A resize places its new block as its call says.
        void *pvGuarded = ReAllocAs(pHeap, pv, 40, enmPlaceGuarded);
        ASSERT_NE(pvGuarded, nullptr);
        EXPECT_FALSE(IsPacked(pHeap, pvGuarded));
        void *pvPacked = ReAllocAs(pHeap, pvGuarded, 50, enmPlacePacked);
        ASSERT_NE(pvPacked, nullptr);
        EXPECT_TRUE(IsPacked(pHeap, pvPacked));
        QuillockFree(pHeap, pvPacked, __FILE__, __LINE__, "test");
        EXPECT_EQ(pHeap->cViolations, 0u);
        Destroy(pHeap);
    }
}

namespace
{

// Settings of the runs below: no prompts, no breaks, no periodic check
// unless a case asks for it, a log of their own.
SETTINGS QuietSettings(SETTINGS Extra = {})
{
    SETTINGS Settings = {
        { "ZULOGMSG_VIO_MESSAGEBOX_DISABLED", "1" },
        { "QUILLOCK_BREAK_ON_VIOLATED_TF_DISABLED", "1" },
        { "QUILLOCK_BREAK_ON_BAD_POINTERS_DISABLED", "1" },
        { "QUILLOCK_HEAPCHECK_INTERVAL", "0" },
        { "ZULOG_LOGFILENAME", "/dev/null" },
    };
    Settings.insert(Settings.end(), Extra.begin(), Extra.end());
    return Settings;
}

void InFreshProcess(const SETTINGS &Settings, const std::function<void()> &fnBody)
{
    ExpectEnded(RunInFreshProcess(Settings, [&] {
        fnBody();
        ExpectHeapsConsistent();
    }));
}

// TRUE when pv lies in the slot of a packed block of the quarantine.
bool InQuarantine(PQUILLOCK pHeap, const void *pv)
{
    for (PINFONODE pIN = pHeap->pINFreeNew; pIN; pIN = pIN->pINNext)
        if ((uintptr_t)pv - (uintptr_t)pIN->pvBlock < pIN->cbBlock)
            return true;
    return false;
}

bool AllPattern(const char *pch, size_t cb)
{
    for (size_t i = 0; i < cb; i++)
        if (pch[i] != QUILLOCK_PAD_BYTE)
            return false;
    return true;
}

} // namespace

// A freed slot is handed out again only once it has left the quarantine
// (its byte budget, QUILLOCK_MAX_FREED), and then it is.
TEST(Packed, ReuseOnlyAfterTheQuarantine)
{
    InFreshProcess(QuietSettings({ { "QUILLOCK_MAX_FREED", "8192" } }), [] {
        PQUILLOCK pHeap = NewHeap(true);
        std::vector<void *> apvLive(64, nullptr);
        std::set<void *> Seen;
        size_t cReused = 0;
        uint32_t uRand = 1;
        for (int i = 0; i < 20000; i++)
        {
            uRand = uRand * 1103515245u + 12345u;
            size_t iSlot = (uRand >> 8) % apvLive.size();
            if (apvLive[iSlot])
                QuillockFree(pHeap, apvLive[iSlot], __FILE__, __LINE__, "test");
            ZUSIZE cb = 1 + (uRand >> 16) % 200;
            void *pv = AllocAs(pHeap, cb, enmPlaceHeap);
            ASSERT_NE(pv, nullptr);
            ASSERT_TRUE(IsPacked(pHeap, pv));
            ASSERT_FALSE(InQuarantine(pHeap, pv)) << i;
            cReused += !Seen.insert(pv).second;
            apvLive[iSlot] = pv;
        }
        EXPECT_GT(cReused, 10000u);
        EXPECT_LE(pHeap->cbCurFreed, 8192u);
        EXPECT_EQ(pHeap->cViolations, 0u);
        Destroy(pHeap);
    });
}

// Every packed block, of every class: 16-byte aligned, 16 pattern bytes
// before it, at least 16 after it up to its slot's end, its bytes filled
// (or zero for a cleared block), and the slot holding the pattern with
// its mark once freed.
TEST(Packed, AlignmentFencesAndFill)
{
    PQUILLOCK pHeap = NewHeap(true);
    // 40961 and 61441 have the largest back fences: a page and more.
    for (ZUSIZE cb : { 1u, 15u, 16u, 17u, 100u, 4095u, 4096u, 4097u, 5000u, 40000u, 40961u, 61441u,
                       QUILLOCK_CB_PACKED_MAX })
        for (ZUBOOL fZeroed : { FALSE, TRUE })
        {
            SCOPED_TRACE(testing::Message() << cb << (fZeroed ? " zeroed" : ""));
            char *pch = (char *)QuillockAllocEx(pHeap, cb, 16, enmFamilyMalloc, fZeroed, __FILE__, __LINE__, "test");
            ASSERT_NE(pch, nullptr);
            PINFONODE pIN = INFindUsed(pHeap, pch);
            ASSERT_TRUE(pIN && (pIN->enmFlags & enmFallback));
            EXPECT_EQ((uintptr_t)pch % 16, 0u);
            EXPECT_EQ((char *)pIN->pvBlock + QUILLOCK_CB_FB_FENCE, pch);
            EXPECT_EQ(pIN->cbBlock, FallbackSlotSize(FallbackClass(cb)));
            EXPECT_GE(FallbackClassCapacity(FallbackClass(cb)), cb);
            EXPECT_LT(FallbackClassCapacity(FallbackClass(cb)) - cb, cb <= 4096 ? 16 : cb / 8);
            EXPECT_TRUE(AllPattern(pch - QUILLOCK_CB_FB_FENCE, QUILLOCK_CB_FB_FENCE));
            ZUSIZE cbBack = (ZUSIZE)((char *)pIN->pvBlock + pIN->cbBlock - (pch + cb));
            EXPECT_GE(cbBack, QUILLOCK_CB_FB_FENCE);
            EXPECT_TRUE(AllPattern(pch + cb, cbBack));
            for (ZUSIZE i = 0; i < cb; i++)
                ASSERT_EQ(pch[i], fZeroed ? 0 : QUILLOCK_FILL_BYTE) << i;
            QuillockFree(pHeap, pch, __FILE__, __LINE__, "test");
            EXPECT_EQ(memcmp(pIN->pvBlock, &pIN, QUILLOCK_CB_FB_MARK), 0);
            EXPECT_TRUE(AllPattern((char *)pIN->pvBlock + QUILLOCK_CB_FB_MARK, pIN->cbBlock - QUILLOCK_CB_FB_MARK));
            // The freed block is found through its slot, from any of its bytes.
            EXPECT_EQ(FallbackFindFreed(pHeap, pch), pIN);
            EXPECT_EQ(FallbackFindFreed(pHeap, pch + cb - 1), pIN);
            EXPECT_EQ(FallbackFindFreed(pHeap, pIN->pvBlock), pIN);
        }
    // Alignments above 16: the data moves up in a larger slot, the fences
    // still fill the rest.
    for (ZUSIZE cbAlign = 32; cbAlign <= ZUPAGESIZE; cbAlign *= 2)
    {
        SCOPED_TRACE(testing::Message() << "aligned to " << cbAlign);
        char *pch = (char *)AllocAs(pHeap, 100, enmPlaceHeap, cbAlign);
        ASSERT_NE(pch, nullptr);
        EXPECT_TRUE(IsPacked(pHeap, pch));
        EXPECT_EQ((uintptr_t)pch % cbAlign, 0u);
        char  *pchFence;
        PINFONODE pIN = INFindUsed(pHeap, pch);
        ZUSIZE cbFront = INTradFence(pIN, &pchFence);
        EXPECT_GE(cbFront, QUILLOCK_CB_FB_FENCE);
        EXPECT_TRUE(AllPattern(pchFence, cbFront));
        ZUSIZE cbBack = INSlackFence(pIN, &pchFence);
        EXPECT_GE(cbBack, QUILLOCK_CB_FB_FENCE);
        EXPECT_TRUE(AllPattern(pchFence, cbBack));
        QuillockFree(pHeap, pch, __FILE__, __LINE__, "test");
    }
    EXPECT_EQ(pHeap->cViolations, 0u);
    Destroy(pHeap);
}

// A buffer grown step by step keeps its bytes through every class, packed
// up to the largest size, guarded beyond it.
TEST(Packed, ResizeGrowsAcrossClasses)
{
    PQUILLOCK pHeap = NewHeap(true);
    char *pch = nullptr;
    for (ZUSIZE cb = 7; cb <= QUILLOCK_CB_PACKED_MAX + 2000; cb += 997)
    {
        char *pchNew = (char *)QuillockReAlloc(pHeap, pch, cb, __FILE__, __LINE__, "test");
        ASSERT_NE(pchNew, nullptr);
        EXPECT_EQ(IsPacked(pHeap, pchNew), cb <= QUILLOCK_CB_PACKED_MAX) << cb;
        for (ZUSIZE i = 0; pch && i < cb - 997; i++)
            ASSERT_EQ(pchNew[i], (char)(i * 7)) << cb << " " << i;
        for (ZUSIZE i = 0; i < cb; i++)
            pchNew[i] = (char)(i * 7);
        pch = pchNew;
    }
    QuillockFree(pHeap, pch, __FILE__, __LINE__, "test");
    EXPECT_EQ(pHeap->cViolations, 0u);
    Destroy(pHeap);
}

// A write into a freed packed block is found by the heap check (the one
// at exit and the periodic one) and when the block leaves the quarantine,
// once; a damaged mark counts as well.
TEST(Packed, WriteAfterFreeFoundByTheChecks)
{
    enum { enmByCheck, enmByPeriodic, enmByRelease };
    for (int enmBy : { enmByCheck, enmByPeriodic, enmByRelease })
        for (int iOffset : { 3, -16 })
        {
            SCOPED_TRACE(testing::Message() << "found by " << enmBy << " at " << iOffset);
            InFreshProcess(QuietSettings({ { "QUILLOCK_MAX_FREED", "4096" },
                                           { "QUILLOCK_HEAPCHECK_INTERVAL", enmBy == enmByPeriodic ? "1" : "0" } }),
                           [enmBy, iOffset] {
                PQUILLOCK pHeap = NewHeap(true);
                if (enmBy == enmByPeriodic)
                {
                    EXPECT_TRUE(QuillockSetSlicedCheck(pHeap, __FILE__, __LINE__, "test"));
                }
                char *pch = (char *)AllocAs(pHeap, 40, enmPlaceHeap);
                QuillockFree(pHeap, pch, __FILE__, __LINE__, "test");
                pch[iOffset] = 'x';
                if (enmBy == enmByCheck)
                {
                    EXPECT_FALSE(QuillockHeapCheck(pHeap, __FILE__, __LINE__, "test"));
                    EXPECT_TRUE(QuillockHeapCheck(pHeap, __FILE__, __LINE__, "test"));
                }
                for (int i = 0; i < (enmBy == enmByRelease ? 200 : 3); i++)
                    QuillockFree(pHeap, AllocAs(pHeap, 40, enmPlaceHeap), __FILE__, __LINE__, "test");
                EXPECT_EQ(pHeap->cViolations, 1u);
                Destroy(pHeap);
            });
        }
}

// The fault handler asked about an address in a freed packed block
// diagnoses it in that block (found through its slot's mark), and about
// the untouched rest of a chunk, where no block is, not at all.
TEST(Packed, FaultDiagnosisFindsFreedPackedBlocks)
{
    InFreshProcess(QuietSettings(), [] {
        PQUILLOCK pHeap = NewHeap(true);
        char *pch = (char *)AllocAs(pHeap, 40, enmPlaceHeap);
        QuillockFree(pHeap, pch, __FILE__, __LINE__, "test");
        EXPECT_FALSE(QuillockException(pch + 3, enmWrite, nullptr, nullptr));
        EXPECT_EQ(pHeap->cViolations, 1u);
        EXPECT_FALSE(QuillockException(pHeap->pFb->pchBump + 64, enmWrite, nullptr, nullptr));
        EXPECT_EQ(pHeap->cViolations, 1u);
        Destroy(pHeap);
    });
}

// A block in use is found from its user pointer through the mark of its
// slot, whatever its alignment, and in no tree; the mark is trusted only
// when it leads to the record of exactly that slot.  Interior, freed and
// wild pointers are diagnosed as bad pointers, never read through; a mark
// an underrun overwrote, or one copied from another slot, is not followed,
// and the block is found (and its fence reported) all the same.
TEST(Packed, LookUpThroughTheSlotMarkTrustsOnlyAValidMark)
{
    InFreshProcess(QuietSettings({ { "QUILLOCK_MAX_FREED", "4096" } }), [] {
        PQUILLOCK pHeap = NewHeap(true);
        char *pchLive = (char *)AllocAs(pHeap, 40, enmPlaceHeap);
        char *pchAligned = (char *)AllocAs(pHeap, 24, enmPlaceHeap, 256);
        char *pchPage = (char *)AllocAs(pHeap, 24, enmPlaceHeap, ZUPAGESIZE);
        char *pchFreed = (char *)AllocAs(pHeap, 24, enmPlaceHeap);
        QuillockFree(pHeap, pchFreed, __FILE__, __LINE__, "test");
        for (char *pch : { pchLive, pchAligned, pchPage })
        {
            PINFONODE pIN = INFindUsed(pHeap, pch);
            ASSERT_NE(pIN, nullptr);
            EXPECT_TRUE(pIN->enmFlags & enmLoose);
            EXPECT_EQ(QuillockMSize(pHeap, pch, __FILE__, __LINE__, "test"), pch == pchLive ? 40u : 24u);
        }
        EXPECT_EQ(pHeap->pUsed, nullptr);

        struct { const char *pszWhat; char *pch; const char *pszFinding; } aCases[] = {
            { "inside a block", pchLive + 16, "within block in use" },
            { "one byte in", pchLive + 1, "within block in use" },
            { "inside a page-aligned block", pchPage + 16, "within block in use" },
            { "a freed block", pchFreed, "which was freed" },
            { "inside a freed block", pchFreed + 3, "which was freed" },
            { "the allocator's state", (char *)pHeap->pFb + 64, "specified" },
            { "the chunk's uncarved rest", pHeap->pFb->pchBump + 64, "specified" },
        };
        ZUSIZE cBad = 0;
        for (const auto &Case : aCases)
        {
            SCOPED_TRACE(Case.pszWhat);
            size_t cBefore = CountOf(StdErrSoFar(), Case.pszFinding);
            QuillockFree(pHeap, Case.pch, __FILE__, __LINE__, "test");
            EXPECT_EQ(QuillockMSize(pHeap, Case.pch, __FILE__, __LINE__, "test"), 0u);
            EXPECT_EQ(pHeap->cBadPointers, cBad += 2);
            EXPECT_EQ(CountOf(StdErrSoFar(), Case.pszFinding), cBefore + 2) << StdErrSoFar();
        }

        // A copy of another slot's mark: valid in itself, but not this slot's.
        char *pchForged = (char *)AllocAs(pHeap, 40, enmPlaceHeap);
        memcpy(pchForged - 16 - QUILLOCK_CB_FB_SLOTMARK, pchLive - 16 - QUILLOCK_CB_FB_SLOTMARK,
               QUILLOCK_CB_FB_SLOTMARK);
        EXPECT_EQ(QuillockMSize(pHeap, pchForged, __FILE__, __LINE__, "test"), 40u);
        EXPECT_EQ(QuillockMSize(pHeap, pchLive, __FILE__, __LINE__, "test"), 40u);

        // A mark made up in a block's data, leading to a record made up
        // there too for a user pointer in it: no record of the heap's pool.
        char *pchHost = (char *)AllocAs(pHeap, 1024, enmPlaceHeap);
        PINFONODE pINFake = (PINFONODE)pchHost;
        memset(pINFake, 0, sizeof(*pINFake));
        char *pchFake = pchHost + 512;
        pINFake->pvBlock  = pchFake - 16;
        pINFake->pvUser   = pchFake;
        pINFake->cbUser   = 8;
        pINFake->cbBlock  = 48;
        pINFake->enmType  = enmUsed;
        pINFake->enmFlags = enmFallback | enmLoose;
        FBSLOTMARK Fake = { pINFake, ~(uintptr_t)pINFake };
        memcpy(pchFake - 16 - QUILLOCK_CB_FB_SLOTMARK, &Fake, sizeof(Fake));
        size_t cInUse = CountOf(StdErrSoFar(), "within block in use");
        QuillockFree(pHeap, pchFake, __FILE__, __LINE__, "test");
        EXPECT_EQ(pHeap->cBadPointers, ++cBad);
        EXPECT_EQ(CountOf(StdErrSoFar(), "within block in use"), cInUse + 1);
        EXPECT_EQ(QuillockMSize(pHeap, pchHost, __FILE__, __LINE__, "test"), 1024u);
        QuillockFree(pHeap, pchHost, __FILE__, __LINE__, "test");

        // An underrun through the front fence into the mark.
        char *pchDamaged = (char *)AllocAs(pHeap, 40, enmPlaceHeap);
        memset(pchDamaged - 16 - QUILLOCK_CB_FB_SLOTMARK, 0x41, 16 + QUILLOCK_CB_FB_SLOTMARK);
        size_t cBefore = CountOf(StdErrSoFar(), "offset -");
        QuillockFree(pHeap, pchDamaged, __FILE__, __LINE__, "test");
        EXPECT_EQ(CountOf(StdErrSoFar(), "offset -"), cBefore + 1) << StdErrSoFar();
        EXPECT_EQ(pHeap->cViolations, 1u);
        EXPECT_EQ(pHeap->cBadPointers, cBad);

        // The slot, handed out again, has its mark back.
        char *pchAgain = nullptr;
        for (int i = 0; i < 4096 && (pchAgain = (char *)AllocAs(pHeap, 40, enmPlaceHeap)) != pchDamaged; i++)
            QuillockFree(pHeap, pchAgain, __FILE__, __LINE__, "test");
        ASSERT_EQ(pchAgain, pchDamaged);
        ZUBOOL fInChunk;
        EXPECT_EQ(FallbackFindUsed(pHeap, pchAgain, &fInChunk), INFindUsed(pHeap, pchAgain));
        EXPECT_TRUE(fInChunk);
        EXPECT_EQ(pHeap->cBadPointers, cBad);
        Destroy(pHeap);
    });
}

