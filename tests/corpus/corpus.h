/* corpus.h - what the corpus programs share.  Each program makes one
 * mistake; given the argument "good" it does the same work without it (its
 * good twin).  Pointers pass through volatile variables so that the compiler
 * neither warns about nor removes the mistake. */
#ifndef CORPUS_H
#define CORPUS_H

#include <string.h>

/* The mode: the first argument, or "bad". */
static inline const char *corpusMode(int argc, char **argv)
{
    return argc > 1 ? argv[1] : "bad";
}

static inline int corpusIs(const char *pszMode, const char *pszWanted)
{
    return strcmp(pszMode, pszWanted) == 0;
}

#endif
