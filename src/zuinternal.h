/*
 * zuinternal.h - what every source file of the library includes: the shared
 * types, the platform contract, the pointer checks and the assertion check.
 */
#ifndef ZUINTERNAL_H
#define ZUINTERNAL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include "zubase.h"
#include "platform/zuplatform.h"

/* Each source file states its identification string once:
 *     ZU_FILE_ID("zustrsize.cpp");
 * which defines szFileId as "$Id: zustrsize.cpp,v 1.1 riravider Exp $". */
#define ZU_FILE_ID(name) \
    static const char szFileId[] __attribute__((unused)) = "$Id: " name ",v 1.1 riravider Exp $"

/* The function's own name, for the library's log and assertion calls. */
#define szZubaseFunctionName __func__

/* Pointer checks: 0x10000 <= p <= end of the user address space. */
#define ZUVALIDPTR(p) \
    ((uintptr_t)(p) >= ZU_ADDR_LOWEST && (uintptr_t)(p) <= ZU_ADDR_END)
#define ZUVALIDPSZ(psz) ZUVALIDPTR(psz)
#define ZUVALIDPTRRANGE(pv, cb) \
    ((uintptr_t)(pv) >= ZU_ADDR_LOWEST \
     && (uintptr_t)(pv) + (uintptr_t)(cb) >= (uintptr_t)(pv) \
     && (uintptr_t)(pv) + (uintptr_t)(cb) <= ZU_ADDR_END)

/* Reports a failed assertion check through the installed sink; TRUE when
 * the caller is to break (src/zuMisc/zuassert.cpp).  A check failed while
 * the same thread reports one is written to the standard error handle
 * alone and gives FALSE. */
ZUBOOL zuAssertMsg(const char *pszExpr, const char *pszFile, int iLine, const char *pszFunction);

/* A sink of failed assertion checks: reports one (each string valid or
 * NULL); TRUE when the caller is to break. */
typedef ZUBOOL (*PFNZUASSERTSINK)(const char *pszExpr, const char *pszFile, int iLine,
                                  const char *pszFunction);
/* Makes pfnSink the sink of every later report (NULL: the default sink);
 * the sink it replaces.  The log facility installs its own as it starts. */
PFNZUASSERTSINK zuAssertSetSink(PFNZUASSERTSINK pfnSink);
/* The default sink: "\r\nAssertion Failed!\r\nExpr:\t...\rFile:\t...\rLine:\t...
 * \rFunc:\t...\r\n" on the standard error handle; TRUE. */
ZUBOOL zuAssertDefaultSink(const char *pszExpr, const char *pszFile, int iLine, const char *pszFunction);

/* The assertion check: report, optionally break, then go on.  Evaluates to
 * the condition's truth, so a caller may also act on a failed check:
 *     if (!ZUASSERT(ZUVALIDPTR(p))) return NULL; */
#define ZUASSERT_TEXT(expr, text) \
    ((expr) ? TRUE \
            : ((zuAssertMsg(text, szFileId, __LINE__, szZubaseFunctionName) \
                    ? zuOsBreakpoint() : (void)0), FALSE))
#define ZUASSERT(expr) ZUASSERT_TEXT(expr, #expr)

#define ZU_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#endif /* ZUINTERNAL_H */
