// Releases a block through another family than the one that allocated it:
// free of a new[] block ("free-new-array"), delete of a malloc block
// ("delete-malloc").
#include <stdlib.h>
#include "corpus.h"

int main(int argc, char **argv)
{
    const char *pszMode = corpusMode(argc, argv);
    char *volatile pArray = new char[24];
    char *volatile pMalloc = static_cast<char *>(malloc(24));
    if (corpusIs(pszMode, "free-new-array"))
        free(pArray);
    else
        delete[] pArray;
    if (corpusIs(pszMode, "delete-malloc"))
        delete pMalloc;
    else
        free(pMalloc);
    return 0;
}
