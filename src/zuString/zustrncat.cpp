/*
 * zustrncat.cpp - string append of at most a given number of characters,
 * always terminated.
 */
#include "zuinternal.h"
#include "zustrint.h"

ZU_FILE_ID("zustrncat.cpp");

char *zuStrNCat(char *psz1, const char *psz2, ZUSIZE cchMax2)
{
    ZUBOOL fOk = ZUASSERT(ZUVALIDPSZ(psz1));
    if (!ZUASSERT(ZUVALIDPSZ(psz2)) || !fOk)
        return psz1;
    char *pch = zustr::end(psz1);
    for (; cchMax2 && *psz2; cchMax2--)
        *pch++ = *psz2++;
    *pch = '\0';
    return psz1;
}
