// The stack fixtures of zustackchain.h, built with -O2 -fomit-frame-pointer.
#include "zustackchain.h"

// Makes call stacks of known shape around a leaf callback, for testing code that walks stacks. The
// chain and branch functions pass pfnLeaf and pv down unchanged, hand the leaf's result back up
// and add to the sink once their nested call returns. The assembly functions fix the exact
// instructions, stack pointer and call-frame information an unwinder meets, in one variant for
// x86_64 and one for 32-bit x86. The sink is volatile so that its updates are really carried out;
// its total means nothing.
volatile int iStackChainSink;

__attribute__((noinline)) void *StackChain3(PFNSTACKLEAF pfnLeaf, void *pv)
{
    void *pvResult = pfnLeaf(pv);
    iStackChainSink += 3;
    return pvResult;
}

__attribute__((noinline)) void *StackChain2(PFNSTACKLEAF pfnLeaf, void *pv)
{
    void *pvResult = StackChain3(pfnLeaf, pv);
    iStackChainSink += 2;
    return pvResult;
}

__attribute__((noinline)) void *StackChain1(PFNSTACKLEAF pfnLeaf, void *pv)
{
    void *pvResult = StackChain2(pfnLeaf, pv);
    iStackChainSink += 1;
    return pvResult;
}

static void *BranchA(PFNSTACKLEAF pfnLeaf, void *pv, unsigned uPath, unsigned cLevels);
static void *BranchB(PFNSTACKLEAF pfnLeaf, void *pv, unsigned uPath, unsigned cLevels);

// Takes one bit of uPath per level, lowest first. With uPath 2 and cLevels 2, bit 0 is clear, so
// BranchB goes on with uPath 1 and cLevels 1; that bit is set, so BranchA goes on with 0 and 0,
// and the leaf is called. Bits past cLevels are ignored.
__attribute__((noinline)) void *StackBranch(PFNSTACKLEAF pfnLeaf, void *pv, unsigned uPath, unsigned cLevels)
{
    // Nothing is left to do after this call, so it can be compiled as a jump; the last StackBranch
    // then adds no frame to the 2 * cLevels before it.
    if (!cLevels)
        return pfnLeaf(pv);
    void *pvResult = (uPath & 1) ? BranchA(pfnLeaf, pv, uPath >> 1, cLevels - 1)
                                 : BranchB(pfnLeaf, pv, uPath >> 1, cLevels - 1);
    iStackChainSink += 1;
    return pvResult;
}

__attribute__((noinline)) static void *BranchA(PFNSTACKLEAF pfnLeaf, void *pv, unsigned uPath, unsigned cLevels)
{
    void *pvResult = StackBranch(pfnLeaf, pv, uPath, cLevels);
    iStackChainSink += 2;
    return pvResult;
}

// Adding 3 where BranchA adds 2 keeps the two bodies different; identical ones could be folded
// into one at -O2, and paths would share stacks.
__attribute__((noinline)) static void *BranchB(PFNSTACKLEAF pfnLeaf, void *pv, unsigned uPath, unsigned cLevels)
{
    void *pvResult = StackBranch(pfnLeaf, pv, uPath, cLevels);
    iStackChainSink += 3;
    return pvResult;
}

#if defined(__x86_64__)
// The call-frame information still puts the return address at %rsp, so an unwinder reads it from
// 0x1000. The ret can't get back either, so pv has to be an address whose read faults.
__asm__(".text\n.globl StackBrokenRead\n.type StackBrokenRead,@function\nStackBrokenRead:\n"
        ".cfi_startproc\n"
        "    movq $0x1000, %rsp\n"
        "    movzbl (%rdi), %eax\n"
        "    ret\n"
        ".cfi_endproc\n.size StackBrokenRead,.-StackBrokenRead\n");
#else
__asm__(".text\n.globl StackBrokenRead\n.type StackBrokenRead,@function\nStackBrokenRead:\n"
        ".cfi_startproc\n"
        "    movl 4(%esp), %eax\n"
        "    movl $0x1000, %esp\n"
        "    movzbl (%eax), %eax\n"
        "    ret\n"
        ".cfi_endproc\n.size StackBrokenRead,.-StackBrokenRead\n");
#endif

#if defined(__x86_64__)
// The nop puts the reading instruction one byte past the entry, so the byte before it still
// belongs to this function.
__asm__(".text\n.globl StackFaultingRead\n.type StackFaultingRead,@function\nStackFaultingRead:\n"
        ".cfi_startproc\n"
        "    nop\n"
        ".globl StackFaultingReadInsn\nStackFaultingReadInsn:\n"
        "    movzbl (%rdi), %eax\n"
        "    ret\n"
        ".cfi_endproc\n.size StackFaultingRead,.-StackFaultingRead\n");
#else
__asm__(".text\n.globl StackFaultingRead\n.type StackFaultingRead,@function\nStackFaultingRead:\n"
        ".cfi_startproc\n"
        "    movl 4(%esp), %eax\n"
        ".globl StackFaultingReadInsn\nStackFaultingReadInsn:\n"
        "    movzbl (%eax), %eax\n"
        "    ret\n"
        ".cfi_endproc\n.size StackFaultingRead,.-StackFaultingRead\n");
#endif

/* A function NAME(pfn, pv) that calls pfn(pv) from a frame whose CFA
 * its call-frame information puts OFFSET bytes outward. */
#if defined(__x86_64__)
#define STACK_CFA_AT(NAME, OFFSET)                                                       \
    __asm__(".text\n.globl " #NAME "\n.type " #NAME ",@function\n" #NAME ":\n"        \
            ".cfi_startproc\n"                                                          \
            "    subq $8, %rsp\n"                                                       \
            ".cfi_def_cfa_offset " #OFFSET "\n"                                         \
            "    movq %rdi, %rax\n"                                                     \
            "    movq %rsi, %rdi\n"                                                     \
            "    call *%rax\n"                                                          \
            "    addq $8, %rsp\n"                                                       \
            ".cfi_def_cfa_offset 8\n"                                                   \
            "    ret\n"                                                                 \
            ".cfi_endproc\n.size " #NAME ",.-" #NAME "\n")
#else
// After the subtraction pfn lies at 12(%esp) and pv at 16(%esp). Pushing pv moves pfn to 16(%esp),
// which is why both operands read 16; addl $12 drops the 8 bytes and the pushed argument.
#define STACK_CFA_AT(NAME, OFFSET)                                                       \
    __asm__(".text\n.globl " #NAME "\n.type " #NAME ",@function\n" #NAME ":\n"        \
            ".cfi_startproc\n"                                                          \
            "    subl $8, %esp\n"                                                       \
            ".cfi_def_cfa_offset " #OFFSET "\n"                                         \
            "    pushl 16(%esp)\n"                                                      \
            "    call *16(%esp)\n"                                                      \
            "    addl $12, %esp\n"                                                      \
            ".cfi_def_cfa_offset 4\n"                                                   \
            "    ret\n"                                                                 \
            ".cfi_endproc\n.size " #NAME ",.-" #NAME "\n")
#endif
// On x86_64 an unwinder looks for the return address 8 bytes below the CFA, at %rsp + 0x3ffffff8,
// though it lies at %rsp + 8.
STACK_CFA_AT(StackBogusCfa, 0x40000000);
STACK_CFA_AT(StackFarCfa, 0x100000);
