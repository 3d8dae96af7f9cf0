// Releases through another family than the one that allocated a block are
// reported with both families and the block's history, counted as bad
// pointers, and the block is released all the same.
#include "crttest.h"
#include <riravider.h>

namespace
{

// Allocates a block through one function, releases it through another and compares the counters
// and the standard error with what a table expects. A row whose pszReport is null is a pair that
// must pass silently. The first test runs every row in a process of its own, where ReleaseAndCount
// does the work; the others repeat the first row with the check turned off, and free a block of a
// separately created heap.
struct MISMATCH
{
    const char *pszName;
    void *(*pfnAlloc)(void);
    void (*pfnRelease)(void *);
    const char *pszReport;      // what the report says, or nullptr for none
};

// Every row allocates 24 bytes, calloc as 2 * 12, because the test expects cbUser=0x00000018 in
// each report. The first row must stay a mismatch, as CheckCanBeTurnedOff relies on it.
const MISMATCH aMismatches[] = {
    { "free of new", [] { return _crt_new(24); }, [](void *pv) { _crt_free(pv); },
      "QuillockFree: Mismatched release of pointer 0x[0-9a-f]+. The block was allocated by new and is released by free\\(\\)" },
    { "delete of malloc", [] { return _crt_malloc(24); }, [](void *pv) { _crt_delete(pv); },
      "allocated by malloc\\(\\) and is released by delete\\." },
    { "delete of new[]", [] { return _crt_new_array(24); }, [](void *pv) { _crt_delete(pv); },
      "allocated by new\\[\\] and is released by delete\\." },
    { "delete of calloc", [] { return _crt_calloc(2, 12); }, [](void *pv) { _crt_delete(pv); },
      "allocated by calloc\\(\\) and is released by delete\\." },
    { "delete[] of new", [] { return _crt_new(24); }, [](void *pv) { _crt_delete_array(pv); },
      "allocated by new and is released by delete\\[\\]" },
    { "plain delete of aligned new", [] { return _crt_new_aligned(24, 64); }, [](void *pv) { _crt_delete(pv); },
      "allocated by aligned new and is released by delete\\." },
    { "realloc of new[]", [] { return _crt_new_array(24); }, [](void *pv) { _crt_free(_crt_realloc(pv, 48)); },
      "QuillockReAlloc: Mismatched release .* allocated by new\\[\\] and is released by realloc\\(\\)" },
    { "free of memalign", [] { return _crt_memalign(64, 24); }, [](void *pv) { _crt_free(pv); }, nullptr },
    { "delete[] of new[]", [] { return _crt_new_array(24); }, [](void *pv) { _crt_delete_array(pv); }, nullptr },
    { "aligned delete of aligned new", [] { return _crt_new_aligned(24, 64); },
      [](void *pv) { _crt_delete_aligned(pv, 64); }, nullptr },
};

// The counters are compared with their values from before the allocation, so blocks the process
// already holds do not matter. A mismatch must raise cBadPointers by one and still bring
// cCurAllocated back to where it was.
void ReleaseAndCount(const MISMATCH &Case, ZUSIZE cBadExpected)
{
    ZUSIZE cInUse = CrtStats().cCurAllocated;
    ZUSIZE cBad = CrtStats().cBadPointers;
    void *pv = Case.pfnAlloc();
    ASSERT_NE(pv, nullptr);
    Case.pfnRelease(pv);
    EXPECT_EQ(CrtStats().cBadPointers, cBad + cBadExpected);
    EXPECT_EQ(CrtStats().cCurAllocated, cInUse);        // released all the same
}

} // namespace

TEST(Family, MismatchedReleasesAreReported)
{
    for (const MISMATCH &Case : aMismatches)
    {
        SCOPED_TRACE(Case.pszName);
        // The added pattern demands the block's history after the message. For a silent pair, "^$"
        // matches only an empty standard error, so a stray message fails the row.
        std::string strReport = Case.pszReport ? std::string(Case.pszReport) +
                                                 "[^\\n]*\\s+pvUser=0x[0-9a-f]+ cbUser=0x00000018 .*Alloc Time"
                                               : "^$";
        ExpectFreshOk(QuietSettings(), [&] { ReleaseAndCount(Case, Case.pszReport ? 1 : 0); }, strReport);
    }
}

TEST(Family, CheckCanBeTurnedOff)
{
    ExpectFreshOk(QuietSettings({ { "QUILLOCK_MISMATCH_CHECK_DISABLED", "" } }),
                  [] { ReleaseAndCount(aMismatches[0], 0); }, "^$");
}

// A block of another front end is of the malloc family: free releases it
// in its own heap.
TEST(Family, OtherFrontEndsBlocksAreMallocBlocks)
{
    // Both heaps are examined: the block must be gone from pHeap, and neither heap may have
    // counted a bad pointer.
    ExpectFreshOk(QuietSettings(), [] {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "test");
        void *pv = QuillockAlloc(pHeap, 30, __FILE__, __LINE__, "test");
        _crt_free(pv);
        QUILLOCKSTATS Stats;
        ASSERT_TRUE(QuillockGetStats(pHeap, &Stats, __FILE__, __LINE__, "test"));
        EXPECT_EQ(Stats.cCurAllocated, 0u);
        EXPECT_EQ(Stats.cBadPointers, 0u);
        EXPECT_EQ(CrtStats().cBadPointers, 0u);
    }, "^$");
}
