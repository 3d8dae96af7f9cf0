/*
 * zubaseinit.cpp - start-up of the support library.
 */
#include "zuinternal.h"
#include "zubaseinit.h"
#include "zuEnv/zuenv.h"
#include "zuLog/zulog.h"

// Runs the support library's start-up hooks as one chain that ends at the first nonzero status,
// and separately ends the process when its stack or image lies beyond the range the pointer checks
// accept. The address check relies on nothing the chain sets up.
ZU_FILE_ID("zubaseinit.cpp");

/* The log facility first, so that every later step can report; the hooks
 * before environment access. */
static const PFNZUINITSTEP apfnZubaseSteps[] =
{
    zuLogInit,
    zuHeapDefaultInit,
    zuStrCaseInit,
    zuEnvInit,
};

int32_t ZubaseInit(void)
{
    return zuInitChain(apfnZubaseSteps, ZU_ARRAY_SIZE(apfnZubaseSteps));
}

/* ---- Address space ------------------------------------------------------------ */

#if UINTPTR_MAX > 0xFFFFFFFFu
static const char szOutsideAddressSpace[] =
    "Quillock: this process has addresses above 0x800000000000, where the debug heap's pointer checks "
    "end; the debug heap cannot run in it.\r\n";
#else
static const char szOutsideAddressSpace[] =
    "Quillock: this process has its stack or its libraries above 0xC0000000, where the i386 debug "
    "heap's pointer checks end; it cannot run so.  Run the program under \"setarch i686 --3gb\" "
    "(user space then ends at 0xC0000000), or through the launcher riravider, which does that "
    "itself.\r\n";
#endif

void zuStartCheckAddressSpace(void)
{
    static const char chInImage = 0;
    // The frame address stands for the stack, the static byte for the image's data and this
    // function for its code; one of them past ZU_ADDR_END is enough to end the process.
    if ((uintptr_t)__builtin_frame_address(0) <= ZU_ADDR_END && (uintptr_t)&chInImage <= ZU_ADDR_END
        && (uintptr_t)&zuStartCheckAddressSpace <= ZU_ADDR_END)
        return;
    zuOsWrite(2, szOutsideAddressSpace, sizeof(szOutsideAddressSpace) - 1);
    zuOsExit(ZU_EXIT_ADDRESS_SPACE);
}
