/*
 * zuosinfo.cpp - the executable's path and the calling thread's stack.
 *
 * A thread's stack is the mapping of /proc/self/maps that holds it, read
 * into a buffer on the stack.  Which mapping that is: the one holding the
 * caller's own frame, unless the caller runs on an alternate signal stack;
 * then the one holding the thread's control block, which the C runtime
 * keeps at the top of every thread stack it makes, or, for the process's
 * first thread, the "[stack]" mapping.  The first thread's stack grows down
 * on demand, so its low bound is where its size limit (or the mapping
 * below) stops it.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "zuinternal.h"

ZU_FILE_ID("zuosinfo.cpp");

size_t zuOsExecutablePath(char *pszBuf, size_t cbBuf)
{
    if (cbBuf < 2 || !ZUVALIDPTRRANGE(pszBuf, cbBuf))
        return 0;
    ssize_t cch = readlink("/proc/self/exe", pszBuf, cbBuf);
    if (cch <= 0 || (size_t)cch >= cbBuf)
        return 0;                       /* unavailable, or cut by readlink */
    pszBuf[cch] = '\0';
    return (size_t)cch;
}

/* Per-thread cache; initial-exec so that reading it never allocates. */
#define ZUOS_TLS __thread __attribute__((tls_model("initial-exec")))
static ZUOS_TLS uintptr_t tlsStackLow;
static ZUOS_TLS uintptr_t tlsStackHigh;
static ZUOS_TLS int       tlsStackState;        /* 0 unknown, 1 found, 2 failed */

/* What the search of the memory map looks for and finds. */
typedef struct _zuOsStackSearch
{
    uintptr_t   uProbe;                 /* an address inside the stack, or 0: "[stack]" */
    uintptr_t   uStart, uEnd;           /* the mapping found                            */
    uintptr_t   uPrevEnd;               /* the end of the mapping below it              */
    ZUBOOL      fFound;
    ZUBOOL      fGrowsDown;             /* it is the first thread's "[stack]"           */
} ZUOSSTACKSEARCH;

/* One line of the memory map: "start-end perms offset dev inode   path". */
static void zuOsStackLine(ZUOSSTACKSEARCH *pSearch, uintptr_t uStart, uintptr_t uEnd, ZUBOOL fStackTag)
{
    if (pSearch->fFound)
        return;
    ZUBOOL fMatch = pSearch->uProbe ? pSearch->uProbe >= uStart && pSearch->uProbe < uEnd : fStackTag;
    if (fMatch)
    {
        pSearch->fFound = TRUE;
        pSearch->uStart = uStart;
        pSearch->uEnd = uEnd;
        pSearch->fGrowsDown = fStackTag;
    }
    else
        pSearch->uPrevEnd = uEnd;
}

static int zuOsHexDigit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}

/* Reads the memory map line by line without holding more than a chunk. */
static ZUBOOL zuOsStackSearchMap(ZUOSSTACKSEARCH *pSearch)
{
    int fd;
    do
        fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return FALSE;

    static const char szTag[] = "[stack]";
    const int cchTag = (int)sizeof(szTag) - 1;
    uint64_t auField[2] = { 0, 0 };
    int iField = 0;                     /* 0 start, 1 end, 2 rest of the line */
    int cchTail = 0;                    /* characters of the tag seen at the line's end */
    char achChunk[1024];
    for (;;)
    {
        ssize_t cb = read(fd, achChunk, sizeof(achChunk));
        if (cb < 0 && errno == EINTR)
            continue;
        if (cb <= 0)
            break;
        for (ssize_t i = 0; i < cb; i++)
        {
            char ch = achChunk[i];
            if (ch == '\n')
            {
                zuOsStackLine(pSearch, (uintptr_t)auField[0], (uintptr_t)auField[1], cchTail == cchTag);
                auField[0] = auField[1] = 0;
                iField = 0;
                cchTail = 0;
                continue;
            }
            int iDigit = iField < 2 ? zuOsHexDigit(ch) : -1;
            if (iDigit >= 0)
                auField[iField] = auField[iField] * 16 + (uint64_t)iDigit;
            else if (iField < 2)
                iField++;               /* the '-' or the blank after the end */
            else
                cchTail = ch == szTag[cchTail] ? cchTail + 1 : ch == szTag[0] ? 1 : 0;
        }
    }
    close(fd);
    return pSearch->fFound;
}

static ZUBOOL zuOsStackFind(uintptr_t *puLow, uintptr_t *puHigh)
{
    ZUOSSTACKSEARCH Search = {};
    stack_t ss;
    ZUBOOL fAltStack = sigaltstack(NULL, &ss) == 0 && (ss.ss_flags & SS_ONSTACK);
    if (!fAltStack)
        Search.uProbe = (uintptr_t)&Search;
    else if (getpid() != (pid_t)syscall(SYS_gettid))
        Search.uProbe = (uintptr_t)pthread_self();
    if (!zuOsStackSearchMap(&Search))
        return FALSE;

    uintptr_t uLow = Search.uStart;
    if (Search.fGrowsDown)
    {
        struct rlimit rl;
        uintptr_t uFloor = Search.uPrevEnd;
        if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
            && rl.rlim_cur < Search.uEnd - uFloor)
            uFloor = Search.uEnd - (uintptr_t)rl.rlim_cur;
        if (uFloor < uLow)
            uLow = uFloor;
    }
    *puLow = uLow;
    *puHigh = Search.uEnd;
    return TRUE;
}

ZUBOOL zuOsStackBounds(uintptr_t *puLow, uintptr_t *puHigh)
{
    if (!tlsStackState)
        tlsStackState = zuOsStackFind(&tlsStackLow, &tlsStackHigh) ? 1 : 2;
    if (tlsStackState != 1)
        return FALSE;
    *puLow = tlsStackLow;
    *puHigh = tlsStackHigh;
    return TRUE;
}
