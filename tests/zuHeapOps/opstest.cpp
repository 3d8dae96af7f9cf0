// Helpers of the block operation tests (opstest.h).
//
// The fresh processes are death-test children forked from the test
// program, which itself never creates a heap nor starts the log: so each
// child reads the settings and opens the log file of its own environment.
#include "opstest.h"
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include "zuHeap/quillockcfg.h"
#include "zuLog/zulog.h"

namespace
{

volatile sig_atomic_t g_cTraps;

void OnTrap(int)
{
    g_cTraps = g_cTraps + 1;
}

// The environment of a fresh process for as long as it lives; the previous
// one is restored afterwards.
class ScopedEnv
{
public:
    explicit ScopedEnv(const SETTINGS &Settings)
    {
        static int s_iRun;
        char szLog[128];
        snprintf(szLog, sizeof(szLog), "/tmp/zuheapops-%d-%d.log", (int)getpid(), ++s_iRun);
        m_strLog = szLog;
        for (const QUILLOCKCFGITEM &Item : aQuillockCfg)
            Save(Item.pszEnvVar, nullptr);
        Save("ZULOG_LOGTOSYSTEM", nullptr);
        Save("ZULOG_LOGFILENAME", szLog);
        Save("ZULOGMSG_VIO_MESSAGEBOX_DISABLED", "1");
        for (const auto &Setting : Settings)
            Save(Setting.first.c_str(), Setting.second.c_str());
    }
    ~ScopedEnv()
    {
        for (auto it = m_Saved.rbegin(); it != m_Saved.rend(); ++it)
        {
            if (it->second.first)
                setenv(it->first.c_str(), it->second.second.c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
        unlink(m_strLog.c_str());
    }

private:
    void Save(const char *pszName, const char *pszValue)
    {
        const char *psz = getenv(pszName);
        m_Saved.push_back({ pszName, { psz != nullptr, psz ? psz : "" } });
        if (pszValue)
            setenv(pszName, pszValue, 1);
        else
            unsetenv(pszName);
    }

    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_Saved;
    std::string m_strLog;
};

// The start of every fresh process: the log and a SIGTRAP counter.
void StartFresh()
{
    struct sigaction sa = {};
    sa.sa_handler = OnTrap;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTRAP, &sa, nullptr);
    ASSERT_EQ(zuLogInit(), 0);
    ASSERT_EQ(InitZubaseLog(), 0);
}

const char szEventMark[] = "();11-Quillock: ";

} // namespace

void RunFresh(const SETTINGS &Settings, const std::function<void()> &fnBody)
{
    ScopedEnv Scope(Settings);
    EXPECT_EXIT(
        {
            StartFresh();
            if (!::testing::Test::HasFailure())
                fnBody();
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

void RunFreshExpectFault(const SETTINGS &Settings, const std::function<const void *()> &fnSetup)
{
    ScopedEnv Scope(Settings);
    EXPECT_EXIT(
        {
            StartFresh();
            const void *pv = ::testing::Test::HasFailure() ? nullptr : fnSetup();
            if (::testing::Test::HasFailure())
                _exit(1);
            static const char szMark[] = "reading the byte\n";
            write(2, szMark, sizeof(szMark) - 1);
            (void)*(const volatile char *)pv;
            _exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "reading the byte");
}

int TrapCount()
{
    return g_cTraps;
}

std::string ReadLog()
{
    std::ifstream File(getenv("ZULOG_LOGFILENAME"), std::ios::binary);
    std::stringstream Stream;
    Stream << File.rdbuf();
    return Stream.str();
}

std::vector<std::string> LogEvents()
{
    // An event's message runs to the line end before the next line that
    // begins with the module's name.
    std::string strLog = ReadLog();
    std::vector<std::string> Events;
    for (size_t off = strLog.find(szEventMark); off != std::string::npos; off = strLog.find(szEventMark, off))
    {
        off += sizeof(szEventMark) - 1;
        size_t offEnd = strLog.find("\r\nZubase;", off);
        if (offEnd == std::string::npos)
            offEnd = strLog.size() >= 2 ? strLog.size() - 2 : strLog.size();
        Events.push_back(strLog.substr(off, offEnd - off));
        off = offEnd;
    }
    return Events;
}

bool LogHasEvent(const std::string &strMessage)
{
    // The log ends every line with one line end of its own: a message's
    // last (up to two) line-end characters are dropped.
    std::string strLine = strMessage;
    for (int i = 0; i < 2 && !strLine.empty() && (strLine.back() == '\r' || strLine.back() == '\n'); i++)
        strLine.pop_back();
    for (const std::string &strEvent : LogEvents())
        if (strEvent == strLine)
            return true;
    return false;
}

std::string Hex(uintptr_t u)
{
    char sz[32];
    snprintf(sz, sizeof(sz), "0x%08" PRIxPTR, u);
    return sz;
}

std::string LocText(const char *pszDesc, const LOCTIME &LocTime)
{
    char sz[64];
    const ZUTIME &T = LocTime.Time;
    snprintf(sz, sizeof(sz), " Time %04u-%02u-%02u-%02u:%02u:%02u.%07u ", (unsigned)T.Year, (unsigned)T.Month,
             (unsigned)T.Day, (unsigned)T.Hour, (unsigned)T.Min, (unsigned)T.Sec, (unsigned)T.Micro);
    std::string str = pszDesc + std::string(sz) + (LocTime.pszFile ? LocTime.pszFile : "N/A") + ";"
                    + std::to_string(LocTime.iLine);
    if (LocTime.pszFunction)
        str += std::string(";") + LocTime.pszFunction;
    return str;
}

PINFONODE FindIn(PZUAVLPVNODECORE &pTree, const void *pv)
{
    return INFindContaining(&pTree, pv);
}
