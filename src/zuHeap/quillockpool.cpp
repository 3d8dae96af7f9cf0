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

/* Pool block geometry: as many slots as fit with one bit each, the bitmap
 * in whole 32-bit words of bytes, the first slot aligned for a record. */
constexpr ZUSIZE cbPoolItem    = sizeof(INFONODE);
constexpr ZUSIZE cPoolItems    = (ZUSIZE)(((uint64_t)(QUILLOCK_CB_POOLBLOCK - cbPoolItem) * 8)
                                          / (cbPoolItem * 8 + 1));
constexpr ZUSIZE cbPoolBitmap  = ((cPoolItems + 7) / 8 + 3) & ~3u;
constexpr ZUSIZE offPoolItems  = (ZUSIZE)((sizeof(INPOOLBLOCK) + cbPoolBitmap + alignof(INFONODE) - 1)
                                          & ~(alignof(INFONODE) - 1));
static_assert(sizeof(INPOOLBLOCK) % sizeof(uint32_t) == 0, "the bitmap is word aligned");
static_assert(offPoolItems + (uint64_t)cPoolItems * cbPoolItem <= QUILLOCK_CB_POOLBLOCK,
              "header, bitmap and slots fit the pool block");

/* A fresh pool block at the head of the heap's list, or NULL. */
PINPOOLBLOCK PoolBlockNew(PQUILLOCK pHeap)
{
    PINPOOLBLOCK pPool = (PINPOOLBLOCK)zuBigAlloc(QUILLOCK_CB_POOLBLOCK, pHeap->fBigAllocFlags);
    if (!pPool)
        return NULL;
    pPool->cbBitmap    = cbPoolBitmap;
    pPool->cbItem      = cbPoolItem;
    pPool->cItems      = cPoolItems;
    pPool->cAvailable  = cPoolItems;
    pPool->pvBitmap    = (uint32_t *)(pPool + 1);
    pPool->pvFirstItem = (char *)pPool + offPoolItems;
    pPool->pNext       = pHeap->pINPool;
    pHeap->pINPool     = pPool;
    return pPool;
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

/* A string block with cbNode bytes free (the first such in the list, else a
 * new one at its head), or NULL. */
PSTRINGBLOCK StringBlockWithRoom(PQUILLOCK pHeap, ZUSIZE cbNode)
{
    for (PSTRINGBLOCK pBlock = pHeap->pStringBlocks; pBlock; pBlock = pBlock->pNext)
        if (pBlock->cbFree >= cbNode)
            return pBlock;
    PSTRINGBLOCK pBlock = (PSTRINGBLOCK)zuBigAlloc(QUILLOCK_CB_STRINGBLOCK, pHeap->fBigAllocFlags);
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

PINFONODE INAlloc(PQUILLOCK pHeap)
{
    for (PINPOOLBLOCK pPool = pHeap->pINPool; pPool; pPool = pPool->pNext)
    {
        if (pPool->cAvailable == 0)
            continue;
        PINFONODE pIN = PoolBlockTake(pPool);
        if (pIN)
            return pIN;
    }
    PINPOOLBLOCK pPool = PoolBlockNew(pHeap);
    return pPool ? PoolBlockTake(pPool) : NULL;
}

void INFree(PQUILLOCK pHeap, void *pIN)
{
    uintptr_t uIN = (uintptr_t)pIN;
    for (PINPOOLBLOCK pPool = pHeap->pINPool; pPool; pPool = pPool->pNext)
    {
        uintptr_t uFirst = (uintptr_t)pPool->pvFirstItem;
        if (uIN < uFirst || uIN >= uFirst + (uintptr_t)pPool->cItems * pPool->cbItem)
            continue;
        ZUSIZE   iItem = (ZUSIZE)((uIN - uFirst) / pPool->cbItem);
        uint32_t fBit  = 1u << (iItem % 32);
        if (ZUASSERT(pPool->pvBitmap[iItem / 32] & fBit))
        {
            pPool->pvBitmap[iItem / 32] &= ~fBit;
            pPool->cAvailable++;
        }
        return;
    }
}

const char *StringGetAdd(PQUILLOCK pHeap, const char *pszString)
{
    if (!ZUVALIDPSZ(pszString))
        return NULL;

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

void SetLocTime(PQUILLOCK pHeap, PLOCTIME pLocTime, const char *pszFile, int iLine, const char *pszFunction)
{
    pLocTime->pszFile     = NULL;
    pLocTime->pszFunction = NULL;
    pLocTime->iLine       = (ZUSIZE)iLine;
    zuTimeGetCurrent(&pLocTime->Time);
    if (ZUVALIDPSZ(pszFile) && *pszFile)
        pLocTime->pszFile = StringGetAdd(pHeap, pszFile);
    if (ZUVALIDPSZ(pszFunction) && *pszFunction)
        pLocTime->pszFunction = StringGetAdd(pHeap, pszFunction);
}
