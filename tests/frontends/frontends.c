/*
 * frontends.c - a C program on both runtime front ends of libriravider.so,
 * built against riravider.h alone.
 *
 *   frontends_c              the front ends end to end
 *   frontends_c callsite     prints the caller text of a block it allocated,
 *                            the address of the allocating function and the
 *                            program's name (checked by check-callsite.sh)
 *   frontends_c no-startup   the library's start-up failed (run with an
 *                            unusable log file name): no default heaps
 *
 * Reports of the library (assertions, misuse) go to standard error and end
 * in a breakpoint; a SIGTRAP handler counts the breakpoints and lets the
 * program go on.  Standard error is captured into a file where a test looks
 * at a report.
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include "riravider.h"

static int cFailures;
static volatile sig_atomic_t cTraps;

#define CHECK(expr) \
    ((expr) ? 1 : (fprintf(stdout, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #expr), cFailures++, 0))

static void onTrap(int iSignal)
{
    (void)iSignal;
    cTraps++;
}

/* ---- Standard error capture --------------------------------------------- */

static char  achCaptured[65536];
static FILE *pfCapture;
static int   fdSavedStderr = -1;

static void captureBegin(void)
{
    fflush(stderr);
    pfCapture = tmpfile();
    fdSavedStderr = dup(2);
    dup2(fileno(pfCapture), 2);
}

/* Ends the capture; the text written meanwhile is in achCaptured. */
static const char *captureEnd(void)
{
    fflush(stderr);
    dup2(fdSavedStderr, 2);
    close(fdSavedStderr);
    rewind(pfCapture);
    size_t cb = fread(achCaptured, 1, sizeof(achCaptured) - 1, pfCapture);
    achCaptured[cb] = '\0';
    fclose(pfCapture);
    return achCaptured;
}

/* ---- Helpers -------------------------------------------------------------- */

static QUILLOCKSTATS statsOf(PQUILLOCK pHeap)
{
    QUILLOCKSTATS Stats;
    memset(&Stats, 0, sizeof(Stats));
    CHECK(QuillockGetStats(pHeap, &Stats, __FILE__, __LINE__, __func__));
    return Stats;
}

static int allZero(const void *pv, size_t cb)
{
    const unsigned char *pb = (const unsigned char *)pv;
    for (size_t i = 0; i < cb; i++)
        if (pb[i])
            return 0;
    return 1;
}

static int cCallbacks;
static void *getmore(PQUILLOCK pHeap, ZUSIZE *pcb, int *pfClean) { cCallbacks++; return NULL; }
static void release(PQUILLOCK pHeap, void *pv, ZUSIZE cb) { cCallbacks++; }
static int expand(PQUILLOCK pHeap, void *pv, ZUSIZE cbOld, ZUSIZE *pcbNew, int *pfClean) { cCallbacks++; return 0; }
static void shrink(PQUILLOCK pHeap, void *pv, ZUSIZE cbOld, ZUSIZE *pcbNew) { cCallbacks++; }
static int walker(const void *pv, ZUSIZE cb, int fUsed, int iStatus, const char *pszFile, ZUSIZE iLine)
{
    cCallbacks++;
    return 0;
}
static int walker2(const void *pv, ZUSIZE cb, int fUsed, int iStatus, const char *pszFile, ZUSIZE iLine, void *pvArg)
{
    cCallbacks++;
    return 0;
}

/* ---- Start-up and the default heaps --------------------------------------- */

static void testDefaultHeaps(void)
{
    CHECK(vac__reg_heap != NULL);
    CHECK(vac__runtime_heap() == vac__reg_heap);
    CHECK(_gcc__um_regular_heap != NULL);
    CHECK(_gcc__um_tiled_heap == _gcc__um_regular_heap);
    CHECK(vac__reg_heap != _gcc__um_regular_heap);
    CHECK(vac__rmem_init() == 0);               /* exists: nothing happens */
    CHECK(vac__runtime_heap() == vac__reg_heap);

    char *pvVAC = (char *)vac_malloc(10);
    char *pvGCC = (char *)_gcc__std_malloc(20);
    char *pvTiled = (char *)_gcc__tmalloc(30);
    CHECK(pvVAC && pvGCC && pvTiled);
    CHECK(QuillockFindHeap(pvVAC, NULL, 0, NULL) == vac__reg_heap);
    CHECK(QuillockFindHeap(pvGCC, NULL, 0, NULL) == _gcc__um_regular_heap);
    CHECK(QuillockFindHeap(pvTiled, NULL, 0, NULL) == _gcc__um_regular_heap);
    CHECK(vac__mheap(pvVAC) == vac__reg_heap);
    CHECK(_gcc__mheap(pvGCC) == _gcc__um_regular_heap);
    CHECK(vac__msize(pvVAC) == 10 && _gcc__msize(pvGCC) == 20);

    /* Each front end finds the other's blocks by address. */
    memset(pvGCC, 'g', 20);
    char *pvMoved = (char *)vac_realloc(pvGCC, 40);
    CHECK(pvMoved && pvMoved != pvGCC);
    CHECK(pvMoved && QuillockFindHeap(pvMoved, NULL, 0, NULL) == _gcc__um_regular_heap);
    CHECK(pvMoved && pvMoved[19] == 'g' && _gcc__msize(pvMoved) == 40);

    QUILLOCKSTATS VACBefore = statsOf(vac__reg_heap);
    QUILLOCKSTATS GCCBefore = statsOf(_gcc__um_regular_heap);
    int cTrapsBefore = cTraps;
    _gcc__std_free(pvVAC);
    vac_free(pvMoved);
    _gcc__tfree(pvTiled);
    QUILLOCKSTATS VACAfter = statsOf(vac__reg_heap);
    QUILLOCKSTATS GCCAfter = statsOf(_gcc__um_regular_heap);
    CHECK(VACAfter.cFree == VACBefore.cFree + 1 && VACAfter.cCurAllocated == VACBefore.cCurAllocated - 1);
    CHECK(GCCAfter.cFree == GCCBefore.cFree + 2 && GCCAfter.cCurAllocated == GCCBefore.cCurAllocated - 2);
    CHECK(VACAfter.cBadPointers == VACBefore.cBadPointers && GCCAfter.cBadPointers == GCCBefore.cBadPointers);
    CHECK(cTraps == cTrapsBefore);

    /* A resize of NULL allocates in the front end's own heap. */
    void *pv = vac_realloc(NULL, 16);
    CHECK(pv && vac__mheap(pv) == vac__reg_heap && vac__msize(pv) == 16);
    vac_free(pv);
}

/* ---- Sizes: the 0-byte rules and the calloc forms ------------------------- */

static void testSizes(void)
{
    PQUILLOCK pUser = _gcc__ucreate(NULL, 8192, 1, 0, NULL, NULL);
    CHECK(pUser != NULL);

    int cTrapsBefore = cTraps;
    CHECK(vac_malloc(0) == NULL);
    CHECK(vac__umalloc(vac__reg_heap, 0) == NULL);
    CHECK(_gcc__std_calloc(0, 5) == NULL);
    void *apv[] = { _gcc__std_malloc(0), _gcc__umalloc(pUser, 0), _gcc__tmalloc(0), _gcc__utmalloc(pUser, 0) };
    for (size_t i = 0; i < sizeof(apv) / sizeof(apv[0]); i++)
    {
        CHECK(apv[i] != NULL);
        CHECK(_gcc__msize(apv[i]) == 1);
        _gcc__std_free(apv[i]);
    }
    CHECK(cTraps == cTrapsBefore);

    /* Cleared although the heap fills new blocks with 0x75. */
    unsigned char *pb = (unsigned char *)vac_calloc(4, 8);
    CHECK(pb && allZero(pb, 32) && vac__msize(pb) == 32);
    vac_free(pb);
    pb = (unsigned char *)_gcc__utcalloc(pUser, 3, 5);
    CHECK(pb && allZero(pb, 15) && _gcc__msize(pb) == 15);
    _gcc__std_free(pb);

    /* Element count times element size beyond 32 bits: NULL, and the heap
     * counts no allocation. */
    QUILLOCKSTATS VACBefore = statsOf(vac__reg_heap);
    QUILLOCKSTATS GCCBefore = statsOf(_gcc__um_regular_heap);
    QUILLOCKSTATS UserBefore = statsOf(pUser);
    CHECK(vac_calloc(65536, 65537) == NULL);
    CHECK(vac__ucalloc(vac__reg_heap, 0x10000, 0x10000) == NULL);
    CHECK(vac__debug_calloc(0x80000000u, 2, __FILE__, __LINE__) == NULL);
    CHECK(vac__debug_ucalloc(vac__reg_heap, 3, 0x55555556u, __FILE__, __LINE__) == NULL);
    CHECK(_gcc__std_calloc(65536, 65537) == NULL);
    CHECK(_gcc__tcalloc(0xFFFFFFFFu, 0xFFFFFFFFu) == NULL);
    CHECK(_gcc__ucalloc(pUser, 0x10000, 0x10000) == NULL);
    CHECK(_gcc__utcalloc(pUser, 0x10001, 0x10000) == NULL);
    CHECK(statsOf(vac__reg_heap).cAlloc == VACBefore.cAlloc);
    CHECK(statsOf(_gcc__um_regular_heap).cAlloc == GCCBefore.cAlloc);
    CHECK(statsOf(pUser).cAlloc == UserBefore.cAlloc);

    CHECK(_gcc__udestroy(pUser, 1) == 0);
}

/* _gcc__std_expand: only "no change" succeeds, in place. */
static void testExpand(void)
{
    char *pv = (char *)_gcc__std_malloc(32);
    CHECK(pv != NULL);
    memset(pv, 'x', 32);
    CHECK(_gcc__std_expand(pv, 32) == pv);
    CHECK(_gcc__std_expand(pv, 64) == NULL);
    CHECK(_gcc__std_expand(pv, 16) == NULL);
    CHECK(_gcc__msize(pv) == 32 && pv[0] == 'x' && pv[31] == 'x');
    CHECK(_gcc__std_expand(NULL, 8) == NULL);
    _gcc__std_free(pv);
}

/* ---- User heaps ------------------------------------------------------------ */

static void testVACUserHeap(void)
{
    PQUILLOCK pStartup = vac__reg_heap;
    cCallbacks = 0;

    /* Without a get-more callback the heap is fixed at 8 times the initial
     * block: 8192 gives 64 KB, 8191 gives 60 KB, below the smallest heap. */
    CHECK(vac__ucreate(NULL, 8191, 1, 0, NULL, NULL) == NULL);
    PQUILLOCK pGrow = vac__ucreate(NULL, 100, 1, 0, getmore, release);
    CHECK(pGrow != NULL);
    char achInit[8192];
    memset(achInit, 'i', sizeof(achInit));
    PQUILLOCK pHeap = vac__ucreate(achInit, sizeof(achInit), 1, 0, NULL, NULL);
    CHECK(pHeap != NULL);
    CHECK((statsOf(pHeap).fHeapFlags & QUILLOCK_FLAGS_FIXED) != 0);
    CHECK((statsOf(pGrow).fHeapFlags & QUILLOCK_FLAGS_FIXED) == 0);
    CHECK(vac__uaddmem(pHeap, achInit, sizeof(achInit), 1) == pHeap);

    /* Made default, the standard functions use it. */
    CHECK(vac__udefault(pHeap) == pStartup);
    CHECK(vac__reg_heap == pHeap && vac__runtime_heap() == pHeap);
    char *pv = (char *)vac_malloc(100);
    void *pvDbg = vac__debug_malloc(50, "frontends.c", 4242);
    CHECK(pv && vac__mheap(pv) == pHeap && vac__mheap(pvDbg) == pHeap);
    CHECK(vac__udefault(pStartup) == pHeap);
    CHECK(vac__reg_heap == pStartup);

    void *pvU = vac__umalloc(pHeap, 200);
    CHECK(pvU && vac__mheap(pvU) == pHeap);
    pvU = vac__urealloc(pHeap, pvU, 300);
    CHECK(pvU && vac__msize(pvU) == 300);

    CHECK(vac__uheapchk(pHeap) == 0 && vac__uheapset(pHeap, 0xAA) == 0 && vac__uheapmin(pHeap) == 0);
    CHECK(vac__heapchk() == 0 && vac__heapset(0) == 0 && vac__heapmin() == 0);
    vac__uheap_check(pHeap);
    vac___uheap_check(pHeap, __FILE__, __LINE__);

    /* The record of the heap's statistics. */
    vac__HEAPSTATS Stats;
    memset(&Stats, 0xAA, sizeof(Stats));
    CHECK(vac__ustats(pHeap, &Stats) == 0);
    QUILLOCKSTATS Q = statsOf(pHeap);
    CHECK(Stats._provided == Q.cbTotalMemoryUsed && Stats._provided > 0);
    CHECK(Stats._used == 100 + 50 + 300 && Stats._used == Q.cbCurAllocated);
    CHECK(Stats._max_free == Q.cbMaxAvailBlock && Stats._tiled == 0 && Stats._shared == 0);
    CHECK(Stats._allocs == Q.cAlloc && Stats._frees == Q.cFree && Stats._allocs == 3);
    CHECK(allZero(&Stats._pool_minsize, 5 * sizeof(ZUSIZE)));

    /* The list of blocks in use goes to standard error. */
    captureBegin();
    vac__udump_allocated(pHeap, 16);
    const char *pszDump = captureEnd();
    CHECK(strstr(pszDump, ";vac_malloc") != NULL);
    CHECK(strstr(pszDump, "frontends.c;4242;vac__debug_malloc") != NULL);
    captureBegin();
    vac__udump_allocated_delta(pHeap, 0);
    vac___udump_allocated(pHeap, 0, __FILE__, __LINE__);
    vac___udump_allocated_delta(pHeap, 0, __FILE__, __LINE__);
    captureEnd();

    vac__ufree(pHeap, pvU);
    vac_free(pv);
    vac__debug_free(pvDbg, __FILE__, __LINE__);
    CHECK(statsOf(pHeap).cCurAllocated == 0);

    /* Destroyed, the handle is refused. */
    CHECK(vac__udestroy(pHeap, 0) == 0);
    CHECK(vac__udestroy(pGrow, 1) == 0);
    int cTrapsBefore = cTraps;
    captureBegin();
    void *pvRefused = vac__umalloc(pHeap, 8);
    const char *pszReport = captureEnd();
    CHECK(pvRefused == NULL);
    CHECK(strstr(pszReport, "Invalid heap anchor block pointer!") != NULL);
    CHECK(cTraps > cTrapsBefore);
    CHECK(memchr(achInit, 0, sizeof(achInit)) == NULL && achInit[0] == 'i' && achInit[8191] == 'i');
    CHECK(cCallbacks == 0);
}

static void testGCCUserHeap(void)
{
    PQUILLOCK pStartup = _gcc__um_regular_heap;
    cCallbacks = 0;
    PQUILLOCK pHeap = _gcc__ucreate2(NULL, 4096, 1, 0, getmore, release, expand, shrink);
    CHECK(pHeap != NULL);
    CHECK(_gcc__uheap_type(pHeap) == 1);

    /* The default heap and the tiled heap change independently. */
    CHECK(_gcc__udefault(pHeap) == pStartup);
    CHECK(_gcc__um_regular_heap == pHeap && _gcc__um_tiled_heap == pStartup);
    void *pvStd = _gcc__std_malloc(10);
    void *pvTiled = _gcc__tmalloc(10);
    CHECK(_gcc__mheap(pvStd) == pHeap && _gcc__mheap(pvTiled) == pStartup);
    CHECK(_gcc__utdefault(pHeap) == pStartup);
    void *pvTiled2 = _gcc__tmalloc(10);
    CHECK(_gcc__mheap(pvTiled2) == pHeap);
    pvTiled2 = _gcc__trealloc(pvTiled2, 20);
    CHECK(pvTiled2 && _gcc__mheap(pvTiled2) == pHeap);
    CHECK(_gcc__utdefault(pStartup) == pHeap && _gcc__udefault(pStartup) == pHeap);

    CHECK(_gcc__uheapchk(pHeap) == 0 && _gcc__uheapset(pHeap, 1) == 0 && _gcc__uheapmin(pHeap) == 0);
    CHECK(_gcc__heapchk() == 0 && _gcc__heapset(1) == 0 && _gcc__heapmin() == 0 && _gcc__theapmin() == 0);
    CHECK(_gcc__uaddmem(pHeap, NULL, 0, 0) == pHeap);

    _gcc__HEAPSTATS Stats;
    memset(&Stats, 0xAA, sizeof(Stats));
    CHECK(_gcc__ustats(pHeap, &Stats) == 0);
    QUILLOCKSTATS Q = statsOf(pHeap);
    CHECK(Stats._provided == Q.cbTotalMemoryUsed && Stats._used == 10 + 20);
    CHECK(Stats._max_free == Q.cbMaxAvailBlock && Stats._tiled == 0 && Stats._shared == 0);
    CHECK(allZero(&Stats._segments, 11 * sizeof(ZUSIZE)));

    _gcc__std_free(pvStd);
    _gcc__tfree(pvTiled);
    _gcc__std_free(pvTiled2);
    CHECK(_gcc__udestroy(pHeap, 0) == 0);
    CHECK(cCallbacks == 0);
}

/* A user heap of a front end that makes 65 registered heaps is created but
 * refused by every entry point that checks the table. */
static void testFullTable(void)
{
    PQUILLOCK apHeaps[63];
    for (int i = 0; i < 63; i++)
    {
        apHeaps[i] = vac__ucreate(NULL, 8192, 1, 0, NULL, NULL);
        CHECK(apHeaps[i] != NULL);
    }
    int cTrapsBefore = cTraps;
    captureBegin();
    PQUILLOCK p65 = vac__ucreate(NULL, 8192, 1, 0, NULL, NULL);
    void *pv = vac__umalloc(p65, 8);
    int rcDestroy = vac__udestroy(p65, 1);
    const char *pszReport = captureEnd();
    CHECK(p65 != NULL && pv == NULL && rcDestroy == -1);
    CHECK(strstr(pszReport, "Invalid heap anchor block pointer!") != NULL);
    CHECK(cTraps > cTrapsBefore);
    CHECK(vac__umalloc(apHeaps[62], 8) != NULL);    /* the 64th is registered */
    for (int i = 0; i < 63; i++)
        CHECK(vac__udestroy(apHeaps[i], 1) == 0);
    CHECK(QuillockDestroy(p65, 1, __FILE__, __LINE__, __func__));
}

/* ---- Refused handles -------------------------------------------------------- */

static PQUILLOCK pCase;
static intptr_t c_vac__umalloc(void)          { return (intptr_t)vac__umalloc(pCase, 8); }
static intptr_t c_vac__ucalloc(void)          { return (intptr_t)vac__ucalloc(pCase, 2, 4); }
static intptr_t c_vac__uheapmin(void)         { return vac__uheapmin(pCase); }
static intptr_t c_vac__debug_umalloc(void)    { return (intptr_t)vac__debug_umalloc(pCase, 8, "f.c", 1); }
static intptr_t c_vac__debug_ucalloc(void)    { return (intptr_t)vac__debug_ucalloc(pCase, 2, 4, "f.c", 1); }
static intptr_t c_vac__debug_uheapmin(void)   { return vac__debug_uheapmin(pCase, "f.c", 1); }
static intptr_t c_vac__uheap_check(void)      { vac__uheap_check(pCase); return 0; }
static intptr_t c_vac__udump_allocated(void)  { vac__udump_allocated(pCase, 0); return 0; }
static intptr_t c_vac___udump_allocated_delta(void) { vac___udump_allocated_delta(pCase, 0, "f.c", 1); return 0; }
static intptr_t c_vac__uheapset(void)         { return vac__uheapset(pCase, 0); }
static intptr_t c_vac__uheapchk(void)         { return vac__uheapchk(pCase); }
static intptr_t c_vac__udestroy(void)         { return vac__udestroy(pCase, 1); }
static intptr_t c_vac__uaddmem(void)          { return (intptr_t)vac__uaddmem(pCase, NULL, 0, 0); }
static intptr_t c_vac__udefault(void)         { return (intptr_t)vac__udefault(pCase); }
static intptr_t c_vac__uheap_walk(void)       { return vac__uheap_walk(pCase, walker); }
static intptr_t c_gcc__umalloc(void)          { return (intptr_t)_gcc__umalloc(pCase, 8); }
static intptr_t c_gcc__ucalloc(void)          { return (intptr_t)_gcc__ucalloc(pCase, 2, 4); }
static intptr_t c_gcc__utmalloc(void)         { return (intptr_t)_gcc__utmalloc(pCase, 8); }
static intptr_t c_gcc__utcalloc(void)         { return (intptr_t)_gcc__utcalloc(pCase, 2, 4); }
static intptr_t c_gcc__uheapmin(void)         { return _gcc__uheapmin(pCase); }
static intptr_t c_gcc__uheapset(void)         { return _gcc__uheapset(pCase, 0); }
static intptr_t c_gcc__uheapchk(void)         { return _gcc__uheapchk(pCase); }
static intptr_t c_gcc__udestroy(void)         { return _gcc__udestroy(pCase, 1); }
static intptr_t c_gcc__uaddmem(void)          { return (intptr_t)_gcc__uaddmem(pCase, NULL, 0, 0); }
static intptr_t c_gcc__udefault(void)         { return (intptr_t)_gcc__udefault(pCase); }
static intptr_t c_gcc__utdefault(void)        { return (intptr_t)_gcc__utdefault(pCase); }
static intptr_t c_gcc__uheap_type(void)       { return _gcc__uheap_type(pCase); }
static intptr_t c_gcc__uheap_walk2(void)      { return _gcc__uheap_walk2(pCase, walker2, NULL); }

static void testRefusedHandles(void)
{
    static const struct
    {
        const char *pszName;
        intptr_t  (*pfnCall)(void);
        intptr_t    iResult;
        int         fVAC;           /* refuses the GCC default heap (else the VisualAge C++ one) */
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
    PQUILLOCK pVACDefault = vac__reg_heap, pGCCDefault = _gcc__um_regular_heap, pGCCTiled = _gcc__um_tiled_heap;
    for (size_t i = 0; i < sizeof(aCases) / sizeof(aCases[0]); i++)
    {
        /* NULL, below 64 KB, and a live heap of the other front end. */
        PQUILLOCK apBad[] = { NULL, (PQUILLOCK)(uintptr_t)0xFFFF, aCases[i].fVAC ? pGCCDefault : pVACDefault };
        for (size_t j = 0; j < sizeof(apBad) / sizeof(apBad[0]); j++)
        {
            pCase = apBad[j];
            int cTrapsBefore = cTraps;
            captureBegin();
            intptr_t iResult = aCases[i].pfnCall();
            const char *pszReport = captureEnd();
            if (!CHECK(iResult == aCases[i].iResult)
                || !CHECK(strstr(pszReport, "Invalid heap anchor block pointer!") != NULL)
                || !CHECK(cTraps == cTrapsBefore + 1))
                printf("  in %s with handle %p\n", aCases[i].pszName, (void *)apBad[j]);
        }
    }
    CHECK(vac__reg_heap == pVACDefault && _gcc__um_regular_heap == pGCCDefault && _gcc__um_tiled_heap == pGCCTiled);
    CHECK(cCallbacks == 0);

    /* The statistics calls clear the record and report the handle. */
    vac__HEAPSTATS VACStats;
    _gcc__HEAPSTATS GCCStats;
    memset(&VACStats, 0xAA, sizeof(VACStats));
    memset(&GCCStats, 0xAA, sizeof(GCCStats));
    captureBegin();
    int rcVAC = vac__ustats(NULL, &VACStats);
    int rcGCC = _gcc__ustats(pVACDefault, &GCCStats);
    const char *pszReport = captureEnd();
    CHECK(rcVAC == -1 && allZero(&VACStats, sizeof(VACStats)));
    CHECK(rcGCC == 0 && GCCStats._provided > 0);    /* statistics taken, then the table check */
    CHECK(strstr(pszReport, "Invalid heap anchor block pointer!") != NULL);

    /* A block of the other front end's heap has no heap in this table. */
    void *pv = _gcc__std_malloc(4);
    captureBegin();
    PQUILLOCK pFound = vac__mheap(pv);
    pszReport = captureEnd();
    CHECK(pFound == NULL && strstr(pszReport, "Invalid heap anchor block pointer!") != NULL);
    CHECK(vac__mheap(NULL) == NULL);
    _gcc__std_free(pv);
}

/* ---- Entry points that do nothing ----------------------------------------- */

static void testNoOps(void)
{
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
    int cTrapsBefore = cTraps;
    int fAllMinusOne = 1;
    for (size_t i = 0; i < sizeof(apfnUm) / sizeof(apfnUm[0]); i++)
        fAllMinusOne &= apfnUm[i]() == -1;
    int cUmTraps = cTraps - cTrapsBefore;
    void *pvInt = vac__int_umalloc(vac__reg_heap, 8);
    int rcVerify = vac__int_uheap_verify();
    const char *pszReport = captureEnd();
    CHECK(fAllMinusOne && cUmTraps == 24);
    CHECK(pvInt == NULL && rcVerify == 0);
    CHECK(strstr(pszReport, "Call is not implemented") != NULL);

    captureBegin();
    int rcVAC = vac__uopen(vac__reg_heap);
    int rcGCC = _gcc__uopen(_gcc__um_regular_heap);
    pszReport = captureEnd();
    CHECK(rcVAC == -1 && rcGCC == -1);
    CHECK(strstr(pszReport, "Call is not supported") != NULL && strstr(pszReport, "gcc__uopen") != NULL);

    int cTrapsQuiet = cTraps;
    char ach[4] = "abc";
    CHECK(vac__uclose(vac__reg_heap) == 0 && _gcc__uclose(_gcc__um_regular_heap) == 0);
    CHECK(vac__heap_walk(walker) == -1 && _gcc__heap_walk(walker) == -1);
    CHECK(vac__uheap_walk(vac__reg_heap, walker) == -1 && _gcc__uheap_walk(_gcc__um_regular_heap, walker) == -1);
    CHECK(vac__uflush(vac__reg_heap, 1) == -1 && vac__upool(vac__reg_heap, 1, 2, 3, 4) == -1);
    CHECK(vac__walking() == 1 && vac__chk_if_heap(ach, 1, 2) == ach && vac__int_ipmd_heap_check() == NULL);
    CHECK(strcmp(ach, "abc") == 0 && cTraps == cTrapsQuiet && cCallbacks == 0);
}

/* ---- The end of the VisualAge C++ default heap, and a new one ---------------- */

static void testRmemTerm(void)
{
    PQUILLOCK pOld = vac__reg_heap;
    void *pv = vac_malloc(64);          /* goes with the heap */
    CHECK(pv != NULL);
    CHECK(vac__rmem_term() == 0);
    CHECK(vac__reg_heap == NULL && vac__runtime_heap() == NULL);
    CHECK(QuillockFindHeap(pv, NULL, 0, NULL) == NULL);
    captureBegin();
    void *pvNone = vac_malloc(8);       /* the debug heap refuses the empty handle */
    captureEnd();
    CHECK(pvNone == NULL);
    CHECK(vac__rmem_init() == 0);
    CHECK(vac__reg_heap != NULL);
    void *pvNew = vac_malloc(8);
    CHECK(pvNew && vac__mheap(pvNew) == vac__reg_heap);
    vac_free(pvNew);
    (void)pOld;
}

/* ---- Modes --------------------------------------------------------------------- */

/* Allocates the block whose caller text is examined; never inlined, so that
 * the return address lies in this function. */
__attribute__((noinline)) static void *allocateHere(PQUILLOCK pHeap)
{
    void *pv = vac__umalloc(pHeap, 24);
    __asm__ volatile("" ::: "memory");
    return pv;
}

static int modeCallSite(void)
{
    PQUILLOCK pHeap = vac__ucreate(NULL, 8192, 1, 0, NULL, NULL);
    char *pv = (char *)allocateHere(pHeap);
    CHECK(pv != NULL);
    /* The report of a pointer into the block shows where it was allocated. */
    captureBegin();
    vac__ufree(pHeap, pv + 1);
    const char *pszReport = captureEnd();
    const char *psz = strstr(pszReport, "Alloc Time ");
    psz = psz ? strstr(psz, "RetEIP=") : NULL;
    CHECK(psz != NULL);
    if (psz)
    {
        /* "RetEIP=0x... module 0x0001:0x...", then ";" and the line. */
        size_t cch = strcspn(psz, ";\r\n");
        printf("CALLER %.*s\n", (int)cch, psz);
    }
    printf("FUNCTION %p\n", (void *)(uintptr_t)allocateHere);
    vac__ufree(pHeap, pv);
    vac__udestroy(pHeap, 0);
    return cFailures ? 1 : 0;
}

static int modeNoStartup(void)
{
    /* The log facility failed at load: neither front end was started. */
    CHECK(vac__reg_heap == NULL && vac__runtime_heap() == NULL);
    CHECK(_gcc__um_regular_heap == NULL && _gcc__um_tiled_heap == NULL);
    captureBegin();
    void *pvVAC = vac_malloc(8);
    void *pvGCC = _gcc__std_malloc(8);
    captureEnd();
    CHECK(pvVAC == NULL && pvGCC == NULL);
    /* The VisualAge C++ front end can still be started; the GCC one cannot. */
    CHECK(vac__rmem_init() == 0 && vac__reg_heap != NULL);
    pvVAC = vac_malloc(8);
    CHECK(pvVAC != NULL);
    vac_free(pvVAC);
    captureBegin();
    pvGCC = _gcc__std_malloc(8);
    captureEnd();
    CHECK(pvGCC == NULL && _gcc__um_regular_heap == NULL);
    return cFailures ? 1 : 0;
}

int main(int argc, char **argv)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onTrap;
    sigaction(SIGTRAP, &sa, NULL);
    setvbuf(stdout, NULL, _IONBF, 0);

    if (argc > 1 && strcmp(argv[1], "callsite") == 0)
        return modeCallSite();
    if (argc > 1 && strcmp(argv[1], "no-startup") == 0)
        return modeNoStartup();

    testDefaultHeaps();
    testSizes();
    testExpand();
    testVACUserHeap();
    testGCCUserHeap();
    testFullTable();
    testRefusedHandles();
    testNoOps();
    testRmemTerm();
    printf("%s: %d check(s) failed\n", cFailures ? "FAILED" : "passed", cFailures);
    return cFailures ? 1 : 0;
}
