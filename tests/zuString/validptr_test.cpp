// Pointer checks: the bounds every validity test of the library uses.
#include <gtest/gtest.h>
#include "zuinternal.h"

// Pins both edges of the accepted addresses, 0x10000 and ZU_ADDR_END, both inclusive, then checks
// that a range is refused when its end leaves them.
TEST(PointerChecks, Bounds)
{
    EXPECT_FALSE(ZUVALIDPTR((void *)0));
    EXPECT_FALSE(ZUVALIDPTR((void *)0xFFFF));
    EXPECT_TRUE(ZUVALIDPTR((void *)0x10000));
    EXPECT_TRUE(ZUVALIDPTR((void *)ZU_ADDR_END));
    EXPECT_FALSE(ZUVALIDPTR((void *)(ZU_ADDR_END + 1)));
    EXPECT_TRUE(ZUVALIDPTRRANGE((void *)0x10000, 0x20));
    // The start is 0x10 below the last valid address, so 0x20 bytes run past it.
    EXPECT_FALSE(ZUVALIDPTRRANGE((void *)(ZU_ADDR_END - 0x10), 0x20));
    EXPECT_FALSE(ZUVALIDPTRRANGE((void *)(uintptr_t)-0x10, 0x20));  // wraps
#if UINTPTR_MAX == 0xFFFFFFFFu
    EXPECT_FALSE(ZUVALIDPTRRANGE((void *)0xBFFFFFF0u, 0x20));
#endif
}
