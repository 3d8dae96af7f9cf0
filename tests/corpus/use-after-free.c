/* Reads ("read") or writes ("write") a block after freeing it. */
#include <stdlib.h>
#include "corpus.h"

int main(int argc, char **argv)
{
    const char *pszMode = corpusMode(argc, argv);
    char *volatile p = malloc(40);
    strcpy(p, "freed too early");
    /* Good mode makes the same read and write while the block is live. */
    if (corpusIs(pszMode, "good"))
    {
        volatile char ch = p[3];
        (void)ch;
        p[3] = 'x';
        free(p);
        return 0;
    }
    free(p);
    /* Any mode other than good or write, not just "read", takes the else. */
    if (corpusIs(pszMode, "write"))
        p[3] = 'x';
    else
    {
        volatile char ch = p[3];
        (void)ch;
    }
    return 0;
}
