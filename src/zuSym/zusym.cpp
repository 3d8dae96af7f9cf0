/*
 * zusym.cpp - the frame lines of reports (zusym.h): the lookup lock, the
 * module of each address, and the answers of the external symbolizer and
 * of the symbol tables put together.
 */
#include "zusymint.h"
#include "zuString/zustring.h"

ZU_FILE_ID("zusym.cpp");

namespace
{

/* ---- The lookup lock ---------------------------------------------------------
 * The owner's thread id, 0 when free; a forked child, whose other threads
 * are gone, takes over a lock its parent's thread held. */
volatile uint32_t uLockOwner;
uint32_t          uLockPid;

/* TRUE when the caller now holds the lock; FALSE when it holds it already. */
ZUBOOL Lock(void)
{
    uint32_t uTid = zuOsThreadId(), uPid = zuOsProcessId();
    for (;;)
    {
        uint32_t uOwner = __atomic_load_n(&uLockOwner, __ATOMIC_ACQUIRE);
        if (uOwner == uTid)
            return FALSE;
        if (uOwner && __atomic_load_n(&uLockPid, __ATOMIC_RELAXED) != uPid)
        {
            if (__atomic_compare_exchange_n(&uLockOwner, &uOwner, uTid, FALSE, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                break;
            continue;
        }
        uint32_t uFree = 0;
        if (__atomic_compare_exchange_n(&uLockOwner, &uFree, uTid, FALSE, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
        zuOsWait(&uLockOwner, uFree, FALSE);
    }
    __atomic_store_n(&uLockPid, uPid, __ATOMIC_RELAXED);
    return TRUE;
}

void Unlock(void)
{
    __atomic_store_n(&uLockOwner, 0u, __ATOMIC_RELEASE);
    zuOsWake(&uLockOwner, INT32_MAX, FALSE);
}

/* ---- Output: whole lines into the caller's buffer ------------------------------ */

struct Output
{
    char   *psz;
    ZUSIZE  cch;
    ZUSIZE  off;            /* committed lines */
    ZUSIZE  offLine;        /* the line being written */
    ZUBOOL  fFull;

    void Add(const char *pch, size_t cchAdd)
    {
        if (fFull || !cch || offLine + cchAdd >= cch)
        {
            fFull = TRUE;
            return;
        }
        __builtin_memcpy(psz + offLine, pch, cchAdd);
        offLine += (ZUSIZE)cchAdd;
    }
    void Add(const char *psz0) { Add(psz0, zuStrSize(psz0)); }
    void Hex(uint64_t u, int cchWidth)
    {
        char sz[24];
        Add(sz, zuStrNFormat(sz, sizeof(sz), "0x%0*llx", cchWidth, (unsigned long long)u));
    }
    /* Ends the line: kept when it fitted, else dropped with all after it. */
    void EndLine(void)
    {
        Add("\r\n", 2);
        if (!fFull)
            off = offLine;
        offLine = off;
        if (cch)
            psz[off] = '\0';
    }
};

constexpr int cchAddrWidth = sizeof(void *) * 2 - (sizeof(void *) == 8 ? 4 : 0);

/* One frame line. */
void FrameLine(Output &Out, unsigned iNumber, uintptr_t uShown, const char *pchFunction, size_t cchFunction,
               const ZUSYMPLACE *pPlace, const char *pszPath, ZUBOOL fModule, uintptr_t uBias)
{
    char sz[24];
    Out.Add(sz, zuStrNFormat(sz, sizeof(sz), "#%u ", iNumber));
    Out.Hex(uShown, cchAddrWidth);
    Out.Add(" in ");
    if (pchFunction && cchFunction)
        Out.Add(pchFunction, cchFunction);
    else
        Out.Add("??");
    if (pPlace && pPlace->pchFile)
    {
        Out.Add(" ");
        Out.Add(pPlace->pchFile, pPlace->cchFile);
        Out.Add(sz, zuStrNFormat(sz, sizeof(sz), ":%u", pPlace->uLine));
    }
    if (fModule)
    {
        Out.Add(" (");
        Out.Add(pszPath);
        Out.Add("+");
        Out.Hex(uShown - uBias, 0);
        Out.Add(")");
    }
    else
        Out.Add(" (<unknown module>)");
    Out.EndLine();
}

/* Under the lock: the modules of a batch, the symbolizer's answers, the
 * names from the symbol tables. */
char        aszPaths[ZUSYM_BATCH][4096];
uintptr_t   auBias[ZUSYM_BATCH];
ZUBOOL      afModule[ZUSYM_BATCH];
ZUSYMQUERY  aQueries[ZUSYM_BATCH];
ZUSYMANSWER aAnswers[ZUSYM_BATCH];
char        szElfName[4096];

/* Formats the cFrames frames numbered from iFirst. */
ZUSIZE Format(const void *const *papvFrames, unsigned cFrames, ZUBOOL fFirstIsPC, unsigned iFirst, char *psz,
              ZUSIZE cch)
{
    Output Out = { psz, cch, 0, 0, FALSE };
    if (cch)
        psz[0] = '\0';
    unsigned iNumber = iFirst;
    if (!Lock())
    {
        /* Re-entered (a fault in a lookup): addresses and modules only. */
        for (unsigned i = 0; i < cFrames && !Out.fFull; i++)
        {
            uintptr_t uAddr = (uintptr_t)papvFrames[i], uBias = 0;
            char      szPath[512];
            ZUBOOL    fModule = zuOsModulePathNoWait((const void *)(i || !fFirstIsPC ? uAddr - 1 : uAddr),
                                                     szPath, sizeof(szPath), &uBias);
            FrameLine(Out, iNumber++, uAddr, NULL, 0, NULL, szPath, fModule, uBias);
        }
        return Out.off;
    }
    for (unsigned iBase = 0; iBase < cFrames && !Out.fFull; iBase += ZUSYM_BATCH)
    {
        unsigned cBatch = cFrames - iBase < ZUSYM_BATCH ? cFrames - iBase : ZUSYM_BATCH;
        unsigned cQueries = 0;
        unsigned aiQuery[ZUSYM_BATCH];
        for (unsigned j = 0; j < cBatch; j++)
        {
            uintptr_t uAddr = (uintptr_t)papvFrames[iBase + j];
            uintptr_t uLook = iBase + j || !fFirstIsPC ? uAddr - 1 : uAddr;
            afModule[j] = zuOsModulePathNoWait((const void *)uLook, aszPaths[j], sizeof(aszPaths[j]), &auBias[j]);
            aiQuery[j] = ZUSYM_BATCH;
            if (afModule[j])
            {
                aQueries[cQueries] = ZUSYMQUERY{ aszPaths[j], uLook - auBias[j] };
                aiQuery[j] = cQueries++;
            }
        }
        for (unsigned j = 0; j < cQueries; j++)
            aAnswers[j].cPlaces = 0;
        if (cQueries)
            zuSymExtLookup(aQueries, cQueries, aAnswers);
        for (unsigned j = 0; j < cBatch && !Out.fFull; j++)
        {
            uintptr_t          uAddr = (uintptr_t)papvFrames[iBase + j];
            const ZUSYMANSWER *pAnswer = aiQuery[j] < ZUSYM_BATCH ? &aAnswers[aiQuery[j]] : NULL;
            /* The outermost function of the address is the symbol table's
             * when the symbolizer does not name it. */
            const char *pchElf = NULL;
            size_t      cchElf = 0;
            if (afModule[j]
                && (!pAnswer || !pAnswer->cPlaces || !pAnswer->aPlaces[pAnswer->cPlaces - 1].pchFunction)
                && zuSymElfFunction(aszPaths[j], auBias[j], aQueries[aiQuery[j]].uVAddr, szElfName,
                                    sizeof(szElfName)))
            {
                pchElf = szElfName;
                cchElf = zuStrSize(szElfName);
            }
            if (!pAnswer || !pAnswer->cPlaces)
            {
                FrameLine(Out, iNumber++, uAddr, pchElf, cchElf, NULL, aszPaths[j], afModule[j], auBias[j]);
                continue;
            }
            for (unsigned k = 0; k < pAnswer->cPlaces; k++)
            {
                const ZUSYMPLACE &Place = pAnswer->aPlaces[k];
                ZUBOOL fOuter = k + 1 == pAnswer->cPlaces;
                FrameLine(Out, iNumber++, uAddr, Place.pchFunction ? Place.pchFunction : fOuter ? pchElf : NULL,
                          Place.pchFunction ? Place.cchFunction : fOuter ? cchElf : 0, &Place, aszPaths[j],
                          TRUE, auBias[j]);
            }
        }
    }
    Unlock();
    return Out.off;
}

} /* namespace */

ZUSIZE ZuSymFormatFrame(unsigned iFrame, const void *pvAddress, char *psz, ZUSIZE cch)
{
    return Format(&pvAddress, 1, FALSE, iFrame, psz, cch);
}

ZUSIZE ZuSymFormatStack(const void *const *papvFrames, unsigned cFrames, ZUBOOL fFirstIsPC, char *psz, ZUSIZE cch)
{
    return Format(papvFrames, cFrames, fFirstIsPC, 0, psz, cch);
}
