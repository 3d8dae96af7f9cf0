/*
 * zulogassert.cpp - the log's sink of failed assertion checks, which
 * zuLogInit installs (zuAssertSetSink): an Assert event, then a fatal
 * message that asks whether to go on.  Only "Yes" goes on without a
 * breakpoint; a process that cannot ask gets the default, No.
 */
#include "zuinternal.h"
#include "zuLog/zulogint.h"

ZU_FILE_ID("zulogassert.cpp");

ZUBOOL zulogAssertSink(const char *pszExpr, const char *pszFile, int iLine, const char *pszFunction)
{
    zuLog(hzuLogMod, pszFile, iLine, pszFunction, ZULOG_TYPE_ASSERT, pszExpr);
    int rc = zuLogFatalMessage(ZULOGMSG_NO, "Assertion Failed!",
                               "You can ignore this error by pressing 'YES' - at your own risk.",
                               pszFile, iLine, pszFunction,
                               "Expr:\t%s\rFile:\t%s\rLine:\t%d\rFunc:\t%s",
                               pszExpr, pszFile, iLine, pszFunction);
    return rc != ZULOGMSG_YES;
}
