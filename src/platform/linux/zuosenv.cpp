/*
 * zuosenv.cpp - the process environment and the dynamic loader's search
 * directories.
 *
 * The search directories are asked of the loader itself (dlinfo with
 * RTLD_DI_SERINFO on the program's link map), so they are the ones it really
 * uses: the program's run paths, LD_LIBRARY_PATH as it was read at start-up
 * (not as the environment says now), and its built-in system directories
 * (those `ld.so --help` lists as the system search path).  The loader's
 * answer is written into a static scratch area, so callers take turns.
 * The caller's buffer is written front to back without being emptied
 * first, so a thread that reads it while another one rewrites the same
 * answer never sees it change.
 * On success the loader allocates nothing: it read the program's run paths
 * while loading the program's libraries.
 */
#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <unistd.h>
#include "zuinternal.h"

ZU_FILE_ID("zuosenv.cpp");

char *const *zuOsEnvironment(void)
{
    return __atomic_load_n(&environ, __ATOMIC_ACQUIRE);
}

/* The loader's answer: the directory records followed by their names. */
static union
{
    Dl_serinfo si;
    char       ach[16384];
} uzuOsSerInfo;
static uint32_t fzuOsSerInfoBusy;

/* The program's link map: the head of the list our own object is on. */
static struct link_map *zuOsProgramLinkMap(void)
{
    Dl_info info;
    struct link_map *pMap = NULL;
    if (!dladdr1((void *)&zuOsProgramLinkMap, &info, (void **)&pMap, RTLD_DL_LINKMAP) || !pMap)
        return NULL;
    while (pMap->l_prev)
        pMap = pMap->l_prev;
    return pMap;
}

/* Appends the loader's directories to pszBuffer while whole ones fit. */
static void zuOsJoinSerInfo(const Dl_serinfo *psi, char *pszBuffer, size_t cbBuffer)
{
    /* The records follow the header; the header declares them as an array
     * of unknown length. */
    const Dl_serpath *paDirs = (const Dl_serpath *)((const char *)psi + offsetof(Dl_serinfo, dls_serpath));
    size_t cch = 0;
    for (unsigned i = 0; i < psi->dls_cnt; i++)
    {
        const char *pszDir = paDirs[i].dls_name;
        size_t cchDir = 0;
        while (pszDir[cchDir])
            cchDir++;
        size_t cchSep = cch ? 1 : 0;
        if (cch + cchSep + cchDir > cbBuffer - 1)
            break;
        if (cchSep)
            pszBuffer[cch++] = ':';
        for (size_t ich = 0; ich < cchDir; ich++)
            pszBuffer[cch++] = pszDir[ich];
    }
    pszBuffer[cch] = '\0';
}

ZUBOOL zuOsLoaderSearchPath(char *pszBuffer, size_t cbBuffer)
{
    if (!cbBuffer)
        return FALSE;
    struct link_map *pMap = zuOsProgramLinkMap();
    if (!pMap)
    {
        pszBuffer[0] = '\0';
        return FALSE;
    }

    while (__atomic_exchange_n(&fzuOsSerInfoBusy, 1u, __ATOMIC_ACQUIRE))
        sched_yield();
    Dl_serinfo *psi = &uzuOsSerInfo.si;
    ZUBOOL fOk = dlinfo(pMap, RTLD_DI_SERINFOSIZE, psi) == 0
              && psi->dls_size <= sizeof(uzuOsSerInfo)
              && dlinfo(pMap, RTLD_DI_SERINFO, psi) == 0;
    if (fOk)
        zuOsJoinSerInfo(psi, pszBuffer, cbBuffer);
    else
        pszBuffer[0] = '\0';
    __atomic_store_n(&fzuOsSerInfoBusy, 0u, __ATOMIC_RELEASE);
    return fOk;
}
