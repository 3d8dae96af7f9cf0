/*
 * zuosfile.cpp - whole files mapped for reading (the symbol tables of
 * modules).
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "zuinternal.h"

// Maps a non-empty regular file read-only; the size stored through pcb must come back with the
// address to unmap it.
ZU_FILE_ID("zuosfile.cpp");

const void *zuOsFileMap(const char *pszPath, size_t *pcb)
{
    // O_NONBLOCK keeps a FIFO from stalling the open before fstat rejects it.
    int fd = open(pszPath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return NULL;
    struct stat st;
    void *pv = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && (uint64_t)st.st_size <= SIZE_MAX)
        pv = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping outlives its descriptor.
    close(fd);
    if (pv == MAP_FAILED)
        return NULL;
    *pcb = (size_t)st.st_size;
    return pv;
}

void zuOsFileUnmap(const void *pv, size_t cb)
{
    if (pv)
        munmap(const_cast<void *>(pv), cb);
}
