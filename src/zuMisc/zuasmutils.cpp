/*
 * zuasmutils.cpp - getters of processor registers.
 *
 * Naked functions: no prologue, so each reads the registers exactly as the
 * call left them (the frame pointer is the caller's, the stack pointer
 * addresses the return address) and returns at once.  Results are in eax
 * (rax) on both processors.
 */
#include "zumisc.h"

ZU_FILE_ID("zuasmutils.cpp");

#if defined(__x86_64__)
#define ZU_ASM_SP  "%rsp"
#define ZU_ASM_BP  "%rbp"
#define ZU_ASM_AX  "%rax"
#define ZU_ASM_MOV "movq"
#elif defined(__i386__)
#define ZU_ASM_SP  "%esp"
#define ZU_ASM_BP  "%ebp"
#define ZU_ASM_AX  "%eax"
#define ZU_ASM_MOV "movl"
#else
#error "register getters exist for i386 and x86-64"
#endif

/* A selector is 16 bits; clear the rest of the result first. */
#define ZU_SEGMENT_GETTER(name, seg)                                    \
    __attribute__((naked, noinline)) ZUSIZE name(void)                 \
    {                                                                   \
        __asm__("xorl %eax, %eax\n\t"                                   \
                "movw %" seg ", %ax\n\t"                                \
                "ret");                                                 \
    }

ZU_SEGMENT_GETTER(zuGetCS, "cs")
ZU_SEGMENT_GETTER(zuGetDS, "ds")
ZU_SEGMENT_GETTER(zuGetES, "es")
ZU_SEGMENT_GETTER(zuGetFS, "fs")
ZU_SEGMENT_GETTER(zuGetGS, "gs")
ZU_SEGMENT_GETTER(zuGetSS, "ss")

__attribute__((naked, noinline)) uintptr_t zuGetEBP(void)
{
    __asm__(ZU_ASM_MOV " " ZU_ASM_BP ", " ZU_ASM_AX "\n\t"
            "ret");
}

__attribute__((naked, noinline)) uintptr_t zuGetESP(void)
{
    __asm__(ZU_ASM_MOV " " ZU_ASM_SP ", " ZU_ASM_AX "\n\t"
            "ret");
}

__attribute__((naked, noinline)) uintptr_t zuGetEIP(void)
{
    __asm__(ZU_ASM_MOV " (" ZU_ASM_SP "), " ZU_ASM_AX "\n\t"
            "ret");
}
