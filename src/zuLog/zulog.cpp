/*
 * zulog.cpp - the path of one event: start-up of the log facility, module and
 * call-sequence lookup, the flag cascade, the line prefix and the message.
 */
#include "zuinternal.h"
#include "zuLog/zulogint.h"
#include "zuMisc/zumisc.h"
#include "zuString/zustring.h"
#include "zusettings.h"

ZU_FILE_ID("zulog.cpp");

/* The built-in event types: name and message format (NULL: the first
 * variable argument is the format). */
typedef struct zuLogDefaultTypeInfo
{
    const char *pszType;
    const char *pszFormat;
} ZULOGDEFAULTTYPEINFO;

static const ZULOGDEFAULTTYPEINFO aDefaultTypes[ZULOG_TYPE_LAST + 1] =
{
    { "LogInit",     ""         },
    { "InitMod",     ""         },
    { "TermMod",     ""         },
    { "Start",       ""         },
    { "Entry",       ""         },
    { "Exit",        ""         },
    { "Stop",        ""         },
    { "Printf",      NULL       },
    { "Assert",      "%s"       },
    { "zuLogAssert", NULL       },
    { "zuLogMsg",    "%s\r\n%s" },
    { "Quillock",    NULL       },
};

ZUFLAGS             fzuLogCurrent = 1;
ZUSHRSEM            zushrzuLog;
PZUAVLULNODECORE    pavlModTree;
volatile ZUSIZE     ulzulogModGeneration;
volatile ZUSIZE     ulLastModHandle;
volatile ZUSIZE     ulGlobalLastSeq;
PZUAVLSTRNODECORE   pavlzulogTypedefs;
ZUBOOL              fzulogInited;

/* ---- Start-up ---------------------------------------------------------------- */

int zuLogInit(void)
{
    zuAssertSetSink(zulogAssertSink);   /* reports of failed checks from now on */
    if (fzulogInited)
        return 0;

    zuSemSharedCreate(&zushrzuLog, FALSE);
    zuAtomicInc(&ulzulogModGeneration);
    pavlModTree = NULL;
    ulLastModHandle = 0;
    zulogTypedefsInit();

    /* The process environment is read directly: the environment readers
     * start after the log facility. */
    ZUBOOL fToFile = !zuOsEnvPeek(zuSettingName(enmSetLogToSystem));
    int rc = zulogOutputInit(fToFile, zuOsEnvPeek(zuSettingName(enmSetLogFilename)));

    fzulogInited = TRUE;
    zulog(NULL, NULL, szFileId, __LINE__, "zuLogInit", ZULOG_TYPE_LOGINIT);
    return rc;
}

/* ---- Internal check -------------------------------------------------------------- */

void zulogInternalError(const char *pszExpr, const char *pszFile, int iLine, const char *pszFunction)
{
    zulog(NULL, NULL, pszFile, iLine, pszFunction, ZULOG_TYPE_LOGASSERT, "%s", pszExpr);
    zuOsBreakpoint();
}

/* ---- Lookups --------------------------------------------------------------------- */

/* The module each thread found last, and the generation of the module
 * tree it was found in: handles are never used twice and every removal
 * makes a new generation, so while the generation holds the module is the
 * one registered under its handle.  (A signal handler's lookup between the
 * two stores leaves a module found no earlier than the generation stored.) */
static __thread PZULOGMODDATA tlspzulogMod __attribute__((tls_model("initial-exec")));
static __thread ZUSIZE        tlsulzulogModGeneration __attribute__((tls_model("initial-exec")));

PZULOGMODDATA zulogGetMod(HZULOGMOD hLogMod)
{
    if (!fzulogInited)
        return NULL;
    ZUSIZE        ulGeneration = __atomic_load_n(&ulzulogModGeneration, __ATOMIC_ACQUIRE);
    PZULOGMODDATA pMod = tlspzulogMod;
    if (hLogMod && pMod && tlsulzulogModGeneration == ulGeneration && pMod->avlnodecore.Key == hLogMod)
        return pMod;
    if (zuSemSharedLockRead(&zushrzuLog))
        return NULL;
    PZUAVLULNODECORE pch = hLogMod ? zuAvlULIntGet(&pavlModTree, hLogMod) : NULL;
    zuSemSharedUnLock(&zushrzuLog);
    ZULOG_CHECK(pch || !hLogMod);
    if (!pch)
        return NULL;
    pMod = (PZULOGMODDATA)((char *)pch - offsetof(ZULOGMODDATA, avlnodecore));
    tlspzulogMod = pMod;
    tlsulzulogModGeneration = ulGeneration;
    return pMod;
}

/* The scan reads the stack above its own parameter; it must stay a call of
 * its own so that the parameter marks where the caller's frames begin. */
__attribute__((noinline))
PZULOGSEQHANDLEDATA zulogGetSeq(int iDummy)
{
    uintptr_t uLow, uHigh;
    if (!zuOsStackBounds(&uLow, &uHigh))
        return NULL;
    uintptr_t u = ((uintptr_t)&iDummy + 7) & ~(uintptr_t)7;
    if (u < uLow || u >= uHigh)
        return NULL;                    /* running on another stack */
    for (; u + sizeof(ZULOGSEQHANDLEDATA) <= uHigh; u += 8)
    {
        const volatile uint32_t *pu = (const volatile uint32_t *)u;
        if (pu[0] == ZULOG_SEQ_MAGIC && (pu[1] & ZULOG_SEQ_LIVE) == ZULOG_SEQ_LIVE)
            return (PZULOGSEQHANDLEDATA)u;
    }
    return NULL;
}

ZUFLAGS zulogGetFlags(PZULOGMODDATA pMod, const char *pszFile, int iType)
{
    ZUFLAGS f = fzuLogCurrent;
    if (!f || !pMod)
        return f;

    if (pMod->fCurrent != ZULOG_FLAGS_AS_ABOVE)
        f = pMod->fCurrent;
    if (!f)
        return 0;

    if (iType >= 0 && iType <= ZULOG_TYPE_LAST)
    {
        if (iType < pMod->cDefTypes && pMod->paDefTypes[iType].fCurrent != ZULOG_FLAGS_AS_ABOVE)
            f = pMod->paDefTypes[iType].fCurrent;
    }
    else if (iType >= ZULOG_TYPE_USER && iType - ZULOG_TYPE_USER < pMod->cUserTypes)
    {
        if (pMod->paUserTypes[iType - ZULOG_TYPE_USER].fCurrent != ZULOG_FLAGS_AS_ABOVE)
            f = pMod->paUserTypes[iType - ZULOG_TYPE_USER].fCurrent;
    }
    if (!f)
        return 0;

    if (pMod->cFiles && ZUVALIDPSZ(pszFile))
    {
        PZULOGFILEINFO pFile = (PZULOGFILEINFO)zuAvlStrIntGet(&pMod->pavlFiles, (ZUAVLSTRKEY)pszFile);
        if (pFile && pFile->fCurrent != ZULOG_FLAGS_AS_ABOVE)
            f = pFile->fCurrent;
    }
    return f;
}

/* ---- Building a line --------------------------------------------------------------- */

/* Output callback: keeps what fits, counts everything. */
static ZUSIZE zulogLineOutput(void *pvArg, const char *pach, ZUSIZE cch)
{
    PZULOGLINE pLine = (PZULOGLINE)pvArg;
    if (!pach)
        return 0;
    zulogLineAppendText(pLine, pach, cch);
    return cch;
}

void zulogLineInit(PZULOGLINE pLine, char *pszBuffer, ZUSIZE cchMax)
{
    pLine->psz = pszBuffer;
    pLine->cch = 0;
    pLine->cchMax = cchMax;
    pLine->cchWanted = 0;
    pLine->fFlags = 0;
    pLine->iBuffer = -1;
    pLine->fContinue = FALSE;
    pLine->cchPrefix = 0;
    pszBuffer[0] = '\0';
}

void zulogLineAppendText(PZULOGLINE pLine, const char *pach, ZUSIZE cch)
{
    ZUSIZE cchFit = pLine->cchMax - pLine->cch;
    if (pLine->fContinue && cchFit < cch)
    {
        zulogLineAppendContinued(pLine, pach, cch);
        return;
    }
    if (cchFit > cch)
        cchFit = cch;
    zuMemCpy(pLine->psz + pLine->cch, pach, cchFit);
    pLine->cch += cchFit;
    pLine->cchWanted += cch;
    pLine->psz[pLine->cch] = '\0';
}

void zulogLineAppendV(PZULOGLINE pLine, const char *pszFormat, va_list args)
{
    pszFormat = zulogPsz(pszFormat);
    if (!pszFormat)
        pszFormat = "<NULL>";
    zuStrDoFormat(zulogLineOutput, pLine, pszFormat, args);
}

void zulogLineAppend(PZULOGLINE pLine, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    zulogLineAppendV(pLine, pszFormat, args);
    va_end(args);
}

/* The bare file name: the name of a "$Id: name,v ..." string, or the text
 * after the last backslash, slash or colon. */
static const char *zulogFileName(const char *pszFile, ZUSIZE *pcch)
{
    if (!zulogPsz(pszFile))
        pszFile = "";
    ZUSIZE cchFile = zuStrSize(pszFile);
    const char *pszName = pszFile;
    const char *pszEnd = pszFile + cchFile;
    if (!zuStrNCmp(pszFile, "$Id", 3))
    {
        pszName = pszFile + (cchFile < 5 ? cchFile : 5);
        const char *pszComma = zuStrStr(pszName, ",v");
        if (pszComma)
            pszEnd = pszComma;
    }
    else
    {
        for (const char *pch = pszFile; *pch; pch++)
            if (*pch == '\\' || *pch == '/' || *pch == ':')
                pszName = pch + 1;
    }
    *pcch = (ZUSIZE)(pszEnd - pszName);
    return pszName;
}

static ZUBOOL zulogIsIdentChar(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

/* The function's name: the text itself, or the identifier before the first
 * "(" of a prototype that no space precedes.  A text whose every "(" follows
 * a space ("operator delete (aligned)", a caller's "worker (retry)") names
 * no prototype: it is the text as it stands. */
static const char *zulogFunctionName(const char *pszFunction, ZUSIZE *pcch)
{
    if (!zulogPsz(pszFunction))
        pszFunction = "";
    const char *psz = zuStrChr(pszFunction, '(');
    for (; psz; psz = zuStrChr(psz + 1, '('))
        if (psz == pszFunction || psz[-1] != ' ')
            break;
    if (!psz)
    {
        *pcch = zuStrSize(pszFunction);
        return pszFunction;
    }
    const char *pszName = psz;
    while (pszName > pszFunction && zulogIsIdentChar(pszName[-1]))
        pszName--;
    *pcch = (ZUSIZE)(psz - pszName);
    return pszName;
}

static const char *zulogTypeName(PZULOGMODDATA pMod, int iType)
{
    if (iType >= 0 && iType <= ZULOG_TYPE_LAST)
        return aDefaultTypes[iType].pszType;
    if (pMod && iType >= ZULOG_TYPE_USER && iType - ZULOG_TYPE_USER < pMod->cUserTypes)
        return pMod->paUserTypes[iType - ZULOG_TYPE_USER].pszType;
    return "????????";
}

void zulogFormatCommon(PZULOGLINE pLine, PZULOGSEQHANDLEDATA phSeq, PZULOGMODDATA pMod,
                       const char *pszFile, int iLine, const char *pszFunction, int iType)
{
    ZUSIZE cchFile;
    const char *pszName = zulogFileName(pszFile, &cchFile);
    zulogLineAppend(pLine, "%s;%d;%.*s(%d);",
                    pMod ? pMod->pszModuleName : "<global>",
                    phSeq ? (int)(phSeq->ulSeq & ZULOG_SEQ_NUMBER) : 0,
                    (int)cchFile, pszName, iLine);

    ZUSIZE cchFunction;
    const char *psz = zulogFunctionName(pszFunction, &cchFunction);
    zulogLineAppendText(pLine, psz, cchFunction);
    zulogLineAppend(pLine, "();%d-%s: ", iType, zulogTypeName(pMod, iType));
}

ZUFLAGS zulogLineBegin(PZULOGLINE pLine, PZULOGSEQHANDLEDATA phSeq, PZULOGMODDATA pMod,
                       const char *pszFile, int iLine, const char *pszFunction, int iType)
{
    ZUFLAGS f = zulogGetFlags(pMod, pszFile, iType);
    if (!f)
        return 0;                       /* filtered: nothing is formatted */
    int iBuffer = zulogGetBuffer();
    zulogLineInit(pLine, zulogSlot(iBuffer), ZULOG_CCH_LINE_MAX);
    pLine->fFlags = f;
    pLine->iBuffer = iBuffer;
    zulogFormatCommon(pLine, phSeq, pMod, pszFile, iLine, pszFunction, iType);
    return f;
}

void zulogLineEnd(PZULOGLINE pLine)
{
    int iBuffer = pLine->iBuffer;
    zulogBufferPut(pLine->fFlags, iBuffer, pLine->cch);
    zulogFreeBuffer(iBuffer);
    if (pLine->cchWanted >= ZULOG_CCH_REPORT_LINE)
        zulog(NULL, NULL, szFileId, __LINE__, szZubaseFunctionName, ZULOG_TYPE_LOGASSERT,
              "overflowed buffer %d with %d bytes", iBuffer, (int)(pLine->cchWanted - ZULOG_CB_SLOT));
}

/* ---- One event ------------------------------------------------------------------------ */

void zulogLineAppendMessage(PZULOGLINE pLine, PZULOGMODDATA pMod, int iType, va_list args)
{
    const char *pszFormat = NULL;
    ZUBOOL fKnown = TRUE;
    if (iType >= 0 && iType <= ZULOG_TYPE_LAST)
        pszFormat = aDefaultTypes[iType].pszFormat;
    else if (pMod && iType >= ZULOG_TYPE_USER && iType - ZULOG_TYPE_USER < pMod->cUserTypes)
        pszFormat = pMod->paUserTypes[iType - ZULOG_TYPE_USER].pszFormat;
    else
        fKnown = FALSE;

    if (fKnown)
    {
        if (!pszFormat)
            pszFormat = va_arg(args, const char *);    /* NOLINT(clang-analyzer-valist.Uninitialized): started by the caller */
        zulogLineAppendV(pLine, pszFormat, args);
    }
    else if (iType < ZULOG_TYPE_USER)
        zulogLineAppend(pLine, "Unknown log event type %d", iType);
    else if (pMod)
        zulogLineAppend(pLine, "Unknown user log event type %d", iType);
    else
        zulogLineAppend(pLine, "No valid module pointer. (User log event type %d)", iType);
}

void zulogv(PZULOGSEQHANDLEDATA phSeq, PZULOGMODDATA pMod, const char *pszFile, int iLine,
            const char *pszFunction, int iType, va_list args)
{
    ZULOGLINE Line;
    if (!zulogLineBegin(&Line, phSeq, pMod, pszFile, iLine, pszFunction, iType))
        return;
    zulogLineAppendMessage(&Line, pMod, iType, args);
    zulogLineEnd(&Line);
}

void zulog(PZULOGSEQHANDLEDATA phSeq, PZULOGMODDATA pMod, const char *pszFile, int iLine,
           const char *pszFunction, int iType, ...)
{
    va_list args;
    va_start(args, iType);
    zulogv(phSeq, pMod, pszFile, iLine, pszFunction, iType, args);
    va_end(args);
}

void zuLogv(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction, int iType, va_list args)
{
    PZULOGMODDATA pMod = zulogGetMod(hLogMod);
    if (zulogGetFlags(pMod, pszFile, iType))        /* no stack scan for a filtered event */
        zulogv(zulogGetSeq(0), pMod, pszFile, iLine, pszFunction, iType, args);
}

void zuLog(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction, int iType, ...)
{
    va_list args;
    va_start(args, iType);
    zuLogv(hLogMod, pszFile, iLine, pszFunction, iType, args);
    va_end(args);
}

/* ---- Two-step printf --------------------------------------------------------------------- */

int zuLogFixPrintf1(const char *pszFormat, ...)
{
    int iBuffer = zulogGetBuffer();
    ZULOGLINE Text;
    zulogLineInit(&Text, zulogSlot(iBuffer), ZULOG_CCH_TEXT_MAX);
    va_list args;
    va_start(args, pszFormat);
    zulogLineAppendV(&Text, pszFormat, args);
    va_end(args);
    zulogSetWanted(iBuffer, Text.cchWanted);
    return iBuffer;
}

void zuLogFixPrintf2(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction, int iType, int iBuffer)
{
    if (iBuffer < 0 || iBuffer >= ZULOG_SLOTS_HANDED_OUT)
    {
        zulogFreeBuffer(iBuffer);       /* reports the bad index */
        return;
    }
    PZULOGMODDATA pMod = zulogGetMod(hLogMod);
    PZULOGSEQHANDLEDATA phSeq = zulogGetSeq(0);
    ZUFLAGS f = zulogGetFlags(pMod, pszFile, iType);
    ZUSIZE cchTextWanted = zulogGetWanted(iBuffer);

    /* The line is built beside the text and then takes the text's slot, so
     * that the holder of a slot never has to wait for a second one. */
    char *pszText = zulogSlot(iBuffer);
    char achLine[ZULOG_CB_SLOT];
    ZULOGLINE Line;
    zulogLineInit(&Line, achLine, ZULOG_CCH_LINE_MAX);
    Line.fFlags = f;
    Line.iBuffer = iBuffer;
    if (f)
    {
        zulogFormatCommon(&Line, phSeq, pMod, pszFile, iLine, pszFunction, iType);
        zulogLineAppendText(&Line, pszText, _strnlen(pszText, ZULOG_CCH_TEXT_MAX));
        zuMemCpy(pszText, achLine, Line.cch + 1);
    }
    zulogLineEnd(&Line);
    if (cchTextWanted >= ZULOG_CCH_REPORT_TEXT)
        zulog(NULL, NULL, szFileId, __LINE__, szZubaseFunctionName, ZULOG_TYPE_LOGASSERT,
              "overflowed buffer %d with %d bytes", iBuffer, (int)(cchTextWanted - ZULOG_CB_SLOT));
}
