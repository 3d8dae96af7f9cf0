/*
 * zustrend.cpp - the terminating NUL of a string.
 */
#include "zuinternal.h"
#include "zustrint.h"

ZU_FILE_ID("zustrend.cpp");

char *zuStrEnd(const char *psz)
{
    if (!ZUASSERT(ZUVALIDPSZ(psz)))
        return NULL;
    return zustr::end(psz);
}
