/* A module that the C-library front end's tests load and unload: its one
 * function allocates through the allocator it is given, so that the
 * allocation's return address lies in this module.  It is built twice
 * under two names; both copies have the same code at the same offsets. */
#include <stddef.h>

void *crt_module_alloc(void *(*pfnAlloc)(size_t), size_t cb)
{
    /* Stored through a volatile, so the call is no tail call. */
    void *volatile pv = pfnAlloc(cb);
    return pv;
}
