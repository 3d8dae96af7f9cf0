// Helpers of the block operation tests (opstest.h).
//
// The fresh processes are forked from the test program, which itself never
// creates a heap nor starts the log: so each child reads the settings and
// opens the log file of its own environment.
#include "opstest.h"
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include "zuLog/zulog.h"

namespace
{

// The start of every fresh process: the log and a SIGTRAP counter.
void StartFresh()
{
    CountTraps();
    ASSERT_EQ(zuLogInit(), 0);
    ASSERT_EQ(InitZubaseLog(), 0);
}

// Every test ends with the heaps it left consistent.
const int iChecked = (CheckHeapsAfterEachTest(), 0);

} // namespace

void RunFresh(const SETTINGS &Settings, const std::function<void()> &fnBody)
{
    ExpectEnded(RunInFreshProcess(
        Settings,
        [&] {
            StartFresh();
            if (!::testing::Test::HasFailure())
                fnBody();
            ExpectHeapsConsistent();
        },
        START::Fork));
}

void RunFreshExpectFault(const SETTINGS &Settings, const std::function<const void *()> &fnSetup)
{
    ExpectReadFaultsInFreshProcess(Settings, StartFresh, fnSetup, START::Fork);
}

std::string ReadLog()
{
    return ReadFile(getenv("ZULOG_LOGFILENAME"));
}

std::vector<std::string> LogEvents()
{
    static const std::string strType = "Quillock: ";
    std::vector<std::string> Events;
    for (const std::string &strEvent : LogEventsOf(ReadLog()))
        if (strEvent.rfind(strType, 0) == 0)
            Events.push_back(strEvent.substr(strType.size()));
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
