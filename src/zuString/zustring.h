/*
 * zustring.h - the library's own string and memory primitives and its
 * printf-like formatting engine.  Nothing here allocates or keeps state;
 * every function is reentrant.
 */
#ifndef ZUSTRING_H
#define ZUSTRING_H

#include "zuinternal.h"

/* ---- String and memory primitives (one source file each) ---------------
 * Each checks its pointers (ZUVALIDPTR / ZUVALIDPSZ / ZUVALIDPTRRANGE) and,
 * after a failed check, returns at once with NULL, 0 or the destination
 * unchanged. */
/* Number of characters before the NUL. */
ZUSIZE zuStrSize(const char *psz);
/* Position of the terminating NUL. */
char  *zuStrEnd(const char *psz);
/* Position just past the terminating NUL. */
char  *zuStrZEnd(const char *psz);
/* Copies psz2 with its NUL to psz1; returns psz1. */
char  *zuStrCpy(char *psz1, const char *psz2);
/* Copies psz2 with its NUL to psz1; returns the position of that NUL. */
char  *zuStrPCpy(char *psz1, const char *psz2);
/* Copies until a NUL or cchMax characters are copied (no NUL added at the
 * limit, no padding); returns psz1. */
char  *zuStrNCpy(char *psz1, const char *psz2, ZUSIZE cchMax);
/* Appends psz2 with its NUL to psz1; returns psz1. */
char  *zuStrCat(char *psz1, const char *psz2);
/* Appends at most cchMax2 characters of psz2 and always a NUL; returns psz1. */
char  *zuStrNCat(char *psz1, const char *psz2, ZUSIZE cchMax2);
/* First position holding ch, or NULL (the NUL is never found). */
char  *zuStrChr(const char *psz, int ch);
/* Last position holding ch, or NULL (the NUL is never found). */
char  *zuStrRChr(const char *psz, int ch);
/* First position where pszSubStr begins, or NULL; NULL for an empty
 * pszSubStr. */
char  *zuStrStr(const char *psz, const char *pszSubStr);
/* 0 when equal, else the difference of the first differing characters as
 * unsigned bytes (psz1's minus psz2's). */
int    zuStrCmp(const char *psz1, const char *psz2);
/* As zuStrCmp over no more than cchMax characters (0 for cchMax 0). */
int    zuStrNCmp(const char *psz1, const char *psz2, ZUSIZE cchMax);
/* As zuStrNCmp with the letters A to Z folded to a to z. */
int    zuStrNICmp(const char *psz1, const char *psz2, ZUSIZE cchMax);
/* Copies cb bytes from pv2 to pv1 front to back (overlap not handled);
 * returns pv1. */
void  *zuMemCpy(void *pv1, const void *pv2, ZUSIZE cb);
/* 0 when the cb bytes are equal, else non-zero (its sign is meaningful only
 * for differences in the single-byte head and tail; test for equality). */
int    zuMemCmp(const void *pv1, const void *pv2, ZUSIZE cb);
/* Sets cb bytes to the low byte of ch; returns pv1. */
void  *zuMemSet(void *pv1, int ch, ZUSIZE cb);
/* Sets cb bytes to 0; returns pv. */
void  *zuMemZero(void *pv, ZUSIZE cb);

/* ---- Formatting engine (zustrformat.cpp) --------------------------------- */

/* Output callback: accepts cch characters at pach (not NUL-terminated) and
 * returns how many it took; pach NULL and cch 0 mark the end. */
typedef ZUSIZE (*PFNZUSTROUTPUT)(void *pvArg, const char *pach, ZUSIZE cch);

#define ZUFMT_CAPITALS   0x01u
#define ZUFMT_LEFT       0x02u
#define ZUFMT_ZEROFILL   0x04u
#define ZUFMT_ALTERNATE  0x08u
#define ZUFMT_SIGNED     0x10u
#define ZUFMT_PLUS       0x20u
#define ZUFMT_BLANK      0x40u

/* The number field buffer; a longer field is clamped to 63 characters. */
#define ZUFMT_CCHNUM     64

/* Walks the format and hands the output to pfnOutput piece by piece, then
 * makes one end call; returns the sum of the callback's results.  Integers
 * take 32-bit arguments unless sized L or ll (64-bit) or h (16-bit); %p a
 * native pointer, %Lp a 64-bit integer. */
ZUSIZE zuStrDoFormat(PFNZUSTROUTPUT pfnOutput, void *pvArg, const char *pszFormat, va_list args);
/* Output callback appending to the buffer at the char * cursor *pvCur
 * (stores a NUL at the end call); returns cch. */
ZUSIZE zuStrDoOutput(void *pvCur, const char *pach, ZUSIZE cch);
/* Formats into pszBuffer, which must hold the whole result and its NUL;
 * returns the number of characters stored without the NUL (0 after a
 * failed pointer check, buffer untouched). */
ZUSIZE zuStrVFormat(char *pszBuffer, const char *pszFormat, va_list args)
    __attribute__((format(printf, 2, 0)));
ZUSIZE zuStrFormat(char *pszBuffer, const char *pszFormat, ...)
    __attribute__((format(printf, 2, 3)));
/* Writes the field of one integer (sign, prefix, fill, digits) to psz, which
 * holds ZUFMT_CCHNUM characters, NUL-terminated; returns its length. */
int    numtostr(char *psz, ZUSIZE64 ullValue, ZUSIZE uiBase, int cchWidth, int cchPrecision, ZUFLAGS fFlags);
/* Number of characters before the first NUL, at most cchMax. */
ZUSIZE _strnlen(const char *psz, ZUSIZE cchMax);

/* Size-bounded forms: store at most cbBuffer - 1 characters and always a NUL
 * (nothing when cbBuffer is 0); return the number of characters stored.
 * Every fixed buffer of the library is formatted with these.  The format
 * attribute makes the compiler check every call's arguments against its
 * format as printf's are (the conversions above are printf's). */
ZUSIZE zuStrVNFormat(char *pszBuffer, ZUSIZE cbBuffer, const char *pszFormat, va_list args)
    __attribute__((format(printf, 3, 0)));
ZUSIZE zuStrNFormat(char *pszBuffer, ZUSIZE cbBuffer, const char *pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

#endif /* ZUSTRING_H */
