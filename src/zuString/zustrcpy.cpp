/*
 * zustrcpy.cpp - string copy.
 */
#include "zuinternal.h"
#include "zustrint.h"

// Checks both pointers, then copies through the shared core.
ZU_FILE_ID("zustrcpy.cpp");

char *zuStrCpy(char *psz1, const char *psz2)
{
    ZUBOOL fOk = ZUASSERT(ZUVALIDPTR(psz1));
    if (!ZUASSERT(ZUVALIDPSZ(psz2)) || !fOk)
        return psz1;
    // The returned NUL position is dropped.
    zustr::pcopy(psz1, psz2);
    return psz1;
}
