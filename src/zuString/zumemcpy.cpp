/*
 * zumemcpy.cpp - memory copy, front to back.
 */
#include "zuinternal.h"
#include "zustrint.h"

// Checks both ranges, then has zustr::walk copy by byte or by word at the offsets it passes; pv1
// is returned either way.
ZU_FILE_ID("zumemcpy.cpp");

void *zuMemCpy(void *pv1, const void *pv2, ZUSIZE cb)
{
    // The result is kept so that pv2 is checked too before the call gives up.
    ZUBOOL fOk = ZUASSERT(ZUVALIDPTRRANGE(pv1, cb));
    if (!ZUASSERT(ZUVALIDPTRRANGE(pv2, cb)) || !fOk)
        return pv1;
    unsigned char *pb1 = (unsigned char *)pv1;
    const unsigned char *pb2 = (const unsigned char *)pv2;
    zustr::walk(pv1, cb,
                [=](ZUSIZE off) { pb1[off] = pb2[off]; return 0; },
                [=](ZUSIZE off)
                {
                    *(zustr::ZUWORD *)(pb1 + off) = *(const zustr::ZUWORD *)(pb2 + off);
                    return 0;
                });
    return pv1;
}
