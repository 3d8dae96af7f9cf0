/*
 * zustrsize.cpp - length of a string.
 */
#include "zuinternal.h"
#include "zustrint.h"

ZU_FILE_ID("zustrsize.cpp");

ZUSIZE zuStrSize(const char *psz)
{
    if (!ZUASSERT_TEXT(ZUVALIDPSZ(psz), "ZUVALIDPSZ(pszZ)"))
        return 0;
    return (ZUSIZE)(zustr::end(psz) - psz);
}
