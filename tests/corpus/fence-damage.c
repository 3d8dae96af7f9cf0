/* Writes the byte just before a block, in the pattern fence that fills the
 * rest of its page; the damage is found when the block is freed. */
#include <stdlib.h>
#include "corpus.h"

int main(int argc, char **argv)
{
    int fGood = corpusIs(corpusMode(argc, argv), "good");
    char *volatile p = malloc(32);
    memset(p, 'a', 32);
    if (!fGood)
        p[-1] = 'x';
    free(p);
    return 0;
}
