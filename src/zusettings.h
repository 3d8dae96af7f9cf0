/*
 * zusettings.h - every setting of the library, declared once: its
 * environment variable, how the variable is read, its default, the
 * launcher's option for it and a line of help.
 *
 * The readers of the library (the debug heap's settings, the log facility,
 * the page blocks), the launcher's options and its help, and the README's
 * list of settings are all made from aZuSettings.  The header needs nothing
 * but <stdint.h>, so that the launcher and the documentation tool include it
 * as well as the library.
 */
#ifndef ZUSETTINGS_H
#define ZUSETTINGS_H

#include <stdint.h>

/* How a variable is read.  Present means set in the environment with any
 * value, an empty one included. */
typedef enum _ZuSettingKind : uint8_t
{
    enmSetPresentTrue,      /* a switch: on when present, else off              */
    enmSetPresentFalse,     /* a switch: off when present, else on              */
    enmSetSize,             /* a size value (decimal or 0x hexadecimal, K or M)  */
    enmSetSizePages,        /* a size value rounded up to whole pages           */
    enmSetPresentSize,      /* on when present; a size value, when given, refines it */
    enmSetText              /* a text, taken as it stands                        */
} ZUSETTINGKIND;

/* The part of the library a setting belongs to. */
typedef enum _ZuSettingArea : uint8_t
{
    enmAreaHeap,            /* the debug heap, every front end          */
    enmAreaMalloc,          /* the C-library front end                  */
    enmAreaLog,             /* the log facility and its messages        */
    enmAreaPlatform         /* the system layer                         */
} ZUSETTINGAREA;

/* What a value must be beyond its syntax.  The heap takes any value as it
 * reads it; the C-library front end and the launcher apply the check: the
 * front end with a message and the value said here, the launcher by
 * refusing the option. */
typedef enum _ZuSettingCheck : uint8_t
{
    enmCheckNone,
    enmCheckPowerOfTwo,     /* a power of two from 1 to uLimit; else the default */
    enmCheckAtMost,         /* at most uLimit; more is taken as uLimit           */
    enmCheckSizeRange,      /* a text LO-HI of two sizes, LO <= HI; else ignored  */
    enmCheckNameList        /* a text of names separated by ',', none empty; else ignored */
} ZUSETTINGCHECK;

/* The settings, in the order of aZuSettings. */
typedef enum _ZuSettingId : uint8_t
{
    enmSetEFenceBefore,
    enmSetEFencePages,
    enmSetTFenceDisabled,
    enmSetPadUserDisabled,
    enmSetBreakOnBadPointersDisabled,
    enmSetBreakOnViolatedTFDisabled,
    enmSetAutofixEnabled,
    enmSetHeapCheckInterval,
    enmSetMaxFreed,
    enmSetAlignment,
    enmSetCheckOnFreeDisabled,
    enmSetFallbackDisabled,
    enmSetMaxMappings,
    enmSetFaultHandlerDisabled,
    enmSetDumpAtExit,
    enmSetLeakExitStatus,
    enmSetMismatchCheckDisabled,
    enmSetMaxGuarded,
    enmSetStackDepth,
    enmSetStackDepotMax,
    enmSetSuppressions,
    enmSetMode,
    enmSetGuardSample,
    enmSetGuardSeed,
    enmSetGuardSizes,
    enmSetGuardModules,
    enmSetGuardFirstDisabled,
    enmSetLogToSystem,
    enmSetLogFilename,
    enmSetMessageBoxDisabled,
    enmSetSymbolizer,
    enmSetNoGuardRegions,
    enmSetCount
} ZUSETTINGID;

typedef struct _ZuSetting   /* NOLINT(clang-analyzer-optin.performance.Padding): one constant table, in reading order */
{
    ZUSETTINGID     enmId;          /* its index in aZuSettings                        */
    const char     *pszName;        /* the environment variable                        */
    ZUSETTINGKIND   enmKind;
    ZUSETTINGAREA   enmArea;
    uint32_t        uDefault;       /* the value when absent (sizes; switches follow from the kind) */
    const char     *pszDefault;     /* the default as the documentation shows it; NULL: from uDefault */
    const char     *pszOption;      /* the launcher's option, or NULL; options may set several */
    const char     *pszArg;         /* the option's argument, or NULL for none          */
    uint32_t        uOptionUnit;    /* the variable is the option's number times this; 0: as given */
    const char     *pszHelp;        /* what it does, one paragraph                       */
    ZUSETTINGCHECK  enmCheck = enmCheckNone;
    uint32_t        uLimit = 0;     /* the bound of enmCheck                             */
} ZUSETTING;

#define ZU_PAGE_BYTES 4096u
/* The largest alignment of user pointers and the largest electric fence:
 * a fence of 1 MB costs a block 1 MB of address space and about 2 KB
 * of page tables, which 65536 blocks in use can still afford on x86-64. */
#define ZU_ALIGNMENT_MAX    4096u
#define ZU_EFENCE_MAX       0x100000u

inline constexpr ZUSETTING aZuSettings[] =
{
    /* ---- The debug heap ---- */
    { enmSetEFenceBefore, "QUILLOCK_EFENCE_BEFORE", enmSetPresentTrue, enmAreaHeap, 0, nullptr,
      "--fence-before", nullptr, 0,
      "Put the electric fence before the user data instead of after it, so that "
      "accesses below a block fault rather than accesses beyond it." },
    { enmSetEFencePages, "QUILLOCK_EFENCE_PAGES", enmSetSizePages, enmAreaHeap, ZU_PAGE_BYTES, nullptr,
      "--fence-pages", "N", ZU_PAGE_BYTES,
      "Size of the electric fence in bytes, rounded up to whole pages (the option "
      "counts pages), at most 1M (256 pages): the C-library front end takes a larger "
      "one as 1M, with a message; 0 places blocks without an electric fence.",
      enmCheckAtMost, ZU_EFENCE_MAX },
    { enmSetTFenceDisabled, "QUILLOCK_TFENCE_DISABLED", enmSetPresentFalse, enmAreaHeap, 0, nullptr,
      "--no-tfence", nullptr, 0,
      "Do not fill the rest of a block's page with the pattern byte 0x7A, and do "
      "not check it for damage." },
    { enmSetPadUserDisabled, "QUILLOCK_PADUSER_DISABLED", enmSetPresentFalse, enmAreaHeap, 0, nullptr,
      "--no-fill", nullptr, 0,
      "Leave new blocks as zeros instead of filling them with the byte 0x75." },
    { enmSetBreakOnBadPointersDisabled, "QUILLOCK_BREAK_ON_BAD_POINTERS_DISABLED", enmSetPresentFalse,
      enmAreaHeap, 0, nullptr, "--no-break", nullptr, 0,
      "When a bad pointer is reported, preselect continuing instead of stopping "
      "in the debugger (without a debugger, the stop ends the program with SIGTRAP)." },
    { enmSetBreakOnViolatedTFDisabled, "QUILLOCK_BREAK_ON_VIOLATED_TF_DISABLED", enmSetPresentFalse,
      enmAreaHeap, 0, nullptr, "--no-break", nullptr, 0,
      "When a damaged pattern fence is reported, preselect continuing instead of "
      "stopping in the debugger." },
    { enmSetAutofixEnabled, "QUILLOCK_AUTOFIX_ENABLED", enmSetPresentTrue, enmAreaHeap, 0, nullptr,
      "--autofix", nullptr, 0,
      "Let the access-violation handler commit the faulting page by default, so "
      "that the program runs on after a fence or freed block was touched." },
    { enmSetHeapCheckInterval, "QUILLOCK_HEAPCHECK_INTERVAL", enmSetSize, enmAreaHeap, 100, nullptr,
      "--check-interval", "N", 0,
      "Check the pattern fences of all blocks in use every this many heap calls; "
      "the C-library front end's heaps check a slice of their blocks at every call "
      "instead, at most one round over all of them every this many calls, with a "
      "budget of compared bytes per call that shrinks as the value grows; "
      "0 turns the periodic check off." },
    { enmSetMaxFreed, "QUILLOCK_MAX_FREED", enmSetSize, enmAreaHeap, 0x1400000, nullptr,
      "--max-freed", "SIZE", 0,
      "Bytes of freed blocks kept inaccessible in the quarantine before their "
      "address space is used again; 0 reuses it at once." },
    { enmSetAlignment, "QUILLOCK_ALIGNMENT", enmSetSize, enmAreaHeap, 16, nullptr,
      "--align", "N", 0,
      "Alignment of the user pointers of malloc, new and their relatives, a power "
      "of two from 1 to 4096 (any other value gets a message and the default): each "
      "is the highest address with it at which the block still ends at the electric "
      "fence.  The slack bytes up to the fence hold the pattern and are checked like "
      "the pattern fence; 1 makes the first byte past every block fault.",
      enmCheckPowerOfTwo, ZU_ALIGNMENT_MAX },
    { enmSetCheckOnFreeDisabled, "QUILLOCK_CHECK_ON_FREE_DISABLED", enmSetPresentFalse, enmAreaHeap, 0,
      nullptr, "--no-check-on-free", nullptr, 0,
      "Do not check a block's pattern fence and slack bytes when it is freed or "
      "resized away (the periodic check still looks at them)." },
    { enmSetFallbackDisabled, "QUILLOCK_FALLBACK_DISABLED", enmSetPresentFalse, enmAreaHeap, 0, nullptr,
      "--no-fallback", nullptr, 0,
      "Never pack small blocks between pattern fences: when the process runs short "
      "of memory mappings (kernels without guard regions) allocations then fail "
      "at the kernel's limit, with a report, and past QUILLOCK_MAX_GUARDED blocks "
      "stay guarded." },
    { enmSetMaxMappings, "QUILLOCK_MAX_MAPPINGS", enmSetSize, enmAreaHeap, 0, "the kernel's limit",
      "--max-mappings", "N", 0,
      "Number of memory mappings the heaps plan with instead of the kernel's limit "
      "(vm.max_map_count); an eighth of it stays for the program.  Past the rest, "
      "blocks of up to 4096 bytes are packed between pattern fences until the blocks "
      "need less than three quarters of it (packed blocks in use counted as guarded "
      "ones); 0 takes the kernel's limit." },

    /* ---- The C-library front end ---- */
    { enmSetFaultHandlerDisabled, "QUILLOCK_FAULT_HANDLER_DISABLED", enmSetPresentTrue, enmAreaMalloc, 0,
      nullptr, "--no-fault-handler", nullptr, 0,
      "Do not catch SIGSEGV and SIGBUS: faults in fences and freed blocks are not "
      "diagnosed, and the program dies of the signal as it would without the heap." },
    { enmSetDumpAtExit, "QUILLOCK_DUMP_AT_EXIT", enmSetPresentSize, enmAreaMalloc, 0, nullptr,
      "--leaks", "BYTES", 0,
      "At exit, write the statistics and the list of blocks still in use to the "
      "log, and name the blocks the program can no longer reach (the leaks); a "
      "size value is the number of leading bytes of each block shown (at most its "
      "size)." },
    { enmSetLeakExitStatus, "QUILLOCK_LEAK_EXIT_STATUS", enmSetSize, enmAreaMalloc, 0, nullptr,
      "--leak-status", "N", 0,
      "Exit status (1 to 255) of a process that leaks blocks (holds blocks at exit "
      "that nothing in its data or in other reachable blocks points to) and would "
      "otherwise end with 0, so that test runners see leaks; 0 leaves it alone." },
    { enmSetMismatchCheckDisabled, "QUILLOCK_MISMATCH_CHECK_DISABLED", enmSetPresentTrue, enmAreaMalloc, 0,
      nullptr, "--no-mismatch-check", nullptr, 0,
      "Do not report blocks released through another family than the one that "
      "allocated them (free of a new block, delete of a malloc block, delete of a "
      "new[] block, ...)." },
    { enmSetMaxGuarded, "QUILLOCK_MAX_GUARDED", enmSetSize, enmAreaMalloc, 0x40000000, nullptr,
      "--max-guarded", "SIZE", 0,
      "Bytes of address space the blocks with electric fences may hold, in use and "
      "in the quarantine, fences included.  Past it, blocks of up to 4096 bytes are "
      "packed between pattern fences, as near the mapping limit, until the blocks "
      "need less than three quarters of it (packed blocks in use counted as guarded "
      "ones); 0 sets no limit." },
    { enmSetStackDepth, "QUILLOCK_STACK_DEPTH", enmSetSize, enmAreaMalloc, 16, nullptr,
      "--stack-depth", "N", 0,
      "Frames of the call stack kept for every allocation, resize and release of a "
      "block and for every fault, at most 64 (more is taken as 64); 0 keeps only "
      "the calling function's return address, at no cost.",
      enmCheckAtMost, 64 },
    { enmSetStackDepotMax, "QUILLOCK_STACK_DEPOT_MAX", enmSetSize, enmAreaMalloc, 0x4000000, nullptr,
      "--stack-depot-max", "SIZE", 0,
      "Bytes of address space for the call stacks, each distinct one kept once (a "
      "stack of 16 frames takes 144 bytes on x86-64, 80 on i386); memory is taken as "
      "they come.  Once it is full (told once), new stacks keep their innermost two "
      "frames, and none once the room kept for those is full too; at least 64K." },
    { enmSetSuppressions, "QUILLOCK_SUPPRESSIONS", enmSetText, enmAreaMalloc, 0, "none",
      "--suppressions", "FILE", 0,
      "A file of suppressions, read once at start-up: lines leak:PATTERN and "
      "report:PATTERN (and # comments), where PATTERN is a glob (* and ?) over the "
      "function or module name of a frame.  A leak whose allocation stack, or a "
      "report whose stack, has a frame that matches is neither shown nor counted, "
      "and a suppressed report does not stop the program; at exit one line says how "
      "many were suppressed.  A malformed line gets a message naming the file and "
      "the line and is ignored." },
    { enmSetMode, "QUILLOCK_MODE", enmSetText, enmAreaMalloc, 0, "guarded",
      "--mode", "guarded|light", 0,
      "How the C library's and the C++ runtime's blocks are placed.  guarded: each "
      "block against an electric fence on pages of its own, so that an access "
      "beyond it or after its free faults at the instruction (a system call per "
      "block).  light: blocks of up to 64K are packed between pattern fences "
      "in shared pages at about the cost of a compiler's address checks, without "
      "recompiling; their overruns, underruns and writes after free are found at "
      "free, at resize, by the periodic check and at exit, not at the instruction, "
      "and reads are not found; larger blocks stay guarded.  Any other value gets "
      "a message and guarded." },
    { enmSetGuardSample, "QUILLOCK_GUARD_SAMPLE", enmSetSize, enmAreaMalloc, 0, nullptr,
      "--guard-sample", "N", 0,
      "In light mode, place one block in N, chosen at random at each allocation, against "
      "its electric fence on pages of its own, so that an overrun or a use after free of "
      "it faults at the instruction; 1 guards every block, 0 none by chance (in guarded "
      "mode every block is guarded already)." },
    { enmSetGuardSeed, "QUILLOCK_GUARD_SEED", enmSetSize, enmAreaMalloc, 0, "from the clock",
      "--guard-seed", "N", 0,
      "Seed of the choices of QUILLOCK_GUARD_SAMPLE: a run with the same seed, the same "
      "program and the same input guards the same blocks of each thread." },
    { enmSetGuardSizes, "QUILLOCK_GUARD_SIZES", enmSetText, enmAreaMalloc, 0, "none",
      "--guard-sizes", "LO-HI", 0,
      "In light mode, guard every block of LO to HI bytes (two sizes, LO at most HI: "
      "1-64, 4K-1M); another text gets a message and is ignored.",
      enmCheckSizeRange },
    { enmSetGuardModules, "QUILLOCK_GUARD_MODULES", enmSetText, enmAreaMalloc, 0, "none",
      "--guard-modules", "NAMES", 0,
      "In light mode, guard every block allocated from the modules named, a list of "
      "patterns separated by commas ('*' any text, '?' any character) matched against the file name of the "
      "module that calls malloc or new (the program's, libfoo.so.1, libfoo*); an empty "
      "name gets a message and the list is ignored.",
      enmCheckNameList },
    { enmSetGuardFirstDisabled, "QUILLOCK_GUARD_FIRST_DISABLED", enmSetPresentFalse, enmAreaMalloc, 0,
      nullptr, "--no-guard-first", nullptr, 0,
      "In light mode, do not guard the first block allocated at each call site of the "
      "program (the first 32768 call sites), which rare paths, where mistakes hide, get "
      "otherwise." },

    /* ---- The log ---- */
    { enmSetLogToSystem, "ZULOG_LOGTOSYSTEM", enmSetPresentTrue, enmAreaLog, 0, nullptr,
      "--log-to-system", nullptr, 0,
      "Send the log to the system log instead of a file." },
    { enmSetLogFilename, "ZULOG_LOGFILENAME", enmSetText, enmAreaLog, 0, "./Zubase.log",
      "--log", "FILE", 0,
      "Name of the log file (at most 257 characters); %p in it stands for the "
      "process id.  When another process holds it, it cannot be opened, or it is "
      "neither a regular file nor a character device (a FIFO, a directory), -1 to "
      "-9 are tried appended to it.  A character device (/dev/null, a terminal) is "
      "written as it is; a log file that holds a report is appended to, never "
      "emptied.  Without a log file, reports still go to the standard error handle.  "
      "The launcher's default is riravider-logs/Zubase-%p.log in its current "
      "directory." },
    { enmSetMessageBoxDisabled, "ZULOGMSG_VIO_MESSAGEBOX_DISABLED", enmSetPresentTrue, enmAreaLog, 0,
      nullptr, "--no-prompt", nullptr, 0,
      "Never ask on the terminal: messages go to the standard error handle and "
      "take their preselected answer." },
    { enmSetSymbolizer, "QUILLOCK_SYMBOLIZER", enmSetText, enmAreaLog, 0,
      "llvm-symbolizer on PATH, else addr2line", "--symbolizer", "PATH", 0,
      "The program that gives the frames of reports their source files and lines, "
      "inlined functions and demangled names from a -g build's debug information: "
      "llvm-symbolizer or addr2line (told apart by the name), run beside the program "
      "from its first report on; empty: none.  Without it, or without debug "
      "information, a frame names the function from the module's symbol table and "
      "the offset in the module." },


    /* ---- The system layer ---- */
    { enmSetNoGuardRegions, "ZUBASE_NO_GUARD_REGIONS", enmSetPresentTrue, enmAreaPlatform, 0, nullptr,
      nullptr, nullptr, 0,
      "Keep reserved pages inaccessible by page protection even where the kernel "
      "offers guard regions (which cost no memory mappings)." },
};

/* The table lists every ZUSETTINGID once, in order. */
consteval bool zuSettingsInOrder()
{
    if (sizeof(aZuSettings) / sizeof(aZuSettings[0]) != enmSetCount)
        return false;
    for (unsigned i = 0; i < enmSetCount; i++)
        if (aZuSettings[i].enmId != i)
            return false;
    return true;
}
static_assert(zuSettingsInOrder(), "aZuSettings lists every ZUSETTINGID once, in order");

/* The environment variable of a setting. */
constexpr const char *zuSettingName(ZUSETTINGID enmId)
{
    return aZuSettings[enmId].pszName;
}

#endif /* ZUSETTINGS_H */
