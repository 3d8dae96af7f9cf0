/*
 * zustrint.h - what the string and memory primitives share: the unchecked
 * cores of the string walks and the three-stretch walk of the memory
 * functions.  Included only by the sources of src/zuString.
 */
#ifndef ZUSTRINT_H
#define ZUSTRINT_H

#include "zustring.h"

/* The primitives must stay self-contained: the compiler may not turn their
 * loops into calls to the C runtime's memset, memcpy or strlen (which would
 * also defeat their purpose of running without calls).  This holds for every
 * function defined after this point, which is only code of this folder. */
#pragma GCC optimize("no-tree-loop-distribute-patterns")

namespace zustr
{

/* A 32-bit word at any address (x86 reads and writes unaligned words); it
 * may alias every other type. */
typedef uint32_t __attribute__((aligned(1), may_alias)) ZUWORD;

/* Position of the NUL ending psz. */
static inline char *end(const char *psz)
{
    while (*psz)
        psz++;
    return (char *)psz;
}

/* Copies psz2 with its NUL to psz1; returns the position of the NUL
 * written. */
static inline char *pcopy(char *psz1, const char *psz2)
{
    while ((*psz1 = *psz2) != '\0')
        psz1++, psz2++;
    return psz1;
}

/* Compares at most cchMax characters as unsigned bytes, optionally folding
 * the letters A to Z to lower case; 0 when equal, else the difference of the
 * first differing (folded) characters. */
template <bool fFold>
static inline int compare(const char *psz1, const char *psz2, size_t cchMax)
{
    for (; cchMax; cchMax--, psz1++, psz2++)
    {
        int ch1 = (unsigned char)*psz1;
        int ch2 = (unsigned char)*psz2;
        if (fFold)
        {
            if (ch1 >= 'A' && ch1 <= 'Z')
                ch1 += 0x20;
            if (ch2 >= 'A' && ch2 <= 'Z')
                ch2 += 0x20;
        }
        if (ch1 != ch2)
            return ch1 - ch2;
        if (!ch1)
            break;
    }
    return 0;
}

/* The memory functions' walk over cb bytes in three stretches: first
 * (address of the first range AND 3) single bytes, never more than cb; then
 * as many whole 4-byte words as fit in the rest; then the last 0 to 3 bytes.
 * fnByte(off) and fnWord(off) handle the unit at byte offset off and return
 * 0 to go on or a non-zero result that ends the walk and is returned. */
template <typename FnByte, typename FnWord>
static inline int walk(const void *pv1, ZUSIZE cb, FnByte fnByte, FnWord fnWord)
{
    ZUSIZE cbHead = (ZUSIZE)((uintptr_t)pv1 & 3);
    if (cbHead > cb)
        cbHead = cb;
    ZUSIZE offWords = cbHead;
    ZUSIZE offTail = cbHead + ((cb - cbHead) & ~(ZUSIZE)3);
    ZUSIZE off = 0;
    int iResult = 0;
    for (; off < offWords; off++)
        if ((iResult = fnByte(off)) != 0)
            return iResult;
    for (; off < offTail; off += 4)
        if ((iResult = fnWord(off)) != 0)
            return iResult;
    for (; off < cb; off++)
        if ((iResult = fnByte(off)) != 0)
            return iResult;
    return 0;
}

/* Stores the byte ch in all cb bytes at pv (words of ch repeated four
 * times in the middle stretch). */
static inline void fill(void *pv, unsigned char ch, ZUSIZE cb)
{
    unsigned char *pb = (unsigned char *)pv;
    const uint32_t uWord = 0x01010101u * ch;
    walk(pv, cb,
         [=](ZUSIZE off) { pb[off] = ch; return 0; },
         [=](ZUSIZE off) { *(ZUWORD *)(pb + off) = uWord; return 0; });
}

} /* namespace zustr */

#endif /* ZUSTRINT_H */
