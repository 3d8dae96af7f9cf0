// The stack fixtures of zustackchain.h built with frame pointers, and one
// that realigns its stack.
#include "zustackchain.h"

extern volatile int iStackChainSink;

__attribute__((noinline)) void *StackChainFp2(PFNSTACKLEAF pfnLeaf, void *pv)
{
    void *pvResult = pfnLeaf(pv);
    iStackChainSink += 2;
    return pvResult;
}

__attribute__((noinline)) void *StackChainFp1(PFNSTACKLEAF pfnLeaf, void *pv)
{
    void *pvResult = StackChainFp2(pfnLeaf, pv);
    iStackChainSink += 1;
    return pvResult;
}

__attribute__((noinline, force_align_arg_pointer)) void *StackRealigned(PFNSTACKLEAF pfnLeaf, void *pv)
{
    _Alignas(64) volatile char ach[64];
    ach[0] = (char)iStackChainSink;
    void *pvResult = pfnLeaf(pv);
    iStackChainSink += ach[0];
    return pvResult;
}
