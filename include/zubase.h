/*
 * zubase.h - shared types of the RiraviDer support library.
 *
 * Sizes, counts, booleans and flag words are 32 bits on every build;
 * pointers are native (32 bits on i386, 64 bits on x86-64).
 */
#ifndef ZUBASE_H
#define ZUBASE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ZUSIZE;            /* unsigned 32-bit size or count */
typedef ZUSIZE  *PZUSIZE;
typedef uint32_t ZUBOOL;            /* 0 false, non-zero true        */
typedef ZUBOOL  *PZUBOOL;
typedef uint32_t ZUFLAGS;           /* 32-bit flag word              */
typedef ZUFLAGS *PZUFLAGS;

typedef ZUSIZE   HZULOGMOD;         /* registered log module, 0 = none */

#ifndef TRUE
#define TRUE  1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Packed 64-bit local time, lowest bits first.  Year 0 means "not set". */
typedef struct _zuTime
{
    uint64_t Year  : 16;            /* e.g. 2026                 */
    uint64_t Month : 4;             /* 1-12                      */
    uint64_t Day   : 5;             /* 1-31                      */
    uint64_t Hour  : 5;             /* 0-23                      */
    uint64_t Min   : 6;             /* 0-59                      */
    uint64_t Sec   : 6;             /* 0-59                      */
    uint64_t Micro : 22;            /* 0-999999                  */
} ZUTIME, *PZUTIME;
typedef const ZUTIME *PCZUTIME;

/* 64-bit integer as two 32-bit words (carries every value to the formatter). */
typedef struct zu64bit_unsigned
{
    uint32_t ulLo;
    uint32_t ulHi;
} ZU64U, ZUSIZE64;

#define ZUPAGESIZE                  4096u

/* Page-block flags. */
#define ZUHEAP_BAF_SHARED           0x01u
#define ZUHEAP_BAF_HIGHMEM          0x02u
#define ZUHEAP_BAF_TILED            0x04u
#define ZUHEAP_BAF_GIVEABLE         0x08u
#define ZUHEAP_BAF_GETTABLE         0x10u
#define ZUHEAP_BAF_RESERVE_ONLY     0x20u
#define ZUHEAP_BAF_MASK             0x2Fu

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(ZUTIME) == 8, "ZUTIME is one 64-bit word");
static_assert(sizeof(ZUSIZE64) == 8, "ZUSIZE64 is two 32-bit words");
#else
_Static_assert(sizeof(ZUTIME) == 8, "ZUTIME is one 64-bit word");
#endif

#endif /* ZUBASE_H */
