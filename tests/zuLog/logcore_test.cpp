// The path of one event: line prefix, message, line end, cut lines, the
// slot pool under load, and start-up in processes of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "logtest.h"
#include "zuLog/zulog.h"

namespace
{

// Gives the text of a tail that should hold one line. With any other count it returns a marker
// such as "<3 lines>", which equals no expected line, so a failed comparison shows how many lines
// there were instead of indexing past the end.
std::string OneLine(LogTail &tail)
{
    std::vector<std::string> lines = tail.Lines();
    return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
}

} // namespace

TEST(LogLine, DebugHeapEventOutsideAnySequence)
{
    // The tail has to exist before the event is logged: the log already holds lines of the same
    // process, and the comparison expects just the one written from here on.
    LogTail tail;
    // The folder is dropped from the file name, and %p comes out padded to eight hex digits, so
    // 0x12345 reads 0x00012345.
    zuLog(hzuLogMod, "d:\\src\\quillock", 200, "QuillockFree", ZULOG_TYPE_QUILLOCK, "pv=%p cb=%d", (void *)0x12345, 16);
    EXPECT_EQ(OneLine(tail), "Zubase;0;quillock(200);QuillockFree();11-Quillock: pv=0x00012345 cb=16");
}

// The start-up event has to be the very first line of the process's log, so this reads the whole
// main log instead of a tail, which would begin after it.
TEST(LogLine, StartUpLoggedItsLogInitEventFirst)
{
    std::string all = ReadFile(MainLogPath());
    std::string first = all.substr(0, all.find("\r\n"));
    EXPECT_TRUE(LineMatches("<global>;0;zulog.cpp({N});zuLogInit();0-LogInit: ", first)) << first;
}

// A function text the prefix cannot take a name from (every "(" after a
// space) is shown as it stands, without an internal error.
TEST(LogLine, FileAndFunctionNames)
{
    // A file text loses its "$Id: " start and its ",v" tail, then all up to the last backslash,
    // slash or colon. The function name is the word directly before the first "(" that does not
    // follow a space: in "void (*zuPick(int i))(void)" the first "(" is passed over and the second
    // gives zuPick. "(int)" has nothing before its "(", so the name is empty.
    struct Case
    {
        const char *pszFile, *pszFunction, *pszShown;
    } aCases[] = {
        { "$Id: x.c,v 1.2 2005/03/01 21:00:00 bird Exp $", "f", "x.c(1);f()" },
        { "$Id: z.cpp",                     "f",                               "z.cpp(1);f()"          },
        { "d:\\x\\y.c",                     "f",                               "y.c(1);f()"            },
        { "d:/x/y.c",                       "f",                               "y.c(1);f()"            },
        { "d:y.c",                          "f",                               "y.c(1);f()"            },
        { "y.c",                            "int __cdecl QuillockFree(void *pv)", "y.c(1);QuillockFree()" },
        { "y.c",                            "void (*zuPick(int i))(void)",     "y.c(1);zuPick()"       },
        { "y.c",                            "(int)",                           "y.c(1);()"             },
        { NULL,                             NULL,                              "(1);()"                },
        { "y.c",                            "void f (int)",                    "y.c(1);void f (int)()" },
        { "y.c",                            "operator delete (aligned)",       "y.c(1);operator delete (aligned)()" },
        { "y.c",                            "worker (retry)",                  "y.c(1);worker (retry)()" },
    };
    for (const Case &c : aCases)
    {
        LogTail tail;
        // The count belongs to the whole process, so each case compares against the value from
        // before its own call.
        int cTraps = TrapCount();
        zuLog(0, c.pszFile, 1, c.pszFunction, ZULOG_TYPE_PRINTF, "m");
        std::vector<std::string> lines = tail.Lines();
        // Stops before lines[0] is read from an empty vector. The exact count is checked after the
        // text, so an additional line does not hide what the first one said.
        ASSERT_GE(lines.size(), 1u) << c.pszShown;
        EXPECT_EQ(lines[0], std::string("<global>;0;") + c.pszShown + ";7-Printf: m");
        EXPECT_EQ(lines.size(), 1u) << c.pszShown;
        EXPECT_EQ(TrapCount(), cTraps) << c.pszShown;
    }
}

// What becomes of the arguments depends on the type: Printf formats them, Assert takes its text
// literally (the %d stays and no argument is read), LogMsg joins two strings with a line end, and
// InitMod leaves both out.
TEST(LogLine, MessagesAndLineEnds)
{
    const std::string prefix = "Zubase;0;t.c(3);T();";
    // The expected text includes the line end. Up to two line-end characters are taken off the
    // message before "\r\n" is added: "abc\r\n" and "abc" give the same line, while "abc\n\n\n"
    // loses two of its three and keeps one before the added pair.
    struct Case
    {
        int iType;
        const char *pszFormat, *pszArg;
        std::string raw;
    } aCases[] = {
        { ZULOG_TYPE_PRINTF,   "n=%s",        "5",  prefix + "7-Printf: n=5\r\n" },
        { ZULOG_TYPE_ASSERT,   "100% %d sure", NULL, prefix + "8-Assert: 100% %d sure\r\n" },
        { ZULOG_TYPE_LOGMSG,   "Title",       "Msg", prefix + "10-zuLogMsg: Title\r\nMsg\r\n" },
        { ZULOG_TYPE_PRINTF,   "abc\r\n",     NULL, prefix + "7-Printf: abc\r\n" },
        { ZULOG_TYPE_PRINTF,   "abc",         NULL, prefix + "7-Printf: abc\r\n" },
        { ZULOG_TYPE_PRINTF,   "abc\n\n\n",   NULL, prefix + "7-Printf: abc\n\r\n" },
        { ZULOG_TYPE_PRINTF,   "",            NULL, prefix + "7-Printf: \r\n" },
        { ZULOG_TYPE_INITMOD,  "ignored",     NULL, prefix + "1-InitMod: \r\n" },
    };
    for (const Case &c : aCases)
    {
        LogTail tail;
        zuLog(hzuLogMod, "t.c", 3, "T", c.iType, c.pszFormat, c.pszArg);
        // Compares the raw bytes, because text split into lines would no longer show which
        // line-end characters were written.
        EXPECT_EQ(tail.Raw(), c.raw);
    }
}

// A line is cut to its slot (510 characters and the line end); a cut line
// of 1,024 characters or more, or a two-step text of 982 or more, is
// reported afterwards with the slot and the excess over 512.
TEST(LogLine, LongLinesAreCutAndReported)
{
    const std::string prefix = "<global>;0;t.c(1);T();7-Printf: ";
    // The limit counts the prefix too. It is 32 characters long here, so a text of 992 makes a
    // line of 1,024 and is reported, while 991 makes 1,023 and is cut silently.
    const int cchLineReport = 1024 - (int)prefix.size();
    struct Case
    {
        bool fTwoStep;
        int cchText;
        bool fReported;
    } aCases[] = {
        { false, 600, false },
        { false, cchLineReport - 1, false },
        { false, cchLineReport, true },
        { true, 600, false },
        { true, 981, false },
        { true, 982, true },
    };
    for (const Case &c : aCases)
    {
        std::string text(c.cchText, 'a');
        LogTail tail;
        if (c.fTwoStep)
            zuLogFixPrintf2(0, "t.c", 1, "T", ZULOG_TYPE_PRINTF, zuLogFixPrintf1("%s", text.c_str()));
        else
            zuLog(0, "t.c", 1, "T", ZULOG_TYPE_PRINTF, "%s", text.c_str());
        std::vector<std::string> lines = tail.Lines();
        ASSERT_GE(lines.size(), 1u);
        // With the 32 characters of prefix, 478 of the text remain, whichever of the two ways it
        // was logged.
        EXPECT_EQ(lines[0], (prefix + text).substr(0, 510)) << c.cchText;
        ASSERT_EQ(lines.size(), c.fReported ? 2u : 1u) << c.cchText;
        if (c.fReported)
        {
            // The one-step call reports the length of prefix and text, the two-step call that of
            // the text alone. So 992 characters in one step give 32 + 992 - 512 = 512 bytes, and
            // 982 in two steps give 982 - 512 = 470.
            int cchWanted = c.fTwoStep ? c.cchText : (int)prefix.size() + c.cchText;
            std::string expected = std::string("<global>;0;zulog.cpp({N});")
                                 + (c.fTwoStep ? "zuLogFixPrintf2" : "zulogLineEnd")
                                 + "();9-zuLogAssert: overflowed buffer {N} with "
                                 + std::to_string(cchWanted - 512) + " bytes";
            EXPECT_TRUE(LineMatches(expected, lines[1])) << lines[1];
        }
    }
}

// zuLogLong: a message a line cannot hold goes on in lines of the same
// prefix, each ending at a line end of the message (a line too long for one
// is cut where it is full); no line exceeds 510 characters, nothing is
// reported as cut, and the pieces joined give the message.
TEST(LogLine, LongMessagesGoOnInFurtherLines)
{
    auto Repeat = [](const std::string &str, int c)
    {
        std::string strAll;
        for (int i = 0; i < c; i++)
            strAll += str;
        return strAll;
    };
    std::string strLines;                               // 30 lines of 40 characters
    // The line end goes before each line but the first, so the text has none at its end. With a
    // prefix of 32 characters a log line has room for 478: eleven lines take 11 * 40 + 10 * 2 =
    // 460, a twelfth would make 502. The 30 lines therefore go out as 11, 11 and 8, which is the 3
    // pieces expected below.
    for (int i = 0; i < 30; i++)
        strLines += (i ? "\r\n" : "") + std::string(40, (char)('a' + i % 26));
    const std::string strTitle(150, 'T');
    struct Case
    {
        const char *pszName;
        int iType;
        std::string strTitle;                           // the first of LogMsg's two arguments
        std::string strText;
        // A cut at a line end uses that line end up, so joining must put "\r\n" back. A cut inside
        // an overlong line drops nothing, so its pieces are joined with an empty string: 1,200
        // characters go out as 478, 478 and 244.
        const char *pszJoin;                            // between the pieces
        std::string strMessage;                         // the whole message, as one line would hold it
        size_t cPieces;
    } aCases[] = {
        { "fits one line", ZULOG_TYPE_PRINTF, "", "one\r\ntwo\r\n", "\r\n", "one\r\ntwo", 1 },
        { "cut at line ends", ZULOG_TYPE_PRINTF, "", strLines, "\r\n", strLines, 3 },
        { "empty lines at the cuts", ZULOG_TYPE_PRINTF, "", Repeat("abcdefghij\r\n\r\n", 100) + "end", "\r\n",
          Repeat("abcdefghij\r\n\r\n", 100) + "end", 3 },
        { "a line longer than a log line", ZULOG_TYPE_PRINTF, "", std::string(1200, 'x'), "",
          std::string(1200, 'x'), 3 },
        { "the type's own format", ZULOG_TYPE_LOGMSG, strTitle, strLines, "\r\n", strTitle + "\r\n" + strLines, 4 },
    };
    for (const Case &c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        LogTail tail;
        if (c.iType == ZULOG_TYPE_LOGMSG)
            zuLogLong(0, "t.c", 1, "T", c.iType, c.strTitle.c_str(), c.strText.c_str());
        else
            zuLogLong(0, "t.c", 1, "T", c.iType, "%s", c.strText.c_str());
        const std::string prefix = std::string("<global>;0;t.c(1);T();")
                                 + (c.iType == ZULOG_TYPE_LOGMSG ? "10-zuLogMsg: " : "7-Printf: ");
        std::string raw = tail.Raw();
        // The splitting below starts behind the first prefix and takes two characters off the end,
        // so both ends of the raw text have to be right before it runs.
        ASSERT_EQ(raw.compare(0, prefix.size(), prefix), 0) << raw;
        ASSERT_EQ(raw.compare(raw.size() - 2, 2, "\r\n"), 0);
        std::vector<std::string> pieces;
        // Pieces are split at a line end followed by the prefix, because a line end alone may
        // belong to the message. The last piece has no such follower and ends before the final
        // "\r\n"; the step after it puts off beyond raw.size(), which ends the loop.
        for (size_t off = prefix.size(), end; off <= raw.size(); off = end + 2 + prefix.size())
        {
            end = raw.find("\r\n" + prefix, off);
            end = end == std::string::npos ? raw.size() - 2 : end;
            pieces.push_back(raw.substr(off, end - off));
            EXPECT_LE(prefix.size() + pieces.back().size(), 510u);
        }
        EXPECT_EQ(pieces.size(), c.cPieces);
        std::string joined;
        for (size_t i = 0; i < pieces.size(); i++)
            joined += (i ? c.pszJoin : "") + pieces[i];
        EXPECT_EQ(joined, c.strMessage);
    }

    // A filtered event is not formatted at all.
    LogTail tail;
    zuLogLong(hzuLogMod, "t.c", 1, "T", ZULOG_TYPE_START, "%s", strLines.c_str());
    EXPECT_EQ(tail.Raw(), "");
}

// The first step turns "%d%%s" with 50 into "50%s". If the second step used that text as a format
// again, the %s would ask for an argument nobody passed.
TEST(LogLine, TwoStepTextIsNotFormattedAgain)
{
    LogTail tail;
    int iBuffer = zuLogFixPrintf1("%d%%s", 50);
    zuLogFixPrintf2(hzuLogMod, "t.c", 2, "T", ZULOG_TYPE_PRINTF, iBuffer);
    EXPECT_EQ(OneLine(tail), "Zubase;0;t.c(2);T();7-Printf: 50%s");
}

// Each thread numbers its events, so the log can be checked for lost, doubled, mixed or reordered
// lines. Lines of different threads may alternate in any order, but those of one thread must keep
// theirs.
TEST(LogConcurrency, SixteenThreadsLineByLine)
{
    const int cThreads = 16, cEvents = 10000;
    LogTail tail;
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < cEvents; i++)
                zuLog(hzuLogMod, "w.c", 9, "Worker", ZULOG_TYPE_PRINTF, "T%02d N%05d %s", t, i,
                      "the rest of a line of ordinary length");
        });
    for (std::thread &th : threads)
        th.join();

    std::vector<std::string> lines = tail.Lines();
    ASSERT_EQ(lines.size(), (size_t)cThreads * cEvents);
    std::vector<int> aNext(cThreads, 0);
    size_t cBad = 0;
    for (const std::string &line : lines)
    {
        int t = -1, i = -1;
        char achExpected[128] = "";
        // The numbers read serve to find the thread; the full line is then rebuilt with the number
        // due next from it. The range check on t comes before aNext[t] is read.
        if (sscanf(line.c_str(), "Zubase;0;w.c(9);Worker();7-Printf: T%2d N%5d", &t, &i) == 2 && t >= 0 && t < cThreads)
            snprintf(achExpected, sizeof(achExpected), "Zubase;0;w.c(9);Worker();7-Printf: T%02d N%05d %s",
                     t, aNext[t], "the rest of a line of ordinary length");
        if (line != achExpected)
        {
            // A bad line does not advance aNext, so after one lost event the later lines of that
            // thread count as bad too. Printing just the first five keeps such a failure readable.
            if (cBad++ < 5)
                ADD_FAILURE() << "line: " << line;
            continue;
        }
        aNext[t]++;
    }
    EXPECT_EQ(cBad, 0u);
    for (int t = 0; t < cThreads; t++)
        EXPECT_EQ(aNext[t], cEvents) << "thread " << t;
}

// All 126 slots held: the next event waits until one is given back, and
// the two-step call that gives it back needs no slot of its own.
TEST(LogConcurrency, EventWaitsForAFreeSlot)
{
    LogTail tail;
    std::vector<int> aSlots;
    // The first step fills a slot and returns its index; the slot stays taken until the second
    // step is called with that index.
    for (int i = 0; i < 126; i++)
        aSlots.push_back(zuLogFixPrintf1("held %d", i));
    // The set shows that no index was given out twice, and its smallest and largest elements that
    // they all lie in 0 to 125.
    std::set<int> distinct(aSlots.begin(), aSlots.end());
    EXPECT_EQ(distinct.size(), 126u);
    EXPECT_GE(*distinct.begin(), 0);
    EXPECT_LT(*distinct.rbegin(), 126);

    std::atomic<bool> fLogged{ false };
    std::thread waiter([&] {
        zuLog(0, "t.c", 1, "T", ZULOG_TYPE_PRINTF, "waiter");
        fLogged = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fLogged);

    // Writes "held 0" and frees its slot, the one the waiter needs.
    zuLogFixPrintf2(0, "t.c", 1, "T", ZULOG_TYPE_PRINTF, aSlots[0]);
    for (int i = 0; i < 600 && !fLogged; i++)       // bounded: at most a minute
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Does not stop the test on failure: leaving here would destroy a thread not yet joined, which
    // ends the whole process. The loop below frees the other slots, so the waiter can finish and
    // be joined.
    EXPECT_TRUE(fLogged);
    for (size_t i = 1; i < aSlots.size(); i++)
        zuLogFixPrintf2(0, "t.c", 1, "T", ZULOG_TYPE_PRINTF, aSlots[i]);
    waiter.join();

    std::vector<std::string> lines = tail.Lines();
    // 126 held texts and the waiter's line. "held 0" comes first because its line is written
    // before its slot is free, and the waiter second because the other slots are given back after
    // the wait for it.
    ASSERT_EQ(lines.size(), 127u);
    EXPECT_EQ(lines[0], "<global>;0;t.c(1);T();7-Printf: held 0");
    EXPECT_EQ(lines[1], "<global>;0;t.c(1);T();7-Printf: waiter");
}

// ---- Start-up, in processes of their own ---------------------------------------

TEST(LogStartUp, SecondProcessTakesTheNextName)
{
    std::string dir = NewTestDir("two");
    std::string path = dir + "/two.log";
    // Both helpers get the same file name. The first is still alive when the second starts, so the
    // second has to move on to the name with "-1" behind it.
    HelperSetup setup{ "driven", { "ZULOG_LOGFILENAME=" + path } };
    Helper first(setup);
    ASSERT_EQ(first.Command("init"), "rc=0");
    EXPECT_EQ(first.Command("log first line"), "ok");
    Helper second(setup);
    ASSERT_EQ(second.Command("init"), "rc=0");
    EXPECT_EQ(second.Command("log second process"), "ok");
    // Logged once both files are open, to show that the first process goes on writing to its own
    // file.
    EXPECT_EQ(first.Command("log after the second opened"), "ok");
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);

    std::string one = ReadFile(path), two = ReadFile(path + "-1");
    EXPECT_TRUE(LineMatches("<global>;0;zulog.cpp({N});zuLogInit();0-LogInit: \r\n"
                            "<global>;0;helper.c(1);Helper();7-Printf: first line\r\n"
                            "<global>;0;helper.c(1);Helper();7-Printf: after the second opened\r\n", one)) << one;
    EXPECT_TRUE(LineMatches("<global>;0;zulog.cpp({N});zuLogInit();0-LogInit: \r\n"
                            "<global>;0;helper.c(1);Helper();7-Printf: second process\r\n", two)) << two;
}

// Each case runs a helper in a fresh folder, so the files found there afterwards are exactly those
// this environment made it create.
TEST(LogStartUp, EnvironmentChoosesTheOutput)
{
    const std::string logInit = "<global>;0;zulog.cpp({N});zuLogInit();0-LogInit: \r\n";
    const std::string line = "<global>;0;helper.c(1);Helper();7-Printf: x\r\n";
    struct Case
    {
        const char *pszName;
        // A name that is too long falls back to the default one, while a name in a folder that
        // does not exist makes the first init fail. In a name %p becomes the process id and %% a
        // single percent sign; an unknown pair such as %q stays as it is.
        std::vector<std::string> env;       // "%d" stands for the case's directory
        const char *pszExpectRc;
        const char *pszFile;                // relative to the directory ("{pid}": the helper's), NULL: none
    } aCases[] = {
        { "default name",         {},                                                   "rc=0",  "Zubase.log" },
        { "system log, empty",    { "ZULOG_LOGTOSYSTEM=", "ZULOG_LOGFILENAME=%d/s.log" }, "rc=0",  NULL },
        { "empty name",           { "ZULOG_LOGFILENAME=" },                             "rc=0",  "-1" },
        { "name too long",        { "ZULOG_LOGFILENAME=%d/" + std::string(258, 'n') },  "rc=0",  "Zubase.log" },
        { "no name can be had",   { "ZULOG_LOGFILENAME=%d/missing/x.log" },             "rc=-1", NULL },
        { "process id",           { "ZULOG_LOGFILENAME=%d/run-%p.log" },                "rc=0",  "run-{pid}.log" },
        { "a percent sign",       { "ZULOG_LOGFILENAME=%d/100%%-%q.log" },              "rc=0",  "100%-%q.log" },
    };
    for (const Case &c : aCases)
    {
        std::string dir = NewTestDir("env");
        HelperSetup setup{ "driven", {}, dir };
        // Takes a copy, since the folder is put into it. Only the first "%d" is replaced; %p, %%
        // and %q must reach the helper untouched.
        for (std::string s : c.env)
        {
            size_t pos = s.find("%d");
            if (pos != std::string::npos)
                s.replace(pos, 2, dir);
            setup.env.push_back(s);
        }
        Helper helper(setup);
        std::string file = c.pszFile ? c.pszFile : "";
        // The process id is known only once the helper has been started, so the expected name is
        // completed here.
        if (file.find("{pid}") != std::string::npos)
            file.replace(file.find("{pid}"), 5, std::to_string(helper.Pid()));
        EXPECT_EQ(helper.Command("init"), c.pszExpectRc) << c.pszName;
        // A second init returns 0 in each case, even where the first one returned -1.
        EXPECT_EQ(helper.Command("init"), "rc=0") << c.pszName;
        EXPECT_EQ(helper.Command("log x"), "ok");
        if (c.pszFile)
        {
            // Has to be asked before Wait, while the helper still runs and holds the descriptor.
            EXPECT_EQ(helper.Command("fdflags " + dir + "/" + file), "cloexec=1 append=1 wronly=1") << c.pszName;
        }
        EXPECT_EQ(helper.Wait(), 0);

        std::vector<std::string> files;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            files.push_back(entry.path().filename().string());
        if (!c.pszFile)
        {
            EXPECT_TRUE(files.empty()) << c.pszName << ": " << (files.empty() ? "" : files[0]);
            continue;
        }
        // Compares the whole folder, so a second file beside the expected one fails as well.
        ASSERT_EQ(files, std::vector<std::string>{ file }) << c.pszName;
        std::string content = ReadFile(dir + "/" + file);
        EXPECT_TRUE(LineMatches(logInit + line, content)) << c.pszName << ": " << content;
        struct stat st;
        ASSERT_EQ(stat((dir + "/" + file).c_str(), &st), 0);
        // The mask can be read only by setting a new one, so it is set to 0 and put back at once.
        // It belongs to the whole process.
        mode_t mask = umask(0);
        umask(mask);
        // The file asks for 0644 and the mask takes bits away: 022 leaves 0644, 077 leaves 0600.
        EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask) << c.pszName;
    }
}
