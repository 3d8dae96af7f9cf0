/*
 * zusymelf.cpp - function names from the ELF symbol tables of modules.
 *
 * A module's file is mapped read-only; its .symtab, or without one its
 * .dynsym, gives an index of its functions (start, size, name) in pages of
 * our own, sorted by start, that a lookup searches.  The index and the
 * mapping of up to cModulesMax modules are kept, least recently used
 * replaced first, within cbIndexMax bytes of index.  A module is known by
 * its path and load bias.  Every offset of the file is checked against its
 * size, so a damaged file gives no names rather than a fault.
 */
#include <elf.h>
#include <link.h>
#include "zusymint.h"
#include "zuString/zustring.h"

ZU_FILE_ID("zusymelf.cpp");

namespace
{

constexpr unsigned cModulesMax = 16;
constexpr size_t   cbIndexMax  = 64u << 20;
constexpr size_t   cchPathMax  = 4096;
constexpr size_t   cbPage      = 4096;

struct SymEntry
{
    uintptr_t   uStart;
    uint32_t    cb;
    uint32_t    offName;        /* in the string table */
};

struct SymModule
{
    uint64_t        uLastUse;   /* 0: the slot is free */
    uintptr_t       uBias;
    const uint8_t  *pbFile;     /* NULL: the module has no usable table */
    size_t          cbFile;
    SymEntry       *paEntries;  /* pages of our own */
    size_t          cEntries;
    size_t          cbPages;
    const char     *pchStrings;
    size_t          cbStrings;
    char            szPath[cchPathMax];
};

SymModule aModules[cModulesMax];
uint64_t  uUseClock;
size_t    cbIndexUsed;

size_t PagesFor(size_t cb)
{
    return (cb + cbPage - 1) & ~(size_t)(cbPage - 1);
}

void Forget(SymModule &Mod)
{
    if (Mod.paEntries)
        zuOsMemRelease(Mod.paEntries, Mod.cbPages);
    cbIndexUsed -= Mod.cbPages;
    zuOsFileUnmap(Mod.pbFile, Mod.cbFile);
    Mod = SymModule{};
    Mod.szPath[0] = '\0';
}

/* The section header iSection of the file, or NULL when out of bounds. */
const ElfW(Shdr) *Section(const uint8_t *pbFile, size_t cbFile, size_t iSection)
{
    const ElfW(Ehdr) *pEhdr = (const ElfW(Ehdr) *)pbFile;
    if (iSection >= pEhdr->e_shnum)
        return NULL;
    uint64_t off = (uint64_t)pEhdr->e_shoff + (uint64_t)iSection * sizeof(ElfW(Shdr));
    if (off + sizeof(ElfW(Shdr)) > cbFile)
        return NULL;
    const ElfW(Shdr) *pShdr = (const ElfW(Shdr) *)(pbFile + off);
    return (uint64_t)pShdr->sh_offset + pShdr->sh_size <= cbFile ? pShdr : NULL;
}

/* Sorts the entries by start (heap sort: no memory, no recursion). */
void SortEntries(SymEntry *pa, size_t c)
{
    auto fnSift = [pa](size_t i, size_t cHeap) {
        for (;;)
        {
            size_t iChild = 2 * i + 1;
            if (iChild >= cHeap)
                return;
            if (iChild + 1 < cHeap && pa[iChild + 1].uStart > pa[iChild].uStart)
                iChild++;
            if (pa[iChild].uStart <= pa[i].uStart)
                return;
            SymEntry Tmp = pa[i];
            pa[i] = pa[iChild];
            pa[iChild] = Tmp;
            i = iChild;
        }
    };
    for (size_t i = c / 2; i-- > 0;)
        fnSift(i, c);
    for (size_t i = c; i-- > 1;)
        {
            SymEntry Tmp = pa[0];
            pa[0] = pa[i];
            pa[i] = Tmp;
            fnSift(0, i);
        }
}

/* Reads the module's file and builds its index; the slot keeps whatever
 * was had (no table: pbFile NULL). */
void Load(SymModule &Mod)
{
    size_t         cbFile = 0;
    const uint8_t *pbFile = (const uint8_t *)zuOsFileMap(Mod.szPath, &cbFile);
    if (!pbFile)
        return;
    const ElfW(Ehdr) *pEhdr = (const ElfW(Ehdr) *)pbFile;
#if UINTPTR_MAX > 0xFFFFFFFFu
    const unsigned char uClass = ELFCLASS64;
#else
    const unsigned char uClass = ELFCLASS32;
#endif
    const ElfW(Shdr) *pSymtab = NULL;
    if (cbFile >= sizeof(ElfW(Ehdr)) && __builtin_memcmp(pEhdr->e_ident, ELFMAG, SELFMAG) == 0
        && pEhdr->e_ident[EI_CLASS] == uClass && pEhdr->e_shentsize == sizeof(ElfW(Shdr)))
    {
        const ElfW(Shdr) *pDynsym = NULL;
        for (size_t i = 0; i < pEhdr->e_shnum && !pSymtab; i++)
        {
            const ElfW(Shdr) *pShdr = Section(pbFile, cbFile, i);
            if (pShdr && pShdr->sh_type == SHT_SYMTAB)
                pSymtab = pShdr;
            else if (pShdr && pShdr->sh_type == SHT_DYNSYM)
                pDynsym = pShdr;
        }
        if (!pSymtab)
            pSymtab = pDynsym;
    }
    const ElfW(Shdr) *pStrtab = pSymtab ? Section(pbFile, cbFile, pSymtab->sh_link) : NULL;
    if (!pStrtab || pStrtab->sh_type != SHT_STRTAB || !pStrtab->sh_size)
    {
        zuOsFileUnmap(pbFile, cbFile);
        return;
    }
    const ElfW(Sym) *paSyms = (const ElfW(Sym) *)(pbFile + pSymtab->sh_offset);
    size_t           cSyms = pSymtab->sh_size / sizeof(ElfW(Sym));
    auto fnIsFunction = [&](const ElfW(Sym) &Sym) {
        unsigned uType = ELF32_ST_TYPE(Sym.st_info);
        return (uType == STT_FUNC || uType == STT_GNU_IFUNC) && Sym.st_shndx != SHN_UNDEF && Sym.st_value
               && Sym.st_name < pStrtab->sh_size;
    };
    size_t cFunctions = 0;
    for (size_t i = 0; i < cSyms; i++)
        cFunctions += fnIsFunction(paSyms[i]);
    size_t cbPages = PagesFor(cFunctions * sizeof(SymEntry));
    /* Room is made by forgetting the modules used longest ago. */
    while (cbPages && cbIndexUsed + cbPages > cbIndexMax)
    {
        SymModule *pOldest = NULL;
        for (SymModule &Other : aModules)
            if (&Other != &Mod && Other.paEntries && (!pOldest || Other.uLastUse < pOldest->uLastUse))
                pOldest = &Other;
        if (!pOldest)
            break;
        Forget(*pOldest);
    }
    ZUFLAGS   fKind;
    SymEntry *paEntries = cbPages && cbIndexUsed + cbPages <= cbIndexMax
                              ? (SymEntry *)zuOsMemReserve(NULL, cbPages, FALSE, TRUE, &fKind) : NULL;
    if (!paEntries)
    {
        zuOsFileUnmap(pbFile, cbFile);
        return;
    }
    size_t c = 0;
    for (size_t i = 0; i < cSyms && c < cFunctions; i++)
        if (fnIsFunction(paSyms[i]))
            paEntries[c++] = SymEntry{ (uintptr_t)paSyms[i].st_value,
                                       paSyms[i].st_size > UINT32_MAX ? UINT32_MAX : (uint32_t)paSyms[i].st_size,
                                       (uint32_t)paSyms[i].st_name };
    SortEntries(paEntries, c);
    Mod.pbFile     = pbFile;
    Mod.cbFile     = cbFile;
    Mod.paEntries  = paEntries;
    Mod.cEntries   = c;
    Mod.cbPages    = cbPages;
    Mod.pchStrings = (const char *)pbFile + pStrtab->sh_offset;
    Mod.cbStrings  = pStrtab->sh_size;
    cbIndexUsed   += cbPages;
}

/* The slot of the module, loaded now when it is not yet kept. */
SymModule *Module(const char *pszPath, uintptr_t uBias)
{
    ZUSIZE cchPath = zuStrSize(pszPath);
    if (!cchPath || cchPath >= cchPathMax)
        return NULL;
    SymModule *pSlot = NULL;
    for (SymModule &Mod : aModules)
    {
        if (Mod.uLastUse && Mod.uBias == uBias && zuStrCmp(Mod.szPath, pszPath) == 0)
        {
            Mod.uLastUse = ++uUseClock;
            return &Mod;
        }
        if (!pSlot || Mod.uLastUse < pSlot->uLastUse)
            pSlot = &Mod;
    }
    if (pSlot->uLastUse)
        Forget(*pSlot);
    __builtin_memcpy(pSlot->szPath, pszPath, cchPath + 1);
    pSlot->uBias = uBias;
    pSlot->uLastUse = ++uUseClock;
    Load(*pSlot);
    return pSlot;
}

} /* namespace */

ZUBOOL zuSymElfFunction(const char *pszPath, uintptr_t uBias, uintptr_t uVAddr, char *pszName, ZUSIZE cchName)
{
    SymModule *pMod = Module(pszPath, uBias);
    if (!pMod || !pMod->cEntries || !cchName)
        return FALSE;
    /* The last entry starting at or below uVAddr, and a few before it for
     * a function that holds another (aliases share a start). */
    size_t iLow = 0, iHigh = pMod->cEntries;
    while (iLow < iHigh)
    {
        size_t iMid = iLow + (iHigh - iLow) / 2;
        if (pMod->paEntries[iMid].uStart <= uVAddr)
            iLow = iMid + 1;
        else
            iHigh = iMid;
    }
    for (size_t i = iLow, cTries = 0; i-- > 0 && cTries < 16; cTries++)
    {
        const SymEntry &Entry = pMod->paEntries[i];
        if (uVAddr - Entry.uStart >= Entry.cb)
            continue;
        const char *pch = pMod->pchStrings + Entry.offName;
        ZUSIZE cch = _strnlen(pch, (ZUSIZE)(pMod->cbStrings - Entry.offName));
        if (!cch || cch == pMod->cbStrings - Entry.offName)
            continue;                               /* empty, or no NUL inside the table */
        if (cch >= cchName)
            cch = cchName - 1;
        __builtin_memcpy(pszName, pch, cch);
        pszName[cch] = '\0';
        return TRUE;
    }
    return FALSE;
}
