/*
 * zulogargs.h - the argument cursor of function tracing: walks the
 * parameter values given to zuLogStart/zuLogEntry/zuLogExit/zuLogStop,
 * either as variable arguments or as argument slots in memory (zulog.h
 * describes both forms).
 */
#ifndef ZULOGARGS_H
#define ZULOGARGS_H

#include "zuinternal.h"
#include "zuString/zustring.h"

/* Bytes of one argument slot in memory. */
#define ZULOG_CB_ARGSLOT        ((ZUSIZE)sizeof(void *))
/* Room a structure passed in registers is copied to. */
#define ZULOG_CB_REGSTRUCT      16u

#if defined(__x86_64__)
/* The variable-argument state of the x86-64 System V calling convention. */
struct zulogSysVVaList
{
    uint32_t        gp_offset;          /* next general register in reg_save_area */
    uint32_t        fp_offset;
    unsigned char  *overflow_arg_area;  /* next argument passed in memory          */
    unsigned char  *reg_save_area;
};
static_assert(sizeof(va_list) == sizeof(zulogSysVVaList), "System V va_list");
#define ZULOG_CB_GPREGS         48u     /* six general registers */
#elif defined(__i386__)
static_assert(sizeof(va_list) == sizeof(unsigned char *), "i386 va_list is a pointer");
#else
#error "zulogargs.h: no argument cursor for this processor"
#endif

typedef struct _zuLogArgs
{
    va_list                *pArgs;      /* the argument form, or NULL          */
    const unsigned char    *pbSlots;    /* the memory form, or NULL            */
} ZULOGARGS, *PZULOGARGS;

/* TRUE when there are values to take. */
inline ZUBOOL zulogArgsPresent(PZULOGARGS pArgs)
{
    return pArgs->pArgs || pArgs->pbSlots;
}

/* The next integer of up to 32 bits. */
inline ZUSIZE zulogArgsU32(PZULOGARGS pArgs)
{
    if (pArgs->pArgs)
        return va_arg(*pArgs->pArgs, ZUSIZE);          /* NOLINT(clang-analyzer-valist.Uninitialized): started by the caller */
    ZUSIZE u;
    zuMemCpy(&u, pArgs->pbSlots, sizeof(u));
    pArgs->pbSlots += ZULOG_CB_ARGSLOT;
    return u;
}

/* The next pointer. */
inline const void *zulogArgsPtr(PZULOGARGS pArgs)
{
    if (pArgs->pArgs)
        return va_arg(*pArgs->pArgs, const void *);    /* NOLINT(clang-analyzer-valist.Uninitialized): started by the caller */
    const void *pv;
    zuMemCpy(&pv, pArgs->pbSlots, sizeof(pv));
    pArgs->pbSlots += ZULOG_CB_ARGSLOT;
    return pv;
}

/* The address of the next value of cb bytes passed by value (a structure,
 * or an integer of more than 32 bits); pvScratch (ZULOG_CB_REGSTRUCT bytes)
 * receives a value that came in registers. */
inline const void *zulogArgsBlock(PZULOGARGS pArgs, ZUSIZE cb, void *pvScratch)
{
    const unsigned char *pb;
    if (!pArgs->pArgs)
    {
        pb = pArgs->pbSlots;
        pArgs->pbSlots += (cb + ZULOG_CB_ARGSLOT - 1) & ~(ZULOG_CB_ARGSLOT - 1);
        return pb;
    }
#if defined(__x86_64__)
    zulogSysVVaList *pva = (zulogSysVVaList *)&(*pArgs->pArgs)[0];
    ZUSIZE cb8 = (cb + 7) & ~7u;
    if (cb <= ZULOG_CB_REGSTRUCT && pva->gp_offset + cb8 <= ZULOG_CB_GPREGS)
    {
        zuMemCpy(pvScratch, pva->reg_save_area + pva->gp_offset, cb8);
        pva->gp_offset += cb8;
        return pvScratch;
    }
    pb = pva->overflow_arg_area;
    pva->overflow_arg_area += cb8;
#else
    (void)pvScratch;
    unsigned char *pbNext;
    zuMemCpy(&pbNext, pArgs->pArgs, sizeof(pbNext));
    pb = pbNext;
    pbNext += (cb + 3) & ~3u;
    zuMemCpy(pArgs->pArgs, &pbNext, sizeof(pbNext));
#endif
    return pb;
}

#endif /* ZULOGARGS_H */
