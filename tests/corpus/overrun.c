/* Writes one byte past a 13-byte block.  With "QUILLOCK_ALIGNMENT" 1 the
 * block ends at the electric fence and the write faults; with the default
 * alignment the byte lands in the slack before the fence and is found when
 * the block is freed. */
#include <stdlib.h>
#include "corpus.h"

int main(int argc, char **argv)
{
    int fGood = corpusIs(corpusMode(argc, argv), "good");
    char *volatile p = malloc(13);
    memset(p, 'a', 13);
    p[fGood ? 12 : 13] = 'x';
    free(p);
    return 0;
}
