/*
 * zuenvsize.h - the size syntax, read in one place for the library's
 * environment readers (zuEnvGetSizeValue) and the launcher's options.
 *
 * A size is decimal digits, or 0x/0X and hexadecimal digits, then the end
 * or a suffix k/K (x 1024) or m/M (x 1048576).  The parse tells each reader
 * what it needs: the library takes the value modulo 2^32, ignores what
 * follows a suffix letter, and gives its default for a text that does not
 * start with a digit or whose digits are followed by anything but the end or
 * a suffix; the launcher takes only a text that is exactly the syntax and
 * whose value fits 32 bits, so it refuses what the library would change.
 * The unit needs nothing but zubase.h: no allocation, no library call, so
 * that the library and the launcher build the same source.
 */
#ifndef ZUENVSIZE_H
#define ZUENVSIZE_H

#include "zubase.h"

typedef struct _ZuEnvSize
{
    ZUSIZE  uValue;     /* the text's value modulo 2^32; 0 when !fNumber       */
    ZUBOOL  fNumber;    /* the text gives a value (else the reader's default)   */
    ZUBOOL  fWide;      /* the value is beyond 32 bits, uValue only its low part */
    ZUBOOL  fExact;     /* fNumber, a digit after any 0x, nothing after a suffix */
} ZUENVSIZE;

/* Parses psz (NULL reads as not a number) into *pSize. */
void zuEnvParseSize(const char *psz, ZUENVSIZE *pSize);

/* A range of sizes "LO-HI": two sizes, each exactly the syntax and within
 * 32 bits, LO at most HI, nothing else (no blank).  TRUE with the two in
 * *pcbLo and *pcbHi; FALSE, both untouched, for any other text (NULL too). */
ZUBOOL zuEnvParseSizeRange(const char *psz, ZUSIZE *pcbLo, ZUSIZE *pcbHi);

/* Longest list of names (ZUENV_CCHNAMELIST - 1 characters). */
#define ZUENV_CCHNAMELIST   256u
/* TRUE when psz is a list of names separated by ',', none of them empty,
 * shorter than ZUENV_CCHNAMELIST. */
ZUBOOL zuEnvIsNameList(const char *psz);

#endif /* ZUENVSIZE_H */
