// A chain of three functions built without frame pointers (-O2
// -fomit-frame-pointer, as the system's own libraries are): StackChain1
// calls StackChain2, which calls StackChain3, which calls pfnLeaf(pv); each
// works on after its call, so that none is a jump and each has a frame of
// its own on the stack.
#ifndef ZUSTACKCHAIN_H
#define ZUSTACKCHAIN_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*PFNSTACKLEAF)(void *pv);
void *StackChain1(PFNSTACKLEAF pfnLeaf, void *pv);
void *StackChain2(PFNSTACKLEAF pfnLeaf, void *pv);
void *StackChain3(PFNSTACKLEAF pfnLeaf, void *pv);

// The same with frame pointers (-O2 -fno-omit-frame-pointer): StackChainFp1
// calls StackChainFp2, which calls pfnLeaf(pv).
void *StackChainFp1(PFNSTACKLEAF pfnLeaf, void *pv);
void *StackChainFp2(PFNSTACKLEAF pfnLeaf, void *pv);

// Calls pfnLeaf(pv) from a frame that realigns its stack to 64 bytes.
void *StackRealigned(PFNSTACKLEAF pfnLeaf, void *pv);

// Calls pfnLeaf(pv) through the path uPath: cLevels levels, each of them a
// call through one of two functions chosen by the next bit of uPath, so
// that each path is a stack of its own of 2 * cLevels frames.
void *StackBranch(PFNSTACKLEAF pfnLeaf, void *pv, unsigned uPath, unsigned cLevels);

// Reads the byte at pv with its stack pointer set to a page that is not
// mapped, so that a walk of its stack faults at once.
unsigned char StackBrokenRead(const void *pv);

// Calls pfnLeaf(pv) from a frame whose call-frame information puts its
// CFA a gigabyte outward of its stack pointer.
void *StackBogusCfa(PFNSTACKLEAF pfnLeaf, void *pv);
// The same with the CFA a megabyte outward: within the fast walk's sanity
// distance, but past the top of a small stack.
void *StackFarCfa(PFNSTACKLEAF pfnLeaf, void *pv);

// Reads the byte at pv; its instruction that reads is at
// StackFaultingReadInsn, not its first.
unsigned char StackFaultingRead(const void *pv);
extern const char StackFaultingReadInsn[];

#ifdef __cplusplus
}

#include <vector>
#include "zuStack/zustack.h"

// The function whose code holds a frame's instruction, the one before the
// address the frame gives (the unwinder's lookup takes it as a return
// address: it looks at the byte before).
inline const void *StackFunctionOf(const void *pvFrame)
{
    return _Unwind_FindEnclosingFunction(const_cast<void *>(pvFrame));
}

// The frames of stack id.
inline std::vector<const void *> StackFramesOf(ZUSTACKID id)
{
    void    *apv[ZUSTACK_DEPTH_MAX];
    unsigned c = ZuStackFrames(id, apv, ZUSTACK_DEPTH_MAX);
    return std::vector<const void *>(apv, apv + c);
}
#endif

#endif // ZUSTACKCHAIN_H
