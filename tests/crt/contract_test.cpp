// The C library's contracts of the front end's functions, in one table:
// alignment of every result, errno, the usable size, zero sizes, sizes
// beyond the heap's 32 bits and overflowing products.
#include "crttest.h"
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <riravider.h>

namespace
{

constexpr int    iUntouched = 4711;         // errno before every call
constexpr size_t cbHuge     = sizeof(size_t) > 4 ? (size_t)UINT32_MAX + 1 : SIZE_MAX;
constexpr size_t cbPage     = 4096;

struct CASE
{
    const char *pszName;
    // Makes the block; *piStatus gets posix_memalign's result.
    void *(*pfnMake)(int *piStatus);
    bool        fBlock;         // a block comes back
    int         iErrno;         // errno afterwards (iUntouched: unchanged)
    size_t      cbAlign;        // the alignment of the block
    size_t      cbUsable;       // what malloc_usable_size says of it
    bool        fZeroed;        // its bytes read 0
    int         iStatus;        // posix_memalign's result
};

void *PosixMemalign(size_t cbAlign, size_t cb, int *piStatus)
{
    void *pv = reinterpret_cast<void *>(0x1234);
    *piStatus = _crt_posix_memalign(&pv, cbAlign, cb);
    return pv == reinterpret_cast<void *>(0x1234) ? nullptr : pv;
}

const CASE aCases[] = {
    { "malloc 1", [](int *) { return _crt_malloc(1); }, true, iUntouched, 16, 1, false, 0 },
    { "malloc 13", [](int *) { return _crt_malloc(13); }, true, iUntouched, 16, 13, false, 0 },
    { "malloc a page", [](int *) { return _crt_malloc(cbPage); }, true, iUntouched, 16, cbPage, false, 0 },
    { "malloc 100000", [](int *) { return _crt_malloc(100000); }, true, iUntouched, 16, 100000, false, 0 },
    { "malloc 0", [](int *) { return _crt_malloc(0); }, true, iUntouched, 16, 1, false, 0 },
    { "malloc beyond 32 bits", [](int *) { return _crt_malloc(cbHuge); }, false, ENOMEM, 0, 0, false, 0 },
    { "malloc SIZE_MAX", [](int *) { return _crt_malloc(SIZE_MAX); }, false, ENOMEM, 0, 0, false, 0 },
    { "calloc 10 x 10", [](int *) { return _crt_calloc(10, 10); }, true, iUntouched, 16, 100, true, 0 },
    { "calloc 0 items", [](int *) { return _crt_calloc(0, 8); }, true, iUntouched, 16, 1, true, 0 },
    { "calloc of 0 bytes", [](int *) { return _crt_calloc(8, 0); }, true, iUntouched, 16, 1, true, 0 },
    { "calloc overflowing 32 bits", [](int *) { return _crt_calloc(65536, 65537); }, false, ENOMEM, 0, 0, false, 0 },
    { "calloc overflowing size_t", [](int *) { return _crt_calloc(SIZE_MAX / 2, 3); }, false, ENOMEM, 0, 0, false, 0 },
    { "realloc of NULL", [](int *) { return _crt_realloc(nullptr, 40); }, true, iUntouched, 16, 40, false, 0 },
    { "realloc of NULL to 0", [](int *) { return _crt_realloc(nullptr, 0); }, true, iUntouched, 16, 1, false, 0 },
    { "reallocarray of NULL", [](int *) { return _crt_reallocarray(nullptr, 3, 5); }, true, iUntouched, 16, 15, false, 0 },
    { "reallocarray overflowing", [](int *) { return _crt_reallocarray(nullptr, SIZE_MAX, 2); }, false, ENOMEM, 0, 0, false, 0 },
    { "memalign 64", [](int *) { return _crt_memalign(64, 10); }, true, iUntouched, 64, 10, false, 0 },
    { "memalign 8 (less than the default)", [](int *) { return _crt_memalign(8, 10); }, true, iUntouched, 16, 10, false, 0 },
    { "memalign two pages", [](int *) { return _crt_memalign(2 * cbPage, 100); }, true, iUntouched, 2 * cbPage, 100, false, 0 },
    { "memalign 3", [](int *) { return _crt_memalign(3, 10); }, false, EINVAL, 0, 0, false, 0 },
    { "memalign 0", [](int *) { return _crt_memalign(0, 10); }, false, EINVAL, 0, 0, false, 0 },
    { "memalign beyond the heap", [](int *) { return _crt_memalign((size_t)1 << 31, (size_t)1 << 31); }, false, ENOMEM, 0, 0, false, 0 },
    { "aligned_alloc 32", [](int *) { return _crt_aligned_alloc(32, 64); }, true, iUntouched, 32, 64, false, 0 },
    { "aligned_alloc 24", [](int *) { return _crt_aligned_alloc(24, 48); }, false, EINVAL, 0, 0, false, 0 },
    { "posix_memalign 256", [](int *pi) { return PosixMemalign(256, 0, pi); }, true, iUntouched, 256, 1, false, 0 },
    { "posix_memalign no multiple of a pointer", [](int *pi) { return PosixMemalign(2, 8, pi); }, false, iUntouched, 0, 0, false, EINVAL },
    { "posix_memalign no power of two", [](int *pi) { return PosixMemalign(24, 8, pi); }, false, iUntouched, 0, 0, false, EINVAL },
    { "posix_memalign beyond 32 bits", [](int *pi) { return PosixMemalign(64, cbHuge, pi); }, false, iUntouched, 0, 0, false, ENOMEM },
    { "valloc", [](int *) { return _crt_valloc(1); }, true, iUntouched, cbPage, 1, false, 0 },
    { "pvalloc 1", [](int *) { return _crt_pvalloc(1); }, true, iUntouched, cbPage, cbPage, false, 0 },
    { "pvalloc 0", [](int *) { return _crt_pvalloc(0); }, true, iUntouched, cbPage, cbPage, false, 0 },
    { "pvalloc beyond 32 bits", [](int *) { return _crt_pvalloc(SIZE_MAX - 10); }, false, ENOMEM, 0, 0, false, 0 },
    { "new nothrow 0", [](int *) { return _crt_new_nothrow(0); }, true, iUntouched, 16, 1, false, 0 },
    { "new nothrow beyond 32 bits", [](int *) { return _crt_new_nothrow(cbHuge); }, false, ENOMEM, 0, 0, false, 0 },
    { "new[] nothrow SIZE_MAX", [](int *) { return _crt_new_array_nothrow(SIZE_MAX); }, false, ENOMEM, 0, 0, false, 0 },
    { "aligned new 128", [](int *) { return _crt_new_aligned(40, 128); }, true, iUntouched, 128, 40, false, 0 },
};

// How each case's block is given back.
void Release(const CASE &Case, void *pv)
{
    std::string strName = Case.pszName;
    if (strName.rfind("new nothrow", 0) == 0)
        _crt_delete(pv);
    else if (strName.rfind("aligned new", 0) == 0)
        _crt_delete_aligned(pv, 128);
    else
        _crt_free(pv);
}

} // namespace

TEST(Contract, EveryFunctionAsTheCLibraryHasIt)
{
    ZUSIZE cInUse = CrtStats().cCurAllocated;
    for (const CASE &Case : aCases)
    {
        SCOPED_TRACE(Case.pszName);
        int iStatus = -1;
        errno = iUntouched;
        void *pv = Case.pfnMake(&iStatus);
        int iErrno = errno;
        EXPECT_EQ(pv != nullptr, Case.fBlock);
        EXPECT_EQ(iErrno, Case.iErrno);
        if (iStatus != -1)
        {
            EXPECT_EQ(iStatus, Case.iStatus);
        }
        if (!pv)
            continue;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pv) % Case.cbAlign, 0u);
        // The block ends at the electric fence as far as the alignment lets it.
        size_t cbToPage = cbPage - (reinterpret_cast<uintptr_t>(pv) + Case.cbUsable) % cbPage;
        EXPECT_LT(cbToPage % cbPage, Case.cbAlign);
        EXPECT_EQ(_crt_malloc_usable_size(pv), Case.cbUsable);
        const unsigned char *pb = static_cast<const unsigned char *>(pv);
        for (size_t i = 0; Case.fZeroed && i < Case.cbUsable; i++)
            ASSERT_EQ(pb[i], 0) << i;
        Release(Case, pv);
    }
    EXPECT_EQ(CrtStats().cCurAllocated, cInUse);
    EXPECT_EQ(CrtStats().cBadPointers, 0u);
}

// Two blocks of 0 bytes are two blocks.
TEST(Contract, ZeroSizesAreUniqueBlocks)
{
    void *pv1 = _crt_malloc(0), *pv2 = _crt_malloc(0), *pv3 = _crt_calloc(0, 0);
    EXPECT_NE(pv1, pv2);
    EXPECT_NE(pv2, pv3);
    _crt_free(pv1);
    _crt_free(pv2);
    _crt_free(pv3);
    EXPECT_EQ(_crt_malloc_usable_size(nullptr), 0u);
}

// realloc keeps the data, frees with a size of 0 (NULL, errno as it was),
// and leaves the block alone when the new size cannot be had.
TEST(Contract, ReallocKeepsFreesAndFails)
{
    ZUSIZE cInUse = CrtStats().cCurAllocated;
    char *p = static_cast<char *>(_crt_malloc(10));
    memcpy(p, "0123456789", 10);
    char *q = static_cast<char *>(_crt_realloc(p, 5000));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(memcmp(q, "0123456789", 10), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 16, 0u);

    errno = iUntouched;
    EXPECT_EQ(_crt_realloc(q, cbHuge), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(_crt_reallocarray(q, cbHuge, 2), nullptr);
    EXPECT_EQ(_crt_malloc_usable_size(q), 5000u);
    EXPECT_EQ(memcmp(q, "0123456789", 10), 0);

    errno = iUntouched;
    EXPECT_EQ(_crt_realloc(q, 0), nullptr);
    EXPECT_EQ(errno, iUntouched);
    EXPECT_EQ(CrtStats().cCurAllocated, cInUse);
}

// calloc needs no memory until the block is written, as the C library's
// does for a fresh mapping; a block whose pages held another's data reads
// zeros all the same.
TEST(Contract, CallocTakesNoMemoryUntilWritten)
{
    auto fnResidentBytes = [] {
        unsigned long cPages = 0, cResident = 0;
        FILE *pFile = fopen("/proc/self/statm", "r");
        EXPECT_TRUE(pFile && fscanf(pFile, "%lu %lu", &cPages, &cResident) == 2);
        if (pFile)
            fclose(pFile);
        return (size_t)cResident * cbPage;
    };
    for (bool fNoFill : { true, false })
    {
        SETTINGS Settings = QuietSettings({ { "QUILLOCK_MAX_FREED", "0" } });
        if (fNoFill)
            Settings.emplace_back("QUILLOCK_PADUSER_DISABLED", "");
        SCOPED_TRACE(fNoFill ? "no fill" : "fill");
        ExpectFreshOk(Settings, [&] {
            constexpr size_t cbLarge = 256u << 20;
            size_t cbBefore = fnResidentBytes();
            unsigned char *pb = static_cast<unsigned char *>(_crt_calloc(1, cbLarge));
            ASSERT_NE(pb, nullptr);
            if (fNoFill)
            {
                EXPECT_LT(fnResidentBytes(), cbBefore + (16u << 20));
            }
            for (size_t i = 0; i < cbLarge; i += cbPage)
                ASSERT_EQ(pb[i] | pb[i + cbPage - 1], 0) << i;
            _crt_free(pb);

            // Blocks of one and of three pages, written, freed and their
            // place taken at once by calloc's blocks of the same size.
            for (size_t cb : { (size_t)100, 3 * cbPage })
            {
                void *pvOld = _crt_malloc(cb);
                memset(pvOld, 0xAB, cb);
                _crt_free(pvOld);
                // Blocks of one page made ahead come first (quillock.h,
                // INReadyFlush): up to a batch of them.
                std::vector<void *> apvAhead;
                unsigned char *pbNew = static_cast<unsigned char *>(_crt_calloc(cb, 1));
                while (pbNew != pvOld && apvAhead.size() < 2 * QUILLOCK_CREADY)
                {
                    apvAhead.push_back(pbNew);
                    pbNew = static_cast<unsigned char *>(_crt_calloc(cb, 1));
                }
                EXPECT_EQ(static_cast<void *>(pbNew), pvOld);
                for (size_t i = 0; i < cb; i++)
                    ASSERT_EQ(pbNew[i], 0) << cb << " " << i;
                _crt_free(pbNew);
                for (void *pv : apvAhead)
                    _crt_free(pv);
            }
        });
    }
}
