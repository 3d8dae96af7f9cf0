// String and memory primitives: results, the three-stretch memory walk
// against a plain byte pass, and the pointer checks that stop the work.
#include <gtest/gtest.h>
#include <functional>
#include <string.h>
#include <string>
#include <vector>
#include "zuString/zustring.h"
#include "zuassertcapture.h"

TEST(StrPrimitives, LengthsAndEnds)
{
    const char szEmpty[] = "";
    const char szPath[] = "d:\\x\\y.c";
    EXPECT_EQ(zuStrSize(szEmpty), 0u);
    EXPECT_EQ(zuStrSize(szPath), 8u);
    EXPECT_EQ(zuStrEnd(szEmpty), szEmpty);
    EXPECT_EQ(zuStrZEnd(szEmpty), szEmpty + 1);
    EXPECT_EQ(zuStrEnd(szPath), szPath + 8);
    EXPECT_EQ(zuStrZEnd(szPath), szPath + 9);
}

TEST(StrPrimitives, CopiesAndAppends)
{
    char ach[16];
    memset(ach, '#', sizeof(ach));
    EXPECT_EQ(zuStrCpy(ach, "abc"), ach);
    EXPECT_EQ(memcmp(ach, "abc\0#", 5), 0);
    EXPECT_EQ(zuStrPCpy(ach, "xy"), ach + 2);
    EXPECT_EQ(memcmp(ach, "xy\0\0#", 5), 0);

    // zuStrNCpy: no NUL at the limit, the NUL when the source is shorter,
    // nothing for a limit of 0, never padding.
    memset(ach, '#', sizeof(ach));
    EXPECT_EQ(zuStrNCpy(ach, "abcde", 3), ach);
    EXPECT_EQ(memcmp(ach, "abc#", 4), 0);
    memset(ach, '#', sizeof(ach));
    zuStrNCpy(ach, "ab", 3);
    EXPECT_EQ(memcmp(ach, "ab\0#", 4), 0);
    memset(ach, '#', sizeof(ach));
    zuStrNCpy(ach, "ab", 8);
    EXPECT_EQ(memcmp(ach, "ab\0#", 4), 0);
    zuStrNCpy(ach, "zz", 0);
    EXPECT_EQ(ach[0], 'a');

    memset(ach, '#', sizeof(ach));
    strcpy(ach, "ab");
    EXPECT_EQ(zuStrCat(ach, "cd"), ach);
    EXPECT_EQ(memcmp(ach, "abcd\0#", 6), 0);
    EXPECT_EQ(zuStrNCat(ach, "efgh", 2), ach);
    EXPECT_EQ(memcmp(ach, "abcdef\0#", 8), 0);
    zuStrNCat(ach, "xyz", 0);                   // only a NUL: unchanged
    EXPECT_EQ(memcmp(ach, "abcdef\0#", 8), 0);
    zuStrNCat(ach, "g", 5);                     // shorter than the limit
    EXPECT_EQ(memcmp(ach, "abcdefg\0#", 9), 0);
}

TEST(StrPrimitives, Searches)
{
    const char szPath[] = "d:\\x\\y.c";
    EXPECT_EQ(zuStrChr(szPath, '\\'), szPath + 2);
    EXPECT_EQ(zuStrRChr(szPath, '\\'), szPath + 4);
    EXPECT_EQ(zuStrChr(szPath, 'q'), nullptr);
    EXPECT_EQ(zuStrRChr(szPath, 'q'), nullptr);
    EXPECT_EQ(zuStrChr(szPath, 0), nullptr);    // the NUL is never found
    EXPECT_EQ(zuStrRChr(szPath, 0), nullptr);
    const char szHigh[] = "a\xE9z";
    EXPECT_EQ(zuStrChr(szHigh, 0xE9), szHigh + 1);

    const char szText[] = "abcabd";
    EXPECT_EQ(zuStrStr(szText, ""), nullptr);
    EXPECT_EQ(zuStrStr(szText, "abd"), szText + 3);  // at the very end
    EXPECT_EQ(zuStrStr(szText, "ab"), szText);
    EXPECT_EQ(zuStrStr(szText, "abdx"), nullptr);    // runs past the end
    EXPECT_EQ(zuStrStr("", "a"), nullptr);
}

TEST(StrPrimitives, Comparisons)
{
    struct Case { const char *psz1, *psz2; ZUSIZE cchMax; int iCmp, iNCmp, iNICmp; };
    const Case aCases[] = {
        { "abc", "abc", 3, 0, 0, 0 },
        { "a", "ab", 2, -'b', -'b', -'b' },
        { "ab", "a", 2, 'b', 'b', 'b' },
        { "\x80", "a", 1, 0x80 - 'a', 0x80 - 'a', 0x80 - 'a' },  // above 127 is larger
        { "VOID", "void", 4, 'V' - 'v', 'V' - 'v', 0 },
        { "[", "{", 1, '[' - '{', '[' - '{', '[' - '{' },         // not letters: not folded
        { "abX", "abY", 2, 'X' - 'Y', 0, 0 },                     // the limit stops early
        { "x", "y", 0, 'x' - 'y', 0, 0 },
        { "Zeta", "zetb", 4, 'Z' - 'z', 'Z' - 'z', 'a' - 'b' },
    };
    for (const Case &c : aCases)
    {
        SCOPED_TRACE(std::string(c.psz1) + " / " + c.psz2);
        EXPECT_EQ(zuStrCmp(c.psz1, c.psz2), c.iCmp);
        EXPECT_EQ(zuStrNCmp(c.psz1, c.psz2, c.cchMax), c.iNCmp);
        EXPECT_EQ(zuStrNICmp(c.psz1, c.psz2, c.cchMax), c.iNICmp);
    }
}

// Every alignment of both ranges and every length around the word stretch:
// the result is that of a byte-by-byte pass and no byte outside the range
// is touched.
TEST(MemPrimitives, SameAsBytePassForAnyAlignment)
{
    const size_t cbBuf = 64;
    for (size_t off1 = 0; off1 < 8; off1++)
        for (size_t off2 = 0; off2 < 8; off2++)
            for (ZUSIZE cb = 0; cb <= 40; cb++)
            {
                SCOPED_TRACE(testing::Message() << off1 << "/" << off2 << "/" << cb);
                unsigned char abSrc[cbBuf], abDst[cbBuf], abWant[cbBuf];
                for (size_t i = 0; i < cbBuf; i++)
                    abSrc[i] = (unsigned char)(i * 7 + 1), abDst[i] = 0xEE;

                memcpy(abWant, abDst, cbBuf);
                memcpy(abWant + off1, abSrc + off2, cb);
                EXPECT_EQ(zuMemCpy(abDst + off1, abSrc + off2, cb), abDst + off1);
                EXPECT_EQ(memcmp(abDst, abWant, cbBuf), 0);
                EXPECT_EQ(zuMemCmp(abDst + off1, abSrc + off2, cb), 0);

                memset(abWant + off1, 0xA5, cb);
                EXPECT_EQ(zuMemSet(abDst + off1, 0x1A5, cb), abDst + off1);  // only the low byte
                EXPECT_EQ(memcmp(abDst, abWant, cbBuf), 0);

                memset(abWant + off1, 0, cb);
                EXPECT_EQ(zuMemZero(abDst + off1, cb), abDst + off1);
                EXPECT_EQ(memcmp(abDst, abWant, cbBuf), 0);
            }
}

// Any differing byte, in any stretch, makes the result non-zero; where all
// bytes are single-byte units (fewer than four) the result is the byte
// difference, so its sign orders the ranges.
TEST(MemPrimitives, CompareFindsEveryDifference)
{
    for (size_t off1 = 0; off1 < 4; off1++)
        for (ZUSIZE cb = 1; cb <= 13; cb++)
            for (ZUSIZE iDiff = 0; iDiff < cb; iDiff++)
            {
                SCOPED_TRACE(testing::Message() << off1 << "/" << cb << "/" << iDiff);
                unsigned char ab1[32] = {}, ab2[32] = {};
                ab1[off1 + iDiff] = 0x90;
                ab2[5 + iDiff] = 0x10;
                int iResult = zuMemCmp(ab1 + off1, ab2 + 5, cb);
                EXPECT_NE(iResult, 0);
                if (cb < 4)
                {
                    EXPECT_EQ(iResult, 0x90 - 0x10);
                }
            }
}

// A pointer that fails its check is reported with the check's own text and
// the function returns at once: nothing is read or written through it (the
// bad pointers would fault), and the other buffer stays as it was.
TEST(MemPrimitives, FailedChecksReturnAtOnce)
{
    char *const pBad = (char *)(uintptr_t)0x100;
    char *const pWrap = (char *)(UINTPTR_MAX - 0x10);
    char ach[8];
    struct Case
    {
        const char *pszCheck;
        std::function<bool()> fnCall;           // true when the result is the one of a stopped call
    };
    const Case aCases[] = {
        { "ZUVALIDPSZ(pszZ)", [&] { return zuStrSize(pBad) == 0; } },
        { "ZUVALIDPSZ(psz)", [&] { return zuStrEnd(pBad) == nullptr; } },
        { "ZUVALIDPSZ(psz)", [&] { return zuStrZEnd(pBad) == nullptr; } },
        { "ZUVALIDPTR(psz1)", [&] { return zuStrCpy(pBad, "ab") == pBad; } },
        { "ZUVALIDPSZ(psz2)", [&] { return zuStrCpy(ach, pBad) == ach; } },
        { "ZUVALIDPSZ(psz2)", [&] { return zuStrPCpy(ach, pBad) == ach; } },
        { "ZUVALIDPTR(psz1)", [&] { return zuStrNCpy(pBad, "ab", 2) == pBad; } },
        { "ZUVALIDPSZ(psz1)", [&] { return zuStrCat(pBad, "ab") == pBad; } },
        { "ZUVALIDPSZ(psz2)", [&] { return zuStrNCat(ach, pBad, 2) == ach; } },
        { "ZUVALIDPSZ(psz)", [&] { return zuStrChr(pBad, 'a') == nullptr; } },
        { "ZUVALIDPSZ(psz)", [&] { return zuStrRChr(pBad, 'a') == nullptr; } },
        { "ZUVALIDPSZ(pszSubStr)", [&] { return zuStrStr(ach, pBad) == nullptr; } },
        { "ZUVALIDPSZ(psz1)", [&] { return zuStrCmp(pBad, "a") == 0; } },
        { "ZUVALIDPSZ(psz2)", [&] { return zuStrNCmp("a", pBad, 1) == 0; } },
        { "ZUVALIDPSZ(psz2)", [&] { return zuStrNICmp("a", pBad, 1) == 0; } },
        { "ZUVALIDPTRRANGE(pv2, cb)", [&] { return zuMemCpy(ach, pBad, 4) == ach; } },
        { "ZUVALIDPTRRANGE(pv1, cb)", [&] { return zuMemCpy(pWrap, ach, 0x20) == pWrap; } },
        { "ZUVALIDPTRRANGE(pv2, cb)", [&] { return zuMemCmp(ach, pBad, 4) == 0; } },
        { "ZUVALIDPTRRANGE(pv1, cb)", [&] { return zuMemSet(pBad, 'x', 4) == pBad; } },
        { "ZUVALIDPTRRANGE(pv, cb)", [&] { return zuMemZero(pWrap, 0x20) == pWrap; } },
    };
    for (const Case &c : aCases)
    {
        SCOPED_TRACE(c.pszCheck);
        strcpy(ach, "keep");
        AssertCapture capture;
        EXPECT_TRUE(c.fnCall());
        EXPECT_NE(capture.Report().find(c.pszCheck), std::string::npos);
        EXPECT_STREQ(ach, "keep");
    }
}

// Both checks of a two-pointer function are made, in order, before it gives
// up.
TEST(MemPrimitives, BothChecksReported)
{
    AssertCapture capture;
    EXPECT_EQ(zuStrCpy((char *)0x10, (char *)0x20), (char *)0x10);
    std::string strReport = capture.Report();
    size_t offFirst = strReport.find("ZUVALIDPTR(psz1)");
    size_t offSecond = strReport.find("ZUVALIDPSZ(psz2)");
    ASSERT_NE(offFirst, std::string::npos);
    ASSERT_NE(offSecond, std::string::npos);
    EXPECT_LT(offFirst, offSecond);
}
