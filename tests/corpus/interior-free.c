/* Frees a pointer into the middle of a block. */
#include <stdlib.h>
#include "corpus.h"

int main(int argc, char **argv)
{
    int fGood = corpusIs(corpusMode(argc, argv), "good");
    char *volatile p = malloc(100);
    char *volatile pInside = p + 10;
    free(fGood ? p : pInside);
    return 0;
}
