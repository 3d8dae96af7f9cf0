/*
 * zustrstr.cpp - first occurrence of a substring.
 */
#include "zuinternal.h"
#include "zustrint.h"

// Tries the substring afresh at each position until one matches in full.
ZU_FILE_ID("zustrstr.cpp");

char *zuStrStr(const char *psz, const char *pszSubStr)
{
    ZUBOOL fOk = ZUASSERT(ZUVALIDPSZ(psz));
    if (!ZUASSERT(ZUVALIDPSZ(pszSubStr)) || !fOk || !*pszSubStr)
        return NULL;
    for (; *psz; psz++)
    {
        ZUSIZE off = 0;
        // A NUL in psz mismatches here, so the scan never passes its end.
        while (pszSubStr[off] && psz[off] == pszSubStr[off])
            off++;
        if (!pszSubStr[off])
            return (char *)psz;
    }
    return NULL;
}
