/*
 * zusymext.cpp - the external symbolizer: file, line, inlined functions
 * and demangled names from the DWARF of a -g build, read by a maintained
 * reader run as a helper process (zuOsChildStart).
 *
 * Two kinds are spoken to.  llvm-symbolizer serves every module from one
 * process: a request is a line `CODE "MODULE" 0xADDRESS`, its answer pairs
 * of lines (function, FILE:LINE:COLUMN; "??" unknown), innermost function
 * first, ended by an empty line.  addr2line serves the one module it was
 * started for (-a -f -C -i -e MODULE), so a few are kept, least recently
 * used replaced first; a request is a line `0xADDRESS`, its answer the
 * address echoed, then pairs of lines (function, FILE:LINE), and as
 * nothing ends it, every request is followed by the address 0, whose
 * echo ends the answer before it (and whose own answer, "??" and "??:0",
 * is read and dropped).
 *
 * A symbolizer that does not answer within ZUSYM_ANSWER_MS is ended and
 * none is asked again in this process; one that ends is not started
 * again (for addr2line: for that module).  Everything lives in this file's
 * memory and runs under the lookup lock.
 */
#include <unistd.h>
#include "zusymint.h"
#include "zusettings.h"
#include "zuString/zustring.h"

ZU_FILE_ID("zusymext.cpp");

namespace
{

constexpr size_t   cchPathMax     = 4096;
constexpr unsigned cAddr2LineMax  = 4;

enum Kind
{
    enmKindUnknown,     /* not yet decided */
    enmKindNone,
    enmKindLlvm,
    enmKindAddr2Line
};

Kind enmKind;
char szProgram[cchPathMax];

struct Helper
{
    ZUOSCHILD   Child;
    uint64_t    uLastUse;       /* addr2line: 0 while the slot is free */
    ZUBOOL      fEnded;         /* ended or could not start: not started again */
    char        szModule[cchPathMax];
};

Helper aHelpers[cAddr2LineMax];   /* llvm-symbolizer: the first only */
uint64_t uUseClock;

/* ---- Which program ------------------------------------------------------------- */

/* Finds pszName in the directories of PATH into szProgram; TRUE when found. */
ZUBOOL FindOnPath(const char *pszName)
{
    const char *pszPath = zuOsEnvPeek("PATH");
    if (!pszPath)
        pszPath = "/usr/local/bin:/usr/bin:/bin";
    ZUSIZE cchName = zuStrSize(pszName);
    for (const char *pch = pszPath; *pch;)
    {
        const char *pchEnd = pch;
        while (*pchEnd && *pchEnd != ':')
            pchEnd++;
        size_t cchDir = (size_t)(pchEnd - pch);
        if (cchDir && cchDir + 1 + cchName < sizeof(szProgram))
        {
            __builtin_memcpy(szProgram, pch, cchDir);
            szProgram[cchDir] = '/';
            __builtin_memcpy(szProgram + cchDir + 1, pszName, cchName + 1);
            if (access(szProgram, X_OK) == 0)
                return TRUE;
        }
        pch = *pchEnd ? pchEnd + 1 : pchEnd;
    }
    szProgram[0] = '\0';
    return FALSE;
}

/* Decides on the symbolizer from QUILLOCK_SYMBOLIZER, once. */
void Decide(void)
{
    const char *pszSetting = zuOsEnvPeek(zuSettingName(enmSetSymbolizer));
    ZUBOOL      fFound;
    if (!pszSetting)
        fFound = FindOnPath("llvm-symbolizer") || FindOnPath("addr2line");
    else if (!*pszSetting)
        fFound = FALSE;
    else if (zuStrChr(pszSetting, '/'))
    {
        zuStrNCpy(szProgram, pszSetting, sizeof(szProgram) - 1);
        szProgram[sizeof(szProgram) - 1] = '\0';
        fFound = TRUE;
    }
    else
        fFound = FindOnPath(pszSetting);
    const char *pszBase = zuStrRChr(szProgram, '/');
    pszBase = pszBase ? pszBase + 1 : szProgram;
    enmKind = !fFound ? enmKindNone : zuStrStr(pszBase, "addr2line") ? enmKindAddr2Line : enmKindLlvm;
}

/* ---- Talking to it ---------------------------------------------------------------- */

/* Ends every helper; with fForGood none is started again. */
void EndAll(ZUBOOL fForGood)
{
    for (Helper &H : aHelpers)
        if (H.Child.pid || H.Child.fd >= 0)
            zuOsChildEnd(&H.Child);
    if (fForGood)
        enmKind = enmKindNone;
}

/* The helper started for pszModule (addr2line) or for all (NULL), started
 * now when needed; NULL when there is none. */
Helper *HelperFor(const char *pszModule)
{
    Helper *pSlot = &aHelpers[0];
    if (pszModule)
    {
        for (Helper &H : aHelpers)
        {
            if (H.uLastUse && zuStrCmp(H.szModule, pszModule) == 0)
            {
                pSlot = &H;
                break;
            }
            if (H.uLastUse < pSlot->uLastUse)
                pSlot = &H;
        }
        if (!pSlot->uLastUse || zuStrCmp(pSlot->szModule, pszModule) != 0)
        {
            if (pSlot->Child.pid || pSlot->Child.fd >= 0)
                zuOsChildEnd(&pSlot->Child);
            *pSlot = Helper{};
            pSlot->Child.fd = -1;
            zuStrNCpy(pSlot->szModule, pszModule, sizeof(pSlot->szModule) - 1);
        }
        pSlot->uLastUse = ++uUseClock;
    }
    if (pSlot->fEnded)
        return NULL;
    if (pSlot->Child.pid && !zuOsChildUsable(&pSlot->Child))
        zuOsChildEnd(&pSlot->Child);            /* a forked child's copy, or a descriptor taken over */
    if (!pSlot->Child.pid)
    {
        const char *pszBase = zuStrRChr(szProgram, '/');
        pszBase = pszBase ? pszBase + 1 : szProgram;
        const char *apszLlvm[] = { pszBase, "--inlines", "--demangle", NULL };
        const char *apszAddr2Line[] = { pszBase, "-a", "-f", "-C", "-i", "-e", pszModule, NULL };
        if (!zuOsChildStart(szProgram, pszModule ? apszAddr2Line : apszLlvm, &pSlot->Child))
        {
            pSlot->fEnded = TRUE;
            return NULL;
        }
    }
    return pSlot;
}

/* The answers' lines: kept in achLines while there is room. */
char   achLines[65536];
size_t cbLines;
char   achRead[4096];
size_t offRead, cbRead;
char   achRequest[ZUSYM_BATCH * (cchPathMax + 48)];

/* The next line of the helper's answer, without its end, into *ppch (NULL
 * when not kept for want of room) and *pcch, and whether it is an address
 * ("0x...", addr2line's echo) in *pfAddress; FALSE when none came in time
 * or the helper ended. */
ZUBOOL NextLine(Helper &H, const char **ppch, ZUSIZE *pcch, ZUBOOL *pfAddress = NULL)
{
    size_t offStart = cbLines, cchLine = 0;
    ZUBOOL fKept = TRUE, fAddress = FALSE;
    for (;;)
    {
        while (offRead < cbRead)
        {
            char ch = achRead[offRead++];
            if (ch == '\n')
            {
                *ppch = fKept ? &achLines[offStart] : NULL;
                *pcch = fKept ? (ZUSIZE)(cbLines - offStart) : 0;
                if (pfAddress)
                    *pfAddress = fAddress && cchLine > 2;
                return TRUE;
            }
            if (cchLine++ < 2)
                fAddress = ch == (cchLine == 1 ? '0' : 'x') && (cchLine == 1 || fAddress);
            if (fKept && cbLines < sizeof(achLines))
                achLines[cbLines++] = ch;
            else
                fKept = FALSE;
        }
        offRead = 0;
        cbRead = zuOsChildRead(&H.Child, achRead, sizeof(achRead), ZUSYM_ANSWER_MS);
        if (!cbRead)
            return FALSE;
    }
}

/* TRUE for the text "??". */
ZUBOOL IsUnknown(const char *pch, ZUSIZE cch)
{
    return cch == 2 && pch[0] == '?' && pch[1] == '?';
}

/* Takes a function line and its place line ("FILE:LINE[:COLUMN][ (...)]")
 * into the next place of *pAnswer. */
void AddPlace(ZUSYMANSWER *pAnswer, const char *pchFunction, ZUSIZE cchFunction, const char *pchWhere,
              ZUSIZE cchWhere, ZUBOOL fColumn)
{
    if (pAnswer->cPlaces >= ZUSYM_INLINE_MAX)
        return;
    ZUSYMPLACE &Place = pAnswer->aPlaces[pAnswer->cPlaces++];
    Place = ZUSYMPLACE{};
    if (pchFunction && cchFunction && !IsUnknown(pchFunction, cchFunction))
    {
        Place.pchFunction = pchFunction;
        Place.cchFunction = cchFunction;
    }
    if (!pchWhere)
        return;
    for (ZUSIZE i = 0; i + 1 < cchWhere; i++)      /* addr2line's " (discriminator N)" */
        if (pchWhere[i] == ' ' && pchWhere[i + 1] == '(')
        {
            cchWhere = i;
            break;
        }
    /* The line number follows the last colon, or the one before it when a
     * column follows. */
    ZUSIZE cchFile = cchWhere;
    for (int iColon = fColumn ? 2 : 1; iColon > 0 && cchFile; iColon--)
    {
        ZUSIZE cchEnd = cchFile;
        while (cchFile && pchWhere[cchFile - 1] != ':')
            cchFile--;
        if (!cchFile)
            return;
        if (iColon == 1)
        {
            ZUSIZE uLine = 0;
            for (ZUSIZE i = cchFile; i < cchEnd; i++)
            {
                if (pchWhere[i] < '0' || pchWhere[i] > '9')
                    return;
                uLine = uLine * 10 + (ZUSIZE)(pchWhere[i] - '0');
            }
            Place.uLine = uLine;
        }
        cchFile--;
    }
    if (!cchFile || IsUnknown(pchWhere, cchFile) || !Place.uLine)
        return;
    Place.pchFile = pchWhere;
    Place.cchFile = cchFile;
}

/* Reads the pairs of lines of one answer up to its end: the empty line
 * (llvm-symbolizer) or the echo of the next address (addr2line); FALSE
 * when the helper failed. */
ZUBOOL ReadAnswer(Helper &H, ZUSYMANSWER *pAnswer, ZUBOOL fLlvm)
{
    for (;;)
    {
        const char *pchFunction, *pchWhere;
        ZUSIZE      cchFunction, cchWhere;
        ZUBOOL      fAddress;
        if (!NextLine(H, &pchFunction, &cchFunction, &fAddress))
            return FALSE;
        if (fLlvm ? !cchFunction && pchFunction : fAddress)
            return TRUE;
        if (!NextLine(H, &pchWhere, &cchWhere))
            return FALSE;
        if (pAnswer)
            AddPlace(pAnswer, pchFunction, cchFunction, pchWhere, cchWhere, fLlvm);
    }
}

/* Sends the cQueries queries whose indexes are paiQueries to H and reads
 * the answers; FALSE when the helper failed. */
ZUBOOL Ask(Helper &H, const ZUSYMQUERY *paQueries, const unsigned *paiQueries, unsigned cQueries,
           ZUSYMANSWER *paAnswers, ZUBOOL fLlvm)
{
    size_t cbRequest = 0;
    for (unsigned i = 0; i < cQueries; i++)
    {
        const ZUSYMQUERY &Query = paQueries[paiQueries[i]];
        cbRequest += fLlvm ? zuStrNFormat(&achRequest[cbRequest], (ZUSIZE)(sizeof(achRequest) - cbRequest),
                                          "CODE \"%s\" 0x%llx\n", Query.pszPath, (unsigned long long)Query.uVAddr)
                           : zuStrNFormat(&achRequest[cbRequest], (ZUSIZE)(sizeof(achRequest) - cbRequest),
                                          "0x%llx\n", (unsigned long long)Query.uVAddr);
    }
    if (!fLlvm)
        cbRequest += zuStrNFormat(&achRequest[cbRequest], (ZUSIZE)(sizeof(achRequest) - cbRequest), "0x0\n");
    offRead = cbRead = 0;
    if (!zuOsChildWrite(&H.Child, achRequest, cbRequest, ZUSYM_ANSWER_MS))
        return FALSE;
    const char *pch;
    ZUSIZE      cch;
    if (!fLlvm && !NextLine(H, &pch, &cch))    /* the first echo */
        return FALSE;
    for (unsigned i = 0; i < cQueries; i++)
        if (!ReadAnswer(H, &paAnswers[paiQueries[i]], fLlvm))
            return FALSE;
    /* addr2line: the answer of the address 0 that ended the last one. */
    return fLlvm || (NextLine(H, &pch, &cch) && NextLine(H, &pch, &cch));
}

} /* namespace */

void zuSymExtLookup(const ZUSYMQUERY *paQueries, unsigned cQueries, ZUSYMANSWER *paAnswers)
{
    for (unsigned i = 0; i < cQueries; i++)
        paAnswers[i].cPlaces = 0;
    cbLines = 0;
    if (enmKind == enmKindUnknown)
        Decide();
    unsigned aiQueries[ZUSYM_BATCH];
    ZUBOOL   afDone[ZUSYM_BATCH] = {};
    for (unsigned i = 0; i < cQueries && i < ZUSYM_BATCH && enmKind != enmKindNone; i++)
    {
        if (afDone[i])
            continue;
        /* llvm-symbolizer: all at once; addr2line: those of one module. */
        ZUBOOL   fLlvm = enmKind == enmKindLlvm;
        unsigned c = 0;
        for (unsigned j = i; j < cQueries && j < ZUSYM_BATCH; j++)
            if (!afDone[j] && (fLlvm || zuStrCmp(paQueries[j].pszPath, paQueries[i].pszPath) == 0)
                && !zuStrChr(paQueries[j].pszPath, '"') && !zuStrChr(paQueries[j].pszPath, '\n'))
            {
                aiQueries[c++] = j;
                afDone[j] = TRUE;
            }
        afDone[i] = TRUE;
        Helper *pHelper = HelperFor(fLlvm ? NULL : paQueries[i].pszPath);
        if (!pHelper || !c)
            continue;
        uint64_t uStart = zuOsMonotonicMs();
        if (!Ask(*pHelper, paQueries, aiQueries, c, paAnswers, fLlvm))
        {
            /* No answer in time: none is asked again; an addr2line that
             * ended (a module it cannot read): not for that module. */
            for (unsigned k = 0; k < c; k++)
                paAnswers[aiQueries[k]].cPlaces = 0;
            zuOsChildEnd(&pHelper->Child);
            pHelper->fEnded = TRUE;
            if (fLlvm || zuOsMonotonicMs() - uStart >= ZUSYM_ANSWER_MS)
                EndAll(TRUE);
        }
    }
}
