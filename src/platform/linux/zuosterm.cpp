/*
 * zuosterm.cpp - the prompt of fatal messages on the controlling terminal.
 *
 * The prompt is written to /dev/tty and read from it, so it reaches the
 * user even when the standard handles are redirected.  The terminal's modes
 * are left as they are: the answer is read byte by byte up to a line end,
 * which works in canonical and in raw mode alike.  What it looks like:
 *
 *     <title>
 *     <text, one line per CR>
 *     (Y)es  (N)o  [Enter = No]: _
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include "zuinternal.h"

ZU_FILE_ID("zuosterm.cpp");

int zuOsTermOpen(void)
{
    int fd;
    do
        fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

void zuOsTermClose(int fdTerm)
{
    if (fdTerm >= 0)
        close(fdTerm);
}

static size_t zuOsTermLength(const char *psz)
{
    size_t cch = 0;
    if (ZUVALIDPSZ(psz))
        while (psz[cch])
            cch++;
    return cch;
}

static void zuOsTermPut(int fd, const char *psz)
{
    zuOsWrite(fd, psz, zuOsTermLength(psz));
}

/* The text, each CR or LF (and each CR LF pair) as one line break. */
static void zuOsTermPutLines(int fd, const char *psz)
{
    if (!ZUVALIDPSZ(psz))
        return;
    while (*psz)
    {
        size_t cch = 0;
        while (psz[cch] && psz[cch] != '\r' && psz[cch] != '\n')
            cch++;
        zuOsWrite(fd, psz, cch);
        psz += cch;
        if (*psz)
        {
            zuOsWrite(fd, "\r\n", 2);
            psz += psz[0] == '\r' && psz[1] == '\n' ? 2 : 1;
        }
    }
}

static char zuOsTermLower(char ch)
{
    return ch >= 'A' && ch <= 'Z' ? (char)(ch - 'A' + 'a') : ch;
}

/* "(Y)es  (N)o  [Enter = No]: " */
static void zuOsTermPutButtons(int fd, const char *const *papszButtons, int cButtons, int iDefault)
{
    for (int i = 0; i < cButtons; i++)
    {
        const char *psz = papszButtons[i];
        zuOsWrite(fd, "(", 1);
        zuOsWrite(fd, psz, 1);
        zuOsWrite(fd, ")", 1);
        zuOsTermPut(fd, psz + 1);
        zuOsWrite(fd, "  ", 2);
    }
    zuOsTermPut(fd, "[Enter = ");
    zuOsTermPut(fd, papszButtons[iDefault]);
    zuOsTermPut(fd, "]: ");
}

/* Reads one answer line; its first non-blank character (0 for an empty
 * line), or -1 when the input ended before anything was typed. */
static int zuOsTermReadAnswer(int fd)
{
    int chFirst = 0;
    ZUBOOL fAny = FALSE;
    for (;;)
    {
        char ch;
        ssize_t cb = read(fd, &ch, 1);
        if (cb < 0 && errno == EINTR)
            continue;
        if (cb <= 0)
            return fAny ? chFirst : -1;
        if (ch == '\n' || ch == '\r')
            return chFirst;
        fAny = TRUE;
        if (!chFirst && ch != ' ' && ch != '\t')
            chFirst = (unsigned char)ch;
    }
}

int zuOsTermPrompt(int fdTerm, const char *pszTitle, const char *pszText,
                   const char *const *papszButtons, int cButtons, int iDefault)
{
    if (fdTerm < 0 || cButtons <= 0 || !ZUVALIDPTRRANGE(papszButtons, sizeof(*papszButtons) * (size_t)cButtons))
        return -1;
    for (int i = 0; i < cButtons; i++)
        if (!ZUVALIDPSZ(papszButtons[i]) || !papszButtons[i][0])
            return -1;
    if (iDefault < 0 || iDefault >= cButtons)
        iDefault = 0;

    zuOsWrite(fdTerm, "\r\n", 2);
    zuOsTermPut(fdTerm, pszTitle);
    zuOsWrite(fdTerm, "\r\n", 2);
    zuOsTermPutLines(fdTerm, pszText);
    zuOsWrite(fdTerm, "\r\n", 2);
    for (;;)
    {
        zuOsTermPutButtons(fdTerm, papszButtons, cButtons, iDefault);
        int ch = zuOsTermReadAnswer(fdTerm);
        if (ch < 0 || ch == 0x1B)
            return -1;
        if (ch == 0)
            return iDefault;
        for (int i = 0; i < cButtons; i++)
            if (zuOsTermLower(papszButtons[i][0]) == zuOsTermLower((char)ch))
                return i;
        zuOsWrite(fdTerm, "\r\n", 2);   /* not a button: ask again */
    }
}
