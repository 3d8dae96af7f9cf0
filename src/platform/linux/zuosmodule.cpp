/*
 * zuosmodule.cpp - which loaded module an address belongs to.
 *
 * The loader's list of modules is walked with dl_iterate_phdr, which hands
 * out each module's program headers under the loader's lock and allocates
 * nothing; only the headers are read, never the address asked about.  A
 * module's objects are its loadable segments, numbered from 1 in the order
 * of its program headers.  The main program has no name in that list; its
 * name is taken from its executable's path, read once at start-up.
 */
#include <link.h>
#include "zuinternal.h"

ZU_FILE_ID("zuosmodule.cpp");

namespace
{

/* The executable's path, read before main runs (empty when that failed). */
char achExePath[4096];

__attribute__((constructor)) void zuOsModuleInit(void)
{
    if (!zuOsExecutablePath(achExePath, sizeof(achExePath)))
        achExePath[0] = '\0';
}

struct ModuleQuery
{
    uintptr_t   uAddr;
    const char *pszPath;        /* the module's path; "" for the main program */
    ZUSIZE      iObject;
    uintptr_t   uOffset;
    ZUBOOL      fFound;
};

int FindSegment(struct dl_phdr_info *pInfo, size_t cbInfo, void *pvQuery)
{
    ModuleQuery *pQuery = (ModuleQuery *)pvQuery;
    ZUSIZE iObject = 0;
    for (size_t i = 0; i < pInfo->dlpi_phnum; i++)
    {
        const ElfW(Phdr) *pPhdr = &pInfo->dlpi_phdr[i];
        if (pPhdr->p_type != PT_LOAD)
            continue;
        iObject++;
        uintptr_t uStart = (uintptr_t)pInfo->dlpi_addr + (uintptr_t)pPhdr->p_vaddr;
        if (pQuery->uAddr - uStart < (uintptr_t)pPhdr->p_memsz)
        {
            pQuery->pszPath = pInfo->dlpi_name ? pInfo->dlpi_name : "";
            pQuery->iObject = iObject;
            pQuery->uOffset = pQuery->uAddr - uStart;
            pQuery->fFound  = TRUE;
            return 1;
        }
    }
    return 0;
}

/* Copies what follows the last '/' of pszPath: at most cchName - 1
 * characters and a NUL. */
void CopyBaseName(char *pszName, size_t cchName, const char *pszPath)
{
    const char *pszBase = pszPath;
    for (const char *pch = pszPath; *pch; pch++)
        if (*pch == '/')
            pszBase = pch + 1;
    size_t cch = 0;
    while (cch + 1 < cchName && pszBase[cch])
    {
        pszName[cch] = pszBase[cch];
        cch++;
    }
    pszName[cch] = '\0';
}

} /* namespace */

ZUBOOL zuOsModuleFromAddress(const void *pv, char *pszName, size_t cchName, ZUSIZE *piObject, uintptr_t *puOffset)
{
    ModuleQuery Query = { (uintptr_t)pv, NULL, 0, 0, FALSE };
    dl_iterate_phdr(FindSegment, &Query);
    if (!Query.fFound)
        return FALSE;

    if (cchName)
    {
        if (*Query.pszPath)
            CopyBaseName(pszName, cchName, Query.pszPath);
        else if (achExePath[0])
            CopyBaseName(pszName, cchName, achExePath);
        else
        {
            /* Asked before start-up read the executable's path. */
            char achPath[sizeof(achExePath)];
            if (!zuOsExecutablePath(achPath, sizeof(achPath)))
                achPath[0] = '\0';
            CopyBaseName(pszName, cchName, achPath);
        }
    }
    *piObject = Query.iObject;
    *puOffset = Query.uOffset;
    return TRUE;
}
