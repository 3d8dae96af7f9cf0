/* probe - what the launcher tests run under the launcher:
 *     probe env NAME...      prints NAME=value (or "NAME unset") per name
 *     probe exit N           allocates a block and ends with status N
 *     probe kill N           ends by signal N
 *     probe cd DIR           changes to DIR, then allocates a block
 *     probe seq A... -- B... runs each program with its arguments in turn,
 *                            as a shell runs "A...; B..."
 *     probe fds              allocates a block, then prints the open
 *                            descriptors, as a program that checks what
 *                            it inherited does */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    if (!strcmp(argv[1], "env"))
    {
        for (int i = 2; i < argc; i++)
        {
            const char *psz = getenv(argv[i]);
            if (psz)
                printf("%s=%s\n", argv[i], psz);
            else
                printf("%s unset\n", argv[i]);
        }
        return 0;
    }
    if (!strcmp(argv[1], "fds"))
    {
        char *volatile p = malloc(10);
        free(p);
        long cMax = sysconf(_SC_OPEN_MAX);
        struct stat st;
        for (long fd = 0; fd < cMax; fd++)
            if (fstat((int)fd, &st) == 0)
                printf("%ld ", fd);
        printf("\n");
        return 0;
    }
    if (!strcmp(argv[1], "seq"))
    {
        for (int i = 2; i < argc; i++)
        {
            int iEnd = i;
            while (iEnd < argc && strcmp(argv[iEnd], "--"))
                iEnd++;
            argv[iEnd < argc ? iEnd : argc] = NULL;
            pid_t pid = fork();
            if (pid == 0)
            {
                execv(argv[i], argv + i);
                _exit(127);
            }
            int iStatus;
            waitpid(pid, &iStatus, 0);
            i = iEnd;
        }
        return 0;
    }
    if (argc < 3)
        return 2;
    if (!strcmp(argv[1], "kill"))
    {
        raise(atoi(argv[2]));
        return 3;
    }
    if (!strcmp(argv[1], "cd") && chdir(argv[2]))
        return 4;
    if (!strcmp(argv[1], "hold"))
    {
        /* argv[2] blocks of 64 bytes in use at once, then freed */
        int    c  = atoi(argv[2]);
        void **pp = malloc(sizeof(void *) * (size_t)c);
        for (int i = 0; i < c; i++)
            pp[i] = malloc(64);
        for (int i = 0; i < c; i++)
            free(pp[i]);
        free(pp);
        return 0;
    }
    char *volatile p = malloc(10);
    free(p);
    return !strcmp(argv[1], "exit") ? atoi(argv[2]) : 0;
}
