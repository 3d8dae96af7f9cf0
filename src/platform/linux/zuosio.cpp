/*
 * zuosio.cpp - output to file descriptors, and reading a small file whole.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include "zuinternal.h"

// Loops over write and read until the request is met, resuming after partial transfers and signal
// interruptions; a failed write shows only as a count below cb.
size_t zuOsWrite(int fd, const void *pv, size_t cb)
{
    const char *pch = (const char *)pv;
    size_t cbDone = 0;
    while (cbDone < cb)
    {
        ssize_t cbNow = write(fd, pch + cbDone, cb - cbDone);
        if (cbNow < 0 && errno == EINTR)
            continue;
        if (cbNow <= 0)
            break;
        cbDone += (size_t)cbNow;
    }
    return cbDone;
}

ZUBOOL zuOsFileRead(const char *pszName, void *pv, size_t cb, size_t *pcbRead, ZUBOOL *pfWhole)
{
    int fd = open(pszName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);   /* a FIFO never waits */
    if (fd < 0)
        return FALSE;
    char  *pch = (char *)pv;
    size_t cbDone = 0;
    ZUBOOL fOk = TRUE;
    for (;;)
    {
        char    chMore;
        // Once the buffer is full, one byte is read aside to learn whether the file ends there:
        // with cb 10, a 10-byte file yields 0 and is whole, an 11-byte file yields 1 and is not.
        ssize_t cbNow = cbDone < cb ? read(fd, pch + cbDone, cb - cbDone) : read(fd, &chMore, 1);
        if (cbNow < 0 && errno == EINTR)
            continue;
        if (cbNow < 0)
            fOk = FALSE;
        if (cbNow <= 0 || cbDone >= cb)
        {
            *pfWhole = cbNow == 0;
            break;
        }
        cbDone += (size_t)cbNow;
    }
    close(fd);
    *pcbRead = cbDone;
    return fOk;
}
