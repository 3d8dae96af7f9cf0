/*
 * zulogint.h - what the sources of the log facility share: its state, the
 * line builder, the argument cursor and the internal check.
 */
#ifndef ZULOGINT_H
#define ZULOGINT_H

#include "zuLog/zulog.h"
#include "zuSem/zusem.h"

/* ---- State (zulog.cpp, zulogmod.cpp) ------------------------------------------ */
extern ZUFLAGS              fzuLogCurrent;      /* global flag word, 1            */
extern ZUSHRSEM             zushrzuLog;         /* over the module tree           */
extern PZUAVLULNODECORE     pavlModTree;        /* modules by handle              */
extern volatile ZUSIZE      ulLastModHandle;
extern volatile ZUSIZE      ulzulogModGeneration; /* grows when a module goes  */
extern volatile ZUSIZE      ulGlobalLastSeq;    /* sequences without a module     */
extern PZUAVLSTRNODECORE    pavlzulogTypedefs;  /* the built-in described types   */
extern ZUBOOL               fzulogInited;       /* zuLogInit has run              */
extern ZUMUTEX              zumtxLogFile;       /* one write to the log file      */
extern ZUMUTEX              zumtxLogMsg;        /* one fatal message at a time    */

/* The log's sink of failed assertion checks, installed by zuLogInit: an
 * Assert event, then a fatal message (zulogassert.cpp). */
ZUBOOL zulogAssertSink(const char *pszExpr, const char *pszFile, int iLine, const char *pszFunction);

/* Creates zumtxLogMsg exactly once, whichever thread comes first; FALSE
 * when it cannot be had (zulogfatalmsg.cpp). */
ZUBOOL zulogMsgMutexReady(void);

/* ---- Line slots and output (zulogbuffer.cpp) ------------------------------------ */
#define ZULOG_CB_SLOT           512u
#define ZULOG_SLOTS             128     /* slots in the 64 KB region        */
#define ZULOG_SLOTS_HANDED_OUT  126     /* the last two are never handed out */
#define ZULOG_CCH_LINE_MAX      (ZULOG_CB_SLOT - 2)     /* room for the line end */
#define ZULOG_CCH_TEXT_MAX      (ZULOG_CB_SLOT - 1)     /* a zuLogFixPrintf1 text */
#define ZULOG_CCH_REPORT_LINE   1024u   /* a longer event line is reported       */
#define ZULOG_CCH_REPORT_TEXT   982u    /* a longer zuLogFixPrintf1 text is too  */

/* Takes a free slot for the calling thread (waits, yielding, while all are
 * taken); its index.  A taken slot holds the id of the thread that took it. */
int   zulogGetBuffer(void);
/* Gives slot iBuffer back. */
void  zulogFreeBuffer(int iBuffer);
/* In a forked child: frees the slots that threads other than uForkTid (the
 * forking thread's id in the parent) held, and gives uForkTid's to the
 * calling thread. */
void  zulogSlotsForkChild(ZUSIZE uForkTid);
/* The slot's 512 bytes. */
char *zulogSlot(int iBuffer);
/* Writes the line of cchBuffer characters in slot iBuffer when fFlags has
 * bit 0x01: to the log file with a line end, or to the system log. */
void  zulogBufferPut(ZUFLAGS fFlags, int iBuffer, ZUSIZE cchBuffer);
/* Chooses the output and opens the log file (start-up); 0 or -1. */
int   zulogOutputInit(ZUBOOL fToFile, const char *pszName);
/* With zumtxLogFile held: has a log file again after zuLogGiveBackFile. */
void  zulogTakeFileBack(void);
/* Remembers and recalls the full length a zuLogFixPrintf1 text wanted. */
void  zulogSetWanted(int iBuffer, ZUSIZE cchWanted);
ZUSIZE zulogGetWanted(int iBuffer);

/* ---- Building one line (zulog.cpp) ----------------------------------------------
 * Text is appended up to cchMax characters and always NUL-terminated;
 * cchWanted counts what would have been written without the bound.  Reports
 * found while the line is built are made by zulogLineEnd, after its slot is
 * free, so that no report ever waits for a slot while holding one. */
typedef struct _zuLogLine
{
    char       *psz;
    ZUSIZE      cch;
    ZUSIZE      cchMax;
    ZUSIZE      cchWanted;
    ZUFLAGS     fFlags;                 /* the event's flag word       */
    int         iBuffer;                /* the slot the line goes from */
    ZUBOOL      fContinue;              /* a full line goes on in another (zuLogLong) */
    ZUSIZE      cchPrefix;              /* with fContinue: the prefix every line repeats */
} ZULOGLINE, *PZULOGLINE;

void zulogLineInit(PZULOGLINE pLine, char *pszBuffer, ZUSIZE cchMax);
void zulogLineAppend(PZULOGLINE pLine, const char *pszFormat, ...);
void zulogLineAppendV(PZULOGLINE pLine, const char *pszFormat, va_list args);
void zulogLineAppendText(PZULOGLINE pLine, const char *pach, ZUSIZE cch);
/* The event's flag word; unless it is 0 (nothing to do), a slot is taken
 * and holds the line prefix. */
ZUFLAGS zulogLineBegin(PZULOGLINE pLine, PZULOGSEQHANDLEDATA phSeq, PZULOGMODDATA pMod,
                       const char *pszFile, int iLine, const char *pszFunction, int iType);
/* Writes the line (pLine->fFlags permitting), frees its slot and makes the
 * reports. */
void zulogLineEnd(PZULOGLINE pLine);

/* The line prefix "module;seq;file(line);function();type-name: ". */
void zulogFormatCommon(PZULOGLINE pLine, PZULOGSEQHANDLEDATA phSeq, PZULOGMODDATA pMod,
                       const char *pszFile, int iLine, const char *pszFunction, int iType);
/* Appends the event's message: the arguments formatted by the type's
 * format (or by the first argument), or the text of an unknown type. */
void zulogLineAppendMessage(PZULOGLINE pLine, PZULOGMODDATA pMod, int iType, va_list args);

/* ---- Messages of any length (zulogtext.cpp) ----------------------------------------
 * A line begun by zulogLineBegin is made to go on: from then on, text that
 * does not fit makes zulogLineAppendText write the line up to the last line
 * end of its message and continue in the same slot after the prefix again. */
void zulogLineContinue(PZULOGLINE pLine);
/* zulogLineAppendText for a line that goes on. */
void zulogLineAppendContinued(PZULOGLINE pLine, const char *pach, ZUSIZE cch);

/* ---- Resolving an event (zulog.cpp) ----------------------------------------------- */
PZULOGMODDATA       zulogGetMod(HZULOGMOD hLogMod);
PZULOGSEQHANDLEDATA zulogGetSeq(int iDummy);
ZUFLAGS             zulogGetFlags(PZULOGMODDATA pMod, const char *pszFile, int iType);
void zulog(PZULOGSEQHANDLEDATA phSeq, PZULOGMODDATA pMod, const char *pszFile, int iLine,
           const char *pszFunction, int iType, ...);
void zulogv(PZULOGSEQHANDLEDATA phSeq, PZULOGMODDATA pMod, const char *pszFile, int iLine,
            const char *pszFunction, int iType, va_list args);

/* Files the built-in described types (start-up, zulogmod.cpp). */
void zulogTypedefsInit(void);

/* ---- The facility's own check ------------------------------------------------------
 * A failed condition is logged as a zuLogAssert event without module, with
 * the condition's text, and a breakpoint follows; evaluates to the truth. */
void zulogInternalError(const char *pszExpr, const char *pszFile, int iLine, const char *pszFunction);
#define ZULOG_CHECK_TEXT(expr, text) \
    ((expr) ? TRUE : (zulogInternalError(text, szFileId, __LINE__, szZubaseFunctionName), FALSE))
#define ZULOG_CHECK(expr) ZULOG_CHECK_TEXT(expr, #expr)

/* A string to print: psz, or NULL (printed "<NULL>") when it is not valid. */
inline const char *zulogPsz(const char *psz)
{
    return ZUVALIDPSZ(psz) ? psz : NULL;
}

#endif /* ZULOGINT_H */
