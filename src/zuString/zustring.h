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
ZUSIZE zuStrSize(const char *psz);
char  *zuStrEnd(const char *psz);
char  *zuStrZEnd(const char *psz);
char  *zuStrCpy(char *psz1, const char *psz2);
char  *zuStrPCpy(char *psz1, const char *psz2);
char  *zuStrNCpy(char *psz1, const char *psz2, ZUSIZE cchMax);
char  *zuStrCat(char *psz1, const char *psz2);
char  *zuStrNCat(char *psz1, const char *psz2, ZUSIZE cchMax2);
char  *zuStrChr(const char *psz, int ch);
char  *zuStrRChr(const char *psz, int ch);
char  *zuStrStr(const char *psz, const char *pszSubStr);
int    zuStrCmp(const char *psz1, const char *psz2);
int    zuStrNCmp(const char *psz1, const char *psz2, ZUSIZE cchMax);
int    zuStrNICmp(const char *psz1, const char *psz2, ZUSIZE cchMax);
void  *zuMemCpy(void *pv1, const void *pv2, ZUSIZE cb);
int    zuMemCmp(const void *pv1, const void *pv2, ZUSIZE cb);
void  *zuMemSet(void *pv1, int ch, ZUSIZE cb);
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

ZUSIZE zuStrDoFormat(PFNZUSTROUTPUT pfnOutput, void *pvArg, const char *pszFormat, va_list args);
ZUSIZE zuStrDoOutput(void *pvCur, const char *pach, ZUSIZE cch);
ZUSIZE zuStrVFormat(char *pszBuffer, const char *pszFormat, va_list args);
ZUSIZE zuStrFormat(char *pszBuffer, const char *pszFormat, ...);
int    numtostr(char *psz, ZUSIZE64 ullValue, ZUSIZE uiBase, int cchWidth, int cchPrecision, ZUFLAGS fFlags);
ZUSIZE _strnlen(const char *psz, ZUSIZE cchMax);

/* Size-bounded forms: store at most cbBuffer - 1 characters and always a NUL
 * (nothing when cbBuffer is 0); return the number of characters stored.
 * Every fixed buffer of the library is formatted with these. */
ZUSIZE zuStrVNFormat(char *pszBuffer, ZUSIZE cbBuffer, const char *pszFormat, va_list args);
ZUSIZE zuStrNFormat(char *pszBuffer, ZUSIZE cbBuffer, const char *pszFormat, ...);

#endif /* ZUSTRING_H */
