/*
 * zusym.h - names and source lines of code addresses, for reports.
 *
 * Each frame is one line of the form
 *     #N 0xADDRESS in FUNCTION FILE:LINE (MODULE+0xOFFSET)\r\n
 * MODULE is the module file's path as the loader names it and OFFSET the
 * address less the module's load bias (the module's own virtual address,
 * which `addr2line -e MODULE` takes).  FUNCTION comes from the external
 * symbolizer (demangled) when it runs, else from the module's ELF symbol
 * table (.symtab, else .dynsym; names as they stand there, mangled), "??"
 * when neither knows it; FILE:LINE, from the symbolizer's reading of the
 * DWARF line tables, is left out without debug information.  Functions
 * inlined at an address come first, each on its own line with the next
 * number.  An address in no module reads "... in ?? (<unknown module>)".
 *
 * The external symbolizer (QUILLOCK_SYMBOLIZER: a path, "" for none; by
 * default llvm-symbolizer found on PATH, else addr2line) is started at the
 * first lookup and kept for the rest of the run; a forked child starts its
 * own.  It is given up for good when an answer does not come within the
 * time limit (ZUSYM_ANSWER_MS).  Lookups are serialised by a lock of
 * their own, taken last: they may be made while heap locks are held, and
 * they use no C heap, only the stack and pages of their own.  A lookup
 * made while the same thread is inside one (a fault in a lookup) does not
 * wait: its frames show address and module only.  Every address looked up
 * is kept with its lines, so a stack seen before costs no request.
 *
 * Modules are found without the loader's lock (zuOsModulePathNoWait), as
 * the last lookup that took it left the module cache: a module loaded
 * since, before any allocation of the C-library front end, is not found.
 */
#ifndef ZUSYM_H
#define ZUSYM_H

#include "zuinternal.h"

/* The longest wait for one answer of the external symbolizer. */
#define ZUSYM_ANSWER_MS     5000u

/* Writes the frame(s) of return address pvAddress, numbered from iFrame,
 * into psz (cch bytes, always NUL-terminated when cch > 0; whole lines
 * only); the lookup is made at its call instruction (pvAddress - 1), the
 * line shows pvAddress.  Returns the length written.  (Functions inlined
 * there take the numbers after iFrame: the frames of a stack are numbered
 * on across them by ZuSymFormatStack.) */
ZUSIZE ZuSymFormatFrame(unsigned iFrame, const void *pvAddress, char *psz, ZUSIZE cch);
/* The same for a whole stack of cFrames return addresses, numbered from 0,
 * one frame per line; with fFirstIsPC the first is the faulting
 * instruction itself, looked up as it is.  The addresses not known yet are
 * given to the symbolizer together, in requests of up to 32 frames.
 * Returns the length written. */
ZUSIZE ZuSymFormatStack(const void *const *papvFrames, unsigned cFrames, ZUBOOL fFirstIsPC, char *psz, ZUSIZE cch);

/* The names a frame is known by, for patterns to be matched against
 * (suppressions): the functions at return address pvAddress (with fIsPC:
 * at the instruction itself), innermost inlined first, as the frame lines
 * name them ("??" unknown), each ended by '\n', into pszFunctions, and the
 * module's path ("" in no module) into pszModule; each buffer (cch bytes)
 * is always NUL-terminated and holds whole names only.  Returns the number
 * of functions written. */
unsigned ZuSymFrameNames(const void *pvAddress, ZUBOOL fIsPC, char *pszFunctions, ZUSIZE cchFunctions, char *pszModule,
                         ZUSIZE cchModule);

#endif /* ZUSYM_H */
