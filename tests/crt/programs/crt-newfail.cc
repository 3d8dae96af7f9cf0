// operator new that fails, under the preload library; the first argument
// picks the run, which prints one line per form of operator new:
//   throw          each throwing form, asked for sizes no heap can give,
//                  in a try block: "<form> <size>: bad_alloc";
//   handler-frees  each throwing form with a new-handler that frees a
//                  reserve and removes itself: "<form>: bad_alloc, handler calls <n>";
//   handler-throws the same with a handler that throws std::bad_alloc;
//   handler-fixes  every form under an address-space limit, with a handler
//                  that lifts the limit: "<form>: a block, handler calls <n>";
//   nothrow        each nothrow form without a handler, with one that
//                  removes itself and with one that throws std::bad_alloc:
//                  "<form>: NULL, NULL with handler calls <n>, NULL with handler
//                  calls <n>".
#include <sys/resource.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

constexpr std::align_val_t aWide = std::align_val_t(64);

struct Form
{
    const char *pszName;
    bool        fThrows;
    void *(*pfnNew)(size_t);
    void (*pfnDelete)(void *);
};

const Form aForms[] = {
    { "new", true, [](size_t cb) { return ::operator new(cb); }, [](void *pv) { ::operator delete(pv); } },
    { "new[]", true, [](size_t cb) { return ::operator new[](cb); }, [](void *pv) { ::operator delete[](pv); } },
    { "aligned new", true, [](size_t cb) { return ::operator new(cb, aWide); },
      [](void *pv) { ::operator delete(pv, aWide); } },
    { "aligned new[]", true, [](size_t cb) { return ::operator new[](cb, aWide); },
      [](void *pv) { ::operator delete[](pv, aWide); } },
    { "nothrow new", false, [](size_t cb) { return ::operator new(cb, std::nothrow); },
      [](void *pv) { ::operator delete(pv); } },
    { "nothrow new[]", false, [](size_t cb) { return ::operator new[](cb, std::nothrow); },
      [](void *pv) { ::operator delete[](pv); } },
    { "nothrow aligned new", false, [](size_t cb) { return ::operator new(cb, aWide, std::nothrow); },
      [](void *pv) { ::operator delete(pv, aWide); } },
    { "nothrow aligned new[]", false, [](size_t cb) { return ::operator new[](cb, aWide, std::nothrow); },
      [](void *pv) { ::operator delete[](pv, aWide); } },
};

// Sizes no heap gives: beyond 32 bits on a 64-bit system, beyond the
// address space of a 32-bit one.
const size_t acbHuge[] = { sizeof(size_t) > 4 ? (size_t)1 << 33 : (size_t)0xF0000000u, SIZE_MAX / 2 + 1, SIZE_MAX };

int   cCalls;
char *pchReserve;

void FreeReserveAndGo()
{
    cCalls++;
    delete[] pchReserve;
    pchReserve = nullptr;
    std::set_new_handler(nullptr);
}

void Go()
{
    cCalls++;
    std::set_new_handler(nullptr);
}

void Throw()
{
    cCalls++;
    throw std::bad_alloc();
}

rlimit Limit;

// Lifts the address-space limit set by LimitAddressSpace.
void LiftLimit()
{
    cCalls++;
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_AS, &Limit);
}

// Lets the process map a few more megabytes than it has now.
bool LimitAddressSpace()
{
    FILE *pFile = std::fopen("/proc/self/statm", "r");
    unsigned long cPages = 0;
    bool fRead = pFile && std::fscanf(pFile, "%lu", &cPages) == 1;
    if (pFile)
        std::fclose(pFile);
    if (!fRead || getrlimit(RLIMIT_AS, &Limit) != 0)
        return false;
    Limit.rlim_cur = (rlim_t)cPages * 4096 + ((rlim_t)4 << 20);
    return setrlimit(RLIMIT_AS, &Limit) == 0;
}

int Throwing()
{
    for (const Form &F : aForms)
        for (size_t cb : acbHuge)
        {
            if (!F.fThrows)
                continue;
            try
            {
                void *pv = F.pfnNew(cb);
                std::printf("%s %zu: %p\n", F.pszName, cb, pv);
            }
            catch (const std::bad_alloc &)
            {
                std::printf("%s %zu: bad_alloc\n", F.pszName, cb);
            }
        }
    return 0;
}

int HandlerEnds(std::new_handler pfnHandler)
{
    for (const Form &F : aForms)
    {
        if (!F.fThrows)
            continue;
        pchReserve = new char[1000];
        cCalls = 0;
        std::set_new_handler(pfnHandler);
        try
        {
            void *pv = F.pfnNew(acbHuge[0]);
            std::printf("%s: %p, handler calls %d\n", F.pszName, pv, cCalls);
        }
        catch (const std::bad_alloc &)
        {
            std::printf("%s: bad_alloc, handler calls %d\n", F.pszName, cCalls);
        }
        std::set_new_handler(nullptr);
        delete[] pchReserve;
        pchReserve = nullptr;
    }
    return 0;
}

// The blocks are kept to the end, so that each allocation needs new room.
int HandlerFixes()
{
    void *apv[sizeof(aForms) / sizeof(aForms[0])];
    for (size_t i = 0; i < sizeof(aForms) / sizeof(aForms[0]); i++)
    {
        if (!LimitAddressSpace())
            return 2;
        cCalls = 0;
        std::set_new_handler(LiftLimit);
        apv[i] = aForms[i].pfnNew((size_t)32 << 20);
        std::set_new_handler(nullptr);
        std::printf("%s: %s, handler calls %d\n", aForms[i].pszName, apv[i] ? "a block" : "NULL", cCalls);
    }
    for (size_t i = 0; i < sizeof(aForms) / sizeof(aForms[0]); i++)
        aForms[i].pfnDelete(apv[i]);
    return 0;
}

int Nothrow()
{
    for (const Form &F : aForms)
    {
        if (F.fThrows)
            continue;
        void *pvNone = F.pfnNew(acbHuge[0]);
        cCalls = 0;
        std::set_new_handler(Go);
        void *pvGone = F.pfnNew(acbHuge[0]);
        int cGone = cCalls;
        cCalls = 0;
        std::set_new_handler(Throw);
        void *pvThrown = F.pfnNew(acbHuge[0]);
        std::set_new_handler(nullptr);
        std::printf("%s: %s, %s with handler calls %d, %s with handler calls %d\n", F.pszName, pvNone ? "a block" : "NULL",
                    pvGone ? "a block" : "NULL", cGone, pvThrown ? "a block" : "NULL", cCalls);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *pszMode = argc > 1 ? argv[1] : "";
    if (!std::strcmp(pszMode, "throw"))
        return Throwing();
    if (!std::strcmp(pszMode, "handler-frees"))
        return HandlerEnds(FreeReserveAndGo);
    if (!std::strcmp(pszMode, "handler-throws"))
        return HandlerEnds(Throw);
    if (!std::strcmp(pszMode, "handler-fixes"))
        return HandlerFixes();
    if (!std::strcmp(pszMode, "nothrow"))
        return Nothrow();
    return 2;
}
