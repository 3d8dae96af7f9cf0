// Register getters: the return address and frame they report belong to the
// caller, and the selectors match what the kernel saves for a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>
#include "zuMisc/zumisc.h"

// The probes live in a section of their own, so that its bounds (set by the
// linker) tell whether an address lies inside them.
extern "C" char __start_zuprobe[], __stop_zuprobe[];
#define ZU_PROBE __attribute__((noinline, section("zuprobe")))

namespace
{
bool InProbes(uintptr_t u)
{
    return u > (uintptr_t)__start_zuprobe && u < (uintptr_t)__stop_zuprobe;
}

// Work after the call keeps it from becoming a jump (a tail call would
// return to the probe's caller).
ZU_PROBE uintptr_t ProbeEip()
{
    uintptr_t u = zuGetEIP();
    __asm__ volatile("" : "+r"(u));
    return u;
}

struct Frame
{
    uintptr_t uEbp, uFrame, uRet, uAbove;
};

// __builtin_frame_address(0) makes the probe keep a frame pointer.
ZU_PROBE void ProbeFrame(Frame *p)
{
    p->uEbp = zuGetEBP();
    p->uFrame = (uintptr_t)__builtin_frame_address(0);
    p->uRet = (uintptr_t)__builtin_return_address(0);
    p->uAbove = *(uintptr_t *)(p->uEbp + sizeof(void *));
}

// Keeps a frame pointer only because it is marked; returns the word above
// the frame zuGetEBP reports and stores what the frame's first word holds.
ZU_KEEP_FRAME_POINTER ZU_PROBE uintptr_t ProbeKeptFrame(uintptr_t *puSavedFrame, uintptr_t *puRet)
{
    uintptr_t uEbp = zuGetEBP();
    *puSavedFrame = *(uintptr_t *)uEbp;
    *puRet = (uintptr_t)__builtin_return_address(0);
    return *(uintptr_t *)(uEbp + sizeof(void *));
}

ZU_PROBE void ProbeChain(uintptr_t *puOuterFrame, uintptr_t *puSavedFrame, uintptr_t *puRetInOuter,
                         uintptr_t *puRet)
{
    *puOuterFrame = (uintptr_t)__builtin_frame_address(0);
    *puRetInOuter = ProbeKeptFrame(puSavedFrame, puRet);
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void ProbeStack(uintptr_t *puSp, uintptr_t *puLocal)
{
    volatile char ch = 0;
    *puSp = zuGetESP();
    *puLocal = (uintptr_t)&ch;
}
}

TEST(Registers, EipIsInsideTheCaller)
{
    uintptr_t u = ProbeEip();
    EXPECT_TRUE(InProbes(u)) << std::hex << u << " not in " << (void *)__start_zuprobe << "-"
                             << (void *)__stop_zuprobe;
    EXPECT_NE((uintptr_t)&ProbeEip, u) << "after the call, not the entry";
}

TEST(Registers, EbpIsTheCallersFrame)
{
    Frame f;
    ProbeFrame(&f);
    EXPECT_EQ(f.uFrame, f.uEbp);
    EXPECT_EQ(f.uRet, f.uAbove) << "return address above the frame";
}

// What the front ends rely on: from a marked function's zuGetEBP, the word
// above is its return address and the word at it is its caller's frame.
TEST(Registers, MarkedCallerKeepsAWalkableFrame)
{
    uintptr_t uOuterFrame = 0, uSavedFrame = 0, uRetInOuter = 0, uRet = 0;
    ProbeChain(&uOuterFrame, &uSavedFrame, &uRetInOuter, &uRet);
    EXPECT_EQ(uRet, uRetInOuter);
    EXPECT_TRUE(InProbes(uRetInOuter)) << "returns into ProbeChain";
    EXPECT_EQ(uOuterFrame, uSavedFrame);
}

TEST(Registers, EspIsTheGettersStackPointer)
{
    uintptr_t uSp = 0, uLocal = 0;
    ProbeStack(&uSp, &uLocal);
    EXPECT_LT(uSp, uLocal);
    EXPECT_LT(uLocal - uSp, 256u) << "within the caller's frame";
    // Calls are made with a 16-byte aligned stack; the return address
    // then sits one word below.
    EXPECT_EQ(16 - sizeof(void *), uSp % 16);
}

namespace
{
ucontext_t s_uc;
void SaveContext(int, siginfo_t *, void *pv)
{
    s_uc = *static_cast<ucontext_t *>(pv);
}
}

TEST(Registers, SelectorsMatchTheSignalContext)
{
    struct sigaction sa = {}, saOld;
    sa.sa_sigaction = SaveContext;
    sa.sa_flags = SA_SIGINFO;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &saOld));
    raise(SIGUSR1);
    sigaction(SIGUSR1, &saOld, nullptr);

    const ZUSIZE aSel[] = { zuGetCS(), zuGetDS(), zuGetES(), zuGetFS(), zuGetGS(), zuGetSS() };
    for (ZUSIZE u : aSel)
        EXPECT_LE(u, 0xFFFFu) << "zero-extended";
    EXPECT_EQ(3u, zuGetCS() & 3) << "user mode";
    EXPECT_EQ(3u, zuGetSS() & 3) << "user mode";
#if defined(__x86_64__)
    const uint64_t u = (uint64_t)s_uc.uc_mcontext.gregs[REG_CSGSFS];
    EXPECT_EQ((ZUSIZE)(u & 0xFFFF), zuGetCS());
    if (s_uc.uc_flags & 0x2 /* UC_SIGCONTEXT_SS */)
    {
        EXPECT_EQ((ZUSIZE)(u >> 48), zuGetSS());
    }
#else
    const greg_t *pg = s_uc.uc_mcontext.gregs;
    EXPECT_EQ((ZUSIZE)(pg[REG_CS] & 0xFFFF), zuGetCS());
    EXPECT_EQ((ZUSIZE)(pg[REG_DS] & 0xFFFF), zuGetDS());
    EXPECT_EQ((ZUSIZE)(pg[REG_ES] & 0xFFFF), zuGetES());
    EXPECT_EQ((ZUSIZE)(pg[REG_FS] & 0xFFFF), zuGetFS());
    EXPECT_EQ((ZUSIZE)(pg[REG_GS] & 0xFFFF), zuGetGS());
    EXPECT_EQ((ZUSIZE)(pg[REG_SS] & 0xFFFF), zuGetSS());
#endif
}
