/*
 * zulogtext.cpp - events whose message is longer than a line holds: the
 * message goes on in further lines of the same prefix instead of being cut.
 *
 * The message is formatted into the event's slot as for any event.  When a
 * piece does not fit, the line is written up to the last line end ("\r\n")
 * of its message, that line end is dropped, and the rest of the message
 * moves back behind the prefix, which stays in the slot; formatting goes on
 * from there.  So the lines, joined by "\r\n", give the message.  A line of
 * the message longer than a log line is cut where the log line is full and
 * goes on in the next one.  A piece is not ended in CR or LF, which the
 * output strips, so the message's own line ends are kept (unless a whole
 * line holds nothing else).
 */
#include "zuinternal.h"
#include "zuLog/zulogint.h"
#include "zuString/zustring.h"

ZU_FILE_ID("zulogtext.cpp");

static ZUBOOL zulogIsLineEndChar(char ch)
{
    return ch == '\r' || ch == '\n';
}

/* Writes the full line pLine up to the last line end of its message that
 * leaves a piece ending in neither CR nor LF, or else up to its last such
 * character, and keeps what follows behind the prefix. */
static void zulogLineWritePiece(PZULOGLINE pLine)
{
    char *const  psz = pLine->psz;
    const ZUSIZE iFirst = pLine->cchPrefix + 1;     /* a piece holds a character of the message */
    ZUSIZE cchPiece = 0, cchDropped = 0;
    for (ZUSIZE j = pLine->cch - 1; j-- > iFirst;)  /* "\r\n" at j, from the last one down */
        if (psz[j] == '\r' && psz[j + 1] == '\n' && !zulogIsLineEndChar(psz[j - 1]))
        {
            cchPiece = j;
            cchDropped = 2;
            break;
        }
    if (!cchDropped)
    {
        cchPiece = pLine->cch;
        while (cchPiece > iFirst && zulogIsLineEndChar(psz[cchPiece - 1]))
            cchPiece--;
    }

    /* The output puts the line end behind the piece, over what is kept. */
    const char achKept[2] = { psz[cchPiece], psz[cchPiece + 1] };
    zulogBufferPut(pLine->fFlags, pLine->iBuffer, cchPiece);
    psz[cchPiece] = achKept[0];
    psz[cchPiece + 1] = achKept[1];

    /* The rest moves down, front to back. */
    const char *pchRest = psz + cchPiece + cchDropped;
    const ZUSIZE cchRest = pLine->cch - cchPiece - cchDropped;
    for (ZUSIZE i = 0; i < cchRest; i++)
        psz[pLine->cchPrefix + i] = pchRest[i];
    pLine->cch = pLine->cchPrefix + cchRest;
    pLine->cchWanted = pLine->cch;
    psz[pLine->cch] = '\0';
}

void zulogLineContinue(PZULOGLINE pLine)
{
    /* A prefix that leaves no room for the message is simply cut. */
    pLine->fContinue = pLine->cch < pLine->cchMax;
    pLine->cchPrefix = pLine->cch;
}

void zulogLineAppendContinued(PZULOGLINE pLine, const char *pach, ZUSIZE cch)
{
    /* Full lines are written piece by piece; what fits at last is appended
     * as to any line. */
    for (ZUSIZE cchFit; (cchFit = pLine->cchMax - pLine->cch) < cch; pach += cchFit, cch -= cchFit)
    {
        zuMemCpy(pLine->psz + pLine->cch, pach, cchFit);
        pLine->cch += cchFit;
        zulogLineWritePiece(pLine);
    }
    zulogLineAppendText(pLine, pach, cch);
}

void zuLogLongv(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction, int iType, va_list args)
{
    PZULOGMODDATA pMod = zulogGetMod(hLogMod);
    if (!zulogGetFlags(pMod, pszFile, iType))           /* no stack scan for a filtered event */
        return;
    ZULOGLINE Line;
    if (!zulogLineBegin(&Line, zulogGetSeq(0), pMod, pszFile, iLine, pszFunction, iType))
        return;
    zulogLineContinue(&Line);
    zulogLineAppendMessage(&Line, pMod, iType, args);
    zulogLineEnd(&Line);
}

void zuLogLong(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction, int iType, ...)
{
    va_list args;
    va_start(args, iType);
    zuLogLongv(hLogMod, pszFile, iLine, pszFunction, iType, args);
    va_end(args);
}
