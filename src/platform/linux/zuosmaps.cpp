/*
 * zuosmaps.cpp - facts of the process's memory map: how many mappings it
 * has against the kernel's limit, and where the loaded modules keep their
 * data.
 *
 * /proc is read with plain system calls into buffers on the stack.
 */
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>
#include "zuinternal.h"

ZU_FILE_ID("zuosmaps.cpp");

namespace
{

/* Reads the file pszPath through a stack buffer and counts its lines;
 * FALSE when it cannot be opened. */
ZUBOOL CountLines(const char *pszPath, ZUSIZE *pcLines)
{
    int fd = open(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FALSE;
    char    ach[4096];
    ZUSIZE  cLines = 0;
    ssize_t cb;
    while ((cb = read(fd, ach, sizeof(ach))) > 0 || (cb < 0 && errno == EINTR))
        for (ssize_t i = 0; i < cb; i++)
            cLines += ach[i] == '\n';
    close(fd);
    *pcLines = cLines;
    return cb == 0;
}

/* Reads the decimal number at the start of the file pszPath. */
ZUBOOL ReadNumber(const char *pszPath, ZUSIZE *puValue)
{
    int fd = open(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FALSE;
    char    ach[32];
    ssize_t cb = read(fd, ach, sizeof(ach) - 1);
    close(fd);
    if (cb <= 0 || ach[0] < '0' || ach[0] > '9')
        return FALSE;
    uint64_t u = 0;
    for (ssize_t i = 0; i < cb && ach[i] >= '0' && ach[i] <= '9'; i++)
        u = u * 10 + (uint64_t)(ach[i] - '0');
    *puValue = u > UINT32_MAX ? UINT32_MAX : (ZUSIZE)u;
    return TRUE;
}

struct SegmentQuery
{
    ZUOSRANGE  *paRanges;
    size_t      cMax;
    size_t      cFound;
};

int AddWritableSegments(struct dl_phdr_info *pInfo, size_t cbInfo, void *pvQuery)
{
    SegmentQuery *pQuery = (SegmentQuery *)pvQuery;
    for (size_t i = 0; i < pInfo->dlpi_phnum; i++)
    {
        const ElfW(Phdr) *pPhdr = &pInfo->dlpi_phdr[i];
        if (pPhdr->p_type != PT_LOAD || !(pPhdr->p_flags & PF_W) || !pPhdr->p_memsz)
            continue;
        if (pQuery->cFound < pQuery->cMax)
        {
            pQuery->paRanges[pQuery->cFound].pv = (const void *)(pInfo->dlpi_addr + pPhdr->p_vaddr);
            pQuery->paRanges[pQuery->cFound].cb = pPhdr->p_memsz;
        }
        pQuery->cFound++;
    }
    return 0;
}

} /* namespace */

ZUBOOL zuOsMapCount(ZUSIZE *pcMaps, ZUSIZE *pcLimit)
{
    ZUSIZE cMaps, cLimit;
    if (!ReadNumber("/proc/sys/vm/max_map_count", &cLimit) || !CountLines("/proc/self/maps", &cMaps))
        return FALSE;
    *pcMaps = cMaps;
    *pcLimit = cLimit;
    return TRUE;
}

size_t zuOsWritableSegments(ZUOSRANGE *paRanges, size_t cMax)
{
    SegmentQuery Query = { paRanges, cMax, 0 };
    dl_iterate_phdr(AddWritableSegments, &Query);
    return Query.cFound;
}
