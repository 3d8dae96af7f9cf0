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

/* ---- Heap check (quillockcheck.cpp) ------------------------------------------ */

/* QuillockHeapCheckInt for a caller that holds the heap's lock: compares
 * the traditional fence of every block in use, in address order, with the
 * pattern; reports each newly damaged block once (log, message, break
 * unless the answer is Yes) and marks it; TRUE when none was found. */
ZUBOOL HeapCheckLocked(PQUILLOCK pHeap, const char *pszFile, int iLine, const char *pszFunction);

/* ---- Shared by the reports ----------------------------------------------------- */

/* Logs the text as an event of the debug heap's type at the call site and
 * shows it as a fatal message with the title and the "break / continue"
 * explanation, preselecting the break when fBreak; raises the breakpoint
 * unless the answer is Yes. */
void QuillockReport(ZUBOOL fBreak, const char *pszTitle, const char *pszLogPrefix, const char *pszText,
                    const char *pszFile, int iLine, const char *pszFunction);

#endif /* ZUHEAP_QUILLOCKOPS_H */
