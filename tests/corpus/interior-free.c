/* Frees a pointer into the middle of a block; given "aligned", one 16
 * bytes in, where a user pointer could begin. */
#include <stdlib.h>
#include "corpus.h"

int main(int argc, char **argv)
{
    const char *pszMode = corpusMode(argc, argv);
    int fGood = corpusIs(pszMode, "good");
    char *volatile p = malloc(100);
    char *volatile pInside = p + (corpusIs(pszMode, "aligned") ? 16 : 10);
    free(fGood ? p : pInside);
    return 0;
}
