/*
 * zuenv.cpp - the environment readers: start-up, lookup, presence test and
 * the size-value reader.
 *
 * The environment is read afresh at every lookup (the C runtime's array may
 * move when the program sets a variable), always under zushrsemEnv taken
 * for reading.  Start-up is guarded by an atomic flag, so two threads that
 * make the first lookup at once create the semaphore only once.
 */
#include "zuinternal.h"
#include "zuEnv/zuenv.h"
#include "zuEnv/zuenvsize.h"
#include "zuMisc/zumisc.h"
#include "zuSem/zusem.h"
#include "zuString/zustring.h"

ZU_FILE_ID("zuenv.cpp");

static volatile ZUBOOL fzuEnvInited;        /* TRUE once zuEnvInit succeeded */
static volatile ZUBOOL fzuEnvStarting;      /* a thread is inside zuEnvInit  */
static ZUSHRSEM        zushrsemEnv;
static char            szEnvOS2LibPath[ZUENV_CCHLIBPATH + 1];

/* Names answered by the system; only "LIBPATH" has a counterpart here. */
struct ZUENVSPECIAL
{
    const char *pszName;
    ZUSIZE      cchName;
    char       *pszAnswer;                  /* NULL: never set */
};
static const ZUENVSPECIAL aEnvSpecial[] =
{
    { "BEGINLIBPATH",  12, NULL },
    { "LIBPATH",        7, szEnvOS2LibPath },
    { "ENDLIBPATH",    10, NULL },
    { "LIBPATHSTRICT", 13, NULL },
};

int32_t zuEnvInit(void)
{
    for (;;)
    {
        if (__atomic_load_n(&fzuEnvInited, __ATOMIC_ACQUIRE))
            return 0;
        if (zuAtomicSetEqual(&fzuEnvStarting, TRUE, FALSE))
            break;
        zuOsYield();            /* another thread is starting it */
    }
    int32_t rc = 0;
    if (!__atomic_load_n(&fzuEnvInited, __ATOMIC_ACQUIRE))
    {
        rc = (int32_t)zuSemSharedCreate(&zushrsemEnv, FALSE);
        if (!rc)
            zuAtomicSet(&fzuEnvInited, TRUE);
    }
    zuAtomicSet(&fzuEnvStarting, FALSE);
    return rc;
}

const char *zuEnvIntGet(const char *pachVar, ZUSIZE cchVar)
{
    for (const ZUENVSPECIAL &special : aEnvSpecial)
    {
        if (cchVar != special.cchName || zuStrNICmp(pachVar, special.pszName, cchVar))
            continue;
        if (!special.pszAnswer)
            return NULL;
        if (!zuOsLoaderSearchPath(special.pszAnswer, ZUENV_CCHLIBPATH + 1))
        {
            special.pszAnswer[0] = '\0';
            ZUASSERT_TEXT(FALSE, "!rc");
            return NULL;
        }
        return special.pszAnswer[0] ? special.pszAnswer : NULL;
    }

    char *const *papszEnv = zuOsEnvironment();
    if (!papszEnv)
        return NULL;
    for (; *papszEnv; papszEnv++)
    {
        const char *psz = *papszEnv;
        if (!zuStrNICmp(psz, pachVar, cchVar) && psz[cchVar] == '=')
            return psz + cchVar + 1;
    }
    return NULL;
}

const char *zuEnvGet(const char *pszEnvVar)
{
    if (!ZUASSERT(ZUVALIDPSZ(pszEnvVar)))
        return NULL;
    if (!__atomic_load_n(&fzuEnvInited, __ATOMIC_ACQUIRE) && zuEnvInit() != 0)
        return NULL;
    ZUSIZE rc = zuSemSharedLockRead(&zushrsemEnv);
    if (!ZUASSERT(!rc))
        return NULL;
    const char *pszValue = zuEnvIntGet(pszEnvVar, zuStrSize(pszEnvVar));
    rc = zuSemSharedUnLock(&zushrsemEnv);
    ZUASSERT(!rc);
    return pszValue;
}

ZUBOOL zuEnvIsSet(const char *pszEnvVar)
{
    return zuEnvGet(pszEnvVar) != NULL;
}

/* A size value as the environment readers take it: the value modulo 2^32,
 * or cDefault when the text gives none (zuenvsize.h). */
static ZUSIZE zuEnvSizeOf(const char *psz, ZUSIZE cDefault, ZUBOOL *pfWide)
{
    ZUENVSIZE Size;
    zuEnvParseSize(psz, &Size);
    if (pfWide)
        *pfWide = Size.fWide;
    return Size.fNumber ? Size.uValue : cDefault;
}

ZUSIZE zuEnvGetSizeValue(const char *pszEnvVar, ZUSIZE cDefault)
{
    return zuEnvGetSizeValueEx(pszEnvVar, cDefault, NULL);
}

ZUSIZE zuEnvGetSizeValueEx(const char *pszEnvVar, ZUSIZE cDefault, ZUBOOL *pfWide)
{
    if (pfWide)
        *pfWide = FALSE;
    if (!ZUASSERT(ZUVALIDPSZ(pszEnvVar)))
        return cDefault;
    /* Environment access is not started here: without it the semaphore
     * cannot be taken. */
    ZUSIZE rc = __atomic_load_n(&fzuEnvInited, __ATOMIC_ACQUIRE) ? zuSemSharedLockRead(&zushrsemEnv)
                                                                  : ZUSEM_ERROR_INVALID_HANDLE;
    if (!ZUASSERT(!rc))
        return cDefault;
    ZUSIZE cb = zuEnvSizeOf(zuEnvIntGet(pszEnvVar, zuStrSize(pszEnvVar)), cDefault, pfWide);
    rc = zuSemSharedUnLock(&zushrsemEnv);
    ZUASSERT(!rc);
    return cb;
}
