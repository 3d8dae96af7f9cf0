// The report at exit: the fences of the blocks still in use are checked as
// a free would check them, a block's dump ends with its data, and the
// totals of all heaps are counted in 64 bits.
#include "crttest.h"
#include <signal.h>
#include <sstream>
#include <riravider.h>

namespace
{

const std::string strHex = "0x[0-9a-f]+";

bool Contains(const std::string &strText, const std::string &strRegex)
{
    return testing::internal::RE::PartialMatch(strText, strRegex);
}

// The content rows the allocation list of the log shows for the (first)
// block whose cbUser row shows the value pszCbUser.
size_t DumpRowsOf(const std::string &strLog, const std::string &strCbUser)
{
    std::istringstream Lines(strLog);
    std::string strLine;
    bool fIn = false;
    size_t cRows = 0;
    while (std::getline(Lines, strLine))
    {
        if (!fIn)
            fIn = Contains(strLine, "cbUser {8,}" + strCbUser);
        else if (strLine.find("-+-+-+") != std::string::npos)
            break;
        else
            cRows += Contains(strLine, " 0x[0-9a-f]{8}   - ");
    }
    return cRows;
}

} // namespace

// g = malloc(10); g[12] = 'X'; return 0; is reported when the process ends,
// with the block's history, and counted; without --no-break it stops there
// as a free of the block would.
TEST(AtExit, DamageToABlockInUseIsReported)
{
    const std::string strReport = "Trad.fence Violated at offset \\+0x00000002 \\(2\\)! pvUser=" + strHex +
                                  " cbUser=0x0000000a\\s+Alloc Time [^ ]+ RetEIP=" + strHex + " crt-modes ";
    RUN Run = RunProgram("crt-modes", { "damage" }, QuietSettings({ { "QUILLOCK_DUMP_AT_EXIT", "" } }));
    EXPECT_EQ(Run.iExit, 0) << Run.strErr;
    EXPECT_EQ(Run.strOut, "damage: done\n");
    EXPECT_TRUE(Contains(Run.strErr, strReport)) << Run.strErr;
    EXPECT_EQ(CountOf(Run.strLog, "Trad.fence Violated"), 2u) << Run.strLog;     // the event and the message
    EXPECT_TRUE(Contains(Run.strLog, "Number of Violations +0x00000001")) << Run.strLog;

    RUN Break = RunProgram("crt-modes", { "damage" }, { { "ZULOGMSG_VIO_MESSAGEBOX_DISABLED", "1" } });
    EXPECT_EQ(Break.iSignal, SIGTRAP) << Break.strErr;
    EXPECT_TRUE(Contains(Break.strErr, strReport)) << Break.strErr;

    RUN Clean = RunProgram("crt-modes", { "basic" }, QuietSettings());
    EXPECT_EQ(Clean.iExit, 0);
    EXPECT_EQ(Clean.strErr, "");
}

// A dump size larger than a block shows the block and stops: one row for a
// block of 10 bytes.
TEST(AtExit, DumpEndsWithTheBlock)
{
    for (const char *pszDump : { "100000", "20" })
    {
        SCOPED_TRACE(pszDump);
        RUN Run = RunProgram("crt-modes", { "damage" }, QuietSettings({ { "QUILLOCK_DUMP_AT_EXIT", pszDump } }));
        EXPECT_EQ(Run.iExit, 0) << Run.strErr;
        EXPECT_EQ(DumpRowsOf(Run.strLog, "0x0000000a"), 1u) << Run.strLog;
        EXPECT_LT(Run.strLog.size(), 100000u);
    }
}

// More than 4 GB in use: the heap's own 32-bit counters wrap, the totals at
// exit and the leak summary do not.
TEST(AtExit, TotalsBeyond4GB)
{
    if (sizeof(void *) == 4)
        GTEST_SKIP() << "an i386 process cannot hold 4 GB";
    SETTINGS Settings = QuietSettings({ { "QUILLOCK_PADUSER_DISABLED", "" }, { "QUILLOCK_DUMP_AT_EXIT", "" },
                                        { "QUILLOCK_LEAK_EXIT_STATUS", "7" },
                                        { "ZULOG_LOGFILENAME", "/nonexistent-directory/x.log" } });
    ExpectFreshOk(Settings, [] {
        for (int i = 0; i < 5; i++)
            ASSERT_NE(_crt_malloc(1u << 30), nullptr);
        EXPECT_EQ(_crt_exit(0), 7);
    }, "Quillock: at exit 5 blocks of 5368709120 bytes are in use in 1 heap, which holds [0-9]+ bytes of "
       "address space\\..*Quillock: 5 blocks of 5368709120 bytes leaked at exit");
}
