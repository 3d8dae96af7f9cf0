/*
 * frontends.c - a C program on both runtime front ends of libriravider.so,
 * built against riravider.h alone: the public header compiles as C and its
 * entry points link from C.  The front ends' behaviour is tested in
 * tests/frontends/c/ (GoogleTest, through the same header).
 *
 *   frontends_c              a block of each front end's default heap, found
 *                            by address and freed by the other front end
 *   frontends_c callsite     prints the caller text of a block it allocated,
 *                            the address of the allocating function and the
 *                            program's name (checked by check-callsite.sh)
 *
 * The library's report of a bad pointer goes to standard error and ends in
 * a breakpoint; a SIGTRAP handler lets the program go on.
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include "riravider.h"

static void onTrap(int iSignal)
{
    (void)iSignal;
}

/* Allocates the block whose caller text is examined; never inlined, so that
 * the return address lies in this function. */
__attribute__((noinline)) static void *allocateHere(PQUILLOCK pHeap)
{
    void *pv = vac__umalloc(pHeap, 24);
    __asm__ volatile("" ::: "memory");
    return pv;
}

static int modeCallSite(void)
{
    static char achReport[65536];
    PQUILLOCK pHeap = vac__ucreate(NULL, 8192, 1, 0, NULL, NULL);
    char *pv = (char *)allocateHere(pHeap);
    if (!pv)
        return 1;
    /* The report of a pointer into the block shows where it was allocated. */
    fflush(stderr);
    FILE *pfCapture = tmpfile();
    int fdSaved = dup(2);
    dup2(fileno(pfCapture), 2);
    vac__ufree(pHeap, pv + 1);
    dup2(fdSaved, 2);
    close(fdSaved);
    rewind(pfCapture);
    achReport[fread(achReport, 1, sizeof(achReport) - 1, pfCapture)] = '\0';
    fclose(pfCapture);
    const char *psz = strstr(achReport, "Alloc Time ");
    psz = psz ? strstr(psz, "RetEIP=") : NULL;
    if (psz)
    {
        /* "RetEIP=0x... module 0x0001:0x...", then ";" and the line. */
        size_t cch = strcspn(psz, ";\r\n");
        printf("CALLER %.*s\n", (int)cch, psz);
    }
    printf("FUNCTION %p\n", (void *)(uintptr_t)allocateHere);
    vac__ufree(pHeap, pv);
    vac__udestroy(pHeap, 0);
    return psz ? 0 : 1;
}

int main(int argc, char **argv)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onTrap;
    sigaction(SIGTRAP, &sa, NULL);
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc > 1 && strcmp(argv[1], "callsite") == 0)
        return modeCallSite();

    char *pvVAC = (char *)vac_malloc(10);
    char *pvGCC = (char *)_gcc__std_malloc(20);
    int fOk = pvVAC && pvGCC && QuillockFindHeap(pvVAC, NULL, 0, NULL) == vac__reg_heap
           && QuillockFindHeap(pvGCC, NULL, 0, NULL) == _gcc__um_regular_heap;
    _gcc__std_free(pvVAC);
    vac_free(pvGCC);
    printf("%s\n", fOk ? "passed" : "FAILED");
    return fOk ? 0 : 1;
}
