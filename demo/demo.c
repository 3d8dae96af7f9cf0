/* The demonstration program: it counts the letters of three names, but frees
 * the second name while its list still holds the pointer, and then reads it.
 * On the C library's heap this often goes unnoticed; on the debug heap the
 * freed block is inaccessible, the read faults, and the report tells which
 * block it was and where it was allocated and freed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *copyName(const char *pszName)
{
    char *psz = malloc(strlen(pszName) + 1);
    if (psz)
        strcpy(psz, pszName);
    return psz;
}

static size_t countLetters(const char *psz)
{
    size_t cch = 0;
    while (psz[cch])
        cch++;
    return cch;
}

int main(void)
{
    char *apszNames[3] = { copyName("Ada"), copyName("Grace"), copyName("Edsger") };

    free(apszNames[1]);                 /* the mistake: the list still holds it */

    for (int i = 0; i < 3; i++)
    {
        printf("Name %d has %zu letters.\n", i + 1, countLetters(apszNames[i]));
        fflush(stdout);
    }
    free(apszNames[0]);
    free(apszNames[2]);
    return 0;
}
