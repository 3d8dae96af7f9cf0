// The formatting engine: directives, the pieces handed to the output
// callback, the size-bounded front end, the clamp of the number field, the
// checks of the front ends, and agreement with the C library's snprintf
// where both define the same output.
#include <gtest/gtest.h>
#include <limits.h>
#include <random>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include "zuString/zustring.h"
#include "zuassertcapture.h"

namespace
{

// Formats with zuStrVFormat; the returned count must be the stored length.
std::string Fmt(const char *pszFormat, ...)
{
    char ach[512];
    memset(ach, '#', sizeof(ach));
    va_list args;
    va_start(args, pszFormat);
    ZUSIZE cch = zuStrVFormat(ach, pszFormat, args);
    va_end(args);
    EXPECT_EQ(cch, strlen(ach)) << pszFormat;
    return std::string(ach);
}

struct Row
{
    const char *pszCall;
    std::string strGot;
    std::string strWant;
};
#define ROW(want, ...) Row{ #__VA_ARGS__, Fmt(__VA_ARGS__), want }

void CheckRows(const std::vector<Row> &aRows)
{
    for (const Row &row : aRows)
        EXPECT_EQ(row.strGot, row.strWant) << row.pszCall;
}

} // namespace

TEST(StrFormat, Directives)
{
    const uint64_t u2p32 = 1ull << 32;
    CheckRows({
        ROW("", ""),
        ROW("%", "%%"),
        ROW("a%b", "a%%b"),
        ROW("0x00001a2b", "%p", (void *)0x1A2B),
        ROW("0x1a2b    ", "%-p", (void *)0x1A2B),
        ROW("0x0000001a2b", "%12p", (void *)0x1A2B),
        ROW("0x00001a2b", "%lp", (void *)0x1A2B),           // l and h are ignored
        ROW("0x00001a2b", "%hp", (void *)0x1A2B),
        ROW("0x123456789", "%Lp", (uint64_t)0x123456789ull),
        ROW("0x00000001", "%Lp", (uint64_t)1),
        ROW("-42", "%d", -42),
        ROW("  -42", "%5d", -42),
        ROW("-42  ", "%-5d", -42),
        ROW("-0042", "%05d", -42),
        ROW("-42  ", "%-05d", -42),                         // - wins over 0
        ROW("+42", "%+d", 42),
        ROW(" 42", "% d", 42),
        ROW("+42", "%+ d", 42),                             // + wins over space
        ROW("42", "%+u", 42),
        ROW("2a", "% x", 42),
        ROW("-2147483648", "%d", INT_MIN),
        ROW("-2147483648", "%i", INT_MIN),
        ROW("4294967295", "%u", -1),
        ROW("4294967295", "%lu", -1),
        ROW("ffffffff", "%x", -1),
        ROW("FFFFFFFF", "%X", -1),
        ROW("37777777777", "%o", -1),
        ROW("000", "%.3d", 0),
        ROW("0", "%.0d", 0),
        ROW("0", "%.d", 0),
        ROW("-00042", "%.5d", -42),
        ROW("      00042", "%8.5d", 42),                    // precision zeros not in the width
        ROW("00042      ", "%-8.5d", 42),
        ROW("00000042", "%08.5d", 42),                      // fill zeros count toward it
        ROW("0000000042", "%08.10d", 42),
        ROW("0xff", "%#x", 255),
        ROW("0XFF", "%#X", 255),
        ROW("010", "%#o", 8),
        ROW("8", "%#d", 8),
        ROW("0x0", "%#x", 0),
        ROW("00", "%#o", 0),
        ROW("0x0ff", "%#05x", 255),
        ROW(" 0xff", "%#5x", 255),
        ROW("7     ", "%*d", -6, 7),
        ROW("     7", "%*d", 6, 7),
        ROW("007", "%.*d", 3, 7),
        ROW("7", "%.*d", -3, 7),                            // negative precision is 0
        ROW("100000000", "%Lx", u2p32),
        ROW("100000000", "%llx", u2p32),
        ROW("-1", "%Ld", (int64_t)-1),
        ROW("4294967296", "%lld", u2p32),
        ROW("-9223372036854775808", "%lld", INT64_MIN),
        ROW("18446744073709551615", "%Lu", UINT64_MAX),
        ROW("ffffffff", "%hx", 0xFFFF),                     // h sign-extends for every conversion
        ROW("4294967295", "%hu", 0xFFFF),
        ROW("-1", "%hd", 0xFFFF),
        ROW("4660", "%hd", 0xAB1234),
        ROW("<NULL>", "%s", (char *)nullptr),
        ROW("<NULL>", "%s", (char *)0xFFFF),
        ROW("<NU", "%.3s", (char *)nullptr),
        ROW("  <NULL>", "%8s", (char *)nullptr),
        ROW("", "%.*s", -1, "abc"),
        ROW("ab", "%.*s", 2, "abc"),
        ROW("   ab", "%5s", "ab"),
        ROW("ab   ", "%-5s", "ab"),
        ROW("   ab", "%05s", "ab"),                         // fill is always spaces
        ROW("abc", "%2s", "abc"),
        ROW("  A", "%3c", 'A'),
        ROW("A  ", "%-3c", 'A'),
        ROW("  A", "%03c", 'A'),
        ROW("A", "%.0c", 'A'),
        ROW("B", "%c", 0x1242),                             // the low byte
        ROW("ab", "ab%"),                                   // ends inside a directive
        ROW("ab", "ab%5"),
        ROW("ab", "ab%-#"),
        ROW("ab", "ab%l"),
        ROW("ab", "ab%ll"),
        ROW("ab", "ab%.*", 3),
        ROW("x5", "x%e%d", 5),                              // unknown conversion: dropped
        ROW("5", "%hq%d", 5),
        ROW("7", "%*q%d", 3, 7),                            // its * still takes an argument
        ROW("yz", "y%-%z"),                                 // no escape after flags
        ROW("1 2", "%d%5%%c%d", 1, ' ', 2),
    });
#if UINTPTR_MAX > 0xFFFFFFFFu
    EXPECT_EQ(Fmt("%p", (void *)0x7FFF12345678ull), "0x7fff12345678");
#else
    EXPECT_EQ(Fmt("%p", (void *)0xBFFF1234u), "0xbfff1234");
#endif
}

// A format that ends inside a directive stops there: nothing past its NUL is
// read (the page after it is inaccessible).
TEST(StrFormat, NothingReadPastTheEnd)
{
    long cbPage = sysconf(_SC_PAGESIZE);
    char *pbPages = (char *)mmap(nullptr, 2 * cbPage, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pbPages, MAP_FAILED);
    ASSERT_EQ(mprotect(pbPages + cbPage, cbPage, PROT_NONE), 0);
    for (const char *psz : { "ab%", "ab%5", "ab%.", "ab%l", "ab%-0", "ab%%", "ab%h" })
    {
        size_t cb = strlen(psz) + 1;
        char *pszFormat = pbPages + cbPage - cb;
        memcpy(pszFormat, psz, cb);
        EXPECT_EQ(Fmt(pszFormat, 1), strcmp(psz, "ab%%") ? "ab" : "ab%") << psz;
    }
    munmap(pbPages, 2 * cbPage);
}

namespace
{

struct Recorder
{
    std::vector<std::string> aPieces;
    int cEndCalls = 0;
    bool fPieceAfterEnd = false;
};

ZUSIZE RecordOutput(void *pvArg, const char *pach, ZUSIZE cch)
{
    Recorder *pRec = (Recorder *)pvArg;
    if (!pach)
    {
        EXPECT_EQ(cch, 0u);
        pRec->cEndCalls++;
        return 7;                               // not counted
    }
    if (pRec->cEndCalls)
        pRec->fPieceAfterEnd = true;
    pRec->aPieces.emplace_back(pach, cch);
    return 1;                                   // one per call: the count is the number of calls
}

ZUSIZE Record(Recorder *pRec, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    ZUSIZE cch = zuStrDoFormat(RecordOutput, pRec, pszFormat, args);
    va_end(args);
    return cch;
}

} // namespace

// Literal characters and fill spaces one per call, a number's field and a
// string's text in one call each, then one end call; the count is the sum
// of the callback's results.
TEST(StrFormat, CallbackPieces)
{
    Recorder rec;
    ZUSIZE cch = Record(&rec, "a%%%5d|%-4s%3c%.2s%#x", 42, "xy", 'Q', "uvw", 255);
    const std::vector<std::string> aWant = {
        "a", "%", "   42", "|", "xy", " ", " ", " ", " ", "Q", "uv", "0xff" };
    EXPECT_EQ(rec.aPieces, aWant);
    EXPECT_EQ(rec.cEndCalls, 1);
    EXPECT_FALSE(rec.fPieceAfterEnd);
    EXPECT_EQ(cch, aWant.size());

    Recorder recEmpty;
    EXPECT_EQ(Record(&recEmpty, ""), 0u);
    EXPECT_TRUE(recEmpty.aPieces.empty());
    EXPECT_EQ(recEmpty.cEndCalls, 1);

    char ach[4] = "###";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"   /* the empty format is the case */
    EXPECT_EQ(zuStrFormat(ach, ""), 0u);
#pragma GCC diagnostic pop
    EXPECT_EQ(ach[0], '\0');
    EXPECT_EQ(ach[1], '#');
}

// The bounded front end stores at most cbBuffer - 1 characters and a NUL,
// nothing for a size of 0, and returns what it stored.
TEST(StrFormat, Bounded)
{
    struct Case
    {
        ZUSIZE cbBuffer;
        const char *pszWant;
        ZUSIZE (*pfnCall)(char *pszBuffer, ZUSIZE cbBuffer);
    };
    const Case aCases[] = {
        { 6, "abcde", [](char *psz, ZUSIZE cb) { return zuStrNFormat(psz, cb, "%s", "abcdefgh"); } },
        { 9, "abcdefgh", [](char *psz, ZUSIZE cb) { return zuStrNFormat(psz, cb, "%s", "abcdefgh"); } },
        { 20, "abcdefgh", [](char *psz, ZUSIZE cb) { return zuStrNFormat(psz, cb, "%s", "abcdefgh"); } },
        { 1, "", [](char *psz, ZUSIZE cb) { return zuStrNFormat(psz, cb, "%s", "abcdefgh"); } },
        { 4, "   ", [](char *psz, ZUSIZE cb) { return zuStrNFormat(psz, cb, "%5d", 42); } },
        { 7, "xa    ", [](char *psz, ZUSIZE cb) { return zuStrNFormat(psz, cb, "x%-5cy", 'a'); } },
    };
    for (const Case &c : aCases)
    {
        SCOPED_TRACE(c.pszWant);
        char ach[32];
        memset(ach, '#', sizeof(ach));
        ZUSIZE cch = c.pfnCall(ach, c.cbBuffer);
        EXPECT_STREQ(ach, c.pszWant);
        EXPECT_EQ(cch, strlen(c.pszWant));
        EXPECT_EQ(ach[c.cbBuffer], '#');        // nothing stored past the size
    }

    char ach[4] = "###";
    AssertCapture capture;
    EXPECT_EQ(zuStrNFormat(ach, 0, "%s", "abc"), 0u);
    EXPECT_EQ(zuStrNFormat(nullptr, 0, "abc"), 0u);
    EXPECT_STREQ(ach, "###");
    EXPECT_EQ(capture.Report(), "");            // a size of 0 needs no buffer
}

// A width or precision that would make a number's field longer than 63
// characters is clamped; the field never leaves its 64-character buffer.
TEST(StrFormat, NumberFieldClamped)
{
    const std::string strSpaces61(61, ' '), strZeros61(61, '0');
    CheckRows({
        ROW(strSpaces61 + "42", "%100d", 42),
        ROW("42" + strSpaces61, "%-100d", 42),
        ROW(strZeros61 + "42", "%0100d", 42),
        ROW(strZeros61 + "42", "%.100d", 42),
        ROW(strZeros61 + "42", "%100.100d", 42),           // precision first
        ROW(strSpaces61 + "42", "%99999999999999999999d", 42),
        ROW("42" + strSpaces61, "%*d", INT_MIN, 42),
        ROW("0x" + std::string(59, '0') + "2a", "%#.200x", 42),
        ROW("-" + std::string(60, '0') + "42", "%.2000000000d", -42),
        ROW(std::string(200, ' ') + "ab", "%202s", "ab"),   // strings are not clamped
    });

    char ach[ZUFMT_CCHNUM + 8];
    memset(ach, '#', sizeof(ach));
    ZUSIZE64 ullOnes = { 0xFFFFFFFFu, 0xFFFFFFFFu };
    EXPECT_EQ(numtostr(ach, ullOnes, 2, -1, -1, 0), ZUFMT_CCHNUM - 1);  // 64 digits, cut
    EXPECT_EQ(std::string(ach), std::string(ZUFMT_CCHNUM - 1, '1'));
    EXPECT_EQ(ach[ZUFMT_CCHNUM], '#');
    EXPECT_EQ(numtostr(ach, ullOnes, 10, 200, 200, ZUFMT_LEFT | ZUFMT_SIGNED), ZUFMT_CCHNUM - 1);
    EXPECT_EQ(std::string(ach), "-" + std::string(ZUFMT_CCHNUM - 3, '0') + "1");
}

// The front ends report a bad buffer or format and return 0 without
// touching the buffer; numtostr refuses a base outside 2 to 16.
TEST(StrFormat, FailedChecks)
{
    char ach[8] = "keep";
    {
        AssertCapture capture;
        EXPECT_EQ(zuStrFormat((char *)0x10, "abc"), 0u);
        EXPECT_NE(capture.Report().find("ZUVALIDPTR(pszBuffer)"), std::string::npos);
    }
    {
        AssertCapture capture;
        EXPECT_EQ(zuStrFormat(ach, (const char *)0x10), 0u);
        EXPECT_NE(capture.Report().find("ZUVALIDPSZ(pszFormat)"), std::string::npos);
    }
    {
        AssertCapture capture;
        EXPECT_EQ(zuStrNFormat((char *)0x10, 8, "abc"), 0u);
        EXPECT_NE(capture.Report().find("ZUVALIDPTRRANGE(pszBuffer, cbBuffer)"), std::string::npos);
    }
    {
        AssertCapture capture;
        EXPECT_EQ(zuStrNFormat(ach, 8, (const char *)0x10), 0u);
        EXPECT_NE(capture.Report().find("ZUVALIDPSZ(pszFormat)"), std::string::npos);
    }
    EXPECT_STREQ(ach, "keep");
    for (ZUSIZE uiBase : { 0u, 1u, 17u })
    {
        AssertCapture capture;
        ZUSIZE64 ull = { 42, 0 };
        EXPECT_EQ(numtostr(ach, ull, uiBase, 5, -1, 0), 0);
        EXPECT_STREQ(ach, "");
        EXPECT_NE(capture.Report().find("uiBase"), std::string::npos);
    }
}

// Random directives against the C library.  Both define the same output for
// d i u o x X (32-bit values, and 64-bit ones with ll/L) and c s with any
// flags, width and precision, except where the definitions part, which are
// left out:
//  - the 0 flag with a precision: C then ignores the 0 flag, here the zeros
//    fill the width;
//  - width and precision both, when the precision adds zeros: here the width
//    does not count them;
//  - precision 0 with the value 0: C prints no digit, here "0";
//  - # with the value 0 (C: "0"; here "0x0" and "00"), and # with o and a
//    precision (C only makes the first digit a 0);
//  - a negative * precision: C treats it as none, here as 0;
//  - the 0 flag with c and s, undefined in C;
//  - h (here sign-extended for every conversion), %p and strings below
//    0x10000 ("<NULL>"), which differ by definition and are tested above.
TEST(StrFormat, AgreesWithCLibrary)
{
    std::mt19937_64 rng(20240611);
    auto pick = [&](uint64_t n) { return (uint64_t)(rng() % n); };
    const char achConversions[] = "diuoxXcs";
    const uint64_t aEdges[] = { 0, 1, 7, 8, 9, 10, 15, 16, 255, 0x7FFFFFFF, 0x80000000,
                                0xFFFFFFFF, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                                UINT64_MAX };
    for (int iRound = 0; iRound < 20000; iRound++)
    {
        char chConv = achConversions[pick(8)];
        bool fInteger = chConv != 'c' && chConv != 's';
        bool f64 = fInteger && pick(3) == 0;
        uint64_t uValue = pick(2) ? aEdges[pick(ZU_ARRAY_SIZE(aEdges))]
                                  : rng() >> pick(64);
        if (!f64)
            uValue = (uint32_t)uValue;
        if (chConv == 'c')
            uValue = 1 + pick(255);

        std::string strFlags;
        for (int c = (int)pick(4); c > 0; c--)
            strFlags += " #+-0"[pick(5)];
        bool fZero = strFlags.find('0') != std::string::npos;
        bool fAlt = strFlags.find('#') != std::string::npos;

        std::vector<int> aStarArgs;
        std::string strWidth;
        int cchWidth = -1;
        switch (pick(3))
        {
            case 1: cchWidth = (int)pick(25); strWidth = std::to_string(cchWidth); break;
            case 2: cchWidth = (int)pick(25) - 12; strWidth = "*"; aStarArgs.push_back(cchWidth); break;
        }
        std::string strPrecision;
        int cchPrecision = -1;
        switch (pick(4))
        {
            case 1: strPrecision = "."; cchPrecision = 0; break;
            case 2: cchPrecision = (int)pick(25); strPrecision = "." + std::to_string(cchPrecision); break;
            case 3: cchPrecision = (int)pick(25); strPrecision = ".*"; aStarArgs.push_back(cchPrecision); break;
        }

        // Leave out what the two define differently (see above).
        char achDigits[32];
        bool fSigned = chConv == 'd' || chConv == 'i';
        uint64_t uMagnitude = fSigned && (f64 ? (int64_t)uValue < 0 : (int32_t)uValue < 0)
                                  ? (f64 ? 0 - uValue : (uint64_t)(0 - (uint32_t)uValue)) : uValue;
        int cDigits = snprintf(achDigits, sizeof(achDigits),
                               chConv == 'o' ? "%llo" : chConv == 'x' || chConv == 'X' ? "%llx" : "%llu",
                               (unsigned long long)uMagnitude);
        if (fInteger && ((fZero && cchPrecision >= 0)
                         || (!strWidth.empty() && cchPrecision > cDigits)
                         || (cchPrecision == 0 && uValue == 0)
                         || (fAlt && uValue == 0 && chConv != 'd' && chConv != 'i' && chConv != 'u')
                         || (fAlt && chConv == 'o' && cchPrecision >= 0)))
            continue;
        if (!fInteger && fZero)
            continue;

        std::string strHead = "<%" + strFlags + strWidth + strPrecision;
        std::string strOurs = strHead + (f64 ? (pick(2) ? "L" : "ll") : pick(2) ? "l" : "") + chConv + ">";
        std::string strC = strHead + (f64 ? "ll" : "") + chConv + ">";

        std::string strText;
        for (int c = (int)pick(12); c > 0; c--)
            strText += (char)(' ' + pick(95));

        char achOurs[256], achC[256];
        auto both = [&](auto... args)
        {
            zuStrFormat(achOurs, strOurs.c_str(), args...);
            snprintf(achC, sizeof(achC), strC.c_str(), args...);
        };
        auto withValue = [&](auto... starArgs)
        {
            if (chConv == 's')
                both(starArgs..., strText.c_str());
            else if (f64)
                both(starArgs..., (unsigned long long)uValue);
            else
                both(starArgs..., (unsigned)uValue);
        };
        if (aStarArgs.size() == 2)
            withValue(aStarArgs[0], aStarArgs[1]);
        else if (aStarArgs.size() == 1)
            withValue(aStarArgs[0]);
        else
            withValue();
        ASSERT_STREQ(achOurs, achC) << strOurs << " value " << uValue << " text \"" << strText << "\"";
    }
}
