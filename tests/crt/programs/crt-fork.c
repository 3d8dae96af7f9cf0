/* Forks while eight threads allocate and free without pause.  Each child
 * (its only thread the one that forked) must find the heaps usable: it
 * allocates, resizes and frees a few hundred blocks, starts a thread that
 * does the same, and exits 0.  A child that hangs on a lock left taken is
 * ended by its alarm; the parent exits 0 when every child did. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define THREADS 8
#define FORKS   40

static volatile int fStop;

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
    Churn((unsigned)(size_t)pv, -1);
    return NULL;
}

static void *ChildThread(void *pv)
{
    Churn(77, 300);
    return pv;
}

int main(void)
{
    pthread_t aThreads[THREADS];
    for (size_t i = 0; i < THREADS; i++)
        pthread_create(&aThreads[i], NULL, Load, (void *)(i + 1));
    int cFailed = 0;
    for (int i = 0; i < FORKS; i++)
    {
        pid_t pid = fork();
        if (pid == 0)
        {
            alarm(30);
            Churn(i + 100, 300);
            pthread_t Thread;
            if (pthread_create(&Thread, NULL, ChildThread, NULL) != 0 || pthread_join(Thread, NULL) != 0)
                _exit(3);
            _exit(0);
        }
        int iStatus = 0;
        if (pid < 0 || waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0)
        {
            fprintf(stderr, "child %d failed: status 0x%x\n", i, iStatus);
            cFailed++;
        }
    }
    fStop = 1;
    for (int i = 0; i < THREADS; i++)
        pthread_join(aThreads[i], NULL);
    printf("fork: %d of %d children failed\n", cFailed, FORKS);
    return cFailed ? 1 : 0;
}
