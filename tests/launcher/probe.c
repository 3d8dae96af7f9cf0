/* probe - what the launcher tests run under the launcher:
 *     probe env NAME...      prints NAME=value (or "NAME unset") per name
 *     probe exit N           allocates a block and ends with status N
 *     probe kill N           ends by signal N
 *     probe cd DIR           changes to DIR, then allocates a block */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    if (argc < 3)
        return 2;
    if (!strcmp(argv[1], "kill"))
    {
        raise(atoi(argv[2]));
        return 3;
    }
    if (!strcmp(argv[1], "cd") && chdir(argv[2]))
        return 4;
    char *volatile p = malloc(10);
    free(p);
    return !strcmp(argv[1], "exit") ? atoi(argv[2]) : 0;
}
