// The front end's look at the settings when it starts: an alignment that is
// no power of two from 1 to 4096 takes the default, an electric fence above
// 1 MB is capped, and every size beyond 32 bits (which the heap reads
// modulo 2^32) is named, each once, on the standard error handle and in the
// log.
#include "crttest.h"
#include <riravider.h>
#include "zuHeap/quillockcfg.h"

namespace
{

struct MESSAGE_CASE
{
    const char *pszName, *pszValue;
    const char *pszMessage;         // the message, or nullptr for none
};

// Runs crt-modes in the mode with the one setting; it must end as usual,
// with the message on the standard error handle and in the log once.
void ExpectMessage(const char *pszMode, const MESSAGE_CASE &Case)
{
    SCOPED_TRACE(testing::Message() << Case.pszName << "=" << Case.pszValue);
    RUN Run = RunProgram("crt-modes", { pszMode }, QuietSettings({ { Case.pszName, Case.pszValue } }));
    EXPECT_EQ(Run.iSignal, 0);
    EXPECT_EQ(Run.iExit, 0) << Run.strErr;
    EXPECT_EQ(Run.strOut, std::string(pszMode) + ": done\n");
    if (!Case.pszMessage)
    {
        EXPECT_EQ(Run.strErr, "");
        return;
    }
    std::string strMessage = std::string("Quillock: ") + Case.pszName + "=" + Case.pszValue + Case.pszMessage;
    EXPECT_EQ(Run.strErr, strMessage + "\r\n");
    EXPECT_EQ(CountOf(Run.strLog, strMessage), 1u) << Run.strLog;
}

} // namespace

// A correct program's aligned SSE store into a block of 20 bytes works with
// any alignment setting but 1 (which gives alignment up on purpose).
TEST(CrtSettings, AlignmentIsAPowerOfTwoUpToAPageOrTheDefault)
{
    const MESSAGE_CASE aCases[] = {
        { "QUILLOCK_ALIGNMENT", "0", " is no power of two from 1 to 4096: the setting is the default, 16." },
        { "QUILLOCK_ALIGNMENT", "3", " is no power of two from 1 to 4096: the setting is the default, 16." },
        { "QUILLOCK_ALIGNMENT", "24", " is no power of two from 1 to 4096: the setting is the default, 16." },
        { "QUILLOCK_ALIGNMENT", "8192", " is no power of two from 1 to 4096: the setting is the default, 16." },
        { "QUILLOCK_ALIGNMENT", "4294967300",
          " does not fit in 32 bits (taken modulo 2^32 it is 4): the setting is the default, 16." },
        { "QUILLOCK_ALIGNMENT", "0x100000003",
          " does not fit in 32 bits (taken modulo 2^32 it is 3) and is no power of two from 1 to 4096: "
          "the setting is the default, 16." },
        { "QUILLOCK_ALIGNMENT", "32", nullptr },
        { "QUILLOCK_ALIGNMENT", "4K", nullptr },
    };
    for (const MESSAGE_CASE &Case : aCases)
        ExpectMessage("sse", Case);
}

// The mode is one of its two names; anything else is named and guarded.
TEST(CrtSettings, ModeIsGuardedOrLight)
{
    const MESSAGE_CASE aCases[] = {
        { "QUILLOCK_MODE", "light", nullptr },
        { "QUILLOCK_MODE", "guarded", nullptr },
        { "QUILLOCK_MODE", "", nullptr },
        { "QUILLOCK_MODE", "Light", " is none of guarded|light: the setting is the default." },
        { "QUILLOCK_MODE", "lightly", " is none of guarded|light: the setting is the default." },
    };
    for (const MESSAGE_CASE &Case : aCases)
        ExpectMessage("sse", Case);
}

// The heap keeps reading sizes modulo 2^32, as it always has; the front end
// names each that did not fit, with the value it took.
TEST(CrtSettings, SizesBeyond32BitsAreNamed)
{
    const MESSAGE_CASE aCases[] = {
        { "QUILLOCK_MAX_FREED", "4096M", " does not fit in 32 bits (taken modulo 2^32 it is 0): the setting is 0." },
        { "QUILLOCK_MAX_FREED", "4294967296",
          " does not fit in 32 bits (taken modulo 2^32 it is 0): the setting is 0." },
        { "QUILLOCK_MAX_FREED", "0x100000000",
          " does not fit in 32 bits (taken modulo 2^32 it is 0): the setting is 0." },
        { "QUILLOCK_HEAPCHECK_INTERVAL", "99999999999",
          " does not fit in 32 bits (taken modulo 2^32 it is 1215752191): the setting is 1215752191." },
        { "QUILLOCK_LEAK_EXIT_STATUS", "4294967297",
          " does not fit in 32 bits (taken modulo 2^32 it is 1): the setting is 1." },
        { "QUILLOCK_DUMP_AT_EXIT", "0x100000010",
          " does not fit in 32 bits (taken modulo 2^32 it is 16): the setting is 16." },
        { "QUILLOCK_MAX_FREED", "4095M", nullptr },
        { "QUILLOCK_MAX_FREED", "4294967295", nullptr },
    };
    for (const MESSAGE_CASE &Case : aCases)
        ExpectMessage("basic", Case);
}

// A fence beyond 1 MB costs every block its address space and page tables:
// it is capped, unless another heap already placed blocks with it.
TEST(CrtSettings, ElectricFenceIsCappedAt1M)
{
    const MESSAGE_CASE aCases[] = {
        { "QUILLOCK_EFENCE_PAGES", "99999999999",
          " does not fit in 32 bits (taken modulo 2^32 it is 1215752191) and is more than the largest, 1048576: "
          "the setting is 1048576." },
        { "QUILLOCK_EFENCE_PAGES", "1025K", " is more than the largest, 1048576: the setting is 1048576." },
        { "QUILLOCK_EFENCE_PAGES", "1M", nullptr },
    };
    for (const MESSAGE_CASE &Case : aCases)
        ExpectMessage("basic", Case);

    ExpectFreshOk(QuietSettings({ { "QUILLOCK_EFENCE_PAGES", "2M" } }), [] {
        char *p = static_cast<char *>(_crt_malloc(10));
        EXPECT_EQ(cbCfgEFence, 0x100000u);
        _crt_free(p);
    }, "QUILLOCK_EFENCE_PAGES=2M is more than the largest, 1048576: the setting is 1048576\\.");

    // A block placed with the fence keeps it: the fence stays as it is.
    ExpectFreshOk(QuietSettings({ { "QUILLOCK_EFENCE_PAGES", "2M" } }), [] {
        PQUILLOCK pHeap = QuillockCreate(0, 0, 0, __FILE__, __LINE__, "test");
        void *pv = QuillockAlloc(pHeap, 100, __FILE__, __LINE__, "test");
        _crt_free(_crt_malloc(10));
        EXPECT_EQ(cbCfgEFence, 0x200000u);
        QuillockFree(pHeap, pv, __FILE__, __LINE__, "test");
        QUILLOCKSTATS Stats = {};
        EXPECT_TRUE(QuillockGetStats(pHeap, &Stats, __FILE__, __LINE__, "test"));
        EXPECT_EQ(Stats.cViolations, 0u);
    }, "^$");
}

// When a large fence exhausts the address space, the message at the first
// failure names it.
TEST(CrtSettings, OutOfMemoryNamesALargeFence)
{
    RUN Run = RunProgram("crt-modes", { "address-space" }, QuietSettings({ { "QUILLOCK_EFENCE_PAGES", "1M" } }));
    EXPECT_EQ(Run.iExit, 0) << Run.strOut << Run.strErr;
    EXPECT_EQ(Run.strErr, "Quillock: out of memory: every block takes an electric fence of 1048576 bytes of "
                          "address space (QUILLOCK_EFENCE_PAGES); a smaller fence lets more blocks fit.  Until "
                          "then allocations fail with ENOMEM.\r\n");
    EXPECT_EQ(CountOf(Run.strLog, "(QUILLOCK_EFENCE_PAGES)"), 1u);

    RUN Plain = RunProgram("crt-modes", { "address-space" }, QuietSettings());
    EXPECT_EQ(Plain.iExit, 0) << Plain.strOut << Plain.strErr;
    EXPECT_EQ(Plain.strErr, "");
}
