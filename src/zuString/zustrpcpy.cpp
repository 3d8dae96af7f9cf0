/*
 * zustrpcpy.cpp - string copy that returns the end of the copy.
 */
#include "zuinternal.h"
#include "zustrint.h"

ZU_FILE_ID("zustrpcpy.cpp");

char *zuStrPCpy(char *psz1, const char *psz2)
{
    ZUBOOL fOk = ZUASSERT(ZUVALIDPTR(psz1));
    if (!ZUASSERT(ZUVALIDPSZ(psz2)) || !fOk)
        return psz1;
    return zustr::pcopy(psz1, psz2);
}
