/*
 * quillockstats.cpp - the heap's statistics snapshot, its written summary
 * and the list of the blocks in use with a dump of their first bytes.
 *
 * Every report runs with the heap's lock held from the validation to its
 * end, so counters, trees and the delta mark are read consistently with the
 * block operations of other threads.  A report goes piece by piece either to
 * a file descriptor or, for fd -1, to the log as events of the debug heap's
 * type.  A log event holds one line of limited length, so the summary goes
 * to the log as several events: the heading with the two call sites, then
 * as many rows per event as fit; joined by line ends they give the whole
 * summary.  Every text is built in a fixed buffer by the size-bounded
 * formatter.
 */
#include "zuinternal.h"
#include "quillock.h"
#include "quillockops.h"
#include "zuLog/zulog.h"
#include "zuMisc/zumisc.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockstats.cpp");

namespace
{

constexpr const char szStatsHeading[]  = "Heap Summary (Quillock v0.0.1 by Tellamir)";
constexpr const char szLogHeading[]    = "Summary (Quillock v0.0.1 by Tellamir)\r\n";
constexpr const char szListHeading[]   = "Allocated (Quillock v0.0.1 by Tellamir)\r\n";
constexpr const char pszSeparator[]    = "-+-+-+-+-+-+-+-+-+\r\n";
constexpr const char szLineEnd[]       = "\r\n";

constexpr const char szStatsName[]     = "QuillockWriteStatusSummary";  /* validation name */
constexpr const char szAllocatedName[] = "QuillockWriteAllocated";

constexpr int    cchLabelColumn = 32;   /* a row's value starts here */
constexpr int    cchLogLabel    = 27;   /* a log row's label is padded to this */
constexpr ZUSIZE cbRow          = 80;   /* row buffer of WriteString */
constexpr ZUSIZE cbListLine     = 80;   /* call-site line of the list */
constexpr ZUSIZE cchListLine    = 78;   /* its call-site text, leaving room for "\r\n" */
constexpr ZUSIZE cbDumpRow      = 96;   /* a content row is 86 characters */
constexpr ZUSIZE cbLogRows      = 400;  /* summary rows per log event, with the prefix a line holds */
constexpr unsigned cBytesPerRow = 16;

/* Text built into a fixed buffer: always terminated, what does not fit is
 * cut. */
struct TEXT
{
    char   *psz;
    ZUSIZE  cb;
    ZUSIZE  cch;
};

void TextInit(TEXT *pText, char *psz, ZUSIZE cb)
{
    pText->psz = psz;
    pText->cb  = cb;
    pText->cch = 0;
    psz[0] = '\0';
}

void TextAppend(TEXT *pText, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    pText->cch += zuStrVNFormat(pText->psz + pText->cch, pText->cb - pText->cch, pszFormat, args);
    va_end(args);
}

/* Sends one piece of a report: the cch characters at psz to fd, or with fd
 * -1 the text (which is terminated) as one log event of the function. */
void ReportSend(int fd, const char *psz, ZUSIZE cch, int iLine, const char *pszFunction)
{
    if (fd == -1)
        zuLog(hzuLogMod, szFileId, iLine, pszFunction, ZULOG_TYPE_QUILLOCK, "%s", psz);
    else
        zuOsWrite(fd, psz, cch);
}

void ReportSendText(int fd, const TEXT *pText, int iLine, const char *pszFunction)
{
    ReportSend(fd, pText->psz, pText->cch, iLine, pszFunction);
}

/* Sends the report row of the label and the value: the label, spaces up to
 * column 32 (at least one), the value as "0x" and its hexadecimal digits
 * (at least 8; an address of a 64-bit build may need more) and "\r\n". */
void WriteString(int fd, const char *psz, uintptr_t uValue)
{
    char achRow[cbRow];
    TEXT Row;
    TextInit(&Row, achRow, sizeof(achRow));
    /* The label is cut where the widest value and the line end still fit. */
    TextAppend(&Row, "%-*.*s %p\r\n", cchLabelColumn - 1, (int)(cbRow - 1 - 1 - 18 - 2), psz, (void *)uValue);
    ReportSendText(fd, &Row, __LINE__, "WriteString");
}

/* The call-site line of the list: the record's text with the description,
 * and "\r\n". */
void WriteListLine(int fd, const LOCTIME *pLocTime, const char *pszDesc)
{
    char achLine[cbListLine];
    TEXT Line;
    TextInit(&Line, achLine, sizeof(achLine));
    Line.cch = MakeLocTimeStr(pLocTime, pszDesc, achLine, cchListLine);
    TextAppend(&Line, "%s", szLineEnd);
    ReportSendText(fd, &Line, __LINE__, szAllocatedName);
}

/* Sends the content row of the block at offset off: the offset, sixteen
 * byte columns in two groups and the bytes as characters; columns at or
 * past cbUser are blank and their bytes are never read. */
void WriteContentRow(int fd, const INFONODE *pIN, uint64_t off)
{
    const unsigned char *pb = (const unsigned char *)pIN->pvUser;
    char achRow[cbDumpRow];
    TEXT Row;
    TextInit(&Row, achRow, sizeof(achRow));
    TextAppend(&Row, " 0x%08x  ", (ZUSIZE)off);
    for (unsigned iCol = 0; iCol < cBytesPerRow; iCol++)
    {
        TextAppend(&Row, iCol == 0 ? " - " : iCol == cBytesPerRow / 2 ? "  - " : " ");
        if (off + iCol < pIN->cbUser)
            TextAppend(&Row, "%02x", pb[off + iCol]);
        else
            TextAppend(&Row, "  ");
    }
    TextAppend(&Row, "  ");
    for (unsigned iCol = 0; iCol < cBytesPerRow; iCol++)
    {
        char ch = ' ';
        if (off + iCol < pIN->cbUser)
        {
            unsigned char b = pb[off + iCol];
            ch = b >= 0x20 && b <= 0x7E ? (char)b : '.';
        }
        TextAppend(&Row, "%c", ch);
    }
    TextAppend(&Row, "%s", szLineEnd);
    ReportSendText(fd, &Row, __LINE__, szAllocatedName);
}

/* The block's part of the list: its rows, then content rows for its first
 * cbDump bytes, or with fWithinBlock for no more than it holds. */
void WriteBlock(int fd, const INFONODE *pIN, ZUSIZE cbDump, ZUBOOL fWithinBlock)
{
    if (fd == -1)
        zuLog(hzuLogMod, szFileId, __LINE__, szAllocatedName, ZULOG_TYPE_QUILLOCK, "-+-+-+-+-+-+-+-+-+");
    else
        zuOsWrite(fd, pszSeparator, sizeof(pszSeparator) - 1);
    WriteString(fd, "pvUser", (uintptr_t)pIN->pvUser);
    WriteString(fd, "cbUser", pIN->cbUser);
    WriteString(fd, "pvBlock", (uintptr_t)pIN->pvBlock);
    WriteString(fd, "cbBlock", pIN->cbBlock);
    WriteString(fd, "enmFlags", pIN->enmFlags);
    if (pIN->enmFlags & enmFallback)
        WriteString(fd, "Fallback block", TRUE);    /* packed between pattern fences */
    WriteListLine(fd, &pIN->Alloc, "Alloc");
    if (pIN->cReAlloc != 0)
    {
        WriteString(fd, "cReAlloc", pIN->cReAlloc);
        WriteListLine(fd, &pIN->ReAlloc, "ReAlloc");
    }
    if (fWithinBlock && cbDump > pIN->cbUser)
        cbDump = pIN->cbUser;
    if (pIN->cbUser != 0)
        for (uint64_t off = 0; off < cbDump; off += cBytesPerRow)
            WriteContentRow(fd, pIN, off);
}

/* The rows of the summary: the value, its label in a file and in the log. */
struct STATSROW
{
    ZUSIZE      QUILLOCKSTATS::*pValue;
    const char *pszLabel;
    const char *pszLogLabel;
};

constexpr STATSROW aStatsRows[] =
{
    { &QUILLOCKSTATS::fHeapFlags,        "HeapFlags",                  "HeapFlags" },
    { &QUILLOCKSTATS::cAlloc,            "Alloc() calls",              "Alloc() calls" },
    { &QUILLOCKSTATS::cReAlloc,          "ReAlloc() calls",            "ReAlloc() calls" },
    { &QUILLOCKSTATS::cFree,             "Free() calls",               "Free() calls" },
    { &QUILLOCKSTATS::cMSize,            "MSize() calls",              "MSize() calls" },
    { &QUILLOCKSTATS::cHeapMin,          "HeapMin() calls",            "HeapMin() calls" },
    { &QUILLOCKSTATS::cHeapCheck,        "HeapCheck() calls",          "HeapCheck() calls" },
    { &QUILLOCKSTATS::cbAllocated,       "Total Amount Allocated",     "Total Amount Allocated" },
    { &QUILLOCKSTATS::cAllocated,        "Total Blocks Allocated",     "Total Blocks Allocated" },
    { &QUILLOCKSTATS::cbPeekAllocated,   "Peek Amount Allocated",      "Max Amount Allocated" },
    { &QUILLOCKSTATS::cPeekAllocated,    "Peek Blocks Allocated",      "Max Blocks Allocated" },
    { &QUILLOCKSTATS::cbCurAllocated,    "Cur Amount Allocated",       "Cur Amount Allocated" },
    { &QUILLOCKSTATS::cCurAllocated,     "Cur Blocks Allocated",       "Cur Blocks Allocated" },
    { &QUILLOCKSTATS::cbCurFreed,        "Cur Amount Freed",           "Cur Amount Freed" },
    { &QUILLOCKSTATS::cbMaxRequest,      "Max Alloc Request",          "Max Alloc Request" },
    { &QUILLOCKSTATS::cViolations,       "Number of Violations",       "Number of Violations" },
    { &QUILLOCKSTATS::cViolationFixes,   "Number of Violations Fixes", "Number of Fixed Violations" },
    { &QUILLOCKSTATS::cBadPointers,      "Number of Bad Pointers",     "Number of Bad Pointers" },
    { &QUILLOCKSTATS::cbTotalMemoryUsed, "Memory used by the heap",    "Memory used by the heap" },
    { &QUILLOCKSTATS::cbMaxAvailBlock,   "Max size of avail block",    "Max size of avail block" },
};

/* The summary in the log: the heading with the creation's and this call's
 * call sites, then the rows, "\r\n" between them, as many per event as fit. */
void LogStats(const QUILLOCKSTATS *pStats, const char *pszCreate, const char *pszNow)
{
    zuLog(hzuLogMod, szFileId, __LINE__, "QuillockWriteStats", ZULOG_TYPE_QUILLOCK,
          "%s%s\r\n%s", szLogHeading, pszCreate, pszNow);

    char achRows[cbLogRows];
    TEXT Rows;
    TextInit(&Rows, achRows, sizeof(achRows));
    for (const STATSROW &Row : aStatsRows)
    {
        char achRow[cbRow];
        TEXT One;
        TextInit(&One, achRow, sizeof(achRow));
        TextAppend(&One, "%-*s%p", cchLogLabel, Row.pszLogLabel, (void *)(uintptr_t)(pStats->*Row.pValue));
        if (Rows.cch && Rows.cch + 2 + One.cch >= Rows.cb)
        {
            zuLog(hzuLogMod, szFileId, __LINE__, "QuillockWriteStats", ZULOG_TYPE_QUILLOCK, "%s", achRows);
            TextInit(&Rows, achRows, sizeof(achRows));
        }
        TextAppend(&Rows, "%s%s", Rows.cch ? szLineEnd : "", achRow);
    }
    zuLog(hzuLogMod, szFileId, __LINE__, "QuillockWriteStats", ZULOG_TYPE_QUILLOCK, "%s", achRows);
}

/* The summary to a file: the heading, this call's and the creation's call
 * sites, one row per counter. */
void WriteStatsToFile(int fd, const QUILLOCKSTATS *pStats, const char *pszCreate, const char *pszNow)
{
    const char *const apszLines[] = { pStats->szHeading, pszNow, pszCreate };
    for (const char *psz : apszLines)
    {
        zuOsWrite(fd, psz, zuStrSize(psz));
        zuOsWrite(fd, szLineEnd, sizeof(szLineEnd) - 1);
    }
    for (const STATSROW &Row : aStatsRows)
        WriteString(fd, Row.pszLabel, pStats->*Row.pValue);
}

} /* namespace */

ZUBOOL QuillockGetStats(PQUILLOCK pHeap, PQUILLOCKSTATS pStats, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!QuillockIsValidAnchor(pHeap, FALSE, szStatsName, pszFile, iLine, pszFunction))
        return FALSE;
    if (!ZUASSERT(ZUVALIDPTRRANGE(pStats, sizeof(*pStats))))
    {
        zuSemMutexUnLock(&pHeap->Lock);
        return FALSE;
    }

    pStats->szHeading[0] = '\0';
    zuStrNCat(pStats->szHeading, szStatsHeading, sizeof(pStats->szHeading) - 1);

    LOCTIME Now;
    SetLocTime(pHeap, &Now, pszFile, iLine, pszFunction);
    pStats->StatsTime        = Now.Time;
    pStats->iStatsLine       = Now.iLine;
    pStats->pszStatsFile     = Now.pszFile;
    pStats->pszStatsFunction = Now.pszFunction;

    pStats->fHeapFlags        = pHeap->fHeapFlags;
    pStats->CreateTime        = pHeap->Create.Time;
    pStats->iCreateLine       = pHeap->Create.iLine;
    pStats->pszCreateFile     = pHeap->Create.pszFile;
    pStats->pszCreateFunction = pHeap->Create.pszFunction;

    pStats->cAlloc          = pHeap->cAlloc;
    pStats->cReAlloc        = pHeap->cReAlloc;
    pStats->cFree           = pHeap->cFree;
    pStats->cMSize          = pHeap->cMSize;
    pStats->cHeapMin        = pHeap->cHeapMin;
    pStats->cHeapCheck      = pHeap->cHeapCheck;
    pStats->cbAllocated     = pHeap->cbAllocated;
    pStats->cAllocated      = pHeap->cAllocated;
    pStats->cbPeekAllocated = pHeap->cbPeekAllocated;
    pStats->cPeekAllocated  = pHeap->cPeekAllocated;
    pStats->cbCurAllocated  = pHeap->cbCurAllocated;
    pStats->cCurAllocated   = pHeap->cCurAllocated;
    pStats->cbCurFreed      = pHeap->cbCurFreed;
    pStats->cbMaxRequest    = pHeap->cbMaxRequest;
    pStats->cViolations     = pHeap->cViolations;
    pStats->cViolationFixes = pHeap->cViolationFixes;
    pStats->cBadPointers    = pHeap->cBadPointers;
    pStats->cCalls          = pHeap->cCalls;

    ZUSIZE cb = ZUPAGESIZE;
    for (PBIGBLOCK pRegion = pHeap->pBigBlock; pRegion; pRegion = pRegion->pNext)
        cb += pRegion->cb;
    for (PSTRINGBLOCK pBlock = pHeap->pStringBlocks; pBlock; pBlock = pBlock->pNext)
        cb += QUILLOCK_CB_STRINGBLOCK;
    for (PINPOOLBLOCK pPool = pHeap->pINPool; pPool; pPool = pPool->pNext)
        cb += QUILLOCK_CB_POOLBLOCK;
    pStats->cbTotalMemoryUsed = cb;

    INReadyFlush(pHeap);
    INAvailFlush(pHeap);
    PZUAVLULMNODECORE pLargest = pHeap->pAvailSize;
    while (pLargest && pLargest->pRight)
        pLargest = pLargest->pRight;
    pStats->cbMaxAvailBlock = pLargest ? pLargest->Key : 0;

    zuSemMutexUnLock(&pHeap->Lock);
    return TRUE;
}

void QuillockWriteStats(PQUILLOCK pHeap, int fd, const char *pszFile, int iLine, const char *pszFunction)
{
    if (!QuillockIsValidAnchor(pHeap, FALSE, szStatsName, pszFile, iLine, pszFunction))
        return;

    QUILLOCKSTATS Stats;
    if (QuillockGetStats(pHeap, &Stats, pszFile, iLine, pszFunction))
    {
        LOCTIME Now;
        SetLocTime(pHeap, &Now, pszFile, iLine, pszFunction);
        char szNow[QUILLOCK_CCH_LOCTIME];
        char szCreate[QUILLOCK_CCH_LOCTIME];
        MakeLocTimeStr(&Now, NULL, szNow, sizeof(szNow));
        MakeLocTimeStr(&pHeap->Create, "Create", szCreate, sizeof(szCreate));
        if (fd == -1)
            LogStats(&Stats, szCreate, szNow);
        else
            WriteStatsToFile(fd, &Stats, szCreate, szNow);
    }
    zuSemMutexUnLock(&pHeap->Lock);
}

void QuillockWriteAllocated(PQUILLOCK pHeap, int fd, ZUSIZE cbDump, ZUBOOL fDelta,
                            const char *pszFile, int iLine, const char *pszFunction)
{
    QuillockWriteAllocatedEx(pHeap, fd, cbDump, fDelta, FALSE, pszFile, iLine, pszFunction);
}

void QuillockWriteAllocatedEx(PQUILLOCK pHeap, int fd, ZUSIZE cbDump, ZUBOOL fDelta, ZUBOOL fWithinBlock,
                              const char *pszFile, int iLine, const char *pszFunction)
{
    if (!QuillockIsValidAnchor(pHeap, FALSE, szAllocatedName, pszFile, iLine, pszFunction))
        return;
    QuillockPeriodicCheck(pHeap, pszFile, iLine, pszFunction);

    /* Every list moves the mark, with or without fDelta. */
    const ZUTIME TimeMark = pHeap->TimeLastDump;
    zuTimeGetCurrent(&pHeap->TimeLastDump);

    ReportSend(fd, szListHeading, sizeof(szListHeading) - 1, __LINE__, szAllocatedName);
    INUsedTreeSync(pHeap);
    ZUAVLPVENUMDATA EnumData;
    for (PZUAVLPVNODECORE pCore = zuAvlPVIntBeginEnumTree(&pHeap->pUsed, &EnumData, TRUE);
         pCore; pCore = zuAvlPVIntGetNextNode(&EnumData))
    {
        const INFONODE *pIN = (const INFONODE *)pCore;
        if (fDelta && zuTimeCompare(&pIN->Alloc.Time, &TimeMark) <= 0
            && zuTimeCompare(&pIN->ReAlloc.Time, &TimeMark) <= 0)
            continue;
        WriteBlock(fd, pIN, cbDump, fWithinBlock);
    }
    zuSemMutexUnLock(&pHeap->Lock);
}
