/*
 * zustrformat.cpp - the printf-like formatting engine.
 *
 * zuStrDoFormat walks the format and hands every piece of output to a
 * callback: each literal character and each fill space of %c and %s in a
 * call of its own, a number's whole field in one call, a string's text in
 * one call, and at the end one call with NULL and 0.  numtostr builds the
 * field of one integer; zuStrDoOutput and the bounded callback below write
 * into a caller's buffer.
 *
 * Argument sizes: no size and "l" take a 32-bit integer, "h" its low 16
 * bits sign-extended, "L" or "ll" a 64-bit integer.  On x86-64 a long is 64
 * bits, so pass ZUSIZE or int (or cast) for %d, %ld, %u, %x ...; use %Lx or
 * %llx for 64-bit values.  %p takes a native pointer and prints "0x" and at
 * least eight lower-case digits (exactly eight for a value that fits in 32
 * bits); %Lp takes a 64-bit integer.
 *
 * Nothing is allocated and no state is kept: every call works on its
 * arguments and its own stack only.
 */
#include "zuinternal.h"
#include "zustrint.h"

ZU_FILE_ID("zustrformat.cpp");

namespace
{

const char achDigitsLower[] = "0123456789abcdef";
const char achDigitsUpper[] = "0123456789ABCDEF";

/* The longest field numtostr writes, without its NUL. */
const int cchNumMax = ZUFMT_CCHNUM - 1;

/* Reads a run of decimal digits at *ppch and moves past it; the value
 * saturates at INT32_MAX. */
int readNumber(const char **ppch)
{
    const char *pch = *ppch;
    int iValue = 0;
    for (; *pch >= '0' && *pch <= '9'; pch++)
    {
        int iDigit = *pch - '0';
        iValue = iValue > (INT32_MAX - iDigit) / 10 ? INT32_MAX : iValue * 10 + iDigit;
    }
    *ppch = pch;
    return iValue;
}

/* Magnitude of a signed 32-bit argument, saturated at INT32_MAX. */
int magnitude(int i)
{
    return i >= 0 ? i : i == INT32_MIN ? INT32_MAX : -i;
}

ZUSIZE64 toSize64(uint64_t u)
{
    ZUSIZE64 ull;
    ull.ulLo = (uint32_t)u;
    ull.ulHi = (uint32_t)(u >> 32);
    return ull;
}

char *repeat(char *pch, char ch, int cch)
{
    for (; cch > 0; cch--)
        *pch++ = ch;
    return pch;
}

/* Output state of the bounded front end: the cursor and the last position,
 * which is kept for the NUL. */
struct ZUSTRBOUNDED
{
    char *pchCur;
    char *pchLast;
};

/* Output callback of the bounded front end: takes what fits before the last
 * position and returns how much that was; the end call stores the NUL. */
ZUSIZE zuStrDoOutputBounded(void *pvArg, const char *pach, ZUSIZE cch)
{
    ZUSTRBOUNDED *pState = (ZUSTRBOUNDED *)pvArg;
    if (!pach)
    {
        *pState->pchCur = '\0';
        return 0;
    }
    ZUSIZE cchRoom = (ZUSIZE)(pState->pchLast - pState->pchCur);
    if (cch > cchRoom)
        cch = cchRoom;
    zuStrNCpy(pState->pchCur, pach, cch);
    pState->pchCur += cch;
    return cch;
}

} /* namespace */

ZUSIZE _strnlen(const char *psz, ZUSIZE cchMax)
{
    ZUSIZE cch = 0;
    while (cch < cchMax && psz[cch])
        cch++;
    return cch;
}

/* The field never exceeds ZUFMT_CCHNUM - 1 characters: the zeros of the
 * precision are cut to the room that sign, prefix and digits leave, and the
 * width's fill to what is left after them.  Only a field whose sign, prefix
 * and digits alone do not fit (base 2 and more than 61 significant bits) is
 * cut after its 63rd character. */
int numtostr(char *psz, ZUSIZE64 ullValue, ZUSIZE uiBase, int cchWidth, int cchPrecision, ZUFLAGS fFlags)
{
    if (!ZUASSERT(uiBase >= 2 && uiBase <= 16))
    {
        *psz = '\0';
        return 0;
    }
    const char *pachDigits = (fFlags & ZUFMT_CAPITALS) ? achDigitsUpper : achDigitsLower;
    if (fFlags & ZUFMT_LEFT)
        fFlags &= ~ZUFMT_ZEROFILL;

    uint64_t uValue = ((uint64_t)ullValue.ulHi << 32) | ullValue.ulLo;
    ZUBOOL fNegative = (fFlags & ZUFMT_SIGNED) && (int64_t)uValue < 0;
    if (fNegative)
        uValue = 0 - uValue;

    /* Digits, least significant first. */
    char achDigits[64];
    int cchDigits = 0;
    do
    {
        achDigits[cchDigits++] = pachDigits[uValue % uiBase];
        uValue /= uiBase;
    } while (uValue);

    char achPrefix[3];
    int cchPrefix = 0;
    if (fFlags & ZUFMT_SIGNED)
    {
        if (fNegative)
            achPrefix[cchPrefix++] = '-';
        else if (fFlags & ZUFMT_PLUS)
            achPrefix[cchPrefix++] = '+';
        else if (fFlags & ZUFMT_BLANK)
            achPrefix[cchPrefix++] = ' ';
    }
    if ((fFlags & ZUFMT_ALTERNATE) && (uiBase == 8 || uiBase == 16))
    {
        achPrefix[cchPrefix++] = '0';
        if (uiBase == 16)
            achPrefix[cchPrefix++] = (fFlags & ZUFMT_CAPITALS) ? 'X' : 'x';
    }

    /* The width's fill (zeros after the prefix or spaces before it or after
     * the digits) and the zeros of the precision; with zero fill the fill's
     * zeros count toward the precision. */
    int64_t cchFillWanted = (int64_t)cchWidth - cchPrefix - cchDigits;
    if (cchFillWanted < 0)
        cchFillWanted = 0;
    ZUBOOL fZeroFill = (fFlags & ZUFMT_ZEROFILL) && cchFillWanted > 0;
    int64_t cchZerosWanted = (int64_t)cchPrecision - cchDigits - (fZeroFill ? cchFillWanted : 0);

    int cchRoom = cchNumMax - cchPrefix - cchDigits;
    if (cchRoom < 0)
        cchRoom = 0;
    int cchZeros = (int)(cchZerosWanted < 0 ? 0 : cchZerosWanted < cchRoom ? cchZerosWanted : cchRoom);
    int cchFill = (int)(cchFillWanted < cchRoom - cchZeros ? cchFillWanted : cchRoom - cchZeros);

    char *pch = psz;
    if (!fZeroFill && !(fFlags & ZUFMT_LEFT))
        pch = repeat(pch, ' ', cchFill);
    for (int i = 0; i < cchPrefix; i++)
        *pch++ = achPrefix[i];
    if (fZeroFill)
        pch = repeat(pch, '0', cchFill);
    pch = repeat(pch, '0', cchZeros);
    for (int i = cchDigits; i > 0 && pch - psz < cchNumMax; i--)
        *pch++ = achDigits[i - 1];
    if (fFlags & ZUFMT_LEFT)
        pch = repeat(pch, ' ', cchFill);
    *pch = '\0';
    return (int)(pch - psz);
}

ZUSIZE zuStrDoFormat(PFNZUSTROUTPUT pfnOutput, void *pvArg, const char *pszFormat, va_list args)
{
    static const char szNull[] = "<NULL>";
    char achNum[ZUFMT_CCHNUM];
    ZUSIZE cch = 0;
    const char *pch = pszFormat;

    while (*pch)
    {
        if (*pch != '%' || pch[1] == '%')
        {
            if (*pch == '%')
                pch++;
            cch += pfnOutput(pvArg, pch++, 1);
            continue;
        }
        pch++;

        ZUFLAGS fFlags = 0;
        int cchWidth = -1;
        int cchPrecision = -1;
        ZUSIZE uiBase = 10;
        char chArgSize = 0;

        for (;; pch++)
        {
            if (*pch == ' ')
                fFlags |= ZUFMT_BLANK;
            else if (*pch == '#')
                fFlags |= ZUFMT_ALTERNATE;
            else if (*pch == '+')
                fFlags |= ZUFMT_PLUS;
            else if (*pch == '-')
                fFlags |= ZUFMT_LEFT;
            else if (*pch == '0')
                fFlags |= ZUFMT_ZEROFILL;
            else
                break;
        }

        if (*pch == '*')
        {
            int i = va_arg(args, int);
            if (i < 0)
                fFlags |= ZUFMT_LEFT;
            cchWidth = magnitude(i);
            pch++;
        }
        else if (*pch >= '0' && *pch <= '9')
            cchWidth = readNumber(&pch);

        if (*pch == '.')
        {
            pch++;
            if (*pch == '*')
            {
                cchPrecision = va_arg(args, int);
                pch++;
            }
            else
                cchPrecision = readNumber(&pch);
            if (cchPrecision < 0)
                cchPrecision = 0;
        }

        if (*pch == 'l' && pch[1] == 'l')
        {
            chArgSize = 'L';
            pch += 2;
        }
        else if (*pch == 'l' || *pch == 'h' || *pch == 'L')
            chArgSize = *pch++;

        char chConversion = *pch;
        if (!chConversion)
            break;                      /* the format ends inside the directive */
        pch++;

        switch (chConversion)
        {
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
            {
                if (chConversion == 'd' || chConversion == 'i')
                    fFlags |= ZUFMT_SIGNED;
                else if (chConversion == 'o')
                    uiBase = 8;
                else if (chConversion != 'u')
                    uiBase = 16;
                if (chConversion == 'X')
                    fFlags |= ZUFMT_CAPITALS;
                uint64_t uValue;
                if (chArgSize == 'L')
                    uValue = va_arg(args, uint64_t);
                else
                {
                    uint32_t u32 = va_arg(args, uint32_t);
                    if (chArgSize == 'h')
                        u32 = (uint32_t)(int32_t)(int16_t)u32;
                    uValue = (fFlags & ZUFMT_SIGNED) ? (uint64_t)(int64_t)(int32_t)u32 : u32;
                }
                int cchNum = numtostr(achNum, toSize64(uValue), uiBase, cchWidth, cchPrecision, fFlags);
                cch += pfnOutput(pvArg, achNum, (ZUSIZE)cchNum);
                break;
            }

            case 'p':
            {
                uint64_t uValue = chArgSize == 'L' ? va_arg(args, uint64_t)
                                                   : (uint64_t)(uintptr_t)va_arg(args, void *);
                if (cchWidth == -1)
                    cchWidth = 10;
                int cchNum = numtostr(achNum, toSize64(uValue), 16, cchWidth, cchPrecision,
                                      fFlags | ZUFMT_ZEROFILL | ZUFMT_ALTERNATE);
                cch += pfnOutput(pvArg, achNum, (ZUSIZE)cchNum);
                break;
            }

            case 'c':
            case 's':
            {
                char chValue;
                const char *pszText;
                ZUSIZE cchText;
                if (chConversion == 'c')
                {
                    chValue = (char)va_arg(args, int);
                    pszText = &chValue;
                    cchText = 1;
                }
                else
                {
                    pszText = va_arg(args, const char *);
                    if ((uintptr_t)pszText < ZU_ADDR_LOWEST)
                        pszText = szNull;
                    cchText = _strnlen(pszText, (ZUSIZE)cchPrecision);
                }
                ZUSIZE cchPad = cchWidth > 0 && (ZUSIZE)cchWidth > cchText ? (ZUSIZE)cchWidth - cchText : 0;
                if (!(fFlags & ZUFMT_LEFT))
                    for (; cchPad; cchPad--)
                        cch += pfnOutput(pvArg, " ", 1);
                if (cchText)
                    cch += pfnOutput(pvArg, pszText, cchText);
                for (; cchPad; cchPad--)
                    cch += pfnOutput(pvArg, " ", 1);
                break;
            }

            default:
                break;                  /* not a conversion: dropped */
        }
    }

    pfnOutput(pvArg, NULL, 0);
    return cch;
}

ZUSIZE zuStrDoOutput(void *pvCur, const char *pach, ZUSIZE cch)
{
    char **ppchCur = (char **)pvCur;
    if (!pach)
    {
        **ppchCur = '\0';
        return cch;
    }
    zuStrNCpy(*ppchCur, pach, cch);
    *ppchCur += cch;
    return cch;
}

ZUSIZE zuStrVFormat(char *pszBuffer, const char *pszFormat, va_list args)
{
    char *pszCur = pszBuffer;
    ZUBOOL fOk = ZUASSERT(ZUVALIDPTR(pszBuffer));
    if (!ZUASSERT(ZUVALIDPSZ(pszFormat)) || !fOk)
        return 0;
    ZUSIZE cch = zuStrDoFormat(zuStrDoOutput, &pszCur, pszFormat, args);
    ZUASSERT_TEXT((ptrdiff_t)cch == pszCur - pszBuffer, "cch == pszCur - pszBuffer");
    return cch;
}

ZUSIZE zuStrFormat(char *pszBuffer, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    ZUSIZE cch = zuStrVFormat(pszBuffer, pszFormat, args);
    va_end(args);
    return cch;
}

ZUSIZE zuStrVNFormat(char *pszBuffer, ZUSIZE cbBuffer, const char *pszFormat, va_list args)
{
    ZUBOOL fOk = cbBuffer == 0 || ZUASSERT(ZUVALIDPTRRANGE(pszBuffer, cbBuffer));
    if (!ZUASSERT(ZUVALIDPSZ(pszFormat)) || !fOk || cbBuffer == 0)
        return 0;
    ZUSTRBOUNDED State = { pszBuffer, pszBuffer + cbBuffer - 1 };
    ZUSIZE cch = zuStrDoFormat(zuStrDoOutputBounded, &State, pszFormat, args);
    ZUASSERT_TEXT((ptrdiff_t)cch == State.pchCur - pszBuffer, "cch == pszCur - pszBuffer");
    return cch;
}

ZUSIZE zuStrNFormat(char *pszBuffer, ZUSIZE cbBuffer, const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    ZUSIZE cch = zuStrVNFormat(pszBuffer, cbBuffer, pszFormat, args);
    va_end(args);
    return cch;
}
