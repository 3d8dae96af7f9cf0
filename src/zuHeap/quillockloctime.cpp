/*
 * quillockloctime.cpp - the text form of a call-site record, as every report
 * of the debug heap prints it:
 *     Alloc Time 2024-03-07-09:05:02.0450000 main.c;120;main
 * The head (description and time stamp) comes first; the file follows
 * whole when it fits, else as its short name cut to leave room for the
 * line; the function comes last, cut to the buffer.  Nothing is ever
 * written past the buffer.
 */
#include "zuinternal.h"
#include "quillockops.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockloctime.cpp");

namespace
{

/* Appends to a caller's buffer of cch bytes, keeping room for the NUL. */
struct TextOut
{
    char   *psz;
    ZUSIZE  cch;                /* at least 1 */
    ZUSIZE  n;                  /* characters so far */

    /* Appends at most cchMax characters of pszText, as far as they fit. */
    void Append(const char *pszText, ZUSIZE cchMax = UINT32_MAX)
    {
        while (n + 1 < cch && cchMax-- && *pszText)
            psz[n++] = *pszText++;
        psz[n] = '\0';
    }
};

/* The short name within pszFile and its length. */
const char *ShortName(const char *pszFile, ZUSIZE *pcch)
{
    static const char szIdHead[] = "$Id: ";
    if (zuStrNCmp(pszFile, szIdHead, sizeof(szIdHead) - 1) == 0)
    {
        const char *pszEnd = zuStrStr(pszFile, ",v ");
        if (pszEnd)
        {
            *pcch = (ZUSIZE)(pszEnd - pszFile) - (ZUSIZE)(sizeof(szIdHead) - 1);
            return pszFile + sizeof(szIdHead) - 1;
        }
    }
    static const char achSeparators[] = { '/', '\\', ':' };
    const char *pszName = NULL;
    for (ZUSIZE i = 0; i < ZU_ARRAY_SIZE(achSeparators) && !pszName; i++)
        pszName = zuStrRChr(pszFile, achSeparators[i]);
    pszName = pszName ? pszName + 1 : pszFile;
    *pcch = zuStrSize(pszName);
    return pszName;
}

} /* namespace */

ZUSIZE ToDec(ZUSIZE uValue, char *pszDecValue, ZUSIZE uMin)
{
    char   achDigits[10];
    ZUSIZE cDigits = 0;
    do
    {
        achDigits[cDigits++] = (char)('0' + uValue % 10);
        uValue /= 10;
        uMin /= 10;
    } while (uValue || uMin);

    for (ZUSIZE i = 0; i < cDigits; i++)
        pszDecValue[i] = achDigits[cDigits - 1 - i];
    pszDecValue[cDigits] = '\0';
    return cDigits;
}

int CopyFilename(char *psz, int cch, const char *pszFile)
{
    if (cch < 1)
        return 0;
    ZUSIZE cchName = 0;
    const char *pszName = ShortName(pszFile, &cchName);
    if (cchName > (ZUSIZE)cch - 1)
        cchName = (ZUSIZE)cch - 1;
    zuMemCpy(psz, pszName, cchName);
    psz[cchName] = '\0';
    return (int)cchName;
}

ZUSIZE MakeLocTimeStr(const LOCTIME *pLocTime, const char *pszDesc, char *pszLocTime, ZUSIZE cchLocTime)
{
    if (!cchLocTime || !ZUASSERT(ZUVALIDPTRRANGE(pszLocTime, cchLocTime)))
        return 0;
    TextOut Out = { pszLocTime, cchLocTime, 0 };
    Out.psz[0] = '\0';
    if (!ZUASSERT(ZUVALIDPTR(pLocTime)))
        return 0;

    /* Description and time stamp. */
    if (ZUVALIDPSZ(pszDesc) && *pszDesc)
    {
        Out.Append(pszDesc);
        Out.Append(" ");
    }
    Out.Append("Time ");
    const ZUTIME &Time = pLocTime->Time;
    const struct { ZUSIZE uValue, uMin; char chAfter; } aFields[] =
    {
        { (ZUSIZE)Time.Year, 1000, '-' }, { (ZUSIZE)Time.Month, 10, '-' }, { (ZUSIZE)Time.Day, 10, '-' },
        { (ZUSIZE)Time.Hour, 10, ':' },   { (ZUSIZE)Time.Min, 10, ':' },   { (ZUSIZE)Time.Sec, 10, '.' },
        { (ZUSIZE)Time.Micro, 1000000, ' ' },
    };
    for (const auto &Field : aFields)
    {
        char achField[12];
        ZUSIZE cch = ToDec(Field.uValue, achField, Field.uMin);
        achField[cch] = Field.chAfter;
        achField[cch + 1] = '\0';
        Out.Append(achField);
    }

    /* The line text, whose room the file leaves. */
    char   achLine[12] = ";";
    ZUSIZE cDigits = ToDec(pLocTime->iLine, achLine + 1, 0);

    /* The file: whole, or its short name cut to leave the line and the NUL. */
    const char *pszFile = pLocTime->pszFile;
    if (!ZUVALIDPSZ(pszFile))
        Out.Append("N/A");
    else if ((uint64_t)Out.n + zuStrSize(pszFile) + cDigits + 3 < cchLocTime)
        Out.Append(pszFile);
    else if ((uint64_t)Out.n + cDigits + 2 < cchLocTime)
        Out.n += (ZUSIZE)CopyFilename(Out.psz + Out.n, (int)(cchLocTime - Out.n - (cDigits + 2)), pszFile);

    Out.Append(achLine);

    /* The function, cut to the buffer. */
    if (ZUVALIDPSZ(pLocTime->pszFunction) && (uint64_t)Out.n + 4 < cchLocTime)
    {
        Out.Append(";");
        Out.Append(pLocTime->pszFunction);
    }
    return Out.n;
}
