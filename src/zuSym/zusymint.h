/*
 * zusymint.h - the parts of the symbolization (zusym.h) between its files.
 * Everything here runs under the lookup lock of zusym.cpp.
 */
#ifndef ZUSYMINT_H
#define ZUSYMINT_H

#include "zusym.h"

/* The frames one request to the external symbolizer holds at most. */
#define ZUSYM_BATCH         32u
/* The functions inlined at one address that are shown at most. */
#define ZUSYM_INLINE_MAX    8u

/* One address to look up: the module file and the module's own virtual
 * address (the address less the load bias). */
typedef struct _zuSymQuery
{
    const char *pszPath;
    uintptr_t   uVAddr;
} ZUSYMQUERY;

/* One function of an answer, innermost first; the texts point into the
 * answer buffer of zusymext.cpp and hold until the next request. */
typedef struct _zuSymPlace
{
    const char *pchFunction;    /* NULL: unknown */
    const char *pchFile;        /* NULL: unknown */
    ZUSIZE      cchFunction, cchFile;
    ZUSIZE      uLine;
} ZUSYMPLACE;

typedef struct _zuSymAnswer
{
    unsigned    cPlaces;        /* 0: the symbolizer gave none */
    ZUSYMPLACE  aPlaces[ZUSYM_INLINE_MAX];
} ZUSYMANSWER;

/* zusymelf.cpp: the name of the function holding uVAddr in the symbol table
 * of the module file pszPath loaded at uBias (a module read once and kept,
 * a bounded number of them), NUL-terminated in the cchName bytes at
 * pszName; FALSE when the table has none. */
ZUBOOL zuSymElfFunction(const char *pszPath, uintptr_t uBias, uintptr_t uVAddr, char *pszName, ZUSIZE cchName);

/* zusymext.cpp: asks the external symbolizer about the cQueries
 * (<= ZUSYM_BATCH) queries and stores its answers in paAnswers (cPlaces 0
 * where it gave none, or when it does not run). */
void   zuSymExtLookup(const ZUSYMQUERY *paQueries, unsigned cQueries, ZUSYMANSWER *paAnswers);

#endif /* ZUSYMINT_H */
