// What the debug heap's tests share: locked calls of the internal placement
// functions, the process's mappings read without allocating, and runs in a
// fresh process with settings of its own (settings are read once a process).
#ifndef HEAPTEST_H
#define HEAPTEST_H

#include <gtest/gtest.h>
#include <functional>
#include "zuHeap/quillock.h"
#include "zuHeap/quillockcfg.h"
#include "zuheapcheck.h"
#include "zutesthelp.h"
#include "zutestproc.h"

// Places or frees a block with the heap's lock held, as the public
// operations do.
PINFONODE TestAlloc(PQUILLOCK pHeap, ZUSIZE cb);
void TestFree(PQUILLOCK pHeap, PINFONODE pIN);

// The heap's tree roots as records.
inline PINFONODE RootOf(PZUAVLPVNODECORE pCore) { return (PINFONODE)pCore; }

// Number of records in a tree of info nodes.
size_t TreeCount(PZUAVLPVNODECORE pTree);

// /proc/self/maps read with plain system calls into pch (cb bytes, always
// terminated), so that the reading itself maps nothing; returns its length.
size_t ReadMaps(char *pch, size_t cb);
// TRUE when some mapping of the process covers the address.
bool IsMapped(const void *pv);

// Reads the byte at pv (a fault if it is not accessible).
inline char Touch(const void *pv) { return *(const volatile char *)pv; }

// Runs fnBody in a fresh run of the test program with the settings; the
// test fails unless fnBody returns with all its checks passed.  Must be
// called before the test creates any heap itself.
void ExpectInFreshProcess(const SETTINGS &Settings, const std::function<void()> &fnBody);
// Runs fnSetup likewise, then reads the byte at the address it returns and
// expects that read (not anything before it) to end the process by SIGSEGV.
void ExpectFaultInFreshProcess(const SETTINGS &Settings, const std::function<const void *()> &fnSetup);

#endif // HEAPTEST_H
