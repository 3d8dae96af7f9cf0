/*
 * quillock.h - the debug heap's internals: the heap anchor, the bookkeeping
 * records and their pool, the registry of heaps, the process-wide settings
 * and the placement of fenced blocks.
 *
 * Memory.  A heap lives entirely in page blocks of its own: the anchor in the
 * first page of its first reserved region, records in 64 KB pool blocks,
 * interned strings in 64 KB string blocks.  Nothing comes from the C
 * runtime's heap, and nothing is released before the heap is destroyed.
 *
 * Locks, outermost first:
 *   1. a heap's recursive mutex Lock, held by a public operation from
 *      validation to return (growth and destruction take the registry while
 *      they hold it); a thread that does not hold it yet takes it through
 *      QuillockLockLiveHeap, which never waits with the registry held and
 *      never touches a heap that is destroyed meanwhile;
 *   2. the registry's readers/writer semaphore zuHeapsLock, the innermost
 *      of the two: nothing else is locked while it is held.
 * The registry lock guards pHeaps and, for every registered heap, the region
 * tree pBigBlockTree (a heap inserts a grown region into it only while it
 * holds the registry for writing).  So QuillockFindHeap reads every heap's
 * regions under the registry alone and never waits for a heap's Lock, and
 * a thread that holds one or more heap locks may always search the registry:
 * the two orders that meet here can no longer wait for each other.
 */
#ifndef ZUHEAP_QUILLOCK_INT_H
#define ZUHEAP_QUILLOCK_INT_H

#include "zuinternal.h"
#include <quillock.h>
#include "zuAVL/zuavl.h"
#include "zuSem/zusem.h"

/* ---- Call-site record ---------------------------------------------------- */

/* Where and when: the strings are the heap's interned copies (or NULL); a
 * Time whose year is 0 marks an unset record.  idStack is the call's stack
 * in the stack depot (zuStack/zustack.h), 0 for none: the C-library front
 * end's calls have one while QUILLOCK_STACK_DEPTH is not 0. */
typedef struct _LocTime
{
    const char     *pszFile;
    ZUSIZE          iLine;
    uint32_t        idStack;
    const char     *pszFunction;
    ZUTIME          Time;
} LOCTIME, *PLOCTIME;

/* ---- Bookkeeping record of a block or region ------------------------------ */

/* enmType */
enum
{
    enmUsed         = 0,                /* block in use                    */
    enmFreed        = 1,                /* freed block in the quarantine   */
    enmAvail        = 2                 /* available address space         */
};

/* enmFlags */
enum
{
    enmEFAfter        = 0,              /* electric fence after the user data  */
    enmEFBefore       = 1,              /* electric fence before the user data */
    enmEFTypeMask     = 1,
    enmEFCommitted    = 2,              /* a repair committed the electric fence       */
    enmTFViolated     = 4,              /* the traditional fence was reported damaged  */
    enmTFCommitted    = 8,              /* a repair committed the pages beyond the fence */
    enmFreedCommitted = 16,             /* a repair committed pages of the freed block */
    enmFallback       = 32,             /* packed between pattern fences (quillockfallback.h) */
    enmLoose          = 64              /* packed, in use and in no tree: in the loose list */
};

/* enmFamily: the family of allocation functions a block came from, so that
 * its release can be checked against it.  The C library's functions (and
 * every interface that does not say otherwise) are the malloc family. */
enum
{
    enmFamilyMalloc          = 0,       /* malloc, calloc, realloc, memalign, ...; free */
    enmFamilyNew             = 1,       /* operator new; operator delete               */
    enmFamilyNewArray        = 2,       /* operator new[]; operator delete[]           */
    enmFamilyNewAligned      = 3,       /* the aligned operator new and delete         */
    enmFamilyNewArrayAligned = 4,       /* the aligned operator new[] and delete[]     */
    enmFamilyCount,
    enmFamilyAny             = 0xFF     /* a release that checks no family             */
};

/* The members are ordered so that none pads another: the record pool's
 * slots are the largest part of a small block's cost. */
typedef struct _InfoNode
{
    ZUAVLPVNODECORE     avlcore;        /* in pUsed, pFree or pAvail; Key = pvBlock */
    void               *pvBlock;        /* first byte of the block (page aligned) */
    void               *pvUser;         /* first byte handed out (not for enmAvail) */
    ZUSIZE              cbBlock;        /* whole pages */
    ZUSIZE              cbUser;         /* size asked for */
    ZUSIZE              cReAlloc;
    uint8_t             enmType;        /* enmUsed, enmFreed, enmAvail */
    uint8_t             enmFlags;       /* enmEF..., enmTF..., enmFreedCommitted */
    uint8_t             enmFamily;      /* the interface that allocated it (enmFamily...) */
    uint8_t             fLeakMark;      /* scratch mark of the reachability scan at exit */
    LOCTIME             Alloc;
    LOCTIME             ReAlloc;        /* all zero while never resized */
    LOCTIME             Free;
    struct _InfoNode   *pINNext;        /* quarantine: the next older freed block */
    struct _InfoNode   *pINPrev;        /* quarantine: the next newer freed block */
    ZUAVLULMNODECORE    avlcoresize;    /* in pAvailSize while enmAvail; Key = cbBlock */
} INFONODE, *PINFONODE;

/* A short record: one without avlcoresize, for a record that never enters
 * pAvailSize (the packed placement's slots, quillockfallback.h).  It is a
 * slot of a pool block of short slots (INAllocShort), whose last slot is
 * followed by at least the rest of a record, so that a copy of a whole
 * INFONODE from one reads the pool block only. */
#define QUILLOCK_CB_INFONODE_SHORT  ((ZUSIZE)offsetof(INFONODE, avlcoresize))

/* The record that embeds the size-tree core pCore. */
static inline PINFONODE INFromSizeCore(PZUAVLULMNODECORE pCore)
{
    return pCore ? (PINFONODE)((char *)pCore - offsetof(INFONODE, avlcoresize)) : NULL;
}

/* ---- Reserved region ---------------------------------------------------------
 * Occupies a record pool slot, like an info node. */
typedef struct _BigBlock
{
    ZUAVLPVNODECORE     avlcore;        /* in pBigBlockTree; Key = pv */
    struct _BigBlock   *pNext;          /* next older region */
    void               *pv;             /* start of the usable part */
    ZUSIZE              cb;             /* its size */
    ZUBOOL              fFreeable;      /* FALSE for the first region, released with the anchor */
} BIGBLOCK, *PBIGBLOCK;

static_assert(sizeof(BIGBLOCK) <= sizeof(INFONODE), "region records fit a pool slot");

/* ---- Record pool block ---------------------------------------------------------
 * One committed 64 KB page block: this header, the slot bitmap (bit i set
 * while slot i is handed out), then the slots.  Every pool block is in the
 * heap's list and in its pool table (by address, quillockpool.cpp); one with
 * a free slot is also in the room list: new blocks join it at the head, a
 * full block that gets a slot back at the tail, and records are taken from
 * the head, which leaves the list when it fills. */
typedef struct _INPoolBlock
{
    struct _INPoolBlock *pNext;         /* next older pool block */
    struct _INPoolBlock *pNextRoom;     /* next in the room list */
    ZUSIZE              cbBitmap;       /* bytes of the bitmap, a multiple of 4 */
    ZUSIZE              cbItem;         /* slot size: sizeof(INFONODE) or QUILLOCK_CB_INFONODE_SHORT */
    ZUSIZE              cItems;
    ZUSIZE              cAvailable;     /* free slots */
    uint32_t           *pvBitmap;       /* directly after this header */
    void               *pvFirstItem;    /* after the bitmap, aligned for a record */
} INPOOLBLOCK, *PINPOOLBLOCK;

#define QUILLOCK_CB_POOLBLOCK       0x10000u

/* ---- Interned strings --------------------------------------------------------
 * String blocks are committed 64 KB page blocks filled from the front with
 * string nodes, never emptied before the heap is destroyed. */
typedef struct _StringBlock
{
    struct _StringBlock *pNext;         /* next older string block */
    ZUSIZE              cb;             /* usable bytes: 64 KB minus this header */
    ZUSIZE              cbFree;         /* bytes not yet used */
    char               *pvCurrent;      /* next free byte */
} STRINGBLOCK, *PSTRINGBLOCK;

typedef struct _StringNode
{
    ZUAVLSTRNODECORE    avlcore;        /* in pString; Key = szString */
    char                szString[1];    /* the text with its terminator */
} STRINGNODE, *PSTRINGNODE;

#define QUILLOCK_CB_STRINGBLOCK     0x10000u
/* Longest interned text; a longer one is cut to its first this many characters. */
#define QUILLOCK_CCH_STRING_MAX     1007u

/* The texts interned last, by a hash of their text (quillockpool.cpp): the
 * same call sites come again and again, and a hit spares the tree. */
#define QUILLOCK_CSTRINGCACHE       128u
typedef struct _StringCacheEntry
{
    const char         *pszString;      /* an interned text, or NULL */
    ZUSIZE              cch;            /* its length */
    uint32_t            uHash;          /* the hash of its text */
} STRINGCACHEENTRY;

/* The texts interned last by the address they were passed at, two in a set
 * (quillockpool.cpp): a call site passes the same buffer or literal again
 * and again, and a hit is found by one comparison of the texts. */
#define QUILLOCK_CSTRINGSETS        16u
typedef struct _StringByAddress
{
    const char         *pszPassed;      /* the address a text was passed at, or NULL */
    const char         *pszString;      /* its interned copy */
} STRINGBYADDRESS;

/* The interned call-site texts of the C-library front end by a hash of the
 * call site (quillockpool.cpp): a front end that names the buffer it makes
 * a call's text in and the call site (QuillockHintSite) has the text found
 * by one comparison, whatever other sites passed the same buffer since. */
#define QUILLOCK_CSITETEXTS         64u

/* ---- Heap anchor ----------------------------------------------------------------
 * In the first page of the heap's first region; members that creation does
 * not set start at zero. */
/* Blocks of one user page that a heap with guard regions commits ahead,
 * all in two system calls (quillockplace.cpp). */
#define QUILLOCK_CREADY             32
#define QUILLOCK_SIGNATURE          "qUILLOCK"      /* compared with its NUL: 9 bytes */

struct _Quillock
{
    char                szSignature[9];
    ZUAVLPVNODECORE     avlcore;        /* in pHeaps; Key = the anchor's address */
    ZUSIZE              fHeapFlags;     /* QUILLOCK_FLAGS_... as created */
    ZUSIZE              cbMaxHeapSize;  /* 0xFFFFFFFF when none was given */
    ZUMUTEX             Lock;
    volatile ZUSIZE     cLockWaiters;   /* threads waiting for Lock outside the registry */
    ZUBOOL              fDestroying;    /* set under Lock once the heap left the registry */
    PZUAVLPVNODECORE    pAvail;         /* enmAvail records by start */
    PZUAVLULMNODECORE   pAvailSize;     /* the same by size (avlcoresize) */
    PZUAVLPVNODECORE    pUsed;          /* enmUsed records by pvBlock */
    PZUAVLPVNODECORE    pFree;          /* enmFreed records by pvBlock but packed ones: the
                                         * quarantine up to pINFreeTree, the rest after
                                         * INFreeTreeSync */
    PINFONODE           pINFreeOld;     /* oldest quarantined block */
    PINFONODE           pINFreeNew;     /* newest quarantined block */
    ZUSIZE              cAlloc;
    ZUSIZE              cReAlloc;
    ZUSIZE              cFree;
    ZUSIZE              cMSize;
    ZUSIZE              cHeapMin;
    ZUSIZE              cHeapCheck;
    ZUSIZE              cbAllocated;    /* user bytes ever allocated */
    ZUSIZE              cAllocated;     /* blocks ever allocated */
    ZUSIZE              cbPeekAllocated;
    ZUSIZE              cPeekAllocated;
    ZUSIZE              cbCurAllocated; /* user bytes of the blocks in use */
    ZUSIZE              cCurAllocated;  /* blocks in use */
    ZUSIZE              cbCurFreed;     /* cbBlock sum of the quarantine */
    ZUSIZE              cbMaxRequest;
    ZUSIZE              cViolations;
    ZUSIZE              cViolationFixes;
    ZUSIZE              cBadPointers;
    ZUSIZE              cCalls;         /* counted calls; drive the periodic check */
    LOCTIME             Create;
    PSTRINGBLOCK        pStringBlocks;  /* newest first */
    PZUAVLSTRNODECORE   pString;
    PINPOOLBLOCK        pINPool;        /* newest first */
    PINPOOLBLOCK        pINPoolRoom;    /* pool blocks with a free slot (see above) */
    PINPOOLBLOCK        pINPoolRoomLast;
    PINPOOLBLOCK        pINPoolRoomShort; /* the same for the pool blocks of short records */
    PINPOOLBLOCK        pINPoolRoomShortLast;
    PINPOOLBLOCK       *papINPoolTable; /* pool blocks by the 64 KB unit they start in */
    ZUSIZE              cINPoolTableBits; /* the table has 1 << this entries, at most half used */
    ZUSIZE              cINPools;       /* pool blocks in the list and the table */
    ZUSIZE              fBigAllocFlags; /* ZUHEAP_BAF_... of every page block */
    PBIGBLOCK           pBigBlock;      /* regions, newest first */
    PZUAVLPVNODECORE    pBigBlockTree;  /* regions by start; see the lock notes above */
    ZUTIME              TimeLastDump;
    struct _FbState    *pFb;            /* the packed placement's state (quillockfallback.h), or NULL */
    ZUBOOL              fSlicedCheck;   /* the periodic check goes in slices (quillocksvc.h) */
    void               *pvCheckCursor;  /* sliced: the next block checked is the first at or above */
    int64_t             iCheckCredit;   /* sliced: charge units the check may still spend */
    ZUSIZE              cCallsRound;    /* sliced: cCalls when the current round began */
    const struct _QuillockReportHooks *pReportHooks; /* a front end's additions to reports (quillockreports.h) */
    ZUBOOL              fLight;         /* light mode: new blocks are packed (quillockfallback.h) */
    ZUBOOL              fCheckFreed;    /* sliced: the round is in the quarantine's packed blocks */
    PINFONODE           pINCheckFreed;  /* sliced: the next of them checked (toward the newest) */
    STRINGCACHEENTRY    aStringCache[QUILLOCK_CSTRINGCACHE];    /* see above */
    ZUBOOL              fGuardBudget;   /* its page blocks count to QUILLOCK_MAX_GUARDED (quillockbudget.h) */
    ZUSIZE              cGuardPages;    /* fGuardBudget: pages its page blocks in use and quarantined hold */
    ZUSIZE              cPackedInUse;   /* its fallback blocks in use */
    STRINGBYADDRESS     aaStringByAddress[QUILLOCK_CSTRINGSETS][2]; /* see above; the newer first */
    const char         *apszSiteText[QUILLOCK_CSITETEXTS];      /* see above; NULL: none */
    PINFONODE           pINFreeTree;    /* the newest quarantined block in pFree (all older
                                         * ones are too); NULL: none is */
    ZUBOOL              fFreeTreeLazy;  /* freed blocks enter pFree only at INFreeTreeSync,
                                         * and the region left last is held (INAvailFlush) */
    ZUBOOL              fCheckLoose;    /* sliced: the round is in the loose blocks */
    PINFONODE           pINAvailHeld;   /* available, in neither avail tree, touching no
                                         * available region; NULL: none */
    PINFONODE           pINCheckLast;   /* sliced: the block checked last, or NULL */
    PINFONODE           pINLooseNew;    /* packed blocks in use in no tree (enmLoose), found
                                         * through their slots: the newest, pINNext older */
    PINFONODE           pINLooseOld;    /* the oldest of them, pINPrev newer */
    PINFONODE           pINCheckLoose;  /* sliced: the next of them checked (toward the newest) */
    PINFONODE           apINReady[QUILLOCK_CREADY]; /* blocks of one page made ahead (INReadyFlush) */
    PINFONODE           apINRecycle[QUILLOCK_CREADY]; /* such blocks out of the quarantine, for
                                         * the next ones made ahead (INReadyFlush) */
    uint16_t            cINReady;       /* how many made ahead; the next taken is the last */
    uint16_t            cINRecycle;     /* how many kept */
    ZUBOOL              fReadyOff;      /* none are made ahead: the kernel cannot */
};

static_assert(sizeof(struct _Quillock) <= ZUPAGESIZE, "the anchor fits its page");

/* ---- Process-wide state --------------------------------------------------------
 * The registry (quillockanchor.cpp) and the settings (quillockcfg.cpp); the
 * settings are zero until the first creation has read them and fixed after
 * that.  The heap-wide services on them are in quillocksvc.h. */
extern PZUAVLPVNODECORE pHeaps;             /* live anchors by address */
extern ZUSHRSEM         zuHeapsLock;        /* guards pHeaps and the region trees */

extern ZUBOOL fReadEnvVars;                 /* TRUE once the settings are read */
extern ZUBOOL fCfgEFenceBefore;             /* electric fence before the user data */
extern ZUSIZE cbCfgEFence;                  /* electric fence bytes, whole pages */
extern ZUBOOL fCfgTFEnabled;                /* write and check traditional fences */
extern ZUBOOL fCfgPadUser;                  /* fill new user memory with 0x75 */
extern ZUBOOL fCfgAutofix;                  /* repair default of the fault handler */
extern ZUBOOL fCfgBreakOnViolatedTF;        /* fence-violation box preselects "break" */
extern ZUBOOL fCfgBreakOnBadPointers;       /* bad-pointer box preselects "break" */
extern ZUSIZE cCfgHeapCheckInterval;        /* counted calls per periodic check; 0: none */
extern ZUSIZE cbCfgMaxFreed;                /* bytes kept in the quarantine */
extern ZUBOOL fCfgCheckOnFree;              /* check a block's fences when it is freed */
/* Settings of the C-library front end. */
extern ZUSIZE cbCfgAlignment;               /* alignment of its user pointers (QuillockCfgCheck) */
extern ZUBOOL fCfgNoFaultHandler;           /* do not catch SIGSEGV and SIGBUS */
extern ZUBOOL fCfgDumpAtExit;               /* report the heaps at exit */
extern ZUSIZE uCfgLeakExitStatus;           /* exit status of a leaking process; 0: none */
extern ZUBOOL fCfgNoMismatchCheck;          /* do not check the family of a release */
extern ZUSIZE cCfgStackDepth;               /* frames of the C-library front end's stacks (zuStack/zustack.h) */
extern ZUSIZE cbCfgStackDepotMax;           /* the bound of the stack depot */
extern ZUSIZE uCfgMode;                     /* QUILLOCK_MODE: enmMode... */
enum { enmModeGuarded = 0, enmModeLight = 1 };
extern ZUSIZE cCfgGuardSample;              /* guard one block in this many; 0: none by chance */
extern ZUSIZE uCfgGuardSeed;                /* the seed of those choices, when set */
extern ZUBOOL fCfgGuardFirst;               /* guard the first block of each call site */
/* Settings of the mapping budget (quillockfallback.h). */
extern ZUBOOL fCfgFallback;                 /* cleared by QUILLOCK_FALLBACK_DISABLED */
extern ZUSIZE cbCfgMaxMappings;             /* the budget's limit (0: the kernel's) */
extern ZUSIZE cbCfgMaxGuarded;              /* the guarded-memory budget in bytes (0: none) */

#define QUILLOCK_CB_PADDING         4104u
#define QUILLOCK_PAD_BYTE           0x7A    /* traditional fence pattern */
#define QUILLOCK_FILL_BYTE          0x75    /* fill of new user memory */
extern char achPaddingPage[QUILLOCK_CB_PADDING];   /* every byte QUILLOCK_PAD_BYTE */

/* ---- Settings (quillockcfg.cpp) ------------------------------------------------ */

/* Reads the settings and fills achPaddingPage, exactly once per process
 * even when threads race here (the others wait until it is done). */
void InitGlobals(void);

/* Counts one call of a periodically checked operation in cCalls; TRUE when
 * the heap check is due now (every cCfgHeapCheckInterval calls; never for an
 * interval of 0).  The caller holds the heap's lock.  A heap with
 * fSlicedCheck checks a slice at every counted call instead
 * (QuillockPeriodicCheck, quillockops.h). */
static inline ZUBOOL QuillockCountCall(PQUILLOCK pHeap)
{
    pHeap->cCalls++;
    return cCfgHeapCheckInterval != 0 && pHeap->cCalls % cCfgHeapCheckInterval == 0;
}

/* ---- Anchor and registry (quillockanchor.cpp) ----------------------------------- */

/* Creates the empty registry with zuHeapsLock, exactly once per process even
 * when threads race here (the others wait until it is done); TRUE when
 * zuHeapsLock exists, without which no heap can be created. */
ZUBOOL QuillockRegistryInit(void);
/* Enters the new heap pHeap into the registry (held for writing meanwhile);
 * FALSE when the registry cannot be held. */
ZUBOOL QuillockRegister(PQUILLOCK pHeap);
/* Takes pHeap, whose lock the caller holds, out of the registry (held for
 * writing meanwhile), then marks it dying, lets go of every hold of the
 * caller's and waits until every thread that was waiting for its lock has
 * let go; FALSE, nothing changed and the lock still held, when the registry
 * cannot be held. */
ZUBOOL QuillockUnregister(PQUILLOCK pHeap);

/* TRUE, with the heap's Lock held by the caller, when pHeap is the anchor of
 * a live heap; otherwise logs "<pszHeapFunc>: Invalid anchor block. pv=..."
 * with the call site and returns FALSE, no lock held.  The lock is taken as
 * QuillockLockLiveHeap takes it, so a heap destroyed meanwhile is never
 * touched; fCheckTree is kept for its callers and changes nothing. */
ZUBOOL QuillockIsValidAnchor(PQUILLOCK pHeap, ZUBOOL fCheckTree, const char *pszHeapFunc,
                             const char *pszFile, int iLine, const char *pszFunction);
/* QuillockIsValidAnchor of a heap its caller made and keeps alive while it
 * calls (the C-library front end's own heaps): the lock is taken at once,
 * without the registry's look; the signature and the destruction mark are
 * still checked, reported as QuillockIsValidAnchor reports them. */
ZUBOOL QuillockIsOwnAnchor(PQUILLOCK pHeap, const char *pszHeapFunc,
                           const char *pszFile, int iLine, const char *pszFunction);
/* Takes pHeap's Lock (one more hold when the caller has it already) if the
 * registry shows the heap alive: the lock is tried while the registry is
 * held for reading; when it is busy, the thread counts itself in
 * cLockWaiters and waits with the registry released, and a destruction that
 * came first waits for it to let go (fDestroying tells it).  FALSE, no lock
 * taken, when pHeap is no registered heap or was destroyed meanwhile;
 * pHeap itself is read only while it is registered or counted. */
ZUBOOL QuillockLockLiveHeap(PQUILLOCK pHeap);
/* The registered heap one of whose regions holds pv, or NULL; the caller
 * holds the registry.  Takes no lock and allocates nothing. */
PQUILLOCK QuillockHeapOfAddressLocked(const void *pv);

/* ---- Records and strings (quillockpool.cpp); the caller holds the heap's lock -- */

/* TRUE when pv is a record slot of the heap's pool that is handed out;
 * never reads *pv.  Constant time. */
ZUBOOL INIsRecord(PQUILLOCK pHeap, const void *pv);
/* A free record slot of the heap's pool (the lowest free slot of the pool
 * block at the head of the room list; a new pool block when all are full),
 * not cleared; NULL when no pool block can be had.  Constant time. */
PINFONODE INAlloc(PQUILLOCK pHeap);
/* INAlloc of a short record (QUILLOCK_CB_INFONODE_SHORT), from the pool
 * blocks of short records and their room list. */
PINFONODE INAllocShort(PQUILLOCK pHeap);
/* Returns a slot taken by INAlloc or INAllocShort; a pointer to no slot is ignored.
 * Constant time: the pool block is found in the pool table. */
void INFree(PQUILLOCK pHeap, void *pIN);
/* The heap's interned copy of pszString (cut to QUILLOCK_CCH_STRING_MAX
 * characters), the same pointer for the same text; NULL for a bad pointer
 * or when no string block can be had. */
const char *StringGetAdd(PQUILLOCK pHeap, const char *pszString);
/* The calling thread's next heap calls pass their file text in pszBuffer,
 * made for the call site uSite (any number standing for it): a hint that
 * picks the slot of apszSiteText where the text is looked for first.  A
 * stale hint costs a comparison, never a wrong text.  No lock; allocates
 * nothing. */
void QuillockHintSite(const char *pszBuffer, uintptr_t uSite);
/* The call site of the calling thread's hint when pszBuffer is its buffer,
 * else 0.  No lock. */
uintptr_t QuillockHintedSite(const char *pszBuffer);
/* Fills *pLocTime with the call site (interned strings, NULL for NULL or
 * empty ones or when interning fails), its stack idStack (0: none) and the
 * current time. */
void SetLocTime(PQUILLOCK pHeap, PLOCTIME pLocTime, const char *pszFile, int iLine, const char *pszFunction,
                uint32_t idStack = 0);

/* ---- Placement (quillockplace.cpp); the caller holds the heap's lock ------------ */

/* Places a new block in use for cb (>= 1) bytes, committed and fenced, the
 * heap grown when needed, and counts it; its call-site records are cleared
 * for the caller to set.  NULL, with everything taken returned, when it
 * does not fit a fixed heap or memory cannot be had. */
PINFONODE QuillockAllocInt(PQUILLOCK pHeap, ZUSIZE cb);
/* QuillockAllocAlignedInt placed as enmPlace (quillockops.h) says: a
 * packed block (quillockfallback.h) for enmPlacePacked, or enmPlaceHeap in a
 * light heap, when the packed placement takes its size and alignment, and
 * otherwise a guarded one (which falls back to packing, as always, when
 * the mappings run short). */
PINFONODE QuillockAllocPlacedInt(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign, uint8_t enmPlace);
/* QuillockAllocInt for a user pointer aligned to cbAlign (a power of two):
 * with the electric fence after the data, the highest such address at which
 * the block still ends at the fence, the slack bytes between the data and
 * the fence filled with the pattern; with the fence before, the first such
 * address after it.  cbAlign 1 is QuillockAllocInt. */
PINFONODE QuillockAllocAlignedInt(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign);
/* Frees the block in use pIN into the quarantine (decommitted, or for a
 * packed block filled with the pattern and found through its slot instead
 * of pFree; its Free record set to the call site, by the stack idStack)
 * and makes the oldest quarantined blocks available while the quarantine
 * holds more than cbCfgMaxFreed bytes.  pUsedPath, when given, is pIN's
 * path in pUsed as INFindUsedPath recorded it (pUsed unchanged since): pIN
 * leaves the tree without a descent. */
void QuillockFreeInt(PQUILLOCK pHeap, PINFONODE pIN, const char *pszFile, int iLine, const char *pszFunction,
                     uint32_t idStack = 0, PZUAVLSTACK<ZUAVLPVNODECORE> pUsedPath = NULL);
/* Makes room in the heap for a block of cb bytes aligned to cbAlign (a
 * power of two), as placement would need it, by releasing the oldest
 * quarantined blocks, only as many as it takes, when no available region
 * fits it: for a front end whose allocation failed for want of address
 * space (the quarantine holds address space the process may have no more
 * of).  TRUE when a region fits now; nothing is released when the heap's
 * reservations together could not hold the block.  Takes the heap's lock
 * (the caller may hold it). */
ZUBOOL QuillockQuarantineYield(PQUILLOCK pHeap, ZUSIZE cb, ZUSIZE cbAlign, const char *pszFile, int iLine,
                               const char *pszFunction);
/* Enters the quarantined blocks that are not in pFree yet (those newer than
 * pINFreeTree) into it: a heap with fFreeTreeLazy (the C-library front
 * end's) enters a freed block only when a diagnosis is to look it up, so
 * that a free and the block's exit from the quarantine cost no tree work.
 * Every reader of pFree calls this first (the fault handler's guarded
 * reading, which may not change the heap, looks at the others in the
 * quarantine list instead). */
void INFreeTreeSync(PQUILLOCK pHeap);
/* Enters the region that a heap with fFreeTreeLazy holds back (the block
 * that left the quarantine last, when no available region touches it) into
 * pAvail and pAvailSize: the next allocation of its size mostly takes it
 * straight back, as the best fit would (the newest region of the size).
 * Every reader of the two trees calls this first, as every insertion into
 * them does (INInsertAvail); the fault handler's guarded reading looks at
 * pINAvailHeld itself. */
void INAvailFlush(PQUILLOCK pHeap);
/* Guard regions, heaps with fGuardBudget (the C-library front end's): a new
 * block of one user page and the electric fence takes a block made ahead, committed and its page brought in, if the heap has
 * one; the placement makes QUILLOCK_CREADY of them at a time, by two system
 * calls for them all (zuBigCommitRanges), while the kernel can.  They are
 * in no tree and not counted by the budget: at most QUILLOCK_CREADY pages
 * resident and twice as many reserved per heap.  Such blocks that leave
 * the quarantine are kept for the next batch (apINRecycle, decommitted, in
 * no tree), so that a churn of small blocks changes no available region.
 * INReadyFlush decommits the blocks made ahead and makes them and the kept
 * ones available again (for a look at the available regions, or before the
 * quarantine yields room). */
void INReadyFlush(PQUILLOCK pHeap);
/* Makes the region pIN->pvBlock, pIN->cbBlock (in no tree) available,
 * merged with the available regions it touches (pIN may be returned to the
 * pool in the merge). */
void INInsertAvail(PQUILLOCK pHeap, PINFONODE pIN);
/* Decommits what may still be committed of the block: its user pages when
 * in use, and the pages a repair committed (clearing those flags). */
void INDecommit(PINFONODE pIN);
/* Enters the loose blocks (enmLoose: packed blocks in use, which the
 * placement keeps in no tree, quillockfallback.h) into pUsed: every reader
 * of pUsed but the operations' look-up by user pointer calls this first
 * (the fault handler's guarded reading, which may not change the heap,
 * looks at the loose list instead). */
void INUsedTreeSync(PQUILLOCK pHeap);
/* The record of the tree (pUsed, pFree or pAvail) whose block contains pv,
 * or NULL. */
PINFONODE INFindContaining(PPZUAVLPVNODECORE ppTree, const void *pv);
/* The block in use whose pvUser is exactly pv, or NULL; reports nothing.
 * A packed block is found through its slot's mark in constant time; only
 * when pv is in a packed chunk and its mark does not lead to it (damaged,
 * or no block begins there) are the loose blocks entered into pUsed to be
 * looked up there. */
PINFONODE INFindUsed(PQUILLOCK pHeap, const void *pv);
/* INFindUsed, recording the block's path in pUsed for QuillockFreeInt when
 * the block is in the tree (not enmLoose). */
PINFONODE INFindUsedPath(PQUILLOCK pHeap, const void *pv, PZUAVLSTACK<ZUAVLPVNODECORE> pPath);
/* Checks the traditional fence and the slack of the block in use pIN
 * (quillockcheck.cpp): each damaged one is reported as the heap check
 * reports it and counted in cViolations, and the block is marked
 * enmTFViolated, so that no later check reports it again; TRUE when nothing
 * new was found (always with QUILLOCK_TFENCE_DISABLED).  The caller holds
 * the heap's lock. */
ZUBOOL INCheckFences(PQUILLOCK pHeap, PINFONODE pIN, const char *pszFile, int iLine, const char *pszFunction);

/* ---- Fence geometry, inline: the checks need it without the placement ---------- */

/* The user pages of a placed block: [page of pvUser, page end after the data). */
static inline void INUserPages(const INFONODE *pIN, uintptr_t *puStart, uintptr_t *puEnd)
{
    constexpr uintptr_t uPageMask = ZUPAGESIZE - 1;
    *puStart = (uintptr_t)pIN->pvUser & ~uPageMask;
    *puEnd   = ((uintptr_t)pIN->pvUser + pIN->cbUser + uPageMask) & ~uPageMask;
}

/* The front fence and the back fence of a fallback block (quillockfallback.h):
 * *ppv the first byte, the result the length. */
static inline ZUSIZE FallbackFrontFence(const INFONODE *pIN, char **ppv)
{
    *ppv = (char *)pIN->pvBlock;
    return (ZUSIZE)((char *)pIN->pvUser - (char *)pIN->pvBlock);
}

static inline ZUSIZE FallbackBackFence(const INFONODE *pIN, char **ppv)
{
    *ppv = (char *)pIN->pvUser + pIN->cbUser;
    return (ZUSIZE)((char *)pIN->pvBlock + pIN->cbBlock - *ppv);
}

/* The traditional fence of a placed block: *ppv its first byte, the result
 * its length (0 to 4095; 0 when cbUser is a multiple of the page size). */
static inline ZUSIZE INTradFence(const INFONODE *pIN, char **ppv)
{
    if (pIN->enmFlags & enmFallback)
        return FallbackFrontFence(pIN, ppv);
    uintptr_t uStart, uEnd;
    INUserPages(pIN, &uStart, &uEnd);
    if ((pIN->enmFlags & enmEFTypeMask) == enmEFAfter)
    {
        *ppv = (char *)uStart;
        return (ZUSIZE)((uintptr_t)pIN->pvUser - uStart);
    }
    *ppv = (char *)pIN->pvUser + pIN->cbUser;
    return (ZUSIZE)(uEnd - (uintptr_t)*ppv);
}

/* The slack of a placed block: the bytes between the end of the user data
 * and the electric fence after it that alignment left, within the last
 * user page; *ppv its first byte, the result its length (0 for a fence
 * before the data or an alignment of 1). */
static inline ZUSIZE INSlackFence(const INFONODE *pIN, char **ppv)
{
    constexpr uintptr_t uPageMask = ZUPAGESIZE - 1;
    if (pIN->enmFlags & enmFallback)
        return FallbackBackFence(pIN, ppv);
    *ppv = (char *)pIN->pvUser + pIN->cbUser;
    if ((pIN->enmFlags & enmEFTypeMask) != enmEFAfter)
        return 0;
    uintptr_t uStart = (uintptr_t)*ppv;
    uintptr_t uFence = (uintptr_t)pIN->pvBlock + pIN->cbBlock - cbCfgEFence;
    uintptr_t uPageEnd = (uStart + uPageMask) & ~uPageMask;
    uintptr_t uEnd = uFence < uPageEnd ? uFence : uPageEnd;
    return uEnd > uStart ? (ZUSIZE)(uEnd - uStart) : 0;
}

#endif /* ZUHEAP_QUILLOCK_INT_H */
