/*
 * zuenvsize.cpp - the size syntax and the texts built of it (zuenvsize.h);
 * part of the library and of the launcher.
 */
#include "zuEnv/zuenvsize.h"

// Turns text into sizes and size ranges, and checks name lists. One pass over the digits keeps a
// wrapping value beside a 64-bit one that reveals overflow. The range reader splits at the first
// dash and sends a terminated copy of each half through the same parser.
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
        // Growth stops once the value passes 32 bits, so uWide stays below 2^36 and cannot wrap
        // back into range however many digits follow.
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
    // The limit is shifted instead of the value: "4194304k" exceeds 4194303, so it is wide, and
    // its uValue wraps to 0.
    pSize->fWide   = uWide > (UINT32_MAX >> cShift);
    // A bare "0x" or "64kb" still counts as a number (0 and 65536) but is not exact.
    pSize->fExact  = psz != pchDigits && (!cShift || !psz[1]);
}

namespace
{

/* A size that fills [pch, pchEnd) exactly, within 32 bits, into *pcb. */
ZUBOOL ParseExactSize(const char *pch, const char *pchEnd, ZUSIZE *pcb)
{
    char sz[24];
    if (pchEnd <= pch || pchEnd - pch >= (int)sizeof(sz))
        return FALSE;
    ZUSIZE cch = (ZUSIZE)(pchEnd - pch);
    for (ZUSIZE i = 0; i < cch; i++)
        sz[i] = pch[i];
    sz[cch] = '\0';
    ZUENVSIZE Size;
    zuEnvParseSize(sz, &Size);
    *pcb = Size.uValue;
    return Size.fExact && !Size.fWide;
}

} /* namespace */

ZUBOOL zuEnvParseSizeRange(const char *psz, ZUSIZE *pcbLo, ZUSIZE *pcbHi)
{
    if (!psz)
        return FALSE;
    const char *pchDash = psz;
    while (*pchDash && *pchDash != '-')
        pchDash++;
    const char *pchEnd = pchDash;
    while (*pchEnd)
        pchEnd++;
    ZUSIZE cbLo, cbHi;
    // A second dash ends up in the right half, where the parser rejects it as a suffix.
    if (*pchDash != '-' || !ParseExactSize(psz, pchDash, &cbLo) || !ParseExactSize(pchDash + 1, pchEnd, &cbHi)
        || cbLo > cbHi)
        return FALSE;
    *pcbLo = cbLo;
    *pcbHi = cbHi;
    return TRUE;
}

ZUBOOL zuEnvIsNameList(const char *psz)
{
    if (!psz)
        return FALSE;
    ZUSIZE cch = 0, cchName = 0;
    for (; psz[cch]; cch++)
    {
        if (psz[cch] != ',')
            cchName++;
        else if (!cchName)
            return FALSE;
        else
            cchName = 0;
    }
    // cchName is 0 here for an empty text or a trailing comma.
    return cchName && cch < ZUENV_CCHNAMELIST;
}
