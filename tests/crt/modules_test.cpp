// Call sites in modules that the program loads and unloads while it runs:
// the caller text names the module that holds the return address at the
// time of the call, also when another module was loaded where an unloaded
// one had been, and a block keeps the call site it was made with.
#include "crttest.h"
#include <dlfcn.h>
#include <riravider.h>

namespace
{

typedef void *(*PFNMODULEALLOC)(void *(*pfnAlloc)(size_t), size_t cb);

struct MODULE
{
    void          *h;
    PFNMODULEALLOC pfnAlloc;    // allocates through the function it is given
};

MODULE Load(const char *pszName)
{
    std::string strPath = std::string(CRT_PROGRAM_DIR) + "/" + pszName;
    MODULE Module = { dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr };
    if (Module.h)
        Module.pfnAlloc = (PFNMODULEALLOC)dlsym(Module.h, "crt_module_alloc");
    return Module;
}

// The call site recorded for the block pv of the front end's default heap.
std::string AllocSite(void *pv)
{
    zuSemMutexLock(&CRT.pDefaultHeap->Lock);
    PINFONODE   pIN = INFindUsed(CRT.pDefaultHeap, pv);
    std::string str = pIN && pIN->Alloc.pszFile ? pIN->Alloc.pszFile : "(none)";
    zuSemMutexUnLock(&CRT.pDefaultHeap->Lock);
    return str;
}

std::string CallerText(const void *pv)
{
    char szText[ZUWRAP_CBCALLER];
    return zuWrapCallerText(szText, pv);
}

std::string SiteIn(const char *pszModule)
{
    return std::string("^RetEIP=0x[0-9a-f]+ ") + pszModule + " 0x000[0-9]:0x[0-9a-f]+$";
}

bool Matches(const std::string &strText, const std::string &strRegex)
{
    return testing::internal::RE::PartialMatch(strText, strRegex);
}

} // namespace

TEST(ModuleCallSites, FollowModulesLoadedAndUnloaded)
{
    uint64_t uGeneration = zuOsModuleGeneration();
    EXPECT_NE(uGeneration, 0u);

    MODULE A = Load("libcrt-module-a.so");
    ASSERT_TRUE(A.h && A.pfnAlloc) << dlerror();
    EXPECT_GT(zuOsModuleGeneration(), uGeneration);
    uGeneration = zuOsModuleGeneration();
    // The second call's text comes from what the first one left.
    void *pvA = A.pfnAlloc(_crt_malloc, 100), *pvAgain = A.pfnAlloc(_crt_malloc, 100);
    std::string strA = AllocSite(pvA);
    EXPECT_TRUE(Matches(strA, SiteIn("libcrt-module-a\\.so"))) << strA;
    EXPECT_EQ(AllocSite(pvAgain), strA);
    const void *pvCodeA = (const void *)A.pfnAlloc;
    EXPECT_TRUE(Matches(CallerText(pvCodeA), SiteIn("libcrt-module-a\\.so"))) << CallerText(pvCodeA);

    ASSERT_EQ(dlclose(A.h), 0);
    EXPECT_GT(zuOsModuleGeneration(), uGeneration);
    char      szModule[64];
    ZUSIZE    iObject;
    uintptr_t uOffset;
    EXPECT_FALSE(zuOsModuleFromAddress(pvCodeA, szModule, sizeof(szModule), &iObject, &uOffset)) << szModule;
    EXPECT_EQ(CallerText(pvCodeA).find("libcrt-module-a"), std::string::npos) << CallerText(pvCodeA);

    // The other copy usually comes where the first was, with the same code
    // at the same addresses: the same return address in another module.
    MODULE B = Load("libcrt-module-b.so");
    ASSERT_TRUE(B.h && B.pfnAlloc) << dlerror();
    void *pvB = B.pfnAlloc(_crt_malloc, 200);
    std::string strB = AllocSite(pvB);
    EXPECT_TRUE(Matches(strB, SiteIn("libcrt-module-b\\.so"))) << strB;
    if ((const void *)B.pfnAlloc == pvCodeA)
    {
        EXPECT_EQ(strB.substr(0, strB.find(' ')), strA.substr(0, strA.find(' ')));
    }
    ASSERT_TRUE(zuOsModuleFromAddress((const void *)B.pfnAlloc, szModule, sizeof(szModule), &iObject, &uOffset));
    EXPECT_STREQ(szModule, "libcrt-module-b.so");
    EXPECT_EQ(CallerText(pvCodeA).find("libcrt-module-a"), std::string::npos) << CallerText(pvCodeA);
    EXPECT_EQ(AllocSite(pvA), strA);

    for (void *pv : { pvA, pvAgain, pvB })
        _crt_free(pv);
    EXPECT_EQ(dlclose(B.h), 0);
}
