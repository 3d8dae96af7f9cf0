/*
 * quillockmem.h - the bulk memory work on the debug heap's hot paths at
 * memory speed: fences compared with their pattern, fences and new user
 * memory filled, user data copied when a block moves, the length of the
 * texts interned.
 *
 * Every allocation fills up to a page and every free compares up to a page
 * of fence, and the periodic check compares the fences of every block in
 * use, so these run on the C library's vectorised memcmp, memcpy and
 * memset (which never allocate) instead of the word loops of zuMem*.  All
 * ranges here are the heap's own, valid by construction.
 */
#ifndef ZUHEAP_QUILLOCKMEM_H
#define ZUHEAP_QUILLOCKMEM_H

#include "zuinternal.h"

/* TRUE when the cb bytes at pv1 and pv2 are equal. */
static inline ZUBOOL QuillockMemEqual(const void *pv1, const void *pv2, size_t cb)
{
    return __builtin_memcmp(pv1, pv2, cb) == 0;
}

/* Copies cb bytes from pvSrc to pvDst (the ranges do not overlap). */
static inline void QuillockMemCopy(void *pvDst, const void *pvSrc, size_t cb)
{
    __builtin_memcpy(pvDst, pvSrc, cb);
}

/* Stores the byte ch in the cb bytes at pv. */
static inline void QuillockMemFill(void *pv, unsigned char ch, size_t cb)
{
    __builtin_memset(pv, ch, cb);
}

/* QuillockMemFill for the fences and the user bytes of a new block, up to
 * pages of them (quillockplace.cpp).  From 2 KB on the C library's memset
 * turns to a string instruction, no faster on a page than plain vector
 * stores and counted a step per byte by the instruction profiles the hot
 * path is measured with; this stores 32 bytes at a time where the
 * processor has AVX2, else 16 (quillockmem.cpp). */
void QuillockMemFillLarge(void *pv, unsigned char ch, size_t cb);
/* TRUE when each of the cb bytes at pv is ch: the check of a fence, 512
 * bytes a step where the processor has AVX2, else compared with the
 * pattern page (for the pattern byte) as QuillockMemEqual does. */
ZUBOOL QuillockMemIsFill(const void *pv, unsigned char ch, size_t cb);

/* The length of the string psz, at most cchMax (the bytes after the limit
 * are not read). */
static inline size_t QuillockStrLength(const char *psz, size_t cchMax)
{
#if defined(__clang__)                  /* the analyser's compiler has no such builtin */
    size_t cch = 0;
    while (cch < cchMax && psz[cch])
        cch++;
    return cch;
#else
    return __builtin_strnlen(psz, cchMax);
#endif
}

#endif /* ZUHEAP_QUILLOCKMEM_H */
