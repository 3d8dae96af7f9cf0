/*
 * zumemset.cpp - fill memory with a byte.
 */
#include "zuinternal.h"
#include "zustrint.h"

ZU_FILE_ID("zumemset.cpp");

void *zuMemSet(void *pv1, int ch, ZUSIZE cb)
{
    if (!ZUASSERT(ZUVALIDPTRRANGE(pv1, cb)))
        return pv1;
    zustr::fill(pv1, (unsigned char)ch, cb);
    return pv1;
}
