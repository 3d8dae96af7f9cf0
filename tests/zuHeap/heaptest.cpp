// Helpers of the debug heap's tests.
#include "heaptest.h"
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include "zuSem/zusem.h"

namespace
{

// Sets the settings of a fresh process for as long as it lives and restores
// the previous environment afterwards.
class ScopedSettings
{
public:
    explicit ScopedSettings(const SETTINGS &Settings)
    {
        // The child is the program run again, not a fork, so that it reads
        // its settings afresh.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        for (const QUILLOCKCFGITEM &Item : aQuillockCfg)
        {
            const char *psz = getenv(Item.pszEnvVar);
            m_Saved.emplace_back(Item.pszEnvVar, psz ? psz : "");
            m_fWasSet.push_back(psz != nullptr);
            unsetenv(Item.pszEnvVar);
        }
        for (const auto &Setting : Settings)
            setenv(Setting.first.c_str(), Setting.second.c_str(), 1);
    }
    ~ScopedSettings()
    {
        for (size_t i = 0; i < m_Saved.size(); i++)
        {
            if (m_fWasSet[i])
                setenv(m_Saved[i].first.c_str(), m_Saved[i].second.c_str(), 1);
            else
                unsetenv(m_Saved[i].first.c_str());
        }
    }

private:
    SETTINGS m_Saved;
    std::vector<bool> m_fWasSet;
};

char achMaps[1 << 20];

} // namespace

PINFONODE TestAlloc(PQUILLOCK pHeap, ZUSIZE cb)
{
    zuSemMutexLock(&pHeap->Lock);
    PINFONODE pIN = QuillockAllocInt(pHeap, cb);
    zuSemMutexUnLock(&pHeap->Lock);
    return pIN;
}

void TestFree(PQUILLOCK pHeap, PINFONODE pIN)
{
    zuSemMutexLock(&pHeap->Lock);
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
        while (cch < cb - 1 && (cbRead = read(fd, pch + cch, cb - 1 - cch)) > 0)
            cch += (size_t)cbRead;
        close(fd);
    }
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
        unsigned long long uStart = strtoull(pch, &pchEnd, 16);
        unsigned long long uEnd   = strtoull(pchEnd + 1, &pchEnd, 16);
        if ((uintptr_t)pv >= uStart && (uintptr_t)pv < uEnd)
            return true;
        while (*pchEnd && *pchEnd != '\n')
            pchEnd++;
        pch = *pchEnd ? pchEnd + 1 : pchEnd;
    }
    return false;
}

void ExpectInFreshProcess(const SETTINGS &Settings, const std::function<void()> &fnBody)
{
    ScopedSettings Scope(Settings);
    EXPECT_EXIT(
        {
            fnBody();
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

void ExpectFaultInFreshProcess(const SETTINGS &Settings, const std::function<const void *()> &fnSetup)
{
    ScopedSettings Scope(Settings);
    EXPECT_EXIT(
        {
            const void *pv = fnSetup();
            if (::testing::Test::HasFailure())
                _exit(1);
            static const char szMark[] = "reading the fenced byte\n";
            write(2, szMark, sizeof(szMark) - 1);
            Touch(pv);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "reading the fenced byte");
}
