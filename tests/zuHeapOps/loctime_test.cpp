// The text form of call-site records: the head, the file whole or short,
// the line, the function cut to the buffer, and never more than the buffer.
#include "opstest.h"
#include <string.h>

namespace
{

// Uses one fixed time, so that the rendered text is the same in every run. Its single-digit parts
// show the padding.
LOCTIME MakeRecord(const char *pszFile, ZUSIZE iLine, const char *pszFunction)
{
    LOCTIME LocTime = {};
    LocTime.pszFile = pszFile;
    LocTime.iLine = iLine;
    LocTime.pszFunction = pszFunction;
    LocTime.Time.Year = 2024;
    LocTime.Time.Month = 3;
    LocTime.Time.Day = 7;
    LocTime.Time.Hour = 9;
    LocTime.Time.Min = 5;
    LocTime.Time.Sec = 2;
    LocTime.Time.Micro = 450000;
    return LocTime;
}

std::string Render(const LOCTIME &LocTime, const char *pszDesc, ZUSIZE cch = QUILLOCK_CCH_LOCTIME)
{
    // The buffer gets 16 extra characters filled with '#'. A write just past the allowed cch
    // replaces the first of them and is caught below.
    std::vector<char> ach(cch + 16, '#');
    ZUSIZE cchText = MakeLocTimeStr(&LocTime, pszDesc, ach.data(), cch);
    // The returned length must leave out the terminating zero.
    EXPECT_EQ(cchText, strlen(ach.data()));
    EXPECT_EQ(ach[cch], '#') << "written past the buffer";
    return ach.data();
}

// The head that the record's fixed time gives with the description "Alloc": 39 characters, so
// sizeof is 40 with the terminating zero.
const char szHead[] = "Alloc Time 2024-03-07-09:05:02.0450000 ";

} // namespace

TEST(LocTimeText, RendersTheRecordWhole)
{
    struct { const char *pszFile; ZUSIZE iLine; const char *pszFunction; const char *pszDesc; const char *pszText; }
    // The cases cover the absent parts too. A null file prints as N/A, a null function drops out
    // with its semicolon, and a null description leaves the text to start with "Time". The largest
    // 32-bit line number must not turn negative.
    aCases[] = {
        { "main.c", 120, "main", "Alloc", "Alloc Time 2024-03-07-09:05:02.0450000 main.c;120;main" },
        { nullptr, 7, "main", "Free", "Free Time 2024-03-07-09:05:02.0450000 N/A;7;main" },
        { "main.c", 0, nullptr, "ReAlloc", "ReAlloc Time 2024-03-07-09:05:02.0450000 main.c;0" },
        { "d:\\src\\x.c", 0xFFFFFFFFu, "f", nullptr, "Time 2024-03-07-09:05:02.0450000 d:\\src\\x.c;4294967295;f" },
    };
    for (const auto &Case : aCases)
        EXPECT_EQ(Render(MakeRecord(Case.pszFile, Case.iLine, Case.pszFunction), Case.pszDesc), Case.pszText);
}

TEST(LocTimeText, PadsEveryField)
{
    LOCTIME LocTime = MakeRecord("a.c", 1, "f");
    // Clears the hour, minute and second as well, which must still print as two digits each. The
    // fraction has seven digits, so 5 becomes 0000005.
    LocTime.Time = ZUTIME{};
    LocTime.Time.Year = 987;
    LocTime.Time.Month = 1;
    LocTime.Time.Day = 2;
    LocTime.Time.Micro = 5;
    EXPECT_EQ(Render(LocTime, "Alloc"), "Alloc Time 0987-01-02-00:00:00.0000005 a.c;1;f");
}

TEST(LocTimeText, ShortensTheFileThatDoesNotFit)
{
    // Room for the head and 9 more characters: the short name and the line
    // fit, the function does not.
    const ZUSIZE cch = sizeof(szHead) - 1 + 10;
    // All four spellings must shorten to x.c: the keyword form, a backslash path, a slash path and
    // a bare drive prefix. "x.c;12" takes 6 of the 9 characters, and the function is left out
    // altogether instead of being cut to the 3 that remain.
    const char *apszFiles[] = {
        "$Id: x.c,v 1.4 2003/01/02 12:00:00 someone Exp $", "d:\\src\\x.c", "d:/src/x.c", "d:x.c",
    };
    for (const char *pszFile : apszFiles)
        EXPECT_EQ(Render(MakeRecord(pszFile, 12, "function"), "Alloc", cch), std::string(szHead) + "x.c;12")
            << pszFile;
}

TEST(LocTimeText, NeverPassesTheBuffer)
{
    std::string strPath = "/very/long/path/to/some/deeply/nested/source/directory/of/the/project/";
    std::string strFile = strPath + "module.cpp";
    std::string strFunction(300, 'f');
    LOCTIME LocTime = MakeRecord(strFile.c_str(), 4711, strFunction.c_str());

    // The allocation list's 80-byte line: short name, line, as much of the
    // function as fits.
    std::string str80 = Render(LocTime, "Alloc", 80);
    // The 80 characters include the terminating zero, so 79 are visible. The head takes 39 and
    // "module.cpp;4711;" 16, which leaves 24 for the function.
    EXPECT_EQ(str80, std::string(szHead) + "module.cpp;4711;" + std::string(79 - (sizeof(szHead) - 1) - 16, 'f'));

    // The whole text would need 425 characters, so each of these sizes forces it to be shortened.
    // The smallest, 1, has room for the terminating zero alone.
    for (ZUSIZE cch = 1; cch < 400; cch++)
        EXPECT_LE(Render(LocTime, "Alloc", cch).size(), cch - 1) << cch;
}

TEST(LocTimeText, CopyFilenameAndToDec)
{
    char sz[32];
    // The name ends at the comma, and the returned length counts its 15 characters.
    EXPECT_EQ(CopyFilename(sz, sizeof(sz), "$Id: quillockops.cpp,v 1.1 riravider Exp $"), 15);
    EXPECT_STREQ(sz, "quillockops.cpp");
    // Four bytes hold three characters and the terminating zero, so main.c is cut to "mai".
    EXPECT_EQ(CopyFilename(sz, 4, "d:/src/main.c"), 3);
    EXPECT_STREQ(sz, "mai");
    EXPECT_EQ(CopyFilename(sz, sizeof(sz), "plain.c"), 7);
    EXPECT_STREQ(sz, "plain.c");

    // uMin sets the least width through its digits: 10 gives two, 1000 four and 1000000 seven.
    // Larger values are not cut, so 123 stays whole with uMin 10, and uMin 0 adds no padding.
    struct { ZUSIZE uValue, uMin; const char *psz; } aCases[] = {
        { 5, 10, "05" }, { 123, 10, "123" }, { 0, 0, "0" }, { 7, 1000, "0007" },
        { 450000, 1000000, "0450000" }, { 4294967295u, 0, "4294967295" },
    };
    for (const auto &Case : aCases)
    {
        EXPECT_EQ(ToDec(Case.uValue, sz, Case.uMin), strlen(Case.psz));
        EXPECT_STREQ(sz, Case.psz);
    }
}
