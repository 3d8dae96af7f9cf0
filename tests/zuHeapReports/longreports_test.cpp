// Reports longer than a log line reach the log whole, as consecutive events
// whose messages joined by line ends give the report: the diagnosis of a
// fault and of a bad pointer, on a block whose call sites have long file
// names.
#include "reportstest.h"
#include <string.h>

namespace
{

const char szFile[] = "longreports_test.cpp";

// A call site's file with a name longer than a report's call-site text.
std::string LongFile(char ch)
{
    return "/src/" + std::string(200, ch) + ".cpp";
}

// The messages of the events of the type ("Quillock: ", "zuLogMsg: ")
// joined by line ends, as one event of that type would read; each event
// fits a log line, and *pcEvents counts them.
std::string Joined(const std::vector<std::string> &Events, const std::string &strType, size_t *pcEvents)
{
    std::string str = strType;
    *pcEvents = 0;
    for (const std::string &strEvent : Events)
        if (strEvent.rfind(strType, 0) == 0)
        {
            EXPECT_LT(strEvent.size(), 510u);
            str += ((*pcEvents)++ ? "\r\n" : "") + strEvent.substr(strType.size());
        }
    return str;
}

std::string LocText(const LOCTIME &Loc, const char *pszDesc, ZUSIZE cchLocTime)
{
    char sz[QUILLOCK_CCH_LOCTIME];
    MakeLocTimeStr(&Loc, pszDesc, sz, cchLocTime);
    return sz;
}

} // namespace

// A fault on a freed block, and the bad pointer of its second release (a
// report shown with the offer to break, which like every such report is
// logged twice: as the debug heap's event and as the message).
TEST(LongReports, DiagnosesOfABlockWithLongCallSites)
{
    const SETTINGS Settings = { { "QUILLOCK_AUTOFIX_ENABLED", "" },
                                { "QUILLOCK_BREAK_ON_BAD_POINTERS_DISABLED", "" } };
    RunFresh(Settings, []()
    {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, szFile, 1, "f");
        ASSERT_NE(pHeap, nullptr);
        void *pv = QuillockAlloc(pHeap, 100, LongFile('a').c_str(), 11, "AllocSite");
        char *pch = (char *)QuillockReAlloc(pHeap, pv, 200, LongFile('r').c_str(), 22, "ReAllocSite");
        QuillockFree(pHeap, pch, LongFile('f').c_str(), 33, "FreeSite");
        PINFONODE pIN = INFindContaining(&pHeap->pFree, pch);
        ASSERT_NE(pIN, nullptr);

        std::vector<std::string> Events = CaptureEvents([&]() { (void)*(const volatile char *)pch; });
        size_t cEvents = 0;
        std::string strBox = Joined(Events, "zuLogMsg: ", &cEvents);
        EXPECT_GT(cEvents, 1u);
        EXPECT_NE(strBox.find(": Quillock - EF Violation!\r\nViolation at " + Hex(pch)
                              + ". Attempted read access.\r\nIP=0x"), std::string::npos);
        const std::string strHistory = LocText(pIN->Alloc, "Alloc:\t", 157) + "\r\n"
                                     + LocText(pIN->ReAlloc, "ReAlloc:\t", 157) + "\r\n"
                                     + LocText(pIN->Free, "Free:\t", 157) + "\r\n";
        EXPECT_GT(strHistory.size(), 3 * 150u);         // the file names were cut to the texts' room
        size_t off = strBox.find("The heap block is");
        ASSERT_NE(off, std::string::npos);
        EXPECT_EQ(strBox.substr(off),
                  "The heap block is freed.\r\npvUser=" + Hex(pch) + "  cbUser=0x000000c8\r\npvBlock="
                  + Hex(pIN->pvBlock) + "  cbBlock=" + Hex(pIN->cbBlock) + "\r\n" + strHistory
                  + "Accessed User Data.");

        Events = CaptureEvents([&]() { QuillockFree(pHeap, pch, LongFile('d').c_str(), 44, "SecondFree"); });
        const std::string strText = "QuillockFree: Bad pointer " + Hex(pch)
            + " specified. The pointer points a within block which was freed.\r\npvUser=" + Hex(pch)
            + " cbUser=0x000000c8 pvBlock=" + Hex(pIN->pvBlock) + " cbBlock=" + Hex(pIN->cbBlock) + "\r\n"
            + LocText(pIN->Alloc, "Alloc", QUILLOCK_CCH_LOCTIME) + "\r\n"
            + LocText(pIN->ReAlloc, "ReAlloc", QUILLOCK_CCH_LOCTIME) + "\r\n"
            + LocText(pIN->Free, "Free", QUILLOCK_CCH_LOCTIME);
        EXPECT_EQ(Joined(Events, "Quillock: ", &cEvents), "Quillock: " + strText);
        EXPECT_GT(cEvents, 1u);
        std::string strShown = Joined(Events, "zuLogMsg: ", &cEvents);
        EXPECT_GT(cEvents, 1u);
        static const char szTitleEnd[] = ": Quillock - Bad Pointer!\r\n";
        off = strShown.find(szTitleEnd);
        ASSERT_NE(off, std::string::npos);
        EXPECT_EQ(strShown.substr(off + strlen(szTitleEnd)), strText);
    });
}
