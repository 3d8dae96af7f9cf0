/*
 * zubigalloc.h - page blocks: reserve, commit, decommit and release address
 * space in whole pages.
 */
#ifndef ZUBIGALLOC_H
#define ZUBIGALLOC_H

#include "zuinternal.h"

/* A fresh, page-aligned stretch of exactly cbSize bytes, committed unless
 * ZUHEAP_BAF_RESERVE_ONLY; NULL on failure. */
void  *zuBigAlloc(ZUSIZE cbSize, ZUSIZE flFlags);
/* Releases the whole object that pv starts. */
void   zuBigFree(void *pv);
/* Commits (read/write, zeros) or decommits (contents gone, access faults)
 * the pages of [pv, pv + cb); a range may span adjacent objects. */
ZUBOOL zuBigCommit(void *pv, ZUSIZE cb, ZUBOOL fCommit);

#endif /* ZUBIGALLOC_H */
