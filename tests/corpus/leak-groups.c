/* Loses blocks from two call stacks that share one call site: three of 10
 * bytes from small(), one of 77 bytes from big(), all allocated by keep().
 * With stacks they are two groups, the larger first; with the single call
 * site (a stack depth of 0) one group. */
#include <stdlib.h>
#include "corpus.h"

char *volatile pKept;

__attribute__((noinline)) static char *keep(size_t cb)
{
    char *p = malloc(cb);
    memset(p, 'K', cb);
    return p;
}

__attribute__((noinline)) static void small(int fGood)
{
    for (int i = 0; i < 3; i++)
    {
        pKept = keep(10);
        if (fGood)
            free(pKept);
    }
}

__attribute__((noinline)) static void big(int fGood)
{
    pKept = keep(77);
    if (fGood)
        free(pKept);
}

int main(int argc, char **argv)
{
    int fGood = corpusIs(corpusMode(argc, argv), "good");
    small(fGood);
    big(fGood);
    pKept = NULL;
    return 0;
}
