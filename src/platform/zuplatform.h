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

#include <errno.h>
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
 * Reserved pages fault on any access; committed pages are read/write and
 * read zeros after a reservation or a decommit; decommit discards the
 * contents.  Two ways keep reserved pages from access: kernel guard regions
 * inside one read/write mapping (ZUOSMEM_GUARD), or no access at all
 * (PROT_NONE).  Which one is decided once per kind of memory, at its first
 * use.  Every function here is thread-safe and allocates nothing; cb is a
 * multiple of the page size throughout. */
#define ZUOSMEM_SHARED      0x1u    /* shared anonymous memory: children see it after fork */
#define ZUOSMEM_GUARD       0x2u    /* reserved pages are guard regions                   */

/* Maps cb bytes at exactly pvAt (NULL: where the system likes), shared
 * when fShared, committed when fCommit, and stores the mapping's ZUOSMEM_
 * kind in *pfKind for the calls below; NULL on failure or when pvAt is
 * taken. */
void   *zuOsMemReserve(void *pvAt, size_t cb, ZUBOOL fShared, ZUBOOL fCommit, ZUFLAGS *pfKind);
/* Unmaps [pv, pv + cb); TRUE on success. */
ZUBOOL  zuOsMemRelease(void *pv, size_t cb);
/* Makes [pv, pv + cb) of a mapping of kind fKind read/write; TRUE on success. */
ZUBOOL  zuOsMemCommit(void *pv, size_t cb, ZUFLAGS fKind);
/* As zuOsMemCommit, for pages that are all reserved (their contents are not
 * kept) and that the caller writes at once: where that takes no extra call
 * (private memory with access protection, committed by mapping fresh
 * read/write pages over the range), the pages are brought in by the commit
 * itself instead of by one fault each.  Should the mapping fail, the range
 * stays reserved. */
ZUBOOL  zuOsMemCommitNew(void *pv, size_t cb, ZUFLAGS fKind);
/* Discards the contents of [pv, pv + cb) and revokes all access; TRUE on success. */
ZUBOOL  zuOsMemDecommit(void *pv, size_t cb, ZUFLAGS fKind);
/* A stretch of memory: its first byte and its size (laid out as struct iovec). */
typedef struct _zuOsRange
{
    const void *pv;
    size_t      cb;
} ZUOSRANGE;
/* Commits the cRanges reserved ranges of paRanges, all in mappings of kind
 * fKind, and brings their pages in, by two calls for them all (private
 * guard-region memory, where the kernel advises the process itself on many
 * ranges: process_madvise with PIDFD_SELF, Linux 6.15 and later).  Returns
 * how many ranges, from the first, are committed; the others stay reserved.
 * 0 where it cannot be done (and from then on for every call, unless the
 * kernel only lacked memory).  Pages the kernel could not bring in come in
 * at their first touch. */
size_t  zuOsMemCommitRanges(const ZUOSRANGE *paRanges, size_t cRanges, ZUFLAGS fKind);
/* TRUE when reserved pages of the kind (shared or private) are kernel guard
 * regions; decided at the first reservation or call (the decision is read
 * inline, zuOsMemGuardRegionsDecide makes it). */
#define ZUOSMEM_MODE_UNDECIDED   0u
#define ZUOSMEM_MODE_GUARDS      1u
#define ZUOSMEM_MODE_PROTECTION  2u
extern volatile uint32_t azuOsMemKindMode[2];
ZUBOOL  zuOsMemGuardRegionsDecide(ZUBOOL fShared);
static inline ZUBOOL zuOsMemGuardRegions(ZUBOOL fShared)
{
    uint32_t enmMode = __atomic_load_n(&azuOsMemKindMode[fShared ? 1 : 0], __ATOMIC_ACQUIRE);
    return enmMode != ZUOSMEM_MODE_UNDECIDED ? enmMode == ZUOSMEM_MODE_GUARDS : zuOsMemGuardRegionsDecide(fShared);
}
/* Makes every kind not yet decided use access protection; the setting
 * "ZUBASE_NO_GUARD_REGIONS" (present, with any value) does the same. */
void    zuOsMemForceProtection(void);

/* ---- Start-up settings (src/platform/linux/zuosmem.cpp) ------------------
 * The value of an environment variable straight from the process's
 * environment (NULL when absent, "" when set empty), for the few settings
 * the platform layer reads before the library's environment readers run;
 * thread-safe as long as nobody changes the environment, allocates nothing. */
const char *zuOsEnvPeek(const char *pszName);

/* ---- Waiting (src/platform/linux/zuossync.cpp) ---------------------------
 * fShared: the word may live in memory shared between processes (the wait
 * and the wake of one word must agree on it). */
/* Sleeps while *pu == uExpected; returns at once if it differs, and may also
 * return on a wake, a signal or spuriously: callers re-check their word. */
void    zuOsWait(volatile uint32_t *pu, uint32_t uExpected, ZUBOOL fShared);
/* Wakes up to cWake threads sleeping on pu (INT32_MAX: all). */
void    zuOsWake(volatile uint32_t *pu, int32_t cWake, ZUBOOL fShared);
/* Gives the processor to another ready thread, if there is one. */
void    zuOsYield(void);
/* Sleeps at least cMs milliseconds (resumes after signals). */
void    zuOsSleepMs(uint32_t cMs);

/* ---- Identity and end (src/platform/linux/zuosproc.cpp) ------------------
 * Both are cached; in a forked child both give the child's own ids once
 * fork has returned there (a fork handler clears the caches). */
/* The caches, and the calls that fill them (the first time, and in a
 * forked child). */
extern __thread uint32_t tlszuOsThreadId __attribute__((tls_model("initial-exec")));
extern uint32_t uzuOsProcessId;
uint32_t zuOsProcessIdRead(void);
uint32_t zuOsThreadIdRead(void);
/* Id of the calling process. */
static inline uint32_t zuOsProcessId(void)
{
    uint32_t uPid = __atomic_load_n(&uzuOsProcessId, __ATOMIC_RELAXED);
    return __builtin_expect(uPid != 0, 1) ? uPid : zuOsProcessIdRead();
}
/* Kernel thread id of the calling thread; unique among live threads. */
static inline uint32_t zuOsThreadId(void)
{
    uint32_t uTid = tlszuOsThreadId;
    return __builtin_expect(uTid != 0, 1) ? uTid : zuOsThreadIdRead();
}
/* TRUE when uTid is a live thread of the calling process (in a forked
 * child, the threads of its parent are not). */
ZUBOOL  zuOsThreadAlive(uint32_t uTid);
/* Ends the process at once with the status: no exit handlers, no
 * destructors, no stream flush. */
__attribute__((noreturn)) void zuOsExit(int iStatus);

/* ---- Clock (src/platform/linux/zuostime.cpp) -----------------------------
 * Local date and time with the clock's real microseconds.  The zone comes
 * from TZ or /etc/localtime; its file is read once, without allocating, and
 * the first caller's reading is shared by every thread. */
typedef struct _zuOsDateTime
{
    uint32_t uYear, uMonth, uDay, uHour, uMin, uSec, uMicro;
} ZUOSDATETIME;
/* The local date and time now; FALSE when the clock cannot be read. */
ZUBOOL  zuOsLocalTime(ZUOSDATETIME *pdt);
/* The clock zuOsLocalTime reads: seconds since 1970-01-01 00:00:00 UTC
 * (without leap seconds) and microseconds; FALSE when it cannot be read. */
ZUBOOL  zuOsClockNow(int64_t *piSec, uint32_t *puMicro);
/* The local date and time of the moment iSec seconds (UTC, without leap
 * seconds) and uMicro microseconds after 1970-01-01 00:00:00. */
void    zuOsLocalTimeOf(int64_t iSec, uint32_t uMicro, ZUOSDATETIME *pdt);

/* ---- Output (src/platform/linux/zuosio.cpp) ------------------------------
 * Write all cb bytes to a file descriptor (retries short writes and EINTR);
 * returns the bytes written. */
size_t  zuOsWrite(int fd, const void *pv, size_t cb);
/* Reads the file pszName (never making a terminal the controlling one nor
 * waiting for a FIFO, closed again) into pv, at most cb bytes; TRUE with
 * the bytes read in *pcbRead and *pfWhole telling whether that was all of
 * it, FALSE when it cannot be opened or read. */
ZUBOOL  zuOsFileRead(const char *pszName, void *pv, size_t cb, size_t *pcbRead, ZUBOOL *pfWhole);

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

/* ---- Log file and system log (src/platform/linux/zuoslog.cpp) ----------
 * Thread-safe for distinct records (the log facility serialises the use of
 * its one record); nothing here allocates.
 *
 * Every descriptor kept here lives at a high number (ZUOS_FD_FLOOR, or half
 * the soft limit of descriptors when that is lower; never 0 to 2), is closed
 * on exec, and is checked before each use: when the program has closed it
 * or put something else at its number (same number, other file, other
 * access), the library never writes there but opens its file anew. */
#define ZUOS_FD_FLOOR       512

/* Moves fd to the lowest free number at or above the floor, closed on exec,
 * and closes fd; fd itself when no such number is free. */
int     zuOsFdHigh(int fd);

/* A log file held by the process. */
typedef struct _zuOsLogFile
{
    int         fd;             /* -1: none                                      */
    ZUBOOL      fDevice;        /* a character device: not locked, never emptied */
    ZUBOOL      fStdErr;        /* gave up its file: writes to descriptor 2      */
    uint64_t    uDev, uIno;     /* what fd was opened on                         */
    const char *pszWhy;         /* a refusal or a failure: why, as a phrase      */
    char        szPath[4096];   /* the absolute name, for opening again          */
} ZUOSLOGFILE, *PZUOSLOGFILE;

/* Results of zuOsLogFileOpen. */
#define ZUOSLOG_OPENED      0   /* a regular file, held by this open; its content kept */
#define ZUOSLOG_DEVICE      1   /* a character device (/dev/null, a terminal)          */
#define ZUOSLOG_HELD        2   /* a regular file another open (process) holds          */
#define ZUOSLOG_REFUSED     3   /* neither: a FIFO, socket, directory or block device   */
#define ZUOSLOG_FAILED      4   /* cannot be opened, or would be created in /dev        */

/* Opens the log file pszName into *pFile, write-only for appending, closed
 * on exec, without ever waiting (a FIFO without a reader is refused, not
 * waited for) and without becoming the controlling terminal.  A missing
 * file is created with permissions 0644 before the umask, except on the
 * file system of /dev, where nothing is ever created.  A regular file is
 * held by an exclusive advisory lock on the new open file description
 * (others may read it but not take it), which is dropped when the last
 * descriptor of the description closes; its content is left as it is
 * (zuOsLogFileCut replaces it).  A character device is written as it is.
 * ZUOSLOG_OPENED and ZUOSLOG_DEVICE leave the file open in *pFile; any
 * other result leaves pFile->fd at -1 and, for REFUSED and FAILED, names
 * the reason in pFile->pszWhy ("a FIFO", "a directory", ...). */
int     zuOsLogFileOpen(const char *pszName, PZUOSLOGFILE pFile);
/* The absolute form of pszName ("" stays ""; a leading "./" goes) in the
 * cbAbs bytes at pszAbs; FALSE when it does not fit or the current folder
 * cannot be told. */
ZUBOOL  zuOsLogFileAbsolute(const char *pszName, char *pszAbs, size_t cbAbs);
/* Reads up to cb bytes at offset off of the open log file; the bytes read,
 * 0 at the end, SIZE_MAX when it cannot be read. */
size_t  zuOsLogFileRead(PZUOSLOGFILE pFile, uint64_t off, void *pv, size_t cb);
/* The size of the open log file (0 when it cannot be told). */
uint64_t zuOsLogFileSize(PZUOSLOGFILE pFile);
/* Cuts the open regular log file to its first cb bytes (0: empties it);
 * TRUE on success. */
ZUBOOL  zuOsLogFileCut(PZUOSLOGFILE pFile, uint64_t cb);
/* Closes the log file of *pFile (the descriptor only if it is still the
 * file's) and sets pFile->fd to -1. */
void    zuOsLogFileClose(PZUOSLOGFILE pFile);
/* Appends cb bytes to the log file with one write: after checking that
 * pFile->fd is still the file it opened.  When it is not, the file is
 * opened again by its absolute name (a regular file is then locked if it
 * can be, never emptied); when that fails, this and every later write go
 * to the standard error handle.  TRUE when all was written; else why not
 * is in pFile->pszWhy ("no space left on the device", ...). */
ZUBOOL  zuOsLogFileWrite(PZUOSLOGFILE pFile, const void *pv, size_t cb);
/* Sends one record (the major code 253, the minor code 42 and the cch
 * characters at pach) to the system log socket /dev/log as a datagram,
 * without waiting; dropped when there is no system log or it is full. */
void    zuOsSysLogSend(const char *pach, size_t cch);
/* The same to the datagram socket bound at pszSocket; TRUE when sent. */
ZUBOOL  zuOsSysLogSendTo(const char *pszSocket, const char *pach, size_t cch);

/* ---- Controlling terminal (src/platform/linux/zuosterm.cpp) -------------
 * The prompt of fatal messages.  Thread-safe (callers serialise prompts);
 * nothing here allocates. */
/* Opens the process's controlling terminal (/dev/tty) for reading and
 * writing; the descriptor, or -1 when the process has none. */
int     zuOsTermOpen(void);
/* Closes a descriptor from zuOsTermOpen. */
void    zuOsTermClose(int fdTerm);
/* Shows the title line and the text (each CR or LF in it breaks the line)
 * on the terminal, then the cButtons labels with papszButtons[iDefault]
 * marked as the default, and reads the answer: a line whose first letter is
 * a button's first letter (either case) picks that button, an empty line
 * the default, any other line asks again.  Returns the button's index, or
 * -1 when the user cancels (Esc) or the terminal gives no more input. */
int     zuOsTermPrompt(int fdTerm, const char *pszTitle, const char *pszText,
                       const char *const *papszButtons, int cButtons, int iDefault);

/* ---- Process information (src/platform/linux/zuosinfo.cpp) --------------
 * Thread-safe; nothing here allocates. */
/* Stores the full path of the running executable, NUL-terminated, and
 * returns its length; 0 when it cannot be had or does not fit in cbBuf - 1
 * characters. */
size_t  zuOsExecutablePath(char *pszBuf, size_t cbBuf);
/* The calling thread's stack: *puLow is the lowest address it may grow down
 * to, *puHigh the end above its outermost frame.  Found once per thread from
 * the process's memory map and cached; a signal handler running on an
 * alternate stack gets the thread's own stack too.  Safe in signal handlers.
 * FALSE, outputs untouched, when the memory map cannot be read. */
ZUBOOL  zuOsStackBounds(uintptr_t *puLow, uintptr_t *puHigh);

/* ---- Modules (src/platform/linux/zuosmodule.cpp) ------------------------ */
/* Finds the loaded module one of whose loadable segments holds the address
 * pv (which is never read): stores the module file's base name (the main
 * program's from its executable) in pszName, at most cchName - 1 characters
 * and a NUL, the segment's 1-based number among the module's loadable
 * segments in *piObject and pv's offset from the segment's start in
 * *puOffset; FALSE, nothing stored, when no module holds pv.  Answered
 * from a cache of the modules' segments that follows every change of the
 * loader's list.  Thread-safe; allocates nothing; waits for the loader's
 * lock (so not from a signal handler that may interrupt the loader). */
ZUBOOL  zuOsModuleFromAddress(const void *pv, char *pszName, size_t cchName, ZUSIZE *piObject,
                              uintptr_t *puOffset);
/* zuOsModuleFromAddress for reports and the fault handler, which may run
 * in a signal handler that interrupted the loader, or while a thread that
 * holds the loader's lock waits for a heap they hold: never waits for the
 * loader's lock, reads the cache as the last lookup (or start-up) left it,
 * so a module loaded since, before any other lookup, is not found.  Safe in
 * signal handlers; allocates nothing. */
ZUBOOL  zuOsModuleFromAddressNoWait(const void *pv, char *pszName, size_t cchName, ZUSIZE *piObject,
                                    uintptr_t *puOffset);
/* As zuOsModuleFromAddressNoWait, for the symbols of the module that holds
 * pv: stores the module file's path (as the loader names it; the main
 * program's executable's) in pszPath, at most cchPath - 1 characters and a
 * NUL, and its load bias (its addresses less the file's virtual addresses)
 * in *puBias; FALSE, nothing stored, when no module holds pv.  Safe in
 * signal handlers; allocates nothing. */
ZUBOOL  zuOsModulePathNoWait(const void *pv, char *pszPath, size_t cchPath, uintptr_t *puBias);
/* The generation of the loader's list of modules: a number, never 0, that
 * grows whenever a module was loaded or unloaded, so that what was learnt
 * of an address under one generation holds while it is current; 0 when
 * the loader does not tell.  Thread-safe; allocates nothing; takes the
 * loader's lock briefly (so not from a signal handler that may interrupt
 * the loader). */
uint64_t zuOsModuleGeneration(void);
/* An identity of the loaded module that holds the address pv (never
 * read): a number with its top bit set (so never a generation), the same
 * while that module stays loaded, another for a module loaded later in its
 * place; 0 when no module holds pv or the loader cannot tell.  Lock-free:
 * takes no loader lock, allocates nothing, safe in signal handlers. */
uint64_t zuOsModuleIdentity(const void *pv);
/* The base name of the dynamic loader's module, as zuOsModuleFromAddress
 * names it; "" in a process without one.  Thread-safe; allocates nothing;
 * waits for the loader's lock the first time. */
const char *zuOsLoaderName(void);

/* ---- Services of the C and C++ runtimes (src/platform/linux/zuoscrt.cpp) --
 * What the C-library front end needs of the runtimes it stands in for.
 * Thread-safe; nothing here allocates unless said. */
#define ZUOS_ENOMEM         12      /* errno: not enough memory    */
#define ZUOS_EINVAL         22      /* errno: an invalid argument  */
/* The calling thread's errno (inline: every call of the front end keeps it). */
static inline int zuOsGetErrno(void)
{
    return errno;
}
/* Sets the calling thread's errno to iErrno. */
static inline void zuOsSetErrno(int iErrno)
{
    errno = iErrno;
}
/* Registers fork handlers: pfnPrepare runs in the forking thread before the
 * fork, pfnParent and pfnChild after it in the parent and in the child
 * (the child's only thread); TRUE when registered.  The C runtime may take
 * memory for the registration: not to be called on an allocation path. */
ZUBOOL  zuOsForkHandlers(void (*pfnPrepare)(void), void (*pfnParent)(void), void (*pfnChild)(void));
/* Ends the process with SIGABRT, as the C runtime's abort() does. */
__attribute__((noreturn)) void zuOsAbort(void);

/* ---- The C++ runtime's part in operator new (src/platform/linux/zuosnew.cpp)
 * Without a C++ runtime loaded there is no new-handler and nothing can be
 * thrown. */
/* The C++ runtime's new-handler now, or NULL when none is set or no C++
 * runtime is loaded. */
typedef void (*PFNZUOSNEWHANDLER)(void);
PFNZUOSNEWHANDLER zuOsNewHandler(void);
/* Calls the new-handler once: TRUE when it returned, FALSE when there is
 * none or it threw (what it threw is caught and dropped). */
ZUBOOL  zuOsCallNewHandler(void);
/* TRUE when a C++ runtime is loaded that zuOsThrowBadAlloc can throw with. */
ZUBOOL  zuOsCanThrowBadAlloc(void);
/* Throws std::bad_alloc through the C++ runtime (std::__throw_bad_alloc);
 * only when zuOsCanThrowBadAlloc.  The frames between the throw and the
 * program's catch must have unwind tables and hold no lock. */
__attribute__((noreturn)) void zuOsThrowBadAlloc(void);

/* ---- Fault handler (src/platform/linux/zuossignal.cpp) ------------------- */
/* Told of a fault: the data address, the kind of access (0 read, 1 write,
 * 2 unknown: the ENMACCESS values), the faulting instruction and the
 * signal context; TRUE when the instruction may run again.  Runs inside the
 * signal handler. */
typedef ZUBOOL (*PFNZUOSFAULT)(void *pvAccess, uint8_t enmAccess, void *pvIP, void *pvContext);
/* Catches SIGSEGV and SIGBUS and hands each fault to pfnFault; the calling
 * thread gets an alternate signal stack of 64 KB unless it has one, so that
 * a stack overflow still reaches the handler.  A fault that pfnFault does
 * not mend, and such a signal sent by a process, goes where it would have
 * gone without this handler: to the program's handler (the one installed
 * before, or later through zuOsSigAction), or the default action (or
 * ignoring) is restored and the instruction runs again, so that the
 * process ends with the signal.  TRUE when installed; the
 * first call only has an effect; allocates nothing. */
ZUBOOL  zuOsFaultHandlerInstall(PFNZUOSFAULT pfnFault);
/* The program's sigaction() and signal(), as the C library's: for SIGSEGV
 * and SIGBUS, once the fault handler is installed, they record the
 * program's action (read back by later calls; before the program set one,
 * the action that was in place when the handler was installed) and leave
 * the fault handler in place, which calls the program's handler after the
 * diagnosis as the kernel would have called it.  Other signals, and any
 * signal before the handler is installed, go to the C library's own.
 * Safe in signal handlers; allocate nothing. */
struct sigaction;
typedef void (*PFNZUOSSIGNAL)(int);
int     zuOsSigAction(int iSignal, const struct sigaction *pNew, struct sigaction *pOld);
PFNZUOSSIGNAL zuOsSignal(int iSignal, PFNZUOSSIGNAL pfnHandler);
/* For a fork's child handler: the records of the program's actions are
 * usable again, also when another thread of the parent was writing one. */
void    zuOsSignalForkChild(void);

/* ---- Files mapped for reading (src/platform/linux/zuosfile.cpp) ---------
 * Thread-safe; allocate nothing. */
/* Maps the whole regular file pszPath read-only and private; its first byte,
 * its size in *pcb; NULL when it cannot be opened or mapped, or is empty. */
const void *zuOsFileMap(const char *pszPath, size_t *pcb);
/* Unmaps what zuOsFileMap mapped (pv NULL: nothing). */
void    zuOsFileUnmap(const void *pv, size_t cb);

/* ---- Helper processes (src/platform/linux/zuoschild.cpp) ----------------
 * A program run beside the process, such as an external symbolizer: its
 * standard input and output are one end of a stream socket pair, whose other
 * end the process keeps (close-on-exec, at a high number as the log's
 * descriptors, ZUOS_FD_FLOOR); its standard error is /dev/null; it inherits
 * no other descriptor, runs with default signal actions and no blocked
 * signal, and gets the process's environment without LD_PRELOAD (so that
 * it does not run on the process's heap).  It is started with vfork
 * semantics (clone and execve, allocating nothing) as a grandchild of the
 * process, so that it is no child of the program's (SIGCHLD is not raised
 * for it, and wait() of the program never sees it), and writes to it never
 * raise SIGPIPE.  Calls on one record are
 * serialised by the caller; nothing here allocates from the C heap. */
typedef struct _zuOsChild
{
    int         pid;            /* 0: none                          */
    int         fd;             /* the process's end, -1: none      */
    uint32_t    uPidOwner;      /* the process that started it      */
    uint64_t    uDev, uIno;     /* what fd is                       */
} ZUOSCHILD, *PZUOSCHILD;
/* Starts pszPath with the arguments papszArgs (NULL-terminated; the first
 * is the program's name) into *pChild; FALSE, *pChild empty, when it cannot
 * be started (a program that cannot be executed ends at once: the first
 * read finds the end). */
ZUBOOL  zuOsChildStart(const char *pszPath, const char *const *papszArgs, PZUOSCHILD pChild);
/* TRUE when *pChild was started by this process and its descriptor is
 * still its own: in a forked child, or after the program closed or reused
 * the number, it is not (zuOsChildEnd then leaves the descriptor alone). */
ZUBOOL  zuOsChildUsable(PZUOSCHILD pChild);
/* Writes the cb bytes at pv to the child within cMs milliseconds; FALSE when
 * not all of them could be written in time (the child ended, or hangs). */
ZUBOOL  zuOsChildWrite(PZUOSCHILD pChild, const void *pv, size_t cb, uint32_t cMs);
/* Reads what the child has written, up to cb bytes, waiting at most cMs
 * milliseconds for the first; the bytes read, 0 when the child ended or
 * nothing came in time. */
size_t  zuOsChildRead(PZUOSCHILD pChild, void *pv, size_t cb, uint32_t cMs);
/* Ends the child (SIGKILL) and closes the descriptor, when they are this
 * process's; *pChild is empty after. */
void    zuOsChildEnd(PZUOSCHILD pChild);
/* Milliseconds of a monotonic clock. */
uint64_t zuOsMonotonicMs(void);

/* ---- Memory map facts (src/platform/linux/zuosmaps.cpp) ------------------
 * Thread-safe; nothing here allocates. */
/* The number of memory mappings the process has now and the kernel's limit
 * of them (vm.max_map_count); FALSE, outputs untouched, when /proc cannot
 * be read. */
ZUBOOL  zuOsMapCount(ZUSIZE *pcMaps, ZUSIZE *pcLimit);
/* Stores the writable loadable segments (data and bss) of every loaded
 * module in paRanges, at most cMax of them; returns how many exist.  Waits
 * for the loader's lock. */
size_t  zuOsWritableSegments(ZUOSRANGE *paRanges, size_t cMax);

/* ---- Stacks (src/platform/linux/zuosstack.cpp) ---------------------------
 * Walks a stack from the call-frame information of its modules (frames
 * built without frame pointers too) and stores at most cMax code addresses
 * in papv, innermost first; returns how many.  Each is the address just
 * past the instruction its frame was executing (a return address; for the
 * interrupted frame of a machine context its instruction plus one).
 * pvUContext NULL: the calling thread's stack, from the caller of
 * zuOsStackWalk outward, with cSkip frames and then the leading frames in
 * the cOwn ranges paOwn left out.  Otherwise pvUContext is the ucontext_t
 * of a fault signal the calling thread handles: the interrupted code's
 * stack from its instruction outward (cSkip and paOwn unused); a fault in
 * the walk of a damaged stack ends it with what it found (the interrupted
 * instruction at least).  Takes no lock, allocates nothing; safe in the
 * loader's first allocation, in a fork's child and in a signal handler. */
size_t  zuOsStackWalk(const void *pvUContext, size_t cSkip, const ZUOSRANGE *paOwn, size_t cOwn,
                      void **papv, size_t cMax);
/* The allocation path's walk, inlined into its caller: zuosstack.h. */
/* Called first by the fault handler: a fault of a walk from a machine
 * context jumps back into that walk, which ends; otherwise returns. */
void    zuOsStackWalkFaulted(void);
/* The addresses from the lowest to the end of the highest loadable segment
 * of the module that holds pv, in *pRange; *pfMain TRUE for the main
 * program.  FALSE, outputs untouched, when no module holds pv.  Waits for
 * the loader's lock; allocates nothing. */
ZUBOOL  zuOsModuleSpan(const void *pv, ZUOSRANGE *pRange, ZUBOOL *pfMain);

#endif /* ZUPLATFORM_H */
