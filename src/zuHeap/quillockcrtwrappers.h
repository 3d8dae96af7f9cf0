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
#include "zuHeap/quillockwrappers.h"

/* The front end's heap table and default heap. */
extern ZUWRAPFRONTEND CRT;
/* The alignment of the malloc family's and plain new's user pointers: the
 * setting QUILLOCK_ALIGNMENT made a power of two from 1 to 4096. */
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

/* ---- Caller text (quillockcrtstart.cpp) ------------------------------------ */

/* Builds the caller text (zuWrapCallerText) of the first return address,
 * from the entry point's frame pFrame upwards, that lies neither in the
 * preload library nor in the C++ runtime, as far as the frame pointers
 * lead; the entry point's own return address when they lead nowhere.
 * Reads only frames inside the thread's stack; allocates nothing. */
char *zuCrtCallerText(char *pszBuffer, void *const *pFrame);

/* Declares the caller-text buffer sz in an entry point and fills it. */
#define ZUCRT_CALLER_TEXT(sz) \
    char sz[ZUWRAP_CBCALLER]; \
    zuCrtCallerText(sz, (void *const *)__builtin_frame_address(0))

/* ---- The mapping limit (quillockcrtstart.cpp) ------------------------------ */

/* Called when an allocation failed with the system's ENOMEM: when the
 * process is at the kernel's limit of memory mappings, says so once, with
 * the limit, the blocks in use and the remedy. */
void zuCrtNoteNoMemory(void);

/* ---- At exit (quillockcrtexit.cpp) ----------------------------------------- */

/* Counts the blocks in use of pHeap that nothing reaches from the loaded
 * modules' data, directly or through other reachable blocks of the heap
 * (interior pointers count); reports each as a leak to fd (-1: the log)
 * when fReport, and adds their bytes to *pcbLeaked.  The calling thread's
 * stack is not looked at: at exit it holds only the runtime's frames. */
ZUSIZE zuCrtLeakScan(PQUILLOCK pHeap, int fd, ZUBOOL fReport, ZUSIZE *pcbLeaked);

#endif /* ZUHEAP_QUILLOCKCRTWRAPPERS_H */
