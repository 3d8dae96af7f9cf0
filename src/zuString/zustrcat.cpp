/*
 * zustrcat.cpp - string append.
 */
#include "zuinternal.h"
#include "zustrint.h"

// Appends psz2 in place at the end of psz1, whose buffer must have room for both.
ZU_FILE_ID("zustrcat.cpp");

char *zuStrCat(char *psz1, const char *psz2)
{
    ZUBOOL fOk = ZUASSERT(ZUVALIDPSZ(psz1));
    if (!ZUASSERT(ZUVALIDPSZ(psz2)) || !fOk)
        return psz1;
    zustr::pcopy(zustr::end(psz1), psz2);
    return psz1;
}
