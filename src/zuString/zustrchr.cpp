/*
 * zustrchr.cpp - first occurrence of a character in a string.
 */
#include "zuinternal.h"
#include "zustrint.h"

ZU_FILE_ID("zustrchr.cpp");

char *zuStrChr(const char *psz, int ch)
{
    if (!ZUASSERT(ZUVALIDPSZ(psz)))
        return NULL;
    for (; *psz; psz++)
        if (*psz == (char)ch)
            return (char *)psz;
    return NULL;
}
