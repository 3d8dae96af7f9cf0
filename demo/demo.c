/* The demonstration program: will show the debug heap catching a real bug.
 * The heap is not built yet, so for now it only says so. */
#include <stdio.h>
#include "riravider.h"

int main(void)
{
    puts("RiraviDer: the debug heap is not built yet; this demonstration will show it catching a buffer overrun.");
    return 0;
}
