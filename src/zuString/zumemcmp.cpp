/*
 * zumemcmp.cpp - memory comparison.
 *
 * 0 when the ranges are equal, else non-zero: in the single-byte stretches
 * the difference of the first differing bytes (unsigned), in the word
 * stretch the wrapped-around difference of the first differing words read
 * in the processor's byte order, whose sign says nothing.  Callers test for
 * equality only.
 */
#include "zuinternal.h"
#include "zustrint.h"

ZU_FILE_ID("zumemcmp.cpp");

int zuMemCmp(const void *pv1, const void *pv2, ZUSIZE cb)
{
    ZUBOOL fOk = ZUASSERT(ZUVALIDPTRRANGE(pv1, cb));
    if (!ZUASSERT(ZUVALIDPTRRANGE(pv2, cb)) || !fOk)
        return 0;
    const unsigned char *pb1 = (const unsigned char *)pv1;
    const unsigned char *pb2 = (const unsigned char *)pv2;
    return zustr::walk(pv1, cb,
                       [=](ZUSIZE off) { return (int)pb1[off] - (int)pb2[off]; },
                       [=](ZUSIZE off)
                       {
                           return (int)(*(const zustr::ZUWORD *)(pb1 + off)
                                        - *(const zustr::ZUWORD *)(pb2 + off));
                       });
}
