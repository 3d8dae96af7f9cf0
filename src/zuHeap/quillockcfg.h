/*
 * quillockcfg.h - the debug heap's settings as one table: the environment
 * variable, how it is read, its default, the setting it fills and a line of
 * help.  InitGlobals reads the variables in table order, aQuillockCfg and
 * then aQuillockCfgCrt; the launcher's help and the documentation are made
 * from the same tables.
 */
#ifndef ZUHEAP_QUILLOCKCFG_H
#define ZUHEAP_QUILLOCKCFG_H

#include "quillock.h"
#include "quillockfallback.h"

/* How a variable is read.  Present means set in the environment with any
 * value, an empty one included. */
typedef enum _QuillockCfgKind : uint8_t
{
    enmCfgPresentTrue,          /* TRUE when present, else FALSE          */
    enmCfgPresentFalse,         /* FALSE when present, else TRUE          */
    enmCfgSize,                 /* size value (zuEnvGetSizeValue)         */
    enmCfgSizePages             /* size value rounded up to whole pages   */
} QUILLOCKCFGKIND;

typedef struct _QuillockCfgItem
{
    const char         *pszEnvVar;
    QUILLOCKCFGKIND     enmKind;
    ZUSIZE              uDefault;       /* for sizes; flags follow from the kind */
    ZUSIZE             *pSetting;       /* ZUBOOL and ZUSIZE are one type */
    const char         *pszHelp;
} QUILLOCKCFGITEM;

inline constexpr QUILLOCKCFGITEM aQuillockCfg[] =
{
    { "QUILLOCK_EFENCE_BEFORE", enmCfgPresentTrue, 0, &fCfgEFenceBefore,
      "Put the electric fence before the user data instead of after it, so that "
      "accesses below a block fault rather than accesses beyond it." },
    { "QUILLOCK_EFENCE_PAGES", enmCfgSizePages, 0x1000, &cbCfgEFence,
      "Size of the electric fence in bytes (K and M suffixes, 0x for hexadecimal), "
      "rounded up to whole pages; 0 places blocks without an electric fence." },
    { "QUILLOCK_TFENCE_DISABLED", enmCfgPresentFalse, 0, &fCfgTFEnabled,
      "Do not fill the rest of a block's page with the pattern byte 0x7A, and do "
      "not check it for damage." },
    { "QUILLOCK_PADUSER_DISABLED", enmCfgPresentFalse, 0, &fCfgPadUser,
      "Leave new blocks as zeros instead of filling them with the byte 0x75." },
    { "QUILLOCK_BREAK_ON_BAD_POINTERS_DISABLED", enmCfgPresentFalse, 0, &fCfgBreakOnBadPointers,
      "When a bad pointer is reported, preselect continuing instead of stopping "
      "in the debugger." },
    { "QUILLOCK_BREAK_ON_VIOLATED_TF_DISABLED", enmCfgPresentFalse, 0, &fCfgBreakOnViolatedTF,
      "When a damaged pattern fence is reported, preselect continuing instead of "
      "stopping in the debugger." },
    { "QUILLOCK_AUTOFIX_ENABLED", enmCfgPresentTrue, 0, &fCfgAutofix,
      "Let the access-violation handler commit the faulting page by default, so "
      "that the program runs on after a fence or freed block was touched." },
    { "QUILLOCK_HEAPCHECK_INTERVAL", enmCfgSize, 100, &cCfgHeapCheckInterval,
      "Check the pattern fences of all blocks in use every this many heap calls; "
      "0 turns the periodic check off." },
    { "QUILLOCK_MAX_FREED", enmCfgSize, 0x1400000, &cbCfgMaxFreed,
      "Bytes of freed blocks kept inaccessible in the quarantine before their "
      "address space is used again (default 20M); 0 reuses it at once." },
};

/* The settings that came with the C-library front end, read after the nine
 * above; the check at free applies to every heap, the others to the front
 * end (libriravider-malloc.so). */
inline constexpr QUILLOCKCFGITEM aQuillockCfgCrt[] =
{
    { "QUILLOCK_CHECK_ON_FREE_DISABLED", enmCfgPresentFalse, 0, &fCfgCheckOnFree,
      "Do not check a block's pattern fence and slack bytes when it is freed or "
      "resized away (the periodic check still looks at them)." },
    { "QUILLOCK_ALIGNMENT", enmCfgSize, 16, &cbCfgAlignment,
      "Alignment of the user pointers of malloc, new and their relatives (a power "
      "of two up to 4096, default 16): each is the highest address with it at "
      "which the block still ends at the electric fence.  The slack bytes up to "
      "the fence hold the pattern and are checked like the pattern fence; 1 makes "
      "the first byte past every block fault." },
    { "QUILLOCK_FAULT_HANDLER_DISABLED", enmCfgPresentTrue, 0, &fCfgNoFaultHandler,
      "Do not catch SIGSEGV and SIGBUS: faults in fences and freed blocks are not "
      "diagnosed, and the program dies of the signal as it would without the heap." },
    { "QUILLOCK_DUMP_AT_EXIT", enmCfgPresentTrue, 0, &fCfgDumpAtExit,
      "At exit, write the statistics and the list of blocks still in use to the "
      "log, and name the blocks the program can no longer reach (the leaks); a "
      "size value is the number of leading bytes of each block shown." },
    { "QUILLOCK_LEAK_EXIT_STATUS", enmCfgSize, 0, &uCfgLeakExitStatus,
      "Exit status (1 to 255) of a process that leaks blocks (holds blocks at exit "
      "that nothing in its data or in other reachable blocks points to) and would "
      "otherwise end with 0, so that test runners see leaks; 0 leaves it alone." },
    { "QUILLOCK_MISMATCH_CHECK_DISABLED", enmCfgPresentTrue, 0, &fCfgNoMismatchCheck,
      "Do not report blocks released through another family than the one that "
      "allocated them (free of a new block, delete of a malloc block, delete of a "
      "new[] block, ...)." },
};

/* The settings of the mapping budget and the fallback placement
 * (quillockfallback.h), read after those above. */
inline constexpr QUILLOCKCFGITEM aQuillockCfgMaps[] =
{
    { "QUILLOCK_FALLBACK_DISABLED", enmCfgPresentFalse, 0, &fCfgFallback,
      "Never pack small blocks between pattern fences when the process runs short "
      "of memory mappings (kernels without guard regions): allocations then fail "
      "at the kernel's limit, with a report." },
    { "QUILLOCK_MAX_MAPPINGS", enmCfgSize, 0, &cbCfgMaxMappings,
      "Number of memory mappings the heaps plan with instead of the kernel's "
      "limit (vm.max_map_count); an eighth of it stays for the program.  0 takes "
      "the kernel's." },
};

#endif /* ZUHEAP_QUILLOCKCFG_H */
