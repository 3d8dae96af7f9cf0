/*
 * zuosdebug.cpp - the breakpoint instruction.
 */
#include "zuinternal.h"

void zuOsBreakpoint(void)
{
    __asm__ volatile("int3");
}
