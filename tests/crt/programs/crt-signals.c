/* Faults of the heap and the program's own signal handlers, under the
 * preload library; the first argument picks one (each ends by its alarm
 * when it hangs):
 *   loader     a thread walks the loader's module list without pause, its
 *              callback allocating and freeing (so under the loader's
 *              lock it waits for its heap), while a SIGUSR1 handler of the
 *              main thread reads a block that thread freed, 20 times; run
 *              with QUILLOCK_AUTOFIX_ENABLED, each fault is mended;
 *   sigaction  installs a SIGSEGV handler with SA_SIGINFO, SA_RESETHAND,
 *              SA_NODEFER and SIGUSR1 in its mask, reads what it installed
 *              back, then reads a freed block; the handler says what it
 *              sees and returns, so the fault comes again and, the handler
 *              reset, ends the process;
 *   signal     the same with signal(): the handler ends the process with 3;
 *   again      a handler that returns without mending the fault meets it
 *              again, and on its third call ends the process with 5;
 *   ignore     SIGSEGV ignored: a SIGSEGV sent is ignored, a use after
 *              free still ends the process;
 *   repair     a fault in a page the program mapped without access: its
 *              handler gives the page access and returns, the read runs
 *              again and the program goes on.
 * Each mode prints what it saw on the standard output. */
#define _GNU_SOURCE
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static void Say(const char *psz)
{
    write(1, psz, strlen(psz));
}

/* A block of 16 bytes, freed: reading it faults. */
static char *Freed(void)
{
    char *volatile p = malloc(16);
    memset(p, 'f', 16);
    free(p);
    return p;
}

/* ---- loader ------------------------------------------------------------------ */

static char *volatile pchWalkerFreed;   /* a block of the walker's heap, freed */
static volatile int   fStop;

static int SlowCallback(struct dl_phdr_info *pInfo, size_t cb, void *pv)
{
    (void)pInfo, (void)cb, (void)pv;
    free(malloc(64));
    return 0;
}

static void *Walker(void *pv)
{
    int cWalks = 0;                     /* walks since the block was freed */
    while (!fStop)
    {
        if (!pchWalkerFreed)
        {
            pchWalkerFreed = Freed();
            cWalks = 0;
        }
        dl_iterate_phdr(SlowCallback, NULL);
        /* Past a hundred walks (some 800 blocks through the quarantine),
         * slowly: the freed block must still be in the quarantine when the
         * main thread reads it, however late it runs on a loaded machine. */
        if (++cWalks > 100)
            usleep(1000);
    }
    return pv;
}

static void OnUsr1(int iSignal)
{
    (void)iSignal;
    (void)*(volatile char *)pchWalkerFreed;
}

static int Loader(void)
{
    pthread_t Thread;
    signal(SIGUSR1, OnUsr1);
    if (pthread_create(&Thread, NULL, Walker, NULL) != 0)
        return 2;
    int cFaults = 0;
    for (; cFaults < 20; cFaults++)
    {
        while (!pchWalkerFreed)
            usleep(100);
        usleep(1000);
        pthread_kill(pthread_self(), SIGUSR1);
        pchWalkerFreed = NULL;
    }
    fStop = 1;
    pthread_join(Thread, NULL);
    printf("loader: %d faults diagnosed\n", cFaults);
    return 0;
}

/* ---- The program's own handlers ---------------------------------------------- */

static volatile char *volatile pchFreed;     /* the block the mode reads after its free */

/* What a handler of the signal sees: its mask, whether it was called for
 * the freed block (-1: it cannot tell), the signal's action now. */
static void SayMask(const char *pszWhat, int iSignal, int fAtBlock)
{
    sigset_t Mask;
    char     sz[160];
    sigprocmask(SIG_SETMASK, NULL, &Mask);
    struct sigaction Now;
    sigaction(iSignal, NULL, &Now);
    snprintf(sz, sizeof(sz), "%s: signal %d, at the block %d, SIGSEGV blocked %d, SIGUSR1 blocked %d, now %s\n",
             pszWhat, iSignal, fAtBlock, sigismember(&Mask, SIGSEGV), sigismember(&Mask, SIGUSR1),
             Now.sa_handler == SIG_DFL ? "default" : "a handler");
    Say(sz);
}

/* Reads a freed block; says so if the program goes on. */
static int UseAfterFree(void)
{
    fflush(stdout);
    pchFreed = Freed();
    (void)*pchFreed;
    Say("went on\n");
    return 0;
}

static void OnSegvInfo(int iSignal, siginfo_t *pInfo, void *pvContext)
{
    (void)pvContext;
    SayMask("handler", iSignal, (volatile char *)pInfo->si_addr == pchFreed);
}

static void OnSegvExit(int iSignal)
{
    SayMask("handler", iSignal, -1);
    _exit(3);
}

static const char *ActionText(const struct sigaction *pAction)
{
    return pAction->sa_handler == SIG_DFL ? "default" : pAction->sa_handler == SIG_IGN ? "ignored" : "a handler";
}

static int OwnSigaction(void)
{
    struct sigaction Old, Set, Back;
    sigaction(SIGSEGV, NULL, &Old);
    memset(&Set, 0, sizeof(Set));
    Set.sa_sigaction = OnSegvInfo;
    Set.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&Set.sa_mask);
    sigaddset(&Set.sa_mask, SIGUSR1);
    sigaction(SIGSEGV, &Set, &Back);
    printf("before: %s, %s\n", ActionText(&Old), ActionText(&Back));
    sigaction(SIGSEGV, NULL, &Back);
    /* The C library reads back a flag of its own too (SA_RESTORER). */
    printf("read back: %s\n", Back.sa_sigaction == OnSegvInfo
                              && (Back.sa_flags & (SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_RESTART)) == Set.sa_flags
                              && sigismember(&Back.sa_mask, SIGUSR1) && !sigismember(&Back.sa_mask, SIGUSR2)
                              ? "as set" : "changed");
    return UseAfterFree();
}

static int OwnSignal(void)
{
    void (*pfnOld)(int) = signal(SIGSEGV, OnSegvExit);
    void (*pfnBack)(int) = signal(SIGSEGV, OnSegvExit);
    printf("before: %s, %s\n", pfnOld == SIG_DFL ? "default" : "other", pfnBack == OnSegvExit ? "as set" : "other");
    return UseAfterFree();
}

static void OnSegvAgain(int iSignal)
{
    static int cCalls;
    char       sz[32];
    snprintf(sz, sizeof(sz), "handler: call %d\n", ++cCalls);
    Say(sz);
    if (cCalls == 3)
        _exit(5);
}

static int Again(void)
{
    signal(SIGSEGV, OnSegvAgain);
    return UseAfterFree();
}

static int Ignore(void)
{
    struct sigaction Set, Back;
    memset(&Set, 0, sizeof(Set));
    Set.sa_handler = SIG_IGN;
    sigaction(SIGSEGV, &Set, NULL);
    sigaction(SIGSEGV, NULL, &Back);
    raise(SIGSEGV);
    printf("sent: %s, went on\n", ActionText(&Back));
    return UseAfterFree();
}

static char *pchPage;

static void OnSegvRepair(int iSignal, siginfo_t *pInfo, void *pvContext)
{
    (void)iSignal, (void)pvContext;
    if ((char *)pInfo->si_addr >= pchPage && (char *)pInfo->si_addr < pchPage + 4096)
        mprotect(pchPage, 4096, PROT_READ | PROT_WRITE);
}

static int Repair(void)
{
    free(malloc(1));
    pchPage = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct sigaction Set;
    memset(&Set, 0, sizeof(Set));
    Set.sa_sigaction = OnSegvRepair;
    Set.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &Set, NULL);
    pchPage[100] = 'r';
    printf("repair: %c\n", pchPage[100]);
    return 0;
}

int main(int argc, char **argv)
{
    const char *pszMode = argc > 1 ? argv[1] : "";
    alarm(30);
    if (!strcmp(pszMode, "loader"))
        return Loader();
    if (!strcmp(pszMode, "sigaction"))
        return OwnSigaction();
    if (!strcmp(pszMode, "signal"))
        return OwnSignal();
    if (!strcmp(pszMode, "again"))
        return Again();
    if (!strcmp(pszMode, "ignore"))
        return Ignore();
    if (!strcmp(pszMode, "repair"))
        return Repair();
    return 2;
}
