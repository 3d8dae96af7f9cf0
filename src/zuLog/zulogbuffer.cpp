/*
 * zulogbuffer.cpp - the line slots shared by all threads and the output of
 * finished lines to the log file or the system log.
 *
 * The 64 KB region holds 128 slots of 512 bytes; the first 126 are handed
 * out, each claimed and released by an atomic operation on its own flag, so
 * that lines are formatted in parallel without a lock.  A claimed flag
 * holds the claiming thread's id, so that a forked child can tell the
 * forking thread's slots from those of threads it does not have.  Writes
 * to the log file are serialised by zumtxLogFile, one write call per line,
 * so lines of concurrent events never interleave.
 *
 * The log file: the name, then the name with "-1" ... "-9" appended, until
 * one is had.  A name is passed over when another process holds its file,
 * when it names neither a regular file nor a character device, or when it
 * cannot be opened.  A regular file that is had is emptied when it holds
 * nothing but header lines (those every process writes at its start), and
 * appended to when it holds a report: nothing another process wrote is ever
 * destroyed.  A device is written as it is.  "%p" in the name stands for the
 * process id, "%%" for "%".
 */
#include "zuinternal.h"
#include "zuLog/zulogcontent.h"
#include "zuLog/zulogint.h"
#include "zuMisc/zumisc.h"
#include "zuString/zustring.h"

ZU_FILE_ID("zulogbuffer.cpp");

static char                 achBuffers[ZULOG_SLOTS * ZULOG_CB_SLOT] __attribute__((aligned(64)));
static volatile ZUSIZE      afBufferInUse[ZULOG_SLOTS_HANDED_OUT];   /* 0 or a thread id */
/* The full length each zuLogFixPrintf1 text wanted, for its report. */
static ZUSIZE               acchWanted[ZULOG_SLOTS_HANDED_OUT];
static const int            aiDist[8] = { 0, 4, 2, 6, 1, 3, 5, 7 };

static ZUBOOL               fCfgLogToFile;      /* FALSE until start-up: the system log */
static char                 szLogFilename[260] = "./Zubase.log";
/* szLogFilename made absolute at start-up, so that a file given back is had
 * again in the same place; and the name tried or had: %p replaced, with
 * its suffix. */
static char                 szLogPattern[sizeof(((ZUOSLOGFILE *)0)->szPath)];
static char                 szLogName[sizeof(szLogPattern) + 16];
static ZUOSLOGFILE          LogFile = { -1, FALSE, FALSE, 0, 0, NULL, "" };
/* While the file holds nothing but header lines, a copy of them. */
static char                 achHeaders[1024];
static ZUSIZE               cchHeaders;
static ZUBOOL               fHeadersOnly = TRUE;
static uint64_t             offLogOwn;          /* where this process's lines begin */
static ZUBOOL               fLogGivenBack;      /* zuLogGiveBackFile closed it */
static volatile ZUSIZE      fLogWriteFailed;    /* the first failed write was told */
static volatile ZUSIZE      fLogNoFileTold;     /* that there is no log file was told */
ZUMUTEX                     zumtxLogFile;

static_assert(sizeof(achBuffers) == 0x10000, "the slot region is 64 KB");

/* ---- Slots ------------------------------------------------------------------------ */

int zulogGetBuffer(void)
{
    const ZUSIZE uTid = zuOsThreadId();
    for (;;)
    {
        for (int j = 0; j < (int)ZU_ARRAY_SIZE(aiDist); j++)
            for (int i = aiDist[j]; i < ZULOG_SLOTS_HANDED_OUT; i += 8)
                if (zuAtomicSetEqual(&afBufferInUse[i], uTid, 0))
                    return i;
        zuOsYield();                    /* all taken: wait for one to free */
    }
}

void zulogFreeBuffer(int iBuffer)
{
    ZUBOOL fInRange = iBuffer >= 0 && iBuffer < ZULOG_SLOTS_HANDED_OUT;
    ZULOG_CHECK_TEXT(fInRange && __atomic_load_n(&afBufferInUse[iBuffer], __ATOMIC_RELAXED),
                     "iBuffer < ZUCENTRIES(afBufferInUse) && afBufferInUse[iBuffer]");
    if (fInRange)
        zuAtomicSet(&afBufferInUse[iBuffer], 0);
}

void zulogSlotsForkChild(ZUSIZE uForkTid)
{
    const ZUSIZE uTid = zuOsThreadId();
    for (int i = 0; i < ZULOG_SLOTS_HANDED_OUT; i++)
        if (afBufferInUse[i])
            zuAtomicSet(&afBufferInUse[i], afBufferInUse[i] == uForkTid ? uTid : 0);
}

char *zulogSlot(int iBuffer)
{
    return &achBuffers[(size_t)iBuffer * ZULOG_CB_SLOT];
}

void zulogSetWanted(int iBuffer, ZUSIZE cchWanted)
{
    acchWanted[iBuffer] = cchWanted;
}

ZUSIZE zulogGetWanted(int iBuffer)
{
    return acchWanted[iBuffer];
}

/* ---- Output ------------------------------------------------------------------------ */

/* Copies the name pszName into szLogName with "%p" replaced by the process
 * id and "%%" by "%"; FALSE when the result does not fit with a suffix. */
static ZUBOOL zulogExpandName(const char *pszName)
{
    char *pch = szLogName, *pchEnd = szLogName + sizeof(szLogName) - 3;
    for (; *pszName && pch < pchEnd; pszName++)
    {
        if (pszName[0] == '%' && pszName[1] == 'p')
        {
            pch += zuStrNFormat(pch, (ZUSIZE)(pchEnd - pch), "%u", zuOsProcessId());
            pszName++;
            continue;
        }
        if (pszName[0] == '%' && pszName[1] == '%')
            pszName++;
        *pch++ = *pszName;
    }
    *pch = '\0';
    return !*pszName && pch < pchEnd;
}

/* The opened log file LogFile may be used: a regular file is emptied
 * unless it holds a report; the header lines kept are written again. */
static ZUBOOL zulogTakeFile(void)
{
    offLogOwn = 0;
    if (!LogFile.fDevice)
    {
        int iContent = zulogContentOf([](size_t off, void *pv, size_t cb)
                                      { return zuOsLogFileRead(&LogFile, off, pv, cb); });
        if (iContent == ZULOG_CONTENT_REPORT)
            offLogOwn = zuOsLogFileSize(&LogFile);
        else if (!zuOsLogFileCut(&LogFile, 0))
        {
            zuOsLogFileClose(&LogFile);
            return FALSE;
        }
    }
    if (cchHeaders)
        zuOsLogFileWrite(&LogFile, achHeaders, cchHeaders);
    return TRUE;
}

/* Opens the log file under the first name that can be had; the first name
 * refused for its kind is copied to pszRefused (when given) and *ppszWhy
 * says why.  TRUE when a file was had. */
static ZUBOOL zulogOpenFile(char *pszRefused, const char **ppszWhy)
{
    if (!zulogExpandName(szLogPattern))
        return FALSE;
    char *pchSuffix = zuStrEnd(szLogName);
    for (int i = 0; i <= 9; i++)
    {
        if (i)
        {
            pchSuffix[0] = '-';
            pchSuffix[1] = (char)('0' + i);
            pchSuffix[2] = '\0';
        }
        int rc = zuOsLogFileOpen(szLogName, &LogFile);
        if ((rc == ZUOSLOG_OPENED || rc == ZUOSLOG_DEVICE) && zulogTakeFile())
            return TRUE;
        if (rc == ZUOSLOG_REFUSED && pszRefused && !*ppszWhy)
        {
            zuStrCpy(pszRefused, szLogName);
            *ppszWhy = LogFile.pszWhy;
        }
    }
    return FALSE;
}

/* Tells on the standard error handle (and in the log, if there is one) why
 * the name pszRefused was refused. */
static void zulogTellRefused(const char *pszRefused, const char *pszWhy)
{
    char szText[sizeof(szLogName) * 2 + 200];
    ZUSIZE cch = zuStrNFormat(szText, sizeof(szText), "Zubase: the log file %s is %s, not a regular file or "
                              "a character device; %s%s.\r\n", pszRefused, pszWhy,
                              LogFile.fd >= 0 ? "the log is " : "there is no log file: reports go to the "
                              "standard error handle only", LogFile.fd >= 0 ? szLogName : "");
    zuOsWrite(2, szText, cch);
    if (LogFile.fd >= 0)
        zulog(NULL, NULL, szFileId, __LINE__, "zulogOutputInit", ZULOG_TYPE_PRINTF, "%s", szText);
    else
        fLogNoFileTold = TRUE;
}

/* Tells once, when a line that is not a header has no log file to go to,
 * that no name could be had. */
static void zulogTellNoFile(void)
{
    if (fLogNoFileTold || zuAtomicSetEqual(&fLogNoFileTold, TRUE, FALSE) == FALSE)
        return;
    char szText[sizeof(szLogPattern) + 300];
    ZUSIZE cch = zuStrNFormat(szText, sizeof(szText), "Zubase: no log file: %s and the names with -1 to -9 "
                              "appended are in use by other processes or cannot be made; "
                              "reports go to the standard error handle only.\r\n", szLogPattern);
    zuOsWrite(2, szText, cch);
}

int zulogOutputInit(ZUBOOL fToFile, const char *pszName)
{
    fCfgLogToFile = fToFile;
    if (pszName && zuStrSize(pszName) <= sizeof(szLogFilename) - 3)
        zuStrCpy(szLogFilename, pszName);
    if (!fToFile)
        return 0;
    if (!zuOsLogFileAbsolute(szLogFilename, szLogPattern, sizeof(szLogPattern)))
        zuStrCpy(szLogPattern, szLogFilename);
    zuSemMutexCreate(&zumtxLogFile, FALSE);

    char szRefused[sizeof(szLogName)];
    const char *pszWhy = NULL;
    zulogOpenFile(szRefused, &pszWhy);
    if (pszWhy)
        zulogTellRefused(szRefused, pszWhy);
    return LogFile.fd >= 0 ? 0 : -1;
}

void zuLogGiveBackFile(void)
{
    if (!fCfgLogToFile || zuSemMutexLock(&zumtxLogFile))
        return;
    if (fHeadersOnly && !LogFile.fStdErr)
    {
        /* A file that held another's report is left as it was. */
        if (LogFile.fd >= 0 && offLogOwn)
            zuOsLogFileCut(&LogFile, offLogOwn);
        zuOsLogFileClose(&LogFile);
        fLogGivenBack = TRUE;
    }
    zuSemMutexUnLock(&zumtxLogFile);
}

void zulogTakeFileBack(void)
{
    if (!fLogGivenBack)
        return;
    fLogGivenBack = FALSE;
    zulogOpenFile(NULL, NULL);
}

/* Tells once that the log could not be written (a full disk, a size limit,
 * /dev/full). */
static void zulogTellWriteFailed(void)
{
    if (fLogWriteFailed || zuAtomicSetEqual(&fLogWriteFailed, TRUE, FALSE) == FALSE)
        return;
    char szText[sizeof(szLogName) + 200];
    ZUSIZE cch = zuStrNFormat(szText, sizeof(szText),
                              "Zubase: the log file %s could not be written (%s); its lines are lost, reports go "
                              "to the standard error handle only.\r\n", szLogName, LogFile.pszWhy);
    zuOsWrite(2, szText, cch);
}

void zulogBufferPut(ZUFLAGS fFlags, int iBuffer, ZUSIZE cchBuffer)
{
    if (!(fFlags & 0x01))
        return;

    char *pch = zulogSlot(iBuffer);
    for (int i = 0; i < 2 && cchBuffer && (pch[cchBuffer - 1] == '\r' || pch[cchBuffer - 1] == '\n'); i++)
        cchBuffer--;

    if (!fCfgLogToFile)
    {
        zuOsSysLogSend(pch, cchBuffer);
        return;
    }
    if (zuSemMutexLock(&zumtxLogFile))
        return;
    pch[cchBuffer] = '\r';
    pch[cchBuffer + 1] = '\n';
    ZUBOOL fKept = FALSE;
    if (fHeadersOnly)
    {
        fKept = zulogIsHeaderLine(pch, cchBuffer) && cchHeaders + cchBuffer + 2 <= sizeof(achHeaders);
        if (fKept)
        {
            zuMemCpy(achHeaders + cchHeaders, pch, cchBuffer + 2);
            cchHeaders += cchBuffer + 2;
        }
        fHeadersOnly = fKept;
    }
    if (!fKept)
        zulogTakeFileBack();
    ZUBOOL fWritten = TRUE;
    if (LogFile.fd >= 0 && !fLogGivenBack)
        fWritten = zuOsLogFileWrite(&LogFile, pch, cchBuffer + 2);
    zuSemMutexUnLock(&zumtxLogFile);
    if (!fWritten)
        zulogTellWriteFailed();
    else if (!fKept && LogFile.fd < 0 && *szLogFilename)
        zulogTellNoFile();
}
