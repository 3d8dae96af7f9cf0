/*
 * bench/unwinders.c - the two maintained unwinders side by side, as the
 * library would use them: the nanoseconds of a 16-frame capture through
 * code without frame pointers, the C heap calls they make, and the stack
 * each finds from a fault's machine context (docs/stacks.md).
 *
 * Not part of the build: it needs libunwind's development files (Debian's
 * libunwind-dev), which the library does not use.  Build and run:
 *   gcc -O2 -fomit-frame-pointer bench/unwinders.c -o unwinders \
 *       -l:libgcc_eh.a -lunwind && ./unwinders
 * (libgcc_eh.a first, so that _Unwind_Backtrace is libgcc's, not
 * libunwind's compatibility copy.)
 */
#define _GNU_SOURCE
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <unwind.h>
#include <dlfcn.h>
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#define DEPTH 16

/* ---- Counting the C heap's calls ---- */
extern void *__libc_malloc(size_t), *__libc_calloc(size_t, size_t), *__libc_realloc(void *, size_t);
extern void __libc_free(void *);
static volatile long cHeapCalls;
void *malloc(size_t cb) { cHeapCalls++; return __libc_malloc(cb); }
void *calloc(size_t c, size_t cb) { cHeapCalls++; return __libc_calloc(c, cb); }
void *realloc(void *pv, size_t cb) { cHeapCalls++; return __libc_realloc(pv, cb); }
void free(void *pv) { if (pv) cHeapCalls++; __libc_free(pv); }

/* ---- Counting the walks of the loader's list (each takes its lock) ---- */
typedef int (*PFNITERATE)(int (*)(struct dl_phdr_info *, size_t, void *), void *);
static PFNITERATE pfnIterate;
static volatile long cLoaderWalks;
int dl_iterate_phdr(int (*pfn)(struct dl_phdr_info *, size_t, void *), void *pv)
{
    cLoaderWalks++;
    return pfnIterate(pfn, pv);
}

/* ---- The walkers ---- */
typedef int (*PFNWALK)(void **papv, int cMax);

struct GCCWALK { void **papv; int c, cMax; };
static _Unwind_Reason_Code GccFrame(struct _Unwind_Context *pCtx, void *pv)
{
    struct GCCWALK *p = pv;
    int fInsn;
    p->papv[p->c++] = (void *)_Unwind_GetIPInfo(pCtx, &fInsn);
    return p->c < p->cMax ? _URC_NO_REASON : _URC_END_OF_STACK;
}
static __attribute__((noinline)) int WalkGcc(void **papv, int cMax)
{
    struct GCCWALK Walk = { papv, 0, cMax };
    _Unwind_Backtrace(GccFrame, &Walk);
    return Walk.c;
}
static __attribute__((noinline)) int WalkUnwBacktrace(void **papv, int cMax)
{
    return unw_backtrace(papv, cMax);
}
static __attribute__((noinline)) int WalkUnwStep(void **papv, int cMax)
{
    unw_context_t Context;
    unw_cursor_t  Cursor;
    unw_getcontext(&Context);
    unw_init_local(&Cursor, &Context);
    int c = 0;
    while (c < cMax && unw_step(&Cursor) > 0)
    {
        unw_word_t uIP;
        unw_get_reg(&Cursor, UNW_REG_IP, &uIP);
        papv[c++] = (void *)uIP;
    }
    return c;
}

/* ---- A chain of 24 frames without frame pointers ---- */
static volatile int iSink;
static __attribute__((noinline)) int Chain(int cLeft, PFNWALK pfnWalk, void **papv)
{
    int c = cLeft ? Chain(cLeft - 1, pfnWalk, papv) : pfnWalk(papv, DEPTH);
    iSink += cLeft;
    return c;
}

static double NsPerCapture(PFNWALK pfnWalk, long *pcHeap, long *pcLoader, int *pcFrames)
{
    void *apv[DEPTH];
    enum { cRounds = 200000 };
    Chain(24, pfnWalk, apv);                            /* warm: caches filled */
    long cHeapBefore = cHeapCalls, cLoaderBefore = cLoaderWalks;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < cRounds; i++)
        *pcFrames = Chain(24, pfnWalk, apv);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    *pcHeap = cHeapCalls - cHeapBefore;
    *pcLoader = cLoaderWalks - cLoaderBefore;
    double ns = (t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec);
    /* less the chain itself */
    return ns / cRounds;
}

static int NoWalk(void **papv, int cMax) { (void)papv; (void)cMax; return 0; }

/* ---- From a fault's machine context ---- */
static sigjmp_buf Jump;
static void *apvFault[DEPTH];
static int   cFault, fLibunwindFault;
static uintptr_t uFaultIP;

struct FAULTWALK { uintptr_t uFirst; int c; };
static _Unwind_Reason_Code GccFaultFrame(struct _Unwind_Context *pCtx, void *pv)
{
    struct FAULTWALK *p = pv;
    int fInsn;
    uintptr_t uIP = _Unwind_GetIPInfo(pCtx, &fInsn);
    if (p->uFirst)
    {
        if (!fInsn || uIP != p->uFirst)
            return _URC_NO_REASON;
        p->uFirst = 0;
    }
    apvFault[p->c++] = (void *)uIP;
    return p->c < DEPTH ? _URC_NO_REASON : _URC_END_OF_STACK;
}

static void OnFault(int iSignal, siginfo_t *pInfo, void *pvContext)
{
    ucontext_t *pContext = pvContext;
    uFaultIP = pContext->uc_mcontext.gregs[REG_RIP];
    if (fLibunwindFault)
    {
        unw_cursor_t Cursor;
        cFault = 0;
        if (unw_init_local2(&Cursor, (unw_context_t *)pContext, UNW_INIT_SIGNAL_FRAME) == 0)
            do
            {
                unw_word_t uIP;
                unw_get_reg(&Cursor, UNW_REG_IP, &uIP);
                apvFault[cFault++] = (void *)uIP;
            } while (cFault < DEPTH && unw_step(&Cursor) > 0);
    }
    else
    {
        struct FAULTWALK Walk = { uFaultIP, 0 };
        _Unwind_Backtrace(GccFaultFrame, &Walk);
        cFault = Walk.c;
    }
    siglongjmp(Jump, 1);
}

static __attribute__((noinline)) int FaultLeaf(void **papv, int cMax)
{
    (void)cMax;
    return *(volatile unsigned char *)papv[0];
}

/* A fault with the stack pointer on an unmapped page: the walk of the
 * interrupted frame reads there. */
int BrokenLeaf(void **papv, int cMax);
__asm__(".text\n.globl BrokenLeaf\n.type BrokenLeaf,@function\nBrokenLeaf:\n.cfi_startproc\n"
        "    movq (%rdi), %rdi\n    movq $0x1000, %rsp\n    movzbl (%rdi), %eax\n    ret\n"
        ".cfi_endproc\n.size BrokenLeaf,.-BrokenLeaf\n");

static void FaultCase(const char *pszName, int fLibunwind, void *pvBad, PFNWALK pfnLeaf)
{
    void *apv[DEPTH] = { pvBad };
    fLibunwindFault = fLibunwind;
    cFault = -1;
    if (!sigsetjmp(Jump, 1))
        Chain(4, pfnLeaf, apv);
    printf("%-26s fault at %p: %d frames, first %p, second %p (FaultLeaf %p, Chain %p)\n", pszName,
           (void *)uFaultIP, cFault, apvFault[0], apvFault[1], (void *)FaultLeaf, (void *)Chain);
}

int main(void)
{
    static const struct { const char *pszName; PFNWALK pfn; } aWalkers[] = {
        { "libgcc _Unwind_Backtrace", WalkGcc },
        { "libunwind unw_backtrace", WalkUnwBacktrace },
        { "libunwind unw_step", WalkUnwStep },
    };
    long cHeap, cLoader;
    int  cFrames;
    pfnIterate = (PFNITERATE)dlsym(RTLD_NEXT, "dl_iterate_phdr");
    double nsBase = NsPerCapture(NoWalk, &cHeap, &cLoader, &cFrames);
    for (size_t i = 0; i < sizeof(aWalkers) / sizeof(aWalkers[0]); i++)
    {
        long cHeapFirst = cHeapCalls, cLoaderFirst = cLoaderWalks;
        void *apv[DEPTH];
        Chain(24, aWalkers[i].pfn, apv);
        cHeapFirst = cHeapCalls - cHeapFirst;
        cLoaderFirst = cLoaderWalks - cLoaderFirst;
        double ns = NsPerCapture(aWalkers[i].pfn, &cHeap, &cLoader, &cFrames) - nsBase;
        printf("%-26s %7.0f ns per capture of %d frames; C heap calls: %ld in the first, %ld in 200000 more;"
               " walks of the loader's list: %ld, %ld\n",
               aWalkers[i].pszName, ns, cFrames, cHeapFirst, cHeap, cLoaderFirst, cLoader);
    }
    void *pvBad = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = OnFault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigaction(SIGSEGV, &sa, NULL);
    static char achAltStack[65536];
    stack_t Alt = { achAltStack, 0, sizeof(achAltStack) };
    sigaltstack(&Alt, NULL);
    long cLoaderBefore = cLoaderWalks;
    FaultCase("libgcc from the handler", 0, pvBad, FaultLeaf);
    printf("%26s walks of the loader's list: %ld\n", "", cLoaderWalks - cLoaderBefore);
    cLoaderBefore = cLoaderWalks;
    FaultCase("libunwind from the context", 1, pvBad, FaultLeaf);
    printf("%26s walks of the loader's list: %ld\n", "", cLoaderWalks - cLoaderBefore);
    /* A nested fault (SA_NODEFER) jumps back to the case: -1 frames. */
    FaultCase("libunwind, broken stack", 1, pvBad, BrokenLeaf);
    FaultCase("libgcc, broken stack", 0, pvBad, BrokenLeaf);
    return 0;
}
