/*
 * quillockfamily.cpp - the families of allocation functions and the report
 * of a block released through another family than the one that allocated
 * it (free of a new block, delete of a malloc block, delete of a new[]
 * block, ...).
 *
 * The report takes the form of the misuse messages: the operation's name,
 * the pointer, the block's data and history, logged and shown with the
 * offer to break into the debugger; it counts as a bad pointer.
 */
#include "zuinternal.h"
#include "quillockreports.h"
#include "zuString/zustring.h"

ZU_FILE_ID("quillockfamily.cpp");

namespace
{

struct FamilyNames
{
    const char *pszAlloc;
    const char *pszRelease;
};

constexpr FamilyNames aFamilies[enmFamilyCount] =
{
    { "malloc()",      "free()" },              /* enmFamilyMalloc          */
    { "new",           "delete" },              /* enmFamilyNew             */
    { "new[]",         "delete[]" },            /* enmFamilyNewArray        */
    { "aligned new",   "aligned delete" },      /* enmFamilyNewAligned      */
    { "aligned new[]", "aligned delete[]" },    /* enmFamilyNewArrayAligned */
};

/* The C library's functions of the malloc family that a block's
 * allocation record may name, and how a report names them. */
struct MallocFunction
{
    const char *pszFunction;
    const char *pszName;
};

constexpr MallocFunction aMallocFunctions[] =
{
    { "malloc", "malloc()" },               { "calloc", "calloc()" },
    { "realloc", "realloc()" },             { "reallocarray", "reallocarray()" },
    { "memalign", "memalign()" },           { "aligned_alloc", "aligned_alloc()" },
    { "posix_memalign", "posix_memalign()" }, { "valloc", "valloc()" },
    { "pvalloc", "pvalloc()" },
};

} /* namespace */

const char *QuillockBlockAllocName(const INFONODE *pIN)
{
    if (pIN->enmFamily == enmFamilyMalloc && pIN->Alloc.pszFunction)
        for (const MallocFunction &Function : aMallocFunctions)
            if (!zuStrCmp(pIN->Alloc.pszFunction, Function.pszFunction))
                return Function.pszName;
    return QuillockFamilyAllocName(pIN->enmFamily);
}

const char *QuillockFamilyAllocName(uint8_t enmFamily)
{
    return enmFamily < enmFamilyCount ? aFamilies[enmFamily].pszAlloc : "?";
}

const char *QuillockFamilyReleaseName(uint8_t enmFamily)
{
    return enmFamily < enmFamilyCount ? aFamilies[enmFamily].pszRelease : "?";
}

void INReportMismatch(PQUILLOCK pHeap, const INFONODE *pIN, const char *pszReleasedBy, const char *pszHeapFunc,
                      const char *pszFile, int iLine, const char *pszFunction)
{
    pHeap->cBadPointers++;

    QuillockReportMismatch(pIN, pszReleasedBy, pszHeapFunc, pszFile, iLine, pszFunction);
}
