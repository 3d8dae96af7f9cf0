/* Forks while eight threads allocate and free without pause.  Each child
 * (its only thread the one that forked) must find the heaps usable: it
 * allocates, resizes and frees a few hundred blocks, starts a thread that
 * does the same, and exits 0.  A child that hangs on a lock left taken is
 * ended by its alarm; the parent exits 0 when every child did.
 *
 * With the argument "log" half the threads make reports instead, outside
 * any heap's lock, without pause while the main thread is in fork (and not
 * while it waits for a child, which keeps the log of a hanging run small):
 * a bad heap handle, which is logged, and an invalid one, an assertion
 * check that is logged and shown as text on the standard error handle
 * (sent to /dev/null here; its breakpoint is caught).  Each child makes
 * both reports itself first, from the file "forked-child" (the test counts
 * them in the log), so the log facility's locks must be usable in the
 * child too.
 *
 * With the argument "handlers" fork handlers allocate in every phase:
 * those of crt-fork-handlers, registered before the front end's, and the
 * program's own, registered here after them; each child checks that both
 * child handlers ran.  The calls seen in the parent are printed. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include "riravider.h"

#define THREADS 8
#define FORKS   40

void crt_fork_handlers_enable(void);
int  crt_fork_handlers_calls(int i);

static volatile int fStop;
static volatile int fForking;   /* the reports run only while the main thread forks */
static int          fReports;
static int          fdErr = 2;

/* A bad heap handle (one log line) and an invalid one (an assertion
 * check: log lines, a message and a breakpoint). */
static void Report(const char *pszFile, int iLine)
{
    QuillockFree(NULL, NULL, pszFile, iLine, "Report");
    vac__uaddmem((PQUILLOCK)(size_t)0x10, NULL, 0, 0);
}

static int acOwn[3];                    /* the program's handlers: prepare, parent, child */

static void Own(int i)
{
    free(realloc(malloc(10 + i), 3000));
    acOwn[i]++;
}

static void OwnPrepare(void) { Own(0); }
static void OwnParent(void)  { Own(1); }
static void OwnChild(void)   { Own(2); }

static void OnTrap(int iSignal)
{
    (void)iSignal;
}

static void Churn(unsigned uSeed, int cRounds)
{
    void *apv[32] = { 0 };
    for (int i = 0; cRounds < 0 ? !fStop : i < cRounds; i++)
    {
        uSeed = uSeed * 1103515245u + 12345u;
        unsigned iSlot = (uSeed >> 8) % 32;
        size_t   cb = 1 + (uSeed >> 13) % 5000;
        if (apv[iSlot] && (uSeed & 1))
        {
            apv[iSlot] = realloc(apv[iSlot], cb);
            memset(apv[iSlot], 0x5a, cb);
        }
        else
        {
            free(apv[iSlot]);
            apv[iSlot] = malloc(cb);
            memset(apv[iSlot], 0x5a, cb);
        }
    }
    for (int i = 0; i < 32; i++)
        free(apv[i]);
}

static void *Load(void *pv)
{
    unsigned uSeed = (unsigned)(size_t)pv;
    if (!fReports || uSeed % 2)
        Churn(uSeed, -1);
    for (int i = 0; !fStop; i++)
        if (fForking)
            Report("load", i);
        else
            sched_yield();
    return NULL;
}

static void *ChildThread(void *pv)
{
    Churn(77, 300);
    return pv;
}

int main(int argc, char **argv)
{
    fReports = argc > 1 && !strcmp(argv[1], "log");
    int fHandlers = argc > 1 && !strcmp(argv[1], "handlers");
    if (fHandlers)
    {
        crt_fork_handlers_enable();
        pthread_atfork(OwnPrepare, OwnParent, OwnChild);
    }
    if (fReports)
    {
        signal(SIGTRAP, OnTrap);
        fdErr = dup(2);
        int fdNull = open("/dev/null", O_WRONLY);
        if (fdErr < 0 || fdNull < 0 || dup2(fdNull, 2) != 2)
            return 2;
        close(fdNull);
    }
    pthread_t aThreads[THREADS];
    for (size_t i = 0; i < THREADS; i++)
        pthread_create(&aThreads[i], NULL, Load, (void *)(i + 1));
    int cFailed = 0;
    for (int i = 0; i < FORKS; i++)
    {
        int cLibChild = crt_fork_handlers_calls(2), cOwnChild = acOwn[2];
        fForking = 1;
        pid_t pid = fork();
        fForking = 0;
        if (pid == 0)
        {
            alarm(10);
            if (fHandlers && (crt_fork_handlers_calls(2) != cLibChild + 1 || acOwn[2] != cOwnChild + 1))
                _exit(4);
            if (fReports)
                Report("forked-child", i);
            Churn(i + 100, 300);
            pthread_t Thread;
            if (pthread_create(&Thread, NULL, ChildThread, NULL) != 0 || pthread_join(Thread, NULL) != 0)
                _exit(3);
            _exit(0);
        }
        int iStatus = 0;
        if (pid < 0 || waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0)
        {
            dprintf(fdErr, "child %d failed: status 0x%x\n", i, iStatus);
            cFailed++;
        }
    }
    fStop = 1;
    for (int i = 0; i < THREADS; i++)
        pthread_join(aThreads[i], NULL);
    printf("fork: %d of %d children failed", cFailed, FORKS);
    if (fHandlers)
        printf("; library handlers %d %d, own handlers %d %d", crt_fork_handlers_calls(0),
               crt_fork_handlers_calls(1), acOwn[0], acOwn[1]);
    printf("\n");
    return cFailed ? 1 : 0;
}
