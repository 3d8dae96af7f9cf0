// A use after free in C++ built with optimisation (-O1 -g): make()
// allocates a node with new, drop() deletes it, each a few calls below
// main(), which then reads a member.  The report names every frame.
// "double" deletes it twice instead, "leak" loses it.
#include <cstdio>
#include <cstring>

struct Node                 // 48 bytes on both ABIs, the tag at 40, read by one load
{
    long long allValues[5];
    int iTag;
    int iSpare;
};

__attribute__((noinline)) Node *make()
{
    Node *p = new Node();
    p->iTag = 42;
    return p;
}

__attribute__((noinline)) Node *setup()
{
    Node *p = make();
    asm volatile("" ::: "memory");
    return p;
}

__attribute__((noinline)) void drop(Node *p)
{
    delete p;
}

__attribute__((noinline)) void teardown(Node *p)
{
    drop(p);
    asm volatile("" ::: "memory");
}

int main(int argc, char **argv)
{
    const char *pszMode = argc > 1 ? argv[1] : "bad";
    Node *volatile p = setup();
    int iTag = p->iTag;
    if (!strcmp(pszMode, "leak"))              // the only pointer lost
    {
        p = nullptr;
        return 0;
    }
    teardown(p);
    if (!strcmp(pszMode, "double"))
        teardown(p);
    else if (strcmp(pszMode, "good"))
        iTag = p->iTag;
    std::printf("tag %d\n", iTag);
    return 0;
}
