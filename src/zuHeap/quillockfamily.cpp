/*
 * quillockfamily.cpp - a block released through another family of
 * allocation functions than the one that allocated it (free of a new
 * block, delete of a malloc block, delete of a new[] block, ...).
 *
 * The report takes the form of the misuse messages: the operation's name,
 * the pointer, the block's data and history, logged and shown with the
 * offer to break into the debugger; it counts as a bad pointer.  The
 * families' names are report texts (quillockreports.cpp).
 */
#include "zuinternal.h"
#include "quillockreports.h"

ZU_FILE_ID("quillockfamily.cpp");

void INReportMismatch(PQUILLOCK pHeap, const INFONODE *pIN, const char *pszReleasedBy, const char *pszHeapFunc,
                      const char *pszFile, int iLine, const char *pszFunction)
{
    pHeap->cBadPointers++;

    QUILLOCKSUMMARY Sum;
    QuillockSummaryStart(&Sum, pHeap);
    QuillockReportMismatch(pIN, pszReleasedBy, pszHeapFunc, pszFile, iLine, pszFunction, &Sum);
}
