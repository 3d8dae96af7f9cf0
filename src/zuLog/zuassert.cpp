/*
 * zuassert.cpp - the report of a failed assertion check.
 *
 * Until the fatal-message box exists, the report goes to the standard error
 * handle and always asks for a breakpoint.
 */
#include "zuinternal.h"

ZU_FILE_ID("zuassert.cpp");

ZUBOOL zuAssertMsg(const char *pszExpr, const char *pszFile, int iLine, const char *pszFunction)
{
    static const char szHead[] = "Assertion Failed! ";
    zuOsWrite(2, szHead, sizeof(szHead) - 1);
    const char *apsz[] = { pszExpr, " (", pszFile, ", ", pszFunction, ")\n" };
    for (const char *psz : apsz)
    {
        if (!ZUVALIDPSZ(psz))
            continue;
        size_t cch = 0;
        while (psz[cch])
            cch++;
        zuOsWrite(2, psz, cch);
    }
    (void)iLine;
    return TRUE;
}
