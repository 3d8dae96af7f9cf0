// The standard containers, strings, smart pointers, over-aligned types and
// exceptions on the debug heap; prints a checksum of what it built.  With
// the argument "leak" it also loses an array made with new[]; with
// "double-delete-aligned" it only deletes an over-aligned object twice;
// with "leak-reserved" it also loses, from two call sites, twice each, the
// buffers that the C++ runtime's string reserve allocates.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct alignas(64) Wide
{
    unsigned char ab[64];
};

// Loses an array made with new[].
__attribute__((noinline)) void Lose()
{
    int *volatile pi = new int[25];
    pi[0] = 1;
}

// Loses a string buffer of cb bytes allocated inside the C++ runtime.
__attribute__((noinline)) void LoseReserved(std::string *pstr, size_t cb)
{
    pstr->reserve(cb);
}

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == "leak-reserved")
        for (int i = 0; i < 2; i++)
        {
            LoseReserved(new std::string, 300);
            (new std::string)->reserve(500);
        }
    if (argc > 1 && std::string(argv[1]) == "double-delete-aligned")
    {
        Wide *volatile pWide = new Wide;
        delete pWide;
        delete pWide;
        std::puts("double-delete-aligned: went on");
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "leak")
        Lose();
    uint64_t uSum = 0;
    std::vector<std::string> vstr;
    for (int i = 0; i < 2000; i++)
        vstr.push_back(std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)));
    std::map<std::string, int> mapCount;
    std::unordered_map<int, std::vector<int>> mapLists;
    for (size_t i = 0; i < vstr.size(); i++)
    {
        mapCount[vstr[i]]++;
        mapLists[static_cast<int>(i % 50)].push_back(static_cast<int>(i));
    }
    std::list<std::unique_ptr<int>> lst;
    std::deque<std::shared_ptr<std::string>> dq;
    std::set<int> st;
    for (int i = 0; i < 1000; i++)
    {
        lst.push_back(std::make_unique<int>(i));
        dq.push_front(std::make_shared<std::string>(vstr[static_cast<size_t>(i)]));
        st.insert(i * 7 % 1001);
    }
    std::vector<Wide> vWide(33);
    auto pWide = std::make_unique<Wide[]>(5);
    if (reinterpret_cast<uintptr_t>(vWide.data()) % 64 || reinterpret_cast<uintptr_t>(pWide.get()) % 64)
    {
        std::puts("over-aligned storage misaligned");
        return 1;
    }
    try
    {
        throw std::runtime_error(std::string(200, 'x'));
    }
    catch (const std::exception &e)
    {
        uSum += std::string(e.what()).size();
    }
    int *pNothrow = new (std::nothrow) int[10];
    delete[] pNothrow;
    for (const auto &kv : mapCount)
        uSum = uSum * 31 + kv.first.size() * static_cast<uint64_t>(kv.second);
    for (const auto &kv : mapLists)
        uSum += kv.second.size();
    for (const auto &p : lst)
        uSum += static_cast<uint64_t>(*p);
    for (const auto &p : dq)
        uSum += p->size();
    uSum += st.size();
    std::printf("containers: %llu\n", static_cast<unsigned long long>(uSum));
    return 0;
}
