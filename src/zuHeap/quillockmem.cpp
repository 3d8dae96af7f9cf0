/*
 * quillockmem.cpp - the fills and the fence check of the hot paths
 * (quillockmem.h): vector stores and compares, 32 bytes wide where the
 * processor has AVX2 (looked up once), 16 bytes or the C library's
 * functions where not.
 */
#include "zuinternal.h"
#include "quillock.h"
#include "quillockmem.h"

ZU_FILE_ID("quillockmem.cpp");

namespace
{

/* [p, pEnd) (4 vectors at least) filled with ch by vector stores: the
 * unaligned head and tail, aligned stores between them.  The compiler must
 * not make a memset of them. */
#define QUILLOCK_FILL_VECTORS(VEC, p, pEnd, ch)                                     \
    do                                                                              \
    {                                                                               \
        constexpr uintptr_t cbVec = sizeof(VEC);                                    \
        const VEC v = (VEC){} + (unsigned char)(ch);                                \
        __builtin_memcpy((p), &v, cbVec);                                           \
        char *pAligned = (char *)(((uintptr_t)(p) + cbVec) & ~(cbVec - 1));         \
        for (; pAligned + 8 * cbVec <= (pEnd); pAligned += 8 * cbVec)               \
        {                                                                           \
            ((VEC *)pAligned)[0] = v;                                               \
            ((VEC *)pAligned)[1] = v;                                               \
            ((VEC *)pAligned)[2] = v;                                               \
            ((VEC *)pAligned)[3] = v;                                               \
            ((VEC *)pAligned)[4] = v;                                               \
            ((VEC *)pAligned)[5] = v;                                               \
            ((VEC *)pAligned)[6] = v;                                               \
            ((VEC *)pAligned)[7] = v;                                               \
        }                                                                           \
        for (; pAligned + cbVec <= (pEnd); pAligned += cbVec)                       \
            *(VEC *)pAligned = v;                                                   \
        __builtin_memcpy((pEnd) - cbVec, &v, cbVec);                                \
    } while (0)

typedef unsigned char VEC16 __attribute__((vector_size(16), may_alias));

/* TRUE when the cb bytes at pb are all ch, byte by byte. */
ZUBOOL IsFillBytes(const unsigned char *pb, unsigned char ch, size_t cb)
{
    for (size_t i = 0; i < cb; i++)
        if (pb[i] != ch)
            return FALSE;
    return TRUE;
}

#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
void FillSse(char *p, char *pEnd, unsigned char ch)
{
    QUILLOCK_FILL_VECTORS(VEC16, p, pEnd, ch);
}

#if defined(__x86_64__) || defined(__i386__)
typedef unsigned char VEC32 __attribute__((vector_size(32), may_alias));

#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
__attribute__((target("avx2"))) void FillAvx2(char *p, char *pEnd, unsigned char ch)
{
    QUILLOCK_FILL_VECTORS(VEC32, p, pEnd, ch);
}

/* TRUE when every byte of [p, pEnd) (128 bytes at least) is ch: the
 * unaligned head and tail, aligned 512 bytes at a time between them. */
__attribute__((target("avx2"))) ZUBOOL IsFillAvx2(const char *p, const char *pEnd, unsigned char ch)
{
    typedef char VEC32C __attribute__((vector_size(32)));
    const VEC32 v = (VEC32){} + ch;
    VEC32 vEdge;
    __builtin_memcpy(&vEdge, p, sizeof(vEdge));
    VEC32C vAll = (VEC32C)(vEdge == v);
    __builtin_memcpy(&vEdge, pEnd - sizeof(vEdge), sizeof(vEdge));
    vAll &= (VEC32C)(vEdge == v);
    const char *pAligned = (const char *)(((uintptr_t)p + 32) & ~(uintptr_t)31);
    for (; pAligned + 512 <= pEnd; pAligned += 512)
    {
        const VEC32 *pv = (const VEC32 *)pAligned;
        vAll &= (VEC32C)((pv[0] == v) & (pv[1] == v) & (pv[2] == v) & (pv[3] == v)
                         & (pv[4] == v) & (pv[5] == v) & (pv[6] == v) & (pv[7] == v)
                         & (pv[8] == v) & (pv[9] == v) & (pv[10] == v) & (pv[11] == v)
                         & (pv[12] == v) & (pv[13] == v) & (pv[14] == v) & (pv[15] == v));
        if (__builtin_ia32_pmovmskb256(vAll) != -1)
            return FALSE;
    }
    for (; pAligned + 32 <= pEnd; pAligned += 32)
        vAll &= (VEC32C)(*(const VEC32 *)pAligned == v);
    return __builtin_ia32_pmovmskb256(vAll) == -1;
}

/* 1 when the processor has AVX2, 0 when not, -1 before the first look. */
volatile int iHaveAvx2 = -1;

ZUBOOL HaveAvx2(void)
{
    int i = __atomic_load_n(&iHaveAvx2, __ATOMIC_RELAXED);
    if (i < 0)
    {
        __builtin_cpu_init();                       /* may come before the runtime's constructors */
        i = __builtin_cpu_supports("avx2") ? 1 : 0;
        __atomic_store_n(&iHaveAvx2, i, __ATOMIC_RELAXED);
    }
    return i != 0;
}
#endif

} /* namespace */

ZUBOOL QuillockMemIsFill(const void *pv, unsigned char ch, size_t cb)
{
#if defined(__x86_64__) || defined(__i386__)
    if (cb >= 128 && HaveAvx2())
        return IsFillAvx2((const char *)pv, (const char *)pv + cb, ch);
#endif
    return cb <= sizeof(achPaddingPage) && ch == QUILLOCK_PAD_BYTE ? QuillockMemEqual(pv, achPaddingPage, cb)
                                                                   : IsFillBytes((const unsigned char *)pv, ch, cb);
}

void QuillockMemFillLarge(void *pv, unsigned char ch, size_t cb)
{
    char *p = (char *)pv;
#if defined(__x86_64__) || defined(__i386__)
    if (cb >= 128 && HaveAvx2())
    {
        FillAvx2(p, p + cb, ch);
        return;
    }
#endif
    if (cb < 2048)
        __builtin_memset(pv, ch, cb);
    else
        FillSse(p, p + cb, ch);
}

