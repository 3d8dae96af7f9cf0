/*
 * quillockreports.cpp - the formatters and reporters of quillockreports.h,
 * and the report sink.
 *
 * Formatters allocate nothing and read only their arguments (and the
 * records they are given), so the fault handler may use them and tests may
 * call them with records of their own.
 */
#include "zuinternal.h"
#include "quillockreports.h"
#include "zuLog/zulog.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockreports.cpp");

namespace
{

/* A size as the reports print it: as a pointer, in hex. */
inline void *AsPtr(uintmax_t u)
{
    return (void *)(uintptr_t)u;
}

/* The plural ending of a count. */
inline const char *Plural(unsigned long long c, const char *pszMany = "s", const char *pszOne = "")
{
    return c == 1 ? pszOne : pszMany;
}

const char *AccessWord(ENMACCESS enmAccess)
{
    return enmAccess == enmRead ? "read" : enmAccess == enmWrite ? "write" : "unknown";
}

/* A call site for the fault's box, ended by "\r\n"; left empty when unset. */
constexpr ZUSIZE cchFaultLoc = QUILLOCK_CCH_LOCTIME;
void RenderFaultLoc(const LOCTIME *pLocTime, const char *pszDesc, char *psz)
{
    ZUSIZE cch = MakeLocTimeStr(pLocTime, pszDesc, psz, cchFaultLoc - 3);   /* room for "\r\n" */
    zuStrNFormat(psz + cch, cchFaultLoc - cch, "\r\n");
}

} /* namespace */

/* ---- Names of the allocation families -------------------------------------------------- */

namespace
{

struct FamilyNames
{
    const char *pszAlloc;
    const char *pszRelease;
};

constexpr FamilyNames aFamilies[enmFamilyCount] =
{
    { "malloc()",      "free()" },              /* enmFamilyMalloc          */
    { "new",           "delete" },              /* enmFamilyNew             */
    { "new[]",         "delete[]" },            /* enmFamilyNewArray        */
    { "aligned new",   "aligned delete" },      /* enmFamilyNewAligned      */
    { "aligned new[]", "aligned delete[]" },    /* enmFamilyNewArrayAligned */
};

/* The C library's functions of the malloc family that a block's
 * allocation record may name, and how a report names them. */
struct MallocFunction
{
    const char *pszFunction;
    const char *pszName;
};

constexpr MallocFunction aMallocFunctions[] =
{
    { "malloc", "malloc()" },               { "calloc", "calloc()" },
    { "realloc", "realloc()" },             { "reallocarray", "reallocarray()" },
    { "memalign", "memalign()" },           { "aligned_alloc", "aligned_alloc()" },
    { "posix_memalign", "posix_memalign()" }, { "valloc", "valloc()" },
    { "pvalloc", "pvalloc()" },
};

} /* namespace */

const char *QuillockBlockAllocName(const INFONODE *pIN)
{
    if (pIN->enmFamily == enmFamilyMalloc && pIN->Alloc.pszFunction)
        for (const MallocFunction &Function : aMallocFunctions)
            if (!zuStrCmp(pIN->Alloc.pszFunction, Function.pszFunction))
                return Function.pszName;
    return QuillockFamilyAllocName(pIN->enmFamily);
}

const char *QuillockFamilyAllocName(uint8_t enmFamily)
{
    return enmFamily < enmFamilyCount ? aFamilies[enmFamily].pszAlloc : "?";
}

const char *QuillockFamilyReleaseName(uint8_t enmFamily)
{
    return enmFamily < enmFamilyCount ? aFamilies[enmFamily].pszRelease : "?";
}

/* ---- The report sink ------------------------------------------------------------ */

void QuillockReport(ZUBOOL fBreak, const char *pszTitle, const char *pszLogPrefix, const char *pszText,
                    const char *pszFile, int iLine, const char *pszFunction)
{
    zuLogLong(hzuLogMod, pszFile, iLine, pszFunction, ZULOG_TYPE_QUILLOCK, "%s%s", pszLogPrefix, pszText);
    int iAnswer = zuLogFatalMessage(fBreak ? ZULOGMSG_NO : ZULOGMSG_YES, pszTitle, szQuillockExplainBreak,
                                    pszFile, iLine, pszFunction, "%s", pszText);
    if (iAnswer != ZULOGMSG_YES)
        zuOsBreakpoint();
}

/* ---- Placement of the C-library front end's blocks -------------------------------- */

ZUSIZE QuillockAppendPlacement(char *psz, ZUSIZE cch, ZUSIZE cchText, const INFONODE *pIN)
{
    if (cchText + 1 >= cch)
        return cchText;
    const char *pszLine = pIN->enmFlags & enmFallback ? szQuillockPlacedPacked : szQuillockPlacedGuarded;
    ZUBOOL      fEnded  = cchText && psz[cchText - 1] == '\n';
    return cchText + zuStrNFormat(psz + cchText, cch - cchText, fEnded ? "%s\r\n" : "\r\n%s", pszLine);
}

/* ---- Bad pointer ------------------------------------------------------------------ */

ZUSIZE QuillockFormatBadPointer(char *psz, ZUSIZE cch, const QUILLOCKBADPOINTER *pBad, const char *pszHeapFunc,
                                const void *pv)
{
    const char *pszHeapText = pBad->fOtherHeap ? szQuillockBadHeap : "";
    switch (pBad->enmFinding)
    {
        case enmBadInUsed:
            return zuStrNFormat(psz, cch, szQuillockFmtBadInUsed, pszHeapFunc, pv, pszHeapText, pBad->pvUser,
                                AsPtr(pBad->cbUser), pBad->pvBlock, AsPtr(pBad->cbBlock), pBad->szAlloc,
                                pBad->szReAlloc);
        case enmBadInFreed:
            return zuStrNFormat(psz, cch, szQuillockFmtBadInFreed, pszHeapFunc, pv, pszHeapText, pBad->pvUser,
                                AsPtr(pBad->cbUser), pBad->pvBlock, AsPtr(pBad->cbBlock), pBad->szAlloc,
                                pBad->szReAlloc, pBad->szFree);
        case enmBadInAvail:
            return zuStrNFormat(psz, cch, szQuillockFmtBadInAvail, pszHeapFunc, pv, pszHeapText, pBad->pvBlock,
                                AsPtr(pBad->cbBlock));
        case enmBadInModule:
            return zuStrNFormat(psz, cch, szQuillockFmtBadInModule, pszHeapFunc, pv, pBad->szModule,
                                (int)pBad->iObject, AsPtr(pBad->uOffset));
        case enmBadOnStack:
            return zuStrNFormat(psz, cch, szQuillockFmtBadOnStack, pszHeapFunc, pv);
        case enmBadNowhere:
            return zuStrNFormat(psz, cch, szQuillockFmtBadNowhere, pszHeapFunc, pv);
        default:
            return zuStrNFormat(psz, cch, szQuillockFmtBadInvalid, pszHeapFunc, pv);
    }
}

void QuillockReportBadPointer(const QUILLOCKBADPOINTER *pBad, const char *pszHeapFunc, const void *pv,
                              const char *pszFile, int iLine, const char *pszFunction)
{
    char szText[QUILLOCK_CCH_BADPOINTER];
    QuillockFormatBadPointer(szText, sizeof(szText), pBad, pszHeapFunc, pv);
    QuillockReport(fCfgBreakOnBadPointers, szQuillockTitleBadPointer, "", szText, pszFile, iLine, pszFunction);
}

/* ---- Mismatched release --------------------------------------------------------------- */

ZUSIZE QuillockFormatMismatch(char *psz, ZUSIZE cch, const INFONODE *pIN, const char *pszReleasedBy,
                              const char *pszHeapFunc)
{
    char szAlloc[QUILLOCK_CCH_LOCTIME], szReAlloc[QUILLOCK_CCH_LOCTIME];
    MakeHistoryStr(pIN, szAlloc, szReAlloc);
    return zuStrNFormat(psz, cch, szQuillockFmtMismatch, pszHeapFunc, pIN->pvUser, QuillockBlockAllocName(pIN),
                        pszReleasedBy, pIN->pvUser, AsPtr(pIN->cbUser), pIN->pvBlock, AsPtr(pIN->cbBlock),
                        szAlloc, szReAlloc);
}

void QuillockReportMismatch(const INFONODE *pIN, const char *pszReleasedBy, const char *pszHeapFunc,
                            const char *pszFile, int iLine, const char *pszFunction)
{
    char szText[QUILLOCK_CCH_MISMATCH];
    QuillockFormatMismatch(szText, sizeof(szText), pIN, pszReleasedBy, pszHeapFunc);
    QuillockReport(fCfgBreakOnBadPointers, szQuillockTitleBadPointer, "", szText, pszFile, iLine, pszFunction);
}

/* ---- Damaged traditional fence ------------------------------------------------------------ */

ZUSIZE QuillockFormatTFViolation(char *psz, ZUSIZE cch, const INFONODE *pIN, char chSign, ZUSIZE cIntact)
{
    char szAlloc[QUILLOCK_CCH_LOCTIME], szReAlloc[QUILLOCK_CCH_LOCTIME];
    MakeHistoryStr(pIN, szAlloc, szReAlloc);
    return zuStrNFormat(psz, cch, szQuillockFmtTFViolation, chSign, AsPtr(cIntact),
                        chSign == '-' ? -(int)cIntact : (int)cIntact, pIN->pvUser, AsPtr(pIN->cbUser),
                        pIN->enmFlags & enmFallback ? szQuillockFallbackMark : "", szAlloc, szReAlloc);
}

void QuillockReportTFViolation(const INFONODE *pIN, char chSign, ZUSIZE cIntact, const char *pszFile, int iLine,
                               const char *pszFunction, ZUBOOL fPlacement)
{
    char   szText[QUILLOCK_CCH_TFVIOLATION + QUILLOCK_CCH_PLACEMENT];
    ZUSIZE cch = QuillockFormatTFViolation(szText, QUILLOCK_CCH_TFVIOLATION, pIN, chSign, cIntact);
    if (fPlacement)
        QuillockAppendPlacement(szText, sizeof(szText), cch, pIN);
    QuillockReport(fCfgBreakOnViolatedTF, szQuillockTitleTFViolation, szQuillockLogPrefixCheck, szText,
                   pszFile, iLine, pszFunction);
}

/* ---- Fallback placement ------------------------------------------------------------------- */

ZUSIZE QuillockFormatWriteAfterFree(char *psz, ZUSIZE cch, const INFONODE *pIN, intptr_t off)
{
    char szAlloc[QUILLOCK_CCH_LOCTIME], szReAlloc[QUILLOCK_CCH_LOCTIME], szFree[QUILLOCK_CCH_LOCTIME];
    MakeHistoryStr(pIN, szAlloc, szReAlloc);
    MakeLocTimeStr(&pIN->Free, "Free", szFree, sizeof(szFree));
    return zuStrNFormat(psz, cch, szQuillockFmtWriteAfterFree, off < 0 ? '-' : '+', AsPtr(off < 0 ? -off : off),
                        (int)off, pIN->pvUser, AsPtr(pIN->cbUser), szAlloc, szReAlloc, szReAlloc[0] ? "\r\n" : "",
                        szFree);
}

void QuillockReportWriteAfterFree(const INFONODE *pIN, intptr_t off, const char *pszFile, int iLine,
                                  const char *pszFunction, ZUBOOL fPlacement)
{
    char   szText[QUILLOCK_CCH_WRITEAFTERFREE + QUILLOCK_CCH_PLACEMENT];
    ZUSIZE cch = QuillockFormatWriteAfterFree(szText, QUILLOCK_CCH_WRITEAFTERFREE, pIN, off);
    if (fPlacement)
        QuillockAppendPlacement(szText, sizeof(szText), cch, pIN);
    QuillockReport(fCfgBreakOnViolatedTF, szQuillockTitleWriteAfterFree, szQuillockLogPrefixCheck, szText,
                   pszFile, iLine, pszFunction);
}

ZUSIZE QuillockFormatFallbackSwitch(char *psz, ZUSIZE cch, ZUBOOL fOn, ZUSIZE cMaps, ZUSIZE cLimit, ZUSIZE cbMax)
{
    return fOn ? zuStrNFormat(psz, cch, szQuillockFmtFallbackOn, cMaps, cLimit, cbMax)
               : zuStrNFormat(psz, cch, szQuillockFmtFallbackOff, cMaps, cLimit);
}

void QuillockReportFallbackSwitch(ZUBOOL fOn, ZUSIZE cMaps, ZUSIZE cLimit, ZUSIZE cbMax, const char *pszFile,
                                  int iLine, const char *pszFunction)
{
    char   szText[QUILLOCK_CCH_FALLBACKSWITCH];
    ZUSIZE cch = QuillockFormatFallbackSwitch(szText, sizeof(szText), fOn, cMaps, cLimit, cbMax);
    zuLog(hzuLogMod, pszFile, iLine, pszFunction, ZULOG_TYPE_QUILLOCK, "%s", szText);
    zuOsWrite(2, szText, cch);
}

/* ---- Access violation in guarded pages ------------------------------------------------------ */

void QuillockClassifyFault(QUILLOCKFAULT *pFault, ZUBOOL fMayRepair, ZUBOOL fAutofix)
{
    const INFONODE &Node = pFault->Node;
    const uintptr_t u = pFault->uAccess, uUser = (uintptr_t)Node.pvUser;
    pFault->enmPart  = enmFaultNoPart;
    pFault->fFixable = pFault->fFixIt = FALSE;
    if (Node.enmType != enmUsed && Node.enmType != enmFreed)
        return;
    ZUBOOL fEFence = (Node.enmFlags & enmEFTypeMask) == enmEFBefore ? u < uUser
                                                                      : u >= uUser && u - uUser >= Node.cbUser;
    pFault->enmPart  = u >= uUser && u - uUser < Node.cbUser ? enmFaultUserData
                     : fEFence ? enmFaultEFence : enmFaultTFence;
    pFault->fFixable = fMayRepair;
    pFault->fFixIt   = fMayRepair && fAutofix;
}

ZUSIZE QuillockFormatFaultEvent(char *psz, ZUSIZE cch, const QUILLOCKFAULT *pFault)
{
    const INFONODE &Node = pFault->Node;
    const char     *pszAccess = AccessWord(pFault->enmAccess);
    const void     *pvAccess = (const void *)pFault->uAccess;
    switch (Node.enmType)
    {
        case enmUsed:
        case enmFreed:
            return zuStrNFormat(psz, cch, Node.enmType == enmUsed ? szQuillockFmtFaultInUse : szQuillockFmtFaultInFreed,
                                pszAccess, pvAccess, pFault->pvIP, Node.pvBlock, AsPtr(Node.cbBlock), Node.pvUser,
                                AsPtr(Node.cbUser));
        case enmAvail:
            return zuStrNFormat(psz, cch, szQuillockFmtFaultInAvail, pszAccess, pvAccess, pFault->pvIP,
                                Node.pvBlock, AsPtr(Node.cbBlock));
        default:
            return zuStrNFormat(psz, cch, szQuillockFmtFaultBadType, (int)Node.enmType);
    }
}

ZUSIZE QuillockFormatFaultBox(char *psz, ZUSIZE cch, const QUILLOCKFAULT *pFault)
{
    const INFONODE &Node = pFault->Node;
    char szAlloc[cchFaultLoc] = "", szReAlloc[cchFaultLoc] = "", szFree[cchFaultLoc] = "";
    if (Node.enmType == enmFreed)
        RenderFaultLoc(&Node.Free, "Free:\t", szFree);
    if (Node.enmType == enmUsed || Node.enmType == enmFreed)
    {
        RenderFaultLoc(&Node.Alloc, "Alloc:\t", szAlloc);
        if (LocTimeIsSet(&Node.ReAlloc))
            RenderFaultLoc(&Node.ReAlloc, "ReAlloc:\t", szReAlloc);
    }
    char szIP[80] = "";
    if (pFault->fIPModule)
        zuStrNFormat(szIP, sizeof(szIP), szQuillockFmtFaultIP, pFault->szIPModule, pFault->iIPObject,
                     (ZUSIZE)pFault->uIPOffset);
    static const char *const apszParts[] =
    {
        "opps!", "Accessed User Data.\r\n", "Accessed Electric Fence.\r\n", "Accessed Traditional Fence.\r\n"
    };
    return zuStrNFormat(psz, cch, szQuillockFmtFaultBox, (const void *)pFault->uAccess, AccessWord(pFault->enmAccess),
                        pFault->pvIP, szIP,
                        Node.enmType == enmUsed ? "in use" : Node.enmType == enmFreed ? "freed"
                                                : "available (pvUser/cbUser bogus)",
                        Node.pvUser, AsPtr(Node.cbUser), Node.pvBlock, AsPtr(Node.cbBlock),
                        szAlloc, szReAlloc, szFree, apszParts[pFault->enmPart <= enmFaultTFence ? pFault->enmPart : 0]);
}

const char *QuillockFaultExplanation(const QUILLOCKFAULT *pFault)
{
    return pFault->fFixable && !pFault->fFixIt ? szQuillockExplainFix : szQuillockExplainCrash;
}

ZUBOOL QuillockReportFault(const QUILLOCKFAULT *pFault, const char *pszFile, int iLine, const char *pszFunction,
                           ZUBOOL fPlacement)
{
    char szText[QUILLOCK_CCH_FAULTBOX + QUILLOCK_CCH_PLACEMENT];
    QuillockFormatFaultEvent(szText, QUILLOCK_CCH_FAULTEVENT, pFault);
    zuLog(hzuLogMod, pszFile, iLine, pszFunction, ZULOG_TYPE_QUILLOCK, "%s", szText);

    const ZUBOOL fAsk = pFault->fFixable && !pFault->fFixIt;
    ZUSIZE cch = QuillockFormatFaultBox(szText, QUILLOCK_CCH_FAULTBOX, pFault);
    if (fPlacement && (pFault->Node.enmType == enmUsed || pFault->Node.enmType == enmFreed))
        QuillockAppendPlacement(szText, sizeof(szText), cch, &pFault->Node);
    int iAnswer = zuLogFatalMessage(fAsk ? ZULOGMSG_NO : ZULOGMSG_OK, szQuillockTitleEFViolation,
                                    QuillockFaultExplanation(pFault), pszFile, iLine, pszFunction, "%s", szText);
    return pFault->fFixIt || (fAsk && iAnswer == ZULOGMSG_YES);
}

/* ---- Exit, start-up and allocation failure ------------------------------------------------------- */

ZUSIZE QuillockFormatLeak(char *psz, ZUSIZE cch, const INFONODE *pIN)
{
    char szAlloc[QUILLOCK_CCH_LOCTIME], szReAlloc[QUILLOCK_CCH_LOCTIME];
    MakeHistoryStr(pIN, szAlloc, szReAlloc);
    return zuStrNFormat(psz, cch, szQuillockFmtLeak, pIN->pvUser, AsPtr(pIN->cbUser), QuillockBlockAllocName(pIN),
                        szAlloc, szReAlloc, szReAlloc[0] ? "\r\n" : "");
}

ZUSIZE QuillockFormatLeakSummary(char *psz, ZUSIZE cch, ZUSIZE cLeaked, unsigned long long cbLeaked, ZUBOOL fStatus)
{
    return zuStrNFormat(psz, cch, szQuillockFmtLeakSummary, cLeaked, Plural(cLeaked), cbLeaked,
                        fStatus ? szQuillockLeakStatusNote : ".");
}

ZUSIZE QuillockFormatExitTotals(char *psz, ZUSIZE cch, unsigned long long cBlocks, unsigned long long cbInUse,
                                ZUSIZE cHeaps,
                                unsigned long long cbHeld)
{
    return zuStrNFormat(psz, cch, szQuillockFmtExitTotals, cBlocks, Plural(cBlocks), cbInUse,
                        Plural(cBlocks, "are", "is"), cHeaps, Plural(cHeaps), Plural(cHeaps, "", "s"), cbHeld);
}

ZUSIZE QuillockFormatNoMappings(char *psz, ZUSIZE cch, ZUSIZE cMaps, ZUSIZE cLimit, ZUSIZE cBlocks)
{
    ZUSIZE cchHead = cMaps < cLimit ? zuStrNFormat(psz, cch, szQuillockFmtNoMapsSome, cMaps, cLimit)
                                    : zuStrNFormat(psz, cch, szQuillockFmtNoMapsAll, cLimit);
    return cchHead + zuStrNFormat(psz + cchHead, cch - cchHead, szQuillockFmtNoMapsAdvice, cBlocks);
}

ZUSIZE QuillockFormatNoFenceSpace(char *psz, ZUSIZE cch, ZUSIZE cbFence)
{
    return zuStrNFormat(psz, cch, szQuillockFmtNoFenceSpace, cbFence);
}

ZUSIZE QuillockFormatNewFailure(char *psz, ZUSIZE cch, const char *pszFunction, unsigned long long cb,
                                ZUBOOL fThrow)
{
    return zuStrNFormat(psz, cch, fThrow ? szQuillockFmtNewThrows : szQuillockFmtNewAborts, pszFunction, cb);
}
