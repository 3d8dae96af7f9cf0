/*
 * zulogmod.cpp - log modules and typed events: registration and termination
 * of modules, call sequences, and function entry and exit lines whose
 * parameter values are printed by described types.
 */
#include "zuinternal.h"
#include "zuLog/zulogargs.h"
#include "zuLog/zulogint.h"
#include "zuMisc/zumisc.h"
#include "zuString/zustring.h"

// Keeps a process-wide tree of registered modules and turns calls into log lines whose values are
// printed by type name. Registration checks a caller's tables, builds the module's own name trees
// and only then links it under the write lock; termination undoes the link under the same lock. An
// entry or start call wraps its variable arguments in a cursor, and zulogEntry walks the prototype
// text, taking one value from the cursor for each parameter. Exit and stop calls do the same for
// the single return value. Both look a type up among the module's descriptions first and then in
// the built-in tree, which zulogTypedefsInit must have filled before.
ZU_FILE_ID("zulogmod.cpp");

// A table row that is initialised with nothing but its name already has its tree key, because the
// two share storage. Moving Key inside the node would make the inserts below file rows under
// something else.
static_assert(offsetof(ZUAVLSTRNODECORE, Key) == 0, "the name aliases the key");
// zulogFindType casts a node straight to its record, which holds only while the union is the first
// member.
static_assert(offsetof(ZULOGTYPEDEFINFO, u1) == 0 && offsetof(ZULOGFILEINFO, u1) == 0,
              "records are found from their node cores");

/* ---- Described types -------------------------------------------------------------- */

#define ZULOG_PSZ(name)     { { name }, "%.80s",  ZULOG_TYPEDEF_PTR | 4, 0, NULL }
// The last two values are the member count and the member table, so no built-in type is a
// structure and each goes through the scalar branches of zulogInterpretType.
#define ZULOG_PLAIN(name, format, cb) \
                            { { name }, format,   cb,                    0, NULL }

// The table cannot be const: the tree nodes lie inside the rows and are written when the rows are
// linked. It also has to live as long as the tree does, which static storage gives it.
static ZULOGTYPEDEFINFO azulogTypedefs[] =
{
    ZULOG_PSZ("PSCZ"),
    ZULOG_PSZ("PSZ"),
    ZULOG_PSZ("char *"),
    ZULOG_PSZ("const char *"),
    ZULOG_PSZ("char const *"),
    ZULOG_PLAIN("char",           "0x%02x", 1),
    ZULOG_PLAIN("signed char",    "0x%02x", 1),
    ZULOG_PLAIN("unsigned char",  "0x%02x", 1),
    ZULOG_PLAIN("short",          "%d",     2),
    ZULOG_PLAIN("SHORT",          "%d",     2),
    ZULOG_PLAIN("unsigned short", "0x%04x", 2),
    ZULOG_PLAIN("USHORT",         "0x%04x", 2),
    ZULOG_PLAIN("signed",         "%d",     4),
    ZULOG_PLAIN("signed int",     "%d",     4),
    ZULOG_PLAIN("int",            "%d",     4),
    ZULOG_PLAIN("INT",            "%d",     4),
    ZULOG_PLAIN("unsigned",       "0x%08x", 4),
    ZULOG_PLAIN("unsigned int",   "0x%08x", 4),
    ZULOG_PLAIN("UINT",           "0x%08x", 4),
    ZULOG_PLAIN("long",           "%ld",    4),
    ZULOG_PLAIN("LONG",           "%ld",    4),
    ZULOG_PLAIN("signed long",    "%ld",    4),
    ZULOG_PLAIN("unsigned long",  "0x%08x", 4),
    ZULOG_PLAIN("ULONG",          "0x%08x", 4),
    ZULOG_PLAIN("",               "",       0),
};
static_assert(ZU_ARRAY_SIZE(azulogTypedefs) == 25, "the built-in described types");

void zulogTypedefsInit(void)
{
    // The tree is built from an empty root; the nodes are static, so nothing has to be released
    // first.
    pavlzulogTypedefs = NULL;
    for (ZUSIZE i = 0; i < ZU_ARRAY_SIZE(azulogTypedefs); i++)
        zuAvlStrIntInsert(&pavlzulogTypedefs, &azulogTypedefs[i].u1.avlnodecore);
}

/* ---- Registration ----------------------------------------------------------------------- */

/* A table of count entries at pv is readable as a whole. */
static ZUBOOL zulogTableValid(const void *pv, int32_t c, ZUSIZE cbEntry)
{
    // An empty table passes whatever its pointer is, and a negative count fails before the cast
    // could turn it into a huge one. Three entries of 20 bytes, for example, need 60 readable
    // bytes at pv.
    return c == 0 || (c > 0 && ZUVALIDPTRRANGE(pv, (uintptr_t)c * cbEntry));
}

/* Each failed condition is reported; registration goes on. */
static void zulogCheckTypedefs(PZULOGMODDATA pMod)
{
    for (int32_t i = 0; i < pMod->cTypedefs; i++)
    {
        ZULOG_CHECK((pMod->paTypedefs[i].cb & ZULOG_TYPEDEF_SIZE) > 0);
        // A pointer type has to declare size 4 whatever it points to; the size of a structure
        // behind a pointer is worked out from its members instead, in zulogMembersExtent.
        ZULOG_CHECK(!(pMod->paTypedefs[i].cb & ZULOG_TYPEDEF_PTR) || (pMod->paTypedefs[i].cb & ZULOG_TYPEDEF_SIZE) == 4);
        // The value is handed to this format as its argument, so a format without any '%' could
        // not show it.
        ZULOG_CHECK(pMod->paTypedefs[i].pszFormat && *pMod->paTypedefs[i].pszFormat && zuStrChr(pMod->paTypedefs[i].pszFormat, '%'));
        ZULOG_CHECK(pMod->paTypedefs[i].u1.pszType && *pMod->paTypedefs[i].u1.pszType && !zuStrStr(pMod->paTypedefs[i].u1.pszType, "  "));
        // Count and table go together: either both are there or both are absent.
        ZULOG_CHECK((!pMod->paTypedefs[i].cMembers && !pMod->paTypedefs[i].paMembers) || (pMod->paTypedefs[i].cMembers > 0 && pMod->paTypedefs[i].paMembers));
        // This result is used, unlike the others, because the loop below reads the member table.
        // Only this type's members are skipped; the next type is still checked.
        if (!ZULOG_CHECK(zulogTableValid(pMod->paTypedefs[i].paMembers, (int32_t)pMod->paTypedefs[i].cMembers, sizeof(ZULOGMEMBERINFO))))
            continue;
        for (ZUSIZE j = 0; j < pMod->paTypedefs[i].cMembers; j++)
        {
            ZULOG_CHECK((pMod->paTypedefs[i].paMembers[j].cb & ZULOG_TYPEDEF_SIZE) > 0);
            ZULOG_CHECK(!(pMod->paTypedefs[i].paMembers[j].cb & ZULOG_TYPEDEF_PTR) || (pMod->paTypedefs[i].paMembers[j].cb & ZULOG_TYPEDEF_SIZE) == 4);
            ZULOG_CHECK(pMod->paTypedefs[i].paMembers[j].pszFormat && *pMod->paTypedefs[i].paMembers[j].pszFormat && zuStrChr(pMod->paTypedefs[i].paMembers[j].pszFormat, '%'));
            ZULOG_CHECK(pMod->paTypedefs[i].paMembers[j].pszName && *pMod->paTypedefs[i].paMembers[j].pszName);
        }
    }
}

static void zulogCheckFlags(PZULOGMODDATA pMod)
{
    for (int32_t i = 0; i < pMod->cDefTypes; i++)
    {
        // ZULOG_FLAGS_AS_ABOVE is compared as a whole value, so it is accepted even if it has bits
        // outside the mask. The same rule serves all three tables.
        ZULOG_CHECK((pMod->paDefTypes[i].fCurrent & ~ZULOG_FLAGS_MASK) == 0 || pMod->paDefTypes[i].fCurrent == ZULOG_FLAGS_AS_ABOVE);
        ZULOG_CHECK((pMod->paDefTypes[i].fDefault & ~ZULOG_FLAGS_MASK) == 0 || pMod->paDefTypes[i].fDefault == ZULOG_FLAGS_AS_ABOVE);
    }
    for (int32_t i = 0; i < pMod->cUserTypes; i++)
    {
        ZULOG_CHECK((pMod->paUserTypes[i].fCurrent & ~ZULOG_FLAGS_MASK) == 0 || pMod->paUserTypes[i].fCurrent == ZULOG_FLAGS_AS_ABOVE);
        ZULOG_CHECK((pMod->paUserTypes[i].fDefault & ~ZULOG_FLAGS_MASK) == 0 || pMod->paUserTypes[i].fDefault == ZULOG_FLAGS_AS_ABOVE);
        ZULOG_CHECK(pMod->paUserTypes[i].pszType && *pMod->paUserTypes[i].pszType && !zuStrStr(pMod->paUserTypes[i].pszType, "  "));
    }
    for (int32_t i = 0; i < pMod->cFiles; i++)
    {
        ZULOG_CHECK((pMod->paFiles[i].fCurrent & ~ZULOG_FLAGS_MASK) == 0 || pMod->paFiles[i].fCurrent == ZULOG_FLAGS_AS_ABOVE);
        ZULOG_CHECK((pMod->paFiles[i].fDefault & ~ZULOG_FLAGS_MASK) == 0 || pMod->paFiles[i].fDefault == ZULOG_FLAGS_AS_ABOVE);
        // Entries are bare file names; one with a drive or a directory in it is reported.
        ZULOG_CHECK(!zuStrChr(pMod->paFiles[i].u1.pszFile, ':') && !zuStrChr(pMod->paFiles[i].u1.pszFile, '/') && !zuStrChr(pMod->paFiles[i].u1.pszFile, '\\'));
    }
}

// Returns the module's handle, or 0 when it was not registered. The structure and its tables are
// linked, not copied, so they must stay in place and readable until zuLogTermMod has removed the
// module.
HZULOGMOD zuLogInitMod(PZULOGMODDATA pMod, const char *pszFile, int iLine, const char *pszFunction)
{
    // The structure itself has to be readable before any of its fields, the table pointers among
    // them, is looked at.
    if (!ZULOG_CHECK(ZUVALIDPTRRANGE(pMod, sizeof(*pMod))))
        return 0;
    /* The name and the tables are read by every event of the module. */
    if (!ZULOG_CHECK((!pMod->pszModuleName || ZUVALIDPSZ(pMod->pszModuleName))
                     && zulogTableValid(pMod->paTypedefs, pMod->cTypedefs, sizeof(ZULOGTYPEDEFINFO))
                     && zulogTableValid(pMod->paUserTypes, pMod->cUserTypes, sizeof(ZULOGTYPEINFO))
                     && zulogTableValid(pMod->paDefTypes, pMod->cDefTypes, sizeof(ZULOGDEFTYPEINFO))
                     && zulogTableValid(pMod->paFiles, pMod->cFiles, sizeof(ZULOGFILEINFO))))
        return 0;
    // A missing name or default type table got through the test above, which only asks whether
    // what is there can be read; here both are required. The default types must also reach at
    // least ZULOG_TYPE_LAST_REQ entries.
    if (!ZULOG_CHECK(pMod->pszModuleName && *pMod->pszModuleName && pMod->paDefTypes && pMod->cDefTypes >= ZULOG_TYPE_LAST_REQ))
        return 0;

    zulogCheckTypedefs(pMod);
    zulogCheckFlags(pMod);

    pMod->ulLastSeq = 0;
    zuMemZero(&pMod->avlnodecore, sizeof(pMod->avlnodecore));
    // The counter is raised atomically because the lock is not held yet, so two threads
    // registering at once get different keys. A registration that fails at the lock below leaves a
    // gap in the numbers.
    pMod->avlnodecore.Key = zuAtomicInc(&ulLastModHandle);

    /* Only named entries can be found by name. */
    pMod->pavlTypedefs = NULL;
    // These trees are private to the module and complete before it is linked into pavlModTree, so
    // no thread can find the module by handle while they are half built.
    for (int32_t i = 0; i < pMod->cTypedefs; i++)
        if (ZUVALIDPSZ(pMod->paTypedefs[i].u1.pszType))
            zuAvlStrIntInsert(&pMod->pavlTypedefs, &pMod->paTypedefs[i].u1.avlnodecore);
    pMod->pavlFiles = NULL;
    for (int32_t i = 0; i < pMod->cFiles; i++)
        if (ZUVALIDPSZ(pMod->paFiles[i].u1.pszFile))
            zuAvlStrIntInsert(&pMod->pavlFiles, &pMod->paFiles[i].u1.avlnodecore);

    ZUSIZE rc = zuSemSharedLockWrite(&zushrzuLog);
    if (rc)
    {
        // The event can name the module although it is not in the tree, because zulog is given the
        // pointer and not a handle.
        zulog(NULL, pMod, szFileId, __LINE__, szZubaseFunctionName, ZULOG_TYPE_LOGASSERT,
              "ZUSEMRequestExclusive failed, rc=%d", rc);
        return 0;
    }
    zuAvlULIntInsert(&pavlModTree, &pMod->avlnodecore);
    zuSemSharedUnLock(&zushrzuLog);

    // Logged after the lock is given back, so writing the line does not hold up other users of the
    // module tree.
    zulog(NULL, pMod, pszFile, iLine, pszFunction, ZULOG_TYPE_INITMOD);
    return pMod->avlnodecore.Key;
}

// An unknown handle is ignored. The structure is not freed here; its memory stays the caller's. If
// the lock cannot be had, the module remains registered and must not be released.
void zuLogTermMod(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction)
{
    PZULOGMODDATA pMod = zulogGetMod(hLogMod);
    if (!pMod)
        return;
    ZUSIZE rc = zuSemSharedLockWrite(&zushrzuLog);
    if (rc)
    {
        zulog(NULL, pMod, szFileId, __LINE__, szZubaseFunctionName, ZULOG_TYPE_LOGASSERT,
              "ZUSEMRequestExclusive failed, rc=%d", rc);
        return;
    }
    // The last event is written while the module is still linked and its node still holds the
    // handle.
    zulog(zulogGetSeq(0), pMod, pszFile, iLine, pszFunction, ZULOG_TYPE_TERMMOD);
    // Raised under the write lock together with the removal, so a thread that gets the lock
    // afterwards sees the new generation and the tree without the module.
    zuAtomicInc(&ulzulogModGeneration);
    zuAvlULIntRemove(&pavlModTree, hLogMod);
    zuSemSharedUnLock(&zushrzuLog);
    // The key goes back to 0, the value zuLogInitMod returns for no module. This must follow the
    // removal, which still needs the links in the node.
    zuMemZero(&pMod->avlnodecore, sizeof(pMod->avlnodecore));
}

/* ---- Values ---------------------------------------------------------------------------------- */

static PZULOGTYPEDEFINFO zulogFindType(PZULOGMODDATA pMod, const char *pszType)
{
    // The module's own description wins over a built-in one of the same name, so a module can
    // print "int" in its own way. Without a module, or with one that describes no types, only the
    // built-in tree is searched.
    PZUAVLSTRNODECORE pNode = NULL;
    if (pMod && pMod->cTypedefs)
        pNode = zuAvlStrIntGet(&pMod->pavlTypedefs, (ZUAVLSTRKEY)pszType);
    if (!pNode)
        pNode = zuAvlStrIntGet(&pavlzulogTypedefs, (ZUAVLSTRKEY)pszType);
    // A name found in neither tree comes out as NULL, since the cast leaves a null pointer null.
    return (PZULOGTYPEDEFINFO)pNode;
}

/* The bytes a structure's members occupy. */
static ZUSIZE zulogMembersExtent(PZULOGTYPEDEFINFO pType)
{
    ZUSIZE cbExtent = 0;
    for (ZUSIZE j = 0; j < pType->cMembers; j++)
    {
        // The largest end counts, not the last, so members may be listed in any order or overlap.
        // Members of 4 bytes at offset 0 and 2 bytes at offset 8 give 10.
        ZUSIZE cbEnd = pType->paMembers[j].offset + (pType->paMembers[j].cb & ZULOG_TYPEDEF_SIZE);
        if (cbEnd > cbExtent)
            cbExtent = cbEnd;
    }
    return cbExtent;
}

/* A structure's members, each as its name, ":" and its value, then "}".
 * A member of 1, 2 or 4 bytes gives its format its value, any other (and
 * one marked ZULOG_TYPEDEF_REF) its address. */
static void zulogInterpretStruct(PZULOGLINE pLine, PZULOGTYPEDEFINFO pType, const unsigned char *pb, ZUSIZE cb)
{
    for (ZUSIZE j = 0; j < pType->cMembers; j++)
    {
        PZULOGMEMBERINFO pMember = &pType->paMembers[j];
        ZUSIZE cbMember = pMember->cb & ZULOG_TYPEDEF_SIZE;
        zulogLineAppend(pLine, "%s:", zulogPsz(pMember->pszName));
        if (pMember->offset > cb || cbMember > cb - pMember->offset)
            zulogLineAppendText(pLine, "???", 3);
        else if ((pMember->cb & ZULOG_TYPEDEF_REF) || (cbMember != 1 && cbMember != 2 && cbMember != 4))
            zulogLineAppend(pLine, pMember->pszFormat, pb + pMember->offset);
        else
        {
            ZUSIZE u = 0;
            zuMemCpy(&u, pb + pMember->offset, cbMember);       /* zero-extended */
            zulogLineAppend(pLine, pMember->pszFormat, u);
        }
    }
    zulogLineAppendText(pLine, "}", 1);
}

/* Appends the value of one argument whose type is named by the cchType
 * characters at pachType, and moves the cursor past it. */
static void zulogInterpretType(PZULOGMODDATA pMod, PZULOGLINE pLine, const char *pachType, ZUSIZE cchType, PZULOGARGS pArgs)
{
    // The name is a stretch of the prototype without a terminator, so it is copied for the lookup.
    // Up to 127 characters fit; a longer name is not looked up and counts as unknown.
    char szType[128];
    PZULOGTYPEDEFINFO pType = NULL;
    if (cchType < sizeof(szType))
    {
        zuMemCpy(szType, pachType, cchType);
        szType[cchType] = '\0';
        pType = zulogFindType(pMod, szType);
    }

    if (!pType)
    {
        // "void" in any case of letters has no value, so the cursor stays where it is. Any other
        // unknown type is taken to be 32 bits wide and printed in hexadecimal, which moves the
        // cursor by that much even if the real argument is wider.
        if (cchType == 4 && !zuStrNICmp(pachType, "void", 4))
            zulogLineAppendText(pLine, "<void>", 6);
        else if (zulogArgsPresent(pArgs))
            zulogLineAppend(pLine, "0x%08x", zulogArgsU32(pArgs));
        else
            zulogLineAppendText(pLine, "???", 3);
        return;
    }
    if (!zulogArgsPresent(pArgs))
    {
        zulogLineAppendText(pLine, "???", 3);
        return;
    }

    // For a pointer type this is the size of the pointer, so the branches below have to test
    // ZULOG_TYPEDEF_PTR before they choose by size.
    ZUSIZE cb = pType->cb & ZULOG_TYPEDEF_SIZE;
    unsigned char abScratch[ZULOG_CB_REGSTRUCT];
    if (pType->cMembers)
    {
        const unsigned char *pb;
        if (pType->cb & ZULOG_TYPEDEF_PTR)
        {
            // The declared 4 bytes are replaced by what the members occupy, so that the range
            // check covers everything zulogInterpretStruct will read.
            cb = zulogMembersExtent(pType);
            pb = (const unsigned char *)zulogArgsPtr(pArgs);
            // The pointer has already been taken from the cursor, so the parameters after it still
            // get their own values.
            if (!ZUVALIDPTRRANGE(pb, cb))
            {
                zulogLineAppendText(pLine, "invalid pointer}", 16);
                return;
            }
        }
        else
            pb = (const unsigned char *)zulogArgsBlock(pArgs, cb, abScratch);
        zulogInterpretStruct(pLine, pType, pb, cb);
    }
    else if (pType->cb & ZULOG_TYPEDEF_PTR)
        zulogLineAppend(pLine, pType->pszFormat, zulogArgsPtr(pArgs));
    else if (cb == 0)
        zulogLineAppend(pLine, pType->pszFormat);
    else if (cb <= 4)
        zulogLineAppend(pLine, pType->pszFormat, zulogArgsU32(pArgs));
    else
    {
        /* Wider values: an integer of up to 64 bits, or the address of more. */
        const void *pv = zulogArgsBlock(pArgs, cb, abScratch);
        if (cb <= 8)
        {
            uint64_t u = 0;
            zuMemCpy(&u, pv, cb);
            zulogLineAppend(pLine, pType->pszFormat, u);
        }
        else
            zulogLineAppend(pLine, pType->pszFormat, pv);
    }
}

/* ---- Entry, Exit, Start and Stop lines ------------------------------------------------------- */

/* One parameter of a prototype: where its text ends (at a comma outside
 * parentheses, or at the end). */
static const char *zulogParamEnd(const char *pch)
{
    // Commas inside parentheses belong to a function pointer's own parameters. In "int (*pfn)(int,
    // int), int c" the first comma is met at depth 1 and passed over, and the text ends at the
    // second. Testing for <= 0 keeps a stray ')' from hiding the commas after it.
    int cParens = 0;
    for (; *pch; pch++)
    {
        if (*pch == '(')
            cParens++;
        else if (*pch == ')')
            cParens--;
        else if (*pch == ',' && cParens <= 0)
            break;
    }
    return pch;
}

static void zulogEntry(PZULOGSEQHANDLEDATA phSeq, PZULOGMODDATA pMod, const char *pszFile, int iLine,
                       const char *pszFunction, int iType, const char *pszFuncProto, PZULOGARGS pArgs)
{
    ZULOGLINE Line;
    // A filtered event has taken no slot, so it returns without zulogLineEnd. Past this point
    // every path must reach zulogLineEnd, or the slot stays taken.
    if (!zulogLineBegin(&Line, phSeq, pMod, pszFile, iLine, pszFunction, iType))
        return;

    const char *pch = zulogPsz(pszFuncProto);
    if (!pch)
        pch = "";                               /* no prototype: no parameters */
    while (*pch)
    {
        const char *pchEnd = zulogParamEnd(pch);
        const char *pchSpace = pchEnd;
        // Goes back from the end to the last blank or parenthesis. For "const char * psz" it stops
        // at the "p", which makes the type the 12 characters "const char *" and the name "psz".
        while (pchSpace > pch && pchSpace[-1] != ' ' && pchSpace[-1] != '(' && pchSpace[-1] != ')')
            pchSpace--;
        const char *pachType, *pachName;
        ZUSIZE cchType, cchName;
        // A parameter such as "int (*pfn)(int)" ends in ")", so the scan stops at once and finds
        // no name. One literal serves for both parts: the type is its first 6 characters, "void
        // *", and the name is the 5 from offset 7, "<pfn>".
        if (pchSpace > pch && pchSpace[-1] != ' ')
        {
            pachType = "void * <pfn>";          /* a function pointer */
            cchType = 6;
            pachName = pachType + 7;
            cchName = 5;
        }
        else if (pchSpace > pch)
        {
            pachType = pch;
            cchType = (ZUSIZE)(pchSpace - 1 - pch);
            pachName = pchSpace;
            cchName = (ZUSIZE)(pchEnd - pchSpace);
        }
        else
            break;                              /* no name, as in "void" */

        zulogLineAppend(&Line, "%.*s=", (int)cchName, pachName);
        // Takes this parameter's value from the cursor, so the values must have been passed in the
        // order of the prototype.
        zulogInterpretType(pMod, &Line, pachType, cchType, pArgs);

        // Steps over the comma and the blanks to the next parameter; the separator is written only
        // if there is one, so a trailing comma adds nothing to the line.
        for (pch = pchEnd; *pch == ',' || *pch == ' '; pch++)
            ;
        if (*pch)
            zulogLineAppendText(&Line, ", ", 2);
    }
    zulogLineEnd(&Line);
}

static void zulogExit(PZULOGSEQHANDLEDATA phSeq, PZULOGMODDATA pMod, const char *pszFile, int iLine,
                      const char *pszFunction, int iType, const char *pszReturnType, PZULOGARGS pArgs)
{
    ZULOGLINE Line;
    if (!zulogLineBegin(&Line, phSeq, pMod, pszFile, iLine, pszFunction, iType))
        return;
    // Without a return type the value is read as 32 bits and shown in both notations: 10 gives
    // "returns 0x0000000a (10)".
    if (!zulogPsz(pszReturnType))
    {
        ZUSIZE u = zulogArgsU32(pArgs);
        zulogLineAppend(&Line, "returns 0x%08x (%d)", u, u);
    }
    else
    {
        zulogLineAppendText(&Line, "returns ", 8);
        zulogInterpretType(pMod, &Line, pszReturnType, zuStrSize(pszReturnType), pArgs);
    }
    zulogLineEnd(&Line);
}

/* The values of a prototype: the variable arguments themselves, or the one
 * pointer to the parameters in memory that they hold. */
static void zulogArgsOpen(PZULOGARGS pArgs, ZUBOOL fOptlink, va_list *pva)
{
    // At most one of the two sources is set. With fOptlink the cursor reads through the caller's
    // va_list, so the caller may end it only after the line is built. An invalid parameter pointer
    // leaves both NULL.
    pArgs->pArgs = NULL;
    pArgs->pbSlots = NULL;
    if (fOptlink)
        pArgs->pArgs = pva;
    else
    {
        const unsigned char *pb = (const unsigned char *)va_arg(*pva, const void *); /* NOLINT(clang-analyzer-valist.Uninitialized): started by the caller */
        if (ZUVALIDPTR(pb))
            pArgs->pbSlots = pb;
    }
}

/* The live record inside a caller's 16-byte handle area. */
static PZULOGSEQHANDLEDATA zulogSeqData(PHZULOGSEQ phSeq)
{
    if (!ZUVALIDPTRRANGE(phSeq, sizeof(*phSeq)))
        return NULL;
    // Rounds up to a multiple of 8: 0x1004 becomes 0x1008, while 0x1000 stays. At most 7 of the 16
    // bytes are skipped. The record's place depends on the address, so the handle area must not be
    // moved between zuLogStart and zuLogStop.
    return (PZULOGSEQHANDLEDATA)(((uintptr_t)phSeq + 7) & ~(uintptr_t)7);
}

int zuLogStart(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction,
               PHZULOGSEQ phSeq, const char *pszFuncProto, ZUBOOL fOptlink, ...)
{
    PZULOGMODDATA pMod = zulogGetMod(hLogMod);
    PZULOGSEQHANDLEDATA pSeq = zulogSeqData(phSeq);
    // The handle is filled in before the line is written, so that the start line carries its own
    // number, and it is numbered even when the line is then filtered out. With an unusable phSeq
    // the event is logged without a sequence.
    if (pSeq)
    {
        /* The number is kept below the two marker bits, so every number
         * gives a live handle. */
        ZUSIZE ulSeq = zuAtomicIncWrap(pMod ? &pMod->ulLastSeq : &ulGlobalLastSeq, ZULOG_SEQ_NUMBER + 1);
        ((volatile ZULOGSEQHANDLEDATA *)pSeq)->ulSeq = ulSeq | ZULOG_SEQ_LIVE;
        ((volatile ZULOGSEQHANDLEDATA *)pSeq)->ulMagic = ZULOG_SEQ_MAGIC;
    }
    va_list va;
    va_start(va, fOptlink);
    ZULOGARGS Args;
    zulogArgsOpen(&Args, fOptlink, &va);
    zulogEntry(pSeq, pMod, pszFile, iLine, pszFunction, ZULOG_TYPE_START, pszFuncProto, &Args);
    va_end(va);
    return 0;
}

void zuLogStop(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction,
               PHZULOGSEQ phSeq, const char *pszReturnType, ...)
{
    PZULOGMODDATA pMod = zulogGetMod(hLogMod);
    // A caller without a handle gets the sequence zulogGetSeq finds; a handle that is given but
    // not readable gives none at all.
    PZULOGSEQHANDLEDATA pSeq = phSeq ? zulogSeqData(phSeq) : zulogGetSeq(0);
    va_list va;
    va_start(va, pszReturnType);
    // The return value is passed as a variable argument in every case, so the cursor is set up
    // directly and the choice made by zulogArgsOpen is not needed.
    ZULOGARGS Args = { &va, NULL };
    zulogExit(pSeq, pMod, pszFile, iLine, pszFunction, ZULOG_TYPE_STOP, pszReturnType, &Args);
    va_end(va);
    // Cleared only after the stop line, which still needs the number. This also ends a sequence
    // that was found by zulogGetSeq and not passed in.
    if (pSeq)
    {
        ((volatile ZULOGSEQHANDLEDATA *)pSeq)->ulMagic = 0;
        ((volatile ZULOGSEQHANDLEDATA *)pSeq)->ulSeq = 0;
    }
}

int zuLogEntry(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction,
               const char *pszFuncProto, ZUBOOL fOptlink, ...)
{
    PZULOGMODDATA pMod = zulogGetMod(hLogMod);
    if (!zulogGetFlags(pMod, pszFile, ZULOG_TYPE_ENTRY))    /* a filtered event: nothing read, no stack scan */
        return 0;
    va_list va;
    va_start(va, fOptlink);
    ZULOGARGS Args;
    zulogArgsOpen(&Args, fOptlink, &va);
    // The sequence is looked up only now, after the filter has let the event through;
    // zulogLineBegin then works out the flags for the line itself.
    zulogEntry(zulogGetSeq(0), pMod, pszFile, iLine, pszFunction, ZULOG_TYPE_ENTRY, pszFuncProto, &Args);
    va_end(va);
    return 0;
}

void zuLogExit(HZULOGMOD hLogMod, const char *pszFile, int iLine, const char *pszFunction,
               const char *pszReturnType, ...)
{
    PZULOGMODDATA pMod = zulogGetMod(hLogMod);
    va_list va;
    va_start(va, pszReturnType);
    ZULOGARGS Args = { &va, NULL };
    // The filter stands inside the va_start and va_end pair, so the list is ended whether or not a
    // line is written.
    if (zulogGetFlags(pMod, pszFile, ZULOG_TYPE_EXIT))
        zulogExit(zulogGetSeq(0), pMod, pszFile, iLine, pszFunction, ZULOG_TYPE_EXIT, pszReturnType, &Args);
    va_end(va);
}
