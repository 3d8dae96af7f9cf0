// Helpers of the debug heap's tests.
#include "heaptest.h"
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include "zuSem/zusem.h"

namespace
{

// Shared by all calls of IsMapped, which therefore must not run in two threads at once.
char achMaps[1 << 20];

// Every test ends with the heaps it left consistent.
const int iChecked = (CheckHeapsAfterEachTest(), 0);

} // namespace

PINFONODE TestAlloc(PQUILLOCK pHeap, ZUSIZE cb)
{
    // Released again also when the allocation returns null.
    zuSemMutexLock(&pHeap->Lock);
    PINFONODE pIN = QuillockAllocInt(pHeap, cb);
    zuSemMutexUnLock(&pHeap->Lock);
    return pIN;
}

void TestFree(PQUILLOCK pHeap, PINFONODE pIN)
{
    zuSemMutexLock(&pHeap->Lock);
    // A literal name, since __FILE__ could carry a path; the placement tests compare the recorded
    // name with it.
    QuillockFreeInt(pHeap, pIN, "heaptest.cpp", __LINE__, "TestFree");
    zuSemMutexUnLock(&pHeap->Lock);
}

size_t TreeCount(PZUAVLPVNODECORE pTree)
{
    return pTree ? 1 + TreeCount(pTree->pLeft) + TreeCount(pTree->pRight) : 0;
}

size_t ReadMaps(char *pch, size_t cb)
{
    size_t cch = 0;
    int fd = open("/proc/self/maps", O_RDONLY);
    if (fd >= 0)
    {
        ssize_t cbRead;
        // One read may return just part of the text, so it repeats until the end, an error or a
        // full buffer. One byte stays free for the terminator, so cb must be at least 1.
        while (cch < cb - 1 && (cbRead = read(fd, pch + cch, cb - 1 - cch)) > 0)
            cch += (size_t)cbRead;
        close(fd);
    }
    // If the open failed, this leaves an empty text.
    pch[cch] = '\0';
    return cch;
}

bool IsMapped(const void *pv)
{
    ReadMaps(achMaps, sizeof(achMaps));
    const char *pch = achMaps;
    while (*pch)
    {
        char *pchEnd;
        // A line starts with "start-end" in hexadecimal: the first conversion stops at the dash,
        // and the second starts behind it. The end address is exclusive.
        unsigned long long uStart = strtoull(pch, &pchEnd, 16);
        unsigned long long uEnd   = strtoull(pchEnd + 1, &pchEnd, 16);
        if ((uintptr_t)pv >= uStart && (uintptr_t)pv < uEnd)
            return true;
        while (*pchEnd && *pchEnd != '\n')
            pchEnd++;
        // Without a final newline this stays on the terminator and ends the loop.
        pch = *pchEnd ? pchEnd + 1 : pchEnd;
    }
    return false;
}

void ExpectInFreshProcess(const SETTINGS &Settings, const std::function<void()> &fnBody)
{
    ExpectEnded(RunInFreshProcess(Settings, [&] {
        fnBody();
        ExpectHeapsConsistent();
    }));
}

void ExpectFaultInFreshProcess(const SETTINGS &Settings, const std::function<const void *()> &fnSetup)
{
    ExpectReadFaultsInFreshProcess(Settings, [] {}, fnSetup);
}
