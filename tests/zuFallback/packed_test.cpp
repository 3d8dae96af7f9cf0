// The packed placement chosen per heap (light mode) and per call
// (QUILLOCKCALL::enmPlace), and the invariants of the packed allocator.
#include <gtest/gtest.h>
#include <string.h>
#include "zuHeap/quillock.h"
#include "zuHeap/quillockfallback.h"
#include "zuHeap/quillockops.h"
#include "zuHeap/quillocksvc.h"
#include "zuheapcheck.h"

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
        { true,  enmPlaceHeap,    24,   64, false },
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
