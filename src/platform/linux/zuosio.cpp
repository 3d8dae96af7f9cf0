/*
 * zuosio.cpp - output to file descriptors.
 */
#include <errno.h>
#include <unistd.h>
#include "zuinternal.h"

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
