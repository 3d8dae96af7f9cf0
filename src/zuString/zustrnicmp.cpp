/*
 * zustrnicmp.cpp - comparison of at most a given number of characters,
 * the letters A to Z folded to lower case.
 */
#include "zuinternal.h"
#include "zustrint.h"

ZU_FILE_ID("zustrnicmp.cpp");

int zuStrNICmp(const char *psz1, const char *psz2, ZUSIZE cchMax)
{
    ZUBOOL fOk = ZUASSERT(ZUVALIDPSZ(psz1));
    if (!ZUASSERT(ZUVALIDPSZ(psz2)) || !fOk)
        return 0;
    return zustr::compare<true>(psz1, psz2, cchMax);
}
