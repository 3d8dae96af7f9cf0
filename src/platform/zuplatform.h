/*
 * zuplatform.h - the one contract between the library and the operating
 * system.  Every system service the library uses is declared here and
 * implemented once per system under src/platform/<system>/.  Nothing outside
 * src/platform calls the system directly.
 *
 * Rules for every function in this file: it allocates no memory from the C
 * runtime's heap, it may be called from any thread, and it never faults on
 * an argument it is asked to examine (addresses being looked up).
 */
#ifndef ZUPLATFORM_H
#define ZUPLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include "zubase.h"

/* ---- Address bounds ------------------------------------------------------
 * The lowest address a valid pointer may hold, and the end of the user
 * address space (0xC0000000 on i386, the top of the 47-bit user space on
 * x86-64).  Every pointer validity test uses these two. */
#define ZU_ADDR_LOWEST      ((uintptr_t)0x10000u)
#if UINTPTR_MAX > 0xFFFFFFFFu
#define ZU_ADDR_END         ((uintptr_t)0x800000000000ull)
#else
#define ZU_ADDR_END         ((uintptr_t)0xC0000000u)
#endif

/* ---- Page mappings (src/platform/linux/zuosmem.cpp) ---------------------
 * Reserve: address space with no access and no swap reservation.  With
 * fShared the mapping is shared anonymous memory (children see it after
 * fork).  Commit: read/write, reads zeros the first time.  Decommit:
 * contents discarded, access revoked.  Where the kernel has guard regions,
 * reserved pages are guard pages inside one read/write mapping.
 * All return TRUE on success (pointers: NULL on failure). */
void   *zuOsMemReserve(size_t cb, ZUBOOL fShared, ZUBOOL fCommit);
ZUBOOL  zuOsMemRelease(void *pv, size_t cb);
ZUBOOL  zuOsMemCommit(void *pv, size_t cb);
ZUBOOL  zuOsMemDecommit(void *pv, size_t cb);
/* TRUE when reserved pages are kernel guard regions (decided once, at the
 * first reservation; the setting "ZUBASE_NO_GUARD_REGIONS" or a call to
 * zuOsMemForceProtection before then forces access protection). */
ZUBOOL  zuOsMemGuardRegions(void);
void    zuOsMemForceProtection(void);

/* ---- Waiting (src/platform/linux/zuossync.cpp) ---------------------------
 * Futex wait while *pu == uExpected (returns on wake, signal or change);
 * wake up to cWake waiters (INT32_MAX: all).  fShared: the word may live in
 * memory shared between processes. */
void    zuOsWait(volatile uint32_t *pu, uint32_t uExpected, ZUBOOL fShared);
void    zuOsWake(volatile uint32_t *pu, int32_t cWake, ZUBOOL fShared);
void    zuOsYield(void);
void    zuOsSleepMs(uint32_t cMs);

/* ---- Identity (src/platform/linux/zuosproc.cpp) -------------------------- */
uint32_t zuOsProcessId(void);
uint32_t zuOsThreadId(void);            /* kernel thread id, cached per thread */

/* ---- Clock (src/platform/linux/zuostime.cpp) -----------------------------
 * Local date and time with the clock's real microseconds; computing the
 * zone offset reads the system's zone file once, without allocating. */
typedef struct _zuOsDateTime
{
    uint32_t uYear, uMonth, uDay, uHour, uMin, uSec, uMicro;
} ZUOSDATETIME;
ZUBOOL  zuOsLocalTime(ZUOSDATETIME *pdt);

/* ---- Output (src/platform/linux/zuosio.cpp) ------------------------------
 * Write all cb bytes to a file descriptor (retries short writes and EINTR);
 * returns the bytes written. */
size_t  zuOsWrite(int fd, const void *pv, size_t cb);

/* ---- Debugging (src/platform/linux/zuosdebug.cpp) ------------------------
 * A breakpoint instruction: an attached debugger stops here and can
 * continue; without one the process receives SIGTRAP. */
void    zuOsBreakpoint(void);

/* ---- Environment (src/platform/linux/zuosenv.cpp) ----------------------- */
/* The process environment as the C runtime keeps it at this moment: a
 * NULL-terminated array of NAME=value strings in the runtime's order, or
 * NULL when the environment is empty; reads one pointer, allocates nothing,
 * thread-safe as long as nobody changes the environment meanwhile. */
char *const *zuOsEnvironment(void);
/* Writes the dynamic loader's search directories for the program, in the
 * order the loader reports them (the program's run paths, LD_LIBRARY_PATH
 * as read at start-up, the loader's system directories), separated by ':',
 * into pszBuffer: whole directories only, at most cbBuffer - 1 characters
 * and a NUL; FALSE (buffer empty) when the loader cannot report them.
 * Thread-safe (callers are serialised), allocates nothing on success. */
ZUBOOL  zuOsLoaderSearchPath(char *pszBuffer, size_t cbBuffer);

#endif /* ZUPLATFORM_H */
