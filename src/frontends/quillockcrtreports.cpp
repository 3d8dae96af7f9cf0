/*
 * quillockcrtreports.cpp - what the C-library front end's heaps add to
 * their reports: the report hooks (quillockreports.h) that capture and
 * render the stacks of a summary, and the suppressions.
 *
 * Suppressions.  QUILLOCK_SUPPRESSIONS names a file read once at start-up
 * into pages of our own; each line is "leak:PATTERN" or "report:PATTERN"
 * (blanks around it and "#" comments and empty lines are let be), where
 * PATTERN is a glob ("*" any run of characters, "?" one) matched against
 * the whole function name and the whole module name (its base name) of
 * every frame: of the allocation stack for a leak, of the stack where it
 * happened for a report.  Without a stack (QUILLOCK_STACK_DEPTH 0) the one
 * call site stands for it.  A malformed line is told, with the file and the
 * line, on the standard error handle and in the log, and left out.
 */
#include "zuinternal.h"
#include "frontends/quillockcrtwrappers.h"
#include "zuHeap/quillockreports.h"
#include "zuLog/zulog.h"
#include "zuStack/zustack.h"
#include "zuString/zustring.h"
#include "zuSym/zusym.h"
#include "zusettings.h"

ZU_FILE_ID("quillockcrtreports.cpp");

namespace
{

/* ---- Frames ---------------------------------------------------------------------- */

/* The return address of a call-site text ("RetEIP=0x..."), or NULL. */
const void *CallSiteAddress(const char *pszCaller)
{
    static const char szTag[] = "RetEIP=0x";
    if (!pszCaller || zuStrNCmp(pszCaller, szTag, sizeof(szTag) - 1))
        return NULL;
    uintptr_t u = 0;
    for (const char *pch = pszCaller + sizeof(szTag) - 1; ; pch++)
    {
        int iDigit = *pch >= '0' && *pch <= '9' ? *pch - '0'
                   : *pch >= 'a' && *pch <= 'f' ? *pch - 'a' + 10
                   : *pch >= 'A' && *pch <= 'F' ? *pch - 'A' + 10 : -1;
        if (iDigit < 0)
            break;
        u = u * 16 + (uintptr_t)iDigit;
    }
    return (const void *)u;
}

/* ---- Suppressions ------------------------------------------------------------------ */

enum { enmSupLeak, enmSupReport };

struct Suppression
{
    uint8_t     enmWhat;            /* enmSup... */
    const char *pszPattern;         /* in the file's text, NUL ended */
};

/* The file's text and the suppressions, in one mapping of our own. */
constexpr size_t cbSupText = 0x30000;
constexpr size_t cbSupMap  = 0x40000;
constexpr size_t cSupMax   = (cbSupMap - cbSupText) / sizeof(Suppression);

Suppression    *paSuppressions;
size_t          cSuppressions;
uint32_t        acSuppressed[2];    /* by enmSup... */

/* TRUE when a suppression of the kind matches the name. */
ZUBOOL NameSuppressed(uint8_t enmWhat, const char *pszName)
{
    for (size_t k = 0; k < cSuppressions; k++)
    {
        const char *pszPattern = paSuppressions[k].pszPattern;
        if (paSuppressions[k].enmWhat == enmWhat && zuCrtGlobMatch(pszPattern, zuStrEnd(pszPattern), pszName))
            return TRUE;
    }
    return FALSE;
}

/* TRUE when a suppression of the kind matches a frame of the cFrames
 * frames papv (the first an instruction when fFirstIsPC): one of its
 * functions, inlined ones included, its module's path or base name. */
ZUBOOL FramesSuppressed(uint8_t enmWhat, void *const *papv, unsigned cFrames, ZUBOOL fFirstIsPC)
{
    for (unsigned i = 0; i < cFrames; i++)
    {
        char szFunctions[1024], szModule[512];
        ZuSymFrameNames(papv[i], i == 0 && fFirstIsPC, szFunctions, sizeof(szFunctions), szModule, sizeof(szModule));
        const char *pchSlash = zuStrRChr(szModule, '/');
        if (szModule[0] && (NameSuppressed(enmWhat, szModule) || (pchSlash && NameSuppressed(enmWhat, pchSlash + 1))))
            return TRUE;
        for (char *pszName = szFunctions; *pszName;)
        {
            char *pchEnd = zuStrChr(pszName, '\n');
            if (pchEnd)
                *pchEnd = '\0';
            if (zuStrCmp(pszName, "??") && NameSuppressed(enmWhat, pszName))
                return TRUE;
            if (!pchEnd)
                break;
            pszName = pchEnd + 1;
        }
    }
    return FALSE;
}

/* The depot's frames papv of stack idStack are all addresses just past
 * an instruction; a fault's first is its faulting instruction plus one,
 * which becomes the instruction itself: TRUE then. */
ZUBOOL FirstAsInstruction(uint32_t idStack, void **papv, unsigned cFrames)
{
    if (!cFrames || !ZuStackIsFault(idStack))
        return FALSE;
    papv[0] = (char *)papv[0] - 1;
    return TRUE;
}

/* TRUE when the stack idStack, or without one the frame pvSite, is
 * suppressed for the kind; counts it as cSuppressed of them then. */
ZUBOOL StackSuppressed(uint8_t enmWhat, uint32_t idStack, const void *pvSite, ZUBOOL fFirstIsPC, uint32_t cSuppressed)
{
    void    *apv[ZUSTACK_DEPTH_MAX];
    unsigned cFrames = ZuStackFrames(idStack, apv, ZUSTACK_DEPTH_MAX);
    if (!cFrames && pvSite)
    {
        apv[0] = (void *)pvSite;
        cFrames = 1;
    }
    else
        fFirstIsPC = FirstAsInstruction(idStack, apv, cFrames);
    if (!FramesSuppressed(enmWhat, apv, cFrames, fFirstIsPC))
        return FALSE;
    __atomic_add_fetch(&acSuppressed[enmWhat], cSuppressed, __ATOMIC_RELAXED);
    return TRUE;
}

/* Tells the text on the standard error handle and in the log. */
void Tell(const char *pszText, ZUSIZE cch)
{
    zuLog(hzuLogMod, szFileId, __LINE__, "zuCrtStart", ZULOG_TYPE_QUILLOCK, "%s", pszText);
    zuOsWrite(2, pszText, cch);
}

/* Takes the line pszLine (NUL ended, iLine of the file pszFile) into the
 * suppressions, or tells why not. */
void ParseLine(char *pszLine, ZUSIZE iLine, const char *pszFile)
{
    while (*pszLine == ' ' || *pszLine == '\t')
        pszLine++;
    char *pchEnd = pszLine + zuStrSize(pszLine);
    while (pchEnd > pszLine && (pchEnd[-1] == ' ' || pchEnd[-1] == '\t' || pchEnd[-1] == '\r'))
        *--pchEnd = '\0';
    if (!*pszLine || *pszLine == '#')
        return;
    static const struct { const char *pszTag; ZUSIZE cchTag; uint8_t enmWhat; } aTags[] =
    {
        { "leak:", 5, enmSupLeak }, { "report:", 7, enmSupReport },
    };
    for (const auto &Tag : aTags)
    {
        if (zuStrNCmp(pszLine, Tag.pszTag, Tag.cchTag))
            continue;
        const char *pszPattern = pszLine + Tag.cchTag;
        while (*pszPattern == ' ' || *pszPattern == '\t')
            pszPattern++;
        if (!*pszPattern || cSuppressions >= cSupMax)
            break;
        paSuppressions[cSuppressions].enmWhat = Tag.enmWhat;
        paSuppressions[cSuppressions++].pszPattern = pszPattern;
        return;
    }
    char   szText[QUILLOCK_CCH_SUPPRESSIONBAD];
    ZUSIZE cch = QuillockFormatSuppressionBad(szText, sizeof(szText), pszFile, iLine, pszLine);
    Tell(szText, cch);
}

/* ---- The report hooks ----------------------------------------------------------------- */

uint32_t Capture(void)
{
    return ZuStackCapture(NULL, 0);
}

ZUSIZE StackText(uint32_t idStack, char *psz, ZUSIZE cch)
{
    void    *apv[ZUSTACK_DEPTH_MAX];
    unsigned cFrames = ZuStackFrames(idStack, apv, ZUSTACK_DEPTH_MAX);
    ZUBOOL   fFirstIsPC = FirstAsInstruction(idStack, apv, cFrames);
    return cFrames ? ZuSymFormatStack((const void *const *)apv, cFrames, fFirstIsPC, psz, cch) : 0;
}

ZUBOOL Suppressed(const QUILLOCKSUMMARY *pSum, const char *pszCaller)
{
    if (!cSuppressions)
        return FALSE;
    const ZUBOOL fFault = pSum->fHereSet;
    return StackSuppressed(enmSupReport, pSum->aidStacks[enmSumStackHere],
                           fFault ? pSum->pvIP : CallSiteAddress(pszCaller), fFault, 1);
}

} /* namespace */

const QUILLOCKREPORTHOOKS zuCrtReportHooks = { Capture, StackText, Suppressed };

void zuCrtSuppressionsLoad(void)
{
    const char *pszFile = zuOsEnvPeek(zuSettingName(enmSetSuppressions));
    if (!pszFile || !*pszFile)
        return;
    ZUFLAGS fKind;
    char   *pchText = (char *)zuOsMemReserve(NULL, cbSupMap, FALSE, TRUE, &fKind);
    size_t  cbText = 0;
    ZUBOOL  fWhole = FALSE;
    const ZUBOOL fRead = pchText && zuOsFileRead(pszFile, pchText, cbSupText - 1, &cbText, &fWhole);
    if (!fRead || !fWhole)
    {
        char   szText[QUILLOCK_CCH_SUPPRESSIONBAD];
        ZUSIZE cch = QuillockFormatSuppressionFile(szText, sizeof(szText), pszFile, fRead);   /* read: too large */
        Tell(szText, cch);
        if (pchText)
            zuOsMemRelease(pchText, cbSupMap);
        return;
    }
    pchText[cbText] = '\0';
    paSuppressions = (Suppression *)(pchText + cbSupText);
    ZUSIZE iLine = 1;
    char *const pchTextEnd = pchText + cbText;
    for (char *pszLine = pchText; pszLine < pchTextEnd; iLine++)
    {
        char *pchEnd = pszLine;
        while (pchEnd < pchTextEnd && *pchEnd != '\n')
            pchEnd++;
        *pchEnd = '\0';                 /* a NUL inside the line ends it there */
        ParseLine(pszLine, iLine, pszFile);
        pszLine = pchEnd + 1;
    }
}

ZUBOOL zuCrtLeakSuppressed(uint32_t idStack, const char *pszSite, ZUSIZE cBlocks)
{
    return cSuppressions && StackSuppressed(enmSupLeak, idStack, CallSiteAddress(pszSite), FALSE, cBlocks);
}

void zuCrtSuppressedSummary(int fd)
{
    ZUSIZE cReports = __atomic_load_n(&acSuppressed[enmSupReport], __ATOMIC_RELAXED);
    ZUSIZE cLeaks = __atomic_load_n(&acSuppressed[enmSupLeak], __ATOMIC_RELAXED);
    if (!cReports && !cLeaks)
        return;
    char   szText[QUILLOCK_CCH_SUPPRESSIONBAD];
    ZUSIZE cch = QuillockFormatSuppressed(szText, sizeof(szText), cReports, cLeaks);
    if (fd == -1)
        zuLog(hzuLogMod, szFileId, __LINE__, "_crt_exit", ZULOG_TYPE_QUILLOCK, "%s", szText);
    zuOsWrite(2, szText, cch);
}
