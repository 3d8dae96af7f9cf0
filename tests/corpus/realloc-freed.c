/* Resizes a block that was already freed. */
#include <stdlib.h>
#include "corpus.h"

int main(int argc, char **argv)
{
    int fGood = corpusIs(corpusMode(argc, argv), "good");
    char *volatile p = malloc(50);
    if (!fGood)
        free(p);
    char *volatile q = realloc(p, 500);
    free(q);
    return 0;
}
