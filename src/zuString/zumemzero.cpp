/*
 * zumemzero.cpp - clear memory.
 */
#include "zuinternal.h"
#include "zustrint.h"

// Fills the range with zero bytes through zustr::fill; a rejected range stays untouched.
ZU_FILE_ID("zumemzero.cpp");

void *zuMemZero(void *pv, ZUSIZE cb)
{
    if (!ZUASSERT(ZUVALIDPTRRANGE(pv, cb)))
        return pv;
    zustr::fill(pv, 0, cb);
    return pv;
}
