/* Reads the byte before a block; run with the electric fence before the
 * user data, the read faults. */
#include <stdlib.h>
#include "corpus.h"

int main(int argc, char **argv)
{
    int fGood = corpusIs(corpusMode(argc, argv), "good");
    char *volatile p = malloc(24);
    memset(p, 'a', 24);
    volatile char ch = p[fGood ? 0 : -1];
    (void)ch;
    free(p);
    return 0;
}
