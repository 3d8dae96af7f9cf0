/*
 * zubigalloc.h - page blocks: reserve, commit, decommit and release address
 * space in whole pages.  Every function is thread-safe and takes nothing
 * from the C runtime's heap.
 */
#ifndef ZUBIGALLOC_H
#define ZUBIGALLOC_H

#include "zuinternal.h"

/* A fresh, page-aligned stretch of exactly cbSize bytes, committed unless
 * ZUHEAP_BAF_RESERVE_ONLY; NULL on failure. */
void  *zuBigAlloc(ZUSIZE cbSize, ZUSIZE flFlags);
/* As zuBigAlloc, placed at exactly pvAt (page-aligned; NULL: anywhere);
 * NULL when any of that address space is taken. */
void  *zuBigAllocAt(void *pvAt, ZUSIZE cbSize, ZUSIZE flFlags);
/* Releases the whole object that pv starts; any other pointer trips the
 * assertion "rc == NO_ERROR" and releases nothing. */
void   zuBigFree(void *pv);
/* Commits (read/write, zeros) or decommits (contents gone, access faults)
 * the pages of [pv, pv + cb); a range may span adjacent objects.  FALSE
 * when any page of the range belongs to no object, or the system refuses. */
ZUBOOL zuBigCommit(void *pv, ZUSIZE cb, ZUBOOL fCommit);
/* Commits the pages of [pv, pv + cb), all of them decommitted, for a caller
 * that writes every one of them at once (zuOsMemCommitNew); otherwise as
 * zuBigCommit. */
ZUBOOL zuBigCommitNew(void *pv, ZUSIZE cb);
/* Commits the cRanges decommitted ranges of paRanges, each within one
 * object and all of one kind, and brings their pages in, as
 * zuOsMemCommitRanges does; returns how many, from the first, are
 * committed (0 where that cannot be done, or for ranges not so placed). */
size_t zuBigCommitRanges(const ZUOSRANGE *paRanges, size_t cRanges);

/* Takes the lock of the allocator's records for a fork, so that the child
 * finds the records whole, and gives it back in the parent and in the child
 * after it.  The lock is the innermost of the library: take it last. */
void   zuBigForkLock(void);
void   zuBigForkUnlock(void);

#endif /* ZUBIGALLOC_H */
