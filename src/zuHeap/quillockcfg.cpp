/*
 * quillockcfg.cpp - the debug heap's process-wide settings and their one
 * reading from the environment.
 */
#include "zuinternal.h"
#include "quillockcfg.h"
#include "quillocksvc.h"
#include "zuEnv/zuenv.h"
#include "zuLog/zulog.h"
#include "zuMisc/zumisc.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockcfg.cpp");

ZUBOOL fReadEnvVars;
ZUBOOL fCfgEFenceBefore;
ZUSIZE cbCfgEFence;
ZUBOOL fCfgTFEnabled;
ZUBOOL fCfgPadUser;
ZUBOOL fCfgAutofix;
ZUBOOL fCfgBreakOnViolatedTF;
ZUBOOL fCfgBreakOnBadPointers;
ZUSIZE cCfgHeapCheckInterval;
ZUSIZE cbCfgMaxFreed;
ZUBOOL fCfgCheckOnFree;
ZUSIZE cbCfgAlignment;
ZUBOOL fCfgNoFaultHandler;
ZUBOOL fCfgDumpAtExit;
ZUSIZE uCfgLeakExitStatus;
ZUBOOL fCfgNoMismatchCheck;
ZUSIZE cCfgStackDepth;
ZUSIZE cbCfgStackDepotMax;
ZUSIZE uCfgMode;
ZUSIZE cCfgGuardSample;
ZUSIZE uCfgGuardSeed;
ZUBOOL fCfgGuardFirst;
ZUBOOL fCfgFallback;
ZUSIZE cbCfgMaxMappings;
ZUSIZE cbCfgMaxGuarded;
char   achPaddingPage[QUILLOCK_CB_PADDING];

/* The once-guard of InitGlobals: unread, being read by one thread, read. */
enum { enmGlobalsUnread = 0, enmGlobalsReading = 1, enmGlobalsRead = 2 };
static volatile ZUSIZE uGlobalsState;

constexpr ZUSIZE uNoChoice = ~(ZUSIZE)0;

/* The index of the value pszValue among the choices pszChoices ("a|b|..."),
 * or uNoChoice when it is none of them. */
static ZUSIZE CfgChoice(const char *pszChoices, const char *pszValue)
{
    const char *psz = pszChoices;
    for (ZUSIZE i = 0;; i++)
    {
        const char *pszEnd = psz;
        while (*pszEnd && *pszEnd != '|')
            pszEnd++;
        ZUSIZE cch = (ZUSIZE)(pszEnd - psz);
        if (cch && !zuStrNCmp(psz, pszValue, cch) && !pszValue[cch])
            return i;
        if (!*pszEnd)
            return uNoChoice;
        psz = pszEnd + 1;
    }
}

/* The text setting of pItem as a choice: its index, or uNoChoice when it
 * is set to none of them (unset or empty: the default). */
static ZUSIZE CfgReadChoice(const QUILLOCKCFGITEM *pItem)
{
    const char *pszValue = zuEnvGet(pItem->pszEnvVar);
    if (!pItem->pszChoices || !pszValue || !*pszValue)
        return pItem->uDefault;
    return CfgChoice(pItem->pszChoices, pszValue);
}

/* The value of one table entry as the environment gives it. */
static ZUSIZE CfgRead(const QUILLOCKCFGITEM *pItem)
{
    switch (pItem->enmKind)
    {
        case enmSetPresentTrue:
        case enmSetPresentSize:         /* the switch; its size is read where it is used */
            return zuEnvIsSet(pItem->pszEnvVar) ? TRUE : FALSE;
        case enmSetPresentFalse:
            return zuEnvIsSet(pItem->pszEnvVar) ? FALSE : TRUE;
        case enmSetSize:
            return zuEnvGetSizeValue(pItem->pszEnvVar, pItem->uDefault);
        case enmSetSizePages:
        {
            uint64_t cb = ((uint64_t)zuEnvGetSizeValue(pItem->pszEnvVar, pItem->uDefault)
                           + ZUPAGESIZE - 1) & ~(uint64_t)(ZUPAGESIZE - 1);
            return cb > UINT32_MAX ? UINT32_MAX & ~(ZUPAGESIZE - 1) : (ZUSIZE)cb;
        }
        case enmSetText:                /* a text with choices fills its index */
        {
            ZUSIZE i = CfgReadChoice(pItem);
            return i == uNoChoice ? pItem->uDefault : i;
        }
    }
    return pItem->uDefault;
}

/* Calls fn for every entry of the three tables, in their order. */
template <typename FN>
static void CfgForEach(FN fn)
{
    for (const QUILLOCKCFGITEM &Item : aQuillockCfg)
        fn(&Item);
    for (const QUILLOCKCFGITEM &Item : aQuillockCfgCrt)
        fn(&Item);
    for (const QUILLOCKCFGITEM &Item : aQuillockCfgMaps)
        fn(&Item);
}

void InitGlobals(void)
{
    if (__atomic_load_n(&uGlobalsState, __ATOMIC_ACQUIRE) != enmGlobalsRead)
    {
        if (zuAtomicSetEqual(&uGlobalsState, enmGlobalsReading, enmGlobalsUnread))
        {
            CfgForEach([](const QUILLOCKCFGITEM *pItem) { *pItem->pSetting = CfgRead(pItem); });
            zuMemSet(achPaddingPage, QUILLOCK_PAD_BYTE, sizeof(achPaddingPage));
            fReadEnvVars = TRUE;
            zuAtomicSet(&uGlobalsState, enmGlobalsRead);
            zuOsWake(&uGlobalsState, INT32_MAX, FALSE);
        }
        else
        {
            while (__atomic_load_n(&uGlobalsState, __ATOMIC_ACQUIRE) == enmGlobalsReading)
                zuOsWait(&uGlobalsState, enmGlobalsReading, FALSE);
        }
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
}

namespace
{

ZUBOOL IsPowerOfTwo(ZUSIZE u)
{
    return u && !(u & (u - 1));
}

/* A message of the check, in the log and on the standard error handle. */
void Say(const char *pszText, ZUSIZE cch)
{
    zuLog(hzuLogMod, szFileId, __LINE__, "QuillockCfgCheck", ZULOG_TYPE_QUILLOCK, "%s", pszText);
    zuOsWrite(2, pszText, cch);
}

/* Checks the size or choice setting of pItem; says what is wrong with it, if
 * anything, and corrects it where its check asks for that. */
void CheckItem(const QUILLOCKCFGITEM *pItem)
{
    if (pItem->enmKind == enmSetText && CfgReadChoice(pItem) == uNoChoice)
    {
        char   szText[384];
        ZUSIZE cch = zuStrNFormat(szText, sizeof(szText), "Quillock: %s=%s is none of %s: the setting is the "
                                  "default.\r\n", pItem->pszEnvVar, zuEnvGet(pItem->pszEnvVar), pItem->pszChoices);
        Say(szText, cch);
        return;
    }
    if (pItem->enmKind != enmSetSize && pItem->enmKind != enmSetSizePages && pItem->enmKind != enmSetPresentSize)
        return;
    ZUBOOL fWide;
    ZUSIZE uRead = zuEnvGetSizeValueEx(pItem->pszEnvVar, pItem->uDefault, &fWide);
    /* The switch of a switch or size is the setting; its size is read at use. */
    ZUSIZE uValue = pItem->enmKind == enmSetPresentSize ? uRead : *pItem->pSetting;
    /* An alignment that wrapped is no alignment asked for: the default. */
    ZUBOOL fBad = FALSE;
    ZUSIZE uNew = uValue;
    if (pItem->enmCheck == enmCheckPowerOfTwo)
    {
        fBad = !IsPowerOfTwo(uValue) || uValue > pItem->uLimit;
        if (fBad || fWide)
            uNew = pItem->uDefault;
    }
    else if (pItem->enmCheck == enmCheckAtMost && uValue > pItem->uLimit && QuillockNoBlockYet())
    {
        fBad = TRUE;
        uNew = pItem->uLimit;
    }
    if (!fWide && !fBad)
        return;

    char   szText[384];
    ZUSIZE cch = zuStrNFormat(szText, sizeof(szText), "Quillock: %s=%s", pItem->pszEnvVar,
                              zuEnvGet(pItem->pszEnvVar));
    if (fWide)
        cch += zuStrNFormat(szText + cch, sizeof(szText) - cch,
                            " does not fit in 32 bits (taken modulo 2^32 it is %u)", uRead);
    if (fBad)
        cch += zuStrNFormat(szText + cch, sizeof(szText) - cch,
                            pItem->enmCheck == enmCheckPowerOfTwo ? "%s is no power of two from 1 to %u"
                                                                  : "%s is more than the largest, %u",
                            fWide ? " and" : "", pItem->uLimit);
    cch += zuStrNFormat(szText + cch, sizeof(szText) - cch, ": the setting is %s%u.\r\n",
                        uNew != uValue && pItem->enmCheck == enmCheckPowerOfTwo ? "the default, " : "", uNew);
    if (pItem->enmKind != enmSetPresentSize)
        *pItem->pSetting = uNew;
    Say(szText, cch);
}

} /* namespace */

void QuillockCfgCheck(void)
{
    CfgForEach(CheckItem);
}
