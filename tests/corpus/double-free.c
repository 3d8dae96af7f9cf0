/* Frees a block twice. */
#include <stdlib.h>
#include "corpus.h"

int main(int argc, char **argv)
{
    int fGood = corpusIs(corpusMode(argc, argv), "good");
    char *volatile p = malloc(64);
    char *volatile q = malloc(64);
    free(p);
    /* In good mode q goes here instead, so each block is freed exactly once. */
    free(fGood ? q : p);
    if (!fGood)
        free(q);
    return 0;
}
