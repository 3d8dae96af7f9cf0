/* Frees memory the heap never gave out: a local array ("stack") or a global
 * one ("global"). */
#include <stdlib.h>
#include "corpus.h"

char achGlobal[32] = "a global array";

int main(int argc, char **argv)
{
    const char *pszMode = corpusMode(argc, argv);
    char achLocal[32] = "a local array";
    char *volatile p = malloc(32);
    if (corpusIs(pszMode, "stack"))
        free(achLocal);
    else if (corpusIs(pszMode, "global"))
        free(achGlobal);
    free(p);
    return achLocal[0] == 'a' && achGlobal[0] == 'a' ? 0 : 1;
}
