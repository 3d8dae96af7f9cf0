/*
 * zuenvsize.cpp - the size syntax (zuenvsize.h); part of the library and
 * of the launcher.
 */
#include "zuEnv/zuenvsize.h"

void zuEnvParseSize(const char *psz, ZUENVSIZE *pSize)
{
    *pSize = ZUENVSIZE();
    if (!psz || *psz < '0' || *psz > '9')
        return;
    ZUSIZE uBase = 10;
    if (psz[0] == '0' && (psz[1] == 'x' || psz[1] == 'X'))
    {
        uBase = 16;
        psz += 2;
    }
    const char *pchDigits = psz;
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
        default:             return;
    }
    pSize->uValue  = uValue << cShift;
    pSize->fNumber = TRUE;
    pSize->fWide   = uWide > (UINT32_MAX >> cShift);
    pSize->fExact  = psz != pchDigits && (!cShift || !psz[1]);
}
