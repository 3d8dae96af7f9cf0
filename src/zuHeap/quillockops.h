/*
 * quillockops.h - the debug heap's block operations seen from inside: the
 * text form of call sites, the search for a block by its user pointer with
 * the diagnosis of every other pointer, and the check of the traditional
 * fences.
 */
#ifndef ZUHEAP_QUILLOCKOPS_H
#define ZUHEAP_QUILLOCKOPS_H

#include "quillock.h"

/* ---- Call-site text (quillockloctime.cpp) ------------------------------------
 * A record renders as one line:
 *     <desc> Time yyyy-mm-dd-hh:mm:ss.uuuuuuu <file>;<line>;<function>
 * The file is shortened to its base name, and the function name cut, when
 * the buffer is small; all three functions use only their arguments. */

/* The buffer size the reports use for one call-site text. */
#define QUILLOCK_CCH_LOCTIME        160u

/* Renders *pLocTime with the description pszDesc (NULL or empty: none) into
 * pszLocTime, cchLocTime bytes, never more than cchLocTime - 1 characters
 * and a NUL; returns the length of the text. */
ZUSIZE MakeLocTimeStr(const LOCTIME *pLocTime, const char *pszDesc, char *pszLocTime, ZUSIZE cchLocTime);
/* Copies the short name of pszFile (the name in a "$Id: name,v ..." string,
 * else what follows the last '/', '\' or ':') into psz: at most cch - 1
 * characters and a NUL (nothing at all for cch < 1); returns the count. */
int CopyFilename(char *psz, int cch, const char *pszFile);
/* Writes uValue in decimal, zero-padded to as many digits as uMin has (0
 * counts as one digit), and a NUL; returns the number of digits. */
ZUSIZE ToDec(ZUSIZE uValue, char *pszDecValue, ZUSIZE uMin);

/* TRUE when the record holds a call site (its time is set). */
static inline ZUBOOL LocTimeIsSet(const LOCTIME *pLocTime)
{
    return pLocTime->Time.Year != 0;
}

/* The history of a block as the reports show it: its allocation record
 * ("Alloc") into pszAlloc and, when it was resized, its last resize
 * ("ReAlloc") into pszReAlloc, which is empty otherwise; both buffers hold
 * QUILLOCK_CCH_LOCTIME bytes. */
static inline void MakeHistoryStr(const INFONODE *pIN, char *pszAlloc, char *pszReAlloc)
{
    MakeLocTimeStr(&pIN->Alloc, "Alloc", pszAlloc, QUILLOCK_CCH_LOCTIME);
    pszReAlloc[0] = '\0';
    if (LocTimeIsSet(&pIN->ReAlloc))
        MakeLocTimeStr(&pIN->ReAlloc, "ReAlloc", pszReAlloc, QUILLOCK_CCH_LOCTIME);
}

/* ---- Misuse diagnosis (quillockmisuse.cpp) ----------------------------------- */

/* The block in use of the heap whose pvUser is pv (not NULL), found in
 * *ppTree (the heap's pUsed); otherwise counts a bad pointer in pHeap,
 * logs and shows what pv points at instead (a block of this or another
 * heap, a module, the stack, nothing) with the operation's name
 * pszHeapFunc first, breaks unless the answer is Yes, and returns NULL.
 * The caller holds the heap's lock; the diagnosis may drop and retake it
 * while it reads another heap, and never reads *pv. */
PINFONODE INFindByUserPtr(PQUILLOCK pHeap, const void *pv, PPZUAVLPVNODECORE ppTree,
                          const char *pszHeapFunc, const char *pszFile, int iLine, const char *pszFunction);

/* ---- Operations with alignment and family (quillockops.cpp) -------------------
 * The block operations with the choices the C-library front end needs: the
 * alignment of the new user pointer (a power of two; 1 is the plain
 * placement) and the family of allocation functions (enmFamily...).  A
 * block remembers its family; a release through another one (unless
 * enmFamilyAny, or QUILLOCK_MISMATCH_CHECK_DISABLED) is reported and counted
 * as a bad pointer, and the operation then goes on as usual.  QuillockAlloc,
 * QuillockReAlloc and QuillockFree are these with alignment 1, the malloc
 * family and no check; otherwise each behaves as its plain counterpart. */


/* What the C-library front end knows of one call beyond its call-site
 * text; NULL stands for a call with every member zero. */
enum
{
    enmPlaceHeap    = 0,                /* a new block goes where the heap's settings put it */
    enmPlaceGuarded = 1,                /* against its electric fence, on pages of its own   */
    enmPlacePacked  = 2                 /* packed between pattern fences (quillockfallback.h) */
};
typedef struct _QuillockCall
{
    uint8_t             enmPlace;       /* enmPlace...: where a new block of the call goes */
    uint32_t            idStack;        /* the call's stack in the stack depot; 0: none    */
    uint8_t             fOwnHeap;       /* the heap is one the caller made and never destroys
                                           while calls run: its lock is taken without the
                                           registry's look (QuillockIsOwnAnchor)           */
} QUILLOCKCALL;

/* QuillockAlloc of a block of the family enmFamily aligned to cbAlign; with
 * fZeroed its user bytes are cleared instead of filled. */
void  *QuillockAllocEx(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign, uint8_t enmFamily, ZUBOOL fZeroed,
                       const char *pszFile, int iLine, const char *pszFunction, const QUILLOCKCALL *pCall = NULL);
/* QuillockReAlloc to a block aligned to cbAlign of the family enmFamily,
 * whose release the resize is (enmFamilyAny: the old block's, unchecked). */
void  *QuillockReAllocEx(PQUILLOCK pHeap, void *pv, ZUSIZE cb, ZUSIZE cbAlign, uint8_t enmFamily,
                         const char *pszFile, int iLine, const char *pszFunction, const QUILLOCKCALL *pCall = NULL);
/* QuillockFree through the family enmFamily. */
void   QuillockFreeEx(PQUILLOCK pHeap, void *pv, uint8_t enmFamily,
                      const char *pszFile, int iLine, const char *pszFunction, const QUILLOCKCALL *pCall = NULL);

/* ---- Families (quillockfamily.cpp) -------------------------------------------- */

/* The names of a family's allocation and release ("new[]", "delete[]");
 * "?" for a value that is no family. */
const char *QuillockFamilyAllocName(uint8_t enmFamily);
const char *QuillockFamilyReleaseName(uint8_t enmFamily);
/* The name of what allocated the block pIN: its C library function
 * ("calloc()") when its allocation record names one of the malloc family,
 * else its family's. */
const char *QuillockBlockAllocName(const INFONODE *pIN);
/* Reports the release of the block in use pIN by pszReleasedBy, which is
 * not of the family that allocated it, in the form of the misuse messages
 * with the block's history, and counts a bad pointer in pHeap; breaks
 * unless the answer is Yes.  The caller holds the heap's lock. */
void INReportMismatch(PQUILLOCK pHeap, const INFONODE *pIN, const char *pszReleasedBy, const char *pszHeapFunc,
                      const char *pszFile, int iLine, const char *pszFunction);

/* ---- Heap check (quillockcheck.cpp) ------------------------------------------ */

/* QuillockHeapCheckInt for a caller that holds the heap's lock: compares
 * the traditional fence of every block in use, in address order, with the
 * pattern; reports each newly damaged block once (log, message, break
 * unless the answer is Yes) and marks it; then checks the packed blocks of
 * the quarantine for writes after free (INCheckFreed); TRUE when none was
 * found. */
ZUBOOL HeapCheckLocked(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction);
/* Checks that the freed packed block pIN still holds the pattern as a
 * whole; when it does not, reports a write after free at the call site
 * given with the first damaged byte's offset from the user data, counts it
 * in cViolations and fills the block with the pattern again, so that each
 * write is reported once.  FALSE when it was reported (always TRUE with
 * QUILLOCK_TFENCE_DISABLED).  The caller holds the heap's lock. */
ZUBOOL INCheckFreed(PQUILLOCK pHeap, PINFONODE pIN, const char *pszFile, int iLine, const char *pszFunction);

/* A sliced check charges every block its fence and slack bytes plus this
 * much for the step to it (nothing is compared for a block reported
 * already), and may spend QUILLOCK_CB_CHECK_ROUND charged bytes in every
 * cCfgHeapCheckInterval counted calls: at the default interval of 100,
 * 2,176 bytes a call, a whole check of 52 blocks of small fences. */
#define QUILLOCK_CB_CHECK_STEP      64u
#define QUILLOCK_CB_CHECK_ROUND     217600u
/* A light heap (fLight), whose calls cost a small part of a guarded
 * heap's, spends this much instead, 272 bytes a call at the interval of
 * 100, and charges a step this much: the records of its many small blocks
 * are seldom in the cache, and a step that misses it costs about what
 * comparing a kilobyte does.  A packed block of small fences is checked
 * about every fourth call. */
#define QUILLOCK_CB_CHECK_ROUND_LIGHT 27200u
#define QUILLOCK_CB_CHECK_STEP_LIGHT  1024u

/* Counts a call of a periodically checked operation (QuillockCountCall) and
 * runs the periodic check that is due.  A heap without fSlicedCheck checks
 * whole (HeapCheckLocked) every cCfgHeapCheckInterval calls.  A heap with
 * it checks at every counted call a slice: the blocks in use from the
 * cursor upward in address order, one after the other while the credit
 * is positive; each call adds QUILLOCK_CB_CHECK_ROUND to the credit, each
 * block checked takes its charge times the interval, so that a call costs
 * at most its share of the budget plus one block.  A round goes from the
 * lowest address to the highest; the next one begins at the first call
 * that comes at least an interval after this one began, so a small heap is
 * checked whole once an interval, as a whole check would, and a big one
 * once per S * interval / QUILLOCK_CB_CHECK_ROUND calls (S: the charges of
 * its blocks).  Reports are those of HeapCheckLocked, with the call site
 * of the call that checks.  The caller holds the heap's lock. */
void QuillockPeriodicCheck(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction);

/* ---- Reports (quillockstats.cpp) ---------------------------------------------- */

/* QuillockWriteAllocated; with fWithinBlock the dump of a block ends with
 * its data (the rows stop at cbUser rounded up to 16) however large cbDump
 * is. */
void QuillockWriteAllocatedEx(PQUILLOCK pHeap, int fd, ZUSIZE cbDump, ZUBOOL fDelta, ZUBOOL fWithinBlock,
                              const char *pszFile, int iLine, const char *pszFunction);

/* The report sink and every report text: quillockreports.h. */

#endif /* ZUHEAP_QUILLOCKOPS_H */
