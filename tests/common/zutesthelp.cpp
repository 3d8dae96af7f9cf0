// Small helpers the test programs share (zutesthelp.h).
#include "zutesthelp.h"
#include <inttypes.h>
#include <stdio.h>
#include <unistd.h>

// Formats and counts text, compares memory, and reads back what the process wrote on its own
// standard error.
std::string Hex(uintptr_t u)
{
    char sz[32];
    snprintf(sz, sizeof(sz), "0x%08" PRIxPTR, u);
    return sz;
}

size_t CountOf(const std::string &strText, const std::string &strWhat)
{
    size_t c = 0;
    // Stepping on by one counts overlaps: "aa" occurs twice in "aaa".
    for (size_t off = strText.find(strWhat); off != std::string::npos; off = strText.find(strWhat, off + 1))
        c++;
    return c;
}

bool AllBytes(const void *pv, size_t cb, unsigned char uch)
{
    for (size_t i = 0; i < cb; i++)
        if (((const unsigned char *)pv)[i] != uch)
            return false;
    return true;
}

std::string StdErrSoFar()
{
    std::string str;
    char ach[4096];
    ssize_t cb;
    // Reads and writes share one file offset, so it goes to the start here and back to the end
    // afterwards.
    lseek(2, 0, SEEK_SET);
    while ((cb = read(2, ach, sizeof(ach))) > 0)
        str.append(ach, (size_t)cb);
    lseek(2, 0, SEEK_END);
    return str;
}
