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

/* QuillockMemFill for the user bytes of a new block, up to pages of them.
 * From 2 KB on the C library's memset turns to a string instruction, no
 * faster on a page than plain 16-byte stores and counted a step per byte
 * by the instruction profiles the hot path is measured with; the stores
 * here are one per 16 bytes (the compiler must not make a memset of them). */
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
static inline void QuillockMemFillLarge(void *pv, unsigned char ch, size_t cb)
{
    typedef unsigned char VEC __attribute__((vector_size(16), may_alias));
    typedef unsigned char VECU __attribute__((vector_size(16), may_alias, aligned(1)));
    if (cb < 2048)
    {
        __builtin_memset(pv, ch, cb);
        return;
    }
    const VEC v = (VEC){} + ch;
    char *p    = (char *)pv;
    char *pEnd = p + cb;
    *(VECU *)p = v;                                     /* the unaligned head */
    char *pAligned = (char *)(((uintptr_t)p + 16) & ~(uintptr_t)15);
    for (; pAligned + 64 <= pEnd; pAligned += 64)
    {
        ((VEC *)pAligned)[0] = v;
        ((VEC *)pAligned)[1] = v;
        ((VEC *)pAligned)[2] = v;
        ((VEC *)pAligned)[3] = v;
    }
    for (; pAligned + 16 <= pEnd; pAligned += 16)
        *(VEC *)pAligned = v;
    *(VECU *)(pEnd - 16) = v;                           /* the tail */
}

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
