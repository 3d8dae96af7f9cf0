/*
 * zuoslog.cpp - the log file and the system log.
 *
 * The log file is held with an exclusive flock() lock on its own open file
 * description: a second process (or a second open in this one) cannot take
 * it, and because the lock is taken before the file may be emptied, the
 * first holder's content survives the attempt.  The descriptors kept here
 * (the log file, the system log's socket) are moved to a high number and
 * checked before each use, because programs close descriptors they did not
 * open (daemons, servers, children before exec) and the next file they open
 * gets the freed number.  Records for the system log are datagrams in the
 * traditional syslog form, one per line:
 *     <15>Zubase[pid]: [253:42] line
 * (facility user, priority debug; 253 and 42 are the major and minor codes
 * of the library's trace records).
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include "zuinternal.h"

ZU_FILE_ID("zuoslog.cpp");

/* ---- Descriptors kept ------------------------------------------------------------ */

int zuOsFdHigh(int fd)
{
    struct rlimit rl;
    rlim_t uFloor = ZUOS_FD_FLOOR;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur / 2 < uFloor)
        uFloor = rl.rlim_cur / 2;
    if (uFloor < 3)
        uFloor = 3;
    if (fd >= (int)uFloor)
        return fd;
    int fdHigh = fcntl(fd, F_DUPFD_CLOEXEC, (int)uFloor);
    if (fdHigh < 0)
        fdHigh = fcntl(fd, F_DUPFD_CLOEXEC, 3);     /* at least away from 0 to 2 */
    if (fdHigh < 0)
        return fd;
    close(fd);
    return fdHigh;
}

/* ---- The log file ------------------------------------------------------------------ */

#define ZUOSLOG_FLAGS   (O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)

static const char *zuOsFileKind(mode_t uMode)
{
    if (S_ISFIFO(uMode))
        return "a FIFO";
    if (S_ISSOCK(uMode))
        return "a socket";
    if (S_ISDIR(uMode))
        return "a directory";
    if (S_ISBLK(uMode))
        return "a block device";
    return "of another kind";
}

/* A file may be created at pszName: its folder is not /dev, nor on the file
 * system mounted at /dev. */
static ZUBOOL zuOsMayCreate(const char *pszName)
{
    char szDir[sizeof(((ZUOSLOGFILE *)0)->szPath)];
    size_t cch = 0, cchDir = 0;
    for (; pszName[cch]; cch++)
        if (pszName[cch] == '/')
            cchDir = cch;
    if (cch >= sizeof(szDir))
        return FALSE;
    for (size_t i = 0; i < cchDir; i++)
        szDir[i] = pszName[i];
    if (pszName[0] != '/' && !cchDir)
        szDir[cchDir++] = '.';
    else if (!cchDir)
        szDir[cchDir++] = '/';
    szDir[cchDir] = '\0';

    struct stat stDir, stDev, stRoot;
    if (stat(szDir, &stDir) != 0 || stat("/dev", &stDev) != 0)
        return TRUE;                    /* the open tells what is wrong */
    if (stDir.st_dev == stDev.st_dev && stDir.st_ino == stDev.st_ino)
        return FALSE;
    return !(stDir.st_dev == stDev.st_dev && stat("/", &stRoot) == 0 && stRoot.st_dev != stDev.st_dev);
}

/* Whether pFile->fd is still the file it was opened on, for writing. */
static ZUBOOL zuOsLogFileSame(PZUOSLOGFILE pFile)
{
    struct stat st;
    int fFlags = fcntl(pFile->fd, F_GETFL);
    return fFlags >= 0 && (fFlags & (O_ACCMODE | O_APPEND)) == (O_WRONLY | O_APPEND)
        && fstat(pFile->fd, &st) == 0 && (uint64_t)st.st_dev == pFile->uDev && (uint64_t)st.st_ino == pFile->uIno;
}

/* Opens pszName with fFlags and moves it high; the kind is checked again on
 * the open file, and a regular file is locked (with fMustLock, it must be). */
static int zuOsLogFileOpenAs(const char *pszName, int fFlags, ZUBOOL fMustLock, PZUOSLOGFILE pFile)
{
    int fd;
    do
        fd = open(pszName, fFlags, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        pFile->pszWhy = errno == ENXIO ? "a FIFO without a reader, or a device that is not there"
                                       : "a file that cannot be opened";
        return ZUOSLOG_FAILED;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        st.st_mode = 0;
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode))
    {
        pFile->pszWhy = zuOsFileKind(st.st_mode);
        close(fd);
        return ZUOSLOG_REFUSED;
    }
    pFile->fDevice = S_ISCHR(st.st_mode);
    if (!pFile->fDevice && flock(fd, LOCK_EX | LOCK_NB) != 0 && fMustLock)
    {
        close(fd);
        return ZUOSLOG_HELD;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);   /* written as any file is */
    pFile->fd = zuOsFdHigh(fd);
    pFile->fStdErr = FALSE;
    pFile->uDev = (uint64_t)st.st_dev;
    pFile->uIno = (uint64_t)st.st_ino;
    return pFile->fDevice ? ZUOSLOG_DEVICE : ZUOSLOG_OPENED;
}

ZUBOOL zuOsLogFileAbsolute(const char *pszName, char *pszAbs, size_t cbAbs)
{
    size_t cch = 0, cchName = 0;
    while (pszName[cchName])
        cchName++;
    if (pszName[0] != '/' && cchName)
    {
        if (!getcwd(pszAbs, cbAbs))
            return FALSE;
        while (pszAbs[cch])
            cch++;
        if (pszName[0] == '.' && pszName[1] == '/')
            pszName += 2, cchName -= 2;
        if (cch > 1)
            pszAbs[cch++] = '/';
    }
    if (cch + cchName >= cbAbs)
        return FALSE;
    for (size_t i = 0; i <= cchName; i++)
        pszAbs[cch + i] = pszName[i];
    return TRUE;
}

int zuOsLogFileOpen(const char *pszName, PZUOSLOGFILE pFile)
{
    pFile->fd = -1;
    pFile->pszWhy = NULL;
    if (!ZUVALIDPSZ(pszName) || !*pszName)
    {
        pFile->pszWhy = "no name";
        return ZUOSLOG_FAILED;
    }
    /* The kind is looked at first, so that nothing but a file or a
     * character device is ever opened. */
    struct stat st;
    int fFlags = ZUOSLOG_FLAGS;
    if (stat(pszName, &st) == 0)
    {
        if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode))
        {
            pFile->pszWhy = zuOsFileKind(st.st_mode);
            return ZUOSLOG_REFUSED;
        }
    }
    else if (errno == ENOENT && !zuOsMayCreate(pszName))
    {
        pFile->pszWhy = "a name in /dev, where no file is made";
        return ZUOSLOG_FAILED;
    }
    else
        fFlags |= O_CREAT;
    int rc = zuOsLogFileOpenAs(pszName, fFlags, TRUE, pFile);
    if (pFile->fd >= 0 && !zuOsLogFileAbsolute(pszName, pFile->szPath, sizeof(pFile->szPath)))
        pFile->szPath[0] = '\0';
    return rc;
}

size_t zuOsLogFileRead(PZUOSLOGFILE pFile, uint64_t off, void *pv, size_t cb)
{
    /* The log's own descriptor is write-only: a second one, on the same file. */
    int fd;
    do
        fd = open(pFile->szPath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return SIZE_MAX;
    struct stat st;
    ssize_t cbRead = -1;
    if (fstat(fd, &st) == 0 && (uint64_t)st.st_dev == pFile->uDev && (uint64_t)st.st_ino == pFile->uIno)
        do
            cbRead = pread(fd, pv, cb, (off_t)off);
        while (cbRead < 0 && errno == EINTR);
    close(fd);
    return cbRead >= 0 ? (size_t)cbRead : SIZE_MAX;
}

uint64_t zuOsLogFileSize(PZUOSLOGFILE pFile)
{
    struct stat st;
    return fstat(pFile->fd, &st) == 0 && !pFile->fDevice ? (uint64_t)st.st_size : 0;
}

ZUBOOL zuOsLogFileCut(PZUOSLOGFILE pFile, uint64_t cb)
{
    return pFile->fd >= 0 && !pFile->fDevice && !pFile->fStdErr && zuOsLogFileSame(pFile)
        && ftruncate(pFile->fd, (off_t)cb) == 0;
}

void zuOsLogFileClose(PZUOSLOGFILE pFile)
{
    if (pFile->fd >= 0 && !pFile->fStdErr && zuOsLogFileSame(pFile))
        close(pFile->fd);
    pFile->fd = -1;
}

ZUBOOL zuOsLogFileWrite(PZUOSLOGFILE pFile, const void *pv, size_t cb)
{
    if (pFile->fd < 0)
        return FALSE;
    if (!pFile->fStdErr && !zuOsLogFileSame(pFile))
    {
        /* Not ours any more: never closed or written; the file again by its
         * name (a lock a child holds on the old open is no reason to give up:
         * lines are only ever appended), or the standard error handle. */
        int fFlags = ZUOSLOG_FLAGS | (pFile->fDevice ? 0 : O_CREAT);
        int rc = pFile->szPath[0] ? zuOsLogFileOpenAs(pFile->szPath, fFlags, FALSE, pFile) : ZUOSLOG_FAILED;
        if (rc != ZUOSLOG_OPENED && rc != ZUOSLOG_DEVICE)
        {
            pFile->fd = 2;
            pFile->fStdErr = TRUE;
        }
    }
    ssize_t cbDone;
    do
        cbDone = write(pFile->fd, pv, cb);
    while (cbDone < 0 && errno == EINTR);
    if (cbDone == (ssize_t)cb)
        return TRUE;
    int iErr = cbDone < 0 ? errno : ENOSPC;         /* a short write: the room ran out */
    pFile->pszWhy = iErr == ENOSPC ? "no space left on the device"
                  : iErr == EDQUOT ? "the disk quota is used up"
                  : iErr == EFBIG  ? "the file size limit is reached"
                  : iErr == EIO    ? "an input/output error" : "a write error";
    return FALSE;
}

/* One unbound datagram socket for every record, made at the first one.  A
 * descriptor at its number that is not a local datagram socket (the
 * program closed ours and opened something else there) is never sent on:
 * a stream socket would carry the record into the program's connection. */
static int fdzuOsSysLog = -1;

static ZUBOOL zuOsIsLocalDatagramSocket(int fd)
{
    int iType = 0, iDomain = 0;
    socklen_t cb = sizeof(iType), cbDomain = sizeof(iDomain);
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &iType, &cb) == 0 && iType == SOCK_DGRAM
        && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &iDomain, &cbDomain) == 0 && iDomain == AF_UNIX;
}

static int zuOsSysLogSocket(void)
{
    int fd = __atomic_load_n(&fdzuOsSysLog, __ATOMIC_ACQUIRE);
    if (fd >= 0 && zuOsIsLocalDatagramSocket(fd))
        return fd;
    int fdNew = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fdNew < 0)
        return -1;
    fdNew = zuOsFdHigh(fdNew);
    if (!__atomic_compare_exchange_n(&fdzuOsSysLog, &fd, fdNew, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    {
        close(fdNew);                   /* another thread made one first */
        fdNew = fd;
    }
    return fdNew;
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
