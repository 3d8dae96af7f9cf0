// The log file against what programs and other processes do: its descriptor
// (high, closed on exec, never written once the program has taken its
// number), the names processes take without destroying another's report,
// and names of files that are not regular files.  Each case runs in helper
// processes, whose replies time out instead of hanging.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <set>

#include "logtest.h"

namespace
{

const std::string strLogInit = "<global>;0;zulog.cpp({N});zuLogInit();0-LogInit: \r\n";

std::string PrintfLine(const std::string &strText)
{
    return "<global>;0;helper.c(1);Helper();7-Printf: " + strText + "\r\n";
}

std::set<std::string> FilesIn(const std::string &dir)
{
    std::set<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        files.insert(entry.path().filename().string());
    return files;
}

} // namespace

// The log leaves the low numbers to the program, is closed on exec, and is
// not held at all while it holds nothing but its header lines once the
// file is given back (as the C-library front end does at its start).
TEST(LogFileDescriptor, KeptHighAndOnlyWhileItHoldsAReport)
{
    std::string dir = NewTestDir("high"), path = dir + "/h.log";
    Helper helper(HelperSetup{ "driven", { "ZULOG_LOGFILENAME=" + path } });
    std::string strLowest = helper.Command("lowest");        // before the log
    ASSERT_EQ(helper.Command("init"), "rc=0");
    EXPECT_EQ(helper.Command("lowest"), strLowest);
    EXPECT_EQ(helper.Command("fdflags " + path), "cloexec=1 append=1 wronly=1");
    EXPECT_EQ(helper.Command("giveback"), "ok");
    EXPECT_EQ(helper.Command("fdflags " + path), "none");
    EXPECT_TRUE(LineMatches(strLogInit, ReadFile(path))) << ReadFile(path);
    EXPECT_EQ(helper.Command("log a report"), "ok");
    EXPECT_EQ(helper.Command("fdflags " + path), "cloexec=1 append=1 wronly=1");
    EXPECT_EQ(helper.Command("lowest"), strLowest);
    EXPECT_EQ(helper.Wait(), 0);
    EXPECT_TRUE(LineMatches(strLogInit + PrintfLine("a report"), ReadFile(path))) << ReadFile(path);
}

// A program that closes the log's descriptor and opens a file of its own,
// or puts one at the log's number, keeps its data: the log is opened anew
// by its name, or, when that is gone, goes to the standard error handle.
TEST(LogFileDescriptor, ProgramsThatCloseOrReuseItsNumberKeepTheirData)
{
    struct Case
    {
        const char *pszName;
        const char *pszCommand;
        bool fFolderGone;               // the log's folder is removed meanwhile
    } aCases[] = {
        { "closes every descriptor, then opens a file", "closeall", false },
        { "puts its file at the log's number",          "dup2",     false },
        { "closes it and the log's folder is gone",     "closeall", true  },
    };
    for (const Case &c : aCases)
    {
        std::string dir = NewTestDir("reuse"), logs = dir + "/logs", path = logs + "/r.log", data = dir + "/data";
        std::filesystem::create_directories(logs);
        Helper helper(HelperSetup{ "driven", { "ZULOG_LOGFILENAME=" + path } });
        ASSERT_EQ(helper.Command("init"), "rc=0") << c.pszName;
        EXPECT_EQ(helper.Command("log before"), "ok");
        EXPECT_EQ(helper.Command(std::string(c.pszCommand) + " " + data + " " + path).rfind("fd=", 0), 0u)
            << c.pszName;
        if (c.fFolderGone)
            std::filesystem::remove_all(logs);
        EXPECT_EQ(helper.Command("log after"), "ok");
        EXPECT_EQ(helper.Wait(), 0);
        EXPECT_EQ(ReadFile(data), "data\n") << c.pszName;
        if (c.fFolderGone)
            EXPECT_NE(helper.Stderr().find(PrintfLine("after")), std::string::npos) << c.pszName << helper.Stderr();
        else
            EXPECT_TRUE(LineMatches(strLogInit + PrintfLine("before") + PrintfLine("after"), ReadFile(path)))
                << c.pszName << ": " << ReadFile(path);
    }
}

// A process that opens the log after another has ended does not empty the
// other's report but appends to it; a file given back is left as it was.
TEST(LogFileNames, ReportsOfEarlierProcessesAreKept)
{
    std::string dir = NewTestDir("kept"), path = dir + "/k.log";
    struct { const char *pszCommand; } aProcesses[] = {
        { "log the first's report" }, { "" }, { "giveback" }, { "log the fourth's report" },
    };
    for (const auto &p : aProcesses)
    {
        Helper helper(HelperSetup{ "driven", { "ZULOG_LOGFILENAME=" + path } });
        ASSERT_EQ(helper.Command("init"), "rc=0");
        if (*p.pszCommand)
        {
            EXPECT_EQ(helper.Command(p.pszCommand), "ok");
        }
        EXPECT_EQ(helper.Wait(), 0);
    }
    EXPECT_EQ(FilesIn(dir), std::set<std::string>{ "k.log" });
    EXPECT_TRUE(LineMatches(strLogInit + PrintfLine("the first's report") + strLogInit + strLogInit
                            + PrintfLine("the fourth's report"), ReadFile(path))) << ReadFile(path);
}

// Ten names are all a name without %p gives; with it, every live process
// has a log of its own.
TEST(LogFileNames, ElevenLiveProcessesWithTheProcessIdInTheName)
{
    std::string dir = NewTestDir("eleven");
    std::vector<std::unique_ptr<Helper>> vHelpers;
    std::set<std::string> expected;
    for (int i = 0; i < 11; i++)
    {
        vHelpers.push_back(std::make_unique<Helper>(HelperSetup{ "driven", { "ZULOG_LOGFILENAME=" + dir + "/p%p.log" } }));
        EXPECT_EQ(vHelpers.back()->Command("init"), "rc=0") << i;
        expected.insert("p" + std::to_string(vHelpers.back()->Pid()) + ".log");
    }
    for (auto &pHelper : vHelpers)
        EXPECT_EQ(pHelper->Wait(), 0);
    EXPECT_EQ(FilesIn(dir), expected);
}

// A name that is not a regular file: a FIFO is refused without waiting for
// a reader (and the next name taken), a character device is written as it
// is, and no file is ever made beside a device or in /dev.
TEST(LogFileNames, NamesOfOtherKinds)
{
    struct Case
    {
        const char *pszName;
        const char *pszLog;             // "%d/...": in the case's folder, made as pszMake says
        const char *pszMake;            // "fifo", a link's target, or ""
        const char *pszRc;
        std::set<std::string> files;    // the case's folder afterwards
        const char *pszStderr;          // "" or a text the standard error holds ("%d": the folder)
    } aCases[] = {
        { "a FIFO without a reader", "%d/fifo", "fifo", "rc=0", { "fifo", "fifo-1" },
          "Zubase: the log file %d/fifo is a FIFO, not a regular file or a character device; "
          "the log is %d/fifo-1.\r\n" },
        { "a link to /dev/null", "%d/null", "/dev/null", "rc=0", { "null" }, "" },
        { "/dev/null", "/dev/null", "", "rc=0", {}, "" },
        { "a link to /dev/full", "%d/full", "/dev/full", "rc=0", { "full" },
          "Zubase: the log file %d/full could not be written (no space left on the device)" },
        { "/dev/stderr, a pipe here", "/dev/stderr", "", "rc=-1", {},
          "is a FIFO, not a regular file or a character device; there is no log file" },
    };
    for (const Case &c : aCases)
    {
        std::string dir = NewTestDir("kinds");
        auto InDir = [&dir](std::string s)
        {
            for (size_t i; (i = s.find("%d")) != std::string::npos;)
                s.replace(i, 2, dir);
            return s;
        };
        std::string log = InDir(c.pszLog);
        if (!strcmp(c.pszMake, "fifo"))
        {
            ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
        }
        else if (*c.pszMake)
        {
            ASSERT_EQ(symlink(c.pszMake, log.c_str()), 0);
        }
        // Nothing may appear in /dev; names that already are there say nothing.
        std::string strDevSuffixed = log.rfind("/dev/", 0) == 0 ? log + "-1" : "";
        bool fWasThere = !strDevSuffixed.empty() && FileExists(strDevSuffixed);

        Helper helper(HelperSetup{ "driven", { "ZULOG_LOGFILENAME=" + log } });
        EXPECT_EQ(helper.Command("init"), c.pszRc) << c.pszName;
        EXPECT_EQ(helper.Command("log x"), "ok") << c.pszName;
        EXPECT_EQ(helper.Wait(), 0);
        EXPECT_EQ(FilesIn(dir), c.files) << c.pszName;
        if (*c.pszStderr)
            EXPECT_NE(helper.Stderr().find(InDir(c.pszStderr)), std::string::npos) << c.pszName << ": " << helper.Stderr();
        else
            EXPECT_EQ(helper.Stderr(), "") << c.pszName;
        if (!fWasThere && !strDevSuffixed.empty())
        {
            EXPECT_FALSE(FileExists(strDevSuffixed)) << c.pszName;
        }
    }
}
