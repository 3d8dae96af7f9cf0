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

/* The size syntax: digits in base 10, or 16 after 0x, then the end or a
 * k/m suffix; anything else gives cDefault.  The value is taken modulo
 * 2^32; *pfWide (when given) tells whether the text's value is beyond 32
 * bits. */
static ZUSIZE zuEnvParseSize(const char *psz, ZUSIZE cDefault, ZUBOOL *pfWide)
{
    if (pfWide)
        *pfWide = FALSE;
    if (!psz || *psz < '0' || *psz > '9')
        return cDefault;
    ZUSIZE uBase = 10;
    if (psz[0] == '0' && (psz[1] == 'x' || psz[1] == 'X'))
    {
        uBase = 16;
        psz += 2;
    }
    ZUSIZE   uValue = 0;
    uint64_t uWide  = 0;                    /* the value, until it is beyond 32 bits */
    for (;; psz++)
    {
        char chLower = (char)(*psz | 0x20);
        ZUSIZE uDigit;
        if (*psz >= '0' && *psz <= '9')
            uDigit = (ZUSIZE)(*psz - '0');
        else if (uBase == 16 && chLower >= 'a' && chLower <= 'f')
            uDigit = (ZUSIZE)(chLower - 'a' + 10);
        else
            break;
        uValue = uValue * uBase + uDigit;
        if (uWide <= UINT32_MAX)
            uWide = uWide * uBase + uDigit;
    }
    unsigned cShift;
    switch (*psz)
    {
        case '\0':           cShift = 0;  break;
        case 'k': case 'K':  cShift = 10; break;
        case 'm': case 'M':  cShift = 20; break;
        default:             return cDefault;
    }
    if (pfWide)
        *pfWide = uWide > (UINT32_MAX >> cShift);
    return uValue << cShift;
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
    ZUSIZE cb = zuEnvParseSize(zuEnvIntGet(pszEnvVar, zuStrSize(pszEnvVar)), cDefault, pfWide);
    rc = zuSemSharedUnLock(&zushrsemEnv);
    ZUASSERT(!rc);
    return cb;
}
