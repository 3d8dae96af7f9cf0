// The string primitives linked alone: their objects, the assertion's and
// the platform layer's, without the log (tests/CMakeLists.txt links only
// those; a primitive that needed the log would not link).  A failed check
// writes the default sink's text to the standard error handle and asks for
// the breakpoint; an installed sink takes the reports instead; a check
// failed inside a sink is written once and goes no further.  Exits 0 when
// all of it holds, else 1 after naming what did not.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zuinternal.h"
#include "zuString/zustring.h"

static volatile sig_atomic_t cTraps;
static void OnTrap(int) { cTraps = cTraps + 1; }

static int cFailed;
static void Check(bool f, const char *pszWhat, const char *pszSeen)
{
    if (f)
        return;
    fprintf(stdout, "FAILED: %s\n  seen: \"%s\"\n", pszWhat, pszSeen);
    cFailed++;
}

// Runs pfn with the standard error handle on a file; what it wrote (at
// most cb - 1 bytes) into pch.
static void Stderr(void (*pfn)(void), char *pch, size_t cb)
{
    FILE *pFile = tmpfile();
    int   fdSaved = dup(2);
    if (!pFile || fdSaved < 0 || dup2(fileno(pFile), 2) < 0)
        abort();
    pfn();
    dup2(fdSaved, 2);
    close(fdSaved);
    ssize_t cch = pread(fileno(pFile), pch, cb - 1, 0);
    pch[cch > 0 ? cch : 0] = '\0';
    fclose(pFile);
}

static ZUSIZE cchResult;
static void BadSize(void) { cchResult = zuStrSize((const char *)0x10); }

static char szSeenExpr[64];
static ZUBOOL Record(const char *pszExpr, const char *, int, const char *)
{
    snprintf(szSeenExpr, sizeof(szSeenExpr), "%s", pszExpr);
    return FALSE;
}
static ZUBOOL FailAgain(const char *pszExpr, const char *pszFile, int iLine, const char *pszFunction)
{
    zuStrSize((const char *)0x20);                  // a check that fails while reporting
    return Record(pszExpr, pszFile, iLine, pszFunction);
}

int main()
{
    struct sigaction sa = {};
    sa.sa_handler = OnTrap;
    sigaction(SIGTRAP, &sa, nullptr);
    char ach[2048];

    // The default sink: the whole text, and the breakpoint.
    Stderr(BadSize, ach, sizeof(ach));
    const char szHead[] = "\r\nAssertion Failed!\r\nExpr:\tZUVALIDPSZ(pszZ)\r"
                          "File:\t$Id: zustrsize.cpp,v 1.1 riravider Exp $\rLine:\t";
    const char szTail[] = "\rFunc:\tzuStrSize\r\n";
    size_t     cch = strlen(ach), cchHead = strlen(szHead), cchTail = strlen(szTail);
    Check(cch > cchHead + cchTail && !strncmp(ach, szHead, cchHead) && !strcmp(ach + cch - cchTail, szTail)
              && strspn(ach + cchHead, "0123456789") == cch - cchHead - cchTail,
          "the default sink's text", ach);
    Check(cTraps == 1 && cchResult == 0, "one breakpoint, and 0 for the bad string", ach);

    // An installed sink takes the report: nothing written, no breakpoint.
    Check(zuAssertSetSink(Record) == nullptr, "no sink installed at first", "");
    Stderr(BadSize, ach, sizeof(ach));
    Check(!*ach && cTraps == 1 && !strcmp(szSeenExpr, "ZUVALIDPSZ(pszZ)"), "the installed sink's report", ach);

    // A check that fails inside the sink: written once, no breakpoint.
    zuAssertSetSink(FailAgain);
    szSeenExpr[0] = '\0';
    Stderr(BadSize, ach, sizeof(ach));
    const char szNested[] = "\r\nAssertion Failed! (while reporting an assertion)\r\nExpr:\tZUVALIDPSZ(pszZ)\r";
    Check(!strncmp(ach, szNested, strlen(szNested)) && !strstr(ach + 1, "\r\nAssertion Failed!")
              && cTraps == 1 && !strcmp(szSeenExpr, "ZUVALIDPSZ(pszZ)"),
          "the nested check, written once", ach);

    // Back to the default sink.
    Check(zuAssertSetSink(nullptr) == FailAgain, "the sink replaced is returned", "");
    Stderr(BadSize, ach, sizeof(ach));
    Check(!strncmp(ach, szHead, cchHead) && cTraps == 2, "the default sink again", ach);
    return cFailed ? 1 : 0;
}
