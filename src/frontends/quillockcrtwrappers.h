/*
 * quillockcrtwrappers.h - the C-library front end seen from inside: its
 * heap table and default heap, its start-up, the caller text of its entry
 * points, and the report of the kernel's mapping limit.
 *
 * The front end is built on the wrapper frame (quillockwrappers.h) like the
 * two runtime front ends; its entry points (_crt_..., riravider.h) are what
 * libriravider-malloc.so binds the C library's and the C++ runtime's
 * allocation functions to.  It starts itself on its first call, whoever
 * makes it and however early, exactly once, allocating nothing.
 */
#ifndef ZUHEAP_QUILLOCKCRTWRAPPERS_H
#define ZUHEAP_QUILLOCKCRTWRAPPERS_H

#include "zuinternal.h"
#include "frontends/quillockwrappers.h"
#include "zuHeap/quillockops.h"

/* The front end's heap table and default heap. */
extern ZUWRAPFRONTEND CRT;
/* The alignment of the malloc family's and plain new's user pointers: the
 * setting QUILLOCK_ALIGNMENT when it is a power of two from 1 to 4096, else
 * 16 (QuillockCfgCheck). */
extern ZUSIZE cbCrtAlignment;
/* TRUE when the log file was opened at the front end's start-up (else its
 * reports at exit go to the standard error handle). */
extern ZUBOOL fCrtLogFile;

/* ---- Start-up (quillockcrtstart.cpp) --------------------------------------- */

enum { enmCrtUnstarted = 0, enmCrtStarting = 1, enmCrtReady = 2 };
extern volatile ZUSIZE uCrtState;

/* Starts the front end unless it is ready: the log facility, the default
 * heap (which reads the settings), the fault handler; other threads wait
 * for the first one.  TRUE when the front end can be used (its default heap
 * may still be missing, which the heap then refuses); FALSE for a call
 * made from inside the start-up itself. */
ZUBOOL zuCrtStartSlow(void);
static inline ZUBOOL zuCrtStart(void)
{
    return __atomic_load_n(&uCrtState, __ATOMIC_ACQUIRE) == enmCrtReady || zuCrtStartSlow();
}

/* ---- Heaps of threads (quillockcrtstart.cpp) ------------------------------- */

/* New blocks are spread over this many heaps by thread: the threads of a
 * program then rarely wait for each other's heap lock, and the periodic
 * heap check of each heap goes over the blocks of its own threads only. */
#define ZUCRT_CTHREADHEAPS  8u

/* The heap for the calling thread's new blocks: the one of its thread
 * number modulo ZUCRT_CTHREADHEAPS counted from the process's first thread,
 * whose heap (as that of the threads of a heap that could not be made) is
 * the default heap.  The others are made at the first allocation of a
 * thread of theirs and go into the front end's heap table; blocks are
 * released, resized and reported in whichever heap holds them.
 * Thread-safe; allocates nothing of the C runtime. */
PQUILLOCK zuCrtThreadHeap(void);
/* TRUE when pHeap is the default heap or the calling thread's (made, and
 * never destroyed while the process runs): one whose calls need not look
 * it up in the registry (QUILLOCKCALL's fOwnHeap).  Reads no heap. */
ZUBOOL    zuCrtIsOwnHeap(PQUILLOCK pHeap);

/* ---- Caller text (quillockcrtstart.cpp) ------------------------------------ */

/* Builds the caller text (zuWrapCallerText) of the first return address,
 * from the entry point's frame pFrame upwards, that lies neither in the
 * preload library nor in the C++ runtime, as far as the frame pointers
 * lead; the entry point's own return address when they lead nowhere.
 * Reads only frames inside the thread's stack; allocates nothing. */
char *zuCrtCallerText(char *pszBuffer, void *const *pFrame);

/* ---- Fork (quillockcrtstart.cpp) ------------------------------------------- */

/* Set while the fork handlers hold the front end's locks. */
extern volatile uint32_t fCrtForkHeld;
/* For a call of the forking thread while the fork handlers hold the locks
 * (another library's fork handler that allocates): gives them back and
 * TRUE; FALSE for any other call. */
ZUBOOL zuCrtForkPassSlow(void);
/* Takes the locks again after such a call, as the fork's prepare handler. */
void zuCrtForkRetake(void);
/* Lets a call of the forking thread pass the fork's locks for its scope. */
struct ZuCrtForkPass
{
    ZUBOOL fRetake;
    ZuCrtForkPass()
        : fRetake(__builtin_expect(__atomic_load_n(&fCrtForkHeld, __ATOMIC_RELAXED), 0) && zuCrtForkPassSlow())
    {
    }
    ~ZuCrtForkPass()
    {
        if (fRetake)
            zuCrtForkRetake();
    }
    ZuCrtForkPass(const ZuCrtForkPass &) = delete;
    ZuCrtForkPass &operator=(const ZuCrtForkPass &) = delete;
};

/* Declares the caller-text buffer sz in an entry point and fills it; the
 * entry point passes the fork's locks (see ZuCrtForkPass) until it returns. */

#define ZUCRT_CALLER_TEXT(sz) \
    ZuCrtForkPass ForkPass##sz; \
    char sz[ZUWRAP_CBCALLER]; /* NOLINT(bugprone-macro-parentheses): sz is the name declared */ \
    zuCrtCallerText(sz, (void *const *)__builtin_frame_address(0))

/* ---- Guarded blocks (quillockcrtguard.cpp) --------------------------------- */

/* TRUE when pszName matches the pattern [pch, pchEnd) as a whole: '*' any
 * text, '?' any character, everything else itself (the module patterns of
 * the guards and the suppressions). */
ZUBOOL zuCrtGlobMatch(const char *pch, const char *pchEnd, const char *pszName);

/* The call sites whose first block is known, and the probes to find one. */
#define ZUCRT_CGUARDSITES   32768u
#define ZUCRT_CGUARDPROBES  16u

/* Reads the settings of the choice (QUILLOCK_GUARD_...) once the heap has
 * read the others, at the front end's start-up; a text that is not what it
 * must be gets a message naming its variable and is ignored. */
void    zuCrtGuardInit(void);
/* Where the new block of cb bytes of the call whose caller text is
 * pszCaller goes: in light mode enmPlaceGuarded when the sample, its size,
 * its module or its being the first of its call site chooses it, else
 * enmPlaceHeap.  Guarded mode, or light mode with no choice set, pays the
 * test of one flag (fCrtGuardAny, fixed at start-up) and no call.
 * Thread-safe, lock-free; allocates nothing. */
extern ZUBOOL fCrtGuardAny;
uint8_t zuCrtGuardChoose(const char *pszCaller, ZUSIZE cb);
static inline uint8_t zuCrtGuardPlace(const char *pszCaller, ZUSIZE cb)
{
    return fCrtGuardAny ? zuCrtGuardChoose(pszCaller, cb) : (uint8_t)enmPlaceHeap;
}

/* ---- The mapping limit (quillockcrtstart.cpp) ------------------------------ */

/* Called when an allocation failed with the system's ENOMEM: when the
 * process is at the kernel's limit of memory mappings, says so once, with
 * the limit, the blocks in use and the remedy; otherwise, when the
 * electric fence is larger than a page, says once that every block takes
 * that much address space (QUILLOCK_EFENCE_PAGES). */
void zuCrtNoteNoMemory(void);

/* ---- Reports (quillockcrtreports.cpp) ----------------------------------------- */

/* The report hooks of the front end's heaps: the summary's stacks and the
 * suppressions (quillockreports.h). */
extern const struct _QuillockReportHooks zuCrtReportHooks;
/* Reads the suppressions file QUILLOCK_SUPPRESSIONS names, once, at the
 * front end's start; a malformed line, or a file that cannot be read, is
 * told on the standard error handle and in the log. */
void zuCrtSuppressionsLoad(void);
/* TRUE when a "leak:" suppression matches a frame of the allocation stack
 * idStack (0: the call site of the call-site text pszSite); the cBlocks
 * leaks of it are counted as suppressed then.  Symbolizes: the caller
 * holds no heap lock. */
ZUBOOL zuCrtLeakSuppressed(uint32_t idStack, const char *pszSite, ZUSIZE cBlocks);
/* At exit: the line that counts the suppressed reports and leaks, when
 * there were any, to the standard error handle and to the log (fd -1). */
void zuCrtSuppressedSummary(int fd);

/* ---- At exit (quillockcrtexit.cpp) ----------------------------------------- */

/* Counts the blocks in use of the cHeaps heaps papCrtHeaps (at most
 * ZUWRAP_CHEAPS, NULL entries skipped) that nothing reaches from the loaded
 * modules' data, directly or through other reachable blocks of these heaps
 * (interior pointers count); reports each as a leak to fd (-1: the log)
 * when fReport, and adds their bytes to *pcbLeaked.  The calling thread's
 * stack is not looked at: at exit it holds only the runtime's frames.  The
 * heaps are locked in ascending address order for the scan. */
ZUSIZE zuCrtLeakScan(PQUILLOCK const *papCrtHeaps, size_t cHeaps, int fd, ZUBOOL fReport, uint64_t *pcbLeaked);

#endif /* ZUHEAP_QUILLOCKCRTWRAPPERS_H */
