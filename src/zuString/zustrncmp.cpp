/*
 * zustrncmp.cpp - comparison of at most a given number of characters.
 */
#include "zuinternal.h"
#include "zustrint.h"

ZU_FILE_ID("zustrncmp.cpp");

int zuStrNCmp(const char *psz1, const char *psz2, ZUSIZE cchMax)
{
    ZUBOOL fOk = ZUASSERT(ZUVALIDPSZ(psz1));
    if (!ZUASSERT(ZUVALIDPSZ(psz2)) || !fOk)
        return 0;
    return zustr::compare<false>(psz1, psz2, cchMax);
}
