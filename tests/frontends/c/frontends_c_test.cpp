// The runtime front ends driven end to end through the public header, as a
// program sees them: linked with the shared object, which starts them when
// it is loaded.  Every case runs in a fresh run of this program (the start-up
// happens once a process), with reports going to standard error and ending
// in a breakpoint that a SIGTRAP handler counts and lets the program pass.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <functional>
#include "riravider.h"
#include "zuassertcapture.h"
#include "zutesthelp.h"
#include "zutestproc.h"

namespace
{

// Breakpoints are counted in every process of the program.
const int iTraps = (CountTraps(), 0);

// Runs fnBody in a fresh run of the program, the library started with no
// message box, reports that break and a log file of the run's own.
void InFreshProcess(const std::function<void()> &fnBody, const SETTINGS &Settings = {})
{
    // The body runs in a process of its own, so what it does to default heaps, cCallbacks, pCase
    // or the capture state is gone when the next test starts. The assertion here judges how that
    // process ended.
    ExpectEnded(RunInFreshProcess(Settings, fnBody));
}

// ---- Standard error capture ------------------------------------------------

char  achCaptured[65536];
// The stream and the saved descriptor form one capture's state. Captures do not nest: a second
// captureBegin before captureEnd would overwrite both, and the real standard error could no longer
// be restored.
FILE *pfCapture;
int   fdSavedStderr = -1;

// Redirects descriptor 2 itself rather than the stdio stream, so text written straight to the
// descriptor is caught as well. Each call must be paired with captureEnd before the test reads the
// text or begins another capture.
void captureBegin()
{
    // Text still buffered from before the capture must reach the old target, or it would turn up
    // among the captured text.
    fflush(stderr);
    pfCapture = tmpfile();
    // dup2 closes what descriptor 2 referred to, so a copy has to be taken first for captureEnd to
    // put back.
    fdSavedStderr = dup(2);
    dup2(fileno(pfCapture), 2);
}

// Ends the capture; the text written meanwhile is in achCaptured.
const char *captureEnd()
{
    // Flushed while descriptor 2 still refers to the temporary file. After the next line the
    // buffered rest would go to the real standard error and be missing from the result.
    fflush(stderr);
    dup2(fdSavedStderr, 2);
    close(fdSavedStderr);
    // Descriptor 2 was a duplicate of this stream's descriptor and shared its file offset, which
    // the captured writes moved to the end. Without the rewind fread would start there and find
    // nothing.
    rewind(pfCapture);
    // At most 65535 bytes are read, which leaves one for the terminating zero that strstr needs.
    // Longer output is cut off at that point.
    size_t cb = fread(achCaptured, 1, sizeof(achCaptured) - 1, pfCapture);
    achCaptured[cb] = '\0';
    fclose(pfCapture);
    // The result points into the static buffer, which the next captureEnd overwrites, so a caller
    // has to finish its checks on one text before it ends another capture.
    return achCaptured;
}

// ---- Helpers ----------------------------------------------------------------

QUILLOCKSTATS statsOf(PQUILLOCK pHeap)
{
    // Cleared first, so a call that fails without filling the record gives zeros rather than stack
    // contents. The expectation notes the failure but does not stop the test.
    QUILLOCKSTATS Stats;
    memset(&Stats, 0, sizeof(Stats));
    EXPECT_TRUE(QuillockGetStats(pHeap, &Stats, __FILE__, __LINE__, __func__));
    return Stats;
}

// Shared by all the callbacks and walkers below. The tests expect it to stay 0: the front ends
// accept these functions, and none of the calls made here leads to one being run.
int cCallbacks;
// Passing this function is what matters, not its result: vac__ucreate makes a heap of fixed size
// when no get-more callback is given, and one without that flag when there is.
void *getmore(PQUILLOCK pHeap, ZUSIZE *pcb, int *pfClean) { cCallbacks++; return nullptr; }
void release(PQUILLOCK pHeap, void *pv, ZUSIZE cb) { cCallbacks++; }
int expand(PQUILLOCK pHeap, void *pv, ZUSIZE cbOld, ZUSIZE *pcbNew, int *pfClean) { cCallbacks++; return 0; }
void shrink(PQUILLOCK pHeap, void *pv, ZUSIZE cbOld, ZUSIZE *pcbNew) { cCallbacks++; }
int walker(const void *pv, ZUSIZE cb, int fUsed, int iStatus, const char *pszFile, ZUSIZE iLine)
{
    cCallbacks++;
    return 0;
}
int walker2(const void *pv, ZUSIZE cb, int fUsed, int iStatus, const char *pszFile, ZUSIZE iLine, void *pvArg)
{
    cCallbacks++;
    return 0;
}

} // namespace

// ---- Start-up and the default heaps ---------------------------------------

TEST(C, DefaultHeaps)
{
    InFreshProcess([] {
        EXPECT_TRUE(vac__reg_heap != nullptr);
        EXPECT_TRUE(vac__runtime_heap() == vac__reg_heap);
        EXPECT_TRUE(_gcc__um_regular_heap != nullptr);
        // The regular and the tiled heap start as one and the same heap, which is why the
        // statistics further down count a block from _gcc__tmalloc under the regular heap.
        EXPECT_TRUE(_gcc__um_tiled_heap == _gcc__um_regular_heap);
        EXPECT_TRUE(vac__reg_heap != _gcc__um_regular_heap);
        EXPECT_TRUE(vac__rmem_init() == 0);               // exists: nothing happens
        EXPECT_TRUE(vac__runtime_heap() == vac__reg_heap);

        char *pvVAC = (char *)vac_malloc(10);
        char *pvGCC = (char *)_gcc__std_malloc(20);
        char *pvTiled = (char *)_gcc__tmalloc(30);
        EXPECT_TRUE(pvVAC && pvGCC && pvTiled);
        EXPECT_TRUE(QuillockFindHeap(pvVAC, nullptr, 0, nullptr) == vac__reg_heap);
        EXPECT_TRUE(QuillockFindHeap(pvGCC, nullptr, 0, nullptr) == _gcc__um_regular_heap);
        EXPECT_TRUE(QuillockFindHeap(pvTiled, nullptr, 0, nullptr) == _gcc__um_regular_heap);
        EXPECT_TRUE(vac__mheap(pvVAC) == vac__reg_heap);
        EXPECT_TRUE(_gcc__mheap(pvGCC) == _gcc__um_regular_heap);
        // The size reported is the one asked for, not one rounded up to an alignment or a page.
        EXPECT_TRUE(vac__msize(pvVAC) == 10 && _gcc__msize(pvGCC) == 20);

        // Each front end finds the other's blocks by address.
        memset(pvGCC, 'g', 20);
        // The block is resized through the front end that did not allocate it. It moves to a new
        // address but stays in the heap it came from, and byte 19, the last of the old 20, shows
        // that the whole content was copied.
        char *pvMoved = (char *)vac_realloc(pvGCC, 40);
        EXPECT_TRUE(pvMoved && pvMoved != pvGCC);
        EXPECT_TRUE(pvMoved && QuillockFindHeap(pvMoved, nullptr, 0, nullptr) == _gcc__um_regular_heap);
        EXPECT_TRUE(pvMoved && pvMoved[19] == 'g' && _gcc__msize(pvMoved) == 40);

        QUILLOCKSTATS VACBefore = statsOf(vac__reg_heap);
        QUILLOCKSTATS GCCBefore = statsOf(_gcc__um_regular_heap);
        // A report ends in a breakpoint that the SIGTRAP handler counts, so an unchanged count at
        // the end shows that none of the releases across the front ends was reported.
        int cTrapsBefore = TrapCount();
        // The VisualAge C++ block goes through the GCC release, and the moved GCC block through
        // vac_free. With the tiled block that makes one release for the first heap and two for the
        // second, the differences checked below.
        _gcc__std_free(pvVAC);
        vac_free(pvMoved);
        _gcc__tfree(pvTiled);
        QUILLOCKSTATS VACAfter = statsOf(vac__reg_heap);
        QUILLOCKSTATS GCCAfter = statsOf(_gcc__um_regular_heap);
        EXPECT_TRUE(VACAfter.cFree == VACBefore.cFree + 1 && VACAfter.cCurAllocated == VACBefore.cCurAllocated - 1);
        EXPECT_TRUE(GCCAfter.cFree == GCCBefore.cFree + 2 && GCCAfter.cCurAllocated == GCCBefore.cCurAllocated - 2);
        EXPECT_TRUE(VACAfter.cBadPointers == VACBefore.cBadPointers && GCCAfter.cBadPointers == GCCBefore.cBadPointers);
        EXPECT_TRUE(TrapCount() == cTrapsBefore);

        // A resize of nullptr allocates in the front end's own heap.
        void *pv = vac_realloc(nullptr, 16);
        EXPECT_TRUE(pv && vac__mheap(pv) == vac__reg_heap && vac__msize(pv) == 16);
        vac_free(pv);
    });
}

// ---- Sizes: the 0-byte rules and the calloc forms -------------------------

TEST(C, Sizes)
{
    InFreshProcess([] {
        // A user heap beside the default ones, so that the calls taking a heap handle are held to
        // the same size rules as those without one.
        PQUILLOCK pUser = _gcc__ucreate(nullptr, 8192, 1, 0, nullptr, nullptr);
        EXPECT_TRUE(pUser != nullptr);

        int cTrapsBefore = TrapCount();
        // These three give nullptr for nothing asked, while the four GCC malloc forms below hand
        // out a real block of 1 byte that has to be freed. The trap count after the loop shows
        // that neither outcome is reported as an error.
        EXPECT_TRUE(vac_malloc(0) == nullptr);
        EXPECT_TRUE(vac__umalloc(vac__reg_heap, 0) == nullptr);
        EXPECT_TRUE(_gcc__std_calloc(0, 5) == nullptr);
        void *apv[] = { _gcc__std_malloc(0), _gcc__umalloc(pUser, 0), _gcc__tmalloc(0), _gcc__utmalloc(pUser, 0) };
        for (size_t i = 0; i < sizeof(apv) / sizeof(apv[0]); i++)
        {
            EXPECT_TRUE(apv[i] != nullptr);
            EXPECT_TRUE(_gcc__msize(apv[i]) == 1);
            _gcc__std_free(apv[i]);
        }
        EXPECT_TRUE(TrapCount() == cTrapsBefore);

        // Cleared although the heap fills new blocks with 0x75.
        unsigned char *pb = (unsigned char *)vac_calloc(4, 8);
        EXPECT_TRUE(pb && AllBytes(pb, 32, 0) && vac__msize(pb) == 32);
        vac_free(pb);
        pb = (unsigned char *)_gcc__utcalloc(pUser, 3, 5);
        EXPECT_TRUE(pb && AllBytes(pb, 15, 0) && _gcc__msize(pb) == 15);
        _gcc__std_free(pb);

        // Element count times element size beyond 32 bits: nullptr, and the heap
        // counts no allocation.
        QUILLOCKSTATS VACBefore = statsOf(vac__reg_heap);
        // All three heaps are measured before the oversized requests, since those are spread over
        // both default heaps and the user heap.
        QUILLOCKSTATS GCCBefore = statsOf(_gcc__um_regular_heap);
        QUILLOCKSTATS UserBefore = statsOf(pUser);
        // 65536 * 65537 is 2^32 + 65536. Cut to 32 bits it would be 65536, an ordinary size, so a
        // product taken without an overflow check would return a block far smaller than the caller
        // expects.
        EXPECT_TRUE(vac_calloc(65536, 65537) == nullptr);
        EXPECT_TRUE(vac__ucalloc(vac__reg_heap, 0x10000, 0x10000) == nullptr);
        EXPECT_TRUE(vac__debug_calloc(0x80000000u, 2, __FILE__, __LINE__) == nullptr);
        // 3 * 0x55555556 is 0x100000002, which cut to 32 bits leaves 2. The case before it,
        // 0x80000000 * 2, leaves 0, so the overflow has to be found from the factors and not from
        // a suspicious product.
        EXPECT_TRUE(vac__debug_ucalloc(vac__reg_heap, 3, 0x55555556u, __FILE__, __LINE__) == nullptr);
        EXPECT_TRUE(_gcc__std_calloc(65536, 65537) == nullptr);
        // The largest 32-bit factors: their product cut to 32 bits is 1, again a size that looks
        // valid.
        EXPECT_TRUE(_gcc__tcalloc(0xFFFFFFFFu, 0xFFFFFFFFu) == nullptr);
        EXPECT_TRUE(_gcc__ucalloc(pUser, 0x10000, 0x10000) == nullptr);
        EXPECT_TRUE(_gcc__utcalloc(pUser, 0x10001, 0x10000) == nullptr);
        EXPECT_TRUE(statsOf(vac__reg_heap).cAlloc == VACBefore.cAlloc);
        EXPECT_TRUE(statsOf(_gcc__um_regular_heap).cAlloc == GCCBefore.cAlloc);
        EXPECT_TRUE(statsOf(pUser).cAlloc == UserBefore.cAlloc);

        EXPECT_TRUE(_gcc__udestroy(pUser, 1) == 0);
    });
}

// _gcc__std_expand: only "no change" succeeds, in place.
TEST(C, Expand)
{
    InFreshProcess([] {
        char *pv = (char *)_gcc__std_malloc(32);
        EXPECT_TRUE(pv != nullptr);
        memset(pv, 'x', 32);
        // The size must match exactly. Both growing to 64 and shrinking to 16 are refused, and the
        // check that follows shows that a refusal leaves size and content as they were.
        EXPECT_TRUE(_gcc__std_expand(pv, 32) == pv);
        EXPECT_TRUE(_gcc__std_expand(pv, 64) == nullptr);
        EXPECT_TRUE(_gcc__std_expand(pv, 16) == nullptr);
        EXPECT_TRUE(_gcc__msize(pv) == 32 && pv[0] == 'x' && pv[31] == 'x');
        EXPECT_TRUE(_gcc__std_expand(nullptr, 8) == nullptr);
        _gcc__std_free(pv);
    });
}

// ---- User heaps ------------------------------------------------------------

TEST(C, VACUserHeap)
{
    InFreshProcess([] {
        // Kept so that the start-up heap can be made the default again before pHeap is destroyed;
        // otherwise the standard functions would be left with a dead heap.
        PQUILLOCK pStartup = vac__reg_heap;
        cCallbacks = 0;

        // Without a get-more callback the heap is fixed at 8 times the initial
        // block: 8192 gives 64 KB, 8191 gives 60 KB, below the smallest heap.
        EXPECT_TRUE(vac__ucreate(nullptr, 8191, 1, 0, nullptr, nullptr) == nullptr);
        // 100 bytes would be far too small for a fixed heap, as 8 times that is 800. With a
        // get-more callback the heap is not fixed and the creation succeeds.
        PQUILLOCK pGrow = vac__ucreate(nullptr, 100, 1, 0, getmore, release);
        EXPECT_TRUE(pGrow != nullptr);
        char achInit[8192];
        memset(achInit, 'i', sizeof(achInit));
        // The buffer is offered as the heap's first memory, here and again through vac__uaddmem.
        // Its pattern is checked at the end of the test to show that the heap took neither offer
        // and placed its blocks elsewhere.
        PQUILLOCK pHeap = vac__ucreate(achInit, sizeof(achInit), 1, 0, nullptr, nullptr);
        EXPECT_TRUE(pHeap != nullptr);
        EXPECT_TRUE((statsOf(pHeap).fHeapFlags & QUILLOCK_FLAGS_FIXED) != 0);
        EXPECT_TRUE((statsOf(pGrow).fHeapFlags & QUILLOCK_FLAGS_FIXED) == 0);
        EXPECT_TRUE(vac__uaddmem(pHeap, achInit, sizeof(achInit), 1) == pHeap);

        // Made default, the standard functions use it.
        EXPECT_TRUE(vac__udefault(pHeap) == pStartup);
        EXPECT_TRUE(vac__reg_heap == pHeap && vac__runtime_heap() == pHeap);
        char *pv = (char *)vac_malloc(100);
        // The made-up file name and line number are stored with the block and looked for in the
        // dump of allocated blocks further down.
        void *pvDbg = vac__debug_malloc(50, "frontends.c", 4242);
        EXPECT_TRUE(pv && vac__mheap(pv) == pHeap && vac__mheap(pvDbg) == pHeap);
        EXPECT_TRUE(vac__udefault(pStartup) == pHeap);
        EXPECT_TRUE(vac__reg_heap == pStartup);

        void *pvU = vac__umalloc(pHeap, 200);
        EXPECT_TRUE(pvU && vac__mheap(pvU) == pHeap);
        pvU = vac__urealloc(pHeap, pvU, 300);
        EXPECT_TRUE(pvU && vac__msize(pvU) == 300);

        EXPECT_TRUE(vac__uheapchk(pHeap) == 0 && vac__uheapset(pHeap, 0xAA) == 0 && vac__uheapmin(pHeap) == 0);
        EXPECT_TRUE(vac__heapchk() == 0 && vac__heapset(0) == 0 && vac__heapmin() == 0);
        vac__uheap_check(pHeap);
        vac___uheap_check(pHeap, __FILE__, __LINE__);

        // The record of the heap's statistics.
        vac__HEAPSTATS Stats;
        // Filled with a pattern first, so that a field the call sets to 0 can be told from one it
        // did not touch.
        memset(&Stats, 0xAA, sizeof(Stats));
        EXPECT_TRUE(vac__ustats(pHeap, &Stats) == 0);
        // Taken with no allocation or release since vac__ustats, so the two records describe the
        // same state and can be compared field by field.
        QUILLOCKSTATS Q = statsOf(pHeap);
        EXPECT_TRUE(Stats._provided == Q.cbTotalMemoryUsed && Stats._provided > 0);
        // pv has 100 bytes, pvDbg 50 and pvU 300 after its resize, 450 in all. The 200 bytes pvU
        // had before no longer count as used.
        EXPECT_TRUE(Stats._used == 100 + 50 + 300 && Stats._used == Q.cbCurAllocated);
        EXPECT_TRUE(Stats._max_free == Q.cbMaxAvailBlock && Stats._tiled == 0 && Stats._shared == 0);
        // Three blocks were allocated; the resize of pvU from 200 to 300 bytes does not count as a
        // fourth allocation.
        EXPECT_TRUE(Stats._allocs == Q.cAlloc && Stats._frees == Q.cFree && Stats._allocs == 3);
        // The pool fields are checked as one run of five ZUSIZE values starting at _pool_minsize,
        // so this line depends on their order and number in the structure.
        EXPECT_TRUE(AllBytes(&Stats._pool_minsize, 5 * sizeof(ZUSIZE), 0));

        // The list of blocks in use goes to standard error.
        captureBegin();
        vac__udump_allocated(pHeap, 16);
        const char *pszDump = captureEnd();
        EXPECT_TRUE(strstr(pszDump, ";vac_malloc") != nullptr);
        EXPECT_TRUE(strstr(pszDump, "frontends.c;4242;vac__debug_malloc") != nullptr);
        // These variants are called just to see that they come back; their text is caught to keep
        // it out of the test's output and is not examined.
        captureBegin();
        vac__udump_allocated_delta(pHeap, 0);
        vac___udump_allocated(pHeap, 0, __FILE__, __LINE__);
        vac___udump_allocated_delta(pHeap, 0, __FILE__, __LINE__);
        captureEnd();

        vac__ufree(pHeap, pvU);
        // By now the start-up heap is the default again. The block is still released in pHeap,
        // because vac_free finds the heap by the address, and the count of 0 below confirms it.
        vac_free(pv);
        vac__debug_free(pvDbg, __FILE__, __LINE__);
        EXPECT_TRUE(statsOf(pHeap).cCurAllocated == 0);

        // Destroyed, the handle is refused.
        EXPECT_TRUE(vac__udestroy(pHeap, 0) == 0);
        EXPECT_TRUE(vac__udestroy(pGrow, 1) == 0);
        int cTrapsBefore = TrapCount();
        captureBegin();
        // The heap is gone, but its old handle is passed on purpose: the call must return nullptr
        // and report the handle instead of allocating.
        void *pvRefused = vac__umalloc(pHeap, 8);
        const char *pszReport = captureEnd();
        EXPECT_TRUE(pvRefused == nullptr);
        EXPECT_TRUE(strstr(pszReport, "Invalid heap anchor block pointer!") != nullptr);
        EXPECT_TRUE(TrapCount() > cTrapsBefore);
        // No zero byte anywhere and the pattern intact at both ends: the heap has neither cleared
        // the buffer nor written over its first or last byte.
        EXPECT_TRUE(memchr(achInit, 0, sizeof(achInit)) == nullptr && achInit[0] == 'i' && achInit[8191] == 'i');
        EXPECT_TRUE(cCallbacks == 0);
    });
}

// Follows the regular and the tiled default heap as they are switched one at a time, with each
// block's heap showing which default was in force, and then checks that the statistics count just
// the blocks that landed in the user heap.
TEST(C, GCCUserHeap)
{
    InFreshProcess([] {
        PQUILLOCK pStartup = _gcc__um_regular_heap;
        cCallbacks = 0;
        PQUILLOCK pHeap = _gcc__ucreate2(nullptr, 4096, 1, 0, getmore, release, expand, shrink);
        EXPECT_TRUE(pHeap != nullptr);
        EXPECT_TRUE(_gcc__uheap_type(pHeap) == 1);

        // The default heap and the tiled heap change independently.
        EXPECT_TRUE(_gcc__udefault(pHeap) == pStartup);
        // Switching the regular default leaves the tiled one at the start-up heap, so the next two
        // blocks come from different heaps although both calls name none.
        EXPECT_TRUE(_gcc__um_regular_heap == pHeap && _gcc__um_tiled_heap == pStartup);
        void *pvStd = _gcc__std_malloc(10);
        void *pvTiled = _gcc__tmalloc(10);
        EXPECT_TRUE(_gcc__mheap(pvStd) == pHeap && _gcc__mheap(pvTiled) == pStartup);
        EXPECT_TRUE(_gcc__utdefault(pHeap) == pStartup);
        void *pvTiled2 = _gcc__tmalloc(10);
        EXPECT_TRUE(_gcc__mheap(pvTiled2) == pHeap);
        // The resized tiled block stays in pHeap, where it was allocated, and counts with its new
        // 20 bytes in the statistics below.
        pvTiled2 = _gcc__trealloc(pvTiled2, 20);
        EXPECT_TRUE(pvTiled2 && _gcc__mheap(pvTiled2) == pHeap);
        // Both defaults go back before the heap is destroyed. The order of the operands matters
        // little, but a failure of the first would skip the second and leave pHeap the regular
        // default.
        EXPECT_TRUE(_gcc__utdefault(pStartup) == pHeap && _gcc__udefault(pStartup) == pHeap);

        EXPECT_TRUE(_gcc__uheapchk(pHeap) == 0 && _gcc__uheapset(pHeap, 1) == 0 && _gcc__uheapmin(pHeap) == 0);
        EXPECT_TRUE(_gcc__heapchk() == 0 && _gcc__heapset(1) == 0 && _gcc__heapmin() == 0 && _gcc__theapmin() == 0);
        EXPECT_TRUE(_gcc__uaddmem(pHeap, nullptr, 0, 0) == pHeap);

        _gcc__HEAPSTATS Stats;
        memset(&Stats, 0xAA, sizeof(Stats));
        EXPECT_TRUE(_gcc__ustats(pHeap, &Stats) == 0);
        QUILLOCKSTATS Q = statsOf(pHeap);
        // pvStd gives 10 and pvTiled2 gives 20. pvTiled is missing from the sum because it was
        // allocated while the start-up heap was still the tiled default.
        EXPECT_TRUE(Stats._provided == Q.cbTotalMemoryUsed && Stats._used == 10 + 20);
        EXPECT_TRUE(Stats._max_free == Q.cbMaxAvailBlock && Stats._tiled == 0 && Stats._shared == 0);
        EXPECT_TRUE(AllBytes(&Stats._segments, 11 * sizeof(ZUSIZE), 0));

        _gcc__std_free(pvStd);
        _gcc__tfree(pvTiled);
        _gcc__std_free(pvTiled2);
        EXPECT_TRUE(_gcc__udestroy(pHeap, 0) == 0);
        EXPECT_TRUE(cCallbacks == 0);
    });
}

// A user heap of a front end that makes 65 registered heaps is created but
// refused by every entry point that checks the table.
TEST(C, FullTable)
{
    InFreshProcess([] {
        // The start-up heap already holds one of the table's 64 entries, so 63 more fill it, and
        // the last element, apHeaps[62], is the 64th heap.
        PQUILLOCK apHeaps[63];
        for (int i = 0; i < 63; i++)
        {
            apHeaps[i] = vac__ucreate(nullptr, 8192, 1, 0, nullptr, nullptr);
            EXPECT_TRUE(apHeaps[i] != nullptr);
        }
        int cTrapsBefore = TrapCount();
        captureBegin();
        // Creation itself succeeds without an entry in the table. The allocation and the
        // destruction that follow look the handle up, do not find it, and fail with a report.
        PQUILLOCK p65 = vac__ucreate(nullptr, 8192, 1, 0, nullptr, nullptr);
        void *pv = vac__umalloc(p65, 8);
        int rcDestroy = vac__udestroy(p65, 1);
        const char *pszReport = captureEnd();
        EXPECT_TRUE(p65 != nullptr && pv == nullptr && rcDestroy == -1);
        EXPECT_TRUE(strstr(pszReport, "Invalid heap anchor block pointer!") != nullptr);
        EXPECT_TRUE(TrapCount() > cTrapsBefore);
        EXPECT_TRUE(vac__umalloc(apHeaps[62], 8) != nullptr);    // the 64th is registered
        for (int i = 0; i < 63; i++)
            EXPECT_TRUE(vac__udestroy(apHeaps[i], 1) == 0);
        // The front end refuses this heap's handle, so it has to be destroyed through the debug
        // heap's own function, which does not go by the front end's table.
        EXPECT_TRUE(QuillockDestroy(p65, 1, __FILE__, __LINE__, __func__));
    });
}

// ---- Refused handles --------------------------------------------------------

static PQUILLOCK pCase;
// The wrappers give functions of different signatures one common type, so that a table can drive
// them. The handle travels through pCase, which must be set before each call, and pointers and int
// results alike come back as intptr_t.
static intptr_t c_vac__umalloc(void)          { return (intptr_t)vac__umalloc(pCase, 8); }
static intptr_t c_vac__ucalloc(void)          { return (intptr_t)vac__ucalloc(pCase, 2, 4); }
static intptr_t c_vac__uheapmin(void)         { return vac__uheapmin(pCase); }
static intptr_t c_vac__debug_umalloc(void)    { return (intptr_t)vac__debug_umalloc(pCase, 8, "f.c", 1); }
static intptr_t c_vac__debug_ucalloc(void)    { return (intptr_t)vac__debug_ucalloc(pCase, 2, 4, "f.c", 1); }
static intptr_t c_vac__debug_uheapmin(void)   { return vac__debug_uheapmin(pCase, "f.c", 1); }
// A function without a result reports 0 here, so for it the expected value proves nothing; the
// report and the trap count have to show the refusal.
static intptr_t c_vac__uheap_check(void)      { vac__uheap_check(pCase); return 0; }
static intptr_t c_vac__udump_allocated(void)  { vac__udump_allocated(pCase, 0); return 0; }
static intptr_t c_vac___udump_allocated_delta(void) { vac___udump_allocated_delta(pCase, 0, "f.c", 1); return 0; }
static intptr_t c_vac__uheapset(void)         { return vac__uheapset(pCase, 0); }
static intptr_t c_vac__uheapchk(void)         { return vac__uheapchk(pCase); }
static intptr_t c_vac__udestroy(void)         { return vac__udestroy(pCase, 1); }
static intptr_t c_vac__uaddmem(void)          { return (intptr_t)vac__uaddmem(pCase, nullptr, 0, 0); }
static intptr_t c_vac__udefault(void)         { return (intptr_t)vac__udefault(pCase); }
// The walk returns -1 for a valid heap too, as the NoOps test shows, so here again it is the
// report that tells a refused handle from an ordinary call.
static intptr_t c_vac__uheap_walk(void)       { return vac__uheap_walk(pCase, walker); }
static intptr_t c_gcc__umalloc(void)          { return (intptr_t)_gcc__umalloc(pCase, 8); }
static intptr_t c_gcc__ucalloc(void)          { return (intptr_t)_gcc__ucalloc(pCase, 2, 4); }
static intptr_t c_gcc__utmalloc(void)         { return (intptr_t)_gcc__utmalloc(pCase, 8); }
static intptr_t c_gcc__utcalloc(void)         { return (intptr_t)_gcc__utcalloc(pCase, 2, 4); }
static intptr_t c_gcc__uheapmin(void)         { return _gcc__uheapmin(pCase); }
static intptr_t c_gcc__uheapset(void)         { return _gcc__uheapset(pCase, 0); }
static intptr_t c_gcc__uheapchk(void)         { return _gcc__uheapchk(pCase); }
static intptr_t c_gcc__udestroy(void)         { return _gcc__udestroy(pCase, 1); }
static intptr_t c_gcc__uaddmem(void)          { return (intptr_t)_gcc__uaddmem(pCase, nullptr, 0, 0); }
static intptr_t c_gcc__udefault(void)         { return (intptr_t)_gcc__udefault(pCase); }
static intptr_t c_gcc__utdefault(void)        { return (intptr_t)_gcc__utdefault(pCase); }
static intptr_t c_gcc__uheap_type(void)       { return _gcc__uheap_type(pCase); }
static intptr_t c_gcc__uheap_walk2(void)      { return _gcc__uheap_walk2(pCase, walker2, nullptr); }

// Drives 28 entry points with three bad handles each, 84 calls in all, and expects of every one
// the listed result, the report and exactly one breakpoint. The statistics calls and vac__mheap
// behave differently and are checked on their own afterwards.
TEST(C, RefusedHandles)
{
    InFreshProcess([] {
        static const struct
        {
            const char *pszName;
            intptr_t  (*pfnCall)(void);
            // What a refusal returns: 0 for functions that give a pointer or nothing, -1 for those
            // with a status, and 2 for the heapset and heapchk calls.
            intptr_t    iResult;
            // Selects the third bad handle, which is a live heap but one registered with the other
            // front end. It must be refused like an invalid one.
            int         fVAC;           // refuses the GCC default heap (else the VisualAge C++ one)
        } aCases[] =
        {
            { "vac__umalloc",           c_vac__umalloc,           0, 1 },
            { "vac__ucalloc",           c_vac__ucalloc,           0, 1 },
            { "vac__uheapmin",          c_vac__uheapmin,         -1, 1 },
            { "vac__debug_umalloc",     c_vac__debug_umalloc,     0, 1 },
            { "vac__debug_ucalloc",     c_vac__debug_ucalloc,     0, 1 },
            { "vac__debug_uheapmin",    c_vac__debug_uheapmin,   -1, 1 },
            { "vac__uheap_check",       c_vac__uheap_check,       0, 1 },
            { "vac__udump_allocated",   c_vac__udump_allocated,   0, 1 },
            { "vac___udump_allocated_delta", c_vac___udump_allocated_delta, 0, 1 },
            { "vac__uheapset",          c_vac__uheapset,          2, 1 },
            { "vac__uheapchk",          c_vac__uheapchk,          2, 1 },
            { "vac__udestroy",          c_vac__udestroy,         -1, 1 },
            { "vac__uaddmem",           c_vac__uaddmem,           0, 1 },
            { "vac__udefault",          c_vac__udefault,          0, 1 },
            { "vac__uheap_walk",        c_vac__uheap_walk,       -1, 1 },
            { "_gcc__umalloc",          c_gcc__umalloc,           0, 0 },
            { "_gcc__ucalloc",          c_gcc__ucalloc,           0, 0 },
            { "_gcc__utmalloc",         c_gcc__utmalloc,          0, 0 },
            { "_gcc__utcalloc",         c_gcc__utcalloc,          0, 0 },
            { "_gcc__uheapmin",         c_gcc__uheapmin,         -1, 0 },
            { "_gcc__uheapset",         c_gcc__uheapset,          2, 0 },
            { "_gcc__uheapchk",         c_gcc__uheapchk,          2, 0 },
            { "_gcc__udestroy",         c_gcc__udestroy,         -1, 0 },
            { "_gcc__uaddmem",          c_gcc__uaddmem,           0, 0 },
            { "_gcc__udefault",         c_gcc__udefault,          0, 0 },
            { "_gcc__utdefault",        c_gcc__utdefault,         0, 0 },
            { "_gcc__uheap_type",       c_gcc__uheap_type,       -1, 0 },
            { "_gcc__uheap_walk2",      c_gcc__uheap_walk2,      -1, 0 },
        };
        // Remembered because the table also calls the functions that set the defaults; a refused
        // handle must leave all three as they were.
        PQUILLOCK pVACDefault = vac__reg_heap, pGCCDefault = _gcc__um_regular_heap, pGCCTiled = _gcc__um_tiled_heap;
        for (size_t i = 0; i < sizeof(aCases) / sizeof(aCases[0]); i++)
        {
            // nullptr, below 64 KB, and a live heap of the other front end.
            PQUILLOCK apBad[] = { nullptr, (PQUILLOCK)(uintptr_t)0xFFFF, aCases[i].fVAC ? pGCCDefault : pVACDefault };
            for (size_t j = 0; j < sizeof(apBad) / sizeof(apBad[0]); j++)
            {
                pCase = apBad[j];
                int cTrapsBefore = TrapCount();
                captureBegin();
                intptr_t iResult = aCases[i].pfnCall();
                const char *pszReport = captureEnd();
                SCOPED_TRACE(testing::Message() << aCases[i].pszName << " with handle " << (void *)apBad[j]);
                EXPECT_EQ(iResult, aCases[i].iResult);
                EXPECT_NE(strstr(pszReport, "Invalid heap anchor block pointer!"), nullptr) << pszReport;
                // Exactly one more, so a refused call neither goes unreported nor is reported a
                // second time further down.
                EXPECT_EQ(TrapCount(), cTrapsBefore + 1);
            }
        }
        EXPECT_TRUE(vac__reg_heap == pVACDefault && _gcc__um_regular_heap == pGCCDefault && _gcc__um_tiled_heap == pGCCTiled);
        EXPECT_TRUE(cCallbacks == 0);

        // The statistics calls clear the record and report the handle.
        vac__HEAPSTATS VACStats;
        _gcc__HEAPSTATS GCCStats;
        memset(&VACStats, 0xAA, sizeof(VACStats));
        memset(&GCCStats, 0xAA, sizeof(GCCStats));
        captureBegin();
        int rcVAC = vac__ustats(nullptr, &VACStats);
        // Unlike the calls in the table, this one succeeds with the other front end's heap and
        // fills the record, yet the handle is still reported.
        int rcGCC = _gcc__ustats(pVACDefault, &GCCStats);
        const char *pszReport = captureEnd();
        EXPECT_TRUE(rcVAC == -1 && AllBytes(&VACStats, sizeof(VACStats), 0));
        EXPECT_TRUE(rcGCC == 0 && GCCStats._provided > 0);    // statistics taken, then the table check
        EXPECT_TRUE(strstr(pszReport, "Invalid heap anchor block pointer!") != nullptr);

        // A block of the other front end's heap has no heap in this table.
        void *pv = _gcc__std_malloc(4);
        captureBegin();
        // The block is valid and in use; it is just not in a heap of this front end. The lookup
        // reports that and returns nullptr, and the block is afterwards freed normally.
        PQUILLOCK pFound = vac__mheap(pv);
        pszReport = captureEnd();
        EXPECT_TRUE(pFound == nullptr && strstr(pszReport, "Invalid heap anchor block pointer!") != nullptr);
        EXPECT_TRUE(vac__mheap(nullptr) == nullptr);
        _gcc__std_free(pv);
    });
}

// ---- Entry points that do nothing -----------------------------------------

TEST(C, NoOps)
{
    InFreshProcess([] {
        // Functions without parameters that share one type, so a single loop can call all 24. Each
        // must return -1 and stop in one breakpoint.
        int (*const apfnUm[])(void) =
        {
            _gcc__um_walk_error, _gcc__um_crumb_free_maybe_lock, _gcc__um_crumb_alloc, _gcc__um_walk_no_lock,
            _gcc__um_addmem_nolock, _gcc__um_default_alloc, _gcc__um_init_default_tiled_heap,
            _gcc__um_alloc_no_lock, _gcc__um_default_expand, _gcc__um_default_shrink, _gcc__um_default_release,
            _gcc__um_free_maybe_lock, _gcc__um_init_default_regular_heap, _gcc__um_lump_make_free,
            _gcc__um_lump_link_heap, _gcc__um_lump_unlink_heap, _gcc__um_realloc, _gcc__um_lump_coalesce_free,
            _gcc__um_lump_unlink_bucket, _gcc__um_lump_free_maybe_lock, _gcc__um_seg_addmem,
            _gcc__um_seg_setmem, _gcc__um_find_bucket, _gcc__um_lump_alloc,
        };
        captureBegin();
        int cTrapsBefore = TrapCount();
        // Stays 1 as long as every result is -1; a single other value turns it to 0 for the rest
        // of the loop.
        int fAllMinusOne = 1;
        for (size_t i = 0; i < sizeof(apfnUm) / sizeof(apfnUm[0]); i++)
            fAllMinusOne &= apfnUm[i]() == -1;
        // Taken before the two calls below, so that a breakpoint of theirs cannot disturb the
        // comparison with 24.
        int cUmTraps = TrapCount() - cTrapsBefore;
        void *pvInt = vac__int_umalloc(vac__reg_heap, 8);
        int rcVerify = vac__int_uheap_verify();
        const char *pszReport = captureEnd();
        EXPECT_TRUE(fAllMinusOne && cUmTraps == 24);
        EXPECT_TRUE(pvInt == nullptr && rcVerify == 0);
        EXPECT_TRUE(strstr(pszReport, "Call is not implemented") != nullptr);

        captureBegin();
        int rcVAC = vac__uopen(vac__reg_heap);
        int rcGCC = _gcc__uopen(_gcc__um_regular_heap);
        pszReport = captureEnd();
        EXPECT_TRUE(rcVAC == -1 && rcGCC == -1);
        // The second search looks for the GCC function's name, as the first text alone could come
        // from the VisualAge C++ call.
        EXPECT_TRUE(strstr(pszReport, "Call is not supported") != nullptr && strstr(pszReport, "gcc__uopen") != nullptr);

        // Counted anew here: the calls above report that they do nothing, while those from here on
        // have to do so silently, without a breakpoint and without running the walker they are
        // given.
        int cTrapsQuiet = TrapCount();
        char ach[4] = "abc";
        EXPECT_TRUE(vac__uclose(vac__reg_heap) == 0 && _gcc__uclose(_gcc__um_regular_heap) == 0);
        EXPECT_TRUE(vac__heap_walk(walker) == -1 && _gcc__heap_walk(walker) == -1);
        EXPECT_TRUE(vac__uheap_walk(vac__reg_heap, walker) == -1 && _gcc__uheap_walk(_gcc__um_regular_heap, walker) == -1);
        EXPECT_TRUE(vac__uflush(vac__reg_heap, 1) == -1 && vac__upool(vac__reg_heap, 1, 2, 3, 4) == -1);
        // vac__chk_if_heap hands back the pointer it was given, even though this one is an array
        // on the stack, and the comparison below shows that its text is unchanged.
        EXPECT_TRUE(vac__walking() == 1 && vac__chk_if_heap(ach, 1, 2) == ach && vac__int_ipmd_heap_check() == nullptr);
        EXPECT_TRUE(strcmp(ach, "abc") == 0 && TrapCount() == cTrapsQuiet && cCallbacks == 0);
    });
}

// ---- The end of the VisualAge C++ default heap, and a new one ----------------

TEST(C, RmemTerm)
{
    InFreshProcess([] {
        PQUILLOCK pOld = vac__reg_heap;
        void *pv = vac_malloc(64);          // goes with the heap
        EXPECT_TRUE(pv != nullptr);
        EXPECT_TRUE(vac__rmem_term() == 0);
        EXPECT_TRUE(vac__reg_heap == nullptr && vac__runtime_heap() == nullptr);
        // The address serves only as a key for the search and is not read, since the block's
        // memory went with the heap.
        EXPECT_TRUE(QuillockFindHeap(pv, nullptr, 0, nullptr) == nullptr);
        captureBegin();
        void *pvNone = vac_malloc(8);       // the debug heap refuses the empty handle
        captureEnd();
        EXPECT_TRUE(pvNone == nullptr);
        // With no default heap left, this call creates one. In the DefaultHeaps test the same call
        // finds the heap in place and changes nothing, and both cases return 0.
        EXPECT_TRUE(vac__rmem_init() == 0);
        EXPECT_TRUE(vac__reg_heap != nullptr);
        void *pvNew = vac_malloc(8);
        // Shows that the new heap is registered with the front end as well as being the default:
        // vac__mheap would not return it otherwise.
        EXPECT_TRUE(pvNew && vac__mheap(pvNew) == vac__reg_heap);
        vac_free(pvNew);
        (void)pOld;
    });
}

// ---- A failed start-up ---------------------------------------------------------

// The log facility failed at load (an unusable log file name): neither front
// end was started.  The VisualAge C++ front end can still be started; the
// GCC one cannot.
TEST(C, FailedStartUp)
{
    InFreshProcess([] {
        // The settings at the end of this call name a log file in a directory that does not exist,
        // which is what keeps both front ends from starting in this process.
        EXPECT_TRUE(vac__reg_heap == nullptr && vac__runtime_heap() == nullptr);
        EXPECT_TRUE(_gcc__um_regular_heap == nullptr && _gcc__um_tiled_heap == nullptr);
        captureBegin();
        // Without heaps both calls must return nullptr. They run under a capture so that anything
        // they report stays out of the test's output.
        void *pvVAC = vac_malloc(8);
        void *pvGCC = _gcc__std_malloc(8);
        captureEnd();
        EXPECT_TRUE(pvVAC == nullptr && pvGCC == nullptr);
        // The explicit start makes up for the failed one, and the allocation after it works
        // although the log file name is still unusable.
        EXPECT_TRUE(vac__rmem_init() == 0 && vac__reg_heap != nullptr);
        pvVAC = vac_malloc(8);
        EXPECT_NE(pvVAC, nullptr);
        vac_free(pvVAC);
        captureBegin();
        // Tried again after the other front end has come up, to show that its start neither
        // creates a GCC heap nor lends its own to the GCC functions.
        pvGCC = _gcc__std_malloc(8);
        captureEnd();
        EXPECT_TRUE(pvGCC == nullptr && _gcc__um_regular_heap == nullptr);
    }, { { "ZULOG_LOGFILENAME", "/nonexistent-directory/riravider.log" } });
}
