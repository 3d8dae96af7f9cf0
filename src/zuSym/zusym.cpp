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
 * The owner's thread id, 0 when free.  An owner that is no thread of the
 * process is a thread of the parent of a forked child, gone with the fork
 * (the child's only thread is its caller): its lock is taken over. */
uint32_t uLockOwner;

/* TRUE when the caller now holds the lock; FALSE when it holds it already. */
ZUBOOL Lock(void)
{
    uint32_t uTid = zuOsThreadId();
    for (;;)
    {
        uint32_t uOwner = 0;
        if (__atomic_compare_exchange_n(&uLockOwner, &uOwner, uTid, FALSE, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return TRUE;
        if (uOwner == uTid)
            return FALSE;
        if (!zuOsThreadAlive(uOwner))
        {
            if (__atomic_compare_exchange_n(&uLockOwner, &uOwner, uTid, FALSE, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                return TRUE;
            continue;
        }
        zuOsWait(&uLockOwner, uOwner, FALSE);
    }
}

void Unlock(void)
{
    __atomic_store_n(&uLockOwner, 0u, __ATOMIC_RELEASE);
    zuOsWake(&uLockOwner, INT32_MAX, FALSE);
}

/* ---- Output: whole lines into a buffer ------------------------------------------ */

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
    /* Ends the line with pszEnd: kept when it fitted, else dropped with all
     * after it. */
    void EndLine(const char *pszEnd)
    {
        Add(pszEnd);
        if (!fFull)
            off = offLine;
        offLine = off;
        if (cch)
            psz[off] = '\0';
    }
};

constexpr int    cchAddrWidth = sizeof(void *) * 2 - (sizeof(void *) == 8 ? 4 : 0);
constexpr size_t cchTextMax   = 1024;           /* a function's name or a file's path shown at most */

/* Adds the cch characters at pch, the first cchTextMax - 3 and "..." when longer. */
void AddText(Output &Out, const char *pch, size_t cch)
{
    if (cch <= cchTextMax)
        return Out.Add(pch, cch);
    Out.Add(pch, cchTextMax - 3);
    Out.Add("...", 3);
}

/* The part of a frame line after its number and address ("in FUNCTION
 * FILE:LINE (MODULE+0xOFFSET)"), ended by '\n'. */
void FrameTail(Output &Out, uintptr_t uShown, const char *pchFunction, size_t cchFunction, const ZUSYMPLACE *pPlace,
               const char *pszPath, ZUBOOL fModule, uintptr_t uBias)
{
    char sz[24];
    Out.Add("in ");
    if (pchFunction && cchFunction)
        AddText(Out, pchFunction, cchFunction);
    else
        Out.Add("??");
    if (pPlace && pPlace->pchFile)
    {
        Out.Add(" ");
        AddText(Out, pPlace->pchFile, pPlace->cchFile);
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
    Out.EndLine("\n");
}

/* Writes the frame lines of the tails at pchTails (cchTails characters,
 * each ended by '\n'), numbered on from *piNumber. */
void FrameLines(Output &Out, unsigned *piNumber, uintptr_t uShown, const char *pchTails, size_t cchTails)
{
    for (size_t off = 0; off < cchTails && !Out.fFull;)
    {
        size_t cchTail = 0;
        while (off + cchTail < cchTails && pchTails[off + cchTail] != '\n')
            cchTail++;
        char sz[24];
        Out.Add(sz, zuStrNFormat(sz, sizeof(sz), "#%u ", (*piNumber)++));
        Out.Hex(uShown, cchAddrWidth);
        Out.Add(" ");
        Out.Add(pchTails + off, cchTail);
        Out.EndLine("\r\n");
        off += cchTail + 1;
    }
}

/* ---- Frames known ------------------------------------------------------------------
 * The tails of every address looked up before, so that the stacks reports
 * repeat cost no request: an entry per address (and whether it was looked
 * up as it is or as a return address), with the module's load bias and a
 * hash of its path, so that a module loaded where another was is asked
 * anew; the tails in an arena.  When the table or the arena runs short,
 * all is forgotten at the start of a batch.  Both are pages of our own,
 * taken at the first lookup (not in the library's data, which the leak
 * scan reads). */
constexpr size_t cKnownMax   = 8192;            /* a power of two */
constexpr size_t cbArena     = 4u << 20;
constexpr size_t cchTailsMax = 16384;           /* the tails of one frame at most */
constexpr size_t cchNamesMax = 8192;            /* and its functions' names */

struct KnownFrame
{
    uintptr_t   uKey;           /* the address | 1 when looked up as it is; 0: free */
    uintptr_t   uBias;
    uint64_t    uPathHash;
    uint32_t    offTails, cchTails; /* the tails in the arena, followed by */
    uint32_t    cchNames;           /* the names of its functions, each ended by '\n' */
};

KnownFrame *aKnown;                 /* cKnownMax of them, followed by the arena */
size_t      cKnown;
char       *achArena;
size_t      cbArenaUsed;

/* Takes the pages of the table and the arena at the first call; FALSE
 * when they cannot be had. */
ZUBOOL KnownReady(void)
{
    if (aKnown)
        return TRUE;
    ZUFLAGS fKind;
    uint8_t *pb = (uint8_t *)zuOsMemReserve(NULL, cKnownMax * sizeof(KnownFrame) + cbArena, FALSE, TRUE, &fKind);
    if (!pb)
        return FALSE;
    achArena = (char *)(pb + cKnownMax * sizeof(KnownFrame));
    aKnown = (KnownFrame *)pb;
    return TRUE;
}

uint64_t PathHash(const char *psz)
{
    uint64_t u = 14695981039346656037ull;       /* FNV-1a */
    for (; *psz; psz++)
        u = (u ^ (uint8_t)*psz) * 1099511628211ull;
    return u;
}

/* The entry of the key: the one that holds it, or the free one where it goes. */
KnownFrame &KnownSlot(uintptr_t uKey, uintptr_t uBias, uint64_t uPathHash)
{
    size_t i = (size_t)((uKey ^ uPathHash) * 0x9E3779B97F4A7C15ull >> 32) & (cKnownMax - 1);
    for (;; i = (i + 1) & (cKnownMax - 1))
    {
        KnownFrame &Known = aKnown[i];
        if (!Known.uKey || (Known.uKey == uKey && Known.uBias == uBias && Known.uPathHash == uPathHash))
            return Known;
    }
}

/* Takes the lock and makes the frames known ready; FALSE when the caller
 * holds the lock already or the pages cannot be had (then not locked). */
ZUBOOL LockReady(void)
{
    if (!Lock())
        return FALSE;
    if (KnownReady())
        return TRUE;
    Unlock();
    return FALSE;
}

/* ---- Under the lock: the modules of a batch, the symbolizer's answers ------------ */
char        aszPaths[ZUSYM_BATCH][4096];
uintptr_t   auBias[ZUSYM_BATCH];
ZUBOOL      afModule[ZUSYM_BATCH];
KnownFrame *apKnown[ZUSYM_BATCH];
ZUSYMQUERY  aQueries[ZUSYM_BATCH];
ZUSYMANSWER aAnswers[ZUSYM_BATCH];
char        szElfName[4096];

/* Writes the tails and the function names of a frame not known yet into
 * the arena, from the symbolizer's answer (NULL: none) and the symbol table. */
void LearnFrame(KnownFrame &Known, uintptr_t uAddr, unsigned j, const ZUSYMQUERY *pQuery, const ZUSYMANSWER *pAnswer)
{
    Output Out = { achArena + cbArenaUsed, (ZUSIZE)cchTailsMax, 0, 0, FALSE };
    Output Names = { achArena + cbArenaUsed + cchTailsMax, (ZUSIZE)cchNamesMax, 0, 0, FALSE };
    /* The outermost function of the address is the symbol table's when the
     * symbolizer does not name it. */
    const char *pchElf = NULL;
    size_t      cchElf = 0;
    if (pQuery && (!pAnswer || !pAnswer->cPlaces || !pAnswer->aPlaces[pAnswer->cPlaces - 1].pchFunction)
        && zuSymElfFunction(pQuery->pszPath, auBias[j], pQuery->uVAddr, szElfName, sizeof(szElfName)))
    {
        pchElf = szElfName;
        cchElf = zuStrSize(szElfName);
    }
    auto fnName = [&Names](const char *pch, size_t cch) {
        if (pch && cch)
            AddText(Names, pch, cch);
        else
            Names.Add("??", 2);
        Names.EndLine("\n");
    };
    if (!pAnswer || !pAnswer->cPlaces)
    {
        FrameTail(Out, uAddr, pchElf, cchElf, NULL, aszPaths[j], afModule[j], auBias[j]);
        fnName(pchElf, cchElf);
    }
    for (unsigned k = 0; pAnswer && k < pAnswer->cPlaces; k++)
    {
        const ZUSYMPLACE &Place = pAnswer->aPlaces[k];
        ZUBOOL      fOuter = k + 1 == pAnswer->cPlaces;
        const char *pchFunction = Place.pchFunction ? Place.pchFunction : fOuter ? pchElf : NULL;
        size_t      cchFunction = Place.pchFunction ? Place.cchFunction : fOuter ? cchElf : 0;
        FrameTail(Out, uAddr, pchFunction, cchFunction, &Place, aszPaths[j], TRUE, auBias[j]);
        fnName(pchFunction, cchFunction);
    }
    /* The names move up to the tails. */
    __builtin_memmove(achArena + cbArenaUsed + Out.off, Names.psz, Names.off);
    Known.offTails = (uint32_t)cbArenaUsed;
    Known.cchTails = Out.off;
    Known.cchNames = Names.off;
    cbArenaUsed += Out.off + Names.off;
}

/* Makes every frame of the batch (at most ZUSYM_BATCH; the first looked
 * up as it is with fFirstIsPC) known, in apKnown and the module fields. */
void LearnBatch(const void *const *papvFrames, unsigned cBatch, ZUBOOL fFirstIsPC)
{
    if (cKnown + ZUSYM_BATCH > cKnownMax / 2 || cbArenaUsed + ZUSYM_BATCH * (cchTailsMax + cchNamesMax) > cbArena)
    {
        __builtin_memset(aKnown, 0, cKnownMax * sizeof(KnownFrame));
        cKnown = 0;
        cbArenaUsed = 0;
    }
    unsigned cQueries = 0;
    unsigned aiQuery[ZUSYM_BATCH];
    for (unsigned j = 0; j < cBatch; j++)
    {
        uintptr_t uAddr = (uintptr_t)papvFrames[j];
        ZUBOOL    fAsIs = !j && fFirstIsPC;
        uintptr_t uLook = fAsIs ? uAddr : uAddr - 1;
        aiQuery[j] = ZUSYM_BATCH;
        afModule[j] = zuOsModulePathNoWait((const void *)uLook, aszPaths[j], sizeof(aszPaths[j]), &auBias[j]);
        if (!afModule[j])
        {
            aszPaths[j][0] = '\0';
            auBias[j] = 0;
        }
        apKnown[j] = &KnownSlot(uAddr | fAsIs, auBias[j], PathHash(aszPaths[j]));
        if (apKnown[j]->uKey)
            continue;                               /* known: no question */
        apKnown[j]->uKey = uAddr | fAsIs;           /* claimed now: a repeat in the batch is asked once */
        apKnown[j]->uBias = auBias[j];
        apKnown[j]->uPathHash = PathHash(aszPaths[j]);
        apKnown[j]->offTails = UINT32_MAX;
        cKnown++;
        if (afModule[j])
        {
            aQueries[cQueries] = ZUSYMQUERY{ aszPaths[j], uLook - auBias[j] };
            aiQuery[j] = cQueries++;
        }
    }
    if (cQueries)
        zuSymExtLookup(aQueries, cQueries, aAnswers);
    for (unsigned j = 0; j < cBatch; j++)
        if (apKnown[j]->offTails == UINT32_MAX)
        {
            ZUBOOL fAsked = aiQuery[j] < ZUSYM_BATCH;
            LearnFrame(*apKnown[j], (uintptr_t)papvFrames[j], j, fAsked ? &aQueries[aiQuery[j]] : NULL,
                       fAsked ? &aAnswers[aiQuery[j]] : NULL);
        }
}

/* Formats the cFrames frames numbered from iFirst. */
ZUSIZE Format(const void *const *papvFrames, unsigned cFrames, ZUBOOL fFirstIsPC, unsigned iFirst, char *psz,
              ZUSIZE cch)
{
    Output Out = { psz, cch, 0, 0, FALSE };
    if (cch)
        psz[0] = '\0';
    unsigned iNumber = iFirst;
    if (!LockReady())
    {
        /* Re-entered (a fault in a lookup), or no pages: addresses and
         * modules only. */
        for (unsigned i = 0; i < cFrames && !Out.fFull; i++)
        {
            uintptr_t uAddr = (uintptr_t)papvFrames[i], uBias = 0;
            char      szPath[512], szTail[768];
            ZUBOOL    fModule = zuOsModulePathNoWait((const void *)(i || !fFirstIsPC ? uAddr - 1 : uAddr),
                                                     szPath, sizeof(szPath), &uBias);
            Output    Tail = { szTail, sizeof(szTail), 0, 0, FALSE };
            FrameTail(Tail, uAddr, NULL, 0, NULL, szPath, fModule, uBias);
            FrameLines(Out, &iNumber, uAddr, szTail, Tail.off);
        }
        return Out.off;
    }
    for (unsigned iBase = 0; iBase < cFrames && !Out.fFull; iBase += ZUSYM_BATCH)
    {
        unsigned cBatch = cFrames - iBase < ZUSYM_BATCH ? cFrames - iBase : ZUSYM_BATCH;
        LearnBatch(papvFrames + iBase, cBatch, fFirstIsPC && !iBase);
        for (unsigned j = 0; j < cBatch && !Out.fFull; j++)
            FrameLines(Out, &iNumber, (uintptr_t)papvFrames[iBase + j], achArena + apKnown[j]->offTails,
                       apKnown[j]->cchTails);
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

unsigned ZuSymFrameNames(const void *pvAddress, ZUBOOL fIsPC, char *pszFunctions, ZUSIZE cchFunctions, char *pszModule,
                         ZUSIZE cchModule)
{
    Output Functions = { pszFunctions, cchFunctions, 0, 0, FALSE };
    Output Module = { pszModule, cchModule, 0, 0, FALSE };
    if (cchFunctions)
        pszFunctions[0] = '\0';
    if (cchModule)
        pszModule[0] = '\0';
    unsigned cNames = 0;
    if (!LockReady())
    {
        uintptr_t uBias;
        char      szPath[512];
        if (zuOsModulePathNoWait((const char *)pvAddress - !fIsPC, szPath, sizeof(szPath), &uBias))
        {
            Module.Add(szPath);
            Module.EndLine("");
        }
        return 0;
    }
    LearnBatch(&pvAddress, 1, fIsPC);
    const KnownFrame &Known = *apKnown[0];
    const char *pchNames = achArena + Known.offTails + Known.cchTails;
    for (size_t off = 0; off < Known.cchNames && !Functions.fFull;)
    {
        size_t cch = 0;
        while (off + cch < Known.cchNames && pchNames[off + cch] != '\n')
            cch++;
        Functions.Add(pchNames + off, cch + 1);
        Functions.EndLine("");
        cNames += !Functions.fFull;
        off += cch + 1;
    }
    Module.Add(aszPaths[0]);
    Module.EndLine("");
    Unlock();
    return cNames;
}
