// The choice of the blocks the C-library front end guards whatever the
// heap's mode (QUILLOCK_GUARD_...): the sample and its seed, sizes,
// modules and the first block of each call site; the messages of texts
// that are not what they must be; and the line of the reports that says
// how the block was placed.
#include "crttest.h"
#include <dlfcn.h>
#include <riravider.h>
#include "zuHeap/quillockops.h"

namespace
{

// The caller text of the return address pv.
std::string TextOf(const void *pv)
{
    char szText[ZUWRAP_CBCALLER];
    return zuWrapCallerText(szText, pv);
}

// The choice for a block of cb bytes from the call site pv, once the front
// end has started (and read its settings).
bool Guarded(const void *pv, ZUSIZE cb = 16)
{
    zuCrtStart();
    return zuCrtGuardPlace(TextOf(pv).c_str(), cb) == enmPlaceGuarded;
}

// A call site that is no code: it lies in no module.
const void *Site(uintptr_t u)
{
    return (const void *)(0x1000 + u * 16);
}

// The allocator that the module fixture calls: the choice for its caller,
// the module, in uProbeChoice.
uint8_t uProbeChoice;
__attribute__((noinline)) void *Probe(size_t cb)
{
    zuCrtStart();
    uProbeChoice = zuCrtGuardPlace(TextOf(__builtin_return_address(0)).c_str(), (ZUSIZE)cb);
    return nullptr;
}

typedef void *(*PFNMODULEALLOC)(void *(*pfnAlloc)(size_t), size_t cb);

// The allocating function of the module fixture loaded as pszName (never
// unloaded), or NULL.
PFNMODULEALLOC ModuleAlloc(const char *pszName)
{
    void *h = dlopen((std::string(CRT_PROGRAM_DIR) + "/" + pszName).c_str(), RTLD_NOW | RTLD_LOCAL);
    return h ? (PFNMODULEALLOC)dlsym(h, "crt_module_alloc") : nullptr;
}

// The choices of cDraws blocks of sites never seen before, as '1' and '0'.
std::string Draws(int cDraws, uintptr_t uFirstSite)
{
    std::string str;
    for (int i = 0; i < cDraws; i++)
        str += Guarded(Site(uFirstSite + (uintptr_t)i)) ? '1' : '0';
    return str;
}

struct CHOICE_CASE
{
    const char *pszWhat;
    SETTINGS    Settings;
    void      (*pfnCheck)();
};

} // namespace

// Each setting chooses what it says, and nothing else: sites in no module,
// every site new unless the case says otherwise.
TEST(CrtGuard, SettingsChooseTheirBlocks)
{
    const SETTINGS NoFirst = { { "QUILLOCK_GUARD_FIRST_DISABLED", "1" } };
    const CHOICE_CASE aCases[] = {
        { "nothing chosen", NoFirst, [] {
              EXPECT_EQ(Draws(200, 0), std::string(200, '0'));
              EXPECT_FALSE(Guarded((const void *)&Probe));
          } },
        { "sample 1 guards every block", { { "QUILLOCK_GUARD_SAMPLE", "1" }, NoFirst[0] }, [] {
              EXPECT_EQ(Draws(200, 0), std::string(200, '1'));
          } },
        { "sample 8 guards about one in eight", { { "QUILLOCK_GUARD_SAMPLE", "8" }, NoFirst[0] }, [] {
              std::string str = Draws(8000, 0);
              size_t      cGuarded = CountOf(str, "1");
              EXPECT_GT(cGuarded, 800u);
              EXPECT_LT(cGuarded, 1200u);
          } },
        { "sizes 100-4K", { { "QUILLOCK_GUARD_SIZES", "100-4K" }, NoFirst[0] }, [] {
              const void *pv = Site(1);
              EXPECT_FALSE(Guarded(pv, 99));
              EXPECT_TRUE(Guarded(pv, 100));
              EXPECT_TRUE(Guarded(pv, 4096));
              EXPECT_FALSE(Guarded(pv, 4097));
              EXPECT_FALSE(Guarded(pv, 1));
          } },
        { "one size", { { "QUILLOCK_GUARD_SIZES", "0x18-24" }, NoFirst[0] }, [] {
              EXPECT_FALSE(Guarded(Site(1), 23));
              EXPECT_TRUE(Guarded(Site(1), 24));
              EXPECT_FALSE(Guarded(Site(1), 25));
          } },
        { "the first block of each call site", {}, [] {
              EXPECT_TRUE(Guarded(Site(1)));
              EXPECT_FALSE(Guarded(Site(1)));
              EXPECT_FALSE(Guarded(Site(1), 5000));
              EXPECT_TRUE(Guarded(Site(2)));
              EXPECT_FALSE(Guarded(Site(2)));
              EXPECT_FALSE(Guarded(Site(1)));
              // Many more sites than the table holds: every new one is
              // guarded until the probes find no room, none twice.
              std::string str = Draws(3 * ZUCRT_CGUARDSITES, 1000);
              EXPECT_EQ(str.substr(0, ZUCRT_CGUARDSITES / 2), std::string(ZUCRT_CGUARDSITES / 2, '1'));
              EXPECT_GT(CountOf(str, "1"), (size_t)ZUCRT_CGUARDSITES / 2);
              EXPECT_LE(CountOf(str, "1"), (size_t)ZUCRT_CGUARDSITES);
              EXPECT_EQ(Draws(3 * ZUCRT_CGUARDSITES, 1000), std::string(3 * ZUCRT_CGUARDSITES, '0'));
          } },
        { "the program's module", { { "QUILLOCK_GUARD_MODULES", "nothing,test_cr?" }, NoFirst[0] }, [] {
              EXPECT_TRUE(Guarded((const void *)&Probe));
              EXPECT_TRUE(Guarded((const void *)&Probe));
              EXPECT_FALSE(Guarded(Site(1)));
              EXPECT_FALSE(Guarded(dlsym(RTLD_DEFAULT, "getpid")));       // the C library's
          } },
        { "a module loaded by the program", { { "QUILLOCK_GUARD_MODULES", "libcrt-module-a*" }, NoFirst[0] }, [] {
              PFNMODULEALLOC pfnA = ModuleAlloc("libcrt-module-a.so"), pfnB = ModuleAlloc("libcrt-module-b.so");
              ASSERT_TRUE(pfnA && pfnB) << dlerror();
              for (int i = 0; i < 2; i++)
              {
                  pfnA(Probe, 10);
                  EXPECT_EQ(uProbeChoice, enmPlaceGuarded);
                  pfnB(Probe, 10);
                  EXPECT_EQ(uProbeChoice, enmPlaceHeap);
              }
              EXPECT_FALSE(Guarded((const void *)&Probe));
          } },
        { "all at once", { { "QUILLOCK_GUARD_SIZES", "1-8" }, { "QUILLOCK_GUARD_MODULES", "test_crt" } }, [] {
              EXPECT_TRUE(Guarded(Site(1), 100));                         // first
              EXPECT_TRUE(Guarded(Site(1), 8));                           // size
              EXPECT_FALSE(Guarded(Site(1), 100));
              EXPECT_TRUE(Guarded((const void *)&Probe, 100));            // first
              EXPECT_TRUE(Guarded((const void *)&Probe, 100));            // module
          } },
    };
    for (const CHOICE_CASE &Case : aCases)
    {
        SCOPED_TRACE(Case.pszWhat);
        SETTINGS Settings = Case.Settings;
        Settings.push_back({ "QUILLOCK_MODE", "light" });
        ExpectFreshOk(QuietSettings(Settings), Case.pfnCheck, "^$");
    }
    // In guarded mode every block is guarded already: nothing is chosen.
    ExpectFreshOk(QuietSettings({ { "QUILLOCK_GUARD_SAMPLE", "1" }, { "QUILLOCK_GUARD_SIZES", "1-100" } }),
                  [] { EXPECT_EQ(Draws(100, 0), std::string(100, '0')); }, "^$");
}

// The same seed makes the same choices; another seed, others.
TEST(CrtGuard, TheSeedMakesTheSampleReproducible)
{
    bool fSkipped = false;          // a rerun for one of the runs: the others did not run
    auto Choices = [&](const char *pszSeed) {
        SETTINGS Settings = { { "QUILLOCK_GUARD_SAMPLE", "3" }, { "QUILLOCK_GUARD_FIRST_DISABLED", "1" },
                              { "QUILLOCK_MODE", "light" } };
        if (pszSeed)
            Settings.push_back({ "QUILLOCK_GUARD_SEED", pszSeed });
        FRESHRUN Run = RunInFreshProcess(QuietSettings(Settings), [] {
            fprintf(stderr, "choices %s\n", Draws(300, 0).c_str());
        });
        fSkipped |= Run.fSkipped;
        if (Run.fSkipped)
            return std::string();
        ExpectEnded(Run);
        size_t i = Run.strErr.find("choices ");
        return i == std::string::npos ? std::string() : Run.strErr.substr(i + 8, 300);
    };
    std::string astr[] = { Choices("42"), Choices("42"), Choices("43"), Choices("0"), Choices("0"),
                           Choices(nullptr), Choices(nullptr) };
    if (fSkipped)
        return;
    EXPECT_EQ(astr[0].size(), 300u);
    EXPECT_EQ(astr[1], astr[0]);
    EXPECT_NE(astr[2], astr[0]);
    EXPECT_NE(astr[3], astr[0]);
    EXPECT_EQ(astr[4], astr[3]);
    EXPECT_NE(astr[6], astr[5]);    // from the clock
}

// A text that is not what it must be gets one message, which names the
// variable, and changes nothing.
TEST(CrtGuard, MalformedTextsAreNamedAndIgnored)
{
    const char szRange[] = " is no range of sizes LO-HI (two sizes, LO at most HI): the setting is ignored.";
    const char szList[] = " is no list of module names separated by commas, none empty: the setting is ignored.";
    const struct
    {
        const char *pszName, *pszValue, *pszMessage;
    } aCases[] = {
        { "QUILLOCK_GUARD_SIZES", "", szRange },
        { "QUILLOCK_GUARD_SIZES", "64", szRange },
        { "QUILLOCK_GUARD_SIZES", "1-", szRange },
        { "QUILLOCK_GUARD_SIZES", "-8", szRange },
        { "QUILLOCK_GUARD_SIZES", "9-8", szRange },
        { "QUILLOCK_GUARD_SIZES", "1 -8", szRange },
        { "QUILLOCK_GUARD_SIZES", "1-8-9", szRange },
        { "QUILLOCK_GUARD_SIZES", "1K2-4K", szRange },
        { "QUILLOCK_GUARD_SIZES", "0x-8", szRange },
        { "QUILLOCK_GUARD_SIZES", "1-4294967296", szRange },
        { "QUILLOCK_GUARD_MODULES", "", szList },
        { "QUILLOCK_GUARD_MODULES", ",libc*", szList },
        { "QUILLOCK_GUARD_MODULES", "a,,b", szList },
        { "QUILLOCK_GUARD_MODULES", "libc*,", szList },
        { "QUILLOCK_GUARD_SIZES", "1-1", nullptr },
        { "QUILLOCK_GUARD_SIZES", "0-0xFFFFFFFF", nullptr },
        { "QUILLOCK_GUARD_MODULES", "*", nullptr },
    };
    for (const auto &Case : aCases)
    {
        SCOPED_TRACE(testing::Message() << Case.pszName << "=" << Case.pszValue);
        SETTINGS Settings = { { Case.pszName, Case.pszValue }, { "QUILLOCK_GUARD_FIRST_DISABLED", "1" } };
        RUN Run = RunProgram("crt-modes", { "basic" }, QuietSettings(Settings));
        EXPECT_EQ(Run.iExit, 0) << Run.strErr;
        std::string strMessage = std::string("Quillock: ") + Case.pszName + "=" + Case.pszValue
                               + (Case.pszMessage ? Case.pszMessage : "");
        EXPECT_EQ(Run.strErr, Case.pszMessage ? strMessage + "\r\n" : "");
        EXPECT_EQ(CountOf(Run.strLog, strMessage), Case.pszMessage ? 1u : 0u) << Run.strLog;
    }
    // Ignored: nothing is chosen by it.
    ExpectFreshOk(QuietSettings({ { "QUILLOCK_GUARD_SIZES", "9-8" }, { "QUILLOCK_GUARD_FIRST_DISABLED", "1" },
                                  { "QUILLOCK_MODE", "light" } }),
                  [] { EXPECT_FALSE(Guarded(Site(1), 8)); }, "QUILLOCK_GUARD_SIZES=9-8 is no range");
}

namespace
{

// TRUE when the block pv of the front end's default heap is packed.
bool Packed(void *pv)
{
    zuSemMutexLock(&CRT.pDefaultHeap->Lock);
    PINFONODE pIN = INFindUsed(CRT.pDefaultHeap, pv);
    bool      f = pIN && (pIN->enmFlags & enmFallback);
    zuSemMutexUnLock(&CRT.pDefaultHeap->Lock);
    return f;
}

// The reports of the run, and whether each ends with a placement line.
struct PLACEMENT_CASE
{
    const char *pszWhat;
    SETTINGS    Settings;
    void      (*pfnBody)();
    std::string strReport;      // a regular expression: the report and its placement line, or ""
    size_t      cLines;         // placement lines in all
};

const char szGuardedLine[] = "Placement: guarded \\(an access beyond its slack into the electric fence, or to it "
                             "after its free, faults at the instruction\\)\\.";
const char szPackedLine[] = "Placement: packed between pattern fences \\(no access faults: writes beyond the "
                            "block or after its free are found at free, by the heap check or at exit, reads not "
                            "at all; the QUILLOCK_GUARD_ settings guard chosen blocks\\)\\.";

} // namespace

// The reports of an access to a block of the front end say how the block
// was placed, on a line after the report; the reports of other heaps are
// as they were.
TEST(CrtGuard, ReportsSayHowTheBlockWasPlaced)
{
    const std::string strFence = "Trad\\.fence Violated at offset \\+0x00000001 \\(1\\)! pvUser=0x[0-9a-f]+ "
                                 "cbUser=0x0000000d[^\n]*\r\nAlloc Time [^\n]+\r\n";
    const SETTINGS Packing = { { "ZUBASE_NO_GUARD_REGIONS", "1" }, { "QUILLOCK_MAX_MAPPINGS", "1500" },
                               { "QUILLOCK_GUARD_FIRST_DISABLED", "1" } };
    const PLACEMENT_CASE aCases[] = {
        { "a guarded block", {}, [] {
              char *p = static_cast<char *>(_crt_malloc(13));
              p[14] = 'x';
              _crt_free(p);
          }, strFence + szGuardedLine + "\r?\n", 1 },
        { "a packed block", Packing, [] {
              std::vector<char *> apb;
              for (int i = 0; i < 3000 && (apb.empty() || !Packed(apb.back())); i++)
                  apb.push_back(static_cast<char *>(_crt_malloc(13)));
              ASSERT_TRUE(Packed(apb.back()));
              apb.back()[14] = 'x';
              for (char *p : apb)
                  _crt_free(p);
          }, strFence + szPackedLine, 1 },
        { "a block of the exported operations' heap", {}, [] {
              PQUILLOCK pHeap = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "test");
              char *p = static_cast<char *>(QuillockAlloc(pHeap, 13, __FILE__, __LINE__, "test"));
              p[-1] = 'x';                  // unaligned, against the fence: in the fence before it
              QuillockFree(pHeap, p, __FILE__, __LINE__, "test");
              QuillockDestroy(pHeap, TRUE, __FILE__, __LINE__, "test");
          }, "Trad\\.fence Violated at offset -0x00000000 \\(0\\)! pvUser=0x[0-9a-f]+ cbUser=0x0000000d\r\n"
             "Alloc Time [^\n]+\r\n(\r\n)?$", 0 },
    };
    for (const PLACEMENT_CASE &Case : aCases)
    {
        SCOPED_TRACE(Case.pszWhat);
        FRESHRUN Run = RunInFreshProcess(QuietSettings(Case.Settings), Case.pfnBody);
        if (Run.fSkipped)
            continue;
        ExpectEnded(Run);
        EXPECT_EQ(CountOf(Run.strErr, "Placement: "), Case.cLines) << Run.strErr;
        EXPECT_EQ(CountOf(Run.strLog, "Placement: "), 2 * Case.cLines) << Run.strLog;    // event and message
        if (!Case.strReport.empty())
        {
            EXPECT_TRUE(testing::internal::RE::PartialMatch(Run.strErr, Case.strReport)) << Run.strErr;
        }
    }
}

// The fault in a guarded block says so too.
TEST(CrtGuard, FaultReportSaysTheBlockWasGuarded)
{
    ExpectFresh(QuietSettings(), [] {
        char *p = static_cast<char *>(_crt_malloc(13));
        _crt_free(p);
        *(volatile char *)p;
    }, ::testing::KilledBySignal(SIGSEGV), std::string("Accessed User Data\\.\r\n") + szGuardedLine + "\r\n");
}

// In light mode the blocks chosen are guarded and the others packed.
TEST(CrtGuard, LightModeGuardsTheChosenBlocks)
{
    const SETTINGS Light = { { "QUILLOCK_MODE", "light" }, { "QUILLOCK_GUARD_FIRST_DISABLED", "1" } };
    // A read after free of a block the light mode packs is not found...
    ExpectFreshOk(QuietSettings(Light), [] {
        char *p = static_cast<char *>(_crt_malloc(13));
        EXPECT_TRUE(Packed(p));
        _crt_free(p);
        *(volatile char *)p;
    }, "^$");
    // ... unless the sample guards it: the read faults.
    ExpectReadFaultsInFreshProcess(QuietSettings({ Light[0], Light[1], { "QUILLOCK_GUARD_SAMPLE", "1" } }), [] {},
                                   [] {
                                       char *p = static_cast<char *>(_crt_malloc(13));
                                       EXPECT_FALSE(Packed(p));
                                       _crt_free(p);
                                       return (const void *)p;
                                   });
    ExpectFreshOk(QuietSettings({ Light[0], Light[1], { "QUILLOCK_GUARD_SIZES", "100-200" } }), [] {
        void *pv99 = _crt_malloc(99), *pv100 = _crt_malloc(100), *pvRe = _crt_realloc(_crt_malloc(50), 150);
        EXPECT_TRUE(Packed(pv99));
        EXPECT_FALSE(Packed(pv100));
        EXPECT_FALSE(Packed(pvRe));
        _crt_free(pv99), _crt_free(pv100), _crt_free(pvRe);
    }, "^$");
    ExpectFreshOk(QuietSettings({ Light[0], Light[1], { "QUILLOCK_GUARD_MODULES", "libcrt-module-a.so" } }), [] {
        PFNMODULEALLOC pfnA = ModuleAlloc("libcrt-module-a.so"), pfnB = ModuleAlloc("libcrt-module-b.so");
        ASSERT_TRUE(pfnA && pfnB) << dlerror();
        void *pvA = pfnA(_crt_malloc, 10), *pvB = pfnB(_crt_malloc, 10);
        EXPECT_FALSE(Packed(pvA));
        EXPECT_TRUE(Packed(pvB));
        _crt_free(pvA), _crt_free(pvB);
    }, "^$");
    // The first block of each call site (on by default).
    ExpectFreshOk(QuietSettings({ Light[0] }), [] {
        void *apv[3];
        for (void *&pv : apv)
            pv = _crt_malloc(10);
        EXPECT_FALSE(Packed(apv[0]));
        EXPECT_TRUE(Packed(apv[1]));
        EXPECT_TRUE(Packed(apv[2]));
        for (void *pv : apv)
            _crt_free(pv);
    }, "^$");
}
