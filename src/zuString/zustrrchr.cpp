/*
 * zustrrchr.cpp - last occurrence of a character in a string.
 */
#include "zuinternal.h"
#include "zustrint.h"

ZU_FILE_ID("zustrrchr.cpp");

char *zuStrRChr(const char *psz, int ch)
{
    if (!ZUASSERT(ZUVALIDPSZ(psz)))
        return NULL;
    const char *pchFound = NULL;
    for (; *psz; psz++)
        if (*psz == (char)ch)
            pchFound = psz;
    return (char *)pchFound;
}
