/* Eight threads allocate blocks of mixed sizes through every allocating
 * function, fill them with a pattern of their own, and hand them to each
 * other through a table of slots: a block is checked and freed (or grown
 * and handed on) by whichever thread takes it next.  Exits 0 when every
 * block held its pattern and alignment. */
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define THREADS     8
#define ROUNDS      4000
#define SLOTS       256

struct Block
{
    unsigned char *pb;
    size_t         cb;
    unsigned char  ch;
};

static struct Block *volatile apSlots[SLOTS];
static volatile int cErrors;

static uint32_t Next(uint32_t *pu)
{
    *pu ^= *pu << 13;
    *pu ^= *pu >> 17;
    *pu ^= *pu << 5;
    return *pu;
}

static size_t SizeOf(uint32_t u)
{
    switch (u % 4)
    {
        case 0:  return 1 + u % 16;
        case 1:  return 1 + u % 512;
        case 2:  return 1 + u % 8192;
        default: return 1 + u % 70000;
    }
}

static void Fail(const char *pszWhat, const struct Block *p)
{
    fprintf(stderr, "%s: block %p of %zu bytes\n", pszWhat, (void *)p->pb, p->cb);
    __atomic_add_fetch(&cErrors, 1, __ATOMIC_RELAXED);
}

static void Check(const struct Block *p)
{
    if ((uintptr_t)p->pb % 16)
        Fail("misaligned", p);
    for (size_t i = 0; i < p->cb; i++)
        if (p->pb[i] != p->ch)
        {
            Fail("damaged", p);
            return;
        }
}

static struct Block *Make(uint32_t *pu)
{
    struct Block *p = malloc(sizeof(*p));
    p->cb = SizeOf(Next(pu));
    p->ch = (unsigned char)Next(pu);
    switch (Next(pu) % 4)
    {
        case 0:  p->pb = malloc(p->cb); break;
        case 1:  p->pb = calloc(1, p->cb); break;
        case 2:  p->pb = memalign(64, p->cb); break;
        default: p->pb = realloc(NULL, p->cb); break;
    }
    if (!p->pb)
    {
        Fail("no memory", p);
        exit(2);
    }
    if (malloc_usable_size(p->pb) < p->cb)
        Fail("too small", p);
    memset(p->pb, p->ch, p->cb);
    return p;
}

static void *Work(void *pvSeed)
{
    uint32_t u = (uint32_t)(uintptr_t)pvSeed * 2654435761u + 1;
    for (int i = 0; i < ROUNDS; i++)
    {
        struct Block *pNew = Make(&u);
        struct Block *pOld = __atomic_exchange_n(&apSlots[Next(&u) % SLOTS], pNew, __ATOMIC_ACQ_REL);
        if (!pOld)
            continue;
        Check(pOld);
        if (Next(&u) % 3 == 0)
        {
            /* Grown or shrunk, and put back for another thread. */
            size_t cb = SizeOf(Next(&u));
            pOld->pb = realloc(pOld->pb, cb);
            if (cb > pOld->cb)
                memset(pOld->pb + pOld->cb, pOld->ch, cb - pOld->cb);
            pOld->cb = cb;
            pOld = __atomic_exchange_n(&apSlots[Next(&u) % SLOTS], pOld, __ATOMIC_ACQ_REL);
            if (!pOld)
                continue;
            Check(pOld);
        }
        free(pOld->pb);
        free(pOld);
    }
    return NULL;
}

int main(void)
{
    pthread_t aThreads[THREADS];
    for (uintptr_t i = 0; i < THREADS; i++)
        pthread_create(&aThreads[i], NULL, Work, (void *)(i + 1));
    for (int i = 0; i < THREADS; i++)
        pthread_join(aThreads[i], NULL);
    for (int i = 0; i < SLOTS; i++)
        if (apSlots[i])
        {
            Check(apSlots[i]);
            free(apSlots[i]->pb);
            free(apSlots[i]);
        }
    printf("stress: %d errors\n", cErrors);
    return cErrors ? 1 : 0;
}
