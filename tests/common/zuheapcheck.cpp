// The structural invariants of a debug heap (zuheapcheck.h).
#include "zuheapcheck.h"
#include <string.h>
#include <algorithm>
#include <set>
#include <type_traits>
#include <sstream>
#include <vector>
#include "zuSem/zusem.h"
#include "zuHeap/quillockfallback.h"

namespace
{

// Collects the faults of one heap.
class Checker
{
public:
    // Each check appends its findings here and goes on, so one run can list several faults; an
    // empty text means that none was found.
    std::ostringstream Faults;

    // Walks a tree: order (strictly rising keys), heights and balance; its
    // nodes in key order into Nodes, in a size tree each with the list of
    // the nodes of the same key chained to it (pList).  Returns its height.
    template <typename CORE>
    int Walk(const char *pszTree, CORE *p, uintptr_t uLow, uintptr_t uHigh, bool fLow, bool fHigh,
             std::vector<CORE *> &Nodes, int iDepth = 0)
    {
        if (!p)
            return 0;
        // A balanced tree with a node at depth 65 has 66 levels and so more than 10^13 nodes,
        // which no process can hold; the links must be damaged, and the branch is given up as
        // empty.
        if (iDepth > 64)
        {
            Fault(pszTree, p, "lies deeper than a balanced tree reaches (a cycle?)");
            return 0;
        }
        const uintptr_t uKey = (uintptr_t)p->Key;
        // The bounds come from all ancestors, not just the parent: everything left of a node with
        // key 0x3000 must stay below 0x3000, however deep it lies. fLow and fHigh tell whether a
        // bound exists yet, so key 0 needs no special treatment. An equal key is a fault too, as
        // nodes of one key belong in pList.
        if ((fLow && uKey <= uLow) || (fHigh && uKey >= uHigh))
            Fault(pszTree, p, "is out of key order");
        const int cLeft = Walk(pszTree, p->pLeft, uLow, uKey, fLow, true, Nodes, iDepth + 1);
        Nodes.push_back(p);
        // For other node types this branch is discarded at compile time, so they need no pList.
        // The cap ends the walk of a circular list; its nodes then stand in Nodes repeatedly,
        // which Records reports as a record held twice.
        if constexpr (std::is_same_v<CORE, ZUAVLULMNODECORE>)
        {
            size_t c = 0;
            for (CORE *pSame = p->pList; pSame && c < 1000000; pSame = pSame->pList, c++)
            {
                if (pSame->Key != p->Key)
                    Fault(pszTree, pSame, "is listed under another key");
                Nodes.push_back(pSame);
            }
        }
        const int cRight = Walk(pszTree, p->pRight, uKey, uHigh, true, fHigh, Nodes, iDepth + 1);
        return Height(pszTree, p, p->uchHeight, cLeft, cRight);
    }

    // An address tree of records of the type and its size tree (when it
    // has one): the records of both are the same.  Returns the records.
    std::vector<PINFONODE> Records(const char *pszTree, PZUAVLPVNODECORE pTree, uint8_t enmType,
                                   const char *pszSizeTree = nullptr, PZUAVLULMNODECORE pSizeTree = nullptr)
    {
        std::vector<PZUAVLPVNODECORE> Nodes;
        Walk(pszTree, pTree, 0, 0, false, false, Nodes);
        std::vector<PINFONODE> Records;
        for (PZUAVLPVNODECORE p : Nodes)
        {
            // The cast takes the address tree's node for the start of its record, so avlcore has
            // to stay the first member of INFONODE. The size tree's node lies elsewhere in the
            // record and goes through INFromSizeCore instead.
            PINFONODE pIN = (PINFONODE)p;
            if (pIN->enmType != enmType)
                Fault(pszTree, p, "holds a record of type " + std::to_string(pIN->enmType));
            if (pIN->avlcore.Key != pIN->pvBlock)
                Fault(pszTree, p, "has a key that is not its block's start");
            Records.push_back(pIN);
        }
        if (pszSizeTree)
        {
            std::vector<PZUAVLULMNODECORE> SizeNodes;
            Walk(pszSizeTree, pSizeTree, 0, 0, false, false, SizeNodes);
            std::set<PINFONODE> InTree(Records.begin(), Records.end()), InSizeTree;
            for (PZUAVLULMNODECORE p : SizeNodes)
            {
                PINFONODE pIN = INFromSizeCore(p);
                // Membership is tested first, so that cbBlock is compared only for a record the
                // address tree holds as well.
                if (!InTree.count(pIN))
                    Fault(pszSizeTree, p, std::string("holds a record that is not in ") + pszTree);
                else if (p->Key != pIN->cbBlock)
                    Fault(pszSizeTree, p, "has a key that is not its block's size");
                if (!InSizeTree.insert(pIN).second)
                    Fault(pszSizeTree, p, "holds a record twice");
            }
            // The loop above finds only surplus records in the size tree. One missing from it
            // shows here alone: with A, B and C in the address tree and A and B in the size tree,
            // the counts are 3 and 2.
            if (InSizeTree.size() != InTree.size())
                Faults << pszSizeTree << " holds " << InSizeTree.size() << " records, " << pszTree << " "
                       << InTree.size() << "\n";
        }
        return Records;
    }

    // The loose list (packed blocks in use in no tree), newest to oldest:
    // its links, its records (none of them in pUsed) and, where the front
    // fence is intact, the mark that finds each from its user pointer.
    std::vector<PINFONODE> Loose(PQUILLOCK pHeap, const std::vector<PINFONODE> &InTree)
    {
        std::vector<PINFONODE> Records;
        std::set<PINFONODE> Seen, Tree(InTree.begin(), InTree.end());
        PINFONODE pNewer = nullptr;
        // pNewer trails one record behind and ends as the last record reached, which must be
        // pINLooseOld. Leaving at a circle skips the step, so pNewer is then still the last
        // distinct record.
        for (PINFONODE pIN = pHeap->pINLooseNew; pIN; pNewer = pIN, pIN = pIN->pINNext)
        {
            if (!Seen.insert(pIN).second)
            {
                Faults << "the loose list runs in a circle at " << (void *)pIN << "\n";
                break;
            }
            if (Tree.count(pIN) || pIN->enmType != enmUsed
                || (pIN->enmFlags & (enmFallback | enmLoose)) != (enmFallback | enmLoose))
                Fault("loose", pIN, "is in pUsed, not in use or not marked packed and loose");
            if (pIN->pINPrev != pNewer)
                Fault("loose", pIN, "links back to another record than the newer one");
            char *pchFence;
            ZUSIZE cbFence = FallbackFrontFence(pIN, &pchFence);
            ZUBOOL fInChunk;
            // The lookup by user pointer is tried only while every fence byte still holds the
            // pattern: a program's underrun may have overwritten the mark, and that is damage to
            // the block, not a fault of the list.
            if (std::all_of(pchFence, pchFence + cbFence, [](char ch) { return ch == (char)QUILLOCK_PAD_BYTE; })
                && FallbackFindUsed(pHeap, pIN->pvUser, &fInChunk) != pIN)
                Fault("loose", pIN, "is not found through the mark of its slot");
            Records.push_back(pIN);
        }
        if (pHeap->pINLooseOld != pNewer)
            Faults << "the loose list's oldest record is " << (void *)pHeap->pINLooseOld << ", its list ends at "
                   << (void *)pNewer << "\n";
        // The converse of the test above: a record in the tree must not carry the loose mark.
        for (PINFONODE pIN : InTree)
            if (pIN->enmFlags & enmLoose)
                Fault("pUsed", pIN, "is marked loose");
        return Records;
    }

    // The quarantine list, newest to oldest, against the freed records.
    void Quarantine(PQUILLOCK pHeap, const std::vector<PINFONODE> &Freed)
    {
        std::set<PINFONODE> InTree(Freed.begin(), Freed.end()), InList;
        PINFONODE pNewer = nullptr;
        ZUSIZE cbFreed = 0;
        size_t cPacked = 0;
        for (PINFONODE pIN = pHeap->pINFreeNew; pIN; pNewer = pIN, pIN = pIN->pINNext)
        {
            if (!InList.insert(pIN).second)
            {
                Faults << "the quarantine list runs in a circle at " << (void *)pIN << "\n";
                break;
            }
            if (pIN->enmFlags & enmFallback)
            {
                // Packed: in no tree, its slot marked with its record.
                cPacked++;
                // The mark is the record's own address stored at the start of the slot, so the
                // slot is compared with the bytes of the variable pIN, not with what it points to.
                if (InTree.count(pIN) || pIN->enmType != enmFreed
                    || memcmp(pIN->pvBlock, &pIN, QUILLOCK_CB_FB_MARK) != 0)
                    Faults << "the packed quarantine record " << (void *)pIN << " is in pFree, not freed or "
                           << "its slot is not marked with it\n";
            }
            else if (!InTree.count(pIN))
                Faults << "the quarantine list holds " << (void *)pIN << ", which is not in pFree\n";
            if (pIN->pINPrev != pNewer)
                Faults << "the quarantine record " << (void *)pIN << " links back to " << (void *)pIN->pINPrev
                       << ", not to " << (void *)pNewer << "\n";
            cbFreed += pIN->cbBlock;
        }
        if (pHeap->pINFreeOld != pNewer)
            Faults << "the quarantine's oldest record is " << (void *)pHeap->pINFreeOld << ", its list ends at "
                   << (void *)pNewer << "\n";
        // Each unpacked record of the list was looked up in pFree above, so equal counts also show
        // that pFree holds no record the list lacks. With 5 records listed, 2 of them packed,
        // pFree must hold 3.
        if (InList.size() - cPacked != InTree.size())
            Faults << "the quarantine list holds " << InList.size() << " records, pFree " << InTree.size() << "\n";
        // The quarantine is counted in whole blocks (cbBlock), packed ones included, while
        // cbCurAllocated counts user bytes only.
        if (cbFreed != pHeap->cbCurFreed)
            Faults << "cbCurFreed is " << pHeap->cbCurFreed << ", the quarantine holds " << cbFreed << " bytes\n";
    }

    // The record pool: each block's count of free slots against its bitmap,
    // the room lists (of full and of short records) holding exactly the
    // blocks of their slot size with a free slot, and every record of the
    // trees (in Records) in a slot handed out.
    void Pool(PQUILLOCK pHeap, const std::vector<const void *> &Records)
    {
        // One set serves both lists, so a block that stands in the two of them is reported at its
        // second appearance. The walk over all pool blocks below uses the set for the converse: a
        // block with room that is in neither list.
        std::set<PINPOOLBLOCK> Room;
        const struct { const char *pszList; PINPOOLBLOCK pFirst, pLastKept; ZUSIZE cbItem; } aLists[] = {
            { "pINPoolRoom", pHeap->pINPoolRoom, pHeap->pINPoolRoomLast, (ZUSIZE)sizeof(INFONODE) },
            { "pINPoolRoomShort", pHeap->pINPoolRoomShort, pHeap->pINPoolRoomShortLast, QUILLOCK_CB_INFONODE_SHORT },
        };
        for (const auto &List : aLists)
        {
            PINPOOLBLOCK pLast = nullptr;
            for (PINPOOLBLOCK p = List.pFirst; p && Room.size() <= pHeap->cINPools; p = p->pNextRoom)
            {
                if (!Room.insert(p).second || !p->cAvailable || p->cbItem != List.cbItem)
                    Fault(List.pszList, p, "is in a room list twice, has no free slot or slots of another size");
                pLast = p;
            }
            if (pLast != List.pLastKept)
                Faults << List.pszList << "'s last is " << (void *)List.pLastKept << ", the list ends at "
                       << (void *)pLast << "\n";
        }
        size_t cPools = 0;
        // Starts with every record the caller knows of; each slot handed out strikes its own
        // address off, and what remains lies in no such slot.
        std::set<const void *> Pending(Records.begin(), Records.end());
        // The bound lets the walk go one block past the count, enough to show a mismatch: with
        // cINPools 3, a circular list ends after 4 blocks and is reported as holding 4.
        for (PINPOOLBLOCK p = pHeap->pINPool; p && cPools <= pHeap->cINPools; p = p->pNext, cPools++)
        {
            ZUSIZE cTaken = 0;
            // Runs over the whole bitmap rather than cItems, so that stray bits behind the last
            // slot are seen. Slot 37 is bit 5 of word 1 and lies 37 * cbItem bytes after
            // pvFirstItem.
            for (ZUSIZE i = 0; i < p->cbBitmap * 8; i++)
            {
                const bool fTaken = (p->pvBitmap[i / 32] >> (i % 32)) & 1;
                const void *pvSlot = (char *)p->pvFirstItem + (size_t)i * p->cbItem;
                if (fTaken && i >= p->cItems)
                    Fault("pINPool", p, "has a bit set past its slots");
                cTaken += fTaken;
                if (fTaken)
                    Pending.erase(pvSlot);
            }
            if (p->cAvailable != p->cItems - cTaken)
                Fault("pINPool", p, "counts " + std::to_string(p->cAvailable) + " free slots, has "
                                    + std::to_string(p->cItems - cTaken));
            if ((p->cAvailable != 0) != (Room.count(p) != 0))
                Fault("pINPool", p, p->cAvailable ? "has room but is not in the room list" : "is full but in the room list");
        }
        if (cPools != pHeap->cINPools)
            Faults << "cINPools is " << pHeap->cINPools << ", the list holds " << cPools << " pool blocks\n";
        for (const void *pv : Pending)
            Fault("pINPool", pv, "is a record of a tree but no slot handed out");
    }

    // The packed placement: its lists of available slots (each slot of its
    // class's size), and no two packed slots, available, in use or freed,
    // sharing a byte; every packed block's user data 16-byte aligned.
    // Returns the available slots.
    std::vector<PINFONODE> Packed(PQUILLOCK pHeap, const std::vector<PINFONODE> &Used,
                                  const std::vector<PINFONODE> &Freed)
    {
        std::vector<PINFONODE> Avail;
        // Without pFb the heap has no lists of packed slots, and there is nothing to compare.
        if (!pHeap->pFb)
            return Avail;
        std::set<PINFONODE> Seen;
        for (ZUSIZE iClass = 0; iClass < QUILLOCK_CFB_CLASSES; iClass++)
            for (PINFONODE pIN = pHeap->pFb->apAvail[iClass]; pIN; pIN = pIN->pINNext)
            {
                // Seen is kept across the classes, so a slot listed under two of them is found as
                // well. The break leaves only this class's list; the next class is still checked.
                if (!Seen.insert(pIN).second)
                {
                    Fault("apAvail", pIN, "is listed twice (a circle?)");
                    break;
                }
                if (pIN->enmType != enmAvail || !(pIN->enmFlags & enmFallback))
                    Fault("apAvail", pIN, "is no available packed slot");
                if (pIN->cbBlock != FallbackSlotSize(iClass))
                    Fault("apAvail", pIN, "has not the size of its class " + std::to_string(iClass));
                Avail.push_back(pIN);
            }
        std::vector<std::pair<uintptr_t, PINFONODE>> Slots;
        std::vector<PINFONODE> Quarantined;
        // Freed holds the records of pFree only, so the packed ones in quarantine have to be
        // gathered from the list.
        for (PINFONODE pIN = pHeap->pINFreeNew; pIN && Quarantined.size() < 10000000; pIN = pIN->pINNext)
            if (pIN->enmFlags & enmFallback)
                Quarantined.push_back(pIN);
        const std::vector<PINFONODE> *apLists[] = { &Used, &Freed, &Quarantined, &Avail };
        for (const std::vector<PINFONODE> *pList : apLists)
            for (PINFONODE pIN : *pList)
                if (pIN->enmFlags & enmFallback)
                {
                    Slots.push_back({ (uintptr_t)pIN->pvBlock, pIN });
                    // At least 16 bytes must remain on both sides of the user data. In a slot of
                    // 64 bytes at 0x1000, the user data may start at 0x1010 and hold up to 32
                    // bytes, since 0x1010 + 32 + 16 is 0x1040, the slot's end. An available slot
                    // has no user data to check.
                    if (pIN->enmType != enmAvail && ((uintptr_t)pIN->pvUser % 16
                                                     || (char *)pIN->pvUser < (char *)pIN->pvBlock + 16
                                                     || (char *)pIN->pvUser + pIN->cbUser + 16
                                                        > (char *)pIN->pvBlock + pIN->cbBlock))
                        Fault("packed", pIN, "has its user data misplaced in its slot");
                }
        // Once sorted by start, comparing neighbours suffices: a slot that reaches into any later
        // one also reaches into the next. A slot of 64 bytes at 0x1000 allows the next at 0x1040
        // but not at 0x1030. A slot gathered twice has the same start twice and is reported too.
        std::sort(Slots.begin(), Slots.end());
        for (size_t i = 1; i < Slots.size(); i++)
            if (Slots[i - 1].first + Slots[i - 1].second->cbBlock > Slots[i].first)
                Fault("packed", Slots[i].second, "overlaps the slot before it");
        return Avail;
    }

    void Fault(const char *pszTree, const void *p, const std::string &strWhat)
    {
        Faults << pszTree << ": the node " << p << " " << strWhat << "\n";
    }

private:
    // Returns the height computed from the children, not the recorded one, so a single wrong
    // uchHeight is reported once and not again at every ancestor. A leaf has height 1; children of
    // heights 2 and 0 give 3 and a report of imbalance.
    int Height(const char *pszTree, const void *p, unsigned uchHeight, int cLeft, int cRight)
    {
        const int cHeight = 1 + std::max(cLeft, cRight);
        if ((int)uchHeight != cHeight)
            Fault(pszTree, p, "records height " + std::to_string(uchHeight) + ", has " + std::to_string(cHeight));
        if (cLeft - cRight > 1 || cRight - cLeft > 1)
            Fault(pszTree, p, "is out of balance");
        return cHeight;
    }
};

// Checks every registered heap when the program's tests end.
class HeapsChecked : public testing::Environment
{
public:
    void TearDown() override { ExpectHeapsConsistent(); }
};

} // namespace

// The caller holds the heap's Lock. The check is not purely a reader: it first enters the pending
// freed blocks and the region held back, as the trees would otherwise lack records that the lists
// and counters include.
std::string HeapFaults(PQUILLOCK pHeap)
{
    Checker C;
    INFreeTreeSync(pHeap);      // a heap of the C-library front end enters its freed blocks lazily,
    INAvailFlush(pHeap);        // and holds back the region left last
    std::vector<PINFONODE> Used = C.Records("pUsed", pHeap->pUsed, enmUsed);
    // Loose needs Used while it holds the tree's records alone, since it reports any loose record
    // found among them. Only then are the loose blocks appended, so that the slot, pool and
    // counter checks below cover all blocks in use.
    const std::vector<PINFONODE> Loose = C.Loose(pHeap, Used);
    Used.insert(Used.end(), Loose.begin(), Loose.end());
    const std::vector<PINFONODE> Freed = C.Records("pFree", pHeap->pFree, enmFreed);
    const std::vector<PINFONODE> Avail = C.Records("pAvail", pHeap->pAvail, enmAvail, "pAvailSize", pHeap->pAvailSize);
    const std::vector<PINFONODE> FbAvail = C.Packed(pHeap, Used, Freed);
    std::vector<PZUAVLPVNODECORE> Regions;
    // Only the tree's shape is checked here; its nodes are kept because they too must lie in slots
    // of the record pool.
    C.Walk("pBigBlockTree", pHeap->pBigBlockTree, 0, 0, false, false, Regions);
    C.Quarantine(pHeap, Freed);
    // The blocks made ahead and those kept for it: available, in no tree.
    std::vector<PINFONODE> AheadList(pHeap->apINReady,
                                     pHeap->apINReady + std::min<ZUSIZE>(pHeap->cINReady, QUILLOCK_CREADY));
    // Both counts are capped at QUILLOCK_CREADY, so a damaged one cannot lead the copy past its
    // array; the excess itself is reported below.
    AheadList.insert(AheadList.end(), pHeap->apINRecycle,
                     pHeap->apINRecycle + std::min<ZUSIZE>(pHeap->cINRecycle, QUILLOCK_CREADY));
    const std::vector<PINFONODE> &Ready = AheadList;
    for (size_t i = 0; i < Ready.size(); i++)
    {
        if (Ready[i]->enmType != enmAvail)
            C.Faults << "block made ahead or kept for it " << i << " is not available\n";
    }
    if (pHeap->cINReady > QUILLOCK_CREADY || pHeap->cINRecycle > QUILLOCK_CREADY)
        C.Faults << "cINReady is " << pHeap->cINReady << ", cINRecycle " << pHeap->cINRecycle << "\n";
    std::vector<const void *> Records(Regions.begin(), Regions.end());
    // Used is not const while the other vectors are; the cast gives all elements of the list one
    // type, without which it would not compile.
    for (const std::vector<PINFONODE> *pList : {(const std::vector<PINFONODE> *)&Used, &Freed, &Avail, &FbAvail, &Ready})
        Records.insert(Records.end(), pList->begin(), pList->end());
    C.Pool(pHeap, Records);

    // Two blocks in use of 10 and 20 user bytes must give a cbCurAllocated of 30, whatever their
    // fences and pages take.
    ZUSIZE cbUser = 0;
    for (PINFONODE pIN : Used)
        cbUser += pIN->cbUser;
    if (pHeap->cCurAllocated != Used.size())
        C.Faults << "cCurAllocated is " << pHeap->cCurAllocated << ", pUsed holds " << Used.size() << " records\n";
    if (pHeap->cbCurAllocated != cbUser)
        C.Faults << "cbCurAllocated is " << pHeap->cbCurAllocated << ", pUsed holds " << cbUser << " bytes\n";
    return C.Faults.str();
}

// Takes the lock without asking whether the heap is still registered, so pHeap must be a live heap
// that no other thread destroys meanwhile.
void ExpectHeapConsistent(PQUILLOCK pHeap)
{
    zuSemMutexLock(&pHeap->Lock);
    EXPECT_EQ(HeapFaults(pHeap), "") << "in the heap " << (void *)pHeap;
    zuSemMutexUnLock(&pHeap->Lock);
}

void ExpectHeapsConsistent()
{
    if (!fReadEnvVars)
        return;                         // no heap was ever created
    std::vector<PZUAVLPVNODECORE> Heaps;
    // The registry lock is held only while the heaps' addresses are copied, not during the much
    // longer checks. A heap may therefore be destroyed before its turn comes.
    zuSemSharedLockRead(&zuHeapsLock);
    Checker C;
    C.Walk("pHeaps", pHeaps, 0, 0, false, false, Heaps);
    std::vector<PQUILLOCK> apHeaps;
    for (PZUAVLPVNODECORE p : Heaps)
        apHeaps.push_back((PQUILLOCK)p->Key);
    zuSemSharedUnLock(&zuHeapsLock);
    EXPECT_EQ(C.Faults.str(), "");
    // Each heap as a public operation takes it: only while still registered.
    for (PQUILLOCK pHeap : apHeaps)
    {
        // On success the heap's Lock is held, as HeapFaults requires, and is released at the end
        // of the round; a heap gone since the copy is passed over.
        if (!QuillockLockLiveHeap(pHeap))
            continue;
        EXPECT_EQ(HeapFaults(pHeap), "") << "in the heap " << (void *)pHeap;
        zuSemMutexUnLock(&pHeap->Lock);
    }
}

void CheckHeapsAfterEachTest()
{
    // GoogleTest takes ownership of the environment and deletes it itself. It must be registered
    // before RUN_ALL_TESTS for TearDown to run.
    testing::AddGlobalTestEnvironment(new HeapsChecked);
}

void HeapFixture::SetUp()
{
    // Flags and size limit are read from the members here, so a derived fixture has to set them
    // before this SetUp runs.
    m_pHeap = QuillockCreate(m_fHeapFlags, 0, m_cbMaxHeap, __FILE__, __LINE__, "HeapFixture");
    ASSERT_NE(m_pHeap, nullptr);
}

void HeapFixture::TearDown()
{
    // TearDown runs even when SetUp failed, and then there is no heap to check or destroy.
    if (!m_pHeap)
        return;
    // The check has to come before QuillockDestroy, while the heap's trees and lists still exist.
    ExpectHeapConsistent(m_pHeap);
    EXPECT_TRUE(QuillockDestroy(m_pHeap, TRUE, __FILE__, __LINE__, "HeapFixture"));
    m_pHeap = nullptr;
}
