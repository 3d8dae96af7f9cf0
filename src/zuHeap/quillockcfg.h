/*
 * quillockcfg.h - the debug heap's settings as one table: the environment
 * variable, how it is read, its default, the setting it fills and a line of
 * help.  InitGlobals reads the variables in table order; the launcher's help
 * and the documentation are made from the same table.
 */
#ifndef ZUHEAP_QUILLOCKCFG_H
#define ZUHEAP_QUILLOCKCFG_H

#include "quillock.h"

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

#endif /* ZUHEAP_QUILLOCKCFG_H */
