/*
 * zuassert.cpp - the report of a failed assertion check: an Assert event,
 * then a fatal message that asks whether to go on.  Only "Yes" goes on
 * without a breakpoint; a process that cannot ask gets the default, No.
 *
 * An assertion raised while the same thread reports one (the report's own
 * log line or message failing a check, or a signal handler that interrupts
 * it) would report itself through the same path, which may fail again: it
 * is written once to the standard error handle, built here without the
 * checked string primitives, and goes no further (no log, no message, no
 * breakpoint).
 */
#include "zuinternal.h"
#include "zuLog/zulogint.h"

ZU_FILE_ID("zuassert.cpp");

/* TRUE while this thread reports an assertion. */
static __thread ZUBOOL tlsfAsserting __attribute__((tls_model("initial-exec")));

namespace
{

/* A bounded text built without the checked primitives. */
struct RawText
{
    char   ach[1024];
    size_t cch;

    void Add(const char *psz)
    {
        for (psz = psz ? psz : "<NULL>"; *psz && cch < sizeof(ach); psz++)
            ach[cch++] = *psz;
    }
    void AddDecimal(int i)
    {
        char     achDigits[12];
        size_t   c = 0;
        unsigned u = i < 0 ? 0u - (unsigned)i : (unsigned)i;
        do
            achDigits[c++] = (char)('0' + u % 10);
        while (u /= 10);
        if (i < 0)
            Add("-");
        while (c && cch < sizeof(ach))
            ach[cch++] = achDigits[--c];
    }
};

/* The nested assertion in the form of the text output of a report. */
void WriteNested(const char *pszExpr, const char *pszFile, int iLine, const char *pszFunction)
{
    RawText Text;
    Text.cch = 0;
    Text.Add("\r\nAssertion Failed! (while reporting an assertion)\r\nExpr:\t");
    Text.Add(pszExpr);
    Text.Add("\rFile:\t");
    Text.Add(pszFile);
    Text.Add("\rLine:\t");
    Text.AddDecimal(iLine);
    Text.Add("\rFunc:\t");
    Text.Add(pszFunction);
    Text.Add("\r\n");
    zuOsWrite(2, Text.ach, Text.cch);
}

} /* namespace */

ZUBOOL zuAssertMsg(const char *pszExpr, const char *pszFile, int iLine, const char *pszFunction)
{
    pszExpr = zulogPsz(pszExpr);
    pszFile = zulogPsz(pszFile);
    pszFunction = zulogPsz(pszFunction);
    if (tlsfAsserting)
    {
        WriteNested(pszExpr, pszFile, iLine, pszFunction);
        return FALSE;
    }
    tlsfAsserting = TRUE;
    zuLog(hzuLogMod, pszFile, iLine, pszFunction, ZULOG_TYPE_ASSERT, pszExpr);
    int rc = zuLogFatalMessage(ZULOGMSG_NO, "Assertion Failed!",
                               "You can ignore this error by pressing 'YES' - at your own risk.",
                               pszFile, iLine, pszFunction,
                               "Expr:\t%s\rFile:\t%s\rLine:\t%d\rFunc:\t%s",
                               pszExpr, pszFile, iLine, pszFunction);
    tlsfAsserting = FALSE;
    return rc != ZULOGMSG_YES;
}
