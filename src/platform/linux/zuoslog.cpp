/*
 * zuoslog.cpp - the log file and the system log.
 *
 * The log file is held with an exclusive flock() lock on its own open file
 * description: a second process (or a second open in this one) cannot take
 * it, and because the lock is taken before the file is emptied, the first
 * holder's content survives the attempt.  Records for the system log are
 * datagrams in the traditional syslog form, one per line:
 *     <15>Zubase[pid]: [253:42] line
 * (facility user, priority debug; 253 and 42 are the major and minor codes
 * of the library's trace records).
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include "zuinternal.h"

ZU_FILE_ID("zuoslog.cpp");

int zuOsLogFileOpen(const char *pszName)
{
    if (!ZUVALIDPSZ(pszName))
        return -1;
    int fd;
    do
        fd = open(pszName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

/* One unbound datagram socket for every record, made at the first one. */
static int fdzuOsSysLog = -1;

static int zuOsSysLogSocket(void)
{
    int fd = __atomic_load_n(&fdzuOsSysLog, __ATOMIC_ACQUIRE);
    if (fd >= 0)
        return fd;
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int fdNone = -1;
    if (!__atomic_compare_exchange_n(&fdzuOsSysLog, &fdNone, fd, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    {
        close(fd);                      /* another thread made one first */
        fd = fdNone;
    }
    return fd;
}

static char *zuOsPutText(char *pch, const char *psz)
{
    while (*psz)
        *pch++ = *psz++;
    return pch;
}

static char *zuOsPutDecimal(char *pch, uint32_t u)
{
    char achDigits[10];
    int c = 0;
    do
        achDigits[c++] = (char)('0' + u % 10);
    while (u /= 10);
    while (c)
        *pch++ = achDigits[--c];
    return pch;
}

ZUBOOL zuOsSysLogSendTo(const char *pszSocket, const char *pach, size_t cch)
{
    struct sockaddr_un Addr = {};
    size_t cchPath = 0;
    if (!ZUVALIDPSZ(pszSocket) || !ZUVALIDPTRRANGE(pach, cch))
        return FALSE;
    while (pszSocket[cchPath])
        cchPath++;
    if (cchPath >= sizeof(Addr.sun_path))
        return FALSE;
    Addr.sun_family = AF_UNIX;
    for (size_t i = 0; i < cchPath; i++)
        Addr.sun_path[i] = pszSocket[i];

    /* "<15>Zubase[" pid "]: [253:42] " and the line, cut to the record. */
    char achRecord[1024];
    char *pch = zuOsPutText(achRecord, "<15>Zubase[");
    pch = zuOsPutDecimal(pch, (uint32_t)getpid());
    pch = zuOsPutText(pch, "]: [253:42] ");
    size_t cchRoom = sizeof(achRecord) - (size_t)(pch - achRecord);
    if (cch > cchRoom)
        cch = cchRoom;
    for (size_t i = 0; i < cch; i++)
        *pch++ = pach[i];

    int fd = zuOsSysLogSocket();
    if (fd < 0)
        return FALSE;
    ssize_t cb;
    do
        cb = sendto(fd, achRecord, (size_t)(pch - achRecord), MSG_DONTWAIT | MSG_NOSIGNAL,
                    (const struct sockaddr *)&Addr, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + cchPath + 1));
    while (cb < 0 && errno == EINTR);
    return cb >= 0;
}

void zuOsSysLogSend(const char *pach, size_t cch)
{
    zuOsSysLogSendTo("/dev/log", pach, cch);
}
