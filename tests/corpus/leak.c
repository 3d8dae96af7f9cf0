/* Loses the only pointer to a block of 100 bytes, which is never freed. */
#include <stdlib.h>
#include "corpus.h"

int main(int argc, char **argv)
{
    int fGood = corpusIs(corpusMode(argc, argv), "good");
    char *volatile p = malloc(100);
    memset(p, 'L', 100);
    char *volatile q = malloc(20);
    free(q);
    if (fGood)
        free(p);
    p = NULL;
    return 0;
}
