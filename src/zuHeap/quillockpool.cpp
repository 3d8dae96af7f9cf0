/*
 * quillockpool.cpp - a heap's record pool, its interned strings and the
 * call-site records made of them.
 */
#include "zuinternal.h"
#include "quillock.h"
#include "zuBig/zubigalloc.h"
#include "quillockmem.h"
#include "zuMisc/zumisc.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockpool.cpp");

namespace
{

/* Pool block geometry, for slots of cbItem bytes followed by cbTail bytes
 * of room: as many slots as fit with one bit each, the bitmap in whole
 * 32-bit words of bytes, the first slot aligned for a record. */
struct PoolGeometry
{
    ZUSIZE cbItem, cItems, cbBitmap, offItems;
};
constexpr PoolGeometry MakeGeometry(ZUSIZE cbItem, ZUSIZE cbTail)
{
    const ZUSIZE cItems   = (ZUSIZE)(((uint64_t)(QUILLOCK_CB_POOLBLOCK - cbItem - cbTail) * 8) / (cbItem * 8 + 1));
    const ZUSIZE cbBitmap = ((cItems + 7) / 8 + 3) & ~3u;
    return { cbItem, cItems, cbBitmap,
             (ZUSIZE)((sizeof(INPOOLBLOCK) + cbBitmap + alignof(INFONODE) - 1) & ~(alignof(INFONODE) - 1)) };
}
constexpr PoolGeometry aGeometry[2] =
{
    MakeGeometry(sizeof(INFONODE), 0),
    MakeGeometry(QUILLOCK_CB_INFONODE_SHORT, sizeof(INFONODE) - QUILLOCK_CB_INFONODE_SHORT),
};
constexpr ZUSIZE cbPoolItem = sizeof(INFONODE);
static_assert(sizeof(INPOOLBLOCK) % sizeof(uint32_t) == 0, "the bitmap is word aligned");
static_assert(QUILLOCK_CB_INFONODE_SHORT % alignof(INFONODE) == 0, "short records stay aligned");
static_assert(aGeometry[0].offItems + (uint64_t)aGeometry[0].cItems * aGeometry[0].cbItem <= QUILLOCK_CB_POOLBLOCK
              && aGeometry[1].offItems + (uint64_t)aGeometry[1].cItems * aGeometry[1].cbItem + sizeof(INFONODE)
                 - QUILLOCK_CB_INFONODE_SHORT <= QUILLOCK_CB_POOLBLOCK,
              "header, bitmap and slots (and a short slot's tail room) fit the pool block");

/* The room list of the pool blocks of full (fShort FALSE) or short records. */
inline PINPOOLBLOCK &RoomOf(PQUILLOCK pHeap, ZUBOOL fShort)
{
    return fShort ? pHeap->pINPoolRoomShort : pHeap->pINPoolRoom;
}
inline PINPOOLBLOCK &RoomLastOf(PQUILLOCK pHeap, ZUBOOL fShort)
{
    return fShort ? pHeap->pINPoolRoomShortLast : pHeap->pINPoolRoomLast;
}

/* The pool table: open addressing over the 64 KB unit a pool block starts
 * in.  A block spans at most two units and no two blocks start in the same
 * one, so a slot's block starts in the slot's unit or the one before. */
constexpr unsigned cUnitShift      = 16;
constexpr ZUSIZE   cPoolTableBits0 = sizeof(PINPOOLBLOCK) == 8 ? 13 : 14;    /* 64 KB */
static_assert(QUILLOCK_CB_POOLBLOCK == 1u << cUnitShift, "a pool block is one unit long");

/* The first table index to probe for the unit uUnit. */
inline ZUSIZE PoolTableHash(uintptr_t uUnit, ZUSIZE cBits)
{
    return (ZUSIZE)((uint32_t)((uint32_t)uUnit * 0x9E3779B1u) >> (32 - cBits));
}

/* Enters pPool into the table of cBits bits at papTable, which has room. */
void PoolTablePut(PINPOOLBLOCK *papTable, ZUSIZE cBits, PINPOOLBLOCK pPool)
{
    ZUSIZE fMask = ((ZUSIZE)1 << cBits) - 1;
    ZUSIZE i     = PoolTableHash((uintptr_t)pPool >> cUnitShift, cBits);
    while (papTable[i])
        i = (i + 1) & fMask;
    papTable[i] = pPool;
}

/* The pool block starting in the unit uUnit, or NULL. */
PINPOOLBLOCK PoolTableGet(PQUILLOCK pHeap, uintptr_t uUnit)
{
    PINPOOLBLOCK *papTable = pHeap->papINPoolTable;
    if (!papTable)
        return NULL;
    ZUSIZE fMask = ((ZUSIZE)1 << pHeap->cINPoolTableBits) - 1;
    for (ZUSIZE i = PoolTableHash(uUnit, pHeap->cINPoolTableBits);; i = (i + 1) & fMask)
    {
        PINPOOLBLOCK pPool = papTable[i];
        if (!pPool || (uintptr_t)pPool >> cUnitShift == uUnit)
            return pPool;
    }
}

/* Bytes of a table of cBits bits, whole 64 KB (as a tiled page block needs). */
constexpr ZUSIZE PoolTableSize(ZUSIZE cBits)
{
    return (ZUSIZE)(sizeof(PINPOOLBLOCK) << cBits);
}
static_assert(PoolTableSize(cPoolTableBits0) == QUILLOCK_CB_POOLBLOCK, "the first table is 64 KB");

/* Makes room in the table for one more pool block, doubling it when it
 * would be more than half full; FALSE when no page block can be had. */
ZUBOOL PoolTableReserve(PQUILLOCK pHeap)
{
    ZUSIZE cBits = pHeap->papINPoolTable ? pHeap->cINPoolTableBits : cPoolTableBits0 - 1;
    if (pHeap->papINPoolTable && (pHeap->cINPools + 1) * 2 <= (ZUSIZE)1 << cBits)
        return TRUE;
    cBits++;
    if (!ZUASSERT(cBits < 32))
        return FALSE;
    PINPOOLBLOCK *papNew = (PINPOOLBLOCK *)zuBigAlloc(PoolTableSize(cBits), pHeap->fBigAllocFlags);
    if (!papNew)
        return FALSE;
    for (PINPOOLBLOCK pPool = pHeap->pINPool; pPool; pPool = pPool->pNext)
        PoolTablePut(papNew, cBits, pPool);
    if (pHeap->papINPoolTable)
        zuBigFree(pHeap->papINPoolTable);
    pHeap->papINPoolTable   = papNew;
    pHeap->cINPoolTableBits = cBits;
    return TRUE;
}

/* A fresh pool block of full or short records at the head of the heap's
 * list and of its room list, entered into the table; NULL when no page
 * block can be had. */
PINPOOLBLOCK PoolBlockNew(PQUILLOCK pHeap, ZUBOOL fShort)
{
    if (!PoolTableReserve(pHeap))
        return NULL;
    PINPOOLBLOCK pPool = (PINPOOLBLOCK)zuBigAlloc(QUILLOCK_CB_POOLBLOCK, pHeap->fBigAllocFlags);
    if (!pPool)
        return NULL;
    const PoolGeometry &Geo = aGeometry[fShort ? 1 : 0];
    pPool->cbBitmap    = Geo.cbBitmap;
    pPool->cbItem      = Geo.cbItem;
    pPool->cItems      = Geo.cItems;
    pPool->cAvailable  = Geo.cItems;
    pPool->pvBitmap    = (uint32_t *)(pPool + 1);
    pPool->pvFirstItem = (char *)pPool + Geo.offItems;
    pPool->pNext       = pHeap->pINPool;
    pHeap->pINPool     = pPool;
    pHeap->cINPools++;
    PoolTablePut(pHeap->papINPoolTable, pHeap->cINPoolTableBits, pPool);
    PINPOOLBLOCK &pRoom = RoomOf(pHeap, fShort);
    pPool->pNextRoom = pRoom;
    if (!pRoom)
        RoomLastOf(pHeap, fShort) = pPool;
    pRoom = pPool;
    return pPool;
}

/* TRUE when u is in the slots of pPool (which may be NULL). */
inline ZUBOOL PoolBlockHolds(PINPOOLBLOCK pPool, uintptr_t u)
{
    return pPool && u >= (uintptr_t)pPool->pvFirstItem
        && u - (uintptr_t)pPool->pvFirstItem < (uintptr_t)pPool->cItems * pPool->cbItem;
}

/* The pool block whose slots hold the address u, or NULL. */
PINPOOLBLOCK PoolBlockOf(PQUILLOCK pHeap, uintptr_t u)
{
    uintptr_t    uUnit = u >> cUnitShift;
    PINPOOLBLOCK pPool = PoolTableGet(pHeap, uUnit);
    if (!PoolBlockHolds(pPool, u) && uUnit)
        pPool = PoolTableGet(pHeap, uUnit - 1);
    return PoolBlockHolds(pPool, u) ? pPool : NULL;
}

/* Hands out the lowest free slot of a pool block that has one. */
PINFONODE PoolBlockTake(PINPOOLBLOCK pPool)
{
    ZUSIZE cWords = pPool->cbBitmap / sizeof(uint32_t);
    for (ZUSIZE iWord = 0; iWord < cWords; iWord++)
    {
        uint32_t uWord = pPool->pvBitmap[iWord];
        if (uWord == UINT32_MAX)
            continue;
        ZUSIZE iBit  = (ZUSIZE)__builtin_ctz(~uWord);
        ZUSIZE iItem = iWord * 32 + iBit;
        if (!ZUASSERT(iItem < pPool->cItems))
            break;
        pPool->pvBitmap[iWord] = uWord | (1u << iBit);
        pPool->cAvailable--;
        return (PINFONODE)((char *)pPool->pvFirstItem + (size_t)iItem * pPool->cbItem);
    }
    return NULL;
}

/* Bytes of the string node holding cch characters and the terminator. */
constexpr ZUSIZE StringNodeSize(ZUSIZE cch)
{
    return (ZUSIZE)((offsetof(STRINGNODE, szString) + cch + 1 + alignof(STRINGNODE) - 1)
                    & ~(alignof(STRINGNODE) - 1));
}

/* A string block with cbNode bytes free (the newest, else a new one at the
 * head of the list; what an older block has left stays unused), or NULL. */
PSTRINGBLOCK StringBlockWithRoom(PQUILLOCK pHeap, ZUSIZE cbNode)
{
    PSTRINGBLOCK pBlock = pHeap->pStringBlocks;
    if (pBlock && pBlock->cbFree >= cbNode)
        return pBlock;
    pBlock = (PSTRINGBLOCK)zuBigAlloc(QUILLOCK_CB_STRINGBLOCK, pHeap->fBigAllocFlags);
    if (!pBlock)
        return NULL;
    pBlock->cb = pBlock->cbFree = QUILLOCK_CB_STRINGBLOCK - sizeof(STRINGBLOCK);
    pBlock->pvCurrent = (char *)(pBlock + 1);
    pBlock->pNext = pHeap->pStringBlocks;
    pHeap->pStringBlocks = pBlock;
    return pBlock;
}

/* A hash of the cch characters at psz, read a word at a time. */
uint32_t StringHash(const char *psz, ZUSIZE cch)
{
    constexpr uint64_t uMul = 0x9E3779B97F4A7C15ull;
    uint64_t h = (cch + 1) * uMul;
    ZUSIZE   off = 0;
    for (; off + sizeof(uint64_t) <= cch; off += sizeof(uint64_t))
    {
        uint64_t u;
        QuillockMemCopy(&u, psz + off, sizeof(u));
        h = (h ^ u) * uMul;
    }
    uint64_t u = 0;
    QuillockMemCopy(&u, psz + off, cch - off);
    h = (h ^ u) * uMul;
    return (uint32_t)(h >> 32);
}

} /* namespace */

namespace
{

/* INAlloc or INAllocShort. */
PINFONODE INAllocOf(PQUILLOCK pHeap, ZUBOOL fShort)
{
    PINPOOLBLOCK &pRoom = RoomOf(pHeap, fShort);
    PINPOOLBLOCK pPool = pRoom ? pRoom : PoolBlockNew(pHeap, fShort);
    if (!pPool)
        return NULL;
    PINFONODE pIN = PoolBlockTake(pPool);
    if (!pPool->cAvailable || !ZUASSERT(pIN))
    {
        pRoom = pPool->pNextRoom;                           /* full: off the room list */
        pPool->pNextRoom = NULL;
        if (!pRoom)
            RoomLastOf(pHeap, fShort) = NULL;
    }
    return pIN ? pIN : INAllocOf(pHeap, fShort);
}

} /* namespace */

PINFONODE INAlloc(PQUILLOCK pHeap)
{
    return INAllocOf(pHeap, FALSE);
}

PINFONODE INAllocShort(PQUILLOCK pHeap)
{
    return INAllocOf(pHeap, TRUE);
}

ZUBOOL INIsRecord(PQUILLOCK pHeap, const void *pv)
{
    uintptr_t    u     = (uintptr_t)pv;
    PINPOOLBLOCK pPool = PoolBlockOf(pHeap, u);
    if (!pPool || (u - (uintptr_t)pPool->pvFirstItem) % pPool->cbItem)
        return FALSE;
    ZUSIZE iItem = (ZUSIZE)((u - (uintptr_t)pPool->pvFirstItem) / pPool->cbItem);
    return (pPool->pvBitmap[iItem / 32] >> (iItem % 32)) & 1;
}

void INFree(PQUILLOCK pHeap, void *pIN)
{
    uintptr_t    uIN   = (uintptr_t)pIN;
    PINPOOLBLOCK pPool = PoolBlockOf(pHeap, uIN);
    if (!pPool)
        return;
    ZUSIZE   iItem = (ZUSIZE)((uIN - (uintptr_t)pPool->pvFirstItem) / pPool->cbItem);
    uint32_t fBit  = 1u << (iItem % 32);
    if (!ZUASSERT(pPool->pvBitmap[iItem / 32] & fBit))
        return;
    pPool->pvBitmap[iItem / 32] &= ~fBit;
    if (pPool->cAvailable++ == 0)                           /* was full: onto the room list's tail */
    {
        const ZUBOOL fShort = pPool->cbItem != cbPoolItem;
        PINPOOLBLOCK &pLast = RoomLastOf(pHeap, fShort);
        pPool->pNextRoom = NULL;
        if (pLast)
            pLast->pNextRoom = pPool;
        else
            RoomOf(pHeap, fShort) = pPool;
        pLast = pPool;
    }
}

namespace
{

/* The interned copy of pszString, however long, from the heap's caches or
 * its tree; NULL when no string block can be had. */
const char *StringIntern(PQUILLOCK pHeap, const char *pszString);

/* The set of aaStringByAddress that a text of the kind iKind (0: a file,
 * 1: a function) passed at pszString belongs to: each kind keeps its half,
 * so that the call-site texts of the C-library front end, which come in the
 * same buffer, do not push the function names out. */
inline STRINGBYADDRESS *StringSetOf(PQUILLOCK pHeap, const char *pszString, unsigned iKind)
{
    constexpr unsigned cSetsOfKind = QUILLOCK_CSTRINGSETS / 2;
    uint32_t           uHash = (uint32_t)(((uint64_t)(uintptr_t)pszString * 0x9E3779B97F4A7C15ull) >> 32);
    return pHeap->aaStringByAddress[iKind * cSetsOfKind + uHash % cSetsOfKind];
}

/* StringGetAddKind past both entries of its set: the interned copy, which
 * then becomes the newer entry. */
__attribute__((noinline)) const char *StringGetAddSlow(PQUILLOCK pHeap, const char *pszString, unsigned iKind)
{
    STRINGBYADDRESS *pSet = StringSetOf(pHeap, pszString, iKind);
    const char *pszInterned = StringIntern(pHeap, pszString);
    if (pszInterned)
    {
        pSet[1] = pSet[0];
        pSet[0] = { pszString, pszInterned };
    }
    return pszInterned;
}

/* StringGetAdd of a non-empty valid text of the kind iKind, inline while
 * one of the two entries of its set has it.  The same text
 * is the same interned copy, whatever its address: the address only picks
 * the set, and a text cut on interning never compares equal to its copy
 * (it goes the long way every time). */
inline const char *StringGetAddKind(PQUILLOCK pHeap, const char *pszString, unsigned iKind)
{
    const STRINGBYADDRESS *pSet = StringSetOf(pHeap, pszString, iKind);
    for (int i = 0; i < 2; i++)
        if (pSet[i].pszPassed == pszString && __builtin_strcmp(pSet[i].pszString, pszString) == 0)
            return pSet[i].pszString;
    return StringGetAddSlow(pHeap, pszString, iKind);
}

const char *StringIntern(PQUILLOCK pHeap, const char *pszString)
{

    /* A text too long for a node is stored, and so also looked up, cut. */
    char   szCut[QUILLOCK_CCH_STRING_MAX + 1];
    ZUSIZE cch = (ZUSIZE)QuillockStrLength(pszString, QUILLOCK_CCH_STRING_MAX + 1);
    if (cch > QUILLOCK_CCH_STRING_MAX)
    {
        cch = QUILLOCK_CCH_STRING_MAX;
        zuMemCpy(szCut, pszString, cch);
        szCut[cch] = '\0';
        pszString = szCut;
    }

    uint32_t          uHash = StringHash(pszString, cch);
    STRINGCACHEENTRY *pCached = &pHeap->aStringCache[uHash % QUILLOCK_CSTRINGCACHE];
    if (pCached->pszString && pCached->uHash == uHash && pCached->cch == cch
        && QuillockMemEqual(pCached->pszString, pszString, cch))
        return pCached->pszString;

    const char       *pszInterned;
    PZUAVLSTRNODECORE pFound = zuAvlStrIntGet(&pHeap->pString, (ZUAVLSTRKEY)pszString);
    if (pFound)
        pszInterned = (const char *)pFound->Key;
    else
    {
        ZUSIZE       cbNode = StringNodeSize(cch);
        PSTRINGBLOCK pBlock = StringBlockWithRoom(pHeap, cbNode);
        if (!pBlock)
            return NULL;
        PSTRINGNODE pNode = (PSTRINGNODE)pBlock->pvCurrent;
        pBlock->pvCurrent += cbNode;
        pBlock->cbFree    -= cbNode;
        zuMemCpy(pNode->szString, pszString, cch);
        pNode->szString[cch] = '\0';
        pNode->avlcore.Key = (ZUAVLSTRKEY)pNode->szString;
        zuAvlStrIntInsert(&pHeap->pString, &pNode->avlcore);
        pszInterned = pNode->szString;
    }
    pCached->pszString = pszInterned;
    pCached->cch       = cch;
    pCached->uHash     = uHash;
    return pszInterned;
}

} /* namespace */

namespace
{

/* The buffer and call site of QuillockHintSite. */
struct SiteHint
{
    const char *pszBuffer;
    uintptr_t   uSite;
};
__thread SiteHint tlsSiteHint __attribute__((tls_model("initial-exec")));

/* StringGetAddKind of a file text: first, when the text comes in the
 * buffer of the thread's hint, the slot of its call site in apszSiteText,
 * which then keeps its interned copy. */
inline const char *FileTextGetAdd(PQUILLOCK pHeap, const char *pszFile)
{
    if (pszFile != tlsSiteHint.pszBuffer)
        return StringGetAddKind(pHeap, pszFile, 0);
    uint64_t     uHash  = (uint64_t)tlsSiteHint.uSite * 0x9E3779B97F4A7C15ull;
    const char **ppszKept = &pHeap->apszSiteText[(size_t)(uHash >> 32) % QUILLOCK_CSITETEXTS];
    if (*ppszKept && __builtin_strcmp(*ppszKept, pszFile) == 0)
        return *ppszKept;
    const char *pszInterned = StringGetAddKind(pHeap, pszFile, 0);
    if (pszInterned)
        *ppszKept = pszInterned;
    return pszInterned;
}

} /* namespace */

void QuillockHintSite(const char *pszBuffer, uintptr_t uSite)
{
    tlsSiteHint = { pszBuffer, uSite };
}

uintptr_t QuillockHintedSite(const char *pszBuffer)
{
    return pszBuffer == tlsSiteHint.pszBuffer ? tlsSiteHint.uSite : 0;
}

const char *StringGetAdd(PQUILLOCK pHeap, const char *pszString)
{
    return ZUVALIDPSZ(pszString) ? StringGetAddKind(pHeap, pszString, 0) : NULL;
}

void SetLocTime(PQUILLOCK pHeap, PLOCTIME pLocTime, const char *pszFile, int iLine, const char *pszFunction,
                uint32_t idStack)
{
    pLocTime->pszFile     = NULL;
    pLocTime->pszFunction = NULL;
    pLocTime->iLine       = (ZUSIZE)iLine;
    pLocTime->idStack     = idStack;
    zuTimeGetCurrentUntraced(&pLocTime->Time);
    if (ZUVALIDPSZ(pszFile) && *pszFile)
        pLocTime->pszFile = FileTextGetAdd(pHeap, pszFile);
    if (ZUVALIDPSZ(pszFunction) && *pszFunction)
        pLocTime->pszFunction = StringGetAddKind(pHeap, pszFunction, 1);
}
