/* A program built against an installation: its malloc is the debug heap's. */
#include <stdio.h>
#include <stdlib.h>
#include <quillock.h>

int main(void)
{
    void *p = malloc(10);
    int fOurs = QuillockFindHeap(p, __FILE__, __LINE__, "main") != NULL;
    free(p);
    puts(fOurs ? "on the debug heap" : "not on the debug heap");
    return !fOurs;
}
