/*
 * zustrzend.cpp - the position just past a string's terminating NUL.
 */
#include "zuinternal.h"
#include "zustrint.h"

ZU_FILE_ID("zustrzend.cpp");

char *zuStrZEnd(const char *psz)
{
    if (!ZUASSERT(ZUVALIDPSZ(psz)))
        return NULL;
    return zustr::end(psz) + 1;
}
