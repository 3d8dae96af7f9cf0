/* A library of crt-fork whose constructor registers fork handlers: it is
 * started before the preload library's constructor, so its prepare handler
 * runs after the front end's and its parent and child handlers before the
 * front end's (prepare handlers run in the reverse order of registration,
 * the others in order).  Once enabled, they allocate: the prepare handler
 * keeps a block that the parent and child handlers resize and free; each
 * handler counts its calls. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

static int   fEnabled;
static char *pchKept;
static int   acCalls[3];                /* prepare, parent, child */

static void Work(int i)
{
    char *p = malloc(100 + i);
    memset(p, 'a' + i, 100 + i);
    free(p);
    acCalls[i]++;
}

static void Prepare(void)
{
    if (!fEnabled)
        return;
    Work(0);
    pchKept = calloc(1, 50);
}

static void After(int i)
{
    if (!fEnabled)
        return;
    Work(i);
    pchKept = realloc(pchKept, 5000);
    free(pchKept);
    pchKept = NULL;
}

static void Parent(void)
{
    After(1);
}

static void Child(void)
{
    After(2);
}

__attribute__((constructor)) static void Register(void)
{
    pthread_atfork(Prepare, Parent, Child);
}

void crt_fork_handlers_enable(void)
{
    fEnabled = 1;
}

/* The calls of the handler: 0 prepare, 1 parent, 2 child. */
int crt_fork_handlers_calls(int i)
{
    return acCalls[i];
}
