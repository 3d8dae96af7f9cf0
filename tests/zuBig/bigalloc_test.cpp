// Page blocks: reserved and decommitted pages fault, commits read zeros,
// ranges may span adjacent objects, and memory no object holds is never
// touched.  BigAllocModes runs the whole suite again with access protection
// in place of guard regions.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>
#include "zuBig/zubigalloc.h"
#include "zuassertcapture.h"
#include "zutestproc.h"

namespace {

// Checks the page-block allocator from outside: forked children probe whether a page faults,
// /proc/self/maps shows how many mappings cover a range, and AssertCapture collects the assertions
// a call reports. Several tests repeat their steps for private and for shared memory by adding
// each entry of aflKinds to the request. Where the expected result depends on the kind of
// protection, a test asks zuOsMemGuardRegions or a trial call in a child instead of assuming it.
// That lets the same tests run unchanged in the second process that BigAllocModes starts.
const size_t cbPage = ZUPAGESIZE;

char *Page(void *pv, size_t iPage)
{
    return (char *)pv + iPage * cbPage;
}

// The signal a child process gets for reading (or writing) *pch; 0 for none.
int SignalOnAccess(volatile char *pch, bool fWrite)
{
    // The access is made in a forked child because a fault ends the process that makes it. The
    // child inherits the mappings, so it sees the same pages. A write that succeeds on private
    // memory stays in the child, but on a shared block it changes the parent's byte too.
    pid_t pid = fork();
    if (pid == 0)
    {
        // The pointer is volatile so that the compiler keeps the read below, whose value nobody
        // uses.
        if (fWrite)
            *pch = 1;
        else
            (void)*pch;
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run and print twice.
        _exit(0);
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    return WIFSIGNALED(iStatus) ? WTERMSIG(iStatus) : 0;
}

bool Faults(void *pv)
{
    // Each probe needs its own child, since the first fault ends it. Both must give SIGSEGV, so a
    // page that can be read but not written does not count as faulting.
    return SignalOnAccess((volatile char *)pv, false) == SIGSEGV
        && SignalOnAccess((volatile char *)pv, true) == SIGSEGV;
}

bool AllZero(const void *pv, size_t cb)
{
    // Reads the bytes in the test process itself, so the range must be committed or the whole run
    // dies here.
    const char *pch = (const char *)pv;
    return std::all_of(pch, pch + cb, [](char ch) { return ch == 0; });
}

// The kernel's mappings that overlap [pv, pv + cb), from /proc/self/maps.
int MappingsOver(const void *pv, size_t cb)
{
    // The range is half open and is used only as numbers, so it may name memory that has already
    // been freed.
    uintptr_t uLow = (uintptr_t)pv, uHigh = uLow + cb;
    std::ifstream maps("/proc/self/maps");
    std::string strLine;
    int c = 0;
    while (std::getline(maps, strLine))
    {
        // Zero start and end values make a line that cannot be parsed count as no overlap, because
        // an end of 0 is never above uLow.
        unsigned long long ullStart = 0, ullEnd = 0;
        char chDash;
        std::istringstream(strLine) >> std::hex >> ullStart >> chDash >> ullEnd;
        // Mappings that only touch the range are left out: for 0x1000 to 0x3000, one starting at
        // 0x3000 fails the first test and one ending at 0x1000 fails the second.
        if (ullStart < uHigh && ullEnd > uLow)
            c++;
    }
    return c;
}

// Two objects of cPages pages each, the second starting where the first ends,
// with cGap free pages before the first and after the second.
struct AdjacentPair
{
    // Both stay null when the address range could not be found, so tests assert on them before
    // use.
    char *pchFirst = nullptr, *pchSecond = nullptr;
    size_t cbEach;

    AdjacentPair(size_t cPages, size_t cGap, ZUSIZE flFirst, ZUSIZE flSecond)
        : cbEach(cPages * cbPage)
    {
        // Reserving and freeing one large block finds an address range with room for everything;
        // the objects are then placed inside it by address. With cPages 2 and cGap 2 the hole is 8
        // pages: the first object takes pages 2 and 3, the second 4 and 5, and pages 0, 1, 6 and 7
        // stay free. Nothing else may map into the hole between the free and the two placements.
        char *pchHole = (char *)zuBigAlloc((ZUSIZE)(2 * cbEach + 2 * cGap * cbPage), ZUHEAP_BAF_RESERVE_ONLY);
        if (!pchHole)
            return;
        zuBigFree(pchHole);
        pchFirst = (char *)zuBigAllocAt(pchHole + cGap * cbPage, (ZUSIZE)cbEach, flFirst);
        pchSecond = (char *)zuBigAllocAt(pchFirst + cbEach, (ZUSIZE)cbEach, flSecond);
    }
    ~AdjacentPair()
    {
        // The objects are separate allocations and are freed one by one. This also runs when a
        // failed ASSERT leaves the test early.
        if (pchFirst)
            zuBigFree(pchFirst);
        if (pchSecond)
            zuBigFree(pchSecond);
    }
};

// Flags added to a request: 0 gives memory private to the process, the other memory that a forked
// child shares with its parent.
const ZUSIZE aflKinds[] = { 0, ZUHEAP_BAF_SHARED };

} // namespace

TEST(BigAlloc, ReservedPagesFaultUntilCommitted)
{
    for (ZUSIZE flKind : aflKinds)
    {
        SCOPED_TRACE(flKind ? "shared" : "private");
        void *pv = zuBigAlloc(4 * cbPage, ZUHEAP_BAF_RESERVE_ONLY | flKind);
        ASSERT_NE(pv, nullptr);
        ASSERT_EQ((uintptr_t)pv % cbPage, 0u);
        for (size_t iPage = 0; iPage < 4; iPage++)
            EXPECT_TRUE(Faults(Page(pv, iPage))) << "page " << iPage;

        // Only the middle two of the four pages are committed, so a reserved page remains on each
        // side to show that the commit did not spread.
        ASSERT_TRUE(zuBigCommit(Page(pv, 1), 2 * cbPage, TRUE));
        EXPECT_TRUE(AllZero(Page(pv, 1), 2 * cbPage));
        // The nonzero fill is what gives the later zero checks their meaning: zeros after a new
        // commit prove that the old bytes were dropped.
        memset(Page(pv, 1), 0x5A, 2 * cbPage);
        EXPECT_TRUE(Faults(Page(pv, 0)));
        EXPECT_TRUE(Faults(Page(pv, 3)));

        ASSERT_TRUE(zuBigCommit(Page(pv, 1), cbPage, FALSE));
        EXPECT_TRUE(Faults(Page(pv, 1)));
        EXPECT_EQ(Page(pv, 2)[cbPage - 1], 0x5A);       // its neighbour keeps its data
        ASSERT_TRUE(zuBigCommit(Page(pv, 1), cbPage, TRUE));
        EXPECT_TRUE(AllZero(Page(pv, 1), cbPage));

        // The commit for a writer of every page (brought in at once with
        // access protection) behaves alike.
        ASSERT_TRUE(zuBigCommit(Page(pv, 1), 2 * cbPage, FALSE));
        // The pages were decommitted just before, so this call too starts from pages that fault.
        ASSERT_TRUE(zuBigCommitNew(Page(pv, 1), 2 * cbPage));
        EXPECT_TRUE(AllZero(Page(pv, 1), 2 * cbPage));
        memset(Page(pv, 1), 0x33, 2 * cbPage);
        EXPECT_TRUE(Faults(Page(pv, 0)));
        EXPECT_TRUE(Faults(Page(pv, 3)));
        ASSERT_TRUE(zuBigCommit(Page(pv, 1), 2 * cbPage, FALSE));
        EXPECT_TRUE(Faults(Page(pv, 2)));
        zuBigFree(pv);
    }
}

TEST(BigAlloc, DecommitDiscardsTheContents)
{
    for (ZUSIZE flKind : aflKinds)
    {
        SCOPED_TRACE(flKind ? "shared" : "private");
        const size_t cb = 3 * cbPage;
        // Without ZUHEAP_BAF_RESERVE_ONLY the block arrives committed and can be read at once.
        char *pch = (char *)zuBigAlloc((ZUSIZE)cb, flKind);
        ASSERT_NE(pch, nullptr);
        EXPECT_TRUE(AllZero(pch, cb));
        memset(pch, 0x75, cb);
        ASSERT_TRUE(zuBigCommit(pch, (ZUSIZE)cb, FALSE));
        EXPECT_TRUE(Faults(pch + cbPage));
        ASSERT_TRUE(zuBigCommit(pch, (ZUSIZE)cb, TRUE));
        EXPECT_TRUE(AllZero(pch, cb));
        // Decommitting pages that are already decommitted is harmless.
        ASSERT_TRUE(zuBigCommit(pch, (ZUSIZE)cbPage, FALSE));
        // A mixed range: page 0 is already decommitted, pages 1 and 2 are still committed.
        EXPECT_TRUE(zuBigCommit(pch, (ZUSIZE)cb, FALSE));
        zuBigFree(pch);
    }
}

TEST(BigAlloc, FreeReleasesTheWholeMapping)
{
    for (ZUSIZE fl : { ZUHEAP_BAF_RESERVE_ONLY, 0u, ZUHEAP_BAF_SHARED })
    {
        const size_t cb = 16 * cbPage;
        char *pch = (char *)zuBigAlloc((ZUSIZE)cb, fl);
        ASSERT_NE(pch, nullptr);
        if (fl & ZUHEAP_BAF_RESERVE_ONLY)
        {
            // Under access protection, committing pages 4 to 7 of 16 splits the block into several
            // kernel mappings, so the free has to remove all the pieces and not just the first.
            ASSERT_TRUE(zuBigCommit(pch + 4 * cbPage, (ZUSIZE)(4 * cbPage), TRUE));
        }
        EXPECT_GE(MappingsOver(pch, cb), 1);
        zuBigFree(pch);
        EXPECT_EQ(MappingsOver(pch, cb), 0) << "flags " << fl;
    }
}

TEST(BigAlloc, GuardRegionsKeepABlockInOneMapping)
{
    for (ZUSIZE flKind : aflKinds)
    {
        const size_t cb = 8 * cbPage;
        char *pch = (char *)zuBigAlloc((ZUSIZE)cb, ZUHEAP_BAF_RESERVE_ONLY | flKind);
        ASSERT_NE(pch, nullptr);
        // Pages 3 and 4 of 8 are committed. Access protection then needs three pieces: pages 0 to
        // 2, 3 to 4 and 5 to 7.
        ASSERT_TRUE(zuBigCommit(pch + 3 * cbPage, (ZUSIZE)(2 * cbPage), TRUE));
        // Guard regions: one read/write mapping; protection: none, rw, none.
        EXPECT_EQ(MappingsOver(pch, cb), zuOsMemGuardRegions(flKind != 0) ? 1 : 3)
            << (flKind ? "shared" : "private");
        zuBigFree(pch);
    }
}

TEST(BigAlloc, CommitSpansAdjacentObjects)
{
    const std::pair<ZUSIZE, ZUSIZE> aKinds[] =
        { { 0, 0 }, { 0, ZUHEAP_BAF_SHARED }, { ZUHEAP_BAF_SHARED, 0 } };
    for (auto [flFirst, flSecond] : aKinds)
    {
        SCOPED_TRACE(testing::Message() << "kinds " << flFirst << "/" << flSecond);
        AdjacentPair pair(4, 0, ZUHEAP_BAF_RESERVE_ONLY | flFirst, ZUHEAP_BAF_RESERVE_ONLY | flSecond);
        ASSERT_NE(pair.pchFirst, nullptr);
        ASSERT_NE(pair.pchSecond, nullptr);
        char *pchSpan = pair.pchFirst + 2 * cbPage;     // two pages of each

        ASSERT_TRUE(zuBigCommit(pchSpan, (ZUSIZE)(4 * cbPage), TRUE));
        EXPECT_TRUE(AllZero(pchSpan, 4 * cbPage));
        memset(pchSpan, 0x33, 4 * cbPage);
        // These are the nearest pages outside the span: page 1 of the first object lies just below
        // it and page 2 of the second just above.
        EXPECT_TRUE(Faults(pair.pchFirst + cbPage));
        EXPECT_TRUE(Faults(pair.pchSecond + 2 * cbPage));

        ASSERT_TRUE(zuBigCommit(pchSpan, (ZUSIZE)(4 * cbPage), FALSE));
        // One page is probed on each side of the border, the last of the first object and the
        // first of the second, to show that the decommit reached both.
        EXPECT_TRUE(Faults(pair.pchFirst + 3 * cbPage));
        EXPECT_TRUE(Faults(pair.pchSecond));
        ASSERT_TRUE(zuBigCommit(pchSpan, (ZUSIZE)(4 * cbPage), TRUE));
        EXPECT_TRUE(AllZero(pchSpan, 4 * cbPage));
    }
}

TEST(BigAlloc, CommitSpansAdjacentObjectsBelowTheTiledLine)
{
    // Below 0x20000000 the range goes in pieces up to each 64 KB line; the
    // piece from 0x1000A000 would run to 0x10010000, past the first object.
    char *pchFirst = (char *)zuBigAllocAt((void *)0x10008000, 4 * cbPage, ZUHEAP_BAF_RESERVE_ONLY);
    if (!pchFirst)
        GTEST_SKIP() << "0x10008000 is taken";
    char *pchSecond = (char *)zuBigAllocAt(pchFirst + 4 * cbPage, 4 * cbPage, ZUHEAP_BAF_RESERVE_ONLY);
    ASSERT_NE(pchSecond, nullptr);
    // The range runs from 0x1000A000 to 0x1000E000 and holds no 64 KB line; the only border inside
    // it is at 0x1000C000, where the two objects meet.
    ASSERT_TRUE(zuBigCommit(pchFirst + 2 * cbPage, (ZUSIZE)(4 * cbPage), TRUE));
    EXPECT_TRUE(AllZero(pchFirst + 2 * cbPage, 4 * cbPage));
    EXPECT_TRUE(Faults(pchSecond + 2 * cbPage));
    zuBigFree(pchFirst);
    zuBigFree(pchSecond);
}

TEST(BigAlloc, RangesOutsideEveryObjectAreRefused)
{
    AdjacentPair pair(2, 2, ZUHEAP_BAF_RESERVE_ONLY, ZUHEAP_BAF_RESERVE_ONLY);
    ASSERT_NE(pair.pchSecond, nullptr);
    // Into the free pages after the second object, and from the free pages
    // before the first: nothing at all is committed.
    EXPECT_FALSE(zuBigCommit(pair.pchSecond + cbPage, (ZUSIZE)(2 * cbPage), TRUE));
    // This page belongs to the object, yet it must still fault: a range that is partly outside is
    // refused before its valid part is changed.
    EXPECT_TRUE(Faults(pair.pchSecond + cbPage));
    EXPECT_FALSE(zuBigCommit(pair.pchFirst - cbPage, (ZUSIZE)(2 * cbPage), TRUE));
    EXPECT_TRUE(Faults(pair.pchFirst));

    // Memory of someone else's is left as it is.
    char *pchForeign = (char *)mmap(nullptr, cbPage, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pchForeign, MAP_FAILED);
    pchForeign[0] = 'x';
    // A decommit is the telling call here, since carrying it out would lose the 'x' written above.
    EXPECT_FALSE(zuBigCommit(pchForeign, (ZUSIZE)cbPage, FALSE));
    EXPECT_EQ(pchForeign[0], 'x');
    munmap(pchForeign, cbPage);
}

TEST(BigAlloc, AssertionsReportAndTheCallGoesOn)
{
    // These strings must match the assertion expressions as the report prints them, so rewording a
    // check in the allocator means changing them here.
    static const char szFlags[] = "!(flFlags & ~ZUHEAP_BAF_MASK)";
    static const char szSize[] =
        "flFlags & ZUHEAP_BAF_TILED ? !(cbSize & 0xffff) : !(cbSize & (ZUPAGESIZE-1))";
    // A null pszAssertion means that the report must be empty. 0x11000 is a whole number of pages
    // but leaves 0x1000 over a multiple of 64 KB, so it fails only because of the tiled flag;
    // 0x1800 leaves half a page over.
    const struct { ZUSIZE cb, fl; const char *pszAssertion; } aCases[] =
    {
        { 0x10000, ZUHEAP_BAF_TILED, nullptr },
        { 0x11000, ZUHEAP_BAF_TILED, szSize },
        { 0x1800, 0, szSize },
        { 0x1000, ZUHEAP_BAF_SHARED | ZUHEAP_BAF_GETTABLE, szFlags },
        { 0x2000, ZUHEAP_BAF_SHARED | ZUHEAP_BAF_GIVEABLE | ZUHEAP_BAF_HIGHMEM, nullptr },
    };
    for (const auto &c : aCases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << "cb 0x" << c.cb << " flags 0x" << c.fl);
        AssertCapture capture;
        char *pch = (char *)zuBigAlloc(c.cb, c.fl);
        std::string strReport = capture.Report();
        // A block is expected even in the cases whose check failed.
        ASSERT_NE(pch, nullptr);
        if (c.pszAssertion)
            EXPECT_NE(strReport.find(c.pszAssertion), std::string::npos) << strReport;
        else
            EXPECT_EQ(strReport, "");
        // For the size 0x1800 this is offset 0x17FF, in the second page, so the odd half page must
        // be usable as well.
        pch[c.cb - 1] = 1;                              // committed to the last byte
        zuBigFree(pch);
    }

    char *pch = (char *)zuBigAlloc(2 * cbPage, 0);
    ASSERT_NE(pch, nullptr);
    {
        AssertCapture capture;
        EXPECT_FALSE(zuBigCommit(pch + 16, (ZUSIZE)cbPage, FALSE));
        EXPECT_NE(capture.Report().find("!((ZUSIZE)pv & (ZUPAGESIZE-1))"), std::string::npos);
    }
    {
        AssertCapture capture;
        zuBigFree(pch + cbPage);                        // not the start: nothing released
        EXPECT_NE(capture.Report().find("rc == NO_ERROR"), std::string::npos);
    }
    // The second page must have survived both refused calls, the decommit from a misaligned
    // address and the free from the middle of the block.
    pch[2 * cbPage - 1] = 1;
    zuBigFree(pch);
    EXPECT_EQ(MappingsOver(pch, 2 * cbPage), 0);
}

TEST(BigAlloc, SharedBlocksAreSharedWithChildren)
{
    for (ZUSIZE flKind : aflKinds)
    {
        volatile char *pch = (volatile char *)zuBigAlloc((ZUSIZE)cbPage, flKind);
        ASSERT_NE(pch, nullptr);
        pch[0] = 'p';
        pid_t pid = fork();
        if (pid == 0)
        {
            // The child reads before it writes, and its exit status tells the parent whether it
            // saw the 'p' stored before the fork.
            char chSeen = pch[0];
            pch[0] = 'c';
            _exit(chSeen == 'p' ? 0 : 1);
        }
        int iStatus = 0;
        // Waiting for the child puts its write before the parent's read below.
        waitpid(pid, &iStatus, 0);
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
        // In shared memory the child's 'c' arrives; in private memory the child wrote to its own
        // copy and the parent keeps 'p'.
        EXPECT_EQ(pch[0], flKind ? 'c' : 'p');
        zuBigFree((void *)pch);
    }
}

// Many ranges committed by two calls where the kernel can (guard regions and
// advice on the process itself): they read zeros, their pages are in, the
// pages between them still fault and the mapping stays whole; a child's
// commits change nothing of its parent's; shared memory, access protection
// and ranges outside one object are left to the caller (0 committed).
TEST(BigAlloc, CommitRangesBringsThePagesIn)
{
    // mincore tells whether a page is in memory without touching it; a plain read would bring the
    // page in and spoil the answer.
    auto fnResident = [](const void *pv) {
        unsigned char uch = 0;
        return mincore(const_cast<void *>(pv), cbPage, &uch) == 0 && (uch & 1);
    };
    for (ZUSIZE flKind : aflKinds)
    {
        SCOPED_TRACE(flKind ? "shared" : "private");
        char *pch = (char *)zuBigAlloc((ZUSIZE)(8 * cbPage), flKind | ZUHEAP_BAF_RESERVE_ONLY);
        ASSERT_NE(pch, nullptr);
        // Three ranges cover pages 1, 3, 4 and 6, leaving a reserved page before, between and
        // after them.
        const ZUOSRANGE aRanges[] = {
            { Page(pch, 1), cbPage }, { Page(pch, 3), 2 * cbPage }, { Page(pch, 6), cbPage } };
        // Starts in the block's last page and runs one page past its end.
        const ZUOSRANGE aOutside[] = { { Page(pch, 7), 2 * cbPage } };
        EXPECT_EQ(zuBigCommitRanges(aOutside, 1), 0u);
        EXPECT_TRUE(Faults(Page(pch, 7)));

        // In a child first: the parent's pages stay reserved.
        pid_t pid = fork();
        if (pid == 0)
            _exit(zuBigCommitRanges(aRanges, 3) == 3 ? 0 : 1);
        int iStatus = 0;
        ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
        // Whether the ranges can be committed at all depends on the kernel, so the child's result
        // becomes the expected result for the parent's own call.
        const bool fRanges = WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
        EXPECT_TRUE(Faults(Page(pch, 1)));
        if (flKind || !zuOsMemGuardRegions(FALSE))
        {
            EXPECT_FALSE(fRanges);
        }

        size_t cDone = zuBigCommitRanges(aRanges, 3);
        EXPECT_EQ(cDone, fRanges ? 3u : 0u);
        if (cDone)
        {
            for (size_t i : { 1, 3, 4, 6 })
            {
                // Residency is checked before AllZero, whose reads would bring the page in by
                // themselves.
                EXPECT_TRUE(fnResident(Page(pch, i))) << i;
                EXPECT_TRUE(AllZero(Page(pch, i), cbPage)) << i;
                Page(pch, i)[cbPage - 1] = 1;
            }
            for (size_t i : { 0, 2, 5, 7 })
                EXPECT_TRUE(Faults(Page(pch, i))) << i;
            // Commits are done here only with guard regions, which leave the block in one mapping
            // however many ranges are opened.
            EXPECT_EQ(MappingsOver(pch, 8 * cbPage), 1);
        }
        zuBigFree(pch);
    }
}

TEST(BigAlloc, ManyObjectsFromManyThreads)
{
    const int cThreads = 4, cObjects = 2000;
    std::vector<std::thread> aThreads;
    // Shared by all the workers, hence atomic; the test looks at it once, after they have joined.
    std::atomic<int> cFailures{0};
    for (int iThread = 0; iThread < cThreads; iThread++)
        aThreads.emplace_back([&, iThread]
        {
            // The thread number is the seed, so each worker draws the same sizes in each run,
            // although the threads interleave differently.
            std::mt19937 rng(iThread);
            std::vector<int *> apObjects;
            for (int i = 0; i < cObjects; i++)
            {
                // One to three pages, of which only the first is committed; that is enough for the
                // int stored in it.
                ZUSIZE cb = (ZUSIZE)((1 + rng() % 3) * cbPage);
                int *p = (int *)zuBigAlloc(cb, ZUHEAP_BAF_RESERVE_ONLY);
                if (!p || !zuBigCommit(p, (ZUSIZE)cbPage, TRUE))
                {
                    cFailures++;
                    continue;
                }
                *p = i;
                apObjects.push_back(p);
            }
            // Objects are freed in mixed order, half of them while the rest are still in use, so
            // the allocator's records change while other threads look theirs up.
            std::shuffle(apObjects.begin(), apObjects.end(), rng);
            size_t cHalf = apObjects.size() / 2;
            for (size_t i = 0; i < cHalf; i++)
                zuBigFree(apObjects[i]);
            for (size_t i = cHalf; i < apObjects.size(); i++)
            {
                // Still known: it commits again and has kept its value.
                int *p = apObjects[i];
                // Committing a page that is already committed must keep its contents. The shuffle
                // has lost each object's index, so the value is only checked to lie from 0 to
                // 1999.
                if (!zuBigCommit(p, (ZUSIZE)cbPage, TRUE) || *p < 0 || *p >= cObjects)
                    cFailures++;
                zuBigFree(p);
            }
        });
    for (auto &thread : aThreads)
        thread.join();
    EXPECT_EQ(cFailures.load(), 0);
}

TEST(BigAllocModes, GuardRegionsWhereTheKernelHasThem)
{
    // The kernel's own answer for private memory.
    void *pv = mmap(nullptr, cbPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pv, MAP_FAILED);
    // A kernel that does not know this advice value rejects the call, so success means that guard
    // regions exist.
    bool fKernelHasThem = madvise(pv, cbPage, 102 /* MADV_GUARD_INSTALL */) == 0;
    munmap(pv, cbPage);
    if (getenv("ZUBASE_NO_GUARD_REGIONS"))
    {
        EXPECT_FALSE(zuOsMemGuardRegions(FALSE));
        EXPECT_FALSE(zuOsMemGuardRegions(TRUE));
    }
    else
        EXPECT_EQ(zuOsMemGuardRegions(FALSE), fKernelHasThem);
}

TEST(BigAllocModes, AccessProtectionRunsTheSameSuite)
{
    // The filter below does not select this test; the skip serves a run of the whole program with
    // the variable already set.
    if (getenv("ZUBASE_NO_GUARD_REGIONS"))
        GTEST_SKIP() << "this is the run with access protection";
    // The dot in "BigAlloc.*" keeps the BigAllocModes tests out, so just the one named after the
    // colon is added and the rerun cannot start itself again. A result of 0 means that no test in
    // it failed.
    EXPECT_EQ(RunSelf("BigAlloc.*:BigAllocModes.GuardRegionsWhereTheKernelHasThem",
                      "ZUBASE_NO_GUARD_REGIONS", ""), 0);
}

TEST(BigAllocModes, ForcingProtectionBeforeTheFirstReservation)
{
    // Runs in a fresh process, where nothing has been reserved yet.
    if (!getenv("ZUBIG_TEST_FRESH"))
    {
        EXPECT_EQ(RunSelf("BigAllocModes.ForcingProtectionBeforeTheFirstReservation",
                          "ZUBIG_TEST_FRESH", "1"), 0);
        // The parent stops here, so protection is forced only in the fresh process.
        return;
    }
    // Has to come before the first zuBigAlloc below, the situation this test is about.
    zuOsMemForceProtection();
    EXPECT_FALSE(zuOsMemGuardRegions(FALSE));
    EXPECT_FALSE(zuOsMemGuardRegions(TRUE));
    char *pch = (char *)zuBigAlloc(3 * cbPage, ZUHEAP_BAF_RESERVE_ONLY);
    ASSERT_NE(pch, nullptr);
    ASSERT_TRUE(zuBigCommit(pch + cbPage, (ZUSIZE)cbPage, TRUE));
    // Only page 1 of the three is committed, so access protection shows as three mappings: none,
    // read/write, none.
    EXPECT_EQ(MappingsOver(pch, 3 * cbPage), 3);
    zuBigFree(pch);
}
