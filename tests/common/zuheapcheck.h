// The structural invariants of a debug heap, checked from outside the
// core: every tree ordered by its key and balanced with true heights, each
// record in the tree its type belongs to, the size trees holding exactly
// the records of the address trees they index, the quarantine list linked
// both ways through exactly the freed tree's records, the packed
// placement's lists of available slots and its slots apart, and the heap's
// counters agreeing with the trees.  Heap test programs check every live
// heap when their tests end (under CTest each test is a run of its own) and
// when the body of a fresh process returns; a heap fixture checks its heap
// before it is destroyed.
#ifndef ZUHEAPCHECK_H
#define ZUHEAPCHECK_H

#include <gtest/gtest.h>
#include <string>
#include "zuHeap/quillock.h"

// The invariants pHeap breaks, one line each ("" when it keeps them all).
// The caller holds the heap's lock, or the heap is not in use.
std::string HeapFaults(PQUILLOCK pHeap);

// Expects pHeap, a live heap, to keep its invariants (checked with its lock
// held).
void ExpectHeapConsistent(PQUILLOCK pHeap);

// Expects the registry's tree and every registered heap to keep their
// invariants (each heap checked with its lock held, if still registered).
void ExpectHeapsConsistent();

// Checks every registered heap when the program's tests have run (a test
// program calls this once, before its tests start).
void CheckHeapsAfterEachTest();

// A test with a heap of its own (created with the flags m_fHeapFlags and
// m_cbMaxHeap), checked and destroyed when the test ends.
class HeapFixture : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    ZUSIZE    m_fHeapFlags = 0;
    ZUSIZE    m_cbMaxHeap = 0;
    PQUILLOCK m_pHeap = nullptr;
};

#endif // ZUHEAPCHECK_H
