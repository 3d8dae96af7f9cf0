/*
 * zustrncpy.cpp - string copy of at most a given number of characters.
 */
#include "zuinternal.h"
#include "zustrint.h"

ZU_FILE_ID("zustrncpy.cpp");

char *zuStrNCpy(char *psz1, const char *psz2, ZUSIZE cchMax)
{
    ZUBOOL fOk = ZUASSERT(ZUVALIDPTR(psz1));
    if (!ZUASSERT(ZUVALIDPSZ(psz2)) || !fOk)
        return psz1;
    for (ZUSIZE off = 0; off < cchMax; off++)
        if ((psz1[off] = psz2[off]) == '\0')
            break;
    return psz1;
}
