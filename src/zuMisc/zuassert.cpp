/*
 * zuassert.cpp - the report of a failed assertion check: the sink that
 * takes it, and the default sink.
 *
 * The log facility installs its sink when it starts (zuLogInit): an Assert
 * event, then a fatal message that asks whether to go on.  Until then, and
 * in a program linked without the log, the default sink writes the report
 * to the standard error handle and asks for the breakpoint, as a message
 * that cannot ask does.  This file uses the platform layer alone (neither
 * the checked string primitives nor the log), so every primitive links
 * with it and the platform layer, and the log, which uses the primitives,
 * is no part of their circle.
 *
 * An assertion raised while the same thread reports one (the report's own
 * log line or message failing a check, or a signal handler that interrupts
 * it) would report itself through the same path, which may fail again: it
 * is written once to the standard error handle and goes no further (no
 * sink, no breakpoint).
 */
#include "zuinternal.h"

ZU_FILE_ID("zuassert.cpp");

/* The installed sink; NULL: the default sink. */
static PFNZUASSERTSINK pfnAssertSink;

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

/* The assertion in the form of the text output of a report, titled
 * pszTitle, on the standard error handle. */
void WriteRaw(const char *pszTitle, const char *pszExpr, const char *pszFile, int iLine,
              const char *pszFunction)
{
    RawText Text;
    Text.cch = 0;
    Text.Add("\r\n");
    Text.Add(pszTitle);
    Text.Add("\r\nExpr:\t");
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

/* A string to print: psz, or NULL (printed "<NULL>") when it is not valid. */
const char *ValidPsz(const char *psz)
{
    return ZUVALIDPSZ(psz) ? psz : NULL;
}

} /* namespace */

ZUBOOL zuAssertDefaultSink(const char *pszExpr, const char *pszFile, int iLine, const char *pszFunction)
{
    WriteRaw("Assertion Failed!", pszExpr, pszFile, iLine, pszFunction);
    return TRUE;
}

PFNZUASSERTSINK zuAssertSetSink(PFNZUASSERTSINK pfnSink)
{
    return __atomic_exchange_n(&pfnAssertSink, pfnSink, __ATOMIC_ACQ_REL);
}

ZUBOOL zuAssertMsg(const char *pszExpr, const char *pszFile, int iLine, const char *pszFunction)
{
    pszExpr = ValidPsz(pszExpr);
    pszFile = ValidPsz(pszFile);
    pszFunction = ValidPsz(pszFunction);
    if (tlsfAsserting)
    {
        WriteRaw("Assertion Failed! (while reporting an assertion)", pszExpr, pszFile, iLine, pszFunction);
        return FALSE;
    }
    tlsfAsserting = TRUE;
    PFNZUASSERTSINK pfnSink = __atomic_load_n(&pfnAssertSink, __ATOMIC_ACQUIRE);
    ZUBOOL fBreak = (pfnSink ? pfnSink : zuAssertDefaultSink)(pszExpr, pszFile, iLine, pszFunction);
    tlsfAsserting = FALSE;
    return fBreak;
}
