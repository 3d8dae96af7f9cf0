// A use after free in C++ built with optimisation (-O1 -g): make()
// allocates a node with new, drop() deletes it, each a few calls below
// main(), which then reads a member.  The report names every frame.
#include <cstdio>
#include <cstring>

struct Node                 // 48 bytes on both ABIs, the tag at 40
{
    long long allValues[5];
    long long llTag;
};

__attribute__((noinline)) Node *make()
{
    Node *p = new Node();
    p->llTag = 42;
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
    Node *volatile p = setup();
    bool fGood = argc > 1 && !strcmp(argv[1], "good");
    long long llTag = p->llTag;
    teardown(p);
    if (!fGood)
        llTag = p->llTag;
    std::printf("tag %lld\n", llTag);
    return 0;
}
