/* Writes the byte just before a block, in the pattern fence that fills the
 * rest of its page; the damage is found when the block is freed.  Given
 * "deep", writes the 24 bytes before it: past a packed block's front fence
 * into the mark of its slot, which free must then not trust. */
#include <stdlib.h>
#include "corpus.h"

int main(int argc, char **argv)
{
    const char *pszMode = corpusMode(argc, argv);
    char *volatile p = malloc(32);
    memset(p, 'a', 32);
    if (corpusIs(pszMode, "deep"))
        memset(p - 24, 'x', 24);
    else if (!corpusIs(pszMode, "good"))
        p[-1] = 'x';
    free(p);
    return 0;
}
