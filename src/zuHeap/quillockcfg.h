/*
 * quillockcfg.h - the variables the debug heap's settings fill, bound to
 * their entries in the settings table (src/zusettings.h), from which the
 * launcher's help and the documentation are made too.  InitGlobals reads
 * them in table order, aQuillockCfg, then aQuillockCfgCrt, then
 * aQuillockCfgMaps.
 */
#ifndef ZUHEAP_QUILLOCKCFG_H
#define ZUHEAP_QUILLOCKCFG_H

#include "quillock.h"
#include "zusettings.h"

/* One setting read by InitGlobals: its entry in the settings table
 * (src/zusettings.h: the variable, how it is read, its default and its help)
 * and the variable it fills. */
typedef struct _QuillockCfgItem
{
    const char         *pszEnvVar;
    ZUSETTINGKIND       enmKind;
    ZUSIZE              uDefault;       /* for sizes; flags follow from the kind */
    ZUSIZE             *pSetting;       /* ZUBOOL and ZUSIZE are one type */
    ZUSETTINGCHECK      enmCheck;       /* what QuillockCfgCheck holds the value to */
    ZUSIZE              uLimit;
    const char         *pszChoices;     /* a text setting's values, "a|b|...": it fills their index */
} QUILLOCKCFGITEM;

constexpr QUILLOCKCFGITEM QuillockCfgItem(ZUSETTINGID enmId, ZUSIZE *pSetting)
{
    const ZUSETTING &Setting = aZuSettings[enmId];
    return { Setting.pszName, Setting.enmKind, Setting.uDefault, pSetting, Setting.enmCheck, Setting.uLimit,
             Setting.enmKind == enmSetText ? Setting.pszArg : nullptr };
}

/* The nine settings of the debug heap. */
inline constexpr QUILLOCKCFGITEM aQuillockCfg[] =
{
    QuillockCfgItem(enmSetEFenceBefore,                 &fCfgEFenceBefore),
    QuillockCfgItem(enmSetEFencePages,                  &cbCfgEFence),
    QuillockCfgItem(enmSetTFenceDisabled,               &fCfgTFEnabled),
    QuillockCfgItem(enmSetPadUserDisabled,              &fCfgPadUser),
    QuillockCfgItem(enmSetBreakOnBadPointersDisabled,   &fCfgBreakOnBadPointers),
    QuillockCfgItem(enmSetBreakOnViolatedTFDisabled,    &fCfgBreakOnViolatedTF),
    QuillockCfgItem(enmSetAutofixEnabled,               &fCfgAutofix),
    QuillockCfgItem(enmSetHeapCheckInterval,            &cCfgHeapCheckInterval),
    QuillockCfgItem(enmSetMaxFreed,                     &cbCfgMaxFreed),
};

/* The settings that came with the C-library front end, read after the nine
 * above; the check at free applies to every heap, the others to the front
 * end (libriravider-malloc.so). */
inline constexpr QUILLOCKCFGITEM aQuillockCfgCrt[] =
{
    QuillockCfgItem(enmSetCheckOnFreeDisabled,          &fCfgCheckOnFree),
    QuillockCfgItem(enmSetAlignment,                    &cbCfgAlignment),
    QuillockCfgItem(enmSetFaultHandlerDisabled,         &fCfgNoFaultHandler),
    QuillockCfgItem(enmSetDumpAtExit,                   &fCfgDumpAtExit),
    QuillockCfgItem(enmSetLeakExitStatus,               &uCfgLeakExitStatus),
    QuillockCfgItem(enmSetMismatchCheckDisabled,        &fCfgNoMismatchCheck),
    QuillockCfgItem(enmSetStackDepth,                   &cCfgStackDepth),
    QuillockCfgItem(enmSetStackDepotMax,                &cbCfgStackDepotMax),
    QuillockCfgItem(enmSetMode,                         &uCfgMode),
    QuillockCfgItem(enmSetGuardSample,                  &cCfgGuardSample),
    QuillockCfgItem(enmSetGuardSeed,                    &uCfgGuardSeed),
    QuillockCfgItem(enmSetGuardFirstDisabled,           &fCfgGuardFirst),
};

/* The settings of the fallback placement and its budgets (quillockbudget.h),
 * read after those above; the guarded-memory budget applies to the heaps of
 * the C-library front end. */
inline constexpr QUILLOCKCFGITEM aQuillockCfgMaps[] =
{
    QuillockCfgItem(enmSetFallbackDisabled,             &fCfgFallback),
    QuillockCfgItem(enmSetMaxMappings,                  &cbCfgMaxMappings),
    QuillockCfgItem(enmSetMaxGuarded,                   &cbCfgMaxGuarded),
};

/* Every setting of the heap and the C-library front end but a text is read
 * by exactly one entry of the three tables, a text by at most one (one the
 * front end parses itself, a range or a list of names, by none: see
 * quillockcrtguard.cpp); names are compared by their text: the language
 * does not promise that two uses of one literal compare equal. */
consteval bool QuillockCfgSameName(const char *psz1, const char *psz2)
{
    while (*psz1 && *psz1 == *psz2)
        psz1++, psz2++;
    return *psz1 == *psz2;
}

template <size_t cItems>
consteval int QuillockCfgReaders(const QUILLOCKCFGITEM (&aItems)[cItems], const char *pszName)
{
    int cReaders = 0;
    for (const QUILLOCKCFGITEM &Item : aItems)
        cReaders += QuillockCfgSameName(Item.pszEnvVar, pszName);
    return cReaders;
}

consteval bool QuillockCfgCoversTheTable()
{
    for (const ZUSETTING &Setting : aZuSettings)
    {
        int cReaders = QuillockCfgReaders(aQuillockCfg, Setting.pszName)
                     + QuillockCfgReaders(aQuillockCfgCrt, Setting.pszName)
                     + QuillockCfgReaders(aQuillockCfgMaps, Setting.pszName);
        bool fHeaps = Setting.enmArea == enmAreaHeap || Setting.enmArea == enmAreaMalloc;
        if (Setting.enmKind == enmSetText ? cReaders > 1    /* a text may be read where it is used */
                                          : cReaders != (fHeaps ? 1 : 0))
            return false;
    }
    return true;
}
static_assert(QuillockCfgCoversTheTable(), "every heap setting of aZuSettings is read exactly once");

/* The C-library front end's look at the settings InitGlobals read, once, at
 * its start-up: every size whose text means more than 32 bits (which the
 * reading takes modulo 2^32) is named with the value it took; a value that
 * fails its check (ZUSETTINGCHECK: the alignment, the electric fence) gets
 * the value the check gives instead, and a text that is none of its choices
 * (the mode) the default.  Each such setting gets one message,
 * on the standard error handle and in the log.  The electric fence changes
 * only while no heap has placed a block, whose layout depends on it. */
void QuillockCfgCheck(void);

#endif /* ZUHEAP_QUILLOCKCFG_H */
