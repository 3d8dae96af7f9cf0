/*
 * quillockreports.h - every text the debug heap and its front ends report:
 * the titles and explanations of the messages, the message forms, and one
 * reporter (or, where a front end delivers the text itself, one formatter)
 * per kind of report.  A new report kind gets its texts here and nowhere
 * else; the code that finds the fault fills a record and hands it over.
 *
 * A formatter writes the whole text into the caller's buffer of cch bytes
 * (cut to it, NUL ended) and returns its length; it reads only its
 * arguments.  A reporter formats into a buffer of the kind's size and
 * delivers the text: QuillockReport logs it at the call site and shows it
 * with the offer to break into the debugger.
 */
#ifndef ZUHEAP_QUILLOCKREPORTS_H
#define ZUHEAP_QUILLOCKREPORTS_H

#include "quillock.h"
#include "quillockops.h"

/* ---- Titles and explanations ---------------------------------------------- */

inline constexpr char szQuillockTitleBadPointer[]   = "Quillock - Bad Pointer!";
inline constexpr char szQuillockTitleTFViolation[]  = "QuillockHeapCheck - Trad.fence Violation!";
inline constexpr char szQuillockTitleWriteAfterFree[] = "Quillock - Write after free!";
inline constexpr char szQuillockTitleEFViolation[]  = "Quillock - EF Violation!";

inline constexpr char szQuillockExplainBreak[]      = "Press 'NO' to hit a breakpoint. Press 'YES' to continue.";
inline constexpr char szQuillockExplainFix[]        = "Press 'YES' to try fix the violation by committing the page.";
inline constexpr char szQuillockExplainCrash[]      = "Press 'OK' to crash.";

/* The prefix of the log events of the heap check's reports. */
inline constexpr char szQuillockLogPrefixCheck[]    = "HeapCheck: ";

/* ---- The report sink -------------------------------------------------------- */

/* Logs the text whole (as several events when it is long) with the debug
 * heap's type at the call site and shows it as a fatal message with the
 * title and the "break / continue" explanation, preselecting the break when
 * fBreak; raises the breakpoint unless the answer is Yes. */
struct _QuillockSummary;
void QuillockReport(ZUBOOL fBreak, const char *pszTitle, const char *pszLogPrefix, const char *pszText,
                    const char *pszFile, int iLine, const char *pszFunction,
                    struct _QuillockSummary *pSum = NULL);

/* ---- The summary of a report, for heaps with report hooks ----------------------
 * A heap a front end gave report hooks (QuillockSetReportHooks, quillocksvc.h:
 * the C-library front end's) adds to each of its reports, after the text
 * above, a summary in plain words and the stacks of the events:
 *     Summary: heap-use-after-free READ: 3 bytes inside a freed 40-byte block, in thread 4711.
 *     Where it happened:
 *     #0 0x... in main uaf.c:11 (uaf+0x119b)
 *     Where the block was allocated:
 *     ...
 * The code that finds the fault starts a summary record for its heap
 * (QuillockSummaryStart) and hands it to the reporter, which completes it
 * from the report's own record; the hooks capture the stack of the moment
 * (a fault's is the snapshot's), render a stack's frames and say
 * whether the report is suppressed: a suppressed report is neither logged
 * nor shown and does not break. */

/* enmKind: what a summary calls the report. */
enum
{
    enmSumNone,
    enmSumUseAfterFree,         /* a fault in a freed block          */
    enmSumOverflow,             /* a fault past a block's end        */
    enmSumUnderflow,            /* a fault before a block's start    */
    enmSumWild,                 /* a fault in available heap space   */
    enmSumDoubleFree,           /* a freed block released again      */
    enmSumInvalidFree,          /* no block's user pointer released  */
    enmSumMismatch,             /* released by another family        */
    enmSumFence,                /* a damaged pattern fence or slack  */
    enmSumFreedWritten,         /* a packed freed block written      */
    enmSumLeak                  /* a block nothing reaches at exit   */
};

/* aidStacks: the events whose stacks a summary shows, in this order. */
enum
{
    enmSumStackHere,            /* where it happened (captured by the reporter) */
    enmSumStackAlloc,           /* where the block was allocated                */
    enmSumStackReAlloc,         /* where it was resized last                    */
    enmSumStackFree,            /* where it was freed                           */
    enmSumStackCount
};

typedef struct _QuillockSummary QUILLOCKSUMMARY;

/* What a front end's heaps report beyond the seed's texts.  All run with
 * the reporting heap's lock held (in the fault handler too): they allocate
 * nothing of the C heap and wait for no heap. */
typedef struct _QuillockReportHooks
{
    /* The stack of the calling thread in the stack depot (zuStack/zustack.h);
     * its id, 0 for none. */
    uint32_t (*pfnCapture)(void);
    /* Renders the stack idStack as "#N ..." lines ended by "\r\n" into psz
     * (cch bytes, NUL ended); returns the length, 0 for none. */
    ZUSIZE (*pfnStackText)(uint32_t idStack, char *psz, ZUSIZE cch);
    /* TRUE when the completed report pSum is suppressed (and counted so);
     * pszCaller is the call-site text of the call that found it. */
    ZUBOOL (*pfnSuppressed)(const QUILLOCKSUMMARY *pSum, const char *pszCaller);
} QUILLOCKREPORTHOOKS;

struct _QuillockSummary
{
    const QUILLOCKREPORTHOOKS *pHooks;  /* NULL: no summary */
    uint8_t     enmKind;        /* enmSum... */
    uint8_t     enmAccess;      /* a fault's access */
    uint8_t     enmFinding;     /* enmBad...: where a bad pointer points */
    ZUBOOL      fInBlock;       /* off and cbUser place the access in a block: */
    ZUBOOL      fFreed;         /* a freed one */
    intptr_t    off;            /* the access's offset from the user data */
    ZUSIZE      cbUser;
    ZUSIZE      cDamaged;       /* fence: the bytes overwritten */
    ZUBOOL      fSlack;         /* fence: in the slack after the data */
    const char *pszOp;          /* the operation that found it ("free", "realloc", ...) */
    const char *pszAllocName;   /* mismatch: the families */
    const char *pszReleaseName;
    ZUBOOL      fHereSet;       /* a fault: the here-stack is the faulting code's, not captured */
    const void *pvIP;           /* a fault's instruction; NULL: none */
    uint32_t    aidStacks[enmSumStackCount];
};

/* Starts the summary of a report of pHeap: every member zero, the hooks
 * pHeap has (none: no summary). */
void QuillockSummaryStart(QUILLOCKSUMMARY *pSum, PQUILLOCK pHeap);
/* The stack ids of the block pIN's history into the enmSumStackAlloc,
 * ReAlloc and Free entries of paidStacks (0 for an unset record). */
void QuillockHistoryStacks(const INFONODE *pIN, uint32_t *paidStacks);
/* The summary's text: the summary line and the stacks it holds (the
 * here-stack captured already). */
ZUSIZE QuillockFormatSummary(char *psz, ZUSIZE cch, const QUILLOCKSUMMARY *pSum);
/* The head of a group of leaks at exit, as a summary line:
 *     Summary: leak: 77 bytes in 1 block allocated from:
 * then the stack (or, without one, the call site) follows. */
inline constexpr char szQuillockFmtLeakGroup[] = "Summary: leak: %llu byte%s in %u block%s allocated from:\r\n";
ZUSIZE QuillockFormatLeakGroup(char *psz, ZUSIZE cch, unsigned long long cb, ZUSIZE cBlocks);
/* The line at exit that counts the suppressed reports and leaks. */
inline constexpr char szQuillockFmtSuppressed[] =
    "Quillock: %u report%s and %u leak%s were suppressed (QUILLOCK_SUPPRESSIONS).\r\n";
ZUSIZE QuillockFormatSuppressed(char *psz, ZUSIZE cch, ZUSIZE cReports, ZUSIZE cLeaks);
/* The message of a malformed line of the suppressions file. */
inline constexpr char szQuillockFmtSuppressionBad[] =
    "Quillock: %s:%u: \"%s\" is no suppression (leak:PATTERN or report:PATTERN); the line is ignored.\r\n";
inline constexpr char szQuillockFmtSuppressionFile[] =
    "Quillock: the suppressions file %s cannot be read%s; nothing is suppressed.\r\n";
#define QUILLOCK_CCH_SUPPRESSIONBAD 512u
ZUSIZE QuillockFormatSuppressionBad(char *psz, ZUSIZE cch, const char *pszFile, ZUSIZE iLine, const char *pszLine);
ZUSIZE QuillockFormatSuppressionFile(char *psz, ZUSIZE cch, const char *pszFile, ZUBOOL fTooLarge);
/* Room for a report's text with its summary and four stacks. */
#define QUILLOCK_CCH_SUMMARY        0x6000u

/* ---- Placement of the C-library front end's blocks ----------------------------
 * The reports of an access to a block (a damaged fence, a write after free,
 * a fault) of the C-library front end's heaps (those of sliced check,
 * QuillockSetSlicedCheck) end with a line that says how the block was
 * placed, and so what it means that no fault stopped the access; the
 * other heaps' reports are as they always were. */

inline constexpr char szQuillockPlacedGuarded[] =
    "Placement: guarded (an access beyond its slack into the electric fence, or to it after its "
    "free, faults at the instruction).";
inline constexpr char szQuillockPlacedPacked[] =
    "Placement: packed between pattern fences (no access faults: writes beyond the block or after "
    "its free are found at free, by the heap check or at exit, reads not at all; the "
    "QUILLOCK_GUARD_ settings guard chosen blocks).";
#define QUILLOCK_CCH_PLACEMENT      256u

/* Appends the placement line of the block pIN (enmFallback: packed) to the
 * report text psz of cchText characters in a buffer of cch bytes, on a
 * line of its own (ended as the text was); returns the new length. */
ZUSIZE QuillockAppendPlacement(char *psz, ZUSIZE cch, ZUSIZE cchText, const INFONODE *pIN);

/* ---- Bad pointer (quillockmisuse.cpp) ----------------------------------------
 * A pointer given to an operation that is not the user pointer of a block in
 * use, and what it points into instead. */

inline constexpr char szQuillockBadHeap[]           = "Bad heap specified\r\n";
inline constexpr char szQuillockFmtBadInUsed[] =
    "%s: Bad pointer %p specified. The pointer points a within block in use.\r\n"
    "%spvUser=%p cbUser=%p pvBlock=%p cbBlock=%p\r\n%s\r\n%s";
inline constexpr char szQuillockFmtBadInFreed[] =
    "%s: Bad pointer %p specified. The pointer points a within block which was freed.\r\n"
    "%spvUser=%p cbUser=%p pvBlock=%p cbBlock=%p\r\n%s\r\n%s\r\n%s";
inline constexpr char szQuillockFmtBadInAvail[] =
    "%s: Bad pointer %p specified. The pointer points a within block which is available.\r\n"
    "%spvBlock=%p cbBlock=%p";
inline constexpr char szQuillockFmtBadInModule[] =
    "%s: The pointer specified, %p, is not found in the heap.\r\n"
    "The address is located in module %s object %d at offset %p.";
inline constexpr char szQuillockFmtBadOnStack[] =
    "%s: The pointer specified, %p, is not found in the heap.\r\nStack pointer!";
inline constexpr char szQuillockFmtBadNowhere[] = "%s: The pointer specified, %p, is not found in the heap.";
inline constexpr char szQuillockFmtBadInvalid[] = "%s: The pointer specified, %p, is not a valid address.";

/* The size of the name buffer of the module lookup. */
#define QUILLOCK_CCH_MODULE         64u
/* The message of a bad pointer: two call-site texts, or three. */
#define QUILLOCK_CCH_BADPOINTER     (256u + 3 * QUILLOCK_CCH_LOCTIME)

/* What a bad pointer was found in. */
enum
{
    enmBadInUsed,               /* inside a block in use          */
    enmBadInFreed,              /* inside a freed block           */
    enmBadInAvail,              /* inside an available region     */
    enmBadInModule,             /* inside a loaded module         */
    enmBadOnStack,              /* on the calling thread's stack  */
    enmBadNowhere,              /* nowhere                        */
    enmBadInvalid               /* not a valid address            */
};

/* Everything the message of a bad pointer needs, copied while the owning
 * heap was locked; the block's fields and texts are read only for the
 * findings inside a heap, the module's only for enmBadInModule. */
typedef struct _QuillockBadPointer
{
    uint8_t     enmFinding;     /* enmBad... */
    ZUBOOL      fOtherHeap;     /* the block belongs to another heap */
    void       *pvUser;
    ZUSIZE      cbUser;
    void       *pvBlock;
    ZUSIZE      cbBlock;
    char        szAlloc[QUILLOCK_CCH_LOCTIME];
    char        szReAlloc[QUILLOCK_CCH_LOCTIME];
    char        szFree[QUILLOCK_CCH_LOCTIME];
    char        szModule[QUILLOCK_CCH_MODULE];
    ZUSIZE      iObject;
    uintptr_t   uOffset;
    uint32_t    aidStacks[enmSumStackCount];    /* the block's history (QuillockHistoryStacks) */
} QUILLOCKBADPOINTER;

/* The message of the bad pointer pv given to the operation pszHeapFunc. */
ZUSIZE QuillockFormatBadPointer(char *psz, ZUSIZE cch, const QUILLOCKBADPOINTER *pBad, const char *pszHeapFunc,
                                const void *pv);
/* Reports it (QuillockReport, breaking when QUILLOCK_BREAK_ON_BAD_POINTERS). */
void QuillockReportBadPointer(const QUILLOCKBADPOINTER *pBad, const char *pszHeapFunc, const void *pv,
                              const char *pszFile, int iLine, const char *pszFunction,
                              QUILLOCKSUMMARY *pSum = NULL);

/* ---- Mismatched release (quillockfamily.cpp) --------------------------------- */

inline constexpr char szQuillockFmtMismatch[] =
    "%s: Mismatched release of pointer %p. The block was allocated by %s and is released by %s.\r\n"
    "pvUser=%p cbUser=%p pvBlock=%p cbBlock=%p\r\n%s\r\n%s";
#define QUILLOCK_CCH_MISMATCH       (256u + 2 * QUILLOCK_CCH_LOCTIME)

/* The message of the block pIN released by pszReleasedBy in pszHeapFunc. */
ZUSIZE QuillockFormatMismatch(char *psz, ZUSIZE cch, const INFONODE *pIN, const char *pszReleasedBy,
                              const char *pszHeapFunc);
/* Reports it as a bad pointer. */
void QuillockReportMismatch(const INFONODE *pIN, const char *pszReleasedBy, const char *pszHeapFunc,
                            const char *pszFile, int iLine, const char *pszFunction,
                            QUILLOCKSUMMARY *pSum = NULL);

/* ---- Damaged traditional fence (quillockcheck.cpp) --------------------------- */

inline constexpr char szQuillockFmtTFViolation[] =
    "Trad.fence Violated at offset %c%p (%d)! pvUser=%p cbUser=%p%s\r\n%s\r\n%s";
inline constexpr char szQuillockFallbackMark[] = " (fallback block)";
#define QUILLOCK_CCH_TFVIOLATION    (128u + 2 * QUILLOCK_CCH_LOCTIME)

/* The message of the fence of pIN damaged with cIntact bytes next to the
 * user data intact, before the data (chSign '-') or after it ('+'). */
ZUSIZE QuillockFormatTFViolation(char *psz, ZUSIZE cch, const INFONODE *pIN, char chSign, ZUSIZE cIntact);
/* Reports it (breaking when QUILLOCK_BREAK_ON_VIOLATED_TF), with the
 * placement line, the summary and the stacks when pSum has report hooks. */
void QuillockReportTFViolation(const INFONODE *pIN, char chSign, ZUSIZE cIntact, const char *pszFile, int iLine,
                               const char *pszFunction, QUILLOCKSUMMARY *pSum = NULL);

/* ---- Fallback placement (quillockfallback.cpp, quillockbudget.cpp) ---------- */

inline constexpr char szQuillockFmtWriteAfterFree[] =
    "Freed block written after free at offset %c%p (%d)! pvUser=%p cbUser=%p (fallback block)"
    "\r\n%s\r\n%s%s%s";
#define QUILLOCK_CCH_WRITEAFTERFREE (160u + 3 * QUILLOCK_CCH_LOCTIME)

/* The message of the freed fallback block pIN written at offset off from
 * its user data. */
ZUSIZE QuillockFormatWriteAfterFree(char *psz, ZUSIZE cch, const INFONODE *pIN, intptr_t off);
/* Reports it (breaking when QUILLOCK_BREAK_ON_VIOLATED_TF), with the
 * placement line, the summary and the stacks when pSum has report hooks. */
void QuillockReportWriteAfterFree(const INFONODE *pIN, intptr_t off, const char *pszFile, int iLine,
                                  const char *pszFunction, QUILLOCKSUMMARY *pSum = NULL);

inline constexpr char szQuillockFmtFallbackOn[] =
    "Quillock: %u of the %u memory mappings the process may have are taken: new blocks "
    "of up to %u bytes are packed into committed pages between pattern fences "
    "(fallback placement) until mappings free up.\r\n";
inline constexpr char szQuillockFmtFallbackOff[] =
    "Quillock: memory mappings are free again (%u of %u taken): new blocks are "
    "placed against electric fences again.\r\n";
#define QUILLOCK_CCH_FALLBACKSWITCH 320u

/* The note that the fallback placement starts (fOn) or ends, cMaps of the
 * cLimit mappings taken; blocks of up to cbMax bytes are packed. */
ZUSIZE QuillockFormatFallbackSwitch(char *psz, ZUSIZE cch, ZUBOOL fOn, ZUSIZE cMaps, ZUSIZE cLimit, ZUSIZE cbMax);
/* Logs the note at the call site and, when fShow, writes it to the standard
 * error handle. */
void QuillockReportFallbackSwitch(ZUBOOL fOn, ZUSIZE cMaps, ZUSIZE cLimit, ZUSIZE cbMax, ZUBOOL fShow,
                                  const char *pszFile, int iLine, const char *pszFunction);

inline constexpr char szQuillockFmtGuardOn[] =
    "Quillock: the blocks with electric fences hold %u KB of the %u KB they may "
    "(QUILLOCK_MAX_GUARDED): new blocks of up to %u bytes are packed into committed pages "
    "between pattern fences (fallback placement) until they need less.\r\n";
inline constexpr char szQuillockFmtGuardOff[] =
    "Quillock: guarded memory is free again (%u of %u KB needed): new blocks are "
    "placed against electric fences again.\r\n";

/* The note that the fallback placement for the budget of guarded memory
 * starts (fOn) or ends, cKB of the cKBLimit KB held or needed; blocks of up
 * to cbMax bytes are packed. */
ZUSIZE QuillockFormatGuardSwitch(char *psz, ZUSIZE cch, ZUBOOL fOn, ZUSIZE cKB, ZUSIZE cKBLimit, ZUSIZE cbMax);
/* Logs the note at the call site and, when fShow, writes it to the standard
 * error handle. */
void QuillockReportGuardSwitch(ZUBOOL fOn, ZUSIZE cKB, ZUSIZE cKBLimit, ZUSIZE cbMax, ZUBOOL fShow,
                               const char *pszFile, int iLine, const char *pszFunction);

inline constexpr char szQuillockSwitchesLogged[] =
    "Quillock: new blocks keep switching between guarded and packed placement: "
    "further switches are only logged.\r\n";

/* Logs and shows szQuillockSwitchesLogged. */
void QuillockReportSwitchesLogged(const char *pszFile, int iLine, const char *pszFunction);

/* ---- Access violation in guarded pages (quillockexcept.cpp) ------------------ */

inline constexpr char szQuillockFmtFaultInUse[] =
    "Attempted %s access at %p from %p.\r\nThis is within an used block: pvBlock=%p cbBlock=%p pvUser=%p cbUser=%p";
inline constexpr char szQuillockFmtFaultInFreed[] =
    "Attempted %s access at %p from %p.\r\nThis is within a freed block: pvBlock=%p cbBlock=%p pvUser=%p cbUser=%p";
inline constexpr char szQuillockFmtFaultInAvail[] =
    "Attempted %s access at %p from %p.\r\nThis is within an available block: pvBlock=%p cbBlock=%p";
inline constexpr char szQuillockFmtFaultBadType[] = "Invalid node type! enmType=%d.";
inline constexpr char szQuillockFmtFaultBox[] =
    "Violation at %p. Attempted %s access.\r\nIP=%p\r\n%s\r\nThe heap block is %s.\r\n"
    "pvUser=%p  cbUser=%p\r\npvBlock=%p  cbBlock=%p\r\n%s%s%s%s";
inline constexpr char szQuillockFmtFaultIP[]   = "EIP is in %s 0x%04x:0x%08x\r\n";

/* The size of the module name of the instruction's address. */
#define QUILLOCK_CCH_FAULTMODULE    24u
/* The event and the box of a fault. */
#define QUILLOCK_CCH_FAULTEVENT     256u
#define QUILLOCK_CCH_FAULTBOX       (512u + 3 * QUILLOCK_CCH_LOCTIME)

/* The part of a block a faulting access touched. */
enum
{
    enmFaultNoPart,             /* no block in use or freed: an available region */
    enmFaultUserData,
    enmFaultEFence,             /* the electric fence */
    enmFaultTFence              /* the traditional fence, between the two */
};

/* A fault in a heap's guarded pages: the snapshot taken under the heap's
 * hold and its classification (QuillockClassifyFault). */
typedef struct _QuillockFault
{
    INFONODE    Node;           /* a copy of the record of the block or region */
    uintptr_t   uAccess;        /* the faulting address */
    ENMACCESS   enmAccess;
    const void *pvIP;           /* the faulting instruction */
    ZUBOOL      fIPModule;      /* a module holds pvIP: */
    char        szIPModule[QUILLOCK_CCH_FAULTMODULE];
    ZUSIZE      iIPObject;
    uintptr_t   uIPOffset;
    /* The classification. */
    uint8_t     enmPart;        /* enmFault... */
    ZUBOOL      fFixable;       /* a repair may commit the page */
    ZUBOOL      fFixIt;         /* and is made without asking */
    uint32_t    idStack;        /* the faulting code's stack in the stack depot; 0: none */
} QUILLOCKFAULT;

/* Classifies the fault of pFault (Node and uAccess set): the part of the
 * block touched and whether the page may be committed (fMayRepair: the
 * records are whole) and is without asking (fAutofix).  Reads nothing but
 * *pFault. */
void QuillockClassifyFault(QUILLOCKFAULT *pFault, ZUBOOL fMayRepair, ZUBOOL fAutofix);

/* The fault's log event; its box's text and its explanation. */
ZUSIZE QuillockFormatFaultEvent(char *psz, ZUSIZE cch, const QUILLOCKFAULT *pFault);
ZUSIZE QuillockFormatFaultBox(char *psz, ZUSIZE cch, const QUILLOCKFAULT *pFault);
const char *QuillockFaultExplanation(const QUILLOCKFAULT *pFault);
/* QuillockException for the C-library front end's fault handler, which
 * passes the signal's machine context pvUContext (ucontext_t): the stack
 * of the faulting code is captured from it into the fault's idStack
 * (NULL: none, as QuillockException, which does not read pvOS). */
ZUBOOL QuillockExceptionEx(void *pvAccess, ENMACCESS enmAccess, void *pvIP, const void *pvUContext);
/* Logs and shows the fault (with the placement line, the summary and the
 * stacks when pSum has report hooks and the fault is in a block); TRUE when
 * the page is to be committed: the classification says so, or the answer
 * to the offer is Yes. */
ZUBOOL QuillockReportFault(const QUILLOCKFAULT *pFault, const char *pszFile, int iLine, const char *pszFunction,
                           QUILLOCKSUMMARY *pSum = NULL);

/* ---- Exit, start-up and allocation failure (src/frontends/quillockcrt*.cpp) ---
 * The C-library front end delivers these texts itself (to the log, a
 * descriptor or the standard error handle). */

inline constexpr char szQuillockFmtLeak[] = "Leaked block: pvUser=%p cbUser=%p allocated by %s\r\n%s\r\n%s%s";
#define QUILLOCK_CCH_LEAK           (128u + 2 * QUILLOCK_CCH_LOCTIME)
/* The report of the leaked block pIN. */
ZUSIZE QuillockFormatLeak(char *psz, ZUSIZE cch, const INFONODE *pIN);

inline constexpr char szQuillockFmtLeakSummary[] = "Quillock: %u block%s of %llu bytes leaked at exit%s\r\n";
inline constexpr char szQuillockLeakStatusNote[] = " (exit status QUILLOCK_LEAK_EXIT_STATUS).";
#define QUILLOCK_CCH_LEAKSUMMARY    256u
/* The line at exit that counts the leaks; fStatus: the exit status says so. */
ZUSIZE QuillockFormatLeakSummary(char *psz, ZUSIZE cch, ZUSIZE cLeaked, unsigned long long cbLeaked, ZUBOOL fStatus);

inline constexpr char szQuillockFmtExitTotals[] =
    "Quillock: at exit %llu block%s of %llu bytes %s in use in %u heap%s, "
    "which hold%s %llu bytes of address space.\r\n";
#define QUILLOCK_CCH_EXITTOTALS     256u
/* The line at exit that sums up the heaps. */
ZUSIZE QuillockFormatExitTotals(char *psz, ZUSIZE cch, unsigned long long cBlocks, unsigned long long cbInUse,
                                ZUSIZE cHeaps,
                                unsigned long long cbHeld);

inline constexpr char szQuillockFmtNoMapsSome[] =
    "Quillock: out of memory mappings: the process has %u of the %u mappings the kernel allows";
inline constexpr char szQuillockFmtNoMapsAll[] =
    "Quillock: out of memory mappings: the process has all the %u mappings the kernel allows";
inline constexpr char szQuillockFmtNoMapsAdvice[] =
    " (/proc/sys/vm/max_map_count) with %u blocks in use, and every block takes mappings of its own.  "
    "Raise the limit (sysctl vm.max_map_count=...) or keep fewer freed blocks (a smaller "
    "QUILLOCK_MAX_FREED); until then allocations fail with ENOMEM.\r\n";
inline constexpr char szQuillockFmtNoFenceSpace[] =
    "Quillock: out of memory: every block takes an electric fence of %u bytes of address space "
    "(QUILLOCK_EFENCE_PAGES); a smaller fence lets more blocks fit.  Until then allocations fail "
    "with ENOMEM.\r\n";
#define QUILLOCK_CCH_NOMEMORY       512u
/* The note that the process ran out of mappings (cMaps of cLimit taken,
 * cBlocks blocks in use), or of address space for fences of cbFence bytes. */
ZUSIZE QuillockFormatNoMappings(char *psz, ZUSIZE cch, ZUSIZE cMaps, ZUSIZE cLimit, ZUSIZE cBlocks);
ZUSIZE QuillockFormatNoFenceSpace(char *psz, ZUSIZE cch, ZUSIZE cbFence);

inline constexpr char szQuillockFmtNewThrows[] =
    "Quillock: %s: out of memory for %llu bytes; std::bad_alloc is thrown.\r\n";
inline constexpr char szQuillockFmtNewAborts[] =
    "Quillock: %s: out of memory for %llu bytes and no C++ runtime is loaded to "
    "throw std::bad_alloc; the program is aborted.\r\n";
#define QUILLOCK_CCH_NEWFAILURE     256u
/* The note that the operator pszFunction found no memory for cb bytes and
 * throws (fThrow) or aborts. */
ZUSIZE QuillockFormatNewFailure(char *psz, ZUSIZE cch, const char *pszFunction, unsigned long long cb,
                                ZUBOOL fThrow);

#endif /* ZUHEAP_QUILLOCKREPORTS_H */
