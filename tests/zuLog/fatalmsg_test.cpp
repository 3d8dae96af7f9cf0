// Fatal messages and assertion reports, each in a helper process: as text
// on standard error without a controlling terminal, and as a prompt on the
// controlling terminal (a pseudo-terminal the test answers).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#include <filesystem>

#include "logtest.h"
#include "zuLog/zulog.h"

namespace
{

const char szMessage[] = "a\r\nb\nc";           // what the "fatal" helper shows
const char szExplanation[] = "The explanation.";

// A pseudo-terminal that passes output through unchanged and does not echo.
struct Pty
{
    int fdMaster = -1, fdSlave = -1;
    Pty()
    {
        if (openpty(&fdMaster, &fdSlave, nullptr, nullptr, nullptr) != 0)
            return;
        struct termios t;
        tcgetattr(fdSlave, &t);
        t.c_oflag &= ~OPOST;
        t.c_lflag &= ~(ECHO | ECHONL);
        tcsetattr(fdSlave, TCSANOW, &t);
    }
    ~Pty()
    {
        CloseSlave();
        if (fdMaster >= 0)
            close(fdMaster);
    }
    void CloseSlave()
    {
        if (fdSlave >= 0)
            close(fdSlave);
        fdSlave = -1;
    }
    // Reads until the output holds cPrompts button lines; FALSE on timeout.
    bool ReadPrompts(std::string &out, int cPrompts)
    {
        auto count = [&] {
            int c = 0;
            for (size_t pos = 0; (pos = out.find("]: ", pos)) != std::string::npos; pos += 3)
                c++;
            return c;
        };
        while (count() < cPrompts)
            if (!ReadSome(out, 30000))
                return false;
        return true;
    }
    // Reads what there is within cMs; FALSE when nothing came.  Until the
    // helper has the terminal open the master may report a hang-up.
    bool ReadSome(std::string &out, int cMs)
    {
        for (int cWaited = 0;; cWaited += 10)
        {
            struct pollfd pfd = { fdMaster, POLLIN, 0 };
            if (poll(&pfd, 1, cMs - cWaited > 10 ? 10 : cMs - cWaited > 0 ? cMs - cWaited : 0) > 0)
            {
                char ach[4096];
                ssize_t cb = read(fdMaster, ach, sizeof(ach));
                if (cb > 0)
                {
                    out.append(ach, (size_t)cb);
                    return true;
                }
                usleep(10000);
            }
            if (cWaited >= cMs)
                return false;
        }
    }
    void Type(const std::string &s)
    {
        ASSERT_EQ(write(fdMaster, s.data(), s.size()), (ssize_t)s.size());
    }
};

HelperSetup HelperFor(const char *pszMode, const std::string &dir, std::vector<std::string> env = {})
{
    env.push_back("ZULOG_LOGFILENAME=" + dir + "/fatal.log");
    return HelperSetup{ pszMode, env };
}

std::string Style(int iStyle)
{
    return "ZULOGTEST_STYLE=" + std::to_string(iStyle);
}

// A copy of this program at a short path, so that titles are short.
const std::string &ShortExe()
{
    static std::string s_exe;
    if (s_exe.empty())
    {
        s_exe = NewTestDir("x") + "/t";
        std::filesystem::copy_file(SelfExe(), s_exe);
        std::filesystem::permissions(s_exe, std::filesystem::perms::owner_all);
    }
    return s_exe;
}

} // namespace

TEST(FatalMessageText, TitleAndMessageOnStandardError)
{
    std::string dir = NewTestDir("text");
    HelperSetup setup = HelperFor("fatal", dir, { Style(ZULOGMSG_RETRY) });
    setup.exe = ShortExe();
    Helper helper(setup);
    EXPECT_EQ(helper.Wait(), ZULOGMSG_RETRY);
    std::string title = FatalTitle(ShortExe(), helper.Pid(), "Title");
    ASSERT_LT(title.size(), 64u);                           // text output is not padded
    EXPECT_EQ(helper.Stderr(), "\r\n" + title + "\r\n" + szMessage + "\r\n");
    std::string log = ReadFile(dir + "/fatal.log");
    std::string logged = "\r\nZubase;0;helper.c(7);Helper();10-zuLogMsg: " + title + "\r\n" + szMessage + "\r\n";
    EXPECT_EQ(log.substr(log.size() - std::min(log.size(), logged.size())), logged);
}

TEST(FatalMessageText, AssertionAsksForTheBreakpoint)
{
    std::string dir = NewTestDir("assert");
    Helper helper(HelperFor("assert", dir));
    EXPECT_EQ(helper.Wait(), 1);
    EXPECT_EQ(helper.Stderr(), "\r\n" + FatalTitle(SelfExe(), helper.Pid(), "Assertion Failed!") + "\r\n"
                               "Expr:\tx == 1\rFile:\t$Id: helper.c,v 1.1 $\rLine:\t12\rFunc:\tHelper\r\n");
    std::string log = ReadFile(dir + "/fatal.log");
    EXPECT_NE(log.find("\r\nZubase;0;helper.c(12);Helper();8-Assert: x == 1\r\n"
                       "Zubase;0;helper.c(12);Helper();10-zuLogMsg: "), std::string::npos) << log;
}

TEST(FatalMessageText, BreakpointOfAFailedCheckIsSeenAndExecutionGoesOn)
{
    Helper helper(HelperFor("assert-trap", NewTestDir("trap")));
    EXPECT_EQ(helper.Wait(), 0);
    EXPECT_NE(helper.Stderr().find("Expr:\tiOne == 2\rFile:\t$Id: loghelpers.cpp,v"), std::string::npos)
        << helper.Stderr();
}

TEST(FatalMessagePrompt, TheBoxOnTheTerminal)
{
    Pty pty;
    ASSERT_GE(pty.fdMaster, 0);
    HelperSetup setup = HelperFor("fatal", NewTestDir("box"), { Style(ZULOGMSG_NO) });
    setup.exe = ShortExe();
    setup.fdCtty = pty.fdSlave;
    Helper helper(setup);
    pty.CloseSlave();
    std::string out;
    ASSERT_TRUE(pty.ReadPrompts(out, 1)) << out;
    pty.Type("y\n");
    EXPECT_EQ(helper.Wait(), ZULOGMSG_YES);

    std::string title = FatalTitle(ShortExe(), helper.Pid(), "Title");
    title.resize(64, ' ');
    EXPECT_EQ(out, "\r\n" + title + "\r\n"
                   "a \r\nb\r\nc\r\n\r\n" + szExplanation + "\r\n"
                   "(Y)es  (N)o  [Enter = No]: ");
    EXPECT_EQ(helper.Stderr(), "");
}

TEST(FatalMessagePrompt, AnswersMapToTheCodes)
{
    struct Case
    {
        const char *pszMode;
        int iStyle;
        std::vector<std::string> answers;
        int iExit;
        const char *pszButtons;
    } aCases[] = {
        { "fatal",  ZULOGMSG_YES,    { "y\n" },          ZULOGMSG_YES,    "(Y)es  (N)o  [Enter = Yes]: " },
        { "fatal",  ZULOGMSG_YES,    { "N\n" },          ZULOGMSG_NO,     nullptr },
        { "fatal",  ZULOGMSG_YES,    { "\n" },           ZULOGMSG_YES,    nullptr },
        { "fatal",  ZULOGMSG_NO,     { "\n" },           ZULOGMSG_NO,     nullptr },
        { "fatal",  ZULOGMSG_NO,     { "maybe\n", "yes\n" }, ZULOGMSG_YES, nullptr },
        { "fatal",  ZULOGMSG_RETRY,  { "\n" },           ZULOGMSG_RETRY,  "(A)bort  (R)etry  (I)gnore  [Enter = Retry]: " },
        { "fatal",  ZULOGMSG_ABORT,  { "i\n" },          ZULOGMSG_IGNORE, "[Enter = Abort]: " },
        { "fatal",  ZULOGMSG_IGNORE, { "\x1b\n" },       ZULOGMSG_IGNORE, "[Enter = Ignore]: " },
        { "fatal",  9,               { "\n" },           ZULOGMSG_OK,     "(O)K  [Enter = OK]: " },
        { "fatal",  9,               { "\x04" },         9,               nullptr },
        { "fatal",  0,               { "o\n" },          ZULOGMSG_OK,     nullptr },
        { "assert", 0,               { "y\n" },          0,               "(Y)es  (N)o  [Enter = No]: " },
        { "assert", 0,               { "n\n" },          1,               nullptr },
        { "assert", 0,               { "\n" },           1,               nullptr },
    };
    for (const Case &c : aCases)
    {
        std::string label = std::string(c.pszMode) + " " + std::to_string(c.iStyle) + " " + c.answers.back();
        Pty pty;
        ASSERT_GE(pty.fdMaster, 0);
        HelperSetup setup = HelperFor(c.pszMode, NewTestDir("answer"), { Style(c.iStyle) });
        setup.fdCtty = pty.fdSlave;
        Helper helper(setup);
        pty.CloseSlave();
        std::string out;
        for (size_t i = 0; i < c.answers.size(); i++)
        {
            ASSERT_TRUE(pty.ReadPrompts(out, (int)i + 1)) << label << ": " << out;
            pty.Type(c.answers[i]);
        }
        EXPECT_EQ(helper.Wait(), c.iExit) << label;
        if (c.pszButtons)
        {
            EXPECT_NE(out.find(c.pszButtons), std::string::npos) << label << ": " << out;
        }
    }
}

TEST(FatalMessagePrompt, SwitchedOffTheTerminalGetsText)
{
    Pty pty;
    ASSERT_GE(pty.fdMaster, 0);
    HelperSetup setup = HelperFor("fatal", NewTestDir("off"), { Style(ZULOGMSG_NO), "ZULOGMSG_VIO_MESSAGEBOX_DISABLED=" });
    setup.fdCtty = pty.fdSlave;
    Helper helper(setup);
    pty.CloseSlave();
    EXPECT_EQ(helper.Wait(), ZULOGMSG_NO);
    EXPECT_EQ(helper.Stderr(), "\r\n" + FatalTitle(SelfExe(), helper.Pid(), "Title") + "\r\n" + szMessage + "\r\n");
    std::string out;
    pty.ReadSome(out, 0);
    EXPECT_EQ(out, "");
}

namespace
{

// A helper whose message waits on the terminal while SIGUSR1 makes the
// same thread raise another one, answered "y" once the inner one told its
// result: the inner result, the exit code, the terminal's output, the
// helper's standard error and the log.
struct NESTEDRUN
{
    char chInner = 0;
    int iExit = -1;
    std::string strOut, strErr, strLog;
};

void RunNested(const char *pszMode, NESTEDRUN *pRun)
{
    Pty pty;
    ASSERT_GE(pty.fdMaster, 0);
    int afd[2];
    ASSERT_EQ(pipe(afd), 0);
    std::string dir = NewTestDir(pszMode);
    HelperSetup setup = HelperFor(pszMode, dir);
    setup.fdCtty = pty.fdSlave;
    setup.fdExtra = afd[1];
    Helper helper(setup);
    pty.CloseSlave();
    close(afd[1]);
    ASSERT_TRUE(pty.ReadPrompts(pRun->strOut, 1)) << pRun->strOut;
    kill(helper.Pid(), SIGUSR1);
    struct pollfd pfd = { afd[0], POLLIN, 0 };
    ASSERT_EQ(poll(&pfd, 1, 30000), 1);
    ASSERT_EQ(read(afd[0], &pRun->chInner, 1), 1);
    close(afd[0]);
    pty.Type("y\n");
    pRun->iExit = helper.Wait();
    pRun->strErr = helper.Stderr();
    pRun->strLog = ReadFile(dir + "/fatal.log");
}

} // namespace

// While the prompt waits, a signal handler on the same thread raises a
// second fatal message: it returns its style at once and is not logged.
TEST(FatalMessagePrompt, SecondMessageOfTheSameThreadReturnsAtOnce)
{
    NESTEDRUN Run;
    RunNested("nested", &Run);
    EXPECT_EQ(Run.chInner, ZULOGMSG_RETRY);
    EXPECT_EQ(Run.iExit, ZULOGMSG_YES);
    EXPECT_NE(Run.strLog.find(": Outer\r\nouter\r\n"), std::string::npos) << Run.strLog;
    EXPECT_EQ(Run.strLog.find("inner"), std::string::npos) << Run.strLog;
    EXPECT_EQ(Run.strOut.find("inner"), std::string::npos) << Run.strOut;
}

// An assertion raised while the same thread reports one (here by a signal
// handler while the prompt waits) is written once to the standard error
// handle and goes no further: not logged, not shown, no breakpoint asked.
TEST(FatalMessagePrompt, AssertionWhileReportingOneIsWrittenOnceAndReturns)
{
    NESTEDRUN Run;
    RunNested("assert-nested", &Run);
    EXPECT_EQ(Run.chInner, '0');
    EXPECT_EQ(Run.iExit, 0);
    EXPECT_EQ(Run.strErr, "\r\nAssertion Failed! (while reporting an assertion)\r\n"
                          "Expr:\tinner == 2\rFile:\t$Id: helper.c,v 1.1 $\rLine:\t13\rFunc:\tHelper\r\n");
    EXPECT_NE(Run.strLog.find("8-Assert: outer == 1\r\n"), std::string::npos) << Run.strLog;
    EXPECT_EQ(Run.strLog.find("inner"), std::string::npos) << Run.strLog;
    EXPECT_EQ(Run.strOut.find("inner"), std::string::npos) << Run.strOut;
}
