/*
 * quillockcfg.cpp - the debug heap's process-wide settings and their one
 * reading from the environment.
 */
#include "zuinternal.h"
#include "quillockcfg.h"
#include "zuEnv/zuenv.h"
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
char   achPaddingPage[QUILLOCK_CB_PADDING];

/* The once-guard of InitGlobals: unread, being read by one thread, read. */
enum { enmGlobalsUnread = 0, enmGlobalsReading = 1, enmGlobalsRead = 2 };
static volatile ZUSIZE uGlobalsState;
static ZUBOOL fHeapsLockReady;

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
        case enmSetText:                /* no text setting fills a number */
            break;
    }
    return pItem->uDefault;
}

ZUBOOL InitGlobals(void)
{
    if (uGlobalsState != enmGlobalsRead)
    {
        if (zuAtomicSetEqual(&uGlobalsState, enmGlobalsReading, enmGlobalsUnread))
        {
            for (const QUILLOCKCFGITEM &Item : aQuillockCfg)
                *Item.pSetting = CfgRead(&Item);
            for (const QUILLOCKCFGITEM &Item : aQuillockCfgCrt)
                *Item.pSetting = CfgRead(&Item);
            for (const QUILLOCKCFGITEM &Item : aQuillockCfgMaps)
                *Item.pSetting = CfgRead(&Item);
            pHeaps = NULL;
            fHeapsLockReady = zuSemSharedCreate(&zuHeapsLock, FALSE) == ZUSEM_NO_ERROR;
            zuMemSet(achPaddingPage, QUILLOCK_PAD_BYTE, sizeof(achPaddingPage));
            fReadEnvVars = TRUE;
            zuAtomicSet(&uGlobalsState, enmGlobalsRead);
            zuOsWake(&uGlobalsState, INT32_MAX, FALSE);
        }
        else
        {
            while (uGlobalsState == enmGlobalsReading)
                zuOsWait(&uGlobalsState, enmGlobalsReading, FALSE);
        }
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return fHeapsLockReady;
}
