/*
 * zulogcontent.h - what a log file holds, as the library decides whether a
 * log file may be replaced and the launcher which logs to name: the lines
 * every process writes (its LogInit event and the InitMod and TermMod
 * events of log modules) are its headers; the heap's notes of how it places
 * blocks (logged with the function text ZULOG_NOTE_FUNCTION) are no report
 * either; any other line is a report.
 *
 * Needs nothing but <stddef.h>, so that the launcher includes it too.
 */
#ifndef ZULOGCONTENT_H
#define ZULOGCONTENT_H

#include <stddef.h>

/* The function text of the log lines that are notes, not reports. */
#define ZULOG_NOTE_FUNCTION     "QuillockPlacementNote"

/* What a log file holds (zulogContentOf). */
enum
{
    ZULOG_CONTENT_EMPTY,            /* nothing                                      */
    ZULOG_CONTENT_HEADERS,          /* header lines only                            */
    ZULOG_CONTENT_CUT,              /* header lines, then a line cut short: a write failed */
    ZULOG_CONTENT_REPORT            /* a line that is not a header, or more than is read */
};

/* The most of a log file that is read; beyond it, a file counts as holding
 * a report. */
#define ZULOG_CB_CONTENT_READ   0x10000u

/* Whether the cch characters at pach hold one of the cMarks texts. */
inline bool zulogLineHasMark(const char *pach, size_t cch, const char *const *papszMarks, size_t cMarks)
{
    for (size_t iMark = 0; iMark < cMarks; iMark++)
    {
        const char *pszMark = papszMarks[iMark];
        size_t cchMark = 0;
        while (pszMark[cchMark])
            cchMark++;
        for (size_t i = 0; i + cchMark <= cch; i++)
        {
            size_t j = 0;
            while (j < cchMark && pach[i + j] == pszMark[j])
                j++;
            if (j == cchMark)
                return true;
        }
    }
    return false;
}

/* Whether the cch characters at pach (one line, without its LF) are a
 * header line: "module;seq;file(line);function();N-Type: " with the type
 * 0-LogInit, 1-InitMod or 2-TermMod. */
inline bool zulogIsHeaderLine(const char *pach, size_t cch)
{
    static const char *const apszMarks[] = { "();0-LogInit: ", "();1-InitMod: ", "();2-TermMod: " };
    return zulogLineHasMark(pach, cch, apszMarks, sizeof(apszMarks) / sizeof(apszMarks[0]));
}

/* Whether the line is a note of the heap (function text ZULOG_NOTE_FUNCTION). */
inline bool zulogIsNoteLine(const char *pach, size_t cch)
{
    static const char *const apszMarks[] = { ";" ZULOG_NOTE_FUNCTION "();" };
    return zulogLineHasMark(pach, cch, apszMarks, 1);
}

/* What the file holds; Read(off, pv, cb) reads up to cb bytes at offset
 * off and returns the bytes read, 0 at the end, (size_t)-1 when the file
 * cannot be read (which counts as a report: it cannot be told).  Reads only
 * up to the first line that is neither a header nor a note, at most
 * ZULOG_CB_CONTENT_READ bytes; a file of headers and notes holds headers. */
template <typename READ>
int zulogContentOf(READ Read)
{
    char   ach[1024];
    size_t cchHeld = 0;                 /* a line begun in ach[0 .. cchHeld) */
    size_t off = 0;
    bool   fAny = false;
    while (off < ZULOG_CB_CONTENT_READ)
    {
        size_t cbRead = Read(off, ach + cchHeld, sizeof(ach) - cchHeld);
        if (cbRead == (size_t)-1)
            return ZULOG_CONTENT_REPORT;
        if (!cbRead)
            break;
        fAny = true;
        off += cbRead;
        cchHeld += cbRead;
        size_t iLine = 0;
        for (size_t i = 0; i < cchHeld; i++)
            if (ach[i] == '\n')
            {
                if (!zulogIsHeaderLine(ach + iLine, i - iLine) && !zulogIsNoteLine(ach + iLine, i - iLine))
                    return ZULOG_CONTENT_REPORT;
                iLine = i + 1;
            }
        if (iLine == 0 && cchHeld == sizeof(ach))
            return ZULOG_CONTENT_REPORT;    /* no header is that long */
        for (size_t i = iLine; i < cchHeld; i++)
            ach[i - iLine] = ach[i];
        cchHeld -= iLine;
    }
    if (off >= ZULOG_CB_CONTENT_READ)
        return ZULOG_CONTENT_REPORT;
    return !fAny ? ZULOG_CONTENT_EMPTY : cchHeld ? ZULOG_CONTENT_CUT : ZULOG_CONTENT_HEADERS;
}

#endif /* ZULOGCONTENT_H */
