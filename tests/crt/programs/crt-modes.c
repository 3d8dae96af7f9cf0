/* Small runs of the C-library front end under the preload library; the
 * first argument picks one:
 *   basic       allocates, resizes and frees a few blocks;
 *   leak        loses a block of 100 bytes (the pointer dies with the frame
 *               of the function that made it) and prints a line;
 *   no-leak     the same work without the loss; a global keeps a chain of
 *               blocks made by the first thread and three others in turn
 *               (so held in several heaps), which is no leak;
 *   maps        allocates 1-byte blocks until allocation fails, frees them,
 *               then allocates once more;
 *   double-free frees a block twice, then goes on allocating;
 *   new         asks _crt_new, operator new's entry point, for more than
 *               any heap gives, which without the C++ runtime ends the
 *               program;
 *   damage      writes two bytes past a block of 10 bytes that it keeps
 *               to the end, and prints a line;
 *   address-space  limits its address space to 64 MB more than it uses,
 *               then does what maps does;
 *   sse         stores 16 bytes into a block of 20 with an aligned SSE
 *               store (which faults unless the block is 16-byte aligned). */
#define _GNU_SOURCE
#include <emmintrin.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <riravider.h>

struct Link
{
    struct Link *pNext;
    char         ach[40];
};

struct Link *pKept;       /* external, so that the compiler keeps it */
static void *apv[400000];

__attribute__((noinline)) static void Work(int fLose)
{
    char *volatile p = malloc(100);
    memset(p, 'L', 100);
    char *q = strdup("a string of the C library");
    free(q);
    if (!fLose)
        free(p);
    p = NULL;
}

/* Hangs a new zeroed link after *arg, on a thread of its own. */
static void *AddLink(void *pv)
{
    struct Link *pLast = pv;
    pLast->pNext = calloc(1, sizeof(*pLast));
    return NULL;
}

static int Maps(void)
{
    size_t c = 0;
    while (c < sizeof(apv) / sizeof(apv[0]) && (apv[c] = malloc(1)) != NULL)
        c++;
    int iErrno = errno;
    for (size_t i = 0; i < c; i++)
        free(apv[i]);
    void *pv = malloc(1);
    printf("maps: %zu blocks, then %s (errno %d); afterwards %s\n", c, c < sizeof(apv) / sizeof(apv[0]) ? "NULL" : "no end",
           iErrno, pv ? "a block" : "NULL");
    free(pv);
    return iErrno == ENOMEM && pv ? 0 : 1;
}

/* Limits the address space to cbMore bytes more than the process has. */
static int LimitAddressSpace(unsigned long cbMore)
{
    unsigned long cPages = 0;
    FILE *pFile = fopen("/proc/self/statm", "r");
    if (!pFile || fscanf(pFile, "%lu", &cPages) != 1)
        return -1;
    fclose(pFile);
    struct rlimit Limit = { cPages * 4096 + cbMore, cPages * 4096 + cbMore };
    return setrlimit(RLIMIT_AS, &Limit);
}

char *pszDamaged;

__attribute__((target("sse2"), noinline)) static void StoreAligned(void *pv)
{
    _mm_store_si128((__m128i *)pv, _mm_set1_epi8('s'));
}

int main(int argc, char **argv)
{
    const char *pszMode = argc > 1 ? argv[1] : "basic";
    if (!strcmp(pszMode, "maps"))
        return Maps();
    if (!strcmp(pszMode, "new"))
    {
        void *pv = _crt_new(sizeof(size_t) > 4 ? (size_t)1 << 33 : (size_t)0xF0000000u);
        printf("new: %p\n", pv);
        return 1;
    }
    if (!strcmp(pszMode, "address-space"))
        return LimitAddressSpace(64ul << 20) ? 2 : Maps();
    if (!strcmp(pszMode, "sse"))
    {
        char *p = malloc(20);
        StoreAligned(p);
        free(p);
        printf("sse: done\n");
        return 0;
    }
    if (!strcmp(pszMode, "damage"))
    {
        pszDamaged = malloc(10);
        pszDamaged[12] = 'X';
        printf("damage: done\n");
        return 0;
    }
    if (!strcmp(pszMode, "double-free"))
    {
        char *p = malloc(10);
        free(p);
        free(p);
        p = malloc(20);
        free(p);
        printf("double-free: went on\n");
        return 0;
    }
    if (!strcmp(pszMode, "leak") || !strcmp(pszMode, "no-leak"))
    {
        pKept = calloc(1, sizeof(*pKept));
        struct Link *pLast = pKept;
        for (int i = 0; i < 3; i++, pLast = pLast->pNext)
        {
            pthread_t Thread;
            if (pthread_create(&Thread, NULL, AddLink, pLast) != 0 || pthread_join(Thread, NULL) != 0
                || !pLast->pNext)
                return 2;
        }
        Work(!strcmp(pszMode, "leak"));
        printf("%s: done\n", pszMode);
        return 0;
    }
    char *p = malloc(10);
    p = realloc(p, 5000);
    free(p);
    printf("basic: done\n");
    return 0;
}
