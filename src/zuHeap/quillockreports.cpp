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
#include "zuLog/zulogcontent.h"
#include "zuString/zustring.h"

// Turns what the heap has found out about a block, a pointer or a fault into report text and
// delivers it. A reporter for a bad pointer, a mismatch, a damaged fence or a write after free
// fills the caller's summary when that has hooks, renders its text into a stack buffer and hands
// both to QuillockReport, which may drop the report, logs it, shows it and may break. A fault goes
// its own way: QuillockClassifyFault settles the part hit and whether repair is possible, then
// QuillockReportFault shows the box and returns whether to repair. QuillockSummaryStart has to run
// before a summary is filled, since later steps rely on its zeroes.
ZU_FILE_ID("quillockreports.cpp");

namespace
{

/* A size as the reports print it: as a pointer, in hex. */
inline void *AsPtr(uintmax_t u)
{
    // The step through uintptr_t makes the integer pointer-sized before the cast; a value wider
    // than a pointer would lose its upper bits here.
    return (void *)(uintptr_t)u;
}

/* The plural ending of a count. */
inline const char *Plural(unsigned long long c, const char *pszMany = "s", const char *pszOne = "")
{
    // Zero takes the plural form as well: 0 and 2 give "s", 1 gives "". With "are" and "is" passed
    // in, the same test picks a verb.
    return c == 1 ? pszOne : pszMany;
}

// A value that is neither read nor write, whatever it is, comes out as "unknown", so the result
// can go straight into a format.
const char *AccessWord(ENMACCESS enmAccess)
{
    return enmAccess == enmRead ? "read" : enmAccess == enmWrite ? "write" : "unknown";
}

/* A call site for the fault's box, ended by "\r\n"; left empty when unset. */
constexpr ZUSIZE cchFaultLoc = QUILLOCK_CCH_LOCTIME;
void RenderFaultLoc(const LOCTIME *pLocTime, const char *pszDesc, char *psz)
{
    // The returned length is where the line ending goes. Holding back three bytes leaves room for
    // "\r\n" and the terminator even when the call site's text fills its share.
    ZUSIZE cch = MakeLocTimeStr(pLocTime, pszDesc, psz, cchFaultLoc - 3);   /* room for "\r\n" */
    zuStrNFormat(psz + cch, cchFaultLoc - cch, "\r\n");
}

/* A report's text with its summary (quillockreports.h) after it, in pages
 * of its own (a report may come from the fault handler, on a small stack). */
class SummaryText
{
public:
    SummaryText() = default;
    // The object owns its pages and the destructor releases them, so a copy would release the same
    // pages twice.
    SummaryText(const SummaryText &) = delete;
    SummaryText &operator=(const SummaryText &) = delete;
    ~SummaryText()
    {
        // Null when Make stopped early or got no pages. The size must stay the one Make reserved
        // with.
        if (m_psz)
            zuOsMemRelease(m_psz, QUILLOCK_CCH_SUMMARY);
    }
    /* Completes pSum (the here-stack captured) and makes the text of
     * pszText and the summary; FALSE when the report is suppressed.  A
     * report without a summary (pSum NULL or without hooks) keeps its
     * text. */
    ZUBOOL Make(const char *pszText, QUILLOCKSUMMARY *pSum, const char *pszCaller);
    /* The text to report: the one made, or pszText. */
    const char *Text(const char *pszText) const
    {
        // The result may point into this object's pages, so it must not be used after the object
        // is gone.
        return m_psz ? m_psz : pszText;
    }

private:
    // Pages of QUILLOCK_CCH_SUMMARY bytes owned by this object. Null is a normal state and means
    // that the report goes out with its plain text.
    char *m_psz = nullptr;
};

} /* namespace */

/* ---- Names of the allocation families -------------------------------------------------- */

namespace
{

// How reports name the two sides of one allocation family.
struct FamilyNames
{
    const char *pszAlloc;
    const char *pszRelease;
};

// Indexed by the family's enum value, so the rows must keep the enum's order. The array is sized
// by enmFamilyCount: a family added at the end without a row would still compile and leave null
// names behind.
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
    // Compared with the function name in the block's allocation record, hence without the
    // parentheses that pszName carries.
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

// Prefers the function recorded at allocation over the family's general name. A malloc-family
// block whose record says "calloc" gives "calloc()"; one with no recorded function, or with a name
// that is not in the table, falls through to "malloc()". The result is a string constant, so the
// caller has nothing to release.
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
    // The family is an unsigned byte, so this one comparison covers both ends of the table; a
    // value outside it yields "?" instead of an index past the array.
    return enmFamily < enmFamilyCount ? aFamilies[enmFamily].pszAlloc : "?";
}

const char *QuillockFamilyReleaseName(uint8_t enmFamily)
{
    return enmFamily < enmFamilyCount ? aFamilies[enmFamily].pszRelease : "?";
}

/* ---- The report sink ------------------------------------------------------------ */

void QuillockReport(ZUBOOL fBreak, const char *pszTitle, const char *pszLogPrefix, const char *pszText,
                    const char *pszFile, int iLine, const char *pszFunction, QUILLOCKSUMMARY *pSum)
{
    // Must live until the end of the function, because pszText may point into its pages from here
    // on.
    SummaryText Sum;
    // A suppressed report leaves here before the log, the message and the breakpoint.
    if (!Sum.Make(pszText, pSum, pszFile))
        return;
    pszText = Sum.Text(pszText);
    // The text is passed as an argument to "%s" and not as the format, so a percent sign in a file
    // name or module name is printed as it stands.
    zuLogLong(hzuLogMod, pszFile, iLine, pszFunction, ZULOG_TYPE_QUILLOCK, "%s%s", pszLogPrefix, pszText);
    // fBreak only chooses the constant handed to the message. What decides about the breakpoint is
    // the answer that comes back: anything other than ZULOGMSG_YES stops.
    int iAnswer = zuLogFatalMessage(fBreak ? ZULOGMSG_NO : ZULOGMSG_YES, pszTitle, szQuillockExplainBreak,
                                    pszFile, iLine, pszFunction, "%s", pszText);
    if (iAnswer != ZULOGMSG_YES)
        zuOsBreakpoint();
}

/* ---- Summaries ---------------------------------------------------------------------- */

namespace
{

/* "1 byte", "3 bytes". */
const char *ByteWord(unsigned long long c)
{
    return c == 1 ? "byte" : "bytes";
}

/* A function's name without the "()" of the reports' names ("free()"). */
const char *BareName(const char *pszName, char *psz, ZUSIZE cch)
{
    // Here psz is left unwritten, so callers must use the returned pointer and not their buffer.
    if (!pszName)
        return "?";
    ZUSIZE cchName = zuStrSize(pszName);
    // The test for more than two characters keeps a name that consists of "()" alone from becoming
    // empty.
    if (cchName > 2 && pszName[cchName - 2] == '(' && pszName[cchName - 1] == ')')
        cchName -= 2;
    // The cut is made by the size limit: "free()" has length 6, shortened to 4, so a limit of 5
    // leaves room for "free" and its terminator. A smaller buffer limits it further.
    zuStrNFormat(psz, cch < cchName + 1 ? cch : cchName + 1, "%s", pszName);
    return psz;
}

/* What the summary line calls the report. */
const char *KindWords(const QUILLOCKSUMMARY *pSum, char *psz, ZUSIZE cch)
{
    // The 0xFF that QuillockSummaryStart sets matches neither access, so a report that never
    // learned the access gets no READ or WRITE.
    const char *pszAccess = pSum->enmAccess == enmRead ? " READ" : pSum->enmAccess == enmWrite ? " WRITE" : "";
    // Resizing and size queries report bad pointers under the same two kinds as a free; the
    // operation's name is what tells them apart, so these strings must match the pszOp the callers
    // pass.
    const ZUBOOL fReAlloc = pSum->pszOp && !zuStrCmp(pSum->pszOp, "QuillockReAlloc");
    const ZUBOOL fMSize = pSum->pszOp && !zuStrCmp(pSum->pszOp, "QuillockMSize");
    // Fixed phrases are returned directly and leave psz untouched; the formatted ones break out to
    // the common return of psz. The caller must therefore use the result and not the buffer.
    switch (pSum->enmKind)
    {
        case enmSumUseAfterFree:    zuStrNFormat(psz, cch, "heap-use-after-free%s", pszAccess); break;
        case enmSumOverflow:        zuStrNFormat(psz, cch, "heap-buffer-overflow%s", pszAccess); break;
        case enmSumUnderflow:       zuStrNFormat(psz, cch, "heap-buffer-underflow%s", pszAccess); break;
        case enmSumWild:            zuStrNFormat(psz, cch, "wild heap access%s", pszAccess); break;
        case enmSumDoubleFree:
            return fReAlloc ? "realloc of a freed block" : fMSize ? "size query of a freed block" : "double free";
        case enmSumInvalidFree:
            return fReAlloc ? "invalid realloc" : fMSize ? "invalid size query" : "invalid free";
        case enmSumMismatch:
        {
            // Two buffers, since both shortened names have to exist at once when the line is
            // formatted. A "new" block released by "free()" gives "mismatched free (new / free)".
            char szAlloc[32], szRelease[32];
            zuStrNFormat(psz, cch, "mismatched free (%s / %s)", BareName(pSum->pszAllocName, szAlloc, sizeof(szAlloc)),
                         BareName(pSum->pszReleaseName, szRelease, sizeof(szRelease)));
            break;
        }
        case enmSumFence:           return "fence damaged";
        case enmSumFreedWritten:    return "heap-use-after-free WRITE";
        case enmSumLeak:            return "leak";
        default:                    return "report";
    }
    return psz;
}

/* The operation a damage was found at, for "found at ...". */
const char *FoundAt(const char *pszOp, char *psz, ZUSIZE cch)
{
    // A null or empty operation still gives a readable phrase. The two special names below are
    // replaced by plain words, and other names get "()" appended.
    if (!pszOp || !*pszOp)
        return "a heap check";
    if (!zuStrCmp(pszOp, "_crt_exit"))
        return "exit";
    if (!zuStrCmp(pszOp, "QuillockException"))
        return "a fault";
    zuStrNFormat(psz, cch, "%s()", pszOp);
    return psz;
}

/* Where the access lies: relative to the block, or what the pointer
 * points at instead. */
ZUSIZE FormatWhere(char *psz, ZUSIZE cch, const QUILLOCKSUMMARY *pSum)
{
    // Without a block, off and cbUser mean nothing, so the wording depends on enmFinding alone. A
    // finding without a phrase of its own falls to the general "not a heap block".
    if (!pSum->fInBlock)
    {
        switch (pSum->enmFinding)
        {
            case enmBadInAvail:     return zuStrNFormat(psz, cch, "in heap space no block holds");
            case enmBadInModule:    return zuStrNFormat(psz, cch, "not a heap block but in a loaded module");
            case enmBadOnStack:     return zuStrNFormat(psz, cch, "not a heap block but on the stack");
            case enmBadInvalid:     return zuStrNFormat(psz, cch, "not a valid address");
            default:                return zuStrNFormat(psz, cch, "not a heap block");
        }
    }
    const char              *pszFreed = pSum->fFreed ? "freed " : "";
    const unsigned long long cbUser = pSum->cbUser;
    if (pSum->off < 0)
    {
        // The negative distance is turned into a positive count for printing: off -4 becomes "4
        // bytes before".
        unsigned long long c = (unsigned long long)-(long long)pSum->off;
        return zuStrNFormat(psz, cch, "%llu %s before a %s%llu-byte block", c, ByteWord(c), pszFreed, cbUser);
    }
    unsigned long long off = (unsigned long long)pSum->off;
    // Tested before the size, so that offset 0 of a zero-byte block reads "at the start" and not
    // "0 bytes past the end".
    if (off == 0)
        return zuStrNFormat(psz, cch, "at the start of a %s%llu-byte block", pszFreed, cbUser);
    if (off < cbUser)
        return zuStrNFormat(psz, cch, "%llu %s inside a %s%llu-byte block", off, ByteWord(off), pszFreed, cbUser);
    // Counted from the first byte after the data: for a 16-byte block, off 20 gives "4 bytes past
    // the end" and off 16 gives "0 bytes past the end".
    return zuStrNFormat(psz, cch, "%llu %s past the end of a %s%llu-byte block", off - cbUser,
                        ByteWord(off - cbUser), pszFreed, cbUser);
}

/* The summary of a report of the kind on the block pIN, with the access
 * at off from its user data. */
void SummaryOfBlock(QUILLOCKSUMMARY *pSum, uint8_t enmKind, const INFONODE *pIN, intptr_t off)
{
    // Sets only what follows from the block itself. The access, the operation, the names and the
    // stack of the place of the report stay as they are, so a caller may set them before or after
    // this call.
    pSum->enmKind  = enmKind;
    pSum->fInBlock = TRUE;
    pSum->fFreed   = pIN->enmType == enmFreed;
    pSum->off      = off;
    pSum->cbUser   = pIN->cbUser;
    QuillockHistoryStacks(pIN, pSum->aidStacks);
}

/* The summary of the classified fault: its kind follows from where the
 * access lies relative to the block. */
void SummaryOfFault(QUILLOCKSUMMARY *pSum, const QUILLOCKFAULT *pFault)
{
    const INFONODE &Node = pFault->Node;
    pSum->enmAccess = pFault->enmAccess;
    pSum->pvIP      = pFault->pvIP;
    // Keeps SummaryText::Make from capturing a stack of its own, which would show the reporting
    // code instead of the faulting instruction stored in the fault.
    pSum->fHereSet  = TRUE;
    pSum->aidStacks[enmSumStackHere] = pFault->idStack;
    // Without a used or freed block there is nothing to measure from. fInBlock stays FALSE from
    // QuillockSummaryStart, and FormatWhere then words the place from enmFinding.
    if (Node.enmType != enmUsed && Node.enmType != enmFreed)
    {
        pSum->enmKind    = enmSumWild;
        pSum->enmFinding = enmBadInAvail;
        return;
    }
    // The unsigned difference is read as signed, so an address below the user data gives a
    // negative offset.
    const intptr_t off = (intptr_t)(pFault->uAccess - (uintptr_t)Node.pvUser);
    // The order matters: a freed block is a use after free wherever the access lies. For a 32-byte
    // block in use, offset -1 is an underflow and offset 40 an overflow, while offset 8 lies in
    // the data and so counts as a wild access. The sign is tested first because a negative offset
    // cast to unsigned would pass as an overflow.
    SummaryOfBlock(pSum, Node.enmType == enmFreed ? enmSumUseAfterFree
                         : off < 0 ? enmSumUnderflow
                         : (uintptr_t)off >= Node.cbUser ? enmSumOverflow : enmSumWild,
                   &Node, off);
}

/* The headings of the stacks of a summary, in the order of aidStacks. */
constexpr const char *apszStackHeads[enmSumStackCount] =
{
    "Where it happened:\r\n", "Where the block was allocated:\r\n", "Where it was resized:\r\n",
    "Where it was freed:\r\n",
};

} /* namespace */

void QuillockSummaryStart(QUILLOCKSUMMARY *pSum, PQUILLOCK pHeap)
{
    // The zeroes are relied on later: stack id 0 means no stack, fHereSet FALSE asks for a
    // capture, and the count of damaged bytes is added to and not assigned.
    zuMemSet(pSum, 0, sizeof(*pSum));
    // A value that compares equal to neither read nor write, for reports that have no access to
    // name.
    pSum->enmAccess = 0xFF;
    // Null hooks switch the summary off: the reporters then skip filling it and SummaryText::Make
    // keeps the plain text. A null heap has the same effect.
    pSum->pHooks = pHeap ? pHeap->pReportHooks : NULL;
}

void QuillockHistoryStacks(const INFONODE *pIN, uint32_t *paidStacks)
{
    // Writes the three history entries and leaves enmSumStackHere alone, which has its own source.
    // An unset call site gives 0, which QuillockFormatSummary skips.
    paidStacks[enmSumStackAlloc]   = LocTimeIsSet(&pIN->Alloc) ? pIN->Alloc.idStack : 0;
    paidStacks[enmSumStackReAlloc] = LocTimeIsSet(&pIN->ReAlloc) ? pIN->ReAlloc.idStack : 0;
    // The free record counts only while the block is freed; for a block in use the entry is 0
    // whatever pIN->Free holds.
    paidStacks[enmSumStackFree]    = pIN->enmType == enmFreed && LocTimeIsSet(&pIN->Free)
                                   ? pIN->Free.idStack : 0;
}

ZUSIZE QuillockFormatSummary(char *psz, ZUSIZE cch, const QUILLOCKSUMMARY *pSum)
{
    // szFound starts empty because only the two kinds of damage found after the event fill it,
    // while the summary line prints it in either case.
    char szKind[96], szFound[80] = "", szOp[64], szWhere[160];
    const char *pszKind = KindWords(pSum, szKind, sizeof(szKind));
    if (pSum->enmKind == enmSumFence || pSum->enmKind == enmSumFreedWritten)
    {
        // May be a constant or point into szOp, so szOp has to stay untouched until szFound is
        // formatted.
        const char *pszAt = FoundAt(pSum->pszOp, szOp, sizeof(szOp));
        if (pSum->enmKind == enmSumFreedWritten)
            zuStrNFormat(szFound, sizeof(szFound), "found at %s: ", pszAt);
        else
            zuStrNFormat(szFound, sizeof(szFound), "found at %s: %u %s%s overwritten, ", pszAt, pSum->cDamaged,
                         pSum->fSlack ? "slack " : "fence ", ByteWord(pSum->cDamaged));
    }
    FormatWhere(szWhere, sizeof(szWhere), pSum);
    // Summary line first, stacks after it. A fence report may read "Summary: fence damaged: found
    // at exit: 3 fence bytes overwritten, 2 bytes past the end of a 16-byte block, in thread 7."
    ZUSIZE cchText = zuStrNFormat(psz, cch, "Summary: %s: %s%s, in thread %u.\r\n", pszKind, szFound, szWhere,
                                  zuOsThreadId());
    for (unsigned i = 0; i < enmSumStackCount && pSum->pHooks && pSum->pHooks->pfnStackText; i++)
    {
        // Skips entries without a stack, and writes no more once just the terminator's byte is
        // left.
        if (!pSum->aidStacks[i] || cchText + 1 >= cch)
            continue;
        // The heading is written on trial: cchText does not yet advance past it, so it can still
        // be taken back.
        ZUSIZE cchHead = zuStrNFormat(psz + cchText, cch - cchText, "%s", apszStackHeads[i]);
        ZUSIZE cchStack = pSum->pHooks->pfnStackText(pSum->aidStacks[i], psz + cchText + cchHead,
                                                     cch - cchText - cchHead);
        // Heading and stack are kept together or not at all. When the hook yields no text, the
        // terminator put back at cchText cuts the heading off again, and the next one overwrites
        // it.
        if (cchStack)
            cchText += cchHead + cchStack;
        else
            psz[cchText] = '\0';
    }
    return cchText;
}

ZUSIZE QuillockFormatLeakGroup(char *psz, ZUSIZE cch, unsigned long long cb, ZUSIZE cBlocks)
{
    // Each count is followed by its plural ending, and the arguments must keep the order in which
    // the format consumes them.
    return zuStrNFormat(psz, cch, szQuillockFmtLeakGroup, cb, Plural(cb), cBlocks, Plural(cBlocks));
}

ZUSIZE QuillockFormatSuppressed(char *psz, ZUSIZE cch, ZUSIZE cReports, ZUSIZE cLeaks)
{
    return zuStrNFormat(psz, cch, szQuillockFmtSuppressed, cReports, Plural(cReports), cLeaks, Plural(cLeaks));
}

ZUSIZE QuillockFormatSuppressionBad(char *psz, ZUSIZE cch, const char *pszFile, ZUSIZE iLine, const char *pszLine)
{
    return zuStrNFormat(psz, cch, szQuillockFmtSuppressionBad, pszFile, iLine, pszLine);
}

ZUSIZE QuillockFormatSuppressionFile(char *psz, ZUSIZE cch, const char *pszFile, ZUBOOL fTooLarge)
{
    // Both cases share one format; the reason is an insert that is empty unless the file was too
    // large.
    return zuStrNFormat(psz, cch, szQuillockFmtSuppressionFile, pszFile, fTooLarge ? " (it is too large)" : "");
}

ZUBOOL SummaryText::Make(const char *pszText, QUILLOCKSUMMARY *pSum, const char *pszCaller)
{
    // TRUE with no text made: the report goes ahead and Text returns the caller's own string.
    if (!pSum || !pSum->pHooks)
        return TRUE;
    const QUILLOCKREPORTHOOKS *pHooks = pSum->pHooks;
    // Has to come before the suppression test, which is handed the summary and so sees this stack.
    // Make is called directly from the reporting function, so the capture happens while the
    // reporter's callers are still on the stack.
    if (pHooks->pfnCapture && !pSum->fHereSet)
        pSum->aidStacks[enmSumStackHere] = pHooks->pfnCapture();
    // Decided before any pages are reserved. pszCaller is the report's file, or NULL when a fault
    // is reported.
    if (pHooks->pfnSuppressed && pHooks->pfnSuppressed(pSum, pszCaller))
        return FALSE;
    ZUFLAGS fKind;
    m_psz = (char *)zuOsMemReserve(NULL, QUILLOCK_CCH_SUMMARY, FALSE, TRUE, &fKind);
    // Without pages the report is still shown, only without its summary; returning FALSE here
    // would drop it as if it were suppressed.
    if (!m_psz)
        return TRUE;
    ZUSIZE cch = zuStrNFormat(m_psz, QUILLOCK_CCH_SUMMARY, "%s\r\n", pszText);
    // Gets just the space the text and its line break have left, so a long report shortens the
    // summary and not the other way round.
    QuillockFormatSummary(m_psz + cch, QUILLOCK_CCH_SUMMARY - cch, pSum);
    return TRUE;
}

/* ---- Placement of the C-library front end's blocks -------------------------------- */

ZUSIZE QuillockAppendPlacement(char *psz, ZUSIZE cch, ZUSIZE cchText, const INFONODE *pIN)
{
    // With no room beyond the terminator the text and its length stay as they are.
    if (cchText + 1 >= cch)
        return cchText;
    const char *pszLine = pIN->enmFlags & enmFallback ? szQuillockPlacedPacked : szQuillockPlacedGuarded;
    // A text that already ends its line gets the placement line and a closing break; otherwise the
    // break comes first and the text again ends without one. An empty text counts as not ended,
    // which also avoids reading psz[-1].
    ZUBOOL      fEnded  = cchText && psz[cchText - 1] == '\n';
    return cchText + zuStrNFormat(psz + cchText, cch - cchText, fEnded ? "%s\r\n" : "\r\n%s", pszLine);
}

/* ---- Bad pointer ------------------------------------------------------------------ */

ZUSIZE QuillockFormatBadPointer(char *psz, ZUSIZE cch, const QUILLOCKBADPOINTER *pBad, const char *pszHeapFunc,
                                const void *pv)
{
    // An insert for the findings that concern a heap block; empty when the pointer belongs to the
    // heap it was passed to. The formats for modules, the stack and other addresses do not take
    // it.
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
        // Takes enmBadInvalid and also any value the switch does not know, so a text is produced
        // in each case.
        default:
            return zuStrNFormat(psz, cch, szQuillockFmtBadInvalid, pszHeapFunc, pv);
    }
}

void QuillockReportBadPointer(const QUILLOCKBADPOINTER *pBad, const char *pszHeapFunc, const void *pv,
                              const char *pszFile, int iLine, const char *pszFunction, QUILLOCKSUMMARY *pSum)
{
    if (pSum && pSum->pHooks)
    {
        // Only these two findings come with a block whose user data the pointer can be measured
        // against.
        const ZUBOOL fInBlock = pBad->enmFinding == enmBadInUsed || pBad->enmFinding == enmBadInFreed;
        pSum->pszOp      = pszHeapFunc;
        pSum->enmFinding = pBad->enmFinding;
        pSum->fInBlock   = fInBlock;
        pSum->fFreed     = pBad->enmFinding == enmBadInFreed;
        // The offset is signed: a pointer into the fence before the data gives a negative value,
        // which FormatWhere words as "before".
        pSum->off        = fInBlock ? (intptr_t)((uintptr_t)pv - (uintptr_t)pBad->pvUser) : 0;
        pSum->cbUser     = pBad->cbUser;
        // A double free needs the exact start of a freed block. With freed user data at 0x1000,
        // passing 0x1000 is a double free, while 0x1008 is an invalid free 8 bytes inside a freed
        // block.
        pSum->enmKind    = pSum->fFreed && pSum->off == 0 ? enmSumDoubleFree : enmSumInvalidFree;
        // Starts at the allocation entry, leaving out enmSumStackHere, so that the stack of the
        // report itself is still filled by SummaryText::Make.
        for (unsigned i = enmSumStackAlloc; i < enmSumStackCount; i++)
            pSum->aidStacks[i] = pBad->aidStacks[i];
    }
    char szText[QUILLOCK_CCH_BADPOINTER];
    QuillockFormatBadPointer(szText, sizeof(szText), pBad, pszHeapFunc, pv);
    QuillockReport(fCfgBreakOnBadPointers, szQuillockTitleBadPointer, "", szText, pszFile, iLine, pszFunction,
                   pSum);
}

/* ---- Mismatched release --------------------------------------------------------------- */

ZUSIZE QuillockFormatMismatch(char *psz, ZUSIZE cch, const INFONODE *pIN, const char *pszReleasedBy,
                              const char *pszHeapFunc)
{
    char szAlloc[QUILLOCK_CCH_LOCTIME], szReAlloc[QUILLOCK_CCH_LOCTIME];
    MakeHistoryStr(pIN, szAlloc, szReAlloc);
    // pvUser goes in twice, as the pointer that was released and as the start of the block's data:
    // this report takes the two to be the same address.
    return zuStrNFormat(psz, cch, szQuillockFmtMismatch, pszHeapFunc, pIN->pvUser, QuillockBlockAllocName(pIN),
                        pszReleasedBy, pIN->pvUser, AsPtr(pIN->cbUser), pIN->pvBlock, AsPtr(pIN->cbBlock),
                        szAlloc, szReAlloc);
}

void QuillockReportMismatch(const INFONODE *pIN, const char *pszReleasedBy, const char *pszHeapFunc,
                            const char *pszFile, int iLine, const char *pszFunction, QUILLOCKSUMMARY *pSum)
{
    if (pSum && pSum->pHooks)
    {
        // Offset 0, since the pointer itself is right and only the way of releasing it is wrong.
        SummaryOfBlock(pSum, enmSumMismatch, pIN, 0);
        pSum->pszOp          = pszHeapFunc;
        pSum->pszAllocName   = QuillockBlockAllocName(pIN);
        pSum->pszReleaseName = pszReleasedBy;
    }
    char szText[QUILLOCK_CCH_MISMATCH];
    QuillockFormatMismatch(szText, sizeof(szText), pIN, pszReleasedBy, pszHeapFunc);
    QuillockReport(fCfgBreakOnBadPointers, szQuillockTitleBadPointer, "", szText, pszFile, iLine, pszFunction,
                   pSum);
}

/* ---- Damaged traditional fence ------------------------------------------------------------ */

ZUSIZE QuillockFormatTFViolation(char *psz, ZUSIZE cch, const INFONODE *pIN, char chSign, ZUSIZE cIntact)
{
    char szAlloc[QUILLOCK_CCH_LOCTIME], szReAlloc[QUILLOCK_CCH_LOCTIME];
    MakeHistoryStr(pIN, szAlloc, szReAlloc);
    // cIntact is the number of undamaged bytes between the data and the damage, printed in hex
    // after the sign and again as a signed decimal: '-' with 3 gives -3.
    return zuStrNFormat(psz, cch, szQuillockFmtTFViolation, chSign, AsPtr(cIntact),
                        chSign == '-' ? -(int)cIntact : (int)cIntact, pIN->pvUser, AsPtr(pIN->cbUser),
                        pIN->enmFlags & enmFallback ? szQuillockFallbackMark : "", szAlloc, szReAlloc);
}

void QuillockReportTFViolation(const INFONODE *pIN, char chSign, ZUSIZE cIntact, const char *pszFile, int iLine,
                               const char *pszFunction, QUILLOCKSUMMARY *pSum)
{
    if (pSum && pSum->pHooks)
    {
        /* The damaged fence is the slack after the data ('+') or the fence
         * before it; the first damaged byte is the one next to the intact
         * ones nearest the data. */
        char  *pch;
        // Returns the length of the fence and sets pch to its first byte, which the count below
        // walks over.
        ZUSIZE cb = chSign == '+' ? INSlackFence(pIN, &pch) : INTradFence(pIN, &pch);
        // After a 20-byte block with 2 intact bytes the damage starts at offset 22. Before the
        // data, 2 intact bytes are offsets -1 and -2, so the first damaged one is -3; that is
        // where the extra -1 comes from.
        SummaryOfBlock(pSum, enmSumFence, pIN,
                       chSign == '+' ? (intptr_t)pIN->cbUser + (intptr_t)cIntact : -(intptr_t)cIntact - 1);
        pSum->pszOp  = pszFunction;
        pSum->fSlack = chSign == '+';
        // Counts differing bytes over the whole fence, not just the first run; a byte overwritten
        // with the pad value itself goes unnoticed. The cast matters where char is signed: a pad
        // byte above 127 would otherwise never compare equal.
        for (ZUSIZE i = 0; i < cb; i++)
            pSum->cDamaged += pch[i] != (char)QUILLOCK_PAD_BYTE;
    }
    char   szText[QUILLOCK_CCH_TFVIOLATION + QUILLOCK_CCH_PLACEMENT];
    // Formatted with the smaller limit, so the placement line appended below keeps its own share
    // of the buffer.
    ZUSIZE cch = QuillockFormatTFViolation(szText, QUILLOCK_CCH_TFVIOLATION, pIN, chSign, cIntact);
    // The placement line goes only into reports of heaps with hooks; others keep the plain text.
    if (pSum && pSum->pHooks)
        QuillockAppendPlacement(szText, sizeof(szText), cch, pIN);
    QuillockReport(fCfgBreakOnViolatedTF, szQuillockTitleTFViolation, szQuillockLogPrefixCheck, szText,
                   pszFile, iLine, pszFunction, pSum);
}

/* ---- Fallback placement ------------------------------------------------------------------- */

ZUSIZE QuillockFormatWriteAfterFree(char *psz, ZUSIZE cch, const INFONODE *pIN, intptr_t off)
{
    char szAlloc[QUILLOCK_CCH_LOCTIME], szReAlloc[QUILLOCK_CCH_LOCTIME], szFree[QUILLOCK_CCH_LOCTIME];
    MakeHistoryStr(pIN, szAlloc, szReAlloc);
    // MakeHistoryStr renders the allocation and the resize only, so the free is rendered here.
    MakeLocTimeStr(&pIN->Free, "Free", szFree, sizeof(szFree));
    // The offset is split into a sign and a magnitude for the hex form, then given once more as a
    // signed decimal: -8 prints as '-' with 8, and as -8. The line break after the resize is left
    // out when there was none, so no empty line appears.
    return zuStrNFormat(psz, cch, szQuillockFmtWriteAfterFree, off < 0 ? '-' : '+', AsPtr(off < 0 ? -off : off),
                        (int)off, pIN->pvUser, AsPtr(pIN->cbUser), szAlloc, szReAlloc, szReAlloc[0] ? "\r\n" : "",
                        szFree);
}

void QuillockReportWriteAfterFree(const INFONODE *pIN, intptr_t off, const char *pszFile, int iLine,
                                  const char *pszFunction, QUILLOCKSUMMARY *pSum)
{
    if (pSum && pSum->pHooks)
    {
        // off is the place of the write relative to the user data; the block is freed, so
        // FormatWhere adds "freed" to its wording.
        SummaryOfBlock(pSum, enmSumFreedWritten, pIN, off);
        pSum->pszOp = pszFunction;
    }
    char   szText[QUILLOCK_CCH_WRITEAFTERFREE + QUILLOCK_CCH_PLACEMENT];
    ZUSIZE cch = QuillockFormatWriteAfterFree(szText, QUILLOCK_CCH_WRITEAFTERFREE, pIN, off);
    if (pSum && pSum->pHooks)
        QuillockAppendPlacement(szText, sizeof(szText), cch, pIN);
    QuillockReport(fCfgBreakOnViolatedTF, szQuillockTitleWriteAfterFree, szQuillockLogPrefixCheck, szText,
                   pszFile, iLine, pszFunction, pSum);
}

ZUSIZE QuillockFormatFallbackSwitch(char *psz, ZUSIZE cch, ZUBOOL fOn, ZUSIZE cMaps, ZUSIZE cLimit, ZUSIZE cbMax)
{
    // The maximum block size belongs to the "on" text only; cbMax is ignored when switching off.
    return fOn ? zuStrNFormat(psz, cch, szQuillockFmtFallbackOn, cMaps, cLimit, cbMax)
               : zuStrNFormat(psz, cch, szQuillockFmtFallbackOff, cMaps, cLimit);
}

namespace
{

/* Logs a note of a switch at the call site, as a note (ZULOG_NOTE_FUNCTION:
 * the launcher names no log for it), and, when fShow, writes it to the
 * standard error handle. */
void ReportSwitch(const char *pszText, ZUSIZE cch, ZUBOOL fShow, const char *pszFile, int iLine,
                  const char * /* pszFunction */)
{
    zuLog(hzuLogMod, pszFile, iLine, ZULOG_NOTE_FUNCTION, ZULOG_TYPE_QUILLOCK, "%s", pszText);
    // Writes exactly cch bytes to handle 2, so cch must be the text's length without its
    // terminator.
    if (fShow)
        zuOsWrite(2, pszText, cch);
}

} /* namespace */

void QuillockReportFallbackSwitch(ZUBOOL fOn, ZUSIZE cMaps, ZUSIZE cLimit, ZUSIZE cbMax, ZUBOOL fShow,
                                  const char *pszFile, int iLine, const char *pszFunction)
{
    char   szText[QUILLOCK_CCH_FALLBACKSWITCH];
    ZUSIZE cch = QuillockFormatFallbackSwitch(szText, sizeof(szText), fOn, cMaps, cLimit, cbMax);
    ReportSwitch(szText, cch, fShow, pszFile, iLine, pszFunction);
}

ZUSIZE QuillockFormatGuardSwitch(char *psz, ZUSIZE cch, ZUBOOL fOn, ZUSIZE cKB, ZUSIZE cKBLimit, ZUSIZE cbMax)
{
    return fOn ? zuStrNFormat(psz, cch, szQuillockFmtGuardOn, cKB, cKBLimit, cbMax)
               : zuStrNFormat(psz, cch, szQuillockFmtGuardOff, cKB, cKBLimit);
}

void QuillockReportGuardSwitch(ZUBOOL fOn, ZUSIZE cKB, ZUSIZE cKBLimit, ZUSIZE cbMax, ZUBOOL fShow,
                               const char *pszFile, int iLine, const char *pszFunction)
{
    // Shares the buffer size of the fallback note, so a longer guard text has to be checked
    // against QUILLOCK_CCH_FALLBACKSWITCH.
    char   szText[QUILLOCK_CCH_FALLBACKSWITCH];
    ZUSIZE cch = QuillockFormatGuardSwitch(szText, sizeof(szText), fOn, cKB, cKBLimit, cbMax);
    ReportSwitch(szText, cch, fShow, pszFile, iLine, pszFunction);
}

void QuillockReportSwitchesLogged(const char *pszFile, int iLine, const char *pszFunction)
{
    // sizeof gives the length only while szQuillockSwitchesLogged is an array; declared as a
    // pointer it would yield the pointer's size. The - 1 leaves out the terminator.
    ReportSwitch(szQuillockSwitchesLogged, sizeof(szQuillockSwitchesLogged) - 1, TRUE, pszFile, iLine, pszFunction);
}

/* ---- Access violation in guarded pages ------------------------------------------------------ */

void QuillockClassifyFault(QUILLOCKFAULT *pFault, ZUBOOL fMayRepair, ZUBOOL fAutofix)
{
    // Needs Node, uAccess and the block's flags filled in beforehand; it writes only enmPart,
    // fFixable and fFixIt.
    const INFONODE &Node = pFault->Node;
    const uintptr_t u = pFault->uAccess, uUser = (uintptr_t)Node.pvUser;
    // Set before the early return, so a fault outside a used or freed block ends up with no part
    // and no repair, whatever fMayRepair says.
    pFault->enmPart  = enmFaultNoPart;
    pFault->fFixable = pFault->fFixIt = FALSE;
    if (Node.enmType != enmUsed && Node.enmType != enmFreed)
        return;
    // The electric fence lies on one side of the data, chosen by the block's flags, and an access
    // beyond the data on the other side is put down to the traditional fence. Comparing the
    // difference u - uUser with the size avoids forming an end address that could wrap.
    ZUBOOL fEFence = (Node.enmFlags & enmEFTypeMask) == enmEFBefore ? u < uUser
                                                                      : u >= uUser && u - uUser >= Node.cbUser;
    // With 16 bytes of data at 0x1000 and the electric fence behind them, 0x1008 is user data,
    // 0x1010 the electric fence and 0x0FFF the traditional fence.
    pFault->enmPart  = u >= uUser && u - uUser < Node.cbUser ? enmFaultUserData
                     : fEFence ? enmFaultEFence : enmFaultTFence;
    pFault->fFixable = fMayRepair;
    // Repair without asking needs both flags. Fixable but not fFixIt is the state in which
    // QuillockReportFault puts the question.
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
            // The two formats take the same arguments in the same order, so a change to one has to
            // be made in the other too.
            return zuStrNFormat(psz, cch, Node.enmType == enmUsed ? szQuillockFmtFaultInUse : szQuillockFmtFaultInFreed,
                                pszAccess, pvAccess, pFault->pvIP, Node.pvBlock, AsPtr(Node.cbBlock), Node.pvUser,
                                AsPtr(Node.cbUser));
        case enmAvail:
            return zuStrNFormat(psz, cch, szQuillockFmtFaultInAvail, pszAccess, pvAccess, pFault->pvIP,
                                Node.pvBlock, AsPtr(Node.cbBlock));
        default:
            // A type outside the known three is printed as a number, and none of the record's
            // addresses are used.
            return zuStrNFormat(psz, cch, szQuillockFmtFaultBadType, (int)Node.enmType);
    }
}

ZUSIZE QuillockFormatFaultBox(char *psz, ZUSIZE cch, const QUILLOCKFAULT *pFault)
{
    const INFONODE &Node = pFault->Node;
    // All three start empty because the box prints them in every case, and a block that was never
    // resized or freed leaves its string unrendered.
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
    // The module line appears only when the instruction address was matched to a module; otherwise
    // szIP stays empty and adds nothing.
    if (pFault->fIPModule)
        zuStrNFormat(szIP, sizeof(szIP), szQuillockFmtFaultIP, pFault->szIPModule, pFault->iIPObject,
                     (ZUSIZE)pFault->uIPOffset);
    // Indexed by enmPart, so the order must follow the enum: no part, user data, electric fence,
    // traditional fence.
    static const char *const apszParts[] =
    {
        "opps!", "Accessed User Data.\r\n", "Accessed Electric Fence.\r\n", "Accessed Traditional Fence.\r\n"
    };
    // The last argument checks enmPart against the highest known part and falls back to entry 0,
    // so an unexpected value cannot index past the table.
    return zuStrNFormat(psz, cch, szQuillockFmtFaultBox, (const void *)pFault->uAccess, AccessWord(pFault->enmAccess),
                        pFault->pvIP, szIP,
                        Node.enmType == enmUsed ? "in use" : Node.enmType == enmFreed ? "freed"
                                                : "available (pvUser/cbUser bogus)",
                        Node.pvUser, AsPtr(Node.cbUser), Node.pvBlock, AsPtr(Node.cbBlock),
                        szAlloc, szReAlloc, szFree, apszParts[pFault->enmPart <= enmFaultTFence ? pFault->enmPart : 0]);
}

const char *QuillockFaultExplanation(const QUILLOCKFAULT *pFault)
{
    // The same condition as fAsk in QuillockReportFault: the text that explains the choice must go
    // with the box that offers it.
    return pFault->fFixable && !pFault->fFixIt ? szQuillockExplainFix : szQuillockExplainCrash;
}

ZUBOOL QuillockReportFault(const QUILLOCKFAULT *pFault, const char *pszFile, int iLine, const char *pszFunction,
                           QUILLOCKSUMMARY *pSum)
{
    char szText[QUILLOCK_CCH_FAULTBOX + QUILLOCK_CCH_PLACEMENT];
    ZUSIZE cch = QuillockFormatFaultBox(szText, QUILLOCK_CCH_FAULTBOX, pFault);
    if (pSum && pSum->pHooks)
    {
        // Has to precede Make, which tests the summary for suppression and must find the fault's
        // kind and stack in it.
        SummaryOfFault(pSum, pFault);
        // Only a used or freed record describes a placed block; for free heap space the line would
        // say nothing true.
        if (pFault->Node.enmType == enmUsed || pFault->Node.enmType == enmFreed)
            QuillockAppendPlacement(szText, sizeof(szText), cch, &pFault->Node);
    }
    SummaryText Sum;
    if (!Sum.Make(szText, pSum, NULL))
        return FALSE;                       /* suppressed: passed on unrepaired, unseen */

    char szEvent[QUILLOCK_CCH_FAULTEVENT];
    QuillockFormatFaultEvent(szEvent, sizeof(szEvent), pFault);
    // The log gets the short event, while the full box with the summary goes to the message below.
    zuLog(hzuLogMod, pszFile, iLine, pszFunction, ZULOG_TYPE_QUILLOCK, "%s", szEvent);

    // A question is put only when repair is possible and not already decided; otherwise the box is
    // there to be acknowledged.
    const ZUBOOL fAsk = pFault->fFixable && !pFault->fFixIt;
    int iAnswer = zuLogFatalMessage(fAsk ? ZULOGMSG_NO : ZULOGMSG_OK, szQuillockTitleEFViolation,
                                    QuillockFaultExplanation(pFault), pszFile, iLine, pszFunction, "%s",
                                    Sum.Text(szText));
    // TRUE tells the caller to repair. The answer counts only if the question was asked, so a
    // reply to a plain box cannot start a repair that is not possible.
    return pFault->fFixIt || (fAsk && iAnswer == ZULOGMSG_YES);
}

/* ---- Exit, start-up and allocation failure ------------------------------------------------------- */

ZUSIZE QuillockFormatLeak(char *psz, ZUSIZE cch, const INFONODE *pIN)
{
    char szAlloc[QUILLOCK_CCH_LOCTIME], szReAlloc[QUILLOCK_CCH_LOCTIME];
    MakeHistoryStr(pIN, szAlloc, szReAlloc);
    // As in the write-after-free text, the line break follows the resize only when there is one.
    return zuStrNFormat(psz, cch, szQuillockFmtLeak, pIN->pvUser, AsPtr(pIN->cbUser), QuillockBlockAllocName(pIN),
                        szAlloc, szReAlloc, szReAlloc[0] ? "\r\n" : "");
}

ZUSIZE QuillockFormatLeakSummary(char *psz, ZUSIZE cch, ZUSIZE cLeaked, unsigned long long cbLeaked, ZUBOOL fStatus)
{
    // The insert also ends the sentence: either the note on the exit status or a bare full stop.
    return zuStrNFormat(psz, cch, szQuillockFmtLeakSummary, cLeaked, Plural(cLeaked), cbLeaked,
                        fStatus ? szQuillockLeakStatusNote : ".");
}

ZUSIZE QuillockFormatExitTotals(char *psz, ZUSIZE cch, unsigned long long cBlocks, unsigned long long cbInUse,
                                ZUSIZE cHeaps,
                                unsigned long long cbHeld)
{
    // One block and one heap select "is" and a verb ending in "s"; two of each select "are" and no
    // ending. The endings for the heap noun and its verb are therefore opposite.
    return zuStrNFormat(psz, cch, szQuillockFmtExitTotals, cBlocks, Plural(cBlocks), cbInUse,
                        Plural(cBlocks, "are", "is"), cHeaps, Plural(cHeaps), Plural(cHeaps, "", "s"), cbHeld);
}

ZUSIZE QuillockFormatNoMappings(char *psz, ZUSIZE cch, ZUSIZE cMaps, ZUSIZE cLimit, ZUSIZE cBlocks)
{
    // Below the limit the text gives both numbers; at or above it only the limit is named. The
    // advice is then appended at the returned length, so both parts share one buffer.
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
    // Both formats take the function and the size; fThrow only selects whether the text speaks of
    // throwing or of aborting.
    return zuStrNFormat(psz, cch, fThrow ? szQuillockFmtNewThrows : szQuillockFmtNewAborts, pszFunction, cb);
}
