/*
 * zulogfatalmsg.cpp - fatal messages: logged, then shown to the user, whose
 * answer decides what the library does next.
 *
 * A process with a controlling terminal is shown a "box": a prompt on the
 * terminal itself (not on its standard handles) with the buttons of the
 * style; ZULOGMSG_VIO_MESSAGEBOX_DISABLED (any value) turns that off.  Every
 * other process gets the title and the message on the standard error handle
 * and the style as its answer.  Messages are serialised by zumtxLogMsg; the
 * message and the title are built in two fixed buffers under it.
 */
#include "zuinternal.h"
#include "zuLog/zulogint.h"
#include "zuMisc/zumisc.h"
#include "zuString/zustring.h"
#include "zusettings.h"

ZU_FILE_ID("zulogfatalmsg.cpp");

#define ZULOGMSG_CCH_TITLE_PAD  64      /* a box's title is padded to this   */
#define ZULOGMSG_CCH_EXE_MAX    192     /* longest executable name in titles */
#define ZULOGMSG_CCH_EXE_PATH   4095    /* longest executable path read      */

ZUMUTEX                 zumtxLogMsg;
static volatile ZUSIZE  fLogMsgBox = (ZUSIZE)-1;    /* -1: the mutex is not made yet */
static volatile ZUSIZE  fLogMsgMutexMaking;
static int              fCfgVIONoMessageBox = -1;   /* -1: not read yet */
static char             szLogMsg[0x8000];      /* a report with its summary and stacks */
static char             szLogTitle[384];

/* The buttons of a style and the answers they give. */
typedef struct _zuLogMsgButtons
{
    int                 cButtons;
    const char *const  *papszLabels;
    const int          *paiAnswers;
} ZULOGMSGBUTTONS;

static const char *const apszOk[]  = { "OK" };
static const char *const apszYN[]  = { "Yes", "No" };
static const char *const apszARI[] = { "Abort", "Retry", "Ignore" };
static const int aiOk[]  = { ZULOGMSG_OK };
static const int aiYN[]  = { ZULOGMSG_YES, ZULOGMSG_NO };
static const int aiARI[] = { ZULOGMSG_ABORT, ZULOGMSG_RETRY, ZULOGMSG_IGNORE };
static const ZULOGMSGBUTTONS ButtonsOk  = { 1, apszOk, aiOk };
static const ZULOGMSGBUTTONS ButtonsYN  = { 2, apszYN, aiYN };
static const ZULOGMSGBUTTONS ButtonsARI = { 3, apszARI, aiARI };

ZUBOOL zulogMsgMutexReady(void)
{
    while (fLogMsgBox == (ZUSIZE)-1)
    {
        if (zuAtomicSetEqual(&fLogMsgMutexMaking, 1, 0))
        {
            if (zuSemMutexCreate(&zumtxLogMsg, FALSE))
            {
                zuAtomicSet(&fLogMsgMutexMaking, 0);
                return FALSE;
            }
            zuAtomicSet(&fLogMsgBox, FALSE);
        }
        else if (!fLogMsgMutexMaking)
            return FALSE;               /* another thread failed to make it */
        else
            zuOsYield();
    }
    return TRUE;
}

/* The title: the executable's full name (a long one as "..." and its last
 * characters), or its module handle, unknown here, when it cannot be had;
 * the process and thread ids, and the caller's title. */
static void zulogMsgTitle(const char *pszTitle)
{
    static char szExe[ZULOGMSG_CCH_EXE_PATH + 1];     /* under zumtxLogMsg */
    ZUSIZE uPid = zuOsProcessId(), uTid = zuOsThreadId();
    size_t cchExe = zuOsExecutablePath(szExe, sizeof(szExe));
    if (cchExe)
        zuStrNFormat(szLogTitle, sizeof(szLogTitle), "%s%s pib=0x%04x tib=0x%04x: %s",
                     cchExe > ZULOGMSG_CCH_EXE_MAX ? "..." : "",
                     cchExe > ZULOGMSG_CCH_EXE_MAX ? szExe + cchExe - (ZULOGMSG_CCH_EXE_MAX - 3) : szExe,
                     uPid, uTid, zulogPsz(pszTitle));
    else
        zuStrNFormat(szLogTitle, sizeof(szLogTitle), "hmod=0x%04x pib=0x%04x tib=0x%04x: %s",
                     0xFFFFu, uPid, uTid, zulogPsz(pszTitle));
}

/* The box's text: CR LF becomes space CR and a lone LF becomes CR (the box
 * breaks lines at CR), then CR, CR and the explanation. */
static void zulogMsgBoxText(const char *pszExplanation)
{
    char *pch = szLogMsg;
    for (; *pch; pch++)
    {
        if (pch[0] == '\r' && pch[1] == '\n')
        {
            pch[0] = ' ';
            pch[1] = '\r';
            pch++;
        }
        else if (*pch == '\n')
            *pch = '\r';
    }
    if (zulogPsz(pszExplanation) && *pszExplanation)
        zuStrNFormat(pch, (ZUSIZE)(sizeof(szLogMsg) - (pch - szLogMsg)), "\r\r%s", pszExplanation);
}

static int zulogMsgBox(int fdTerm, int rc, const char *pszExplanation)
{
    ZUSIZE cch = zuStrSize(szLogTitle);
    for (; cch < ZULOGMSG_CCH_TITLE_PAD; cch++)
        szLogTitle[cch] = ' ';
    szLogTitle[cch] = '\0';
    zulogMsgBoxText(pszExplanation);

    const ZULOGMSGBUTTONS *pButtons = &ButtonsOk;
    int iDefault = 0;
    if (rc == ZULOGMSG_YES || rc == ZULOGMSG_NO)
    {
        pButtons = &ButtonsYN;
        iDefault = rc - ZULOGMSG_YES;
    }
    else if (rc >= ZULOGMSG_ABORT && rc <= ZULOGMSG_IGNORE)
    {
        pButtons = &ButtonsARI;
        iDefault = rc - ZULOGMSG_ABORT;
    }
    int i = zuOsTermPrompt(fdTerm, szLogTitle, szLogMsg, pButtons->papszLabels, pButtons->cButtons, iDefault);
    return i >= 0 && i < pButtons->cButtons ? pButtons->paiAnswers[i] : rc;
}

/* Text output: CR LF, title, CR LF, message, CR LF, each written alone. */
static void zulogMsgText(void)
{
    zuOsWrite(2, "\r\n", 2);
    zuOsWrite(2, szLogTitle, zuStrSize(szLogTitle));
    zuOsWrite(2, "\r\n", 2);
    zuOsWrite(2, szLogMsg, zuStrSize(szLogMsg));
    zuOsWrite(2, "\r\n", 2);
}

int zuLogFatalMessage(ZUSIZE fFlags, const char *pszTitle, const char *pszExplanation,
                      const char *pszFile, int iLine, const char *pszFunction,
                      const char *pszFormat, ...)
{
    int rc = (int)(fFlags & 0xF);
    if (!zulogMsgMutexReady() || zuSemMutexLock(&zumtxLogMsg))
        return rc;
    if (fLogMsgBox)
    {
        /* Reached again from inside this thread's own message. */
        zuSemMutexUnLock(&zumtxLogMsg);
        return rc;
    }
    fLogMsgBox = TRUE;

    szLogMsg[0] = '\0';
    if (zulogPsz(pszFormat))
    {
        va_list args;
        va_start(args, pszFormat);
        zuStrVNFormat(szLogMsg, sizeof(szLogMsg), pszFormat, args);
        va_end(args);
    }
    if (fCfgVIONoMessageBox == -1)
        fCfgVIONoMessageBox = zuOsEnvPeek(zuSettingName(enmSetMessageBoxDisabled)) != NULL;
    zulogMsgTitle(pszTitle);

    zuLogLong(hzuLogMod, pszFile, iLine, pszFunction, ZULOG_TYPE_LOGMSG, szLogTitle, szLogMsg);

    int fdTerm = fCfgVIONoMessageBox ? -1 : zuOsTermOpen();
    if (fdTerm >= 0)
    {
        rc = zulogMsgBox(fdTerm, rc, pszExplanation);
        zuOsTermClose(fdTerm);
    }
    else
        zulogMsgText();

    fLogMsgBox = FALSE;
    zuSemMutexUnLock(&zumtxLogMsg);
    return rc;
}
