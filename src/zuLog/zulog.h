/*
 * zulog.h - the log facility: typed events of registered modules, call
 * sequences, function entry and exit with parameter values printed by
 * described types, output to the log file or the system log, fatal messages
 * and the assertion report.
 *
 * Every event becomes one line, at most 510 characters and a line end (a
 * message logged by zuLogLong may take several):
 *     module;sequence;file(line);function();type-name: message
 * Logging never fails toward the caller, allocates nothing and may be done
 * from any thread at any time (before zuLogInit the line goes to the system
 * log).
 */
#ifndef ZULOG_H
#define ZULOG_H

#include "zuinternal.h"
#include "zuAVL/zuavl.h"

/* ---- Event types -----------------------------------------------------------
 * 0 to 11 are built in and known to every module; a module's own types are
 * numbered from ZULOG_TYPE_USER in the order of its paUserTypes table. */
#define ZULOG_TYPE_LOGINIT      0       /* "LogInit"                        */
#define ZULOG_TYPE_INITMOD      1       /* "InitMod"                        */
#define ZULOG_TYPE_TERMMOD      2       /* "TermMod"                        */
#define ZULOG_TYPE_START        3       /* "Start": a call sequence opens   */
#define ZULOG_TYPE_ENTRY        4       /* "Entry": a function's parameters */
#define ZULOG_TYPE_EXIT         5       /* "Exit": a function's result      */
#define ZULOG_TYPE_STOP         6       /* "Stop": a call sequence closes   */
#define ZULOG_TYPE_PRINTF       7       /* "Printf": format is the 1st arg  */
#define ZULOG_TYPE_ASSERT       8       /* "Assert": "%s"                   */
#define ZULOG_TYPE_LOGASSERT    9       /* "zuLogAssert": format is 1st arg */
#define ZULOG_TYPE_LOGMSG       10      /* "zuLogMsg": "%s\r\n%s"           */
#define ZULOG_TYPE_QUILLOCK     11      /* "Quillock": format is 1st arg    */
#define ZULOG_TYPE_LAST         11      /* last built-in type               */
#define ZULOG_TYPE_LAST_REQ     8       /* built-in settings a module needs */
#define ZULOG_TYPE_USER         0x1000  /* first type of a module's own     */

/* ---- Flag words --------------------------------------------------------------
 * Global, module, event type and source file each have one; 0 is off, bit
 * 0x01 writes the event, 0x10 is allowed and has no effect on output. */
#define ZULOG_FLAGS_MASK        0x11u
#define ZULOG_FLAGS_AS_ABOVE    0xFFFFu /* this level takes the level above's */

/* ---- Size words of described types and members ------------------------------ */
#define ZULOG_TYPEDEF_SIZE      0x0FFFu /* size in bytes                         */
#define ZULOG_TYPEDEF_REF       0x4000u /* member: format gets its address       */
#define ZULOG_TYPEDEF_PTR       0x8000u /* argument is a pointer (size word 4)   */

/* A module's own event type. */
typedef struct zuLogTypeInfo
{
    const char *pszType;                /* name shown in the line            */
    const char *pszFormat;              /* message format, NULL: first arg   */
    ZUFLAGS     fCurrent;               /* in force (AS_ABOVE: the module's) */
    ZUFLAGS     fDefault;
} ZULOGTYPEINFO, *PZULOGTYPEINFO;

/* A module's setting for one built-in type, indexed by type number. */
typedef struct zuLogDefTypeInfo
{
    ZUFLAGS     fCurrent;
    ZUFLAGS     fDefault;
} ZULOGDEFTYPEINFO, *PZULOGDEFTYPEINFO;

/* A source file with a setting of its own; the key is the bare file name,
 * matched exactly against the file argument of an event. */
typedef struct zuLogFileInfo
{
    union
    {
        const char         *pszFile;    /* aliases the node core's key */
        ZUAVLSTRNODECORE    avlnodecore;
    } u1;
    ZUFLAGS     fCurrent;
    ZUFLAGS     fDefault;
} ZULOGFILEINFO, *PZULOGFILEINFO;

/* A member of a described structure. */
typedef struct zuLogMemberInfo
{
    const char *pszName;
    const char *pszFormat;              /* gets the value, or the address with REF */
    ZUSIZE      cb;                     /* size word: size, REF, PTR              */
    ZUSIZE      offset;                 /* byte offset in the structure           */
} ZULOGMEMBERINFO, *PZULOGMEMBERINFO;

/* A described data type: its name exactly as prototypes write it (single
 * spaces), a format for plain values, or members for a structure. */
typedef struct zuLogTypedefInfo
{
    union
    {
        const char         *pszType;    /* aliases the node core's key */
        ZUAVLSTRNODECORE    avlnodecore;
    } u1;
    const char         *pszFormat;      /* plain types: format of the value    */
    ZUSIZE              cb;             /* size word                           */
    ZUSIZE              cMembers;       /* 0 for a plain type                  */
    PZULOGMEMBERINFO    paMembers;      /* NULL when cMembers is 0             */
} ZULOGTYPEDEFINFO, *PZULOGTYPEDEFINFO;

/* The record a module registers; supplied by the module, kept by the log
 * facility from zuLogInitMod to zuLogTermMod and unchanged meanwhile.  The
 * members from avlnodecore on are the facility's. */
typedef struct zuLogModuleData
{
    const char         *pszModuleName;          /* shown in every line       */
    const char         *pszModuleDescription;   /* one line                  */
    int32_t             cTypedefs;
    PZULOGTYPEDEFINFO   paTypedefs;
    int32_t             cUserTypes;
    PZULOGTYPEINFO      paUserTypes;
    int32_t             cDefTypes;              /* >= ZULOG_TYPE_LAST_REQ    */
    PZULOGDEFTYPEINFO   paDefTypes;
    int32_t             cFiles;
    PZULOGFILEINFO      paFiles;
    uint16_t            fCurrent;               /* module flag word in force */
    uint16_t            fDefault;
    ZUAVLULNODECORE     avlnodecore;            /* key: the module handle    */
    PZUAVLSTRNODECORE   pavlTypedefs;           /* paTypedefs by name        */
    PZUAVLSTRNODECORE   pavlFiles;              /* paFiles by name           */
    volatile ZUSIZE     ulLastSeq;              /* last sequence number      */
} ZULOGMODDATA, *PZULOGMODDATA;

/* A call-sequence handle: 16 bytes in the caller's stack frame; the live
 * record sits at their first 8-byte boundary. */
typedef struct zuLogSeqHandle
{
    unsigned char achMagic[16];
} ZULOGSEQHANDLE, *PHZULOGSEQ;

typedef struct zuLogSeqHandleData
{
    uint32_t    ulMagic;                /* ZULOG_SEQ_MAGIC while live       */
    uint32_t    ulSeq;                  /* number | ZULOG_SEQ_LIVE          */
} ZULOGSEQHANDLEDATA, *PZULOGSEQHANDLEDATA;

#define ZULOG_SEQ_MAGIC         0xDEADC0DEu
#define ZULOG_SEQ_LIVE          0xC0000000u
#define ZULOG_SEQ_NUMBER        0x3FFFFFFFu

/* ---- Start-up ------------------------------------------------------------------ */

/* Opens the facility once: makes the log the sink of failed assertion checks
 * (zuAssertSetSink: an Assert event and a fatal message), reads
 * ZULOG_LOGTOSYSTEM and ZULOG_LOGFILENAME from the process environment,
 * opens the log file (or chooses the system log) and logs LogInit; 0, or -1
 * when no log file could be opened.  Later calls return 0 and do nothing
 * else.  Not to be raced by a first call on another thread. */
int zuLogInit(void);
/* For the C-library front end, at its start, after zuLogInit: the log file
 * is closed while it holds nothing but header lines (the LogInit, InitMod
 * and TermMod events), which are kept; the first other line, or a fork,
 * has a log file again as start-up has it (the name, then -1 to -9: the
 * file given back, unless another process has taken it meanwhile), with
 * the header lines written first.  So a process that reports nothing holds
 * no descriptor of the log, and children share their parent's file. */
void zuLogGiveBackFile(void);

/* ---- Events -------------------------------------------------------------------- */

/* Logs one event of type iType for module hLogMod (0: none) at the calling
 * site; the arguments are those of the type's format, preceded by the format
 * itself for the types that have none (Printf, zuLogAssert, Quillock).  Never
 * fails toward the caller, allocates nothing, any thread, any time. */
void zuLog(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction, int iType, ...);
/* zuLog with an argument list. */
void zuLogv(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction, int iType, va_list args);

/* zuLog for a message of any length: a message that a line cannot hold goes
 * on in further events of the same site and type, each ending at a line end
 * ("\r\n", left out) of the message, so that their messages joined by "\r\n"
 * give the whole message; a line of it too long for an event is cut where
 * the event is full and goes on in the next one.  Lines of other threads'
 * events may come in between.  Never fails toward the caller, allocates
 * nothing, any thread, any time. */
void zuLogLong(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction, int iType, ...);
/* zuLogLong with an argument list. */
void zuLogLongv(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction, int iType, va_list args);

/* Takes a line slot, formats the text into it (at most 511 characters) and
 * returns the slot's index for zuLogFixPrintf2; waits while all slots are
 * taken. */
int  zuLogFixPrintf1(const char *pszFormat, ...);
/* Logs the text of slot iBuffer (taken by zuLogFixPrintf1) unchanged as the
 * message of an event of type iType and frees the slot; needs no other slot,
 * so it never waits. */
void zuLogFixPrintf2(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction, int iType, int iBuffer);

/* ---- Modules ------------------------------------------------------------------- */

/* Checks and registers pMod, logs its InitMod event at the calling site and
 * returns its handle; 0 when the record is unusable or the lock failed. */
HZULOGMOD zuLogInitMod(PZULOGMODDATA pMod, const char *pszFile, int iLine, const char *pszFunction);
/* Logs the module's TermMod event and removes it; the record stays the
 * module's. */
void      zuLogTermMod(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction);

/* The library's own module ("Zubase"), 0 until InitZubaseLog has run. */
extern HZULOGMOD hzuLogMod;
/* Registers the library's module once; 0, or -1 when registration failed. */
int InitZubaseLog(void);

/* ---- Call sequences and function tracing ------------------------------------------
 * pszFuncProto is the parameter list, each parameter written as type, one
 * space, name ("int a, char * psz"); each value is printed by its type's
 * description (the module's own types first, then the built-in C types), a
 * type that is not described as a 32-bit hexadecimal value.
 *
 * Where the values come from:
 *  - fOptlink TRUE (the argument form): the values follow as further
 *    arguments, one per parameter.  Integers of up to 32 bits and pointers
 *    are passed as themselves.  A structure passed by value (a described type
 *    with members and without ZULOG_TYPEDEF_PTR) is read back as the system's
 *    calling convention passes it: on i386 from the argument area, its size
 *    rounded up to 4 bytes; on x86-64 from the next general registers when it
 *    has at most 16 bytes and enough of them are left, else from the argument
 *    area, its size rounded up to 8 bytes.  So on x86-64 such a structure may
 *    only hold integer and byte members, aligned to at most 8 bytes (a
 *    structure with floating-point members travels in other registers: pass
 *    it by pointer, with a ZULOG_TYPEDEF_PTR type).
 *  - fOptlink FALSE (the memory form): exactly one further argument follows,
 *    a pointer to the parameters laid out in argument slots of the pointer's
 *    size (4 bytes on i386, where it may point at the caller's own parameters;
 *    8 bytes on x86-64): an integer or pointer fills one slot (integers in its
 *    low bytes), a structure by value its size rounded up to whole slots.  An
 *    invalid pointer prints "???" for every value.
 * Return values of zuLogExit/zuLogStop follow the same rules as one further
 * argument (pszReturnType NULL: a 32-bit integer). */

/* Opens a call sequence in the caller's handle area phSeq (a new number of
 * the module) and logs its Start event with the parameter values; 0. */
int  zuLogStart(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction,
                PHZULOGSEQ phSeq, const char *pszFuncProto, ZUBOOL fOptlink, ...);
/* Logs the Stop event with the returned value and closes the sequence phSeq
 * (NULL: the calling thread's innermost live one). */
void zuLogStop(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction,
               PHZULOGSEQ phSeq, const char *pszReturnType, ...);
/* Logs an Entry event with the parameter values, inside the innermost live
 * call sequence of the thread (if any); 0. */
int  zuLogEntry(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction,
                const char *pszFuncProto, ZUBOOL fOptlink, ...);
/* Logs an Exit event with the returned value, inside the innermost live call
 * sequence of the thread. */
void zuLogExit(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction,
               const char *pszReturnType, ...);

/* ---- Fatal messages ------------------------------------------------------------------
 * The codes request the buttons (the default answer) and are the answers. */
#define ZULOGMSG_OK             1       /* OK                              */
#define ZULOGMSG_YES            2       /* Yes, No (Yes)                   */
#define ZULOGMSG_NO             3       /* Yes, No (No)                    */
#define ZULOGMSG_ABORT          4       /* Abort, Retry, Ignore (Abort)    */
#define ZULOGMSG_RETRY          5       /* Abort, Retry, Ignore (Retry)    */
#define ZULOGMSG_IGNORE         6       /* Abort, Retry, Ignore (Ignore)   */

/* Logs the title and the message whole (zuLogMsg events, see zuLogLong) and
 * shows the message: on the controlling terminal as a prompt with the
 * buttons of the style (fFlags & 0xF; 0 and 7 to 15 show OK), unless
 * ZULOGMSG_VIO_MESSAGEBOX_DISABLED is set; otherwise as text on the
 * standard error handle.  Returns the button chosen, or the style when
 * nothing was chosen; a call made while the same thread shows one returns
 * the style at once.  Other threads wait their turn. */
int zuLogFatalMessage(ZUSIZE fFlags, const char *pszTitle, const char *pszExplanation,
                      const char *pszFile, int iLine, const char *pszFunction,
                      const char *pszFormat, ...);

/* ---- Fork ------------------------------------------------------------------------
 * For the fork handlers of the process; the forking thread must not be inside
 * the facility (in an event or a message) when it forks. */

/* Before the fork: takes the facility's locks in their order (the message
 * mutex, the module tree for writing, the log file mutex), waiting for the
 * threads inside each to leave it; call it after the heaps' locks and the
 * registry are taken and before the page blocks' record lock. */
void zulogForkPrepare(void);
/* In the parent after the fork: gives back what zulogForkPrepare took. */
void zulogForkParent(void);
/* In the child after the fork (its thread ids already its own): makes those
 * locks new and free, and frees the line slots other threads held. */
void zulogForkChild(void);

#endif /* ZULOG_H */
