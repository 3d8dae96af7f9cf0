/*
 * zustrcmp.cpp - string comparison by unsigned characters.
 */
#include "zuinternal.h"
#include "zustrint.h"

// Runs the shared compare core without case folding or a length limit.
ZU_FILE_ID("zustrcmp.cpp");

int zuStrCmp(const char *psz1, const char *psz2)
{
    // Stored so that psz2 is still checked.
    ZUBOOL fOk = ZUASSERT(ZUVALIDPSZ(psz1));
    if (!ZUASSERT(ZUVALIDPSZ(psz2)) || !fOk)
        return 0;
    return zustr::compare<false>(psz1, psz2, SIZE_MAX);
}
